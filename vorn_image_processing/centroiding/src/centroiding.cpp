#include "vorn/image_processing/centroiding.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"
#include "vorn/image_processing/simd.hpp"
#include "vorn/image_processing/simdIntrinsics.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace vorn::image_processing {

namespace {

double CheckedSaturation(double saturation) {
  // Written so that NaN is refused too: clamping with it would let any position through.
  if (!(saturation >= 0.0)) {
    VORN_IP_RAISE(std::invalid_argument, "Centroiding: saturation must be 0 or more, got: {:g}", saturation);
  }
  return saturation;
}

// Sums of one row: flux and flux-weighted column offset, with an optional threshold below which a
// pixel adds nothing (the threshold itself is not subtracted). Eight lanes of partial sums (lane k
// takes the columns x = k mod 8) keep the adds independent; they are combined in a fixed order, so
// a result depends on nothing but the pixel values. Float rows are summed with vector instructions
// of the active SIMD level (SSE2: four register pairs; AVX2: two registers of four; AVX-512: one
// register of eight), every level forming the same double-precision sums in the same lanes; other
// pixel types take the scalar loop with the same lanes and the same result. AVX2 and AVX-512 add
// each moment term with a fused multiply-add: a float pixel times its column offset (below 2^29)
// is exact in double precision, so the fused and the separate forms round to the same sum.
struct RowSums {
  double flux = 0.0;
  double moment = 0.0;
};

// Sums over a region: flux F, Sx = sum of v * dx and Sy = sum of v * dy, accumulated row by row.
struct RegionSums {
  double flux = 0.0;
  double sx = 0.0;
  double sy = 0.0;
};

constexpr std::size_t kLanes = 8;

inline double CombineLanes(const double (&lanes)[kLanes]) {
  return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// The columns from x on, in the lanes x mod 8 (x a multiple of 8).
template <bool kThresholded, class T>
inline __attribute__((always_inline)) RowSums FinishRow(const T* row, std::size_t x, std::size_t n, T threshold,
                                                        double (&flux)[kLanes], double (&moment)[kLanes]) {
  for (std::size_t k = 0; x < n; ++x, ++k) {
    const double v = !kThresholded || row[x] >= threshold ? static_cast<double>(row[x]) : 0.0;
    flux[k] += v;
    moment[k] += v * static_cast<double>(x);
  }
  return {CombineLanes(flux), CombineLanes(moment)};
}

template <bool kThresholded, class T>
RowSums SumRow(const T* row, std::size_t n, T threshold) {
  double flux[kLanes] = {};
  double moment[kLanes] = {};
  for (std::size_t x = 0; x < n; ++x) {
    const double v = !kThresholded || row[x] >= threshold ? static_cast<double>(row[x]) : 0.0;
    flux[x % kLanes] += v;
    moment[x % kLanes] += v * static_cast<double>(x);
  }
  return {CombineLanes(flux), CombineLanes(moment)};
}

#if defined(VORN_IP_X86)
// Eight pixels per step in four SSE2 double pairs, each lane its own chain of adds.
template <bool kThresholded>
inline __attribute__((always_inline)) RowSums SumRowSse2(const float* row, std::size_t n, float threshold) {
  __m128d f0 = _mm_setzero_pd(), f1 = f0, f2 = f0, f3 = f0;
  __m128d m0 = f0, m1 = f0, m2 = f0, m3 = f0;
  __m128d o0 = _mm_setr_pd(0.0, 1.0), o1 = _mm_setr_pd(2.0, 3.0), o2 = _mm_setr_pd(4.0, 5.0),
          o3 = _mm_setr_pd(6.0, 7.0);
  const __m128d step = _mm_set1_pd(8.0);
  const __m128 limit = _mm_set1_ps(threshold);
  std::size_t x = 0;
  for (; x + kLanes <= n; x += kLanes) {
    __m128 a = _mm_loadu_ps(row + x);
    __m128 b = _mm_loadu_ps(row + x + 4);
    if constexpr (kThresholded) {
      a = _mm_and_ps(a, _mm_cmpge_ps(a, limit));  // NaN and values below the threshold become 0
      b = _mm_and_ps(b, _mm_cmpge_ps(b, limit));
    }
    const __m128d d0 = _mm_cvtps_pd(a), d1 = _mm_cvtps_pd(_mm_movehl_ps(a, a));
    const __m128d d2 = _mm_cvtps_pd(b), d3 = _mm_cvtps_pd(_mm_movehl_ps(b, b));
    f0 = _mm_add_pd(f0, d0);
    f1 = _mm_add_pd(f1, d1);
    f2 = _mm_add_pd(f2, d2);
    f3 = _mm_add_pd(f3, d3);
    m0 = _mm_add_pd(m0, _mm_mul_pd(d0, o0));
    m1 = _mm_add_pd(m1, _mm_mul_pd(d1, o1));
    m2 = _mm_add_pd(m2, _mm_mul_pd(d2, o2));
    m3 = _mm_add_pd(m3, _mm_mul_pd(d3, o3));
    o0 = _mm_add_pd(o0, step);
    o1 = _mm_add_pd(o1, step);
    o2 = _mm_add_pd(o2, step);
    o3 = _mm_add_pd(o3, step);
  }
  double flux[kLanes], moment[kLanes];
  _mm_storeu_pd(flux, f0);
  _mm_storeu_pd(flux + 2, f1);
  _mm_storeu_pd(flux + 4, f2);
  _mm_storeu_pd(flux + 6, f3);
  _mm_storeu_pd(moment, m0);
  _mm_storeu_pd(moment + 2, m1);
  _mm_storeu_pd(moment + 4, m2);
  _mm_storeu_pd(moment + 6, m3);
  return FinishRow<kThresholded>(row, x, n, threshold, flux, moment);
}

// CombineLanes in registers, for rows without a tail: lanes 0-3 in lo, 4-7 in hi. Each sum is the
// one CombineLanes forms (a + b and b + a are the same double).
__attribute__((target("avx2"), always_inline)) inline double CombineAvx2(__m256d lo, __m256d hi) {
  const __m256d pairsLo = _mm256_add_pd(lo, _mm256_permute_pd(lo, 0b0101));  // l0+l1, l0+l1, l2+l3, l2+l3
  const __m256d pairsHi = _mm256_add_pd(hi, _mm256_permute_pd(hi, 0b0101));
  const __m128d a = _mm_add_pd(_mm256_castpd256_pd128(pairsLo), _mm256_extractf128_pd(pairsLo, 1));  // (l0+l1)+(l2+l3)
  const __m128d b = _mm_add_pd(_mm256_castpd256_pd128(pairsHi), _mm256_extractf128_pd(pairsHi, 1));  // (l4+l5)+(l6+l7)
  return _mm_cvtsd_f64(_mm_add_sd(a, b));
}

__attribute__((target("avx512f"), always_inline)) inline double CombineAvx512(__m512d lanes) {
  const __m512d pairs = _mm512_add_pd(lanes, _mm512_permute_pd(lanes, 0b01010101));  // l0+l1, l0+l1, l2+l3, ...
  const __m512d quads = _mm512_add_pd(pairs, _mm512_shuffle_f64x2(pairs, pairs, 0b10110001));  // (l0+l1)+(l2+l3) ...
  const __m256d lo = _mm512_castpd512_pd256(quads), hi = _mm512_extractf64x4_pd(quads, 1);
  return _mm_cvtsd_f64(_mm_add_sd(_mm256_castpd256_pd128(lo), _mm256_castpd256_pd128(hi)));
}

// Eight pixels per step in two AVX registers of four lanes.
template <bool kThresholded>
__attribute__((target("avx2,fma"), always_inline)) inline RowSums SumRowAvx2(const float* row, std::size_t n,
                                                                         float threshold) {
  __m256d f0 = _mm256_setzero_pd(), f1 = f0, m0 = f0, m1 = f0;
  __m256d o0 = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0), o1 = _mm256_setr_pd(4.0, 5.0, 6.0, 7.0);
  const __m256d step = _mm256_set1_pd(8.0);
  const __m256 limit = _mm256_set1_ps(threshold);
  std::size_t x = 0;
  for (; x + kLanes <= n; x += kLanes) {
    __m256 a = _mm256_loadu_ps(row + x);
    if constexpr (kThresholded) a = _mm256_and_ps(a, _mm256_cmp_ps(a, limit, _CMP_GE_OQ));
    const __m256d d0 = _mm256_cvtps_pd(_mm256_castps256_ps128(a)), d1 = _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1));
    f0 = _mm256_add_pd(f0, d0);
    f1 = _mm256_add_pd(f1, d1);
    m0 = _mm256_fmadd_pd(d0, o0, m0);
    m1 = _mm256_fmadd_pd(d1, o1, m1);
    o0 = _mm256_add_pd(o0, step);
    o1 = _mm256_add_pd(o1, step);
  }
  if (x == n) return {CombineAvx2(f0, f1), CombineAvx2(m0, m1)};
  double flux[kLanes], moment[kLanes];
  _mm256_storeu_pd(flux, f0);
  _mm256_storeu_pd(flux + 4, f1);
  _mm256_storeu_pd(moment, m0);
  _mm256_storeu_pd(moment + 4, m1);
  return FinishRow<kThresholded>(row, x, n, threshold, flux, moment);
}

