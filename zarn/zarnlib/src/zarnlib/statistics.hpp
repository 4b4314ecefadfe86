// Timing jitter of the library's periodic streams.
//
// Statistics compares two series of time stamps of one stream (for instance the time a sample was
// sent and the time it came back) against an ideal grid of one fixed period and accumulates, per
// series, the absolute deviation, its square and its maximum. The first pair after creation or
// after Print only latches the grid; Print logs the figures at TRACE and ends the cycle.
// StatisticsBuffered pairs a sent time and a received time that arrive from two threads.
// StatisticsDuration accumulates plain durations.
//
// Objects are created disabled: Update and Print do nothing until Enable gives the grid period.
// Threads: every operation may be called from any thread; each object serialises on its own mutex,
// held only while its fields are copied or updated (logging happens outside it). Update,
// UpdateTsSent and UpdateTsReceived return before locking while the object is disabled.
// Hot path: Update, UpdateTsSent and UpdateTsReceived take constant time, allocate nothing and log
// nothing. Sums are 64-bit and wrap on overflow; the standard deviation squares the sum in 128 bits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>

#include "hirlo/hirlo.hpp"

namespace vorn::zarn {

class Statistics {
 public:
  // One series of time stamps: where its grid starts and how far the stamps fell from it (ns).
  struct Record {
    std::int64_t start = 0;
    std::uint64_t sum = 0;      // sum of absolute deviations
    std::uint64_t sum_sq = 0;   // sum of squared deviations
    std::int64_t max = 0;       // largest absolute deviation
  };
  // A consistent copy of the accumulated figures.
  struct Snapshot {
    bool enabled;
    bool started;
    std::uint64_t count;
    Record sent;
    Record received;
  };

  // Disabled, with the stream number that Print shows as "Stream <n>".
  explicit Statistics(std::int64_t streamNumber) noexcept : m_streamNumber(streamNumber) {}
  Statistics(const Statistics&) = delete;
  Statistics& operator=(const Statistics&) = delete;

  // Turns accumulation on with the grid period (the next Update latches a new grid) or off.
  void Enable(std::chrono::nanoseconds period);
  void Disable() noexcept { m_enabled.store(false, std::memory_order_relaxed); }
  bool IsEnabled() const noexcept { return m_enabled.load(std::memory_order_relaxed); }
  std::int64_t StreamNumber() const noexcept { return m_streamNumber; }

  // Accumulates one pair (sent, received).
  void Update(const hirlo::Hirlo::time_point& sent, const hirlo::Hirlo::time_point& received);

  // Logs, at TRACE, "Stream <n>: num_samples = <count>" and for "sent" then "received" the
  // maximum, mean and standard deviation in microseconds; the next Update latches a new grid.
  // Logs nothing while disabled or before the first Update of a cycle.
  void Print();

  // sum / n in unsigned integer division; 0 when n is 0.
  static std::uint64_t GetMean(std::uint64_t n, const Record& record) noexcept;
  // The sample standard deviation sqrt((sum_sq - sum^2 / n) / (n - 1)), truncated to whole ns;
  // 0 when n < 2.
  static std::uint64_t GetStdDev(std::uint64_t n, const Record& record) noexcept;

  // One more centroiding pass that did not finish in time (camera inputs), counted under this
  // stream's number.
  void CountLateCentroiding();
  std::uint64_t LateCentroidingCount() const;

  Snapshot GetSnapshot() const;

 protected:
  // The update with the mutex held and the object enabled.
  void UpdateLocked(std::int64_t sent, std::int64_t received) noexcept;

  std::atomic<bool> m_enabled{false};  // read without the lock by Update
  std::int64_t m_period = 0;           // grid spacing in ns
  const std::int64_t m_streamNumber;
  std::uint64_t m_count = 0;
  Record m_sent;
  Record m_received;
  bool m_started = false;  // the grid start has been latched
  std::uint64_t m_enableCount = 0;  // calls of Enable so far
  mutable std::mutex m_mutex;  // guards every field above but m_enabled, and the map below
  std::map<std::int64_t, std::uint64_t> m_lateCentroiding;
};

// Pairs sent and received times that come from two threads: whichever completes a pair feeds it
// to Update. A time that arrives while its own kind is still pending replaces it. While disabled
// both calls return at once; a half left pending before Enable is never paired after it.
class StatisticsBuffered : public Statistics {
 public:
  using Statistics::Statistics;

  void UpdateTsSent(const hirlo::Hirlo::time_point& t);
  void UpdateTsReceived(const hirlo::Hirlo::time_point& t);

 private:
  // With the mutex held: feeds a complete pair to the figures and clears both halves.
  void CompletePairLocked() noexcept;

  // With the mutex held: forgets halves left pending before the last Enable.
  void DropStaleHalvesLocked() noexcept;

  // Guarded by the base's mutex, like the accumulated figures.
  std::uint64_t m_halvesEnableCount = 0;  // m_enableCount when the pending halves were stored
  std::int64_t m_pendingSent = 0;
  bool m_sentPending = false;
  std::int64_t m_pendingReceived = 0;
  bool m_receivedPending = false;
};

// Accumulates durations; the first one of a window is not counted. GetValues reports the window
// and starts a new one. Sums and squares add up in 128 bits (one pause of a stream beyond 3 s would
// overflow 64, and so would a few durations measured from a zero time); the squares are taken
// about the window's first counted duration, so that durations of any size that lie close together
// keep an exact spread. A window with a negative sum (time running backwards) has a negative mean.
class StatisticsDuration {
 public:
  struct StatsDuration {
    std::uint64_t count = 0;
    std::int64_t first = 0;        // ns; not part of the figures
    __int128 sum = 0;              // ns
    unsigned __int128 sum_sq = 0;  // ns^2, of the differences from origin
    std::int64_t max = 0;          // ns
    std::int64_t origin = 0;       // ns: the first counted duration
  };

  void Update(std::chrono::nanoseconds d);
  static std::int64_t GetMean(const StatsDuration& s) noexcept;
  static std::int64_t GetStdDev(const StatsDuration& s) noexcept;
  // Maximum, mean and standard deviation of the window in whole microseconds; leaves the outputs
  // as they are when no duration arrived since the last call.
  void GetValues(double& max_us, double& mean_us, double& stddev_us);

 private:
  StatsDuration m_stats;
  bool m_started = false;
  std::mutex m_mutex;
};

}  // namespace vorn::zarn
