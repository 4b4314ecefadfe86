// The order in which one worker cleans and measures its share of a camera's regions of interest in
// every frame, planned once: every row that a region of the share covers is cleaned once per frame,
// as a few long runs (the union of the regions' columns in that row; regions enlarged by one pixel
// when bad pixels are corrected, so that each corrected pixel's neighbourhood is clean), and the
// regions are measured in the order of their last row, each as soon as its rows are clean, while
// they are still in the cache.
//
// The results are those of cleaning and measuring region by region (noise removal of the region,
// or of the region enlarged by one pixel followed by the bad-pixel correction of the region, then
// the centroid): noise removal is a function of each pixel alone, and the bad pixels a region
// corrects are set back to their clean values once the region is measured, so every region sees
// clean pixels but for its own corrections, in list order.
//
// Threads: a sweep is not locked; Run is called by the owner of the noise removal, bad-pixel
// correction and centroiding objects, under the owner's lock. Hot path: Run allocates nothing.
#pragma once

#include "vorn/defs/sampleTypes.hpp"
#include "vorn/image_processing/badPixelCorrection.hpp"
#include "vorn/image_processing/centroiding.hpp"
#include "vorn/image_processing/noiseRemoval.hpp"
#include "vorn/image_processing/roi.hpp"

#include <gsl/span>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorn::image_processing {

class RegionSweep {
 public:
  RegionSweep() = default;
  // Plans regions[first, last) (first <= last <= regions.size()), with the bad pixels of the block
  // that will correct them (none: nullptr). Allocates; the regions are copied.
  RegionSweep(std::span<const Roi> regions, std::size_t first, std::size_t last,
              const bad_pixel_correction_block* badPixels);

  // Cleans the planned rows of raw into noise's frame and measures every planned region i into
  // slopes[i] (slopes covers the whole region list). badPixels must be the block given to the
  // plan (or nullptr for a plan without). The errors of the blocks pass through.
  void Run(gsl::span<const std::uint16_t> raw, const std::optional<Window>& window, NoiseRemovalBase& noise,
           const bad_pixel_correction_block* badPixels, Centroiding<float>& centroiding,
           std::span<vorn::defs::Slope> slopes);

  // Row runs cleaned per frame and their pixel count (for tests and benchmarks).
  std::size_t RunCount() const noexcept { return m_runs.size(); }
  std::size_t CleanedPixels() const noexcept;

 private:
  // Clean runs [first_run, last_run), then measure region `region`; its corrected bad pixels are
  // bad_index[first_bad, last_bad).
  struct Step {
    std::uint32_t first_run, last_run;
    std::uint32_t first_bad, last_bad;
    std::size_t region;
  };

  std::vector<Roi> m_regions;           // the whole list as planned; only the share is used
  std::vector<Roi> m_runs;              // one-row regions to clean, in row order
  std::vector<Step> m_steps;            // in processing order
  std::vector<std::size_t> m_badIndex;  // frame indices of the bad pixels each step corrects
  std::vector<float> m_saved;           // their clean values while a region is measured
};

}  // namespace vorn::image_processing
