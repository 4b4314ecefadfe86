#include "skolt/descriptorLimit.hpp"

#include <sys/resource.h>

#include <atomic>
#include <mutex>

namespace vorn::common {

namespace {

// The limit before the raise; written once, before `raised` is set, and only read after.
rlimit g_starting{};
std::atomic<bool> g_raised{false};

}  // namespace

std::size_t RaiseDescriptorLimit() {
  static std::once_flag once;
  static std::size_t inEffect = 1024;
  std::call_once(once, [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    if (r.rlim_cur < r.rlim_max) {
      rlimit raised = r;
      raised.rlim_cur = r.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
        g_starting = r;
        g_raised.store(true, std::memory_order_release);
        r = raised;
      }
    }
    inEffect = r.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(r.rlim_cur);
  });
  return inEffect;
}

void RestoreStartingDescriptorLimit() noexcept {
  if (!g_raised.load(std::memory_order_acquire)) return;
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  // The hard limit stays as it is now (it can only have been lowered since).
  rlimit starting = g_starting;
  starting.rlim_max = now.rlim_max;
  if (starting.rlim_cur > starting.rlim_max) starting.rlim_cur = starting.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &starting);
}

}  // namespace vorn::common
