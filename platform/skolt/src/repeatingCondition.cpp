#include "skolt/repeatingCondition.hpp"

#include <fmt/format.h>

namespace vorn::common {

RepeatingCondition::Report RepeatingCondition::Write(Line line, std::chrono::nanoseconds now) noexcept {
  const Report report{line, m_sinceLine, m_anyLine ? now - m_lastLine : std::chrono::nanoseconds{0}};
  m_sinceLine = 0;
  m_lastLine = now;
  m_anyLine = true;
  return report;
}

RepeatingCondition::Report RepeatingCondition::Seen(std::chrono::nanoseconds now) noexcept {
  // One writer: a plain load and store, no locked instruction.
  m_total.store(m_total.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  ++m_sinceLine;
  m_lastSeen = now;
  if (!m_active) {
    m_active = true;
    m_announced = false;
  }
  const bool due = !m_anyLine || now - m_lastLine >= m_interval;
  if (!due) return Report{};
  const Line line = m_announced ? Line::kRepeated : Line::kStarted;
  m_announced = true;
  return Write(line, now);
}

RepeatingCondition::Report RepeatingCondition::Cleared(std::chrono::nanoseconds now) noexcept {
  if (!m_active || now - m_lastSeen < m_hold) return Report{};
  m_active = false;
  if (!m_announced) return Report{};
  m_announced = false;
  return Write(Line::kEnded, now);
}

std::string SecondsText(std::chrono::nanoseconds span) {
  const double s = std::chrono::duration<double>(span).count();
  return s < 10.0 ? fmt::format("{:.1f} s", s) : fmt::format("{:.0f} s", s);
}

namespace {

// "seen 12 times in the last 3.5 s"; a count of 0 (a spell that ends without being seen after its
// line) as what it means: "seen no more since the line 10 s ago".
std::string CountText(const RepeatingCondition::Report& report) {
  if (report.count == 0) return fmt::format("seen no more since the line {} ago", SecondsText(report.since));
  const std::string times = report.count == 1 ? std::string("once") : fmt::format("{} times", report.count);
  return fmt::format("seen {} in the last {}", times, SecondsText(report.since));
}

}  // namespace

std::string RepeatNote(const RepeatingCondition::Report& report) {
  if (report.since.count() == 0 && report.count <= 1) return {};
  return " (" + CountText(report) + ")";
}

std::string EndNote(const RepeatingCondition::Report& report) { return CountText(report); }

}  // namespace vorn::common
