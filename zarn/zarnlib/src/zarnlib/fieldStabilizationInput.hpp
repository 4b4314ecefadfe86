// The field-stabilization input bridge: feeds the field-stabilization controller, which runs in
// another process, through its shared-memory topic (an SHM_RT topic of 160 bytes, "fs_in" in the
// registry).
//
// Once per update interval, at the instants k * interval + offset of the TAI time scale, it gathers
// the latest values of its eleven sources into one FieldStablizationTopicIn record and writes it:
// the centroid errors of the four imaging cameras and the tip/tilt errors of the four wavefront
// sensors (their "cent_err_resampler" resamplers, instances 0 to 7; or, with centroid simulation,
// the simulated-centroid source for the imaging cameras), the pointing input (PfsInputDataSync),
// M5's tip/tilt (M5InputDataSync, or the last M5 command with "loopback_m5_output"), and the AO
// tasks' reference (FsRefDataSync; the M4 pair from AoTasksFsDataSync with "loopback_m4_output").
// A source without news keeps its last value in the record and raises its own counter; a cycle with
// such a source writes the counters at DEBUG, as a repeating condition (the first time, then at most
// once a minute with the count since the line before). The looped-back slots are only looked at,
// never consumed, so their own consumers (the M5 output, the AO tasks) still see every write.
//
// The runtime monitor gets the eleven flags every cycle; the stream "field_stabilization_in.outbound"
// counts a record as sent only when it was placed in the segment, as a send error when no
// controller is attached or the controller did not take the previous record within "timeout", and
// a sample dropped per instant a stall skipped (CycleGrid: counted, and a repeating WARN).
// Every 500th record goes to the queue "fs_in_telem"; unless "diagnostic_mute", every record goes
// out on the diagnostic streams. A record with a value that is inf or NaN (the inputs, and the
// service's simulated-centroid subscriber, refuse such values as they come in; computed errors are
// looked at only here) is not
// written anywhere, counts as a send error of the stream and as RefusedRecords, and is logged at WARN
// the 1st, 10th, 100th ... time.
//
// Configuration (the "fieldstabilization" "input" entry): "shm_topic" (required), "update_interval"
// (required; whole milliseconds, rounded up; below 1 ms refused), "update_offset" (required,
// microseconds), "timeout" (default: "update_interval" in microseconds), "diagnostic_mute",
// "loopback_m5_output", "loopback_m4_output", "centroid_sim_enabled" (bools, default false),
// "cent_err_resampler" (resampler definition name, default "default_resampler"), plus the thread
// keys and "diagnostic_streams".
//
// Threads: built and destroyed on the set-up thread; Work on its own thread. Stalls and steps of the
// TAI clock: see CycleGrid (after a step the grid starts afresh from the new time).
// Hot path: nothing allocated per cycle but log lines; the simulated-centroid scratch records are
// members. The simulated-centroid source hands over a sample made ready off this thread (the
// service's subscriber checks and converts samples on a thread of its own); the wavefront-sensor
// slope sets, which this bridge discards, are asked for with no slopes, so nothing of them is copied.
#pragma once

#include "shmif/fieldStabilizationTopics.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/signal_processing/resampler.hpp"
#include "zarnlib/aoTasksDataSync.hpp"
#include "zarnlib/controllerBridge.hpp"
#include "zarnlib/pfsDataSync.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/tipTiltDataSync.hpp"
#include "zarnlib/zarnThread.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace vorn::zarn {

class FieldStabilizationInput : public Thread {
 public:
  static constexpr const char* kThreadName = "FSInput";
  static constexpr const char* kTelemetryTopic = "fs_in_telem";
  static constexpr std::uint32_t kTelemetryEvery = 500;
  static constexpr std::size_t kSources = 11;

  // The sources, in the order of the counters and of the monitor's flags.
  enum Source : std::size_t {
    kImgGp1, kImgGp2, kImgGp3, kImgPds, kWfsGp1, kWfsGp2, kWfsGp3, kWfsPds, kPfsInput, kM5Input, kFsRef,
  };

