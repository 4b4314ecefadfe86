/*
 * Turns rows of 16-bit raw values into calibrated floats: bias and dynamic bias are subtracted,
 * and the result is multiplied by the reciprocal flat. The entry points wrap the source as
 * contiguous or as gathered through an index table, and Dispatch hands it to the kernel for the
 * active vector level. Gathered values are first collected into a small block on the stack, so
 * that the same arithmetic runs on contiguous numbers. Each kernel has to repeat the operations of
 * Calibrated in the same order, or the levels would no longer agree bit for bit.
 */
#include "calibrationKernels.hpp"

#include "vorn/image_processing/simd.hpp"
#include "vorn/image_processing/simdIntrinsics.hpp"

namespace vorn::image_processing::detail {

namespace {

// The reference for the vector kernels, which also use it for their tails. With value 1100, bias
// 100, dynamic bias 10 and reciprocal 0.5 it gives (1100 - 100 - 10) * 0.5 = 495. Adding the two
// biases first could round differently, so the two subtractions stay separate. Only the final
// result is rounded to float.
inline float Calibrated(double value, float bias, float reciprocal, double dynamic_bias) noexcept {
  return static_cast<float>((value - static_cast<double>(bias) - dynamic_bias) * static_cast<double>(reciprocal));
}

// The value of pixel k: raw[k] contiguous, or base[index[k]].
struct Contiguous {
  const std::uint16_t* raw;
  std::uint16_t operator[](std::size_t k) const noexcept { return raw[k]; }
};
template <class Index>
struct Gathered {
  // Neither pointer is owned and no index is checked, so base has to reach past the largest index
  // in the row.
  const std::uint16_t* base;
  const Index* index;
  std::uint16_t operator[](std::size_t k) const noexcept { return base[index[k]]; }
};

// Values per gathered block: small enough that the calibration of one block overlaps with the
// gather of the next in the out-of-order window (the gather is bound by its loads and stores, the
// calibration by its conversions), large enough that the call per block costs little.
constexpr std::size_t kGatherBlock = 64;

// Gathers m values into block, each widened to 32 bits (so that the calibration converts them to
// double straight away). Scalar on purpose: one index load, one value load and one store per value
// is the cheapest gather on the machines measured (the vectoriser's emulated gather and the
// hardware gather are both slower), hence kept out of the vectoriser's reach and unrolled by hand.
template <class Index>
__attribute__((noinline, optimize("no-tree-vectorize"))) void GatherBlock(const std::uint16_t* __restrict base,
                                                                          const Index* __restrict index,
                                                                          std::int32_t* __restrict block,
                                                                          std::size_t m) noexcept {
  std::size_t k = 0;
  // Written as k + 4 <= m because m - 4 would wrap around for an m below 4. With m = 10, two
  // rounds take 8 values and the loop below takes the other 2.
  for (; k + 4 <= m; k += 4) {
    const std::int32_t a = base[index[k]], b = base[index[k + 1]], c = base[index[k + 2]], d = base[index[k + 3]];
    block[k] = a;
    block[k + 1] = b;
    block[k + 2] = c;
    block[k + 3] = d;
  }
  for (; k < m; ++k) block[k] = base[index[k]];
}

// GatherBlock for a whole block: the count known at compile time, no tail.
template <class Index>
__attribute__((noinline, optimize("no-tree-vectorize"))) void GatherWholeBlock(const std::uint16_t* __restrict base,
                                                                               const Index* __restrict index,
                                                                               std::int32_t* __restrict block) noexcept {
  // Needs kGatherBlock to be a multiple of 4, and index must have that many entries left. The
  // vector loops over a block need a multiple of 8 and of 16 in the same way.
  for (std::size_t k = 0; k < kGatherBlock; k += 4) {
    const std::int32_t a = base[index[k]], b = base[index[k + 1]], c = base[index[k + 2]], d = base[index[k + 3]];
    block[k] = a;
    block[k + 1] = b;
    block[k + 2] = c;
    block[k + 3] = d;
  }
}

// The __restrict qualifiers let the compiler vectorise the loop without overlap checks. In return,
// out must not overlap bias or reciprocal.
void Portable(const Contiguous& values, const float* __restrict bias, const float* __restrict reciprocal,
              float* __restrict out, std::size_t n, double dynamic_bias) noexcept {
  for (std::size_t k = 0; k < n; ++k) out[k] = Calibrated(values.raw[k], bias[k], reciprocal[k], dynamic_bias);
}

template <class Index>
void Portable(const Gathered<Index>& values, const float* __restrict bias, const float* __restrict reciprocal,
              float* __restrict out, std::size_t n, double dynamic_bias) noexcept {
  // The values are gathered in blocks first, so that the arithmetic runs on contiguous values and
  // vectorises.
  std::int32_t block[kGatherBlock];
  for (std::size_t k0 = 0; k0 < n; k0 += kGatherBlock) {
    // The last block may be shorter: n = 150 gives blocks of 64, 64 and 22.
    const std::size_t m = n - k0 < kGatherBlock ? n - k0 : kGatherBlock;
    GatherBlock(values.base, values.index + k0, block, m);
    for (std::size_t k = 0; k < m; ++k) {
      out[k0 + k] = Calibrated(static_cast<double>(block[k]), bias[k0 + k], reciprocal[k0 + k], dynamic_bias);
    }
  }
}

#if defined(VORN_IP_X86)

// Eight values (32-bit lanes of w) calibrated into out[0..8).
__attribute__((target("avx2"))) inline void Calibrate8(__m256i w, const float* bias, const float* reciprocal,
                                                       float* out, __m256d dynamic_bias) noexcept {
  // The lanes hold widened 16-bit values, 0 to 65535, so the signed conversion to double is exact.
  // Four doubles fill a register, hence the split into a low and a high half.
  __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(w));
  __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(w, 1));
  // Bias first, then the dynamic bias, then the product, as in Calibrated.
  lo = _mm256_sub_pd(_mm256_sub_pd(lo, _mm256_cvtps_pd(_mm_loadu_ps(bias))), dynamic_bias);
  hi = _mm256_sub_pd(_mm256_sub_pd(hi, _mm256_cvtps_pd(_mm_loadu_ps(bias + 4))), dynamic_bias);
  lo = _mm256_mul_pd(lo, _mm256_cvtps_pd(_mm_loadu_ps(reciprocal)));
  hi = _mm256_mul_pd(hi, _mm256_cvtps_pd(_mm_loadu_ps(reciprocal + 4)));
  _mm_storeu_ps(out, _mm256_cvtpd_ps(lo));
  _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(hi));
}

