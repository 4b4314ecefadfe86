/*
 * Replaces listed pixels of a float frame by a weighted mean of their neighbourhood and builds the
 * object that does so from a configuration node. The factory turns the node into a pixel list and
 * weights, and the constructor refuses values that the correction could not use. Because those
 * checks run once at construction, the per-frame loop indexes neighbours and divides without
 * testing again.
 */
#include "vorn/image_processing/badPixelCorrection.hpp"

#include "vorn/image_processing/raise.hpp"

#include <cmath>
#include <stdexcept>

namespace vorn::image_processing {

namespace {

// Float addition rounds at each step, so another order could change the last bits of the divisor.
// Accepts a list of any length, as it runs before the constructor checks the count; an empty list
// gives 0.
float SumInIndexOrder(const std::vector<float>& weights) {
  float sum = 0.0f;
  for (const float w : weights) sum += w;
  return sum;
}

}  // namespace

bad_pixel_correction_block::bad_pixel_correction_block(std::uint32_t width, std::uint32_t height,
                                                       std::vector<std::pair<std::uint32_t, std::uint32_t>> bad_pixels,
                                                       std::vector<float> weights)
    : m_width(width),
      m_height(height),
      m_bad_pixels(std::move(bad_pixels)),
      m_weights(std::move(weights)),
      m_weight_sum(SumInIndexOrder(m_weights)) {
  if (m_weights.size() != 9) throw std::runtime_error(fmt::format("ERR: Only supplied {} pixel weights", m_weights.size()));
  if (m_weight_sum == 0.0f || !std::isfinite(m_weight_sum)) {
    VORN_IP_RAISE(std::runtime_error,
                  "ERR: Pixel weights sum to {}, a bad pixel cannot be replaced by their weighted mean", m_weight_sum);
  }
  // With a width of 640, x may be 1 to 638. The test for less than 2 comes first because the
  // subtraction is unsigned: a width of 1 would wrap to 4294967295 and let nearly every x through.
  for (const auto& [x, y] : m_bad_pixels) {
    // Frames narrower or lower than 3 pixels have no pixel with a whole neighbourhood.
    if (x == 0 || m_width < 2 || x > m_width - 2) {
      throw std::runtime_error(fmt::format("ERR: Bad pixel X-value {} out of range", x));
    }
    if (y == 0 || m_height < 2 || y > m_height - 2) {
      throw std::runtime_error(fmt::format("ERR: Bad pixel Y-value {} out of range", y));
    }
  }
}

void bad_pixel_correction_block::work(gsl::span<float> frame, const Roi& roi) const {
  // Widened before multiplying, so that the product is not formed in 32 bits.
  const std::size_t expected = static_cast<std::size_t>(m_width) * m_height;
  if (frame.size() != expected) {
    VORN_IP_RAISE(std::invalid_argument, "bad_pixel_correction_block: unexpected frame size: {}, expected: {}",
                  frame.size(), expected);
  }
  float* f = frame.data();
  // Signed, so that -w below is a real step back by one row.
  const std::ptrdiff_t w = m_width;
  const float* k = m_weights.data();
  // A pixel listed twice is corrected twice, the second time from its own replaced value if k[4]
  // is not 0.
  for (const auto& [x, y] : m_bad_pixels) {
    // The upper bounds are exclusive. Only the pixel itself must lie in roi; its neighbours are
    // read even outside it.
    if (x < roi.x_min || x >= roi.x_max || y < roi.y_min || y >= roi.y_max) continue;
    // With w = 640, pixel (3, 2) is index 1283, and its neighbours run from 642 to 1924.
    float* p = f + static_cast<std::ptrdiff_t>(y) * w + x;
    float acc = 0.0f;
    acc = std::fma(p[-w - 1], k[0], acc);
    acc = std::fma(p[-w], k[1], acc);
    acc = std::fma(p[-w + 1], k[2], acc);
    acc = std::fma(p[-1], k[3], acc);
    acc = std::fma(p[0], k[4], acc);
    acc = std::fma(p[1], k[5], acc);
    acc = std::fma(p[w - 1], k[6], acc);
    acc = std::fma(p[w], k[7], acc);
    acc = std::fma(p[w + 1], k[8], acc);
    *p = acc / m_weight_sum;
  }
}

namespace factory {

namespace detail {

// The order matters: the key is looked up only once node is known to be a map.
bool HasMapAt(const juv::configng::PykConfigNode& node, const std::string& key) {
  return node.IsMap() && node.Has(key) && node[key].IsMap();
}

void LogBadPixelCorrectionNotConfigured() {
  VORN_LOG_DEBUG("CreateBadPixelCorrectionAlgorithm: bad_pixel_correction not configured, skipping");
}

}  // namespace detail

std::unique_ptr<bad_pixel_correction_block> CreateBadPixelCorrectionAlgorithm(const juv::configng::PykConfigNode& node,
                                                                              const std::size_t& width,
                                                                              const std::size_t& height) {
  if (!node.IsMap()) VORN_IP_RAISE(std::runtime_error, "CreateBadPixelCorrectionAlgorithm node not a map");
  if (!node.Has("bad_pixels") || !node.Has("pixel_weights")) {
    VORN_LOG_WARN("CreateBadPixelCorrectionAlgorithm: bad_pixel_correction misconfigured, skipping");
    return nullptr;
  }
  VORN_LOG_DEBUG("CreateBadPixelCorrectionAlgorithm: setting up bad pixel correction");
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bad_pixels;
  for (const auto& pixel : node["bad_pixels"]) {
    bad_pixels.emplace_back(pixel[0].As<unsigned int>(), pixel[1].As<unsigned int>());
  }
  std::vector<float> weights;
  for (const auto& weight : node["pixel_weights"]) weights.push_back(weight.As<float>());
  // A wrong weight count ends here, before the constructor could throw for it; a bad weight sum or
  // coordinate still throws from there.
  if (bad_pixels.empty() || weights.size() != 9) {
    VORN_LOG_DEBUG("CreateBadPixelCorrectionAlgorithm: no bad pixels, skipping");
    return nullptr;
  }
  return std::make_unique<bad_pixel_correction_block>(static_cast<std::uint32_t>(width),
                                                      static_cast<std::uint32_t>(height), std::move(bad_pixels),
                                                      std::move(weights));
}

}  // namespace factory

}  // namespace vorn::image_processing
