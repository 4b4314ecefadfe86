// Bad-pixel correction: each listed defective pixel inside the region being measured is replaced,
// in place in the calibrated float frame, by the weighted mean of its 3 x 3 neighbourhood:
//   frame[i] = (sum over k of frame[neighbour k] * weights[k]) / weight_sum
// with the kernel in row-major order (index 4 is the bad pixel itself; give it 0 to ignore its
// value) and the sum formed with single-precision fused multiply-adds in index order. Pixels are
// corrected in list order, so a later pixel sees the corrected value of an earlier neighbour.
//
// Construction checks, in this order (std::runtime_error, as a configuration fault):
//   "ERR: Only supplied <n> pixel weights"           not exactly 9 weights
//   "ERR: Pixel weights sum to <sum>, ..."           a weight sum of 0 (or not finite) would turn
//                                                    every corrected pixel into inf or NaN
//   "ERR: Bad pixel X-value <x> out of range"        x = 0 or x > width - 2
//   "ERR: Bad pixel Y-value <y> out of range"        y = 0 or y > height - 2
// so that every neighbourhood lies inside the frame. work refuses a frame of another length than
// width * height (std::invalid_argument "bad_pixel_correction_block: unexpected frame size: <n>,
// expected: <width * height>", logged at ERROR) and then touches nothing.
//
// Configuration (a map): "bad_pixels" a sequence of [x, y] pairs, "pixel_weights" a sequence of
// floats. The factories return an empty pointer when the section is absent (DEBUG), when a key is
// missing (WARN) or when there are no bad pixels or not 9 weights (DEBUG); the user then corrects
// nothing.
//
// Threads: not locked, no per-call state; work changes only the frame it is given. Hot path: no
// allocation, nine multiply-adds per listed pixel inside the region plus one test per listed pixel.
#pragma once

#include "configng/configNode.hpp"
#include "vorn/image_processing/roi.hpp"

#include <gsl/span>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorn::image_processing {

class bad_pixel_correction_block {
 public:
  bad_pixel_correction_block(std::uint32_t width, std::uint32_t height,
                             std::vector<std::pair<std::uint32_t, std::uint32_t>> bad_pixels,
                             std::vector<float> weights);

  // Corrects the listed bad pixels inside roi, in place.
  void work(gsl::span<float> frame, const Roi& roi) const;

  std::uint32_t GetWidth() const noexcept { return m_width; }
  std::uint32_t GetHeight() const noexcept { return m_height; }
  const std::vector<std::pair<std::uint32_t, std::uint32_t>>& GetBadPixels() const noexcept { return m_bad_pixels; }
  const std::vector<float>& GetWeights() const noexcept { return m_weights; }
  float GetWeightSum() const noexcept { return m_weight_sum; }

 private:
  std::uint32_t m_width;   // row stride of the frames
  std::uint32_t m_height;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> m_bad_pixels;  // (x, y), in correction order
  std::vector<float> m_weights;  // exactly 9
  float m_weight_sum;            // sum of the weights in index order, finite and not 0
};

namespace factory {

// The block that node describes, or an empty pointer (see above). A node that is not a map is
// refused: std::runtime_error "CreateBadPixelCorrectionAlgorithm node not a map", logged at ERROR.
std::unique_ptr<bad_pixel_correction_block> CreateBadPixelCorrectionAlgorithm(const juv::configng::PykConfigNode& node,
                                                                              const std::size_t& width,
                                                                              const std::size_t& height);

// CreateBadPixelCorrectionAlgorithm(node[key], args...) when node is a map holding key as a map;
// otherwise DEBUG "CreateBadPixelCorrectionAlgorithm: bad_pixel_correction not configured,
// skipping" and an empty pointer.
template <class... Args>
std::unique_ptr<bad_pixel_correction_block> CreateBadPixelCorrection(const juv::configng::PykConfigNode& node,
                                                                     const std::string& key, Args&&... args);

}  // namespace factory

namespace factory::detail {
bool HasMapAt(const juv::configng::PykConfigNode& node, const std::string& key);
void LogBadPixelCorrectionNotConfigured();
}  // namespace factory::detail

template <class... Args>
std::unique_ptr<bad_pixel_correction_block> factory::CreateBadPixelCorrection(const juv::configng::PykConfigNode& node,
                                                                              const std::string& key, Args&&... args) {
  if (detail::HasMapAt(node, key)) return CreateBadPixelCorrectionAlgorithm(node[key], std::forward<Args>(args)...);
  detail::LogBadPixelCorrectionNotConfigured();
  return nullptr;
}

}  // namespace vorn::image_processing