// Eight pixels per step in one AVX-512 register of eight lanes.
template <bool kThresholded>
__attribute__((target("avx512f"), always_inline)) inline RowSums SumRowAvx512(const float* row, std::size_t n,
                                                                              float threshold) {
  __m512d f = _mm512_setzero_pd(), m = f;
  __m512d o = _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0);
  const __m512d step = _mm512_set1_pd(8.0);
  const __m256 limit = _mm256_set1_ps(threshold);
  std::size_t x = 0;
  for (; x + kLanes <= n; x += kLanes) {
    __m256 a = _mm256_loadu_ps(row + x);
    if constexpr (kThresholded) a = _mm256_and_ps(a, _mm256_cmp_ps(a, limit, _CMP_GE_OQ));
    const __m512d d = _mm512_cvtps_pd(a);
    f = _mm512_add_pd(f, d);
    m = _mm512_fmadd_pd(d, o, m);
    o = _mm512_add_pd(o, step);
  }
  if (x == n) return {CombineAvx512(f), CombineAvx512(m)};
  double flux[kLanes], moment[kLanes];
  _mm512_storeu_pd(flux, f);
  _mm512_storeu_pd(moment, m);
  return FinishRow<kThresholded>(row, x, n, threshold, flux, moment);
}

// The region's rows, first at first (row stride in pixels), n pixels each.
#define VORN_IP_SUM_REGION(NAME, ROW, TARGET)                                                                        \
  template <bool kThresholded>                                                                                       \
  TARGET RegionSums NAME(const float* first, std::size_t stride, std::size_t rows, std::size_t n, float threshold) { \
    RegionSums s;                                                                                                    \
    for (std::size_t r = 0; r < rows; ++r) {                                                                         \
      const RowSums row = ROW<kThresholded>(first + r * stride, n, threshold);                                       \
      s.flux += row.flux;                                                                                            \
      s.sx += row.moment;                                                                                            \
      s.sy += row.flux * static_cast<double>(r);                                                                     \
    }                                                                                                                \
    return s;                                                                                                        \
  }
