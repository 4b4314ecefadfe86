#include "calibrationKernels.hpp"

#include "vorn/image_processing/simd.hpp"
#include "vorn/image_processing/simdIntrinsics.hpp"

#include <cstring>

namespace vorn::image_processing::detail {

namespace {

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
  const std::uint16_t* base;
  const Index* index;
  std::uint16_t operator[](std::size_t k) const noexcept { return base[index[k]]; }
};

template <class Values>
void Portable(const Values& values, const float* __restrict bias, const float* __restrict reciprocal,
              float* __restrict out, std::size_t n, double dynamic_bias) noexcept {
  // Gathered values are collected in blocks first, so that the arithmetic runs on contiguous
  // values and vectorises.
  constexpr std::size_t kBlock = 64;
  std::uint16_t block[kBlock];
  for (std::size_t k0 = 0; k0 < n; k0 += kBlock) {
    const std::size_t m = n - k0 < kBlock ? n - k0 : kBlock;
    for (std::size_t k = 0; k < m; ++k) block[k] = values[k0 + k];
    for (std::size_t k = 0; k < m; ++k) {
      out[k0 + k] = Calibrated(static_cast<double>(block[k]), bias[k0 + k], reciprocal[k0 + k], dynamic_bias);
    }
  }
}

#if defined(VORN_IP_X86)

// Four gathered values in one 64-bit word, lowest index first.
template <class Index>
inline __attribute__((always_inline)) long long Pack4(const std::uint16_t* base, const Index* index) noexcept {
  if constexpr (sizeof(Index) == 2) {
    // The four 16-bit offsets in one load.
    std::uint64_t i;
    std::memcpy(&i, index, sizeof i);
    return static_cast<long long>(static_cast<std::uint64_t>(base[i & 0xffff]) |
                                  static_cast<std::uint64_t>(base[(i >> 16) & 0xffff]) << 16 |
                                  static_cast<std::uint64_t>(base[(i >> 32) & 0xffff]) << 32 |
                                  static_cast<std::uint64_t>(base[i >> 48]) << 48);
  } else {
    return static_cast<long long>(static_cast<std::uint64_t>(base[index[0]]) |
                                  static_cast<std::uint64_t>(base[index[1]]) << 16 |
                                  static_cast<std::uint64_t>(base[index[2]]) << 32 |
                                  static_cast<std::uint64_t>(base[index[3]]) << 48);
  }
}

// Gathers m values into block (16-bit offsets read four at a time).
template <class Index>
inline __attribute__((always_inline)) void GatherBlock(const std::uint16_t* __restrict base,
                                                       const Index* __restrict index, std::uint16_t* __restrict block,
                                                       std::size_t m) noexcept {
  std::size_t k = 0;
  if constexpr (sizeof(Index) == 2) {
    for (; k + 4 <= m; k += 4) {
      std::uint64_t i;
      std::memcpy(&i, index + k, sizeof i);
      block[k] = base[i & 0xffff];
      block[k + 1] = base[(i >> 16) & 0xffff];
      block[k + 2] = base[(i >> 32) & 0xffff];
      block[k + 3] = base[i >> 48];
    }
  }
  for (; k < m; ++k) block[k] = base[index[k]];
}

// Eight values (16-bit lanes of v) calibrated into out[0..8).
__attribute__((target("avx2"))) inline void Calibrate8(__m128i v, const float* bias, const float* reciprocal,
                                                       float* out, __m256d dynamic_bias) noexcept {
  const __m256i w = _mm256_cvtepu16_epi32(v);
  __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(w));
  __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(w, 1));
  lo = _mm256_sub_pd(_mm256_sub_pd(lo, _mm256_cvtps_pd(_mm_loadu_ps(bias))), dynamic_bias);
  hi = _mm256_sub_pd(_mm256_sub_pd(hi, _mm256_cvtps_pd(_mm_loadu_ps(bias + 4))), dynamic_bias);
  lo = _mm256_mul_pd(lo, _mm256_cvtps_pd(_mm_loadu_ps(reciprocal)));
  hi = _mm256_mul_pd(hi, _mm256_cvtps_pd(_mm_loadu_ps(reciprocal + 4)));
  _mm_storeu_ps(out, _mm256_cvtpd_ps(lo));
  _mm_storeu_ps(out + 4, _mm256_cvtpd_ps(hi));
}