// Sixteen values (32-bit lanes of w) calibrated into out[0..16).
__attribute__((target("avx512f"))) inline void Calibrate16(__m512i w, const float* bias, const float* reciprocal,
                                                           float* out, __m512d dynamic_bias) noexcept {
  __m512d lo = _mm512_cvtepi32_pd(_mm512_castsi512_si256(w));
  // This form of the extraction belongs to AVX512F itself, whereas the one for 32-bit lanes needs
  // AVX512DQ, which the detection does not ask for.
  __m512d hi = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(w, 1));
  lo = _mm512_sub_pd(_mm512_sub_pd(lo, _mm512_cvtps_pd(_mm256_loadu_ps(bias))), dynamic_bias);
  hi = _mm512_sub_pd(_mm512_sub_pd(hi, _mm512_cvtps_pd(_mm256_loadu_ps(bias + 8))), dynamic_bias);
  lo = _mm512_mul_pd(lo, _mm512_cvtps_pd(_mm256_loadu_ps(reciprocal)));
  hi = _mm512_mul_pd(hi, _mm512_cvtps_pd(_mm256_loadu_ps(reciprocal + 8)));
  _mm256_storeu_ps(out, _mm512_cvtpd_ps(lo));
  _mm256_storeu_ps(out + 8, _mm512_cvtpd_ps(hi));
}

__attribute__((target("avx2"))) void Avx2(const Contiguous& values, const float* bias, const float* reciprocal,
                                          float* out, std::size_t n, double dynamic_bias) noexcept {
  const __m256d d = _mm256_set1_pd(dynamic_bias);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    // Loads exactly 8 values of 16 bits, so together with the loop's bound nothing past the row is
    // read. The load is unaligned because a row may start at any column.
    Calibrate8(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values.raw + k))), bias + k,
               reciprocal + k, out + k, d);
  }
  // The scalar formula gives what a vector lane would, so a pixel's result does not depend on
  // whether it falls into the tail. For n = 20 the vectors take 16 values and this loop 4.
  for (; k < n; ++k) out[k] = Calibrated(values.raw[k], bias[k], reciprocal[k], dynamic_bias);
}

template <class Index>
__attribute__((target("avx2"))) void Avx2(const Gathered<Index>& values, const float* bias, const float* reciprocal,
                                          float* out, std::size_t n, double dynamic_bias) noexcept {
  const __m256d d = _mm256_set1_pd(dynamic_bias);
  // The aligned loads below fault on an address that is not a multiple of their width. At 64
  // bytes, each step of 8 values, 32 bytes, stays aligned.
  alignas(64) std::int32_t block[kGatherBlock];
  std::size_t k0 = 0;
  for (; k0 + kGatherBlock <= n; k0 += kGatherBlock) {
    GatherWholeBlock(values.base, values.index + k0, block);
    for (std::size_t k = 0; k < kGatherBlock; k += 8) {
      Calibrate8(_mm256_load_si256(reinterpret_cast<const __m256i*>(block + k)), bias + k0 + k, reciprocal + k0 + k,
                 out + k0 + k, d);
    }
  }
  // With n = 150 two whole blocks are done, k0 is 128 and m is 22: two vectors of 8 and then 6
  // single values. Entries of the block from m on are left over from the block before, so neither
  // loop may go past m.
  if (k0 < n) {
    const std::size_t m = n - k0;
    GatherBlock(values.base, values.index + k0, block, m);
    std::size_t k = 0;
    for (; k + 8 <= m; k += 8) {
      Calibrate8(_mm256_load_si256(reinterpret_cast<const __m256i*>(block + k)), bias + k0 + k, reciprocal + k0 + k,
                 out + k0 + k, d);
    }
    for (; k < m; ++k) out[k0 + k] = Calibrated(block[k], bias[k0 + k], reciprocal[k0 + k], dynamic_bias);
  }
}