VORN_IP_SUM_REGION(SumRegionSse2, SumRowSse2, )
VORN_IP_SUM_REGION(SumRegionAvx2, SumRowAvx2, __attribute__((target("avx2,fma"))))
VORN_IP_SUM_REGION(SumRegionAvx512Rowwise, SumRowAvx512, __attribute__((target("avx512f"))))
#undef VORN_IP_SUM_REGION

// The lanes (flux, moment) of two rows of whole steps of eight pixels, a and b, in one pass: the
// column offsets serve both rows; each lane of each row adds its terms in column order.
// kSteps: the number of steps when known at compile time (n = 8 kSteps), else 0.
template <bool kThresholded, std::size_t kSteps>
__attribute__((target("avx512f"), always_inline)) inline void RowPairLanesAvx512(const float* a, const float* b,
                                                                                 std::size_t n, __m256 limit,
                                                                                 __m512d& fa, __m512d& ma,
                                                                                 __m512d& fb, __m512d& mb) {
  if constexpr (kSteps != 0) n = kSteps * kLanes;
  fa = _mm512_setzero_pd();
  ma = fa;
  fb = fa;
  mb = fa;
  __m512d o = _mm512_setr_pd(0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0);
  const __m512d step = _mm512_set1_pd(8.0);
#pragma GCC unroll 4
  for (std::size_t x = 0; x < n; x += kLanes) {
    __m256 va = _mm256_loadu_ps(a + x);
    __m256 vb = _mm256_loadu_ps(b + x);
    if constexpr (kThresholded) {
      va = _mm256_and_ps(va, _mm256_cmp_ps(va, limit, _CMP_GE_OQ));
      vb = _mm256_and_ps(vb, _mm256_cmp_ps(vb, limit, _CMP_GE_OQ));
    }
    const __m512d da = _mm512_cvtps_pd(va), db = _mm512_cvtps_pd(vb);
    fa = _mm512_add_pd(fa, da);
    fb = _mm512_add_pd(fb, db);
    ma = _mm512_fmadd_pd(da, o, ma);
    mb = _mm512_fmadd_pd(db, o, mb);
    o = _mm512_add_pd(o, step);
  }
}

