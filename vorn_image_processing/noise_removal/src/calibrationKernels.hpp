// The per-row kernels of the noise removal: for k < n
//   out[k] = (value_k - bias[k] - dynamic_bias) * reciprocal_flat[k]
// in double precision (the reciprocal is a float, widened), stored as float, where value_k is raw[k] (CalibrateRow) or
// base[index[k]] (CalibrateGatheredRow: descrambling fused into the same pass). Each call runs in the vector
// instruction set of the active SIMD level (simd.hpp); every level stores the same bits.
// Hot path: no allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::image_processing::detail {

void CalibrateRow(const std::uint16_t* raw, const float* bias, const float* reciprocal_flat, float* out, std::size_t n,
                  double dynamic_bias) noexcept;
void CalibrateGatheredRow(const std::uint16_t* base, const std::uint16_t* index, const float* bias,
                          const float* reciprocal_flat, float* out, std::size_t n, double dynamic_bias) noexcept;
void CalibrateGatheredRow(const std::uint16_t* base, const std::uint32_t* index, const float* bias,
                          const float* reciprocal_flat, float* out, std::size_t n, double dynamic_bias) noexcept;

}  // namespace vorn::image_processing::detail
