// The field-stabilization output bridge: takes the field-stabilization controller's answers
// (FieldStablizationTopicOut, 152 bytes) from its shared-memory topic ("fs_out" in the registry).
//
// Once per update interval, at the instants k * interval + offset of the TAI time scale, it waits
// for the next answer until the next instant is due and hands its parts on: the guide-probe commands to
// PfsOutputDataSync, the M5 command to M5OutputDataSync, the M4 command to AoTasksFsDataSync (which
// wakes the AO tasks in TEL_DRIVEN and HIGH_ORDER_CASCADE) and AoFieldStabilizationU4DataSync, the
// main-structure command to MSOutputDataSync, the controller's tip/tilt error to the runtime
// monitor. Each cycle hands on one answer, or none.
//
// Which answer a cycle hands on, under which sample id and at which time: FsHandOn
// (fsHandOn.hpp). In short: an answer to a record made before the units' start (left in the segment
// by the run before: RuntimeMonitor::UnitsStarted) is dropped, so that the first answer of this start
// goes on whatever its id; an answer left waiting for an older record is superseded by the answer
// of the cycle's own record when that comes within the cycle; a refused answer (inf or NaN, stamped
// more than two intervals ahead, or an old answer: its id at or before the one handed on) is skipped;
// without an answer in time the cycle is invalid and hands the last command on again, its id and
// its values, with the cycle's instant; each hand-on's time lies in a later cell of the bridge's
// grid than the one before, so that the units (which round up to their grids) get at most one
// command per instant, in order, at the bridge's rate; the lag that moving a hand-on to a later
// cell leaves ends within a bounded number of cycles. An invalid cycle whose repeat falls in the
// cell of the last hand-on goes to the M4 units only: the M5, MS and pointing units hold that
// command for that instant already.
//
// Steps of the TAI clock (docs/tai-clock.md): the cycle instants follow CycleGrid (after a step the
// grid starts afresh from the new time, the cycle whose wait ended at the step is left out), and the
// hand-on's cells follow the clock (FsHandOn::FollowStep), so that a step back does not make every
// time handed on lie ahead by its length (the M5, main-structure and pointing outputs would refuse
// them). An answer stamped before the step and read after it has both its time stamps moved by the
// step (TimeBaseFollower::Carry), so that it is neither refused as stamped far ahead nor handed on
// in the old scale; the wait for an answer ends when the grid's instant meant.
//
// Telemetry: the controller's latency (timestamp - in_timestamp) is accumulated every cycle and for
// every superseded answer, unless it is impossible (below 0, or beyond 64 bits for corrupt time
// stamps: computed without overflow, counted as ImpossibleLatencies, logged at WARN the 1st, 10th,
// 100th ... time, and left out); every 500th answer taken (handed on or superseded) since the start,
// the first included (counted, not read from the controller's ids, which it may skip), goes to the
// queue "fs_out_telem" and, when the telegraf defaults are set, the lines "in_out_sample_diff",
// "in_out_latency_{max,mean,stddev}_ms" and "in_out_period_ms" of the unit "field_stabilization"
// (an invalid cycle's repeat is no answer and goes there never).
// Unless "diagnostic_mute", the record of every cycle goes out on the diagnostic streams. The stream
// field_stabilization_out.outbound counts a sent sample per cycle and a dropped one per instant a
// stall skipped (CycleGrid: counted, and a repeating WARN). The controller's answers are a stream of
// their own, fs_controller.inbound: each answer taken (handed on, or superseded within its cycle) a
// valid sample at the cycle's instant, each refused or old one an invalid sample; a controller that
// stops answering makes it silent (named in the log, streamState.hpp), and the output stream, which
// hands the last answer on again meanwhile, stale. One cycle without an answer says nothing.
//
// Configuration (the "fieldstabilization" "output" entry): "shm_topic" (required),
// "update_interval" (required; whole milliseconds, rounded up; below 1 ms refused), "update_offset"
// (required, microseconds), "diagnostic_mute" (default false), plus the thread keys and
// "diagnostic_streams".
//
// Threads: built and destroyed on the set-up thread; Work on its own thread, which notices a stop
// within one interval. Stalls and steps of the clock: see CycleGrid. The thread sleeps to its cycle instants without the
// spin margin of zarnThread.hpp (a condition-variable thread): nothing leaves at that instant.
// Hot path: nothing allocated per cycle but the telegraf lines of every 500th record.
#pragma once

