// The program's watch over its TAI clock (hirlo, docs/tai-clock.md), which Application::Init makes
// once the program's logging is configured, and which lives as long as the application.
//
// At construction, the time source and the leap-second table in use, through the given logger:
//   INFO "Time source: CLOCK_REALTIME + leap-second table; leap seconds the kernel inserts held
//        continuous; leap-second table <file>: last entry 2017-01-01 UTC (TAI - UTC = 37 s), expires
//        2027-06-28 UTC"
//   WARN for each fault of them, naming the file (a table that ends before the built-in one and is
//        not used, an expired table, the kernel's TAI - UTC not the table's).
// Then, on a thread of its own ("time-base"), a look every period (100 ms):
//  - the steps of the time base that the process's readings of the clock found since the look
//    before (hirlo::Hirlo::StepsAfter; the first look: since the watch was made), one by one, a repeating condition (skolt): WARN "The TAI
//    clock stepped by <s> s (found at <t> TAI): TAI - UTC <a> s before, <b> s after, TAI -
//    CLOCK_MONOTONIC <x> s before, <y> s after; ..." at the first step, at most one line a minute
//    while steps keep coming (the count in its note), INFO "The TAI clock runs without steps again
//    (...)" once none came for ten seconds after a spell that had its line;
//  - every second, the leap-second table's file: when it changed (another inode, size or time),
//    it is read again and put in use (hirlo::Hirlo::ReloadLeapTable): INFO "Leap-second table read
//    again: <its account>", and its fault at WARN, as at start. A TAI - UTC that changes with it
//    at that instant is a step of the time base, which the next look reports.
// The file is read on this thread, never by the event loop; the lines go through the program's
// logger (queued console output, skolt).
// Threads: construction and destruction on one thread (the main thread); Look may also be called by
// a test (under the watch's mutex).
#pragma once

#include "skolt/repeatingCondition.hpp"

#include <log4cplus/logger.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sek {

class TimeBaseWatch {
 public:
  struct Options {
    std::chrono::milliseconds period{100};        // between two looks for steps
    std::chrono::milliseconds tablePeriod{1000};  // between two looks at the table's file
    std::chrono::milliseconds quiet{10000};       // without steps, after which a spell of them ends
    bool thread = true;                           // false: no thread, Look by hand (tests)
  };

  TimeBaseWatch(log4cplus::Logger logger, Options options);
  explicit TimeBaseWatch(log4cplus::Logger logger) : TimeBaseWatch(std::move(logger), Options{}) {}
  ~TimeBaseWatch();
  TimeBaseWatch(const TimeBaseWatch&) = delete;
  TimeBaseWatch& operator=(const TimeBaseWatch&) = delete;

  // One look: the steps since the last look, and, when its period is due (or `table`), the table's file.
  void Look(bool table = false);

  // Steps reported (seen by the looks) since construction.
  std::uint64_t StepsSeen() const;

 private:
  void Run();

  log4cplus::Logger m_logger;
  Options m_options;
  mutable std::mutex m_mutex;  // guards the members below, and a look
  std::uint64_t m_seen = 0;    // the number of the last step looked at
  std::uint64_t m_steps = 0;   // steps reported
  std::chrono::steady_clock::time_point m_tableLook;
  vorn::common::RepeatingCondition m_stepping;
  bool m_stop = false;
  std::condition_variable m_wake;
  std::thread m_thread;  // last: it runs once the members above exist
};

}  // namespace sek
