// The field-stabilization output bridge: takes the field-stabilization controller's answers
// (FieldStablizationTopicOut, 152 bytes) from its shared-memory topic ("fs_out" in the registry).
//
// Once per update interval, at the instants k * interval + offset of the TAI time scale, it waits
// for the next answer until the next instant is due and hands its parts on: the guide-probe commands to
// PfsOutputDataSync, the M5 command to M5OutputDataSync, the M4 command to AoTasksFsDataSync (which
// wakes the AO tasks in TEL_DRIVEN and HIGH_ORDER_CASCADE) and AoFieldStabilizationU4DataSync, the
// main-structure command to MSOutputDataSync, the controller's tip/tilt error to the runtime
// monitor. Without an answer in time the cycle is invalid and the previous answer's values go out
// again with the cycle's instant as time stamp and the expected sample id (0, 1, 2, ... per cycle),
// so the downstream units keep their pace. An answer that comes late is read in the next cycle.
//
// Telemetry: the controller's latency (timestamp - in_timestamp) is accumulated every cycle; every
// record whose sample id is a multiple of 500 goes to the queue "fs_out_telem" and, when the
// telegraf defaults are set, the lines "in_out_sample_diff", "in_out_latency_{max,mean,stddev}_ms"
// and "in_out_period_ms" of the unit "field_stabilization". Unless "diagnostic_mute", every record
// goes out on the diagnostic streams.
//
// Configuration (the "fieldstabilization" "output" entry): "shm_topic" (required),
// "update_interval" (required; whole milliseconds, rounded up; below 1 ms refused), "update_offset"
// (required, microseconds), "diagnostic_mute" (default false), plus the thread keys and
// "diagnostic_streams".
//
// Threads: built and destroyed on the set-up thread; Work on its own thread, which notices a stop
// within one interval. Stalls: see CycleGrid.
// Hot path: nothing allocated per cycle but the telegraf lines of every 500th record.
#pragma once

#include "shmif/fieldStabilizationTopics.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "telegraf/telemSender.hpp"
#include "zarnlib/aoOutputStreamDataSync.hpp"
#include "zarnlib/aoTasksDataSync.hpp"
#include "zarnlib/controllerBridge.hpp"
#include "zarnlib/pfsDataSync.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/tipTiltDataSync.hpp"
#include "zarnlib/zarnThread.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace vorn::zarn {

class FieldStabilizationOutput : public Thread {
 public:
  static constexpr const char* kThreadName = "FSOutput";
  static constexpr const char* kTelemetryTopic = "fs_out_telem";
  static constexpr std::uint32_t kTelemetryEvery = 500;

  struct Configuration {
    std::string shm_topic;
    std::string telemetry_topic = kTelemetryTopic;
    std::chrono::milliseconds update_interval{0};
    std::chrono::microseconds update_offset{0};
    bool diagnostic_mute = false;
  };

  explicit FieldStabilizationOutput(const juv::configng::PykConfigInstanceNode& node);
  ~FieldStabilizationOutput() override;

  void Work(std::promise<void>& startPromise) override;

  static Configuration Configure(const juv::configng::PykConfigInstanceNode& node);

  // Cycles with an answer and without; may be read from any thread.
  std::uint64_t ValidCycles() const noexcept { return m_valid.load(); }
  std::uint64_t InvalidCycles() const noexcept { return m_invalid.load(); }
  // Cycle instants skipped after stalls.
  std::uint64_t SkippedCycles() const noexcept { return m_grid.Skipped(); }

 private:
  void OutputMsData();
  void OutputPfsData();
  void OutputM5Data();
  void OutputM4Data();
  void PublishTelemetry();

  Configuration m_config;
  common::shmif::ShmIf m_registry;
  common::shmif::ShmReaderRT m_mq_recv;
  common::shmif::FieldStablizationTopicOut m_record{};
  common::shmif::FieldStabilizationTopicOutMetric m_metric{};
  std::unique_ptr<bridge::TelemetryQueue> m_telemetry;
  std::shared_ptr<MSOutputDataSync> m_msOutputSync;
  std::shared_ptr<PfsOutputDataSync> m_pfsOutputSync;
  std::shared_ptr<M5OutputDataSync> m_m5OutputSync;
  std::shared_ptr<AoTasksFsDataSync> m_aoTasksFsSync;
  std::shared_ptr<AoFieldStabilizationU4DataSync> m_fsU4Sync;
  common::telegraf::SHMTelemSender m_telemSender;
  StatisticsDuration m_latency;  // answer timestamp - in_timestamp
  std::shared_ptr<PerformanceData> m_performance;
  std::shared_ptr<OutputStreamState> m_stream;  // field_stabilization_out.outbound
  bridge::CycleGrid m_grid;
  std::atomic<std::uint64_t> m_valid{0};
  std::atomic<std::uint64_t> m_invalid{0};
};

}  // namespace vorn::zarn
