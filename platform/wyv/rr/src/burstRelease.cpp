/*
 * Keeps the highest held bytes and connection count since the last trim, and trims the heap once
 * either has fallen far enough.
 */
#include "burstRelease.hpp"

#include <malloc.h>

#include <algorithm>

namespace juv::wyv::rr::detail {

void BurstRelease::Connected(std::size_t connections) noexcept {
  m_peakConnections = std::max(m_peakConnections, connections);
}

void BurstRelease::Look(std::size_t held, std::size_t connections, Clock::time_point now) {
  m_peakHeld = std::max(m_peakHeld, held);
  Connected(connections);
  if (now - m_last < kPause) return;
  // Neither unsigned subtraction can wrap: both peaks were just raised to at least the current
  // values.
  if (m_peakHeld - held < kBurstBytes && m_peakConnections - connections < kBurstConnections) return;
  ::malloc_trim(0);
  m_last = now;
  m_peakHeld = held;
  m_peakConnections = connections;
}

}  // namespace juv::wyv::rr::detail
