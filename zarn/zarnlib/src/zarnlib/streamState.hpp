// The state of one monitored stream: how many samples it carried, at what intervals and rate, and
// whether it keeps its pace.
//
// An input stream counts valid and invalid received samples, an output stream sent samples and
// failed or refused ones; both measure the interval between the two latest samples (invalid ones
// included) and its extremes, the rate over the last second or two, and keep the stream's pace.
// GetTopicData turns the state into the stream's "zarn_telem" record (vornTelemetry.hpp).
//
// Pace: the pace a stream keeps, a running mean of its intervals that follows a faster pace within
// a few samples (each shorter interval moves it by 1/kPaceFaster of the difference) and a longer
// interval by 1/kPaceSlower of the difference, but never by more than 1/kPaceSlower of the pace
// itself, so that gaps that keep growing by more than about 3 % a sample never carry its bound along
// (growing by 1.2 times a sample, they drew the pace after them and stayed within ten of its
// intervals); a slower pace the stream keeps steadily (kSettleIntervals intervals in a row within
// 1/kSettleSpread of one another) is taken at once. No stream keeps a pace slower than
// kSlowestPace, so that however slowly the gaps grow, a gap beyond kLongestBound is silent: no stream
// of the shipped configuration goes that long between two samples (the slowest, the imaging
// cameras, give one frame per exposure: one whose exposure is set to 2 s keeps a pace of 2 s; every
// other input runs at hundreds of samples a second, the outputs and bridges on their 1 ms grids).
// Silence: a stream whose pace is known (two samples or more since the last Reset) is silent once
// more than kSilentIntervals of its pace, and more than kSilentAtLeast, have passed without a
// sample; a pause it has made and come back from before (kept for kPauseMemory after the last such
// pause) raises the bound to kPauseMargin times that pause (kLongestBound at most), so that a
// bursty stream is not silent at every pause. Its record then reads period = the time since the
// last sample and rate 0.
// Stale spell: a stream that went silent stays "far below its pace" (the pace frozen, its intervals
// not taken into it) until kBackIntervals intervals in a row fall within the bound it went silent
// at, or until it keeps a new pace (kSettleIntervals intervals in a row within 1/kSettleSpread of
// one another, their mean kSlowestPace or faster), which it then keeps: an imaging camera whose
// exposure was set to 2 s is fresh again after four frames. A sample now and then, gaps that keep
// growing and a trickle slower than kSlowestPace end nothing. An input stream that is silent or in
// such a spell while watched is stale (the record's `stale`). An output stream told which input its samples take a
// value from (TakesValueOf) is stale while it is watched and its latest sample was made with a value
// of that input older than the input's bound, or was sent while the input was stale. Watching starts
// at creation and with every Reset (the library's threads start) and ends with StopWatching (they
// stop): a stopped unit's stream reads rate 0 but is not stale.
//
// Rate: the samples recorded (an input's valid and invalid ones, an output's sent ones) per second
// from a mark to the latest sample; the mark moves to the latest sample once a second has passed
// since the one before, so the span is one to two seconds while the stream runs (across a gap, the
// gap's); a sample whose time lies before the latest one's (a step back of the clock) moves the
// marks back by as much. The error count beside it holds what the stream dropped or refused.
//
// Unit stalled: while the loop watch (loopWatch.hpp) finds the unit that records into the stream
// stalled, the stream is stale too (its record's `stale` is 1, whatever its own samples show); the
// watch tells that stall in the log, so the stream's own lines below leave it out.
//
// PublishRecord, the service publisher's read, also tells the stale mark in the log as a repeating
// condition per stream (skolt/repeatingCondition.hpp): WARN when the stream goes stale, at most once
// a minute while it stays so, INFO once it has been fresh for ten seconds; an input whose spell
// ended at a new pace is told at once by one INFO naming that pace, which stands for the spell's
// end; a told spell that a change of watching ends (StopWatching, Reset) ends with an INFO that
// says so.
//
// Threads: the stream's unit records from its own thread while the service's publisher reads;
// every operation takes the state's mutex only while the fields are copied or updated, and no code
// holds two states' mutexes at once (an output reads its input's silence after releasing its own).
// TakesValueOf before the units and the publisher run; PublishRecord from one thread at a time,
// logging outside every mutex.
// Hot path: recording takes constant time, allocates nothing and logs nothing.
#pragma once

