// The state of one monitored stream: how many samples it carried, at what intervals, and whether
// it has gone silent.
//
// An input stream counts valid and invalid received samples, an output stream sent samples and
// failed sends; both measure the interval between the two latest samples (invalid ones included)
// and its extremes, and keep the stream's expected interval: the longest of its last
// kExpectedSpan intervals, so that a stream sets its own bound, follows a change of its pace within
// a few samples, and forgets a gap (its start, a silence it came back from) as soon.
// GetTopicData turns the state into the stream's "zarn_telem" record (vornTelemetry.hpp).
//
// Silence: a stream whose expected interval is known (two samples or more since the last Reset) is
// silent once more than kSilentIntervals expected intervals, and more than kSilentAtLeast, have
// passed without a sample. Its record then reads period = the time since the last sample and
// rate 0, until the next sample. An input stream that is silent while watched is stale (the
// record's `stale`). An output stream told which input its samples take a value from
// (TakesValueOf) is stale while it is watched, that input is silent, and the output has sent a
// sample since the input went silent (a sample made with the input's last value). Watching starts
// at creation and with every Reset (the library's threads start) and ends with StopWatching (they
// stop): a stopped unit's stream reads rate 0 but is not stale.
//
// PublishRecord, the service publisher's read, also tells the stale mark in the log as a repeating
// condition per stream (skolt/repeatingCondition.hpp): WARN when the stream goes stale, at most once
// a minute while it stays so, INFO once it has been fresh for ten seconds; a told spell that a
// change of watching ends (StopWatching, Reset) ends with an INFO that says so.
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

#include <array>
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
  // A stream is silent after more than this many expected intervals without a sample ...
  static constexpr std::int64_t kSilentIntervals = 10;
  // ... and never before this long without one (a stall of the host, a publisher's read that falls
  // between two samples of a slow stream).
  static constexpr std::chrono::nanoseconds kSilentAtLeast = std::chrono::milliseconds(500);
  // The expected interval is the longest of this many latest intervals.
  static constexpr std::size_t kExpectedSpan = 8;

  // A stream's silence as judged at one time.
  struct Silence {
    bool silent = false;
    std::int64_t since_last = 0;  // ns since the last sample; 0 before the first
    std::int64_t expected = 0;    // the expected interval in ns; 0 while unknown
    std::int64_t bound = 0;       // ns without a sample beyond which the stream is silent; 0 while unknown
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
  // The stream's own silence at the TAI time `now`.
  Silence SilenceAt(const hirlo::Hirlo::time_point& now) const;

  // Back to the state at creation (no sample, extremes at their starting values), watched.
  void Reset();
  // Stale no more until the next Reset: the stream's unit stops.
  void StopWatching();

  common::shmif::DataStreamIdentifier StreamId() const noexcept { return m_streamId; }

 protected:
  // What input and output streams measure alike.
  struct Timing {
    bool period_valid = false;
    std::int64_t last_interval = 0;                                         // ns
    std::int64_t max_interval = std::numeric_limits<std::int64_t>::min();  // ns
    std::int64_t min_interval = std::numeric_limits<std::int64_t>::max();  // ns
    std::int64_t last_sample_time = 0;                                      // TAI ns; 0 before the first sample
    // The latest intervals above 0 (ns), kExpectedSpan of them in a ring; 0: none yet.
    std::array<std::int64_t, kExpectedSpan> recent_intervals{};
    std::size_t next_recent = 0;  // the ring's slot for the next interval

    // One sample at time t (under the mutex).
    void Record(std::int64_t t) noexcept;
    // The longest of the recent intervals; 0 while none is known.
    std::int64_t ExpectedInterval() const noexcept;
  };

  // One sample at time t, counted as valid or sent (or as an error).
  void RecordSample(const hirlo::Hirlo::time_point& t, bool error);
  // One error that does not advance the interval.
  void CountError() noexcept;

  // Whether the stream, watched, is stale at `now`, given its own silence and the time of its
  // latest sample (TAI ns, 0 before the first). Called without the state's mutex.
  virtual bool StaleAt(const hirlo::Hirlo::time_point& now, const Silence& own, std::int64_t lastSample) const = 0;
  // The WARN line of a stale spell (without the repeat note) and the words of its INFO line.
  virtual std::string StaleLine(const hirlo::Hirlo::time_point& now, const Silence& own) const = 0;
  virtual std::string FreshLine() const = 0;

  const std::string m_name;  // the stream's text, e.g. "pfs.inbound"

 private:
  struct Verdict {
    common::shmif::InterfaceMetric record{};  // every reserved byte zero
    Silence own;
    std::uint64_t watchGeneration = 0;
  };
  Verdict Judge(const hirlo::Hirlo::time_point& now) const;

  mutable std::mutex m_mutex;
  const common::shmif::DataStreamIdentifier m_streamId;
  Timing m_timing;                     // guarded by m_mutex
  std::uint32_t m_sampleCount = 0;     // valid or sent samples; guarded by m_mutex
  std::uint32_t m_errorCount = 0;      // invalid samples or failed sends; guarded by m_mutex
  bool m_watched = true;               // guarded by m_mutex
  std::uint64_t m_watchGeneration = 0; // changes with every Reset and StopWatching; guarded by m_mutex
  // The publisher's: the stale spells of the watch it last saw.
  std::optional<common::RepeatingCondition> m_lines;
  std::uint64_t m_linesGeneration = 0;
  bool m_spellTold = false;  // the current stale spell has had its WARN line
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
};

class OutputStreamState final : public StreamState {
 public:
  using StreamState::StreamState;

  void RecordSentSample(const hirlo::Hirlo::time_point& t) { RecordSample(t, false); }
  // A send that failed: counted as an error; neither the sent count nor the interval changes.
  void RecordSendError() noexcept { CountError(); }

  // The output's samples are made with the latest value of `source`: while that input is silent,
  // the samples the output sends carry its last value, and the stream is stale. `staleWords` tell
  // that in the WARN line ("M5 commands are converted with the last pointing received"),
  // `freshWords` its end ("M5 commands are converted with new pointing").
  void TakesValueOf(std::shared_ptr<const InputStreamState> source, std::string staleWords, std::string freshWords);

 private:
  bool StaleAt(const hirlo::Hirlo::time_point& now, const Silence& own, std::int64_t lastSample) const override;
  std::string StaleLine(const hirlo::Hirlo::time_point& now, const Silence& own) const override;
  std::string FreshLine() const override;

  // Set before the threads run, read-only afterwards.
  std::shared_ptr<const InputStreamState> m_source;
  std::string m_staleWords;
  std::string m_freshWords;
};

}  // namespace vorn::zarn
