// The plain read pass over a raw frame that the image-processing benchmarks measure beside their
// subject: every 16-bit value added into two vector accumulators, so that the pass runs at the speed
// of the loads and nothing else (the memory bound of anything that looks at every value once).
#pragma once

#include <benchmark/benchmark.h>

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace vorn::bench {

// frame: 16-byte aligned, n a multiple of 16.
inline void ReadPass(const std::uint16_t* frame, std::size_t n) {
  __m128i a0 = _mm_setzero_si128(), a1 = a0;
  const auto* p = reinterpret_cast<const __m128i*>(frame);
  for (std::size_t i = 0; i < n / 8; i += 2) {
    a0 = _mm_add_epi16(a0, _mm_load_si128(p + i));
    a1 = _mm_add_epi16(a1, _mm_load_si128(p + i + 1));
  }
  benchmark::DoNotOptimize(a0);
  benchmark::DoNotOptimize(a1);
}

}  // namespace vorn::bench
