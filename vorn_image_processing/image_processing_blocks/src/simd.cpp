/*
 * Finds the best vector level from the CPU's feature flags once, on first use, and keeps an
 * optional override in one atomic integer. Readers take the override if one was stored and the
 * detected level otherwise.
 */
#include "vorn/image_processing/simd.hpp"

#include <atomic>

namespace vorn::image_processing {

namespace {

SimdLevel Detect() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // Widest first: a CPU with AVX-512F normally reports AVX2 too and would stop at the lower level.
  if (__builtin_cpu_supports("avx512f")) return SimdLevel::kAvx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdLevel::kAvx2;
#endif
  return SimdLevel::kPortable;
}

constexpr int kNotChosen = -1;
std::atomic<int> g_chosen{kNotChosen};  // constant-initialised: usable from any static initialiser

}  // namespace

SimdLevel DetectedSimdLevel() noexcept {
  static const SimdLevel detected = Detect();
  return detected;
}

SimdLevel ActiveSimdLevel() noexcept {
  const int chosen = g_chosen.load(std::memory_order_relaxed);
  return chosen == kNotChosen ? DetectedSimdLevel() : static_cast<SimdLevel>(chosen);
}

SimdLevel SetSimdLevel(SimdLevel level) noexcept {
  const SimdLevel detected = DetectedSimdLevel();
  // Asking for kAvx512 (2) where kAvx2 (1) was detected stores and returns kAvx2.
  const SimdLevel capped = static_cast<int>(level) > static_cast<int>(detected) ? detected : level;
  g_chosen.store(static_cast<int>(capped), std::memory_order_relaxed);
  return capped;
}

const char* to_string(SimdLevel level) noexcept {
  switch (level) {
    case SimdLevel::kAvx512: return "avx512";
    case SimdLevel::kAvx2: return "avx2";
    case SimdLevel::kPortable: break;
  }
  return "portable";
}

}  // namespace vorn::image_processing
