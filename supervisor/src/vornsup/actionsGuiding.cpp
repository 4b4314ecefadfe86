// The handover, guiding, centering and tip/tilt-source commands of ActionsVorn, and the Stop
// action that stops guiding (actionsVorn.hpp).
#include "vornsup/actionsVorn.hpp"

#include "vornsup/actionForm.hpp"
#include "vornsup/aoCmd.hpp"
#include "vornsup/controlTelem.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/stringUtils.hpp"
#include "vornsup/vornEvents.hpp"
#include "vornsup/vornSelectorComponent.hpp"
#include "vornsup/zarnCall.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace vorn::app {

namespace {

using SystemClock = std::chrono::system_clock;

// The number of values that starting and stopping guiding send to the block "tel_guiding" at
// least; a switch at index 3 or 4 needs more (VornSelectorComponent::ValuesNeeded).
constexpr std::uint32_t kGuidingSwitchValues = 3;
constexpr const char* kNoControlState = "ControlState not initialized";
// The reply when the server accepted the write but reports a switch value other than the one
// requested.
constexpr const char* kValueNotSet = "Error setting switch block, requested value not set";
// These two texts are state as well as display: HandoverImpl stores kSourceIns in the AO command's
// source, and StartGuidingImpl and StopGuidingImpl compare against it to refuse. Both sides have
// to use the same constant.
constexpr const char* kSourceIns = "INS";
constexpr const char* kSourceGzo = "GZO";

// There is no default case, so a compiler can warn when an enumerator is added without a text. The
// return after the switch catches a number outside the enumeration, which a cast can produce.
std::string CtrlModeText(vorntypes::CtrlMode mode) {
  switch (mode) {
    case vorntypes::CtrlMode::TEL_DRIVEN: return "TEL_DRIVEN";
    case vorntypes::CtrlMode::INS_DRIVEN_SEQUENTIAL: return "INS_DRIVEN_SEQUENTIAL";
    case vorntypes::CtrlMode::INS_DRIVEN_CASCADE: return "INS_DRIVEN_CASCADE";
    case vorntypes::CtrlMode::TEL_DRIVEN_WITH_HESP_TT: return "TEL_DRIVEN_WITH_HESP_TT";
    case vorntypes::CtrlMode::HIGH_ORDER_CASCADE: return "HIGH_ORDER_CASCADE";
    case vorntypes::CtrlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT: return "HIGH_ORDER_CASCADE_WITH_HESP_TT";
  }
  return "Unknown";
}

// Cameras 1 to 8 have a position on the tip/tilt switch (camera - 1); 0 (none) and anything above
// 8 have none and are refused rather than sent as a wrapped-around value.
bool IsCamera(vorntypes::Camera camera) {
  const auto value = static_cast<std::int32_t>(camera);
  return value >= 1 && value <= 8;
}

// The number is printed instead of a camera name because a refused value may have none: 0 gives
// "Invalid camera: 0 (cameras are 1 to 8)".
std::string InvalidCamera(vorntypes::Camera camera) {
  return fmt::format("Invalid camera: {} (cameras are 1 to 8)", static_cast<std::int32_t>(camera));
}

// T0 in UTC as "2026-03-05T14:07:09.045 UTC".
std::string HandoverTimeText(SystemClock::time_point t0) {
  // The time is floored to whole seconds for the first field, since fmt would otherwise print its
  // own fraction with %S. The milliseconds are cut, not rounded: a fraction of 45,678,901 ns
  // becomes 45 and prints as 045.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t0.time_since_epoch()).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03} UTC", std::chrono::floor<std::chrono::seconds>(t0),
                     (ns / 1'000'000) % 1000);
}

// Sets the three state fields in one UpdateState call and clears the message, so an error text
// left by an earlier MarkNotOk does not stay beside a good status.
void MarkOk(TelFunction& object, bool active) {
  object.UpdateState([active](TelFunction::State& state) {
    state.active = active;
    state.enabled = true;
    state.status = names::kReplyOk;
  });
  object.SetMessage("");
}

// Changes status and message only: active and enabled keep what they held, so a failed command
// does not by itself claim that the function stopped.
void MarkNotOk(TelFunction& object, const std::string& message) {
  object.SetStatus(names::kReplyNotOk);
  object.SetMessage(message);
}

}  // namespace

// No RecordCommand here, unlike SetCOpt or Stop: HandoverImpl records the command itself, together
// with its timing and mode.
void ActionsVorn::Handover(drelm::Context* context) {
  Answer<VornEvents::Handover>(context, [this](const auto& event) {
    const auto& mode = *event.GetRequest().GetRequestPayload();
    return HandoverImpl(mode.getCtrlMode(), mode.getCamera());
  });
}

