// A condition that can hold cycle after cycle (a peer that does not answer, a cycle that ends late,
// a reader that does not keep up), turned into few log lines: a line when it starts, then at most one
// line per interval (one minute by default) while it lasts, carrying how often it was seen since the
// line before, and one line when it ends.
//
//   RepeatingCondition::Report r = m_noAnswer.Seen();            // every cycle without an answer
//   if (r.line != RepeatingCondition::Line::kNone) VORN_LOG_ERROR("no answer from M4{}", RepeatNote(r));
//   ...
//   if (auto r = m_noAnswer.Cleared(); r.line == RepeatingCondition::Line::kEnded)   // an answer came
//     VORN_LOG_INFO("M4 answers again ({})", EndNote(r));
//
// A spell of the condition begins when it is seen and lasts until Cleared finds it not seen for the
// hold time (ten seconds by default): a condition that comes back within the hold (cycles late now
// and then on a busy host) is one spell, not a start and an end each time. Lines, in full:
//  - kStarted: a spell begins and no line of this condition was written within the interval.
//    Begun within the interval after a line, the spell starts silently: counted, and written by its
//    first kStarted once the interval is over (if it lasts), or by the next spell's.
//  - kRepeated: seen, in a spell that had its line, and the last line is an interval old or older.
//  - kEnded: the end of a spell that had its line. A spell that started silently ends silently; its
//    count goes into the next line.
// So a condition that lasts writes a line a minute and one when it ends; one that comes and goes
// at most two lines a minute.
//
// Threads: Seen and Cleared from one thread at a time (the one that meets the condition); Total from
// any thread.
// Hot path: Seen and Cleared take no lock and never allocate; Seen reads the steady clock once,
// Cleared only within a spell (or they take the time they are given). The caller formats a line only
// when one is due; RepeatNote and EndNote allocate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::common {

class RepeatingCondition {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::minutes(1);

  enum class Line { kNone, kStarted, kRepeated, kEnded };

  // What Seen or Cleared asks the caller to write.
  struct Report {
    Line line = Line::kNone;
    // kStarted, kRepeated: the times seen since the line before, this one included; kEnded: the
    // times seen since the line before. 0 for kNone.
    std::uint64_t count = 0;
    // The time since the line before; 0 when there was none (the first kStarted).
    std::chrono::nanoseconds since{0};
  };

  static constexpr std::chrono::nanoseconds kDefaultHold = std::chrono::seconds(10);

  // interval: the least time between two lines of a lasting condition (0: a line every time seen);
  // hold: how long the condition must be gone for its spell to end (0: the first Cleared ends it).
  explicit RepeatingCondition(std::chrono::nanoseconds interval = kDefaultInterval,
                              std::chrono::nanoseconds hold = kDefaultHold) noexcept
      : m_interval(interval), m_hold(hold) {}

  // The condition is seen once (now: any monotonic time, the same scale on every call).
  Report Seen(std::chrono::nanoseconds now) noexcept;
  Report Seen() noexcept { return Seen(Clock::now().time_since_epoch()); }
  // The condition is not there (the thing went well); the spell ends when it was last seen the hold
  // time ago or longer.
  Report Cleared(std::chrono::nanoseconds now) noexcept;
  Report Cleared() noexcept { return m_active ? Cleared(Clock::now().time_since_epoch()) : Report{}; }

  // Within a spell: seen, and the spell not ended.
  bool Active() const noexcept { return m_active; }
  // Times seen since construction.
  std::uint64_t Total() const noexcept { return m_total.load(std::memory_order_relaxed); }

 private:
  Report Write(Line line, std::chrono::nanoseconds now) noexcept;

  std::chrono::nanoseconds m_interval;
  std::chrono::nanoseconds m_hold;
  std::chrono::nanoseconds m_lastSeen{0};  // time of the last Seen, within a spell
  std::atomic<std::uint64_t> m_total{0};   // written by the one thread that calls Seen
  std::uint64_t m_sinceLine = 0;           // seen since the last line
  std::chrono::nanoseconds m_lastLine{0};  // time of the last line, when m_anyLine
  bool m_anyLine = false;
  bool m_active = false;                   // within a spell
  bool m_announced = false;                // this spell has had a line
};

// The note a kStarted or kRepeated line ends with: empty for the first start of a condition, else
// " (seen 59999 times in the last 60 s)" ("once" for one; whole seconds, tenths below 10 s).
std::string RepeatNote(const RepeatingCondition::Report& report);
// The body of a kEnded line's note, the same words: "seen 12 times in the last 3.5 s". A spell not
// seen after its line (count 0) ends with "seen no more since the line 10 s ago" (in either note).
std::string EndNote(const RepeatingCondition::Report& report);
// A time span as these notes give it: whole seconds, tenths below 10 s ("3.5 s", "60 s").
std::string SecondsText(std::chrono::nanoseconds span);

}  // namespace vorn::common