// Rows of whole steps are taken two at a time, so that the lanes of both rows (flux and moment)
// are combined by one set of shuffles: each sum is still ((l0 + l1) + (l2 + l3)) + ((l4 + l5) +
// (l6 + l7)) of its own row, and the rows are added to the region's sums in row order.
// kSteps as above: regions of the common widths 8 to 32 get their column loop unrolled.
template <bool kThresholded, std::size_t kSteps>
__attribute__((target("avx512f"))) RegionSums SumRegionAvx512Pairs(const float* first, std::size_t stride,
                                                                   std::size_t rows, std::size_t n, float threshold) {
  const __m256 limit = _mm256_set1_ps(threshold);
  const __m512i even = _mm512_setr_epi64(0, 2, 4, 6, 8, 10, 12, 14), odd = _mm512_setr_epi64(1, 3, 5, 7, 9, 11, 13, 15);
  RegionSums s;
  std::size_t r = 0;
  for (; r + 2 <= rows; r += 2) {
    __m512d fa, ma, fb, mb;
    RowPairLanesAvx512<kThresholded, kSteps>(first + r * stride, first + (r + 1) * stride, n, limit, fa, ma, fb, mb);
    // (a0+a1, a2+a3, a4+a5, a6+a7, b0+b1, ...) for the fluxes and for the moments.
    const __m512d f1 = _mm512_add_pd(_mm512_permutex2var_pd(fa, even, fb), _mm512_permutex2var_pd(fa, odd, fb));
    const __m512d m1 = _mm512_add_pd(_mm512_permutex2var_pd(ma, even, mb), _mm512_permutex2var_pd(ma, odd, mb));
    // (fa 0-3, fa 4-7, fb 0-3, fb 4-7, ma 0-3, ma 4-7, mb 0-3, mb 4-7).
    const __m512d q = _mm512_add_pd(_mm512_permutex2var_pd(f1, even, m1), _mm512_permutex2var_pd(f1, odd, m1));
    // (fa, fb, ma, mb).
    const __m256d t = _mm256_add_pd(_mm512_castpd512_pd256(_mm512_permutexvar_pd(even, q)),
                                    _mm512_castpd512_pd256(_mm512_permutexvar_pd(odd, q)));
    alignas(32) double sums[4];
    _mm256_store_pd(sums, t);
    s.flux += sums[0];
    s.sx += sums[2];
    s.sy += sums[0] * static_cast<double>(r);
    s.flux += sums[1];
    s.sx += sums[3];
    s.sy += sums[1] * static_cast<double>(r + 1);
  }
  for (; r < rows; ++r) {
    RowSums row;
    if constexpr (kSteps != 0) {
      // The last row of an odd count, through the same unrolled loop (its lanes taken twice).
      __m512d fa, ma, fb, mb;
      RowPairLanesAvx512<kThresholded, kSteps>(first + r * stride, first + r * stride, n, limit, fa, ma, fb, mb);
      row = {CombineAvx512(fa), CombineAvx512(ma)};
    } else {
      row = SumRowAvx512<kThresholded>(first + r * stride, n, threshold);
    }
    s.flux += row.flux;
    s.sx += row.moment;
    s.sy += row.flux * static_cast<double>(r);
  }
  return s;
}

