// Follows the hand-over of the M4 command between the telescope's central control (GZO, the
// telescope-driven modes) and the instrument (INS, the modes INS_DRIVEN_SEQUENTIAL and
// INS_DRIVEN_CASCADE).
//
// A mode change reported by the telescope-state manager starts a handover (into an INS mode) or a
// handback (out of one); the AO tasks then report their steps and the manager moves through
//   0 GZO has control            1 handover started: update the M4 reference shape
//   2 reference shape updated    3 first valid INS command received and discarded
//   4 INS has control            5 handback started   6 first GZO command received and discarded
// It keeps the source of the M4 command, marks the end of a mode change in the monitor's control
// state, logs every step and, when a handover completes, how long it took until the first
// commands went out. Calls that do not fit the current state are ignored.
//
// Lifecycle: one object, made when the library is loaded, so that it hears every mode change from
// the start (its observer is attached to the telescope-state manager at construction).
// Threads: the AO tasks thread calls the Register and Record operations and reads `state` and
// `m4_cmd_source`; the mode callback runs in the thread that changes the mode. No lock is taken;
// state, source and the three times are atomics. A transition is a load followed by a store, not
// one atomic step.
// Preconditions: transitions record into RuntimeMonitor::GetStateData() (monitor created).
// Hot path: the per-cycle operations do one or two atomic loads when nothing changes; logging
// happens only on transitions.
#pragma once

#include "hirlo/hirlo.hpp"
#include "vorn/defs/enums.hpp"

#include <atomic>
#include <cstdint>

namespace vorn::zarn {

class VornHandoverManager {
 public:
  enum State : std::int32_t {
    kGzoControl = 0,
    kHandoverStarted = 1,
    kRefShapeUpdated = 2,
    kFirstInsCommandDiscarded = 3,
    kInsControl = 4,
    kHandbackStarted = 5,
    kFirstGzoCommandDiscarded = 6,
  };

  static VornHandoverManager& GetInstance();

  // The telescope-state manager's observer: a change into an INS mode starts a handover, out of
  // one a handback; any other change completes the mode change at once.
  void ControlModeChangeCallback(defs::VornControlMode oldMode, defs::VornControlMode newMode);
  void RegisterM4RefShapeUpdate();
  void RegisterInsCommandReceived(bool valid, defs::VornControlMode mode);
  void RegisterGzoCommandReceived(defs::VornControlMode mode);
  // Stores a different source, records it in the control state and logs the change at INFO.
  void SetM4CmdSource(defs::AoCommandSource source);
  // In an INS mode: remembers the first M4 command sent with source NONE during a handover and,
  // once INS has control, the first one with source INS, which also logs the handover times.
  void RecordM4CommandSentTimestamp(const hirlo::Hirlo::time_point& t, defs::VornControlMode mode,
                                    defs::AoCommandSource source);
  void PrintStats() const;
  // State 0, source OFF (nothing recorded or logged), times 0, and the observer attached again
  // (call it after VornTelescopeStateManager::Reset, which removes every observer).
  void Reset();

  std::atomic<std::int32_t> state{kGzoControl};

 private:
  VornHandoverManager();

  std::atomic<std::int64_t> m_handoverStart{0};    // TAI ns; written by the mode callback
  std::atomic<std::int64_t> m_firstNoneCommand{0}; // TAI ns; written by the AO tasks
  std::atomic<std::int64_t> m_firstInsCommand{0};  // TAI ns; written by the AO tasks

 public:
  std::atomic<defs::AoCommandSource> m4_cmd_source{defs::AoCommandSource::OFF};
};

}  // namespace vorn::zarn
