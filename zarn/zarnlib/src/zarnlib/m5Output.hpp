// M5Output: sends the field-stabilization controller's M5 tip/tilt command to M5 over quilp, on a
// configurable send grid, converted from the sky frame into M5's frame.
//
// Configuration (the first element of "m5" "output"): the thread keys of TxThread ("busy", "cpu",
// "numa_buf_size", "send_interval" and "send_offset", defaults 0 us), "send_time_bound" (duration
// text above 0; default five send intervals, at least 5 ms) and the quilp send keys of
// TxQuilp ("ip_dest", "udp_dest" required; one frame per sample and 24-byte samples unless
// "num_frames" / "sample_size" say otherwise).
// Per command written into M5OutputDataSync (which wakes the unit): the M5 pair is sent as a 24-byte
// sample (piston 0, tip, tilt; docs/telescope-streams.md) with the command's sample id at the send
// instant CeilToNextInterval(command timestamp, send_interval, send_offset), or the instant after the
// last one sent when that one is at or before it; an instant already past is sent at once. The unit
// takes each command when it is written and holds it until its instant (SendSchedule, at most 16:
// commands stamped ahead keep their rate; a newer command for the instant of one waiting, or before
// it, supersedes it: Superseded, INFO the 1st, 10th, 100th ... time; a 17th drops the oldest:
// Dropped, an error of m5.outbound, WARN as a repeating condition). A command whose instant lies further than
// "send_time_bound" from now (ahead or past) is refused: such a
// command is refused, as is one whose sky or M5 pair holds inf or NaN; each refusal is an error of
// m5.outbound, counted (RefusedSendTimes, NonFiniteCommands) and logged at ERROR the 1st, 10th,
// 100th ... time (an instant too far past: at WARN as a repeating condition, SendInstantRefusals), and the
// unit goes on with the next command. So no wait lasts longer than the
// bound. Steps of the TAI clock (docs/tai-clock.md): a command stamped before a step and read after
// it is judged in the new scale (TimeBaseFollower::Carry); the waits for an instant end when they
// were meant to (the monotonic clock); the commands waiting and the last instant sent move into the
// new scale when the unit finds the step (SendSchedule::Shift), so a sample carries its instant in
// the scale of the moment it leaves; the send period's interval across a step is left out. The
// commands still waiting for their instants when the unit stops never go out: at the stop they are
// dropped in m5.outbound, counted (UnsentAtStop) and logged at INFO in one line, "M5Output: <n>
// commands waiting for their instants were not sent: the unit stopped (<total> so far)"; a stop
// with none logs nothing. A command still in the slot when the unit starts was written before the
// start (during the wait for an earlier instant, or while stopped): it is dropped unsent, counted
// (StaleCommandsDropped) and logged at DEBUG with its sample id (the producers start with the
// outputs, so a start often finds one). A command the next write replaced before the unit took it
// (OverwrittenUnread) is missed when the one that replaced it lies on a later instant of the unit's
// grid: dropped in m5.outbound, counted (MissedUnread) and a repeating WARN; otherwise it was
// superseded, counted only (UnreadOverwrites, sendFailures.hpp). A send that succeeds or meets a
// refused destination counts as sent: the performance record gets the instant and both pairs, the
// M5 statistics the instant, and the m5.outbound stream state one sent sample. Any other send
// result is a failed send: counted as an error of m5.outbound and nothing else, logged at WARN on
// the 1st, 10th, 100th ... failure.
// Send period: the interval between consecutive sent samples accumulates in a window (the first
// interval of a window only opens it); after every 500th send since the start (the first included;
// counted, not read from the ids, which repeat while no controller answers) the window's
// maximum, mean and standard deviation go out as telemetry lines "m5_time_since_last_send_max_ms",
// "..._mean_ms" and "..._stddev_ms" (whole microseconds / 1000) and a new window begins. The lines
// reach "vorn_telemetry_queue" only when the telegraf defaults (TelemSender's host and port) were
// set before the unit was built.
// Threads: Work on the unit's own thread; everything else on the thread that builds the units.
// Hot path: a fixed 24-byte command, one conversion, no allocation besides log texts and the
// telemetry lines every 500 samples.
#pragma once

#include "configng/configNode.hpp"
#include "skolt/repeatingCondition.hpp"
#include "telegraf/telemSender.hpp"
#include "zarnlib/everyNthSample.hpp"
#include "zarnlib/m5Geometry.hpp"
#include "zarnlib/pfsDataSync.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/sendFailures.hpp"
#include "zarnlib/sendSchedule.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/timeBaseFollower.hpp"
#include "zarnlib/tipTiltDataSync.hpp"
#include "zarnlib/txEndpoint.hpp"
#include "zarnlib/zarnThread.hpp"

#include <atomic>
#include <future>
#include <memory>

namespace vorn::zarn {

class M5Output : public TxThread, public TxQuilp {
 public:
  static constexpr const char* kTelemetryGroup = "rtc_performance";
  static constexpr const char* kTelemetryUnit = "m5_output";
  static constexpr defs::sample_id_t kPublishEvery = 500;