void ActionsVorn::StartGuiding(drelm::Context* context) {
  Answer<VornEvents::StartGuiding>(context, [this](const auto& event) {
    const auto& args = *event.GetRequest().GetRequestPayload();
    return StartGuidingImpl(args.getCamera(), args.getForced());
  });
}

void ActionsVorn::StopGuiding(drelm::Context* context) {
  Answer<VornEvents::StopGuiding>(context, [this](const auto&) { return StopGuidingImpl(); });
}

void ActionsVorn::EnableGPCentering(drelm::Context* context) {
  Answer<VornEvents::EnableGPCentering>(context, [this](const auto&) {
    RecordCommand("EnableGPCentering");
    std::string reply = EnableDisableGPCenteringInternal(true);
    VORNSUP_LOG_BOUNDED_INFO("EnableGPCentering");
    return reply;
  });
}

void ActionsVorn::DisableGPCentering(drelm::Context* context) {
  Answer<VornEvents::DisableGPCentering>(context, [this](const auto&) {
    RecordCommand("DisableGPCentering");
    return EnableDisableGPCenteringInternal(false);
  });
}

void ActionsVorn::SetTelTipTiltSource(drelm::Context* context) {
  Answer<VornEvents::SetTelTipTiltSource>(
      context, [this](const auto& event) { return SetTelTipTiltSourceImpl(event.GetRequest().GetRequestPayload()); });
}

void ActionsVorn::Stop(drelm::Context* context) {
  Answer<EventsStd::Stop>(context, [this](const auto&) {
    RecordCommand("Stop");
    return StopImpl();
  });
}

// Goes straight to the shared routine, without StopGuidingImpl's refusal while AO control is INS,
// so the Stop action also takes effect in that state. The camera still matters on a stop: outside
// local simulation it becomes the tip/tilt source.
std::string ActionsVorn::StopImpl() {
  VORNSUP_TRACE_ENTRY();
  return StartStopGuidingInternal(vorntypes::Camera::IMG_GP1, true, kGuidingSwitchValues);
}

// An empty reply means that nothing has failed so far. In local simulation the service is not
// called, so the reply stays empty until it is turned into the OK reply; otherwise it is the
// service's answer or an error text. The outcome is then written to the control state, the log and
// the command record.
std::string ActionsVorn::HandoverImpl(vorntypes::CtrlMode mode, vorntypes::Camera camera) {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("Handover");
  RecordCommand("Handover");
  const auto t0 = SystemClock::now();
  const auto t1 = SystemClock::now();
  std::string reply;
  if (!m_dc.IsLocalSim()) {
    VORNSUP_LOG_BOUNDED_DEBUG("Handover in ZARN");
    const auto client = m_dc.GetZarnClient();
    if (!client) {
      reply = kZarnDisconnected;
    } else {
      try {
        reply = client->SetMode(mode, camera);
      } catch (const std::exception& e) {
        // One call that failed or came too late says nothing of the service as a whole: the reply
        // says so, and the chart and the service stay as they are (the service watch judges
        // whether the service still answers).
        reply = std::string("Error calling Handover in ZARN ") + e.what();
        VORNSUP_LOG_BOUNDED_ERROR("{}", reply);
      }
    }
  }
  const auto controlState = m_dc.GetControlState();
  // With simulated guiding this method writes the handed-over state itself: telescope guiding
  // inactive, AO command active with source INS. From then on StopGuiding, and StartGuiding unless
  // forced, are refused until the source or the active flag changes.
  if (m_dc.IsTelGuidingSimulated()) {
    if (!controlState) {
      reply = kNoControlState;
      VORNSUP_LOG_BOUNDED_ERROR("{}", reply);
    } else {
      MarkOk(*controlState->GetTelGuiding(), false);
      const auto aoCmd = controlState->GetAoCmd();
      aoCmd->SetSource({kSourceIns, TelFunction::NowText()});
      MarkOk(*aoCmd, true);
    }
  }
  // Has to come before the comparison below, or a local-simulation handover with its empty reply
  // would be marked as failed.
  if (reply.empty()) reply = names::kReplyOk;
  if (reply != names::kReplyOk && controlState) {
    MarkNotOk(*controlState->GetTelGuiding(), reply);
    MarkNotOk(*controlState->GetAoCmd(), reply);
  }
  const auto t2 = SystemClock::now();
  // Integer division drops the rest: 1,234,567 ns is reported as 1234 us. The span covers the
  // service call and the control state updates, not just the call.
  const auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count() / 1000;
  const std::string timing =
      reply == names::kReplyOk
          ? fmt::format("Handover commenced at {}, duration: {} us", HandoverTimeText(t0), us)
          : fmt::format("Handover commenced at {} failed after {} us: {}", HandoverTimeText(t0), us, reply);
  VORNSUP_LOG_BOUNDED_INFO("{}", timing);
  RecordCommand(timing);
  RecordCommand("Handover: " + CtrlModeText(mode));
  VORNSUP_LOG_BOUNDED_INFO("Got Handover Command");
  return reply;
}

