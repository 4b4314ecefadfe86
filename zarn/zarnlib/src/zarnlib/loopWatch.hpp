// The watch over the library's loop: whether every unit thread (and every worker of a unit's pool)
// still passes its loop, judged from outside the loop by the pace each has kept.
//
// Each unit's thread advances its own pass mark (common/passMark.hpp) at every pass of its loop: a
// cycle, an instant, a bounded wait that ended. A thread that waits on a silent input still passes
// (its waits end, at the latest every slice or receive time-out); a thread held anywhere (a stop, a
// lock it waits for, a debugger) does not. Judge, called by a thread outside the loop (the service's
// publisher, once a publish period), reads every mark: a unit whose mark moved since the last look
// passes; one whose mark has not moved for longer than its bound is stalled.
//
// Pace and bound: the pace is the mean interval between a unit's passes as the looks see it (the
// time between two looks that saw it pass, over the passes between), a running mean that follows a
// faster pace within a few looks (1/kPaceFaster of the difference) and a slower one over some tens
// (1/kPaceSlower); a stalled spell does not enter it. The bound is the largest of kStalledAtLeast,
// kStalledWaits times the unit's longest bounded wait (a receive's time-out) and kStalledIntervals
// times its pace: a unit is seen stalled between its bound and its bound plus one look after its
// last pass. How long it has not passed is counted from the look that last saw it pass, so it is
// never said longer than it is.
//
// The watcher held: a look that comes more than kStalledAtLeast after the period the looker keeps
// (lookPeriod) finds the looker itself held meanwhile (the whole process stopped, a loaded host), and
// then says nothing of the units that did not pass: they are judged afresh from that look (a unit
// already found stalled stays so). Their stall would be the looker's as much as theirs.
//
// While a unit is stalled, every stream it records into (Unit::streams) is stale
// (StreamState::SetUnitStalled): its record's `stale` is 1, whatever the stream itself shows.
//
// The log (program logger), a repeating condition per unit (skolt/repeatingCondition.hpp, a line a
// minute at most while it lasts, ended at its first pass):
//   WARN "<unit>: stalled: its loop has not passed for <t> (it passed every <pace>; stalled after
//        <bound> without a pass); <stream>, ... stale" (" (seen <n> times in the last <t> s)" on the
//        repeats); for a unit whose thread has left its loop for good (an error ended it):
//        "<unit>: its thread has ended: its loop no longer passes ...";
//   INFO "<unit>: passes its loop again after <t> without a pass (stalled: <end note>)";
//   INFO "<unit>: no longer judged stalled: the library's units were stopped" when the watch stops
//        while a told stall lasts.
//
// Lifecycle: Watch (the library's threads started) takes the units to watch, each from its current
// count; StopWatching (they stop) ends the judging and clears the streams' stall marks. Between the
// two, or before the first Watch, Judge reports nothing watched.
// Threads: Watch and StopWatching from the library's controlling thread, Judge from one thread at a
// time (the publisher); a mutex guards the watched list, and the lines are logged outside it.
// Hot path: none; the units only advance their marks.
#pragma once

#include "vorn/common/passMark.hpp"
#include "zarnlib/streamState.hpp"

#include "skolt/repeatingCondition.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::zarn {

class LoopWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kStalledAtLeast = std::chrono::seconds(2);
  static constexpr std::int64_t kStalledWaits = 4;
  static constexpr std::int64_t kStalledIntervals = 10;
  static constexpr std::int64_t kPaceFaster = 4;
  static constexpr std::int64_t kPaceSlower = 32;

  // One thread of the loop.
  struct Unit {
    std::string name;                                // the thread's name
    std::shared_ptr<const common::PassMark> mark;    // advanced by that thread only
    std::chrono::nanoseconds longestWait{0};         // the longest bounded wait of one of its passes
    std::vector<std::shared_ptr<StreamState>> streams;  // the monitored streams it records into
  };

  // What a look saw of one unit.
  struct UnitSight {
    std::string name;
    std::uint64_t passes = 0;
    bool stalled = false;
    bool ended = false;                       // its thread has left its loop for good
    std::chrono::nanoseconds withoutPass{0};  // since the look that last saw it pass (at least)
    std::chrono::nanoseconds pace{0};         // 0 while unknown
    std::chrono::nanoseconds bound{0};
  };
  struct Sight {
    bool watching = false;
    std::vector<UnitSight> units;  // in the order Watch was given them
    std::size_t stalled = 0;       // units stalled
  };

  LoopWatch() = default;
  LoopWatch(const LoopWatch&) = delete;
  LoopWatch& operator=(const LoopWatch&) = delete;

  // Watches these units from now on, each from its current pass count (a unit without a mark is
  // left out).
  void Watch(std::vector<Unit> units, Clock::time_point now = Clock::now());
  // No unit is judged until the next Watch; the streams' stall marks are cleared.
  void StopWatching();
  // One look at every unit watched (above), with its lines in the log; lookPeriod: the period at
  // which the looker looks (0: as often as it can).
  Sight Judge(Clock::time_point now = Clock::now(), std::chrono::nanoseconds lookPeriod = std::chrono::nanoseconds(0));

  // The bound of a unit with this longest wait and pace (0: unknown).
  static std::chrono::nanoseconds Bound(std::chrono::nanoseconds longestWait, std::chrono::nanoseconds pace) noexcept;

 private:
  struct Watched {
    Unit unit;
    std::uint64_t passes = 0;          // the count the last look saw
    Clock::time_point lastPassSeen{};  // the look that saw it pass (at Watch: then)
    std::chrono::nanoseconds pace{0};
    bool stalled = false;
    common::RepeatingCondition lines{common::RepeatingCondition::kDefaultInterval, std::chrono::nanoseconds(0)};
    bool told = false;                 // the current stall has had its WARN
  };

  std::mutex m_mutex;  // guards the members below
  std::vector<std::unique_ptr<Watched>> m_watched;  // each holds a repeating condition, which stays put
  Clock::time_point m_lastLook{};
  bool m_watching = false;
};

}  // namespace vorn::zarn
