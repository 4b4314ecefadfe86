// What the four controller bridges (field-stabilization and hesp, input and output) share: their
// configuration errors, the diagnostic-stream presets, the projection matrices, the telemetry queue
// and the TAI time grid of the field-stabilization bridges.
//
// Errors: configuration faults are logged at ERROR and thrown as std::runtime_error with the same
// text, which names the unit and the key or file.
// Threads: a TelemetryQueue and a CycleGrid belong to the bridge's thread; CycleGrid's skip count
// may be read from any thread.
// Hot path: TelemetryQueue::Send and CycleGrid::Advance allocate nothing but their rate-limited
// log lines (the 1st, 10th, 100th ... queue failure; a stall's start, its minute lines and its end).
#pragma once

#include "configng/configNode.hpp"
#include "hirlo/hirlo.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "skolt/repeatingCondition.hpp"
#include "telegraf/telemSender.hpp"
#include "zarnlib/statistics.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::zarn::bridge {

// Logs the text at ERROR and throws it as std::runtime_error.
[[noreturn]] void LogAndThrow(const std::string& text);

// A TAI time point from signed nanoseconds and back.
inline hirlo::Hirlo::time_point TaiFromNs(std::int64_t ns) noexcept {
  return hirlo::Hirlo::time_point(hirlo::Hirlo::duration(ns));
}
inline std::int64_t NsFromTai(const hirlo::Hirlo::time_point& t) noexcept { return t.time_since_epoch().count(); }

// The controller's latency: the answer's time stamp minus the time stamp of the record it answers,
// both as the controller wrote them. Nothing when it is impossible: below 0, or beyond what the
// difference of two 64-bit values can hold (a corrupt record), which is computed without overflow.
std::optional<std::chrono::nanoseconds> Latency(std::int64_t answered, std::int64_t input) noexcept;

// Requires a bridge's segment endpoint to be valid and its topic to carry records of recordSize
// bytes; otherwise "<unit>: shm_topic '<topic>' carries <n>-byte records, the <what> record has <m>
// bytes" or "<unit>: the shared-memory endpoint of '<topic>' is not valid".
void RequireSegment(const common::shmif::ShmBaseRT& endpoint, const std::string& topic, std::size_t recordSize,
                    const std::string& unit, const std::string& what);

// Records the latency window's maximum, mean and standard deviation (whole microseconds, sent in
// milliseconds) as the three fields, in this order, and starts a new window. A sender that is not
// set up records nothing; the window restarts all the same.
void RecordLatencyPoints(common::telegraf::TelemSender& sender, StatisticsDuration& latency, const std::string& group,
                         const std::string& unit, const std::array<const char*, 3>& fields);

// Reads the 32-bit float FITS image found for path (resource lookup) that must have exactly the two
// axes naxis1, naxis2, into a vector in file order. Any failure raises std::runtime_error
// "ERR: Unable to load <what> FITS file: " followed by the cause.
std::vector<float> LoadFloatMatrix(const std::string& path, std::size_t naxis1, std::size_t naxis2,
                                   const std::string& what);

// The period of a field-stabilization bridge: "update_interval" in whole milliseconds, rounded up.
// A period below 1 ms (the bridge would run its cycles back to back) is refused:
// "<unit>: update_interval '<text>' gives a period of <n> ms; it must be 1 ms or more".
std::chrono::milliseconds ReadUpdateInterval(const juv::configng::PykConfigInstanceNode& node, const std::string& unit);

// The bridge's telemetry queue. Sends never wait; a full queue drops the message, and so does a
// queue error, which is counted and logged (rate-limited) rather than ending the bridge's thread.
class TelemetryQueue {
 public:
  // Opens or creates the queue; throws as ShmWriterBoost's constructor, and std::runtime_error when
  // the queue's message size is not recordSize.
  TelemetryQueue(const common::shmif::ShmIf& registry, const std::string& topic, std::size_t recordSize,
                 const std::string& unit);

  // Queues one message of the record's size. False when it was dropped.
  bool Send(const void* record) noexcept;