// The command is recorded before any check, so refused attempts appear in the record too. Without
// a control state the INS condition cannot be judged, and the start is refused even when forced.
std::string ActionsVorn::StartGuidingImpl(const vorntypes::Camera& camera, const bool& forced) {
  VORNSUP_TRACE_ENTRY();
  const std::string text =
      fmt::format("Start Guiding, on camera {}, forced={}", StringUtils::CameraToString(camera), forced ? 1 : 0);
  VORNSUP_LOG_BOUNDED_INFO("{}", text);
  RecordCommand(text);
  const auto controlState = m_dc.GetControlState();
  if (!controlState) {
    VORNSUP_LOG_BOUNDED_ERROR("{}", kNoControlState);
    return kNoControlState;
  }
  std::string reply;
  const auto aoCmd = controlState->GetAoCmd();
  // Both conditions are needed: a source of INS left on an inactive AO command does not block
  // guiding. With forced set the check is skipped, and a successful start then switches the source
  // to GZO and clears active.
  if (!forced && aoCmd->GetState().active && aoCmd->GetSource().source == kSourceIns) {
    reply = "Cannot start guiding, AO Control is INS";
    VORNSUP_LOG_BOUNDED_ERROR("{}", reply);
  } else {
    reply = StartStopGuidingInternal(camera, false, kGuidingSwitchValues);
  }
  if (reply == names::kReplyOk) {
    VORNSUP_LOG_BOUNDED_INFO("Start Guiding");
  } else {
    VORNSUP_LOG_BOUNDED_INFO("Start Guiding Failed: {}", reply);
  }
  return reply;
}

std::string ActionsVorn::StopGuidingImpl() {
  VORNSUP_TRACE_ENTRY();
  RecordCommand("Stop Guiding");
  const auto controlState = m_dc.GetControlState();
  if (!controlState) {
    VORNSUP_LOG_BOUNDED_ERROR("{}", kNoControlState);
    return kNoControlState;
  }
  const auto aoCmd = controlState->GetAoCmd();
  // The same test as for starting, but with no way to force it.
  if (aoCmd->GetState().active && aoCmd->GetSource().source == kSourceIns) {
    const std::string reply = "Cannot stop guiding, AO Control is INS";
    VORNSUP_LOG_BOUNDED_ERROR("{}", reply);
    return reply;
  }
  const std::string reply = StartStopGuidingInternal(vorntypes::Camera::IMG_GP1, true, kGuidingSwitchValues);
  if (reply == names::kReplyOk) {
    VORNSUP_LOG_BOUNDED_INFO("Stop Guiding");
  } else {
    VORNSUP_LOG_BOUNDED_INFO("Stop Guiding Failed: {}", reply);
  }
  return reply;
}