  struct Configuration {
    std::string shm_topic;
    std::string telemetry_topic = kTelemetryTopic;
    std::chrono::microseconds timeout{0};
    std::chrono::milliseconds update_interval{0};
    std::chrono::microseconds update_offset{0};
    bool diagnostic_mute = false;
    bool loopback_m5_output = false;
    bool loopback_m4_output = false;
    bool centroid_sim_enabled = false;
  };

  explicit FieldStabilizationInput(const juv::configng::PykConfigInstanceNode& node);
  ~FieldStabilizationInput() override;

  void Work(std::promise<void>& startPromise) override;

  static Configuration Configure(const juv::configng::PykConfigInstanceNode& node);

  // Cycles in which that source had nothing new; may be read from any thread.
  std::uint32_t ErrorCount(Source source) const noexcept { return m_errors[source].load(); }
  // Records placed in the segment, and records not placed (no controller, or not taken in time).
  std::uint64_t RecordsWritten() const noexcept { return m_written.load(); }
  std::uint64_t RecordsNotWritten() const noexcept { return m_notWritten.load(); }
  // Cycle instants skipped after stalls, and the most skipped after one stall.
  std::uint64_t SkippedCycles() const noexcept { return m_grid.Skipped(); }
  std::uint64_t LongestSkip() const noexcept { return m_grid.LongestSkip(); }
  // Times the cycle grid started afresh after a step of the TAI clock.
  std::uint64_t StepRestarts() const noexcept { return m_grid.StepRestarts(); }
  // Records not written because a value held inf or NaN.
  std::uint64_t RefusedRecords() const noexcept { return m_refusedRecords.Total(); }
  // Whether every value of a record (the floats after the sample id) is finite.
  static bool IsFinite(const common::shmif::FieldStablizationTopicIn& record) noexcept;

 private:
  using CentroidResampler = signal_processing::Resampler<defs::CentroidError>;

  bool ProcessImgCentErrData(CentroidResampler& resampler, float& x, float& y);
  bool ProcessWfsTtErrorData(CentroidResampler& resampler, float& x, float& y);
  bool ProcessPfsInputData();
  bool ProcessM5InputData();
  bool ProcessFsRefData();
  bool GetSimCentroids();
  void UpdateErrorState(const std::array<bool, kSources>& flags);
  // The DEBUG line of the counters, `note` at its end.
  void PrintErrorState(std::uint32_t increase, const std::string& note) const;
  void PublishTelemetry();

  Configuration m_config;
  std::array<std::atomic<std::uint32_t>, kSources> m_errors{};
  common::shmif::ShmIf m_registry;
  common::shmif::ShmWriterRT m_mq_send;
  std::unique_ptr<bridge::TelemetryQueue> m_telemetry;
  common::shmif::FieldStablizationTopicIn m_record{};
  common::shmif::FieldStabilizationTopicInMetric m_metric{};
  std::array<std::shared_ptr<CentroidResampler>, defs::kCameraCount> m_resamplers;
  std::shared_ptr<PfsInputDataSync> m_pfsInputSync;
  std::shared_ptr<M5InputDataSync> m_m5InputSync;
  std::shared_ptr<FsRefDataSync> m_fsRefSync;
  std::shared_ptr<M5OutputDataSync> m_m5OutputSync;    // only with loopback_m5_output
  std::shared_ptr<AoTasksFsDataSync> m_aoTasksFsSync;  // only with loopback_m4_output
  std::shared_ptr<PerformanceData> m_performance;
  std::shared_ptr<OutputStreamState> m_stream;         // field_stabilization_in.outbound
  bridge::CycleGrid m_grid;
  std::atomic<std::uint64_t> m_written{0};
  std::atomic<std::uint64_t> m_notWritten{0};
  RefusalCount m_refusedRecords;
  common::RepeatingCondition m_errorStateLines;  // cycles with a source without news; worker only
  // Scratch of the simulated-centroid source (the wavefront-sensor sets are discarded: no slopes).
  std::array<defs::CentroidError, 4> m_simCentroids{};
  std::array<defs::WfsTopic, 4> m_simSlopes{};
};

}  // namespace vorn::zarn
