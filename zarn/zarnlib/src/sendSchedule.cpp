/*
 * Waits for a send instant while staying open to news, sleeping for the long part and spinning for
 * the last stretch, and logs commands left unsent at a stop.
 */
#include "zarnlib/sendSchedule.hpp"

#include "skolt/boundedLine.hpp"

#include <chrono>

namespace vorn::zarn {

void UnsentAtStopCommands::Log(const char* unit, const char* what, std::uint64_t unsent) const {
  VORN_LOG_BOUNDED_INFO("{}: {} {} waiting for their instants were not sent: the unit stopped ({} so far)", unit, unsent,
                        what, Total());
}

bool WaitForInstantOrNews(const Thread& thread, common::WaitSynchronizer& news, const hirlo::Hirlo::time_point& instant,
                          const hirlo::TimeBase& base) {
  const common::RunFlag& running = thread.GetRunningFlag();
  if (thread.IsBusy() || thread.GetSpinMargin().count() == 0) return news.WaitUntil(instant, base, running);
  const hirlo::Hirlo::time_point wake = instant - thread.GetSpinMargin();
  // With a 50 us margin, sleep ends 50 us early; if that point has passed, only the spin remains.
  if (std::chrono::steady_clock::now().time_since_epoch().count() < hirlo::Hirlo::MonotonicAt(wake, base)) {
    if (!news.WaitUntil(wake, base, running)) return false;
    // News ends the wait before the spin.
    if (news.IsAnyFlagReady()) return true;
  }
  return news.SpinUntil(instant, base, running);
}

}  // namespace vorn::zarn
