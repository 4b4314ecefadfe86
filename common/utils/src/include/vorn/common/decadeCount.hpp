// The counts at which a fault that repeats at a stream's rate is logged again: 1, 10, 100, ...
// A thread counts its failures and logs only when IsDecadeCount(count), so that a destination or a
// task that keeps failing costs a handful of lines, not one per sample.
#pragma once

#include <cstdint>

namespace vorn::common {

constexpr bool IsDecadeCount(std::uint64_t n) noexcept {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}

static_assert(IsDecadeCount(1) && IsDecadeCount(10) && IsDecadeCount(1000) && !IsDecadeCount(0) &&
              !IsDecadeCount(2) && !IsDecadeCount(20) && !IsDecadeCount(110));

}  // namespace vorn::common
