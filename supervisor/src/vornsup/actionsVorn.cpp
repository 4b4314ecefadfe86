/*
 * Answers the supervisor's general commands (configuration lookup, log text, time-reference
 * monitoring, telescope interfaces, M1 offload) and sets up the signal handling and command
 * telemetry of the whole group. Most actions hand Answer a lambda that returns the reply text,
 * often from an Impl method; GetConfig handles its event itself because it can also answer with an
 * exception, and TrsHealth answers nothing. A telescope-interface command changes the data context
 * first, then sends to the server, then writes the database. RecordCommand, ArmRecordFlush and
 * FlushRecordedCommands share one bound and one timer, which together keep a flood of commands
 * from filling the telemetry series.
 */
#include "vornsup/actionsVorn.hpp"

#include "vornsup/actionForm.hpp"
#include "skolt/logText.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/stringUtils.hpp"
#include "vornsup/vornEvents.hpp"

#include "hirlo/hirlo.hpp"
#include "sek/replyBound.hpp"
#include "sek/shownConfig.hpp"
#include "skolt/repeatingCondition.hpp"
#include "shmif/shmCmdReplyClient.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <exception>
#include <future>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace vorn::app {

namespace {

constexpr const char* kTelemSource = "vornif";
constexpr const char* kCommandsReceived = "Command Received";
constexpr const char* kInvalidParameters = "Invalid parameters";
constexpr const char* kTelIfFailed = "Error in Enable/Disable TEL I/F";
// How long a telescope-interface command waits for the server's status.
constexpr std::chrono::microseconds kTelIfReplyTime{5'000'000};
// The telescope-interface commands take the systems TEL_ALL to TEL_INS and the flows INBOUND to
// BIDIRECTIONAL; anything else a client sends (14, the supervisor's own 3 for "no direction", or any
// other number) is refused.
bool IsKnownInterface(vorntypes::TelescopeSystem system, vorntypes::DataFlow flow) noexcept {
  // Compared as signed integers because a request can carry a number that is no enumerator; a
  // negative one fails the lower bound. System 13 with flow 2 passes, system 13 with flow 3 does
  // not.
  const auto s = static_cast<std::int32_t>(system);
  const auto f = static_cast<std::int32_t>(flow);
  return s >= static_cast<std::int32_t>(vorntypes::TelescopeSystem::TEL_ALL) &&
         s <= static_cast<std::int32_t>(vorntypes::TelescopeSystem::TEL_INS) &&
         f >= static_cast<std::int32_t>(vorntypes::DataFlow::INBOUND) &&
         f <= static_cast<std::int32_t>(vorntypes::DataFlow::BIDIRECTIONAL);
}

// Writes the interfaces that a telescope-interface command addressed to the online database: its
// system's, or all thirteen for TEL_ALL, so that every direction the command changed is there.
void WriteAddressedInterfaces(DataContext& dc, vorntypes::TelescopeSystem system) {
  if (system == vorntypes::TelescopeSystem::TEL_ALL) {
    dc.SetAllCommInterfacesToPesk();
  } else {
    dc.SetCommInterfaceToPesk(system);
  }
}

// The longest key GetConfig reads: a longer one names nothing a configuration holds, and is refused
// before it is copied into a lookup and the lookup's error.
constexpr std::size_t kMaxConfigKeyBytes = 1024;
// The start of a name from a request that a reply shows.
constexpr std::size_t kShownNameBytes = 64;

// A key's path as the configuration looks it up: its parts between slashes, empty ones left out
// ("/cfg//pesk_db" is "cfg/pesk_db").
std::string ConfigPath(std::string_view key) {
  std::string path;
  std::size_t begin = 0;
  // The bound is inclusive, so the part after the last slash gets its turn and begin ends one past
  // the size. For "/cfg//pesk_db" (13 characters) the parts start at 0 (empty), 1 ("cfg"), 5
  // (empty) and 6 ("pesk_db"); begin then becomes 14 and the loop stops.
  while (begin <= key.size()) {
    // When no slash is left, find gives npos, which min turns into the end of the key.
    const std::size_t end = std::min(key.find('/', begin), key.size());
    if (end > begin) {
      // The slash goes before every part but the first, so the path neither starts nor ends with
      // one.
      if (!path.empty()) path += '/';
      path.append(key.substr(begin, end - begin));
    }
    begin = end + 1;
  }
  return path;
}

std::string DataFlowToString(vorntypes::DataFlow flow) {
  switch (flow) {
    case vorntypes::DataFlow::INBOUND: return "INBOUND";
    case vorntypes::DataFlow::OUTBOUND: return "OUTBOUND";
    case vorntypes::DataFlow::BIDIRECTIONAL: return "BIDIRECTIONAL";
  }
  // Reached only by a number that is none of the enumerators. The telescope-interface commands
  // have refused such a flow before they call this.
  return "DATA_FLOW_UNKNOWN";
}

}  // namespace

