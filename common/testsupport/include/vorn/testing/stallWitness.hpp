// An independent witness of the host's stalls, for tests that must tell a slow host from a faulty
// program under test. A thread of its own sleeps in short steps and records how late each wake-up
// is. A check of a time bound that failed (a wait that ended late, a peer held up or closed for
// being slow) failed either because the host kept the program from running, and then kept the
// witness from running too, or because of the program under test, while the witness ran on time.
// The test gives the witness the check's window and how far past its bound the measurement went
// (Overrun); the host is blamed only when the witness, within that same window, was late in all by
// at least that much (Judge): without that time the measurement would have been within its bound.
// The test then says in its output what it made again or left out (NoteHostStalled); otherwise it
// fails.
//
// Threads: construction starts the witness's thread, destruction stops and joins it; the queries
// from any thread. Lifetime: the wake-ups later than 2 ms are kept for 2 minutes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vorn::testing {

// A duration in whole milliseconds, for a test's messages.
inline long long Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Says in the test's output what a stall of the host kept it from checking ("left out: ..."), or made
// it check again ("attempt <n>: ...; made again"): a line "[  NOTE    ] <text>", which CI counts
// (docs/testing.md), and a property of the test's XML report under `key`.
inline void NoteHostStalled(const std::string& key, const std::string& text) {
  std::cout << "[  NOTE    ] " << text << std::endl;
  ::testing::Test::RecordProperty(key, text);
}

class StallWitness {
 public:
  using Clock = std::chrono::steady_clock;

  // How late the witness was over a span: its longest single lateness within it and the sum of all.
  struct Lateness {
    std::chrono::milliseconds longest{0};
    std::chrono::milliseconds total{0};
    std::chrono::milliseconds span{0};
    // The witness was kept from running, within the span, at least as long as `overrun` in all: a
    // measurement over the span may have gone that far past its bound through the host.
    bool Covers(Clock::duration overrun) const { return total >= overrun; }
    std::string Describe() const {
      return fmt::format("a witness thread sleeping 1 ms at a time was late by {} ms in all (up to {} ms at once) "
                         "over those {} ms",
                         total.count(), longest.count(), span.count());
    }
  };

  // A check of a time bound that failed: what it measured over [from, to] took `took`, past its
  // `bound`.
  struct Overrun {
    Clock::time_point from;
    Clock::time_point to;
    Clock::duration took;
    Clock::duration bound;
  };
  struct Judgement {
    bool hostStalled;   // the witness's lateness in the check's window covers the overrun
    std::string text;   // the overrun and the witness's lateness, for the test's output
  };
  // The host is blamed for the check's failure only when the witness, within the check's own window,
  // was late in all by at least as much as the measurement went past its bound.
  Judgement Judge(const Overrun& check) const {
    const auto late = Within(check.from, check.to);
    const auto overrun = check.took - check.bound;
    return {late.Covers(overrun),
            fmt::format("{} ms past the bound of {} ms; {}", Ms(overrun), Ms(check.bound), late.Describe())};
  }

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
    // Newest first, back to the first that woke before the span (they are kept in the order they woke).
    for (auto it = m_late.rbegin(); it != m_late.rend() && it->woke > from; ++it) {
      const auto& late = *it;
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
