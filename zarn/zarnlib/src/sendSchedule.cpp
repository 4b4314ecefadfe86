#include "zarnlib/sendSchedule.hpp"

namespace vorn::zarn {

bool WaitForInstantOrNews(const Thread& thread, common::WaitSynchronizer& news, const hirlo::Hirlo::time_point& instant) {
  const common::RunFlag& running = thread.GetRunningFlag();
  if (thread.IsBusy() || thread.GetSpinMargin().count() == 0) return news.WaitUntil(instant, running);
  const hirlo::Hirlo::time_point wake = instant - thread.GetSpinMargin();
  if (hirlo::Hirlo::now() < wake) {
    if (!news.WaitUntil(wake, running)) return false;
    if (news.IsAnyFlagReady()) return true;
  }
  return news.SpinUntil(instant, running);
}

}  // namespace vorn::zarn