  std::uint64_t Sent() const noexcept { return m_sent.load(); }
  std::uint64_t Dropped() const noexcept { return m_dropped.load(); }

 private:
  common::shmif::ShmWriterBoost m_writer;
  std::string m_unit;                   // for the log line
  std::atomic<std::uint64_t> m_sent{0};
  std::atomic<std::uint64_t> m_dropped{0};  // full queue or queue error
  std::uint64_t m_errors = 0;               // queue errors, for the rate limit
};

// The cycle instants of a field-stabilization bridge: the points k * interval + offset of the TAI
// time scale (k whole, counted from the epoch).
//
// A cycle that ends after the next instant is followed at once by the next cycle (late by less than
// one interval). A stall that lets a whole further interval pass does not produce a burst of
// back-dated cycles: the instants that passed are skipped, counted, and the bridge resumes on the
// next instant still ahead. Stalls are a repeating condition (common::RepeatingCondition): logged at
// WARN when they start, then at most once a minute with their count, and at INFO when a cycle ends
// within its interval again.
// Steps of the TAI clock (docs/tai-clock.md): the instants are of the time base the grid took at
// its start; the bridge waits for them with it (Base), so a wait ends when it was meant to whatever
// the clock does. After each wait FollowStep looks at the clock: when it stepped since, the grid
// starts afresh from the new time (the next instant after it), the cycle whose wait just ended is
// left out (its instant is of the old scale), and FollowStep returns the step, by which the bridge
// moves the times it keeps. So a step back does not hold the cycles for its length, and a step ahead
// neither counts as a stall nor makes a burst of cycles.
class CycleGrid {
 public:
  CycleGrid(const std::string& unit, std::chrono::milliseconds interval, std::chrono::microseconds offset)
      : m_unit(unit), m_interval(interval), m_offset(offset) {}

  // Reads the clock; the first instant: its time rounded up to a whole millisecond, then to the next
  // multiple of the interval, plus the offset.
  hirlo::Hirlo::time_point Start() noexcept;
  // After the wait for Deadline(): zero when the clock did not step since the grid's base; otherwise
  // the grid starts afresh from the new time (Start) and the step is returned (new minus old).
  hirlo::Hirlo::duration FollowStep() noexcept;
  // Reads the clock and moves to the next instant after the current one, skipping the instants that
  // a stall let pass. Returns the number of instants skipped (0 without a stall, and after a step
  // of the clock, which the next FollowStep takes up). `steadyNow` (the steady clock's time) times
  // the stalls' repeating condition.
  std::uint64_t Advance() { return Advance(std::chrono::steady_clock::now().time_since_epoch()); }
  std::uint64_t Advance(std::chrono::nanoseconds steadyNow);

  const hirlo::Hirlo::time_point& Deadline() const noexcept { return m_deadline; }
  // The time base of the instants.
  const hirlo::TimeBase& Base() const noexcept { return m_base; }
  // How long until t (a time of the grid's base) on the monotonic clock; negative once it passed.
  std::chrono::nanoseconds Left(const hirlo::Hirlo::time_point& t) const noexcept;
  std::chrono::milliseconds Interval() const noexcept { return m_interval; }
  // Instants skipped since construction, and the most skipped after one stall.
  std::uint64_t Skipped() const noexcept { return m_skipped.load(); }
  std::uint64_t LongestSkip() const noexcept { return m_longestSkip.load(); }
  // Times the grid started afresh after a step of the clock, since construction.
  std::uint64_t StepRestarts() const noexcept { return m_stepRestarts.load(); }

 private:
  void StartAt(const hirlo::Reading& now) noexcept;

  std::string m_unit;  // for the log line
  std::chrono::milliseconds m_interval;
  std::chrono::microseconds m_offset;
  hirlo::Hirlo::time_point m_deadline{};
  hirlo::TimeBase m_base{};
  std::atomic<std::uint64_t> m_skipped{0};
  std::atomic<std::uint64_t> m_longestSkip{0};  // written by the bridge's thread only
  std::atomic<std::uint64_t> m_stepRestarts{0};
  common::RepeatingCondition m_stalls;
};

}  // namespace vorn::zarn::bridge