template <bool kThresholded>
__attribute__((target("avx512f"))) RegionSums SumRegionAvx512(const float* first, std::size_t stride,
                                                              std::size_t rows, std::size_t n, float threshold) {
  switch (n) {
    case 8: return SumRegionAvx512Pairs<kThresholded, 1>(first, stride, rows, n, threshold);
    case 16: return SumRegionAvx512Pairs<kThresholded, 2>(first, stride, rows, n, threshold);
    case 24: return SumRegionAvx512Pairs<kThresholded, 3>(first, stride, rows, n, threshold);
    case 32: return SumRegionAvx512Pairs<kThresholded, 4>(first, stride, rows, n, threshold);
    default: break;
  }
  if (n % kLanes != 0) return SumRegionAvx512Rowwise<kThresholded>(first, stride, rows, n, threshold);
  return SumRegionAvx512Pairs<kThresholded, 0>(first, stride, rows, n, threshold);
}

template <bool kThresholded>
RegionSums SumRegion(const float* first, std::size_t stride, std::size_t rows, std::size_t n, float threshold) {
  switch (ActiveSimdLevel()) {
    case SimdLevel::kAvx512: return SumRegionAvx512<kThresholded>(first, stride, rows, n, threshold);
    case SimdLevel::kAvx2: return SumRegionAvx2<kThresholded>(first, stride, rows, n, threshold);
    case SimdLevel::kPortable: break;
  }
  return SumRegionSse2<kThresholded>(first, stride, rows, n, threshold);
}
#endif

}  // namespace

template <class T>
template <bool kThresholded>
void Centroiding<T>::ComputeWeightedCentre(gsl::span<const T> frame, const Roi& roi, T threshold) {
  if (roi.y_min >= roi.y_max) {
    slope = {};
    return;
  }
  double f = 0.0, sx = 0.0, sy = 0.0;
#if defined(VORN_IP_X86)
  if constexpr (std::is_same_v<T, float>) {
    CheckFrameAndRegion(frame, roi);
    if (roi.x_min < roi.x_max) {
      const RegionSums s = SumRegion<kThresholded>(frame.data() + roi.y_min * img_width + roi.x_min, img_width,
                                                   roi.y_max - roi.y_min, roi.x_max - roi.x_min, threshold);
      f = s.flux;
      sx = s.sx;
      sy = s.sy;
    }
  } else
#endif
  {
    ForEachPixel(frame, roi, [&](const T* row, std::size_t n, double dy) {
      const auto sums = SumRow<kThresholded>(row, n, threshold);
      f += sums.flux;
      sx += sums.moment;
      sy += sums.flux * dy;
    });
  }
  if (f == 0.0) {
    slope = {};
    return;
  }
  Finish(f, sx / f, sy / f, roi);
}

template <class T>
void CentroidingCOG<T>::Compute(gsl::span<const T> frame, const Roi& roi) {
  this->template ComputeWeightedCentre<false>(frame, roi, T{});
}

template <class T>
void CentroidingTSH<T>::Compute(gsl::span<const T> frame, const Roi& roi) {
  this->template ComputeWeightedCentre<true>(frame, roi, threshold);
}