#include "shmif/fieldStabilizationTopics.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "telegraf/telemSender.hpp"
#include "zarnlib/aoOutputStreamDataSync.hpp"
#include "zarnlib/aoTasksDataSync.hpp"
#include "zarnlib/controllerBridge.hpp"
#include "zarnlib/everyNthSample.hpp"
#include "zarnlib/fsHandOn.hpp"
#include "zarnlib/pfsDataSync.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/timeBaseFollower.hpp"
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
  // Cycle instants skipped after stalls, and the most skipped after one stall.
  std::uint64_t SkippedCycles() const noexcept { return m_grid.Skipped(); }
  std::uint64_t LongestSkip() const noexcept { return m_grid.LongestSkip(); }
  // Times the cycle grid started afresh after a step of the TAI clock.
  std::uint64_t StepRestarts() const noexcept { return m_grid.StepRestarts(); }
  // Answers taken but replaced, in the same cycle, by a fresher one; answers refused; hand-on times
  // moved to a later cell of the grid (see FsHandOn).
  std::uint64_t SupersededAnswers() const noexcept { return m_handOn.SupersededAnswers(); }
  std::uint64_t RefusedAnswers() const noexcept { return m_handOn.RefusedAnswers(); }
  std::uint64_t OldIdAnswers() const noexcept { return m_handOn.OldIdAnswers(); }
  std::uint64_t IdsBegunAnew() const noexcept { return m_handOn.IdsBegunAnew(); }
  std::uint64_t LeftoverAnswers() const noexcept { return m_handOn.LeftoverAnswers(); }
  std::uint64_t MovedHandOnTimes() const noexcept { return m_handOn.MovedTimes(); }
  // Hand-ons that ended a lag in the cell of the one moved before them, and cycles without answer
  // whose repeat the M5, MS and pointing units held already (see FsHandOn).
  std::uint64_t CaughtUpHandOnTimes() const noexcept { return m_handOn.CaughtUpTimes(); }
  std::uint64_t RepeatsHeld() const noexcept { return m_handOn.RepeatsHeld(); }
  // Latencies not used (see "Telemetry").
  std::uint64_t ImpossibleLatencies() const noexcept { return m_impossibleLatencies.Total(); }

 private:
  // The controller's segment on the TAI clock, as FsHandOn reads answers: waits until a time of the
  // grid's base, an answer stamped before a step of the clock carried into the new scale, a time
  // put on the monotonic clock with the base of the last reading.
  class SegmentAnswers final : public FsHandOn::Answers {
   public:
    SegmentAnswers(common::shmif::ShmReaderRT& reader, const bridge::CycleGrid& grid) noexcept
        : m_reader(reader), m_grid(grid) {}
    bool Receive(FsHandOn::Record& into, const hirlo::Hirlo::time_point& until) override;
    hirlo::Hirlo::time_point Now() override { return m_clock.Read().now; }
    std::int64_t Monotonic(const hirlo::Hirlo::time_point& t) override {
      return hirlo::Hirlo::MonotonicAt(t, m_clock.Base());
    }

   private:
    common::shmif::ShmReaderRT& m_reader;
    const bridge::CycleGrid& m_grid;
    TimeBaseFollower m_clock;  // the reading of each answer
  };

  void LogCatchUp(const hirlo::Hirlo::time_point& deadline, std::uint64_t superseded);
  // The cycle's answers on fs_controller.inbound: the one handed on, those superseded, those refused.
  void RecordAnswers(const hirlo::Hirlo::time_point& deadline, bool handedOn, std::uint64_t superseded,
                     std::uint64_t refused);
  void OutputMsData();
  void OutputPfsData();
  void OutputM5Data();
  void OutputM4Data();
  // Latency of the record; with an answer (not a cycle's repeat of the last one), its telemetry copy
  // and lines at every 500th answer.
  void PublishTelemetry(const common::shmif::FieldStablizationTopicOut& record, bool answer);

  Configuration m_config;
  common::shmif::ShmIf m_registry;
  common::shmif::ShmReaderRT m_mq_recv;
  SegmentAnswers m_answers{m_mq_recv, m_grid};
  FsHandOn m_handOn;  // the record handed on, kept from cycle to cycle, and its time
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
  std::shared_ptr<InputStreamState> m_answerStream;  // fs_controller.inbound
  bridge::CycleGrid m_grid;
  std::atomic<std::uint64_t> m_valid{0};
  std::atomic<std::uint64_t> m_invalid{0};
  std::uint64_t m_catchUps = 0;  // cycles that superseded an answer, for the rate-limited log line
  RefusalCount m_impossibleLatencies;
  EveryNthSample m_publishEvery{kTelemetryEvery};  // the answers copied to the telemetry
};

}  // namespace vorn::zarn
