// MSOutput: sends the field-stabilization controller's tip/tilt correction of the telescope main
// structure (MS) over quilp, through a named resampler that brings it onto the rate the main
// structure expects, each resampled sample on a configurable send grid.
//
// Configuration (the first element of "ms" "output"): the thread keys of TxThread ("busy", "cpu",
// "numa_buf_size", "send_interval", "send_offset"; defaults 0 us), "send_time_bound" (duration text
// above 0; default five send intervals, at least 5 ms), the quilp send keys of TxQuilp
// ("ip_dest", "udp_dest" required; one frame per sample and 28-byte samples by default) and
// "resampler": the name of a resampler definition (docs/resampling.md), "default_resampler" when
// absent or empty. Units that name the same definition share one resampler.
// Per correction written into MSOutputDataSync (which wakes the unit): the correction enters the
// resampler at once, and the samples the resampler yields wait in the unit's schedule (at most 16;
// what a full schedule leaves in the resampler is taken as instants go out) to be sent, in their
// order, as 28-byte records (send instant, altitude and azimuth as big-endian doubles, enable flag
// 1; docs/telescope-streams.md) with the resampled sample's id at CeilToNextInterval(sample
// timestamp, send_interval, send_offset), or the instant after the last one sent when that is at
// or before it (never two samples on one instant); an instant already past is sent at once. The
// unit goes on taking corrections while it waits for an instant, so that corrections stamped ahead
// keep their rate (sendSchedule.hpp); a newer sample for the instant of one waiting, or before it,
// supersedes it (Superseded, INFO the 1st, 10th, 100th ... time). Each sample is judged when its
// turn comes (when the sample waiting before it goes out, or at once): one whose instant lies
// further than "send_time_bound" from then (ahead or past) is refused, as is one holding inf or
// NaN; each refusal is an error of ms.outbound (one for its instant dropped unsent, the stream's
// Dropped), counted (RefusedSendTimes, NonFiniteCorrections),
// logged at ERROR the 1st, 10th, 100th ... time (an instant too far past: at WARN as a repeating
// condition, SendInstantRefusals), and the next sample follows. So no wait lasts longer than the
// bound. Steps of the TAI clock (docs/tai-clock.md): a sample stamped before a step and judged
// after it is judged in the new scale (TimeBaseFollower::Carry), the samples waiting and the last
// instant sent move into the new scale with the step (SendSchedule::Shift), and the wait for an
// instant ends when it was meant to. Sent (no error or a refused destination): TRACE line, the
// performance record, the MS statistics and one sent sample in ms.outbound. Any other result: an
// error of ms.outbound, WARN on the 1st, 10th, 100th ... failure, nothing else.
// The resampled corrections still waiting for their instants when the unit stops, in its schedule or
// its resampler, never go out: at the stop they are dropped in ms.outbound, counted (UnsentAtStop)
// and logged at INFO in one line, "MSOutput: <n> corrections waiting for their instants were not
// sent: the unit stopped (<total> so far)"; a stop with none logs nothing. Samples the resampler
// holds when the thread starts are dropped; so is a correction still in the slot at start (written
// while the unit was stopping or stopped), which is also counted (StaleCorrectionsDropped) and
// logged at DEBUG. A correction the next write replaced before the unit
// took it (OverwrittenUnread) is missed when the one that replaced it lies on a later instant of
// the unit's grid: dropped in ms.outbound, counted (MissedUnread) and a repeating WARN; otherwise it
// was superseded, counted only (UnreadOverwrites, sendFailures.hpp).
// Threads: Work on the unit's own thread; the resampler guards itself and may be shared.
// Hot path: a fixed 28-byte record, resampler output by value, no allocation besides log texts.
#pragma once

#include "configng/configNode.hpp"
#include "vorn/signal_processing/resampler.hpp"
#include "zarnlib/msOutputSample.hpp"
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

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <optional>