#include "hirlo/hirlo.hpp"
#include "shmif/vornTelemetry.hpp"
#include "skolt/repeatingCondition.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::zarn {

class InputStreamState;

class StreamState {
 public:
  // A stream is silent after more than this many intervals of its pace without a sample ...
  static constexpr std::int64_t kSilentIntervals = 10;
  // ... and never before this long without one (a stall of the host, a publisher's read that falls
  // between two samples of a slow stream).
  static constexpr std::chrono::nanoseconds kSilentAtLeast = std::chrono::milliseconds(500);
  // The pace moves by 1 / kPaceFaster of the difference to a shorter interval, by 1 / kPaceSlower to
  // a longer one, and by no more than 1 / kPaceSlower of itself.
  static constexpr std::int64_t kPaceFaster = 4;
  static constexpr std::int64_t kPaceSlower = 32;
  // A stream keeps a pace when this many intervals in a row lie within 1 / kSettleSpread of one
  // another (the longest at most that much longer than the shortest): their mean.
  static constexpr std::size_t kSettleIntervals = 4;
  static constexpr std::int64_t kSettleSpread = 8;
  // The slowest pace a stream keeps, and so the longest bound of silence.
  static constexpr std::chrono::nanoseconds kSlowestPace = std::chrono::seconds(3);
  static constexpr std::chrono::nanoseconds kLongestBound = kSlowestPace * kSilentIntervals;
  // A stale stream is back at its pace after this many intervals in a row within its bound.
  static constexpr int kBackIntervals = 3;
  // A pause the stream came back from raises its bound to this many times the pause ...
  static constexpr std::int64_t kPauseMargin = 2;
  // ... until this long, and ten times the pause, have passed since the last pause beyond its pace.
  static constexpr std::chrono::nanoseconds kPauseMemory = std::chrono::seconds(60);
  // The rate's mark moves once this long has passed since the one before.
  static constexpr std::chrono::nanoseconds kRateSpan = std::chrono::seconds(1);

  // A stream's silence as judged at one time.
  struct Silence {
    bool silent = false;             // no sample for longer than the bound
    bool stale = false;              // silent, or far below its pace since it went silent
    std::int64_t since_last = 0;     // ns since the last sample; 0 before the first
    std::int64_t expected = 0;       // the pace in ns; 0 while unknown
    std::int64_t bound = 0;          // ns without a sample beyond which the stream is silent; 0 while unknown
    std::int64_t went_silent = 0;    // TAI ns at which the current stale spell began; 0: none
    std::int64_t longest = 0;        // the longest interval of the current stale spell (ns)
    std::int64_t last_sample = 0;    // TAI ns of the latest sample; 0 before the first
    std::int64_t previous_sample = 0;  // TAI ns of the sample before it; 0 before the second
  };

  explicit StreamState(common::shmif::DataStreamIdentifier id);
  virtual ~StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // The record now: timestamp = current TAI time, valid = an interval is known, enabled = 1,
  // stale, the counts, the latest (or, once silent, the time since the last sample), largest and
  // smallest interval in seconds, and rate = 1 / period (0 while the period is 0, one sample so far
  // or two at the same time, and once silent).
  common::shmif::InterfaceMetric GetTopicData() const;
  // The record as it reads at the TAI time `now`.
  common::shmif::InterfaceMetric GetTopicDataAt(const hirlo::Hirlo::time_point& now) const;
  // The service publisher's read: GetTopicData, with the stale mark's changes told in the log.
  common::shmif::InterfaceMetric PublishRecord();
  // The same read at the TAI time `now`, its log lines timed by `steadyNow` (any monotonic time,
  // the same scale on every call: the repeating condition's).
  common::shmif::InterfaceMetric PublishRecordAt(const hirlo::Hirlo::time_point& now, std::chrono::nanoseconds steadyNow);
  // The stream's own silence at the TAI time `now`.
  Silence SilenceAt(const hirlo::Hirlo::time_point& now) const;

