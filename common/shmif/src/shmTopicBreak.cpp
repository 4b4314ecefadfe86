#include "shmif/shmTopicBreak.hpp"

#include <fmt/format.h>

namespace vorn::common::shmif {
namespace {

// The decade rule of the programs' repeated lines (vorn/common/decadeCount.hpp): 1, 10, 100, ...
constexpr bool IsDecade(std::uint64_t n) noexcept {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}

}  // namespace

std::string ShmTopicBreak::CountNote() const {
  return m_breaks > 1 ? fmt::format(" ({} breaks of this endpoint so far)", m_breaks) : std::string();
}

bool ShmTopicBreak::Note(std::uint32_t kind) noexcept {
  const std::uint32_t bit = 1U << (kind % 32);
  if (!m_logged || (m_kindsNoted & bit) != 0) return false;
  m_kindsNoted |= bit;
  return true;
}

void ShmTopicBreak::Begin(std::chrono::steady_clock::time_point now) noexcept {
  m_broken = true;
  m_started = now;
  ++m_breaks;
  m_logged = IsDecade(m_breaks);
  m_kindsNoted = 0;
}

}  // namespace vorn::common::shmif
