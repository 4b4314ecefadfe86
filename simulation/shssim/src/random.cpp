/*
 * A helper draws the seed inside the thread_local initializer, so callers just ask the accessor
 * and need no setup call.
 */
#include "vorn/common/random.hpp"

#include <cstdint>

namespace vorn::common::random::detail {

namespace {

std::uint32_t SeedFromDevice() {
  std::random_device device("default");
  return static_cast<std::uint32_t>(device());
}

}  // namespace

thread_local std::mt19937 s_random{SeedFromDevice()};

std::mt19937& MersenneTwisterEngine() { return s_random; }

}  // namespace vorn::common::random::detail