  // Back to the state at creation (no sample, extremes at their starting values), watched, its unit
  // not stalled.
  void Reset();
  // Whether the unit that records into the stream is stalled (the loop watch's; any thread).
  void SetUnitStalled(bool stalled) noexcept { m_unitStalled.store(stalled, std::memory_order_relaxed); }
  // Stale no more until the next Reset: the stream's unit stops.
  void StopWatching();

  common::shmif::DataStreamIdentifier StreamId() const noexcept { return m_streamId; }
  // The errors that were samples dropped unsent, since the last Reset (a part of error_count).
  std::uint32_t Dropped() const;

 protected:
  // What input and output streams measure alike.
  struct Timing {
    bool period_valid = false;
    std::int64_t last_interval = 0;                                         // ns
    std::int64_t max_interval = std::numeric_limits<std::int64_t>::min();  // ns
    std::int64_t min_interval = std::numeric_limits<std::int64_t>::max();  // ns
    std::int64_t last_sample_time = 0;                                      // TAI ns; 0 before the first sample
    std::int64_t previous_sample_time = 0;                                  // TAI ns; 0 before the second
    std::int64_t pace = 0;        // ns; 0 while unknown
    std::int64_t pause = 0;       // the longest pause the stream came back from (ns); 0: none
    std::int64_t pause_seen = 0;  // TAI ns at which the latest pause beyond its pace ended
    bool spell = false;           // went silent, not yet back at its pace
    std::int64_t spell_bound = 0;    // the bound it went silent at (ns)
    std::int64_t spell_since = 0;    // TAI ns at which it went silent
    std::int64_t spell_longest = 0;  // the spell's longest interval (ns)
    int back = 0;                    // intervals in a row within spell_bound
    std::array<std::int64_t, kSettleIntervals> recent{};  // the latest intervals above 0 (ns), a ring
    std::size_t recent_count = 0;    // of them, up to kSettleIntervals
    std::size_t recent_next = 0;     // the place of the next
    std::uint64_t settles = 0;       // stale spells that ended at a new pace
    std::int64_t settled_pace = 0;   // the latest such pace (ns)
    std::uint64_t recorded = 0;      // samples that advanced the interval
    std::int64_t rate_from_time = 0;  // the rate's mark: a sample's time and the samples recorded with it
    std::uint64_t rate_from_count = 0;
    std::int64_t rate_next_time = 0;  // the mark to be once kRateSpan has passed since it
    std::uint64_t rate_next_count = 0;

    // One sample at time t (under the mutex).
    void Record(std::int64_t t) noexcept;
    // kSilentIntervals of the pace, at least kSilentAtLeast; 0 while the pace is unknown.
    std::int64_t PaceBound() const noexcept;
    // The bound of silence at `at`: PaceBound, or kPauseMargin times a pause still remembered.
    std::int64_t Bound(std::int64_t at) const noexcept;
    Silence At(std::int64_t now) const noexcept;
    // Samples per second from the rate's mark to the latest sample; 0 without a span.
    float Rate() const noexcept;

   private:
    void Pace(std::int64_t t, std::int64_t interval) noexcept;
    bool PauseRemembered(std::int64_t at) const noexcept;
    // The mean of the latest kSettleIntervals intervals when they lie within 1 / kSettleSpread of one
    // another and it is kSlowestPace or faster; 0 otherwise.
    std::int64_t Steady() const noexcept;
  };

  // One sample at time t, counted as valid or sent (or as an error).
  void RecordSample(const hirlo::Hirlo::time_point& t, bool error);
  // One error that does not advance the interval; `dropped`: also one of Dropped.
  void CountError(bool dropped = false, std::uint32_t count = 1) noexcept;

  // Whether the stream, watched, is stale at `now`, given its own silence and the time of its
  // latest sample (TAI ns, 0 before the first). Called without the state's mutex.
  virtual bool StaleAt(const hirlo::Hirlo::time_point& now, const Silence& own, std::int64_t lastSample) const = 0;
  // The WARN line of a stale spell (without the repeat note) and the words of its INFO line.
  virtual std::string StaleLine(const hirlo::Hirlo::time_point& now, const Silence& own) const = 0;
  virtual std::string FreshLine() const = 0;
  // The INFO line of a stale spell that ended at a new pace (ns); empty: none (a stream whose own
  // pace does not make it stale).
  virtual std::string SettledLine(std::int64_t pace) const = 0;