namespace vorn::zarn {

class MSOutput : public TxThread, public TxQuilp {
 public:
  // Builds the thread "MSOutput" and its endpoint, obtains MSOutputDataSync (with this thread's
  // "busy" choice when it creates the slot) and the resampler. The runtime monitor and the
  // resampler registry must exist. Errors: those of the thread and the endpoint,
  // "ResamplerManager: configuration not found: id: <id>" for a name without a definition, and the
  // factory's ("CreateResampler could not recognize configuration" for a definition that is not a
  // non-empty sequence, ...), all std::runtime_error.
  explicit MSOutput(const juv::configng::PykConfigInstanceNode& node);
  ~MSOutput() override;

  void Work(std::promise<void>& startPromise) override;
  // The unit has no settings of its own beyond the thread's, the endpoint's and "resampler".
  void Configure(const juv::configng::PykConfigInstanceNode&) {}

  const std::shared_ptr<signal_processing::Resampler<MsOutputSample>>& GetResampler() const noexcept {
    return m_resampler;
  }
  std::uint64_t FailedSends() const noexcept { return m_sendFailures.Total(); }
  // Corrections replaced in the slot before the unit took them, superseded or missed; and the missed
  // ones, each by one for a later instant, dropped unsent (UnreadOverwrites).
  std::uint64_t OverwrittenUnread() const noexcept { return m_unread.Total(); }
  std::uint64_t MissedUnread() const noexcept { return m_unread.MissedTotal(); }
  // Corrections found in the slot at a start and dropped unsent, since construction.
  std::uint64_t StaleCorrectionsDropped() const noexcept { return m_staleCorrections.load(std::memory_order_relaxed); }
  // Resampled corrections refused since construction: send instant beyond "send_time_bound", or
  // inf or NaN.
  std::uint64_t RefusedSendTimes() const noexcept { return m_refusedSendTimes.Total(); }
  std::uint64_t NonFiniteCorrections() const noexcept { return m_nonFinite.Total(); }
  std::chrono::microseconds GetSendTimeBound() const noexcept { return m_sendBound.Bound(); }
  // Resampled corrections replaced before their instant by a newer one landing on it or before it
  // (sendSchedule.hpp).
  std::uint64_t Superseded() const noexcept { return m_superseded.Total(); }
  // Resampled corrections still waiting for their instants when the unit stopped (in its schedule or
  // its resampler), never sent, since construction.
  std::uint64_t UnsentAtStop() const noexcept { return m_unsentAtStop.Total(); }

 private:
  using Schedule = SendSchedule<std::array<float, 2>>;

  // Takes the slot's correction, if it has news, into the resampler.
  void TakeCorrection();
  // The entry of a resampled correction whose turn comes at `turn`, or nothing for a refused one.
  std::optional<Schedule::Entry> Judge(const MsOutputSample& sample, const hirlo::Hirlo::time_point& turn);
  // Moves what the resampler yields into the schedule and sends every sample whose instant came.
  void SendDue();
  // Reads the clock; a step it finds moves the schedule into the new scale.
  hirlo::Reading ReadClock() noexcept;

  const SendTimeBound m_sendBound;
  std::shared_ptr<MSOutputDataSync> m_msOutputDataSync;
  std::shared_ptr<signal_processing::Resampler<MsOutputSample>> m_resampler;
  SendFailures m_sendFailures{"MsOutput"};
  UnreadOverwrites m_unread{"MSOutput", "corrections"};
  std::atomic<std::uint64_t> m_staleCorrections{0};  // written by the worker, read by anyone
  SendInstantRefusals m_refusedSendTimes;
  RefusalCount m_nonFinite;
  std::shared_ptr<OutputStreamState> m_streamState;  // ms.outbound
  std::shared_ptr<StatisticsBuffered> m_statistics;  // the MS stream
  std::shared_ptr<PerformanceData> m_performance;
  Schedule m_schedule{GetSendInterval()};  // resampled corrections waiting for their instants
  SupersededCommands m_superseded;
  UnsentAtStopCommands m_unsentAtStop;
  TimeBaseFollower m_clock;  // the unit's readings; the schedule is of its base
  hirlo::Reading m_now;      // the reading the samples are judged against
};

}  // namespace vorn::zarn
