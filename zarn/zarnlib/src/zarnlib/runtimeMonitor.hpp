// The library's process-wide record of how its streams behave and of the state that the service
// reports upward.
//
// RuntimeMonitor holds, behind shared pointers that the stream units copy when they are built:
//  - performance_data: the latest guide-probe commands, field-stabilization corrections, centering
//    and pointing errors and the field-stabilization counters ("vorn_performance", "wavefront");
//  - state_data: the control state ("vorn_state");
//  - fifteen jitter statistics and twenty-three stream states ("zarn_telem"), also listed in
//    `statistics` and `stream_states` in member order. Each stream state judges its stream's
//    silence (streamState.hpp); m5.outbound takes its value from pfs.inbound (the M5 commands are
//    converted with the latest pointing), so it is stale while it goes on with a silent pointing,
//    and field_stabilization_out.outbound from fs_controller.inbound (the controller's answers: the
//    bridge hands the last one on again while none comes);
//  - loop_watch: whether every unit thread of the library still passes its loop (loopWatch.hpp),
//    watched from StartThreads to StopThreads.
// The service's publisher copies the records out once per period; record layouts in
// shmif/vornTelemetry.hpp and docs/telemetry.md.
//
// Lifecycle: CreateInstance (LibMain's constructor, then LibMain::SetupThreads before any unit is
// built) makes every object anew and lists each once; Reset (LibMain::StartThreads) clears the
// stream states and the performance data, while the control state and the statistics stay, and
// marks the start of the units (UnitsStarted); StopWatching (LibMain::StopThreads) ends the judging
// of silence, and the loop watch, until the next Reset. Units built before a second CreateInstance
// keep recording into the objects they copied; a reader that holds an object of the set-up before
// keeps it alive, and its next copy is of the new set-up.
// Threads: CreateInstance runs on one thread at a time (the set-up's: zarn's main thread, whose
// event loop also runs the actions and LibMain's control operations) and replaces the members and
// lists under the monitor's mutex, while other threads may read: the service's publisher every
// period, the handover manager from the AO tasks' thread at a step of a handover. The members are
// read directly only on the thread that runs CreateInstance (the units' constructors copy their
// objects there); every other thread reads through the getters (GetPerformanceData, GetStateData,
// GetStreamStates, GetStatistics, GetLoopWatch, GetCameraInbound), which copy under that mutex,
// and Reset and StopWatching work on such copies, so that a reader sees the objects of one set-up
// or the other, each list whole, and none is freed under it. The mutex is held only for those
// copies and the replacement, and no lock is taken under it. Each PerformanceData, StateData and
// stream state guards its fields with its own mutex, held only for one copy or update; no code
// holds two of those at once. A unit's recording takes no lock of the monitor's: it records into
// the objects it copied when it was built.
// Hot path: the setters and record operations take constant time, allocate nothing and do not log.
#pragma once

#include "zarnlib/loopWatch.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/streamState.hpp"

#include "hirlo/hirlo.hpp"
#include "shmif/vornTelemetry.hpp"
#include "vorn/defs/enums.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace sek {
class Config;
}

namespace vorn::zarn {

// Guide probe 0 to 2 (GP1 to GP3).
using GPID = std::uint32_t;

class PerformanceData {
 public:
  // The field-stabilization counters.
  struct FSTelemetryData {
    std::int64_t last_input_time = 0;  // TAI ns of the latest input sample
    bool output_seen = false;          // an output sample arrived since the latest input sample
    std::uint32_t input_count = 0;
    std::uint32_t output_count = 0;
    std::array<std::uint32_t, 11> input_flag_counters{};  // one per flag of UpdateFSInput, in its order
    std::uint32_t output_flag_counter = 0;
  };

  PerformanceData() = default;
  PerformanceData(const PerformanceData&) = delete;
  PerformanceData& operator=(const PerformanceData&) = delete;

  // Time and command of guide probe gp, and the common valid flag. A gp above 2 is logged at ERROR
  // and raises std::runtime_error "Invalid GP_ID"; nothing changes then.
  void SetGpCmd(GPID gp, const hirlo::Hirlo::time_point& t, std::span<const float, 2> cmd, bool valid);
  void SetGpCmdValid(bool valid);
  void SetMsFsTt(const hirlo::Hirlo::time_point& t, std::span<const float, 2> tt);
  void SetU4FsTt(const hirlo::Hirlo::time_point& t, std::span<const float, 2> tt);
  void SetU5FsTt(const hirlo::Hirlo::time_point& t, std::span<const float, 2> tt, std::span<const float, 2> setpoint);
  // Clears the whole wavefront record, then stores the centering error, stamped now, valid.
  void SetCentroidError(float x, float y);
  // Stores the pointing error, stamped now, valid; the centering error stays.
  void SetTipTiltError(float tip, float tilt);

