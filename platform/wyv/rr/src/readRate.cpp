#include "readRate.hpp"

#include <algorithm>

namespace juv::wyv::rr::detail {

void ReadRate::Note(Clock::time_point now, std::uint64_t taken, bool owing) noexcept {
  if (m_count == 0) {
    // The first note: the point every later step is measured from.
    m_points[0] = Point{};
    m_next = 1;
    m_count = 1;
  } else if (m_owing) {
    m_owed += now - m_last;
    if (taken > m_taken) {
      m_bytes += taken - m_taken;
      const Point step{m_owed, m_bytes};
      if (m_count > 1 && Newest(0).owed - Newest(1).owed < kStep) {
        m_points[(m_next + kPoints - 1) % kPoints] = step;  // the newest point goes on to this step
      } else {
        m_points[m_next] = step;
        m_next = (m_next + 1) % kPoints;
        m_count = std::min(m_count + 1, kPoints);
      }
    }
  }
  // What the peer took while nothing was owed (what the kernel held when the queue emptied) is not
  // counted: neither was the time it took.
  m_taken = std::max(m_taken, taken);
  m_last = now;
  m_owing = owing;
}

ReadRate::Drain ReadRate::Draining(std::size_t owed, Clock::time_point now) const noexcept {
  Drain d;
  if (m_count == 0 || owed == 0) return d;
  const Clock::duration owedNow = m_owed + (m_owing && now > m_last ? now - m_last : Clock::duration::zero());
  const Point& last = Newest(0);
  const Clock::duration since = owedNow - last.owed;
  d.owed = owedNow;
  if (m_count == 1) {
    // No step yet: a peer that has read nothing of what it was owed for kStalled stands still.
    if (since >= kStalled) d.stalled = since;
    return d;
  }
  // From the newest step back to one kWindow before it, and the step before that one (or the oldest).
  std::size_t back = 1;
  while (back + 1 < m_count && last.owed - Newest(back).owed < kWindow) ++back;
  const Point& from = Newest(back);
  const Clock::duration span = last.owed - from.owed;
  const std::uint64_t bytes = last.bytes - from.bytes;
  const Clock::duration usualGap = span / static_cast<Clock::rep>(back);
  if (since >= std::max<Clock::duration>(kStalled, 2 * usualGap)) {
    d.stalled = since;
    return d;
  }
  if (bytes > 0) {
    d.drainTime = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, Clock::period>(
        static_cast<double>(span.count()) * static_cast<double>(owed) / static_cast<double>(bytes)));
  }
  return d;
}

}  // namespace juv::wyv::rr::detail