// Sixteen values (16-bit lanes of v) calibrated into out[0..16).
__attribute__((target("avx512f"))) inline void Calibrate16(__m256i v, const float* bias, const float* reciprocal,
                                                           float* out, __m512d dynamic_bias) noexcept {
  const __m512i w = _mm512_cvtepu16_epi32(v);
  __m512d lo = _mm512_cvtepi32_pd(_mm512_castsi512_si256(w));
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
    Calibrate8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values.raw + k)), bias + k, reciprocal + k, out + k, d);
  }
  for (; k < n; ++k) out[k] = Calibrated(values.raw[k], bias[k], reciprocal[k], dynamic_bias);
}

constexpr std::size_t kGatherBlock = 128;

template <class Index>
__attribute__((target("avx2"))) void Avx2(const Gathered<Index>& values, const float* bias, const float* reciprocal,
                                          float* out, std::size_t n, double dynamic_bias) noexcept {
  const __m256d d = _mm256_set1_pd(dynamic_bias);
  alignas(32) std::uint16_t block[kGatherBlock];
  for (std::size_t k0 = 0; k0 < n; k0 += kGatherBlock) {
    const std::size_t m = n - k0 < kGatherBlock ? n - k0 : kGatherBlock;
    GatherBlock(values.base, values.index + k0, block, m);
    std::size_t k = 0;
    for (; k + 8 <= m; k += 8) {
      Calibrate8(_mm_load_si128(reinterpret_cast<const __m128i*>(block + k)), bias + k0 + k, reciprocal + k0 + k,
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
    Calibrate16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values.raw + k)), bias + k, reciprocal + k,
                out + k, d);
  }
  for (; k < n; ++k) out[k] = Calibrated(values.raw[k], bias[k], reciprocal[k], dynamic_bias);
}

template <class Index>
__attribute__((target("avx512f"))) void Avx512(const Gathered<Index>& values, const float* bias,
                                               const float* reciprocal, float* out, std::size_t n,
                                               double dynamic_bias) noexcept {
  const __m512d d = _mm512_set1_pd(dynamic_bias);
  alignas(32) std::uint16_t block[kGatherBlock];
  for (std::size_t k0 = 0; k0 < n; k0 += kGatherBlock) {
    const std::size_t m = n - k0 < kGatherBlock ? n - k0 : kGatherBlock;
    GatherBlock(values.base, values.index + k0, block, m);
    std::size_t k = 0;
    for (; k + 16 <= m; k += 16) {
      Calibrate16(_mm256_load_si256(reinterpret_cast<const __m256i*>(block + k)), bias + k0 + k, reciprocal + k0 + k,
                  out + k0 + k, d);
    }
    for (; k < m; ++k) out[k0 + k] = Calibrated(block[k], bias[k0 + k], reciprocal[k0 + k], dynamic_bias);
  }
}

#endif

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

void CalibrateRow(const std::uint16_t* raw, const float* bias, const float* reciprocal_flat, float* out,
                  std::size_t n, double dynamic_bias) noexcept {
  Dispatch(Contiguous{raw}, bias, reciprocal_flat, out, n, dynamic_bias);
}

void CalibrateGatheredRow(const std::uint16_t* base, const std::uint16_t* index, const float* bias,
                          const float* reciprocal_flat, float* out, std::size_t n, double dynamic_bias) noexcept {
  Dispatch(Gathered<std::uint16_t>{base, index}, bias, reciprocal_flat, out, n, dynamic_bias);
}

void CalibrateGatheredRow(const std::uint16_t* base, const std::uint32_t* index, const float* bias,
                          const float* reciprocal_flat, float* out, std::size_t n, double dynamic_bias) noexcept {
  Dispatch(Gathered<std::uint32_t>{base, index}, bias, reciprocal_flat, out, n, dynamic_bias);
}

}  // namespace vorn::image_processing::detail