// Outside local simulation the order is service mode (start only), tip/tilt source, guiding
// switches, and each step that returns an error ends the method there. The guiding and AO state at
// the end is therefore not reached after such an error, while steps already done are not rolled
// back. In local simulation only that final state is written.
std::string ActionsVorn::StartStopGuidingInternal(const vorntypes::Camera& camera, bool stop, std::uint32_t numValues) {
  const bool localSim = m_dc.IsLocalSim();
  const bool guidingSimulated = m_dc.IsTelGuidingSimulated();
  VORNSUP_LOG_TRACE("StartStopGuidingInternal: stop={}, camera={}, LocalSim={}, Guiding Simulated={}", stop ? 1 : 0,
                    StringUtils::CameraToString(camera), localSim ? 1 : 0, guidingSimulated ? 1 : 0);
  const auto controlState = m_dc.GetControlState();
  if (!localSim) {
    if (!stop) {
      // The camera is refused before the service's mode is touched.
      if (!IsCamera(camera)) {
        VORNSUP_LOG_BOUNDED_ERROR("{}", InvalidCamera(camera));
        return InvalidCamera(camera);
      }
      const std::string mode = CallZarn(m_dc, "SetMode", [&](ZarnClient& client) {
        return client.SetMode(vorntypes::CtrlMode::TEL_DRIVEN, camera);
      });
      if (mode != names::kReplyOk) return mode;
    }
    // Done for a stop as well as a start. It also replies with an error when there is no control
    // state, so outside local simulation that case normally ends here.
    const std::string source = SetTelTipTiltSourceImpl(camera);
    if (source != names::kReplyOk) return source;

    if (guidingSimulated) {
      if (controlState) MarkOk(*controlState->GetTelGuiding(), false);
    } else if (const auto block = m_dc.GetSwitchFromSwitchName(names::kBlockTelGuiding); !block) {
      VORNSUP_LOG_BOUNDED_ERROR("Switch not found: {}", names::kBlockTelGuiding);
    } else {
      // All values begin at 0 and only positions that a named switch uses are set. Starting with
      // switches at 0, 1 and 2 gives 1, 1, 1 and zeros after them; stopping gives zeros
      // throughout. An index beyond the array is ignored.
      SwitchValues values{};
      const auto switches = block->GetSwitches();
      for (const auto& [name, entry] : switches) {
        if (entry.index < values.size()) values[entry.index] = stop ? 0 : 1;
      }
      if (!block->IsSimulated()) {
        // Only what the server reports as applied reaches the block and the database.
        const SwitchValues requested = values;
        try {
          // The larger number wins, so numValues is a lower limit: with 3 passed in, a need of 5
          // sends 5 and a need of 2 still sends 3.
          const auto count = std::max(numValues, VornSelectorComponent::ValuesNeeded(switches));
          m_dc.SetShmSwitchValue(names::kBlockTelGuiding, count, values, kSwitchReplyMs);
        } catch (const std::exception& e) {
          const std::string error = fmt::format("System setup, error setting SHM switch to default: {} error: {}",
                                                names::kBlockTelGuiding, e.what());
          VORNSUP_LOG_BOUNDED_ERROR("{}", error);
          return error;
        }
        // Only positions with a named switch are compared. If 1 was requested and 0 came back, the
        // block is updated and published with the 0 before the error is returned, so readers see
        // what was applied and not what was asked for.
        for (const auto& [name, entry] : switches) {
          if (entry.index < values.size() && values[entry.index] != requested[entry.index]) {
            VORNSUP_LOG_BOUNDED_ERROR("{}: {}", names::kBlockTelGuiding, kValueNotSet);
            block->UpdateSwitchInfo(values);
            block->PublishToGZO(true);
            return kValueNotSet;
          }
        }
      }
      // A simulated block arrives here without a server call, so its requested values count as
      // applied.
      block->UpdateSwitchInfo(values);
      block->PublishToGZO(true);
    }
  }
  if (controlState) {
    MarkOk(*controlState->GetTelGuiding(), !stop);
    const auto aoCmd = controlState->GetAoCmd();
    // Starting and stopping both leave the AO command with source GZO and inactive, which lifts
    // the INS refusal for the next guiding command. Its status and message are not touched, unlike
    // with MarkOk.
    aoCmd->SetSource({kSourceGzo, TelFunction::NowText()});
    aoCmd->UpdateState([](TelFunction::State& state) {
      state.enabled = true;
      state.active = false;
    });
  }
  return names::kReplyOk;
}

// There is no local-simulation shortcut as in HandoverImpl: a client is needed in every mode, and
// without one the reply is kZarnDisconnected.
std::string ActionsVorn::EnableDisableGPCenteringInternal(bool enable) {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_DEBUG("Enable/DisableGPCentering in ZARN");
  const auto client = m_dc.GetZarnClient();
  if (!client) return kZarnDisconnected;
  try {
    // The service's answer is the reply: a refused or failed centering change is not "OK".
    return enable ? client->EnableGPCentering() : client->DisableGPCentering();
  } catch (const std::exception& e) {
    // As Handover's: the reply, and nothing else changes.
    const std::string reply = std::string("Error calling Enable/DisableGPCentering in ZARN ") + e.what();
    VORNSUP_LOG_BOUNDED_ERROR("{}", reply);
    return reply;
  }
}

std::string ActionsVorn::SetTelTipTiltSourceImpl(const vorntypes::Camera& camera) {
  VORNSUP_TRACE_ENTRY();
  if (!IsCamera(camera)) {
    VORNSUP_LOG_BOUNDED_ERROR("{}", InvalidCamera(camera));
    return InvalidCamera(camera);
  }
  // The range check above has to come first, because the subtraction is unsigned. Camera 1 selects
  // position 0 and camera 8 position 7.
  std::string reply = SetSwitchBlockImpl(names::kBlockTtErrTel, {static_cast<std::uint32_t>(camera) - 1});
  const auto controlState = m_dc.GetControlState();
  // The switch has been requested by now, so this error replaces whatever the switch call replied
  // and does not mean that the switch was left alone. When the switch call itself fails, its reply
  // is returned and the tip/tilt state keeps its earlier values.
  if (!controlState) {
    reply = "ControlState object not initialized - failed to update state";
    VORNSUP_LOG_BOUNDED_ERROR("{}", reply);
  } else if (reply == names::kReplyOk) {
    const auto tt = controlState->GetTtErrTel();
    tt->UpdateState([](TelFunction::State& state) {
      state.active = true;
      state.enabled = true;
      state.status = names::kReplyOk;
    });
    tt->SetMessage(reply);
    tt->SetSource(StringUtils::CameraToString(camera));
  }
  return reply;
}

}  // namespace vorn::app