  const std::string m_name;  // the stream's text, e.g. "pfs.inbound"

 private:
  struct Verdict {
    common::shmif::InterfaceMetric record{};  // every reserved byte zero
    Silence own;
    bool ownStale = false;  // stale by its own samples (the record's mark also holds its unit's stall)
    std::uint64_t watchGeneration = 0;
    std::uint64_t settles = 0;     // Timing::settles
    std::int64_t settledPace = 0;  // Timing::settled_pace
  };
  Verdict Judge(const hirlo::Hirlo::time_point& now) const;

  mutable std::mutex m_mutex;
  const common::shmif::DataStreamIdentifier m_streamId;
  Timing m_timing;                     // guarded by m_mutex
  std::uint32_t m_sampleCount = 0;     // valid or sent samples; guarded by m_mutex
  std::uint32_t m_errorCount = 0;      // invalid samples or failed sends; guarded by m_mutex
  std::uint32_t m_droppedCount = 0;    // the errors that were dropped samples; guarded by m_mutex
  bool m_watched = true;               // guarded by m_mutex
  std::uint64_t m_watchGeneration = 0; // changes with every Reset and StopWatching; guarded by m_mutex
  std::atomic<bool> m_unitStalled{false};  // set by the loop watch
  // The publisher's: the stale spells of the watch it last saw.
  std::optional<common::RepeatingCondition> m_lines;
  std::uint64_t m_linesGeneration = 0;
  bool m_spellTold = false;  // the current stale spell has had its WARN line
  std::uint64_t m_settlesSeen = 0;  // Timing::settles at the publisher's last read
  bool m_endTold = false;    // the current spell's end was told with its new pace
};

class InputStreamState final : public StreamState {
 public:
  using StreamState::StreamState;

  void RecordValidSample(const hirlo::Hirlo::time_point& t) { RecordSample(t, false); }
  // An invalid sample also advances the interval.
  void RecordInvalidSample(const hirlo::Hirlo::time_point& t) { RecordSample(t, true); }

 private:
  bool StaleAt(const hirlo::Hirlo::time_point& now, const Silence& own, std::int64_t lastSample) const override;
  std::string StaleLine(const hirlo::Hirlo::time_point& now, const Silence& own) const override;
  std::string FreshLine() const override;
  std::string SettledLine(std::int64_t pace) const override;
};

class OutputStreamState final : public StreamState {
 public:
  using StreamState::StreamState;

  void RecordSentSample(const hirlo::Hirlo::time_point& t) { RecordSample(t, false); }
  // A send that failed: counted as an error; neither the sent count nor the interval changes.
  void RecordSendError() noexcept { CountError(); }
  // A sample dropped unsent (its send instant too late, or beyond the output's bound; no room to
  // wait; still waiting at the output's stop): an error like a failed send, also counted apart
  // (Dropped) so that a failed send can be told from it.
  void RecordDropped() noexcept { CountError(true); }
  // `count` samples dropped at once (instants a stalled bridge skipped, samples an output's stop
  // left waiting); none: nothing. A count beyond the record's 32 bits is counted as the most it holds.
  void RecordDropped(std::uint64_t count) noexcept {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
    if (count != 0) CountError(true, static_cast<std::uint32_t>(std::min(count, kMost)));
  }

  // The output's samples are made with the latest value of `source`: while that input is silent,
  // the samples the output sends carry its last value, and the stream is stale. `staleWords` tell
  // that in the WARN line ("M5 commands are converted with the last pointing received"),
  // `freshWords` its end ("M5 commands are converted with new pointing").
  void TakesValueOf(std::shared_ptr<const InputStreamState> source, std::string staleWords, std::string freshWords);

 private:
  bool StaleAt(const hirlo::Hirlo::time_point& now, const Silence& own, std::int64_t lastSample) const override;
  std::string StaleLine(const hirlo::Hirlo::time_point& now, const Silence& own) const override;
  std::string FreshLine() const override;
  std::string SettledLine(std::int64_t) const override { return {}; }

  // Set before the threads run, read-only afterwards.
  std::shared_ptr<const InputStreamState> m_source;
  std::string m_staleWords;
  std::string m_freshWords;
};

}  // namespace vorn::zarn