// Stands outside the unnamed namespace because the switch-block and task commands use it for their
// replies too.
std::string ShownRequestName(std::string_view text) { return common::EscapeLogText(text, kShownNameBytes); }

ActionsVorn::ActionsVorn(sek::Application& app, DataContext& dc)
    : sek::ConfigurableActionGroup("ActionsVorn"),
      m_app(app),
      m_signal(app.GetIoContext(), app.GetSMAdapter(), std::make_unique<VornEvents::SigUsr1>()),
      m_dc(dc),
      m_recordFlush(app.GetIoContext()) {
  VORNSUP_TRACE_ENTRY();
  m_signal.Add(SIGTERM);
  // Ctrl-C at the terminal of a supervisor run by hand stops it as signal 15 does, service included.
  m_signal.Add(SIGINT);
  m_signal.Install();

  auto& telemetry = pyk::telem::TelemManager::GetInstance();
  try {
    // A missing source is reported by an exception, which leaves m_telemSource null for the check
    // after the handler. An exception of another type leaves the constructor.
    m_telemSource = telemetry.GetSource(kTelemSource);
  } catch (const pyk::telem::TelemException&) {
    // No such source yet: made below.
  }
  if (!m_telemSource) m_telemSource = telemetry.CreateSource(kTelemSource);
  m_commandsReceived = m_telemSource->DeclareSeries(
      pyk::telem::TsDescription{"", "/juv/cs/vorn/vornsup", "", "", "vornsup", "", "", kCommandsReceived, ""});
}

ActionsVorn::~ActionsVorn() { VORNSUP_TRACE_ENTRY(); }

void ActionsVorn::Initialize() {
  VORNSUP_TRACE_ENTRY();
  // Only 0 turns the monitoring off; any other number turns it on.
  if (m_dc.GetConfigParamInt(names::kKeyTrsHealthEnabled) == 0) {
    VORNSUP_LOG_INFO("Ignoring TRS/PTP");
    DisableTrsHealth();
  } else {
    VORNSUP_LOG_INFO("Monitoring TRS/PTP");
    EnableTrsHealth();
  }
}

void ActionsVorn::Configure(const std::vector<std::string>& /*parameters*/) { VORNSUP_TRACE_ENTRY(); }

// Asks the bound m_recorded what to do with this command and sends at most one point. A command
// within the bound returns straight from the switch; the other verdicts go on to ArmRecordFlush,
// so that what was counted is still reported if no further command arrives.
void ActionsVorn::RecordCommand(const std::string& name) {
  using Verdict = common::LineBound::Verdict;
  const auto admission = m_recorded.Admit(common::BoundedLineSite::Now());
  switch (admission.verdict) {
    case Verdict::kWrite: m_commandsReceived->Send(pyk::telem::TsPoint{0, name}); return;
    // Nothing is sent now: the command is only part of the count that a later summary point gives.
    case Verdict::kCounted: break;
    case Verdict::kStarted:
      // A count still unreported when the limit is passed goes out with this point instead of
      // being lost: with notWritten 7 the text ends in "7 not recorded in the last ...", with 0
      // that part is left out.
      m_commandsReceived->Send(pyk::telem::TsPoint{
          0, admission.notWritten == 0
                 ? fmt::format("{} (more than {} commands a second: the rest are counted, not recorded)", name,
                               common::kLineBurst)
                 : fmt::format("{} (more than {} commands a second: the rest are counted, not recorded; {} not "
                               "recorded in the last {})",
                               name, common::kLineBurst, admission.notWritten, common::SecondsText(admission.since))});
      break;
    case Verdict::kRepeated:
      m_commandsReceived->Send(pyk::telem::TsPoint{
          0, fmt::format("{} ({} commands not recorded in the last {})", name, admission.notWritten,
                         common::SecondsText(admission.since))});
      break;
  }
  ArmRecordFlush();
}

