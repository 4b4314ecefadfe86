/*
 * Turns the kernel's system-clock stamp on a read into a span of steady-clock time. Looked and the
 * Date that takes a message each read both clocks and pass the result to Note, which keeps the
 * current offset and a bounded list of its jumps. The other Date only uses that history: it tries
 * the stamp against each offset kept and falls back on the caller's empty moment when none fits.
 * Looked must run before the round's EmptySince, which relies on the looks it recorded.
 */
#include "arrivalDating.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace juv::wyv::rr::detail {

namespace {

using std::chrono::nanoseconds;
using Clock = ArrivalDating::Clock;

std::atomic<std::int64_t> g_testShiftNs{0};

std::int64_t Ns(Clock::time_point t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

std::optional<std::int64_t> Stamp(const msghdr& message) {
  for (const cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr;
       h = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(h))) {
    if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_TIMESTAMPNS) continue;
    timespec stamp{};
    // Copied out, since the control data need not be aligned for a timespec.
    std::memcpy(&stamp, CMSG_DATA(h), sizeof stamp);
    return static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
  }
  return std::nullopt;
}

}  // namespace

void ArrivalDating::ShiftSystemClockForTests(nanoseconds shift) noexcept {
  g_testShiftNs.fetch_add(shift.count(), std::memory_order_relaxed);
}

std::optional<ArrivalDating::Reading> ArrivalDating::ReadClocks() noexcept {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto first = Clock::now();
    timespec system{};
    ::clock_gettime(CLOCK_REALTIME, &system);
    const auto second = Clock::now();
    if (second - first > kReadingSpan) continue;
    const std::int64_t systemNs = static_cast<std::int64_t>(system.tv_sec) * 1'000'000'000 + system.tv_nsec +
                                  g_testShiftNs.load(std::memory_order_relaxed);
    // With both steady readings at most 50 us apart, the midpoint is within 25 us of the system
    // reading, far below kStep.
    const auto middle = first + (second - first) / 2;
    return Reading{middle, systemNs - Ns(middle)};
  }
  return std::nullopt;
}

void ArrivalDating::Note(const Reading& reading) noexcept {
  // Compared with the previous reading, not the first: a drift of 0.3 ms per reading moves
  // m_offset along and records no step.
  if (m_read && std::llabs(reading.offsetNs - m_offset) > kStep.count()) {
    if (m_kept == kSteps) {
      // The oldest step goes: the offset before it is no longer known.
      m_oldestFrom = m_steps[0].before;
      std::move(m_steps.begin() + 1, m_steps.end(), m_steps.begin());
      --m_kept;
    }
    m_steps[m_kept++] = Step{m_last, reading.steady, m_offset, reading.offsetNs};
    ++m_stepCount;
  }
  m_read = true;
  m_offset = reading.offsetNs;
  m_last = std::max(m_last, reading.steady);
}

void ArrivalDating::Looked(Clock::time_point called, Clock::time_point returned, bool whole) {
  if (const auto reading = ReadClocks()) Note(*reading);
  // Saved before m_whole is replaced; after a look that was not whole, both hold the same earlier
  // look.
  m_before = m_whole;
  if (whole) m_whole = Look{called, returned};
  m_returned = returned;
}

Clock::time_point ArrivalDating::EmptySince(Clock::time_point lastEmpty, Clock::time_point watchedSince) const noexcept {
  // Watched for input through the whole of that look: it would have been reported with bytes unread.
  if (m_before.called != Clock::time_point::min() && watchedSince < m_before.called) {
    return std::max(lastEmpty, m_before.called);
  }
  return lastEmpty;
}

ArrivalDating::Dated ArrivalDating::Date(const msghdr& message, Clock::time_point emptySince, Clock::time_point readAt) {
  // Noted before converting, so that a clock step since the last look is already among the steps.
  if (const auto reading = ReadClocks()) Note(*reading);
  return Date(Stamp(message), emptySince, readAt);
}

ArrivalDating::Dated ArrivalDating::Date(std::optional<std::int64_t> stampNs, Clock::time_point emptySince,
                                         Clock::time_point readAt) const {
  std::optional<Clock::time_point> low;
  std::optional<Clock::time_point> high;
  if (stampNs && m_read) {
    const std::int64_t read = Ns(readAt);
    const std::int64_t tolerance = kTolerance.count();
    // A conversion with `offset`, in force after `from` and before `to` (nullopt: still).
    const auto consider = [&](std::int64_t offset, Clock::time_point from, std::optional<Clock::time_point> to) {
      const std::int64_t at = *stampNs - offset;
      if (at < Ns(from) - tolerance) return;
      if (to && at > Ns(*to) + tolerance) return;
      if (at > read + tolerance || at < read - kOldest.count()) return;
      const Clock::time_point when = std::min(readAt, Clock::time_point(nanoseconds(at)));
      low = low ? std::min(*low, when) : when;
      high = high ? std::max(*high, when) : when;
    };
    // Neighbouring offsets overlap between a step's two readings. Say the offset went from 100 s
    // to 100.5 s between steady times 5 s and 6 s: a stamp of 105.6 s read at 7 s converts to 5.1
    // s and 5.6 s, both count, and the span is 5.1 to 5.6 s.
    consider(m_offset, m_kept > 0 ? m_steps[m_kept - 1].before : m_oldestFrom, std::nullopt);
    for (std::size_t i = m_kept; i-- > 0;) {
      consider(m_steps[i].from, i > 0 ? m_steps[i - 1].before : m_oldestFrom, m_steps[i].after);
    }
  }
  Dated dated;
  // The min keeps the span from ending before it starts.
  dated.newest = low ? Arrival{*low, *high} : Arrival{std::min(emptySince, readAt), readAt};
  dated.all = Arrival{std::min(emptySince, dated.newest.earliest), dated.newest.latest};
  return dated;
}

}  // namespace juv::wyv::rr::detail