  // Builds the thread "M5Output" and its endpoint, the telemetry sender (set up only with the
  // telegraf defaults), then obtains PfsTargetDataSync and M5OutputDataSync (with this thread's
  // "busy" choice when it creates the slot). The runtime monitor and the shared-memory registry
  // must exist. Configuration errors are thrown as the thread, the endpoint and the telemetry
  // queue throw them.
  explicit M5Output(const juv::configng::PykConfigInstanceNode& node, const M5Geometry& geometry = {});
  ~M5Output() override;

  void Work(std::promise<void>& startPromise) override;

  // Sky -> M5 frame with the current pointing and the site latitude.
  defs::FloatVectorTT ApplySky2m5(const defs::FloatVectorTT& tt) const;
  // The unit has no settings of its own beyond the thread's and the endpoint's.
  void Configure(const juv::configng::PykConfigInstanceNode&) {}

  std::uint64_t FailedSends() const noexcept { return m_sendFailures.Total(); }
  // Commands replaced in the slot before the unit took them, superseded or missed; and the missed
  // ones, each by one for a later instant, dropped unsent (UnreadOverwrites).
  std::uint64_t OverwrittenUnread() const noexcept { return m_unread.Total(); }
  std::uint64_t MissedUnread() const noexcept { return m_unread.MissedTotal(); }
  // Commands found in the slot at a start and dropped unsent, since construction.
  std::uint64_t StaleCommandsDropped() const noexcept { return m_staleCommands.load(std::memory_order_relaxed); }
  // Commands refused since construction: send instant beyond "send_time_bound", or inf or NaN.
  std::uint64_t RefusedSendTimes() const noexcept { return m_refusedSendTimes.Total(); }
  std::uint64_t NonFiniteCommands() const noexcept { return m_nonFinite.Total(); }
  std::chrono::microseconds GetSendTimeBound() const noexcept { return m_sendBound.Bound(); }
  // Commands replaced before their instant by a newer one landing on it or before it, and commands
  // dropped unsent because kScheduled were waiting already (sendSchedule.hpp).
  std::uint64_t Superseded() const noexcept { return m_superseded.load(std::memory_order_relaxed); }
  std::uint64_t Dropped() const noexcept { return m_dropped.load(std::memory_order_relaxed); }
  // Commands still waiting for their instants when the unit stopped, never sent, since construction.
  std::uint64_t UnsentAtStop() const noexcept { return m_unsentAtStop.Total(); }

 private:
  // A command taken and waiting for its instant: the pair as it came (sky frame) and for M5.
  struct Pending {
    defs::FloatVectorTT sky;
    defs::FloatVectorTT m5;
  };
  using Schedule = SendSchedule<Pending>;

  // Takes the slot's command, if it has news, into the schedule, or refuses it.
  void TakeCommand();
  // Reads the clock; after a step of it, the schedule's instants move into the new scale.
  hirlo::Reading ReadClock() noexcept;
  // Accounts for one send at its instant and publishes the send-period window at every 500th send.
  void RecordSend(const hirlo::Hirlo::time_point& sendInstant, defs::sample_id_t sampleId, const std::error_code& result,
                  const defs::FloatVectorTT& sky, const defs::FloatVectorTT& m5);
  void PublishSendPeriod();
  // A command whose send instant the bound refused: an error of m5.outbound, counted and logged as
  // its kind asks (SendInstantRefusals).
  void RefuseSendTime(defs::sample_id_t sampleId, const hirlo::Hirlo::time_point& timestamp,
                      SendInstantVerdict verdict, const hirlo::Hirlo::time_point& now);
  void RefuseNonFinite(defs::sample_id_t sampleId, const defs::FloatVectorTT& sky, const defs::FloatVectorTT& m5);

  const M5Geometry m_geometry;
  const SendTimeBound m_sendBound;
  std::shared_ptr<PfsTargetDataSync> m_pfsTargetDataSync;
  std::shared_ptr<M5OutputDataSync> m_m5OutputDataSync;
  common::telegraf::SHMTelemSender m_telemSender;
  StatisticsDuration m_sendPeriod;                   // intervals between sent samples; own mutex
  hirlo::Hirlo::time_point m_lastSendInstant{};      // TAI epoch until the first send
  TimeBaseFollower m_clock;                          // the unit's readings; the schedule is of its base
  bool m_periodAcrossAStep = false;                  // the next send's interval spans a step
  SendFailures m_sendFailures{"M5Output"};
  UnreadOverwrites m_unread{"M5Output", "commands"};
  std::atomic<std::uint64_t> m_staleCommands{0};  // written by the worker, read by anyone
  SendInstantRefusals m_refusedSendTimes;
  RefusalCount m_nonFinite;
  std::shared_ptr<OutputStreamState> m_streamState;  // m5.outbound
  std::shared_ptr<StatisticsBuffered> m_statistics;  // the M5 round trip
  std::shared_ptr<PerformanceData> m_performance;
  Schedule m_schedule{GetSendInterval()};  // commands taken, waiting for their instants
  defs::M5Command m_command{};               // the send buffer
  std::atomic<std::uint64_t> m_superseded{0};
  std::atomic<std::uint64_t> m_dropped{0};
  UnsentAtStopCommands m_unsentAtStop;
  EveryNthSample m_publishEvery{kPublishEvery};  // the sends that publish the send-period window
  std::uint64_t m_supersedings = 0;           // commands that superseded others, for the log's decades
  common::RepeatingCondition m_overfull;      // a full schedule
};

}  // namespace vorn::zarn