  // One field-stabilization input sample and its eleven source flags.
  void UpdateFSInput(const hirlo::Hirlo::time_point& t, bool f0, bool f1, bool f2, bool f3, bool f4, bool f5,
                     bool f6, bool f7, bool f8, bool f9, bool f10);
  // One field-stabilization output sample and its validity flag (the time is not kept).
  void UpdateFSOutput(const hirlo::Hirlo::time_point& t, bool flag);
  // The hesp bridges report their samples here; nothing is recorded.
  void UpdateHESPInput(const hirlo::Hirlo::time_point&, bool, bool, bool) noexcept {}
  void UpdateHESPOutput(const hirlo::Hirlo::time_point&, bool) noexcept {}

  common::shmif::VornControlTelemetry GetDataTopic() const;
  common::shmif::WavefrontMetric GetWavefrontMetricData() const;
  FSTelemetryData GetFSTelemetryData() const;

  // Zero the field-stabilization counts and counters (last input time and output-seen stay), or
  // the whole wavefront record.
  void ResetFSTelemetryData();
  void ResetWavefrontTelemetryData();

  // Every guide-probe command, correction, counter and the wavefront record back to zero.
  void Reset();

 private:
  void ResetFSTelemetryDataLocked() noexcept;
  void ResetWavefrontTelemetryDataLocked() noexcept;

  mutable std::mutex m_mutex;  // guards the three records below
  common::shmif::VornControlTelemetry m_telemetry{};
  common::shmif::WavefrontMetric m_wavefront{};
  FSTelemetryData m_fs;
};

class StateData {
 public:
  // In the reset state (ResetData).
  StateData();
  virtual ~StateData() = default;
  StateData(const StateData&) = delete;
  StateData& operator=(const StateData&) = delete;

  // Each setter stores its field, stamps the record with the current TAI time and marks it valid.
  // SetControlMode also marks a mode change as in progress.
  void SetControlMode(defs::VornControlMode mode);
  // Clears the mode-change mark; time stamp and valid flag stay.
  void SetModeChangeCompleted();
  void SetAoCmdSource(defs::AoCommandSource source);
  void SetGPCentering(bool enabled);
  void SetPrimaryGP(int gp);
  void SetM1Offload(bool enabled);
  void SetGuiding(bool guiding);

  common::shmif::VornControlState GetTopicData() const;
  // Back to VornControlState::ResetValue() (time stamp 0, valid 0).
  void ResetData();

 private:
  mutable std::mutex m_mutex;  // guards m_state
  common::shmif::VornControlState m_state = common::shmif::VornControlState::ResetValue();
};

class RuntimeMonitor {
 public:
  static RuntimeMonitor& GetInstance();
  // Builds every object anew (the configuration is not read) and resets the stream states. From
  // one thread at a time.
  static void CreateInstance(const sek::Config& config);
  // The objects behind performance_data and state_data. Calling them before CreateInstance is a
  // programming error (assertion). Any thread.
  static std::shared_ptr<PerformanceData> GetPerformanceData();
  static std::shared_ptr<StateData> GetStateData();
  // Copies of the lists and of the loop watch as the latest CreateInstance left them (empty, and
  // null, before the first): what a thread other than the set-up's reads. Any thread.
  static std::vector<std::shared_ptr<StreamState>> GetStreamStates();
  static std::vector<std::shared_ptr<Statistics>> GetStatistics();
  static std::shared_ptr<LoopWatch> GetLoopWatch();

  // Resets every stream state in list order (each is watched for silence again), then the
  // performance data, and marks the start of the units.
  void Reset();
  // The monotonic clock's time (ns, as hirlo::Hirlo::MonotonicAt gives it) of the last Reset (or
  // CreateInstance): the start of the units, before which no record of this start is made (the
  // field-stabilization output drops the answers to records made before it). Any thread.
  std::int64_t UnitsStarted() const noexcept { return m_unitsStarted.load(std::memory_order_relaxed); }
  // No stream is judged stale, and no unit stalled, until the next Reset and Watch: the library's
  // stream units stop.
  void StopWatching();