void ActionsVorn::ArmRecordFlush() {
  // A running wait is left alone. Setting the expiry again would cancel it, and a steady stream of
  // counted commands could then put the flush off without end.
  if (m_recordFlushArmed || !m_recorded.Pending()) return;
  m_recordFlushArmed = true;
  m_recordFlush.expires_after(std::chrono::seconds(1));
  m_recordFlush.async_wait([this](const boost::system::error_code& error) {
    // An error means the wait was cancelled, as the timer's destruction does; the object may then
    // be gone, so this must not be used.
    if (!error) FlushRecordedCommands();
  });
}

void ActionsVorn::FlushRecordedCommands() {
  // Cleared before anything else: with the flag still set, ArmRecordFlush below would return at
  // once and the timer would never run again.
  m_recordFlushArmed = false;
  // While the flood lasts, or its end is not yet due, nothing is sent and the timer simply looks
  // again a second later.
  if (const auto ended = m_recorded.End(common::BoundedLineSite::Now()); ended.due) {
    m_commandsReceived->Send(pyk::telem::TsPoint{
        0, fmt::format("No more commands beyond {} a second ({} not recorded in the last {})", common::kLineBurst,
                       ended.notWritten, common::SecondsText(ended.since))});
  }
  // Starts another wait only if counts are still pending; otherwise the timer rests until
  // RecordCommand arms it.
  ArmRecordFlush();
}

void ActionsVorn::Ping(drelm::Context* context) {
  Answer<VornEvents::Ping>(context, [](const auto&) {
    VORNSUP_LOG_BOUNDED_INFO("Got Ping Command");
    return std::string("Ping!");
  });
}

void ActionsVorn::GetConfig(drelm::Context* context) {
  // Does not go through Answer, because a reply that is too large must reach the client as an
  // exception and not as text. GetConfigImpl turns the other standard errors into text itself.
  const auto* event = sek::GetEvent<VornEvents::GetConfig>(context);
  if (event == nullptr) return;
  try {
    event->GetRequest().SetReplyValue(GetConfigImpl(event->GetRequest().GetRequestPayload()));
  } catch (const sek::ReplyTooLarge& e) {
    VORNSUP_LOG_BOUNDED_WARN("GetConfig: {}", e.what());
    // std::current_exception keeps the exception's own type for the client, and it has one to
    // return only inside this handler.
    event->GetRequest().SetReplyException(std::current_exception());
  }
}

void ActionsVorn::AddLog(drelm::Context* context) {
  Answer<VornEvents::AddLog>(context,
                             [this](const auto& event) { return AddLogImpl(event.GetRequest().GetRequestPayload()); });
}

void ActionsVorn::EnableTRSMonitoring(drelm::Context* context) {
  Answer<VornEvents::EnableTRSMonitoring>(context, [this](const auto&) {
    RecordCommand("EnableTRSMonitoring");
    EnableTrsHealth();
    return std::string(names::kReplyOk);
  });
}

void ActionsVorn::DisableTRSMonitoring(drelm::Context* context) {
  Answer<VornEvents::DisableTRSMonitoring>(context, [this](const auto&) {
    RecordCommand("DisableTRSMonitoring");
    DisableTrsHealth();
    return std::string(names::kReplyOk);
  });
}

void ActionsVorn::TrsHealth(drelm::Context* context) {
  VORNSUP_TRACE_ENTRY();
  // Both the good and the bad event are accepted. The event only triggers the check: the health
  // itself is read from the data context in TrsHealthImpl.
  if (sek::GetEvent<sek::EventT<sek::TrsHealthBadEventTrait>>(context) == nullptr &&
      sek::GetEvent<sek::EventT<sek::TrsHealthGoodEventTrait>>(context) == nullptr) {
    VORNSUP_LOG_ERROR("Last event is not a supported TRS event!");
    return;
  }
  // Must live until TrsHealthImpl returns: RaiseError raises the event through the context it
  // sets, and its destructor puts the earlier one back.
  const InAction in(*this, context);
  TrsHealthImpl();
}