template <class T>
void CentroidingNBR<T>::Compute(gsl::span<const T> frame, const Roi& roi) {
  // Checks come first, so that a refused call leaves the slope alone.
  this->CheckFrameAndRegion(frame, roi);
  const std::size_t count = roi.x_min < roi.x_max && roi.y_min < roi.y_max
                                ? static_cast<std::size_t>(roi.x_max - roi.x_min) * (roi.y_max - roi.y_min)
                                : 0;
  const std::size_t capacity = std::min(m_nbrightest, count);
  m_pixels.resize(capacity);  // grows only when a larger region or N comes
  // One pass keeps the brightest pixels seen so far in a min-heap (dimmest on top): a pixel enters
  // only when it is brighter than the top, which for a spot on a background is rare, so the pass
  // costs about one comparison per pixel. Equal values keep the one visited first; NaN pixels are
  // never among the brightest.
  const auto dimmer = [](const Pixel& a, const Pixel& b) { return a.value > b.value; };
  Pixel* heap = m_pixels.data();
  std::size_t filled = 0;
  double floor = 0.0;  // value on top of the full heap
  this->ForEachPixel(frame, roi, [&](const T* row, std::size_t w, double dy) {
    std::size_t x = 0;
    for (; x < w && filled < capacity; ++x) {
      const double v = static_cast<double>(row[x]);
      if (v != v) continue;
      heap[filled++] = {v, dy, static_cast<double>(x)};
      if (filled == capacity) {
        std::make_heap(heap, heap + capacity, dimmer);
        floor = heap[0].value;
      }
    }
    double top = floor;  // a local copy the compiler can keep in a register
    // Replaces the top with pixel x and sifts it down.
    const auto insert = [&](double v, std::size_t px) {
      std::size_t i = 0;
      for (;;) {
        const std::size_t l = 2 * i + 1;
        if (l >= capacity) break;
        const std::size_t c = l + 1 < capacity && heap[l + 1].value < heap[l].value ? l + 1 : l;
        if (!(heap[c].value < v)) break;
        heap[i] = heap[c];
        i = c;
      }
      heap[i] = {v, dy, static_cast<double>(px)};
      top = heap[0].value;
    };
#if defined(VORN_IP_X86)
    if constexpr (std::is_same_v<T, float>) {
      // Eight pixels at a time are tested against the floor at once; only a group holding a pixel
      // brighter than the floor is looked at pixel by pixel. The floor is a float value, so the
      // comparison in single precision is exact (and false for NaN, as below).
      for (; x + 8 <= w; x += 8) {
        const __m128 floor4 = _mm_set1_ps(static_cast<float>(top));
        const __m128 above = _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(row + x), floor4),
                                       _mm_cmpgt_ps(_mm_loadu_ps(row + x + 4), floor4));
        if (_mm_movemask_ps(above) == 0) continue;
        for (std::size_t k = x; k < x + 8; ++k) {
          const double v = static_cast<double>(row[k]);
          if (v > top) insert(v, k);
        }
      }
    }
#endif
    for (; x < w; ++x) {
      const double v = static_cast<double>(row[x]);
      if (v > top) insert(v, x);
    }
    floor = top;
  });
  const std::size_t n = filled;
  if (n == 0) {
    this->slope = {};
    return;
  }
  // Brightest first: rank 0 is the brightest.
  std::sort(heap, heap + n, dimmer);

  double f = 0.0;
  for (std::size_t k = 0; k < n; ++k) f += m_pixels[k].value;
  if (f == 0.0) {
    this->slope = {};
    return;
  }
  double ox = 0.0, oy = 0.0;
  if (!m_weight_pixels) {
    for (std::size_t k = 0; k < n; ++k) {
      const double w = m_pixels[k].value / f;
      ox += w * m_pixels[k].dx;
      oy += w * m_pixels[k].dy;
    }
  } else {
    // Rank weights: N for the brightest down to 1 for the N-th.
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) s += static_cast<double>(n - k) * m_pixels[k].value;
    if (s != 0.0) {
      for (std::size_t k = 0; k < n; ++k) {
        const double w = static_cast<double>(n - k) * m_pixels[k].value / s;
        ox += w * m_pixels[k].dx;
        oy += w * m_pixels[k].dy;
      }
    }
  }
  this->Finish(f, ox, oy, roi);
}

