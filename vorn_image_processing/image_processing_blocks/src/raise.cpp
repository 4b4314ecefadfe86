#include "vorn/image_processing/raise.hpp"

namespace vorn::image_processing {
namespace {
// The CallerLogsFailures alive on this thread.
thread_local int t_callerLogs = 0;
}  // namespace

bool FailuresLoggedWhereRaised() noexcept { return t_callerLogs == 0; }

CallerLogsFailures::CallerLogsFailures() noexcept { ++t_callerLogs; }

CallerLogsFailures::~CallerLogsFailures() { --t_callerLogs; }

}  // namespace vorn::image_processing
