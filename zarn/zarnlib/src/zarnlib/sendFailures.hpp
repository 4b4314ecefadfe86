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
// OverwrittenUnread), counted for the unit's accessor. They are neither a stream's errors nor logged:
// the shipped run on an idle host meets them a few times a second, where the writer supersedes a
// value for the same instant, and a WARN for each spell would flood the log.
// Start at the unit's start: what its slot lost before is not the unit's.
// Threads: Start and Taken on the unit's thread; Total from any thread.
class UnreadOverwrites {
 public:
  UnreadOverwrites(const char* /*unit*/, const char* /*what*/) noexcept {}

  void Start(std::uint64_t slotCount) noexcept { m_seen = slotCount; }
  // After each take, with the slot's OverwrittenUnread.
  void Taken(std::uint64_t slotCount, OutputStreamState& /*stream*/) noexcept {
    m_total.fetch_add(slotCount - m_seen, std::memory_order_relaxed);
    m_seen = slotCount;
  }
  std::uint64_t Total() const noexcept { return m_total.load(std::memory_order_relaxed); }

 private:
  std::uint64_t m_seen = 0;
  std::atomic<std::uint64_t> m_total{0};
};

}  // namespace vorn::zarn
