/*
 * Counts a topic's breaks and decides which lines about them are due; the caller writes the lines.
 * Begin settles whether a break is logged at all, and Note then grants one line per kind.
 * ReportWritten and StillUnusable feed one repeating condition, which Begin leaves running across
 * breaks until UsableAgain clears it.
 */
#include "shmif/shmTopicBreak.hpp"

#include "skolt/repeatingCondition.hpp"

#include <fmt/format.h>

#include <utility>

namespace vorn::common::shmif {
namespace {

// The decade rule of the programs' repeated lines (vorn/common/decadeCount.hpp): 1, 10, 100, ...
constexpr bool IsDecade(std::uint64_t n) noexcept {
  while (n >= 10 && n % 10 == 0) n /= 10;
  // 100 shrinks to 1 and passes; 20 stops at 2 and fails, as does 0.
  return n == 1;
}

std::chrono::nanoseconds Now() noexcept { return std::chrono::steady_clock::now().time_since_epoch(); }

}  // namespace

ShmTopicBreak::ShmTopicBreak(std::chrono::milliseconds interval)
    : m_interval(interval), m_unusable(std::make_unique<common::RepeatingCondition>()) {}

ShmTopicBreak::~ShmTopicBreak() = default;

void ShmTopicBreak::ReportWritten() noexcept { m_unusable->Seen(Now()); }

std::optional<std::string> ShmTopicBreak::StillUnusable() {
  // A shorter break is not even counted as seen; m_logged plays no part, so a long break can be
  // reported though its start was not.
  if (!m_broken || Lasted() < kUnusableAfter) return std::nullopt;
  const auto report = m_unusable->Seen(Now());
  if (report.line == common::RepeatingCondition::Line::kNone) return std::nullopt;
  m_unusableSaid = true;
  return common::RepeatNote(report);
}

std::optional<std::string> ShmTopicBreak::UsableAgain() {
  if (!m_unusable->Active()) return std::nullopt;
  const auto report = m_unusable->Cleared(Now());
  if (report.line != common::RepeatingCondition::Line::kEnded) return std::nullopt;
  // A spell whose only line was a break's own report ended with that break's attach again, which
  // said so.
  if (!std::exchange(m_unusableSaid, false)) return std::nullopt;
  return common::EndNote(report);
}

std::string ShmTopicBreak::CountNote() const {
  return m_breaks > 1 ? fmt::format(" ({} breaks of this endpoint so far)", m_breaks) : std::string();
}

bool ShmTopicBreak::Note(std::uint32_t kind) noexcept {
  // The modulo keeps the shift within 32 bits; kinds 32 apart would share a bit.
  const std::uint32_t bit = 1U << (kind % 32);
  if (!m_logged || (m_kindsNoted & bit) != 0) return false;
  m_kindsNoted |= bit;
  return true;
}

void ShmTopicBreak::Begin(std::chrono::steady_clock::time_point now) noexcept {
  m_broken = true;
  m_started = now;
  ++m_breaks;
  // Breaks 2 to 9 leave this false, so Note refuses every kind until the tenth.
  m_logged = IsDecade(m_breaks);
  m_kindsNoted = 0;
}

}  // namespace vorn::common::shmif
