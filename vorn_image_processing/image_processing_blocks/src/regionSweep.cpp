#include "vorn/image_processing/regionSweep.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace vorn::image_processing {

namespace {

// Two runs of a row closer than this many pixels are cleaned as one: the pixels between cost less
// than another call.
constexpr std::size_t kMergeGap = 16;

}  // namespace

RegionSweep::RegionSweep(std::span<const Roi> regions, std::size_t first, std::size_t last,
                         const bad_pixel_correction_block* badPixels)
    : m_regions(regions.begin(), regions.end()) {
  // The box each region needs clean.
  std::vector<Roi> boxes;
  std::size_t rows = 0;
  for (std::size_t i = first; i < last; ++i) {
    boxes.push_back(badPixels ? regions[i].Enlarge(1) : regions[i]);
    if (boxes.back().x_min < boxes.back().x_max) rows = std::max<std::size_t>(rows, boxes.back().y_max);
  }

  // Per row, the union of the boxes' columns as merged runs.
  std::vector<std::vector<std::pair<std::uint16_t, std::uint16_t>>> columns(rows);
  for (const Roi& box : boxes) {
    if (box.x_min >= box.x_max) continue;
    for (std::size_t y = box.y_min; y < box.y_max; ++y) columns[y].emplace_back(box.x_min, box.x_max);
  }
  for (std::size_t y = 0; y < rows; ++y) {
    auto& spans = columns[y];
    std::sort(spans.begin(), spans.end());
    std::size_t k = 0;
    while (k < spans.size()) {
      std::uint16_t x0 = spans[k].first, x1 = spans[k].second;
      for (++k; k < spans.size() && spans[k].first <= x1 + kMergeGap; ++k) x1 = std::max(x1, spans[k].second);
      const Roi& any = boxes.front();
      m_runs.emplace_back(x0, x1, static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(y + 1), any.limit_x,
                          any.limit_y, 0.0, 0.0);
    }
  }

  // Regions in the order of their boxes' last rows; each step cleans the runs above that row.
  std::vector<std::size_t> order(last - first);
  std::iota(order.begin(), order.end(), first);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return boxes[a - first].y_max < boxes[b - first].y_max; });
  std::uint32_t run = 0;
  std::size_t mostBad = 0;
  for (const std::size_t i : order) {
    Step step{};
    step.region = i;
    step.first_run = run;
    while (run < m_runs.size() && m_runs[run].y_min < boxes[i - first].y_max) ++run;
    step.last_run = run;
    step.first_bad = static_cast<std::uint32_t>(m_badIndex.size());
    if (badPixels) {
      const Roi& r = regions[i];
      for (const auto& [x, y] : badPixels->GetBadPixels()) {
        if (x >= r.x_min && x < r.x_max && y >= r.y_min && y < r.y_max) {
          m_badIndex.push_back(static_cast<std::size_t>(y) * badPixels->GetWidth() + x);
        }
      }
    }
    step.last_bad = static_cast<std::uint32_t>(m_badIndex.size());
    mostBad = std::max<std::size_t>(mostBad, step.last_bad - step.first_bad);
    m_steps.push_back(step);
  }
  m_saved.resize(mostBad);
}

std::size_t RegionSweep::CleanedPixels() const noexcept {
  std::size_t n = 0;
  for (const Roi& run : m_runs) n += run.width;
  return n;
}

void RegionSweep::Run(gsl::span<const std::uint16_t> raw, const std::optional<Window>& window, NoiseRemovalBase& noise,
                      const bad_pixel_correction_block* badPixels, Centroiding<float>& centroiding,
                      std::span<vorn::defs::Slope> slopes) {
  auto& frame = noise.GetFrame();
  const gsl::span<const float> cleaned(frame.data(), frame.size());
  for (const Step& step : m_steps) {
    for (std::uint32_t r = step.first_run; r < step.last_run; ++r) noise.RemoveNoise(raw, window, m_runs[r]);
    const Roi& region = m_regions[step.region];
    if (badPixels) {
      for (std::uint32_t b = step.first_bad; b < step.last_bad; ++b) m_saved[b - step.first_bad] = frame[m_badIndex[b]];
      badPixels->work(gsl::span<float>(frame.data(), frame.size()), region);
    }
    centroiding.Compute(cleaned, region);
    slopes[step.region] = centroiding.slope;
    // Back to the clean values, in reverse order so that a pixel listed twice ends clean.
    for (std::uint32_t b = step.last_bad; b > step.first_bad; --b)
      frame[m_badIndex[b - 1]] = m_saved[b - 1 - step.first_bad];
  }
}

}  // namespace vorn::image_processing
