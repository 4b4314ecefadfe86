/*
 * Decides whose commands may drive M4 while the control mode changes between GZO and INS. A mode
 * change reaches it through an observer and starts a handover or a handback, during which the
 * command source is NONE. The Register methods then move one atomic state forward step by step,
 * and the last step names the new source and reports the mode change as completed. A handover
 * needs a reference shape update and two valid INS commands, in that order; a handback needs two
 * GZO commands.
 */
#include "zarnlib/vornHandoverManager.hpp"

#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

#include <string>

namespace vorn::zarn {

using defs::AoCommandSource;
using defs::VornControlMode;

namespace {

// Both INS variants count as one group, so a switch between them needs no handover.
bool IsInsMode(VornControlMode mode) noexcept {
  return mode == VornControlMode::INS_DRIVEN_SEQUENTIAL || mode == VornControlMode::INS_DRIVEN_CASCADE;
}

std::int64_t NowNs() noexcept { return hirlo::Hirlo::now().time_since_epoch().count(); }

// Both values are nanosecond counts of the same clock, so their difference is an elapsed time: t =
// 3500000 and start = 1000000 give 2500000 ns.
std::string Since(std::int64_t t, std::int64_t start) {
  if (t == 0) return "n/a";  // no such command was sent during this handover
  return GetTimeString(std::chrono::nanoseconds(t - start));
}

}  // namespace

VornHandoverManager& VornHandoverManager::GetInstance() {
  static VornHandoverManager instance;
  return instance;
}

// Made when the library is loaded, not at the AO tasks' first cycle: a mode change made before the
// threads run must reach the manager too, or "mode change in progress" would never be cleared.
[[maybe_unused]] static const VornHandoverManager& s_madeAtLoad = VornHandoverManager::GetInstance();

VornHandoverManager::VornHandoverManager() {
  VornTelescopeStateManager::AttachControlModeObserver(
      [this](VornControlMode oldMode, VornControlMode newMode) { ControlModeChangeCallback(oldMode, newMode); });
}

// The outcome depends only on which group the old and new modes belong to. TEL_DRIVEN to
// INS_DRIVEN_CASCADE starts a handover, the reverse starts a handback, and INS_DRIVEN_SEQUENTIAL
// to INS_DRIVEN_CASCADE does neither.
void VornHandoverManager::ControlModeChangeCallback(VornControlMode oldMode, VornControlMode newMode) {
  const bool wasIns = IsInsMode(oldMode);
  const bool isIns = IsInsMode(newMode);
  if (wasIns && !isIns) {
    state.exchange(kHandbackStarted);
    SetM4CmdSource(AoCommandSource::NONE);
    VORN_LOG_BOUNDED_INFO("HandoverStateManager: handback to GZO started, waiting for the first commands");
  } else if (!wasIns && isIns) {
    state.exchange(kHandoverStarted);
    m_handoverStart.store(NowNs());
    // Zero means "not recorded yet", so clearing both times lets this handover record its own
    // first commands.
    m_firstNoneCommand.store(0);
    m_firstInsCommand.store(0);
    SetM4CmdSource(AoCommandSource::NONE);
    VORN_LOG_BOUNDED_INFO("HandoverStateManager: starting handover sequence, update M4 reference shape");
  } else {
    // No later command will finish this change, so the in-progress mark must be cleared here.
    RuntimeMonitor::GetStateData()->SetModeChangeCompleted();
    VORN_LOG_BOUNDED_INFO("HandoverStateManager: changing control mode variant, no handover/handback");
  }
}

void VornHandoverManager::RegisterM4RefShapeUpdate() {
  // Counts only as the first step of a handover; shape updates at other times leave the state
  // alone.
  if (state.load() != kHandoverStarted) return;
  state.exchange(kRefShapeUpdated);
  VORN_LOG_BOUNDED_INFO("HandoverStateManager: updated M4 reference shape, wait for a valid command from INS");
}

void VornHandoverManager::RegisterInsCommandReceived(bool valid, VornControlMode) {
  // An invalid command neither counts as the discarded one nor gives INS control. After the shape
  // update, the sequence valid, invalid, valid discards the first, ignores the second and hands
  // over on the third.
  if (!valid) return;
  const auto s = state.load();
  if (s == kRefShapeUpdated) {
    state.exchange(kFirstInsCommandDiscarded);
    VORN_LOG_BOUNDED_INFO("HandoverStateManager: handover sequence, received first valid command from INS, discarding...");
  } else if (s == kFirstInsCommandDiscarded) {
    state.exchange(kInsControl);
    SetM4CmdSource(AoCommandSource::INS);
    RuntimeMonitor::GetStateData()->SetModeChangeCompleted();
    VORN_LOG_BOUNDED_DEBUG("HandoverStateManager: handover completed, INS has control");
  }
}

void VornHandoverManager::RegisterGzoCommandReceived(VornControlMode) {
  const auto s = state.load();
  if (s == kHandbackStarted) {
    state.exchange(kFirstGzoCommandDiscarded);
    VORN_LOG_BOUNDED_INFO("HandoverStateManager: handback sequence, received first command from GZO, discarding...");
  } else if (s == kFirstGzoCommandDiscarded) {
    state.exchange(kGzoControl);
    SetM4CmdSource(AoCommandSource::GZO_TEL);
    RuntimeMonitor::GetStateData()->SetModeChangeCompleted();
    // After a Reset the state is already GZO control but the source is OFF; the first GZO command
    // then takes the source at once, with none discarded.
    VORN_LOG_BOUNDED_DEBUG("HandoverStateManager: handback completed, GZO has control");
  } else if (s == kGzoControl && m4_cmd_source.load() == AoCommandSource::OFF) {
    SetM4CmdSource(AoCommandSource::GZO_TEL);
    VORN_LOG_BOUNDED_DEBUG("HandoverStateManager: initialize M4 cmd source, GZO has control");
  }
}

void VornHandoverManager::SetM4CmdSource(AoCommandSource source) {
  // Repeated requests for the same source end here, so the monitor and the log see real changes
  // only.
  if (source == m4_cmd_source.load()) return;
  const auto old = m4_cmd_source.exchange(source);
  RuntimeMonitor::GetStateData()->SetAoCmdSource(source);
  VORN_LOG_BOUNDED_INFO("HandoverStateManager::SetM4CmdSource(): CmdSource change {} -> {}", vorn::to_string(old),
                vorn::to_string(source));
}

void VornHandoverManager::RecordM4CommandSentTimestamp(const hirlo::Hirlo::time_point& t, VornControlMode mode,
                                                       AoCommandSource source) {
  if (!IsInsMode(mode)) return;
  const std::int64_t ns = t.time_since_epoch().count();
  // Until INS has control, only the first NONE command is timed; afterwards only the first INS
  // command is, and it prints the statistics once per handover.
  if (state.load() != kInsControl) {
    if (m_firstNoneCommand.load() == 0 && source == AoCommandSource::NONE) m_firstNoneCommand.store(ns);
  } else if (m_firstInsCommand.load() == 0 && source == AoCommandSource::INS) {
    m_firstInsCommand.store(ns);
    PrintStats();
  }
}

void VornHandoverManager::PrintStats() const {
  const std::int64_t start = m_handoverStart.load();
  VORN_LOG_BOUNDED_DEBUG("\t-> Handover completed:\n\t\tTime to NONE cmd = {}\n\t\tTime to INS cmd = {}",
                 Since(m_firstNoneCommand.load(), start), Since(m_firstInsCommand.load(), start));
}

// Attaches the observer again because VornTelescopeStateManager::Reset() empties the observer
// list. Call it after that one: in the reverse order the new observer is cleared too, and without
// it the callback is registered twice.
void VornHandoverManager::Reset() {
  state.exchange(kGzoControl);
  m4_cmd_source.exchange(AoCommandSource::OFF);
  m_handoverStart.store(0);
  m_firstNoneCommand.store(0);
  m_firstInsCommand.store(0);
  VornTelescopeStateManager::AttachControlModeObserver(
      [this](VornControlMode oldMode, VornControlMode newMode) { ControlModeChangeCallback(oldMode, newMode); });
}

}  // namespace vorn::zarn
