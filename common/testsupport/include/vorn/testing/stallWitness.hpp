// An independent witness of the host's stalls, for tests that must tell a slow host from a faulty
// program under test. A thread of its own sleeps in short steps and records how late each wake-up
// is. A peer of the test that was held up (its sends stalled, it was closed for being slow) was
// held up either by the host, which then kept the witness from running too, or by the program
// under test, while the witness ran on time: the test asks the witness about the span in question
// and fails only in the second case, saying in its output what it left out in the first.
//
// Threads: construction starts the witness's thread, destruction stops and joins it; the queries
// from any thread. Lifetime: the wake-ups later than 2 ms are kept for 2 minutes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace vorn::testing {

class StallWitness {
 public:
  using Clock = std::chrono::steady_clock;

  // How late the witness was over a span: its longest single lateness within it and the sum of all.
  struct Lateness {
    std::chrono::milliseconds longest{0};
    std::chrono::milliseconds total{0};
    std::chrono::milliseconds span{0};
    // The host stalled over the span: the witness was late by a lot at once (100 ms, a hundred of
    // its steps) or in all (a tenth of the span); a host that runs the program's threads keeps it
    // within a few milliseconds even when loaded.
    bool HostStalled() const { return longest >= std::chrono::milliseconds(100) || total * 10 >= span; }
    std::string Describe() const {
      return fmt::format("a witness thread sleeping 1 ms at a time was late by up to {} ms, {} ms in all, over {} ms",
                         longest.count(), total.count(), span.count());
    }
  };

  StallWitness() : m_thread([this] { Run(); }) {}
  ~StallWitness() {
    m_running = false;
    m_thread.join();
  }
  StallWitness(const StallWitness&) = delete;
  StallWitness& operator=(const StallWitness&) = delete;

  // How late the witness was within [from, to]: each late wake-up counts with the part of its delay
  // (from when it was due to when it woke) that lies within the span.
  Lateness Within(Clock::time_point from, Clock::time_point to) const {
    Lateness l;
    l.span = std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
    Clock::duration longest{0}, total{0};
    std::lock_guard lock(m_mutex);
    for (const auto& late : m_late) {
      const auto overlap = std::min(late.woke, to) - std::max(late.due, from);
      if (overlap <= Clock::duration::zero()) continue;
      longest = std::max(longest, overlap);
      total += overlap;
    }
    // A wake-up still awaited counts from when it was due.
    const auto due = Clock::time_point(Clock::duration(m_due.load()));
    if (const auto overlap = std::min(Clock::now(), to) - std::max(due, from); overlap > kStep) {
      longest = std::max(longest, overlap);
      total += overlap;
    }
    l.longest = std::chrono::duration_cast<std::chrono::milliseconds>(longest);
    l.total = std::chrono::duration_cast<std::chrono::milliseconds>(total);
    return l;
  }

 private:
  static constexpr std::chrono::milliseconds kStep{1};
  static constexpr std::chrono::milliseconds kLate{2};  // later than this is recorded
  static constexpr std::chrono::minutes kKept{2};

  struct Late {
    Clock::time_point due;
    Clock::time_point woke;
  };

  void Run() {
    while (m_running) {
      const auto due = Clock::now() + kStep;
      m_due = due.time_since_epoch().count();
      std::this_thread::sleep_until(due);
      const auto woke = Clock::now();
      if (woke - due < kLate) continue;
      std::lock_guard lock(m_mutex);
      m_late.push_back({due, woke});
      while (!m_late.empty() && woke - m_late.front().woke > kKept) m_late.pop_front();
    }
  }

  mutable std::mutex m_mutex;  // guards m_late
  std::deque<Late> m_late;     // the wake-ups later than kLate, oldest first
  std::atomic<Clock::rep> m_due{Clock::now().time_since_epoch().count()};  // the wake-up awaited now
  std::atomic<bool> m_running{true};
  std::thread m_thread;  // last: starts once the members above are made
};

}  // namespace vorn::testing
