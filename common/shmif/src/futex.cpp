#include "shmif/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace vorn::common::shmif {

FutexWaitResult FutexWait(std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds timeout) noexcept {
  const long long ns = timeout.count() > 0 ? timeout.count() : 0;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
  ts.tv_nsec = static_cast<long>(((ns / 1000LL) % 1000000LL) * 1000LL);
  const long r = syscall(SYS_futex, word, FUTEX_WAIT, expected, &ts, nullptr, 0);
  if (r == 0) return FutexWaitResult::kWoken;
  switch (errno) {
    case EAGAIN:
      return FutexWaitResult::kValueChanged;
    case ETIMEDOUT:
      return FutexWaitResult::kTimedOut;
    case EINTR:
      return FutexWaitResult::kInterrupted;
    default:
      // EFAULT/EINVAL cannot happen on a mapped, aligned word; report it like a spurious wake so
      // that the caller checks its condition and its deadline again.
      return FutexWaitResult::kWoken;
  }
}

int FutexWake(std::uint32_t* word, int count) noexcept {
  return static_cast<int>(syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0));
}

void AdvanceAndWake(std::uint32_t* word, int count) noexcept {
  std::atomic_ref<std::uint32_t>(*word).fetch_add(1);
  FutexWake(word, count);
}

}  // namespace vorn::common::shmif