CentroidingBase::CentroidingBase(std::size_t img_width_, std::size_t img_height_, double saturation_)
    : img_width(img_width_),
      img_height(img_height_),
      img_size(img_width_ * img_height_),
      saturation(CheckedSaturation(saturation_)) {
  VORN_LOG_BOUNDED_DEBUG("Centroiding: img_width: {}, img_height: {}, img_size: {}, saturation: {:g}", img_width, img_height,
                 img_size, saturation);
}

CentroidingBase::~CentroidingBase() = default;

template class Centroiding<float>;
template class CentroidingCOG<float>;
template class CentroidingTSH<float>;
template class CentroidingNBR<float>;
template class Centroiding<std::uint16_t>;
template class CentroidingCOG<std::uint16_t>;
template class CentroidingTSH<std::uint16_t>;
template class CentroidingNBR<std::uint16_t>;

namespace factory {

template <class T>
std::unique_ptr<Centroiding<T>> CreateCentroidingAlgorithm(const juv::configng::PykConfigNode& node,
                                                           const std::size_t& img_width, const std::size_t& img_height) {
  if (!node.IsMap()) VORN_IP_RAISE(std::runtime_error, "CreateCentroidingAlgorithm node not a map");
  const double saturation = node.Has("saturation") ? node["saturation"].As<double>() : 10.0;
  if (!node.Has("type")) VORN_IP_RAISE(std::runtime_error, "CreateCentroidingAlgorithm node misconfigured");
  const auto type = node["type"].As<std::string>();
  if (type == "cog") return std::make_unique<CentroidingCOG<T>>(img_width, img_height, saturation);
  if (type == "tsh") {
    if (!node.Has("treshold")) VORN_IP_RAISE(std::runtime_error, "CreateCentroidingAlgorithm treshold missing");
    return std::make_unique<CentroidingTSH<T>>(img_width, img_height, saturation,
                                               static_cast<T>(node["treshold"].As<float>()));
  }
  if (type == "nbr") {
    if (!node.Has("nbrightest")) VORN_IP_RAISE(std::runtime_error, "CreateCentroidingAlgorithm nbrightest missing");
    const auto nbrightest = node["nbrightest"].As<unsigned long long>();
    const bool weight_pixels = node.Has("weight_pixels") ? node["weight_pixels"].As<bool>() : true;
    return std::make_unique<CentroidingNBR<T>>(img_width, img_height, saturation, static_cast<std::size_t>(nbrightest),
                                               weight_pixels);
  }
  VORN_IP_RAISE(std::runtime_error, "CreateCentroidingAlgorithm could not create \"{}\"", type);
}

template <class T>
std::unique_ptr<Centroiding<T>> CreateCentroiding(const juv::configng::PykConfigNode& node, const std::string& key,
                                                  const std::size_t& img_width, const std::size_t& img_height) {
  if (node.IsMap() && node.Has(key) && node[key].IsMap()) {
    return CreateCentroidingAlgorithm<T>(node[key], img_width, img_height);
  }
  VORN_LOG_BOUNDED_DEBUG("Using CentroidingCOG by default");
  return std::make_unique<CentroidingCOG<T>>(img_width, img_height, 10.0);
}

template std::unique_ptr<Centroiding<float>> CreateCentroidingAlgorithm<float>(const juv::configng::PykConfigNode&,
                                                                               const std::size_t&, const std::size_t&);
template std::unique_ptr<Centroiding<float>> CreateCentroiding<float>(const juv::configng::PykConfigNode&,
                                                                      const std::string&, const std::size_t&,
                                                                      const std::size_t&);

}  // namespace factory

}  // namespace vorn::image_processing
