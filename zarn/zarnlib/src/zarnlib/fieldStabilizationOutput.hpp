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
// Catching up: an answer that is already waiting when a cycle begins and that answers an input
// record older than the cycle's instant (in_timestamp < instant) was left behind by a stall or by a
// start in another cycle than the input bridge's. The cycle then goes on waiting, until the next
// instant is due, for the answer to a record of its own instant or later; only the newest answer
// taken goes on, the ones it replaces are counted (SupersededAnswers) and still feed the telemetry.
// So the answer to the record of instant D goes on in the cycle of D (with equal grids), and a
// backlog never outlives one cycle. An answer that arrives while a cycle waits, with none taken
// before it, goes on at once however old it is (a controller slower than one interval).
//
// Without an answer in time the cycle is invalid and the previous answer's values go out again with
// the cycle's instant as time stamp and the expected sample id: the last answer's id + 1, and + 1
// per cycle without one (0, 1, 2 ... while no controller has answered yet), so that the downstream
// units keep their pace and never get the id of the command before once more.
//
// Time stamps: the units get the answer's time stamp (the cycle's instant without an answer), but
// never one at or before the time they got last, nor the id they got last again within one interval
// of it (the M5, main-structure and pointing outputs send on that time, rounded up to their grids):
// such a time becomes the cycle's instant, or the least time allowed if that is later. It happens
// to an answer that comes after cycles without one from a controller held up between stamping and
// writing it, and to a cycle without answer right after a cycle that took its answer late. The
// telemetry keeps the controller's time stamp; a time stamp of 0 is handed on as it is.
//
// Steps of the clock (docs/tai-clock.md): the cycle instants follow CycleGrid (after a step the grid
// starts afresh from the new time, the cycle whose wait ended at the step is left out). The least
// time the units may get next moves by the step with the clock when it was handed on before the
// step (TimeBaseFollower::Nearer: one handed on after it, in the cycle the step came in, is of the
// new scale already), so that a step back does not make every time handed on lie ahead by its
// length, nor a step ahead once it was moved (the M5, main-structure and pointing outputs would
// refuse them). An answer stamped before the step and read after it has both its time stamps moved
// by the step (TimeBaseFollower::Carry), so that it is neither refused as stamped far ahead nor
// handed on in the old scale.
//
// Refused answers: an answer with a float field (commands, errors, spares) that is inf or NaN, or
// stamped more than two intervals ahead of the moment it is read (the controller stamps its answer
// on this host's clock before it writes it), is corrupt. It is skipped as if it had not come: it
// reaches no unit, no telemetry and no diagnostic stream; the cycle goes on waiting for a sound
// answer (else it is invalid, see above). Each is counted (RefusedAnswers) and logged at WARN the
// 1st, 10th, 100th ... time.
//
// Telemetry: the controller's latency (timestamp - in_timestamp) is accumulated every cycle and for
// every superseded answer, unless it is impossible (below 0, or beyond 64 bits for corrupt time
// stamps: computed without overflow, counted as ImpossibleLatencies, logged at WARN the 1st, 10th,
// 100th ... time, and left out); every such record whose sample id is a multiple of 500 goes to the
// queue "fs_out_telem" and, when the telegraf defaults are set, the lines "in_out_sample_diff",
// "in_out_latency_{max,mean,stddev}_ms" and "in_out_period_ms" of the unit "field_stabilization".
// Unless "diagnostic_mute", the record of every cycle goes out on the diagnostic streams.
//
// Configuration (the "fieldstabilization" "output" entry): "shm_topic" (required),
// "update_interval" (required; whole milliseconds, rounded up; below 1 ms refused), "update_offset"
// (required, microseconds), "diagnostic_mute" (default false), plus the thread keys and
// "diagnostic_streams".
//
// Threads: built and destroyed on the set-up thread; Work on its own thread, which notices a stop
// within one interval. Stalls: see CycleGrid. The thread sleeps to its cycle instants without the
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
  // Cycle instants skipped after stalls.
  std::uint64_t SkippedCycles() const noexcept { return m_grid.Skipped(); }
  // Times the cycle grid started afresh after a step of the TAI clock.
  std::uint64_t StepRestarts() const noexcept { return m_grid.StepRestarts(); }
  // Answers taken but replaced, in the same cycle, by a fresher one (see "Catching up").
  std::uint64_t SupersededAnswers() const noexcept { return m_superseded.load(); }
  // Answers refused (see "Refused answers"), and latencies not used (see "Telemetry").
  std::uint64_t RefusedAnswers() const noexcept { return m_refusedAnswers.Total(); }
  std::uint64_t ImpossibleLatencies() const noexcept { return m_impossibleLatencies.Total(); }

 private:
  // Takes this cycle's answer into m_record (see "Catching up"); false when none came in time.
  bool TakeAnswers(const hirlo::Hirlo::time_point& deadline);
  // One timed read into m_record, waiting until the given time at most (a time passed: a look
  // without waiting); refused answers are skipped. An answer taken before in this cycle (taken) is
  // superseded.
  bool Take(const hirlo::Hirlo::time_point& until, bool taken);
  // An answer stamped before a step of the clock, in the new scale (see "Steps of the clock").
  void CarryAcrossAStep(common::shmif::FieldStablizationTopicOut& answer, const hirlo::Reading& now) noexcept;
  // Whether an answer read at now may be used (see "Refused answers").
  bool Sound(const common::shmif::FieldStablizationTopicOut& answer,
             const hirlo::Hirlo::time_point& now) const noexcept;
  void LogCatchUp(const hirlo::Hirlo::time_point& deadline, std::uint64_t superseded);
  // The time the units get with this cycle's record (see "Time stamps").
  void SetHandOnTime(const hirlo::Hirlo::time_point& deadline);
  void OutputMsData();
  void OutputPfsData();
  void OutputM5Data();
  void OutputM4Data();
  void PublishTelemetry();

  Configuration m_config;
  common::shmif::ShmIf m_registry;
  common::shmif::ShmReaderRT m_mq_recv;
  common::shmif::FieldStablizationTopicOut m_record{};    // the answer handed on, kept from cycle to cycle
  common::shmif::FieldStablizationTopicOut m_incoming{};  // read buffer
  hirlo::Hirlo::time_point m_handOnTime{};      // the time handed on with m_record this cycle
  hirlo::Hirlo::time_point m_lastHandOnTime{};  // the latest one handed on that was not 0
  std::uint32_t m_lastHandOnId = 0;              // the sample id handed on with it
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
  TimeBaseFollower m_clock;  // the reading of each answer
  std::atomic<std::uint64_t> m_valid{0};
  std::atomic<std::uint64_t> m_invalid{0};
  std::atomic<std::uint64_t> m_superseded{0};
  std::uint64_t m_catchUps = 0;  // cycles that superseded an answer, for the rate-limited log line
  RefusalCount m_refusedAnswers;
  RefusalCount m_impossibleLatencies;
};

}  // namespace vorn::zarn
