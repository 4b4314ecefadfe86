// The vector instruction set the per-pixel kernels of the image-processing blocks use (noise
// removal, centroid sums, the N-brightest pre-selection), chosen at run time for the CPU: AVX-512
// (AVX512F) where present, else AVX2 with FMA, else the portable build (SSE2 on x86-64). Every level
// gives the same results bit for bit: the kernels perform the same double-precision operations in
// the same order (the library is built without fused multiply-add contraction; a kernel fuses a
// multiply-add by hand only where the product is exact, so that both forms round alike).
//
// Threads: the active level is one process-wide atomic, read once per kernel call. SetSimdLevel is
// meant for tests and benchmarks that compare the levels; it never selects more than the CPU offers.
#pragma once

namespace vorn::image_processing {

enum class SimdLevel { kPortable = 0, kAvx2 = 1, kAvx512 = 2 };

// The best level the CPU offers.
SimdLevel DetectedSimdLevel() noexcept;
// The level the kernels use: the detected one unless SetSimdLevel chose a lower one.
SimdLevel ActiveSimdLevel() noexcept;
// Selects a level, capped at the detected one; returns the level now active.
SimdLevel SetSimdLevel(SimdLevel level) noexcept;

const char* to_string(SimdLevel level) noexcept;

}  // namespace vorn::image_processing
