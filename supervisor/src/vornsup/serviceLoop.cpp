#include "vornsup/serviceLoop.hpp"

#include "skolt/repeatingCondition.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vorn::app {

namespace {

using common::shmif::kZarnLoopUnits;
using common::shmif::ZarnLoopMetric;
using common::shmif::ZarnLoopUnit;

std::string_view Name(const ZarnLoopUnit& unit) {
  return std::string_view(unit.name, ::strnlen(unit.name, sizeof(unit.name)));
}

std::uint32_t Listed(const ZarnLoopMetric& record) { return std::min(record.unit_count, kZarnLoopUnits); }

// Whether `now`'s counts moved on from `before`'s: a unit's passes grew, or the units are others (the
// threads started again).
// Whether the record has a loop to judge: the library's threads run, and there are some.
bool HasLoop(const ZarnLoopMetric& record) { return record.running != 0 && record.unit_count != 0; }

bool Progressed(const ZarnLoopMetric& before, const ZarnLoopMetric& now) {
  if (!HasLoop(now)) return true;  // no loop to judge
  if (!HasLoop(before) || Listed(before) != Listed(now)) return true;
  for (std::uint32_t i = 0; i < Listed(now); ++i) {
    if (Name(before.units[i]) != Name(now.units[i]) || now.units[i].passes != before.units[i].passes) return true;
  }
  return false;
}

}  // namespace

void ServiceLoop::Start(Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  m_started = true;
  m_any = false;
  m_last = ZarnLoopMetric{};
  m_lastAt = now;
  m_progressAt = now;
}

void ServiceLoop::Stop() {
  std::lock_guard lock(m_mutex);
  m_started = false;
  m_any = false;
}

void ServiceLoop::Received(const ZarnLoopMetric& record, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  if (!m_started) return;
  // The first record shows progress only when the loop is not running: its counts have nothing to
  // be compared with, and a held loop's first record must not pass for a running one.
  if (m_any ? Progressed(m_last, record) : !HasLoop(record)) m_progressAt = now;
  m_last = record;
  m_lastAt = now;
  m_any = true;
}

ServiceLoop::Sight ServiceLoop::Look(Clock::time_point now) const {
  std::lock_guard lock(m_mutex);
  Sight sight;
  sight.started = m_started;
  if (!m_started) return sight;
  const auto since = [now](Clock::time_point at) { return now > at ? now - at : Clock::duration::zero(); };
  sight.withoutProgress = since(m_progressAt);
  if (!m_any) return sight;
  sight.sinceRecord = since(m_lastAt);
  sight.running = m_last.running != 0;
  if (*sight.sinceRecord > kFreshFor || !HasLoop(m_last)) return sight;
  sight.fsControllerSilent = m_last.fs_controller_silent != 0;
  sight.hespControllerSilent = m_last.hesp_controller_silent != 0;
  sight.fsAnswerlessShare = m_last.fs_answerless_share;
  for (std::uint32_t i = 0; i < Listed(m_last); ++i) {
    const ZarnLoopUnit& unit = m_last.units[i];
    if (unit.stalled == 0) continue;
    ++sight.unitsStalled;
    if (!sight.stalledText.empty()) sight.stalledText += ", ";
    sight.stalledText += std::string(Name(unit));
    sight.stalledText += unit.ended != 0 ? " (its thread ended)"
                                         : " for " + common::SecondsText(std::chrono::milliseconds(unit.without_pass_ms));
  }
  // Units past the record's list are counted, not named.
  if (m_last.units_stalled > sight.unitsStalled) sight.unitsStalled = m_last.units_stalled;
  return sight;
}

}  // namespace vorn::app