__attribute__((target("avx512f"))) void Avx512(const Contiguous& values, const float* bias, const float* reciprocal,
                                               float* out, std::size_t n, double dynamic_bias) noexcept {
  const __m512d d = _mm512_set1_pd(dynamic_bias);
  std::size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    // Sixteen 16-bit values fill 256 bits and widen to one 512-bit register.
    Calibrate16(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values.raw + k))), bias + k,
                reciprocal + k, out + k, d);
  }
  for (; k < n; ++k) out[k] = Calibrated(values.raw[k], bias[k], reciprocal[k], dynamic_bias);
}

template <class Index>
__attribute__((target("avx512f"))) void Avx512(const Gathered<Index>& values, const float* bias,
                                               const float* reciprocal, float* out, std::size_t n,
                                               double dynamic_bias) noexcept {
  const __m512d d = _mm512_set1_pd(dynamic_bias);
  alignas(64) std::int32_t block[kGatherBlock];
  std::size_t k0 = 0;
  for (; k0 + kGatherBlock <= n; k0 += kGatherBlock) {
    GatherWholeBlock(values.base, values.index + k0, block);
    for (std::size_t k = 0; k < kGatherBlock; k += 16) {
      // Sixteen 32-bit values are 64 bytes, so each load begins on a multiple of the block's
      // 64-byte alignment.
      Calibrate16(_mm512_load_si512(block + k), bias + k0 + k, reciprocal + k0 + k, out + k0 + k, d);
    }
  }
  // For m = 22 one vector takes 16 values and the scalar loop the remaining 6, where the AVX2
  // kernel leaves the same 6 after two vectors.
  if (k0 < n) {
    const std::size_t m = n - k0;
    GatherBlock(values.base, values.index + k0, block, m);
    std::size_t k = 0;
    for (; k + 16 <= m; k += 16) {
      Calibrate16(_mm512_load_si512(block + k), bias + k0 + k, reciprocal + k0 + k, out + k0 + k, d);
    }
    for (; k < m; ++k) out[k0 + k] = Calibrated(block[k], bias[k0 + k], reciprocal[k0 + k], dynamic_bias);
  }
}

#endif

// The type of values selects the contiguous or the gathered overload, and the active level selects
// the kernel. The level is read once per row, so a change made meanwhile cannot mix kernels within
// a row. The AVX kernels are reached only through this switch, which keeps their instructions away
// from CPUs that lack them.
template <class Values>
void Dispatch(const Values& values, const float* bias, const float* reciprocal, float* out, std::size_t n,
              double dynamic_bias) noexcept {
#if defined(VORN_IP_X86)
  switch (ActiveSimdLevel()) {
    case SimdLevel::kAvx512: return Avx512(values, bias, reciprocal, out, n, dynamic_bias);
    case SimdLevel::kAvx2: return Avx2(values, bias, reciprocal, out, n, dynamic_bias);
    case SimdLevel::kPortable: break;
  }
#endif
  Portable(values, bias, reciprocal, out, n, dynamic_bias);
}

}  // namespace

// bias, reciprocal_flat and out are indexed like raw, from the row's first pixel, and each must
// hold n values. With n = 0 nothing is read or written.
void CalibrateRow(const std::uint16_t* raw, const float* bias, const float* reciprocal_flat, float* out, std::size_t n,
                  double dynamic_bias) noexcept {
  Dispatch(Contiguous{raw}, bias, reciprocal_flat, out, n, dynamic_bias);
}

// A 16-bit index reaches only the first 65536 values from base; a source spread wider needs the
// 32-bit overload.
void CalibrateGatheredRow(const std::uint16_t* base, const std::uint16_t* index, const float* bias,
                          const float* reciprocal_flat, float* out, std::size_t n, double dynamic_bias) noexcept {
  Dispatch(Gathered<std::uint16_t>{base, index}, bias, reciprocal_flat, out, n, dynamic_bias);
}

// Differs from the 16-bit overload only in the width of the index; bias, flat and output are still
// read and written in order and only the raw values are looked up.
void CalibrateGatheredRow(const std::uint16_t* base, const std::uint32_t* index, const float* bias,
                          const float* reciprocal_flat, float* out, std::size_t n, double dynamic_bias) noexcept {
  Dispatch(Gathered<std::uint32_t>{base, index}, bias, reciprocal_flat, out, n, dynamic_bias);
}

}  // namespace vorn::image_processing::detail
