// How a sending unit judges the result of one send and keeps a failing destination from flooding
// the log; and what it lost in its command slot (UnreadOverwrites, below).
//
// Sent: no error, or ECONNREFUSED (nobody listens at the destination yet; every frame was still
// tried). Anything else is a failed send: the unit records it as an error of its output stream,
// never as a sent sample, and logs "<unit>: SendSample(): <message> <number>" at WARN only on the
// 1st, 10th, 100th ... failure.
// Threads: one object per sending thread; Total may be read from any thread. Hot path: no allocation, no lock but the stream state's.
#pragma once

#include "skolt/logger.hpp"
#include "skolt/repeatingCondition.hpp"
#include "vorn/common/decadeCount.hpp"
#include "zarnlib/streamState.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace vorn::zarn {

class SendFailures {
 public:
  // unit: the name the warning starts with ("M5Output", "MsOutput", ...); a literal.
  explicit SendFailures(const char* unit) noexcept : m_unit(unit) {}

  static bool IsSent(const std::error_code& e) noexcept { return !e || e.value() == ECONNREFUSED; }

  // True when the result counts as sent; otherwise counts it as an error of the stream and warns
  // on the 1st, 10th, 100th ... failure.
  bool Judge(const std::error_code& result, OutputStreamState& stream) {
    if (IsSent(result)) return true;
    if (common::IsDecadeCount(m_count.fetch_add(1, std::memory_order_relaxed) + 1)) {
      VORN_LOG_WARN("{}: SendSample(): {} {}", m_unit, result.message(), result.value());
    }
    stream.RecordSendError();
    return false;
  }
  std::uint64_t Total() const noexcept { return m_count.load(std::memory_order_relaxed); }

 private:
  const char* m_unit;
  std::atomic<std::uint64_t> m_count{0};  // written by the sending thread, read by anyone
};

// What a unit fed one value per write (a command slot that wakes it) found replaced in its slot:
// writes that the next write replaced before the unit's thread took them (the slot's
// OverwrittenUnread), told apart by the slot on the unit's send grid (SetConsumerGrid):
//  - superseded: the write that replaced it lands on the same instant of the grid or an earlier one,
//    where the unit would have put it in the replaced one's place itself (the field-stabilization
//    bridge ending a lag in the cell of the hand-on before). Counted (OverwrittenUnread) and nothing
//    more: no loss, no stream error, no log line;
//  - missed: the write that replaced it lands on a later instant, so the replaced value's instant
//    went without it (the unit's thread held by the host past the writer's next write). Counted
//    (OverwrittenUnread and MissedUnread), each a sample dropped unsent of the unit's stream, and a
//    repeating condition: WARN "<unit>: <n> <what> replaced in the slot before the unit took them,
//    each by one for a later instant (their instants went without them; <total> so far)" when it
//    starts and at most once a minute while it lasts, INFO "<unit>: takes its <what> before their
//    instants again (...)" when none was missed for the condition's hold time (ten seconds).
// Start at the unit's start: what its slot lost before is not the unit's.
// Threads: Start and Taken on the unit's thread; the totals from any thread.
// Hot path: no allocation but a due log line's.
class UnreadOverwrites {
 public:
  // unit, what: the names the lines give ("M5Output", "commands"); literals.
  UnreadOverwrites(const char* unit, const char* what) noexcept : m_unit(unit), m_what(what) {}

  // At the unit's start, before its first take: the slot's attribute learns the unit's send interval
  // and the counts so far are left out.
  template <class Attribute>
  void Start(Attribute& slot, std::chrono::microseconds sendInterval) noexcept {
    slot.SetConsumerGrid(sendInterval);
    m_seen = slot.OverwrittenUnread();
    m_seenMissed = slot.OverwrittenUnreadMissed();
  }
  // After each take, with the slot's attribute: what was replaced before that take (the counts the
  // take read in its locked step); `now` (steady clock) times the repeating condition.
  template <class Attribute>
  void Taken(const Attribute& slot, OutputStreamState& stream) {
    Taken(slot, stream, common::RepeatingCondition::Clock::now().time_since_epoch());
  }
  template <class Attribute>
  void Taken(const Attribute& slot, OutputStreamState& stream, std::chrono::nanoseconds now) {
    const std::uint64_t overwritten = slot.OverwrittenUnreadAtTake();
    const std::uint64_t missed = slot.OverwrittenUnreadMissedAtTake();
    const std::uint64_t replaced = overwritten - m_seen;
    const std::uint64_t lost = missed - m_seenMissed;
    m_seen = overwritten;
    m_seenMissed = missed;
    if (replaced != 0) m_total.fetch_add(replaced, std::memory_order_relaxed);
    if (lost == 0) {
      if (!m_missed.Active()) return;
      if (const auto r = m_missed.Cleared(now); r.line == common::RepeatingCondition::Line::kEnded) {
        VORN_LOG_INFO("{}: takes its {} before their instants again ({})", m_unit, m_what, common::EndNote(r));
      }
      return;
    }
    m_totalMissed.fetch_add(lost, std::memory_order_relaxed);
    for (std::uint64_t i = 0; i < lost; ++i) stream.RecordDropped();
    if (const auto r = m_missed.Seen(now); r.line != common::RepeatingCondition::Line::kNone) {
      VORN_LOG_WARN("{}: {} {} replaced in the slot before the unit took them, each by one for a later instant "
                    "(their instants went without them; {} so far){}",
                    m_unit, lost, m_what, MissedTotal(), common::RepeatNote(r));
    }
  }
  // Values replaced unread since the start, superseded and missed alike; and the missed ones.
  std::uint64_t Total() const noexcept { return m_total.load(std::memory_order_relaxed); }
  std::uint64_t MissedTotal() const noexcept { return m_totalMissed.load(std::memory_order_relaxed); }

 private:
  const char* m_unit;
  const char* m_what;
  std::uint64_t m_seen = 0;
  std::uint64_t m_seenMissed = 0;
  std::atomic<std::uint64_t> m_total{0};
  std::atomic<std::uint64_t> m_totalMissed{0};
  common::RepeatingCondition m_missed;
};

}  // namespace vorn::zarn