  // A camera's jitter statistics and inbound stream state: IMG_GP1 gp1_img ... IMG_PDS pds_img,
  // WFS_GP1 gp1_wfs ... WFS_PDS pds_wfs.
  struct CameraInbound {
    std::shared_ptr<Statistics> statistics;
    std::shared_ptr<InputStreamState> state;
  };
  CameraInbound GetCameraInbound(defs::Camera camera) const;

  std::shared_ptr<PerformanceData> performance_data;
  std::shared_ptr<StateData> state_data;
  // Jitter statistics; the number is the one Print shows.
  std::shared_ptr<Statistics> stats_gp1_img;                 // 1
  std::shared_ptr<Statistics> stats_gp1_wfs;                 // 1
  std::shared_ptr<Statistics> stats_gp2_img;                 // 2
  std::shared_ptr<Statistics> stats_gp2_wfs;                 // 2
  std::shared_ptr<Statistics> stats_gp3_img;                 // 3
  std::shared_ptr<Statistics> stats_gp3_wfs;                 // 3
  std::shared_ptr<Statistics> stats_pds_img;                 // 4
  std::shared_ptr<Statistics> stats_pds_wfs;                 // 4
  std::shared_ptr<StatisticsBuffered> stats_fs;              // 16
  std::shared_ptr<StatisticsBuffered> stats_m4;              // 10
  std::shared_ptr<StatisticsBuffered> stats_m5;              // 11
  std::shared_ptr<StatisticsBuffered> stats_pfs;             // 12
  std::shared_ptr<StatisticsBuffered> stats_ms;              // 13
  std::shared_ptr<StatisticsBuffered> stats_ins_ao_if;       // 14
  std::shared_ptr<StatisticsBuffered> stats_ecm_wf_sim;      // 15
  // Stream states, with their DataStreamIdentifier.
  std::shared_ptr<InputStreamState> state_gp1_img_inbound;     // 7
  std::shared_ptr<InputStreamState> state_gp1_wfs_inbound;     // 10
  std::shared_ptr<InputStreamState> state_gp2_img_inbound;     // 8
  std::shared_ptr<InputStreamState> state_gp2_wfs_inbound;     // 11
  std::shared_ptr<InputStreamState> state_gp3_img_inbound;     // 9
  std::shared_ptr<InputStreamState> state_gp3_wfs_inbound;     // 12
  std::shared_ptr<InputStreamState> state_pds_img_inbound;     // 5
  std::shared_ptr<InputStreamState> state_pds_wfs_inbound;     // 6
  std::shared_ptr<InputStreamState> state_ins_ao_if_inbound;   // 15
  std::shared_ptr<InputStreamState> state_m4_inbound;          // 0
  std::shared_ptr<InputStreamState> state_m5_inbound;          // 2
  std::shared_ptr<InputStreamState> state_pfs_inbound;         // 13
  std::shared_ptr<InputStreamState> state_ecm_wf_sim_inbound;  // 17
  std::shared_ptr<OutputStreamState> state_ins_ao_if_outbound; // 16
  std::shared_ptr<OutputStreamState> state_m4_outbound;        // 1
  std::shared_ptr<OutputStreamState> state_m5_outbound;        // 3
  std::shared_ptr<OutputStreamState> state_ms_outbound;        // 4
  std::shared_ptr<OutputStreamState> state_fs_in_outbound;     // 18
  std::shared_ptr<OutputStreamState> state_fs_out_outbound;    // 19
  std::shared_ptr<OutputStreamState> state_pfs_outbound;       // 14
  std::shared_ptr<InputStreamState> state_m4_feedback_inbound; // 20
  std::shared_ptr<InputStreamState> state_fs_controller_inbound;   // 21: answers of the field-stabilization controller
  std::shared_ptr<InputStreamState> state_hesp_controller_inbound; // 22: answers of the hesp controller
  // The library's loop: its units' passes (LibMain::StartThreads watches, StopThreads stops).
  std::shared_ptr<LoopWatch> loop_watch;
  // The members above, in this order, each listed once.
  std::vector<std::shared_ptr<Statistics>> statistics;
  std::vector<std::shared_ptr<StreamState>> stream_states;

 private:
  RuntimeMonitor() = default;

  // Guards the members above while CreateInstance replaces them and while a getter copies one;
  // held for nothing else (no other lock is taken under it).
  mutable std::mutex m_mutex;
  std::atomic<std::int64_t> m_unitsStarted{std::numeric_limits<std::int64_t>::min()};  // set by Reset
};

}  // namespace vorn::zarn
