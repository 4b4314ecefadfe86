// A planned sweep over a share of the regions gives the slopes of cleaning and measuring region by
// region, for every layout (adjacent, overlapping, unsorted, empty regions), with and without
// bad-pixel correction, for the contiguous (corvi) and the descrambled (peko) noise removal.
#include "vorn/image_processing/regionSweep.hpp"

#include "vorn/common/fits.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <random>

namespace vorn_regionSweep_test {
namespace {

using namespace vorn::image_processing;
using vorn::defs::AlignedFrame;
using vorn::defs::Slope;

namespace {

using BadPixels = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Landed order: per region, clean it (enlarged by one pixel with bad-pixel correction), correct its
// bad pixels, measure it.
std::vector<Slope> RegionByRegion(gsl::span<const std::uint16_t> raw, NoiseRemovalBase& noise,
                                  const bad_pixel_correction_block* bad, Centroiding<float>& centroiding,
                                  const std::vector<Roi>& regions, std::size_t first, std::size_t last) {
  // One slope per region of the whole list; those outside [first, last) keep their initial value.
  std::vector<Slope> slopes(regions.size());
  noise.InvalidateCache();
  for (std::size_t i = first; i < last; ++i) {
    auto& frame = noise.GetFrame();
    if (bad) {
      // The correction reads the eight neighbours of a bad pixel, and for one on the region's
      // border some of them lie one pixel outside. That margin has to be clean before work runs.
      noise.RemoveNoise(raw, std::nullopt, regions[i].Enlarge(1));
      bad->work(gsl::span<float>(frame.data(), frame.size()), regions[i]);
    } else {
      noise.RemoveNoise(raw, std::nullopt, regions[i]);
    }
    centroiding.Compute(gsl::span<const float>(frame.data(), frame.size()), regions[i]);
    slopes[i] = centroiding.slope;
  }
  return slopes;
}

// Builds side x side square regions, row by row, with their corners step pixels apart. A step
// equal to size makes them adjacent, and a larger one leaves gaps of step - size pixels. For
// example x0 = 3, size = step = 24 and side = 6 cover the columns 3 to 146.
std::vector<Roi> Grid(std::uint16_t limit_x, std::uint16_t limit_y, std::uint16_t x0, std::uint16_t y0,
                      std::uint16_t size, std::uint16_t step, std::uint16_t side) {
  std::vector<Roi> regions;
  for (std::uint16_t j = 0; j < side; ++j) {
    for (std::uint16_t i = 0; i < side; ++i) {
      const auto x = static_cast<std::uint16_t>(x0 + step * i), y = static_cast<std::uint16_t>(y0 + step * j);
      regions.emplace_back(x, x + size, y, y + size, limit_x, limit_y, x + size / 2.0, y + size / 2.0);
    }
  }
  return regions;
}

struct Layout {
  const char* name;
  std::vector<Roi> regions;
  std::size_t first, last;
};

std::vector<Layout> Layouts(std::uint16_t w, std::uint16_t h) {
  // 16 regions of 20 pixels with gaps of 1. Reversing them and then swapping two leaves a list
  // that is sorted in neither direction, so the sweep has to visit them in an order other than the
  // list's.
  std::vector<Roi> unsorted = Grid(w, h, 5, 5, 20, 21, 4);
  std::reverse(unsorted.begin(), unsorted.end());
  std::swap(unsorted[3], unsorted[9]);
  std::vector<Roi> mixed = Grid(w, h, 1, 2, 12, 12, 5);      // adjacent, touching the frame's edge
  mixed.emplace_back(30, 45, 20, 33, w, h, 37.0, 26.0);      // overlapping others
  // Regions without pixels add no run to the sweep, but they still get a step, so their slopes are
  // measured and compared like the others.
  mixed.emplace_back(60, 60, 10, 20, w, h, 60.0, 15.0);      // no columns
  mixed.emplace_back(70, 80, 40, 40, w, h, 75.0, 40.0);      // no rows
  mixed.emplace_back(0, w, 100, 103, w, h, w / 2.0, 101.0);  // whole rows
  // The last two numbers are the share [first, last). In the 6 x 6 grid, 9 is the fourth region of
  // the second row and 22, the last one included, the fifth of the fourth row, so the share begins
  // and ends inside a row.
  return {
      {"adjacent grid, whole list", Grid(w, h, 3, 4, 24, 24, 6), 0, 36},
      {"adjacent grid, a share starting mid-row", Grid(w, h, 3, 4, 24, 24, 6), 9, 23},
      {"grid with gaps, unsorted", unsorted, 0, 16},
      {"mixed", mixed, 0, mixed.size()},
      {"one region", {Roi(50, 90, 60, 80, w, h, 70.0, 70.0)}, 0, 1},
  };
}

BadPixels SomeBadPixels(std::uint16_t w, std::uint16_t h) {
  BadPixels bad;
  std::mt19937 rng(3);
  // The range a bad_pixel_correction_block accepts: the outermost rows and columns are excluded
  // because a neighbour would be missing there. The fixed seed gives the same list on each run.
  std::uniform_int_distribution<std::uint32_t> x(1, w - 2), y(1, h - 2);
  for (int k = 0; k < 400; ++k) bad.emplace_back(x(rng), y(rng));
  // Neighbours of each other, listed twice, on region borders and just outside them.
  bad.insert(bad.end(), {{10, 10}, {11, 10}, {10, 10}, {27, 10}, {26, 10}, {3, 30}, {2, 30}, {26, 27}, {27, 28}});
  return bad;
}

// Runs each layout with and without bad pixels and with both centroiding methods, and demands
// equal slopes. Sweep and reference have their own noise removal and their own centroiding, so
// neither can pick up a frame or a state that the other left behind.
template <class Noise>
void ExpectSweepEqualsRegionByRegion(Noise& sweepNoise, Noise& referenceNoise, gsl::span<const std::uint16_t> raw,
                                     std::uint16_t w, std::uint16_t h) {
  const bad_pixel_correction_block bad(w, h, SomeBadPixels(w, h), {1, 1, 1, 1, 0, 1, 1, 1, 1});
  for (const auto& layout : Layouts(w, h)) {
    // The cast gives both list elements the same type; a bare nullptr beside &bad would not let
    // the loop's list type be deduced.
    for (const bad_pixel_correction_block* b : {static_cast<const bad_pixel_correction_block*>(nullptr), &bad}) {
      for (const bool nbr : {false, true}) {
        SCOPED_TRACE(::testing::Message() << layout.name << (b ? ", bad pixels" : "") << (nbr ? ", nbr" : ", cog"));
        std::unique_ptr<Centroiding<float>> c1, c2;
        if (nbr) {
          c1 = std::make_unique<CentroidingNBR<float>>(w, h, 100.0, 9, true);
          c2 = std::make_unique<CentroidingNBR<float>>(w, h, 100.0, 9, true);
        } else {
          c1 = std::make_unique<CentroidingCOG<float>>(w, h, 100.0);
          c2 = std::make_unique<CentroidingCOG<float>>(w, h, 100.0);
        }
        const auto want = RegionByRegion(raw, referenceNoise, b, *c1, layout.regions, layout.first, layout.last);
        // The plan and the run must get the same bad-pixel block. The plan enlarges the boxes and
        // notes which pixels to save, and Run relies on both when it corrects a region and puts
        // the clean values back.
        RegionSweep sweep(layout.regions, layout.first, layout.last, b);
        // Sized for the whole list and not for the share, because Run stores each slope under the
        // region's index in that list.
        std::vector<Slope> got(layout.regions.size());
        // Twice, as frames follow each other: the second sweep starts from the first's frame.
        for (int frame = 0; frame < 2; ++frame) {
          sweepNoise.InvalidateCache();
          sweep.Run(raw, std::nullopt, sweepNoise, b, *c2, got);
        }
        // Compares the regions outside the share too: neither side may write their slopes.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "region " << i;
      }
    }
  }
}

}  // namespace

TEST(RegionSweep, GivesTheSlopesOfCleaningAndMeasuringRegionByRegion_Corvi) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> b(90.0f, 110.0f), f(0.8f, 1.2f);
  AlignedFrame<float> bias(240 * 240), flat(240 * 240);
  // Bias and flat differ from pixel to pixel, so a run cleaned with the values of a neighbouring
  // column or row would change the slopes.
  for (auto& v : bias) v = b(rng);
  for (auto& v : flat) v = f(rng);
  std::uniform_int_distribution<int> counts(0, 4000);
  std::vector<std::uint16_t> raw(240 * 240);
  for (auto& v : raw) v = static_cast<std::uint16_t>(counts(rng));
  CorviNoiseRemoval sweepNoise(bias, flat), referenceNoise(bias, flat);
  ExpectSweepEqualsRegionByRegion(sweepNoise, referenceNoise, raw, 240, 240);
}

TEST(RegionSweep, GivesTheSlopesOfCleaningAndMeasuringRegionByRegion_PekoWithDynamicBias) {
  // Declared first and so destroyed last, after the noise removals that are given a path inside
  // it.
  vorn::testing::TempDir tmp;
  std::vector<std::uint32_t> table(kPekoInColumns * kPekoInRows);
  std::iota(table.begin(), table.end(), 0u);
  std::mt19937 rng(2);
  std::shuffle(table.begin(), table.end(), rng);
  // Cutting a shuffled list of distinct indices to the output size leaves each output pixel its
  // own raw value, scattered over the input. Neighbouring pixels thus rarely come from
  // neighbouring raw values.
  table.resize(kPekoOutColumns * kPekoOutRows);
  const std::string path = (tmp.Path() / "table.fits").string();
  {
    auto h = vorn::common::Fits::FitsFileWrite(path, true);
    vorn::common::Fits::WriteImgPriv(h, table.data(), table.size(), LONG_IMG, TUINT, {table.size()});
  }
  std::uniform_real_distribution<float> b(90.0f, 110.0f), f(0.8f, 1.2f);
  AlignedFrame<float> bias(kPekoOutColumns * kPekoOutRows), flat(bias.size());
  for (auto& v : bias) v = b(rng);
  for (auto& v : flat) v = f(rng);
  std::uniform_int_distribution<int> counts(0, 4000);
  std::vector<std::uint16_t> raw(PekoNoiseRemoval::kRawLength);
  for (auto& v : raw) v = static_cast<std::uint16_t>(counts(rng));
  PekoNoiseRemoval sweepNoise(bias, flat, path), referenceNoise(bias, flat, path);
  ExpectSweepEqualsRegionByRegion(sweepNoise, referenceNoise, raw, 840, 816);
}

// Checks the plan alone, without cleaning a frame: the number of runs, each one row high, and the
// sum of their widths.
TEST(RegionSweep, CleansEachNeededRowOnceInMergedRuns) {
  struct Case {
    const char* name;
    std::vector<Roi> regions;
    bool bad;
    std::size_t runs, pixels;
  };
  // Three squares of 10 with gaps of 1 span 32 columns and 32 rows. The gap columns are merged
  // into the runs, but the 2 gap rows need no cleaning, which leaves 30 runs of 32 pixels. With
  // gaps of 30, the second square starts at column 40, beyond 10 + 16 = 26, so each of the 20 rows
  // keeps 2 runs of 10.
  const Case cases[] = {
      // 6 x 6 regions of 24, adjacent: 144 rows of one run of 144 pixels.
      {"adjacent grid", Grid(240, 240, 3, 4, 24, 24, 6), false, 144, 144 * 144},
      // Enlarged by one pixel: 146 rows of 146.
      {"adjacent grid, enlarged", Grid(240, 240, 3, 4, 24, 24, 6), true, 146, 146 * 146},
      // Gaps of 1 pixel are cleaned with their rows; gaps of 30 are not.
      {"gaps of 1", Grid(240, 240, 0, 0, 10, 11, 3), false, 32 - 2, 32 * 30},
      {"gaps of 30", Grid(240, 240, 0, 0, 10, 40, 2), false, 40, 40 * 10},
      {"no pixels", {Roi(5, 5, 0, 10, 240, 240, 5.0, 5.0)}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where the one bad pixel lies has no effect on the runs; passing the block at all is what
    // enlarges the boxes.
    const bad_pixel_correction_block bad(240, 240, {{50, 50}}, {1, 1, 1, 1, 0, 1, 1, 1, 1});
    const RegionSweep sweep(c.regions, 0, c.regions.size(), c.bad ? &bad : nullptr);
    EXPECT_EQ(sweep.RunCount(), c.runs);
    EXPECT_EQ(sweep.CleanedPixels(), c.pixels);
  }
}

}  // namespace
}  // namespace vorn_regionSweep_test