std::string ActionsVorn::GetConfigImpl(const std::string& keys) {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_DEBUG("Params: [{}]", common::EscapeLogText(keys));
  try {
    // The database's password is shown to no client and in no log line.
    if (keys.empty()) return sek::ShownConfigReply(m_dc.GetConfig());
    // Used only in the text of a reply that is too large. "a b" has one blank and counts 2 keys;
    // "a  b" has two and counts 3, the middle one empty.
    const auto count = static_cast<std::size_t>(std::count(keys.begin(), keys.end(), ' ')) + 1;
    sek::BoundedReply reply;
    // The value shown for each path read so far: a key asked again, however spelled, is not read again.
    std::unordered_map<std::string, std::string> shown;
    std::size_t begin = 0;
    // Has no end condition, because the last key is known only when no blank follows it. A
    // trailing blank therefore gives one more, empty key: for "a " the second turn starts at the
    // end of the text. The index starts at 1 as it appears in the error texts.
    for (std::size_t index = 1;; ++index) {
      const std::size_t end = keys.find(' ', begin);
      const std::string_view key =
          std::string_view(keys).substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      // Ends the whole request, not just this key: the handler below returns the error text, and
      // the lines built so far are dropped.
      if (key.size() > kMaxConfigKeyBytes) {
        throw std::invalid_argument(fmt::format("key {} of {} bytes is longer than a key can be (at most {} bytes): {}",
                                                index, key.size(), kMaxConfigKeyBytes,
                                                ShownRequestName(key)));
      }
      // The map is keyed by the normalized path, and added is true only the first time a path is
      // seen. "/cfg//pesk_db cfg/pesk_db" makes one read and two reply lines, each with the key as
      // the client wrote it.
      const auto [entry, added] = shown.try_emplace(ConfigPath(key));
      if (added) {
        // The lookup and the masking get the client's spelling; the normalized path serves only as
        // the map's key.
        const std::string spelled(key);
        entry->second = sek::ShownConfigValue(spelled, m_dc.GetConfigParamString(spelled));
      }
      const std::string& value = entry->second;
      VORNSUP_LOG_BOUNDED_DEBUG("<{}> : <{}>", common::EscapeLogText(key), common::EscapeLogText(value));
      // A line that does not fit ends the loop here, before any later key is read.
      if (!reply.Append({key, " : ", value, "\n"})) {
        throw sek::ReplyTooLarge(fmt::format("stopped at key {} of {}", index, count));
      }
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    return reply.Take();
  } catch (const sek::ReplyTooLarge&) {
    // Caught ahead of std::exception and passed on, so that the handler below cannot turn it into
    // ordinary reply text; GetConfig answers with it.
    throw;
  } catch (const std::exception& e) {
    VORNSUP_LOG_BOUNDED_ERROR("Error while retrieving config: {}", common::EscapeLogText(e.what()));
    return std::string("Error while retrieving config: ") + e.what();
  }
}

std::string ActionsVorn::AddLogImpl(const std::string& text) {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("AddLog: {}", common::EscapeLogText(text));
  return names::kReplyOk;
}

void ActionsVorn::TrsHealthImpl() {
  VORNSUP_TRACE_ENTRY();
  const std::int32_t health = m_dc.GetTrsHealth();
  // Starting from a last reported 2, a health of 3 raises the error and is stored; a second 3
  // returns here, so a lasting fault does not raise the event on each time-reference event.
  if (health == sek::TRS_OK || health == sek::TRS_NOT_MONITORED || health == m_lastReportedTrsHealth) return;
  RaiseError();
  m_lastReportedTrsHealth = health;
}

void ActionsVorn::EnableTelIF(drelm::Context* context) {
  Answer<VornEvents::EnableTelIF>(context, [this](const auto& event) {
    const auto& args = *event.GetRequest().GetRequestPayload();
    return EnableTelIFImpl(args.getSystem(), args.getDataFlow());
  });
}

void ActionsVorn::DisableTelIF(drelm::Context* context) {
  Answer<VornEvents::DisableTelIF>(context, [this](const auto& event) {
    const auto& args = *event.GetRequest().GetRequestPayload();
    return DisableTelIFImpl(args.getSystem(), args.getDataFlow());
  });
}

void ActionsVorn::GetCommInterfaces(drelm::Context* context) {
  Answer<VornEvents::GetCommInterfaces>(context, [this](const auto&) { return GetCommInterfacesImpl(); });
}

std::string ActionsVorn::EnableTelIFImpl(const vorntypes::TelescopeSystem& system, const vorntypes::DataFlow& flow) {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("EnableTelIF");
  if (!IsKnownInterface(system, flow)) return kInvalidParameters;
  RecordCommand("EnableTelIF: " + StringUtils::TelescopeSystemToString(system) + " " + DataFlowToString(flow));
  // Comes before the send: EnableDisableTelIfInternal takes no arguments and works from the
  // directions the data context holds.
  m_dc.EnableCommInterfaceDirection(system, flow);
  std::string reply = EnableDisableTelIfInternal();
  // Follows the send but does not look at its reply, unlike DisableTelIFImpl, which writes only on
  // "OK".
  WriteAddressedInterfaces(m_dc, system);
  return reply;
}

std::string ActionsVorn::DisableTelIFImpl(const vorntypes::TelescopeSystem& system, const vorntypes::DataFlow& flow) {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("DisableTelIF");
  if (!IsKnownInterface(system, flow)) return kInvalidParameters;
  RecordCommand("DisableTelIF: " + StringUtils::TelescopeSystemToString(system) + " " + DataFlowToString(flow));
  m_dc.DisableCommInterfaceDirection(system, flow);
  std::string reply = EnableDisableTelIfInternal();
  if (reply == names::kReplyOk) WriteAddressedInterfaces(m_dc, system);
  return reply;
}

std::string ActionsVorn::EnableDisableTelIfInternal() {
  VORNSUP_TRACE_ENTRY();
  if (m_dc.IsLocalSim()) return names::kReplyOk;
  const auto client = m_dc.GetTelInterfaceShmClient();
  if (!client) return names::kReplyOk;
  try {
    // The client's own command is filled in place. Counter, timestamp and directions must all be
    // set before SendCommand, which is given only the promise and the time limit.
    auto& command = *client->GetCommand();
    ++command.counter;
    command.timestamp = hirlo::Hirlo::now().time_since_epoch().count();
    m_dc.UpdateTelInterfaceShmCommand();
    std::promise<common::shmif::SimpleReply> promise;
    // The future is taken before the send. The promise is a local passed by reference, so the
    // method has to wait for the result here, and the event loop's thread waits with it.
    auto reply = promise.get_future();
    client->SendCommand(promise, kTelIfReplyTime);
    // get() also rethrows an exception stored in the promise, so a failure reported that way
    // reaches the handler below like one thrown by the send itself.
    return reply.get().status == 0 ? names::kReplyOk : kTelIfFailed;
  } catch (const std::runtime_error& e) {
    // Only std::runtime_error and its subclasses become a reply; other exceptions pass to the
    // caller. The error's text differs from "OK", which is what DisableTelIFImpl tests for.
    VORNSUP_LOG_BOUNDED_ERROR("EnableDisableTelIf: {}", e.what());
    return e.what();
  }
}

void ActionsVorn::EnableM1Offload(drelm::Context* context) {
  Answer<VornEvents::EnableM1Offload>(context, [this](const auto&) { return EnableDisableM1OffloadInternal(true); });
}

void ActionsVorn::DisableM1Offload(drelm::Context* context) {
  Answer<VornEvents::DisableM1Offload>(context, [this](const auto&) { return EnableDisableM1OffloadInternal(false); });
}

std::string ActionsVorn::EnableDisableM1OffloadInternal(bool enable) {
  VORNSUP_TRACE_ENTRY();
  // The flag only chooses the recorded name; the reply depends on local simulation alone.
  RecordCommand(enable ? "EnableM1Offload" : "DisableM1Offload");
  VORNSUP_LOG_BOUNDED_INFO("EnableDisableM1Offload");
  return m_dc.IsLocalSim() ? names::kReplyOk : "Not implemented";
}

std::string ActionsVorn::GetCommInterfacesImpl() {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("Got GetCommInterfaces Command");
  return m_dc.PrintCommInterfaces();
}

// Called both by Initialize at start and by the EnableTRSMonitoring command, so anything added
// here runs on both paths. DisableTrsHealth is shared in the same way.
void ActionsVorn::EnableTrsHealth() { VORNSUP_TRACE_ENTRY(); }

void ActionsVorn::DisableTrsHealth() { VORNSUP_TRACE_ENTRY(); }

}  // namespace vorn::app
