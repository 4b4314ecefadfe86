/*
 * Checks the centroiding algorithms from several sides: hand-worked slopes, comparison with slow
 * per-pixel references, bit equality between SIMD levels, refused input, the configuration factory
 * and the option records. Most numeric tests follow one path: fill a Frame, describe a region with
 * Roi, call Compute, then compare the slope member with an expected Slope. The random frames use
 * fixed seeds, so a failing case can be repeated. Refusal tests open a LogCapture before the
 * failing call, because both the exception text and the ERROR record are part of the contract.
 */
#include "vorn/image_processing/centroiding.hpp"
#include "vorn/image_processing/centroidingOptions.hpp"

#include "../../image_processing_blocks/test/simdTestSupport.hpp"

#include "configng/configDocument.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/thrownText.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn_centroiding_test {
namespace {

using namespace vorn::image_processing;
using vorn::defs::Slope;

namespace {

// A zero frame of w x h floats with a few pixels set.
struct Frame {
  // w is also the row stride: pixel (x, y) sits at y * w + x, the layout ForEachPixel walks. For
  // the 240-wide frames, pixel (12, 20) is element 4812.
  std::size_t w, h;
  std::vector<float> px;
  Frame(std::size_t w_, std::size_t h_) : w(w_), h(h_), px(w_ * h_, 0.0f) {}
  // Returns the frame itself so that calls can be chained. The index is not checked, so x and y
  // must lie inside the frame.
  Frame& Set(std::size_t x, std::size_t y, float v) {
    px[y * w + x] = v;
    return *this;
  }
};

// Returns the node under the top-level key "cfg", so each text passed in must start with that key.
juv::configng::PykConfigNode Yaml(const std::string& text) {
  return juv::configng::PykConfigDocument::FromText(text).Instances()["cfg"];
}

// The default tolerance 0 demands equal numbers, and a NaN in either slope fails at any tolerance.
// One tolerance serves flux and positions alike, although their magnitudes can differ widely.
void ExpectSlope(const Slope& got, const Slope& want, double tolerance = 0.0) {
  EXPECT_NEAR(got.flux, want.flux, tolerance);
  EXPECT_NEAR(got.x, want.x, tolerance);
  EXPECT_NEAR(got.y, want.y, tolerance);
}

std::string InvalidArgumentText(const std::function<void()>& f) {
  return vorn::testing::ThrownText<std::invalid_argument>(f);
}

// Straightforward per-pixel centre of gravity, for comparison with the row-wise sums.
Slope ReferenceCog(const Frame& f, const Roi& roi, double saturation, float threshold = -INFINITY) {
  // Plain double sums of the flux and of the flux-weighted offsets from the region's corner, taken
  // pixel by pixel so that they share no code with the kernels under test.
  double F = 0, Sx = 0, Sy = 0;
  for (std::size_t y = roi.y_min; y < roi.y_max; ++y) {
    for (std::size_t x = roi.x_min; x < roi.x_max; ++x) {
      const float v = f.px[y * f.w + x];
      // Written as a negated >= so that a NaN pixel is dropped too; v < threshold would let it
      // through. The default threshold of minus infinity keeps every other value, which makes this
      // the plain centre of gravity.
      if (!(v >= threshold)) continue;
      F += v;
      Sx += double(v) * double(x - roi.x_min);
      Sy += double(v) * double(y - roi.y_min);
    }
  }
  // Must come before the divisions by F. It covers an empty region, a threshold nothing reaches
  // and pixels that cancel out.
  if (F == 0) return {};
  auto clamp = [&](double v) { return std::max(-saturation, std::min(saturation, v)); };
  // Same order as Finish: region corner plus offset minus reference, and only then the clamp. The
  // flux is not clamped.
  return {F, clamp(roi.x_min + Sx / F - roi.ref_x), clamp(roi.y_min + Sy / F - roi.ref_y)};
}

}  // namespace

TEST(Centroiding, WorkedExamples) {
  // Region x 10..13, y 20..23, reference (11, 21); one pixel of 4 at column 12, row 20.
  Frame single(240, 240);
  single.Set(12, 20, 4.0f);
  // The upper bounds are exclusive, so this is a 3 x 3 region. The pixel has offsets (2, 0), which
  // gives x = 10 + 2 - 11 = 1 and y = 20 + 0 - 21 = -1.
  const Roi box(10, 13, 20, 23, 240, 240, 11.0, 21.0);

  // Brightest 3 at column offset 0, second 1 at column offset 3, same row.
  Frame pair(240, 240);
  pair.Set(50, 60, 3.0f).Set(53, 60, 1.0f);
  // One row of four columns with the reference on the brightest pixel. Unweighted, x = (3 * 0 + 1
  // * 3) / 4 = 0.75. Rank-weighted, the brightest counts twice: x = (2 * 3 * 0 + 1 * 1 * 3) / (2 *
  // 3 + 1 * 1) = 3/7, while the flux stays the plain sum 4.
  const Roi pair_box(50, 54, 60, 61, 240, 240, 50.0, 60.0);

  // Pixels of 5 and 4.999 for the threshold.
  Frame edge(240, 240);
  // With threshold 5 only the pixel in the region's corner is kept: flux 5 and position (10 - 11,
  // 20 - 21) = (-1, -1). If 4.999 were counted as well, flux and position would both change.
  edge.Set(10, 20, 5.0f).Set(12, 22, 4.999f);

  // Pixels that sum to exactly 0.
  Frame cancel(240, 240);
  // For the N-brightest case N is 9, the size of the region, so the negative pixel is selected as
  // well and the flux really becomes 0. A smaller N would leave -2 out.
  cancel.Set(10, 20, 2.0f).Set(12, 22, -2.0f);

  struct Case {
    const char* what;
    // A maker instead of a finished object lets one table hold different concrete classes and
    // builds each one inside the loop, under its own trace.
    std::function<std::unique_ptr<Centroiding<float>>()> make;
    // Points at the frames above, which therefore have to outlive the table.
    const Frame* frame;
    Roi roi;
    Slope want;
    double tolerance;
  };
  const Case cases[] = {
      {"COG", [] { return std::make_unique<CentroidingCOG<float>>(240, 240, 10.0); }, &single, box, {4, 1.0, -1.0}, 0},
      {"COG clamped to the saturation", [] { return std::make_unique<CentroidingCOG<float>>(240, 240, 0.5); }, &single,
       box, {4, 0.5, -0.5}, 0},
      {"COG of a region summing to 0", [] { return std::make_unique<CentroidingCOG<float>>(240, 240, 10.0); }, &cancel,
       box, {0, 0, 0}, 0},
      {"TSH: the threshold value itself counts",
       [] { return std::make_unique<CentroidingTSH<float>>(240, 240, 10.0, 5.0f); }, &edge, box, {5, -1.0, -1.0}, 0},
      {"TSH: nothing reaches the threshold",
       [] { return std::make_unique<CentroidingTSH<float>>(240, 240, 10.0, 5.0f); }, &single, box, {0, 0, 0}, 0},
      {"TSH: threshold not subtracted", [] { return std::make_unique<CentroidingTSH<float>>(240, 240, 10.0, 1.0f); },
       &single, box, {4, 1.0, -1.0}, 0},
      {"NBR N=2 unweighted", [] { return std::make_unique<CentroidingNBR<float>>(240, 240, 10.0, 2, false); }, &pair,
       pair_box, {4, 0.75, 0.0}, 1e-12},
      {"NBR N=2 rank-weighted", [] { return std::make_unique<CentroidingNBR<float>>(240, 240, 10.0, 2, true); }, &pair,
       pair_box, {4, 3.0 / 7.0, 0.0}, 1e-12},
      {"NBR of a region summing to 0", [] { return std::make_unique<CentroidingNBR<float>>(240, 240, 10.0, 9, false); },
       &cancel, box, {0, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto algorithm = c.make();
    // The vector converts to a span of its full length, 57600, the only length a 240 x 240
    // algorithm accepts.
    algorithm->Compute(c.frame->px, c.roi);
    ExpectSlope(algorithm->slope, c.want, c.tolerance);
  }
}

TEST(Centroiding, EmptyRegionsGiveZeroWhateverTheReference) {
  Frame f(100, 100);
  // Non-zero pixels everywhere, so reading even one by mistake would show up as flux.
  for (auto& v : f.px) v = 1.0f;
  // The first region has no rows, the second no columns. Their references lie away from the
  // corner: without the special case for no flux, the first would report x = 10 - 15 = -5 and the
  // second x = 10 - 99, clamped to -10.
  const Roi regions[] = {Roi(10, 20, 5, 5, 100, 100, 15.0, 5.0), Roi(10, 10, 5, 25, 100, 100, 99.0, 0.0)};
  std::unique_ptr<Centroiding<float>> algorithms[] = {
      std::make_unique<CentroidingCOG<float>>(100, 100, 10.0),
      std::make_unique<CentroidingTSH<float>>(100, 100, 10.0, 0.0f),
      std::make_unique<CentroidingNBR<float>>(100, 100, 10.0, 4, true),
  };
  for (auto& a : algorithms) {
    for (const auto& roi : regions) {
      // A stale value that Compute has to overwrite; the initial (0, 0, 0) would hide a Compute
      // that returns without writing its result.
      a->slope = {7, 7, 7};
      a->Compute(f.px, roi);
      EXPECT_EQ(a->slope, (Slope{0, 0, 0})) << typeid(*a).name() << " " << roi.x_min << ".." << roi.x_max;
    }
  }
}

TEST(Centroiding, RowWiseSumsMatchAPerPixelReference) {
  std::mt19937 rng(8);
  // The range reaches below 0 so that negative pixels enter the sums, as they can in a frame after
  // background subtraction.
  std::uniform_real_distribution<float> value(-20.0f, 1000.0f);
  Frame f(240, 240);
  for (auto& v : f.px) v = value(rng);
  // Widths around the lane count, so that the row tails are covered.
  const Roi regions[] = {Roi(0, 240, 0, 240, 240, 240, 120.0, 120.0), Roi(7, 8, 3, 30, 240, 240, 7.5, 10.0),
                         Roi(100, 103, 50, 51, 240, 240, 101.0, 50.0), Roi(11, 24, 200, 240, 240, 240, 17.0, 220.0),
                         Roi(230, 240, 0, 5, 240, 240, 240.0, 0.0)};
  for (const auto& roi : regions) {
    SCOPED_TRACE(::testing::Message() << roi.x_min << ".." << roi.x_max << " x " << roi.y_min << ".." << roi.y_max);
    // A saturation far larger than the frame, so that the clamp does not cover up a difference
    // between two positions.
    CentroidingCOG<float> cog(240, 240, 1000.0);
    cog.Compute(f.px, roi);
    const auto want = ReferenceCog(f, roi, 1000.0);
    // The tolerance grows with the flux because rounding in the sums does. For the full frame,
    // with a mean pixel near 490, the flux is about 2.8e7 and the tolerance about 0.03, and it
    // applies to x and y as well.
    ExpectSlope(cog.slope, want, 1e-9 * std::max(1.0, std::abs(want.flux)));

    CentroidingTSH<float> tsh(240, 240, 1000.0, 500.0f);
    tsh.Compute(f.px, roi);
    const auto want_tsh = ReferenceCog(f, roi, 1000.0, 500.0f);
    ExpectSlope(tsh.slope, want_tsh, 1e-9 * std::max(1.0, std::abs(want_tsh.flux)));

    // More brightest pixels than the region has, unweighted: the centre of gravity.
    CentroidingNBR<float> nbr(240, 240, 1000.0, 100000, false);
    nbr.Compute(f.px, roi);
    ExpectSlope(nbr.slope, want, 1e-9 * std::max(1.0, std::abs(want.flux)));
  }
}

TEST(Centroiding, EverySimdLevelGivesTheSameBits) {
  std::mt19937 rng(10);
  std::uniform_real_distribution<float> value(-20.0f, 5000.0f);
  Frame f(840, 816);
  for (auto& v : f.px) v = value(rng);
  // Every row tail after 8 pixels, and a whole frame.
  std::vector<Roi> regions = {Roi(0, 840, 0, 816, 840, 816, 420.0, 408.0)};
  // Width w starts at column 30 * w and row 7 * w, so both the start address and the width vary.
  // The last one, w = 25, covers columns 750 to 774 and rows 175 to 198 and still fits the frame.
  // The reference is the region's corner, so x and y are the bare offsets.
  for (std::uint16_t w = 1; w <= 25; ++w) regions.emplace_back(30 * w, 30 * w + w, 7 * w, 7 * w + 24, 840, 816, 30.0 * w, 7.0 * w);
  // The widths with their own unrolled loops, and one beyond, with an odd number of rows.
  for (const std::uint16_t w : {8, 16, 24, 32, 40}) {
    // A single row and 23 rows, for loops that might take rows in groups and need a remainder.
    for (const std::uint16_t h : {1, 23}) regions.emplace_back(500, 500 + w, 300, 300 + h, 840, 816, 510.0, 310.0);
  }
  std::vector<Slope> portable;
  // The portable level has to be visited first, since its results are what the later levels are
  // compared with. If another level came first, the size check below would fail against an empty
  // list.
  iptest::ForEachSimdLevel([&](SimdLevel level) {
    std::vector<Slope> got;
    CentroidingCOG<float> cog(840, 816, 1000.0);
    CentroidingTSH<float> tsh(840, 816, 1000.0, 2500.0f);
    CentroidingNBR<float> nbr(840, 816, 1000.0, 10, true);
    for (const auto& roi : regions) {
      // This order fixes the layout of the results: three slopes per region, so entry i belongs to
      // region i / 3 and algorithm i % 3, as the failure message reports.
      for (Centroiding<float>* algorithm : std::initializer_list<Centroiding<float>*>{&cog, &tsh, &nbr}) {
        algorithm->Compute(f.px, roi);
        got.push_back(algorithm->slope);
      }
    }
    if (level == SimdLevel::kPortable) {
      portable = got;
      return;
    }
    // Guards the indexing of portable below. A failed ASSERT leaves only this callback, not the
    // whole test.
    ASSERT_EQ(got.size(), portable.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Compares bytes rather than numbers, so 0.0 and -0.0 count as different. This holds only if
      // the kernels add in the same order at each level, because a different order rounds
      // differently.
      EXPECT_EQ(std::memcmp(&got[i], &portable[i], sizeof(Slope)), 0) << "region " << i / 3 << ", algorithm " << i % 3;
    }
  });
}

// The N brightest of a region, picked by sorting every pixel, for comparison with the one-pass
// selection.
Slope ReferenceNbr(const Frame& f, const Roi& roi, double saturation, std::size_t nbrightest, bool weighted) {
  struct P {
    double v, dy, dx;
  };
  std::vector<P> all;
  for (std::size_t y = roi.y_min; y < roi.y_max; ++y) {
    for (std::size_t x = roi.x_min; x < roi.x_max; ++x) all.push_back({f.px[y * f.w + x], double(y - roi.y_min), double(x - roi.x_min)});
  }
  // Brightest first. Equal values may land in any order, which could change the result when a tie
  // sits at the cut or takes different ranks; random pixel values make that unlikely. A NaN would
  // break the ordering std::sort requires, so frames passed here must not contain one.
  std::sort(all.begin(), all.end(), [](const P& a, const P& b) { return a.v > b.v; });
  // Ranks count down from the number of pixels actually taken, not from the number asked for: 5000
  // requested in a region of 3 pixels gives the weights 3, 2, 1.
  const std::size_t n = std::min(nbrightest, all.size());
  double F = 0, S = 0, ox = 0, oy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    F += all[i].v;
    // S is the sum of the rank-weighted values and serves only to normalise the positions. The
    // reported flux remains the unweighted F.
    S += double(n - i) * all[i].v;
  }
  if (n == 0 || F == 0) return {};
  for (std::size_t i = 0; i < n; ++i) {
    // Either way the weights add up to 1, so the weighted sum of offsets is itself a position and
    // needs no further division.
    const double w = weighted ? double(n - i) * all[i].v / S : all[i].v / F;
    ox += w * all[i].dx;
    oy += w * all[i].dy;
  }
  auto clamp = [&](double v) { return std::max(-saturation, std::min(saturation, v)); };
  return {F, clamp(roi.x_min + ox - roi.ref_x), clamp(roi.y_min + oy - roi.ref_y)};
}

TEST(Centroiding, NBrightestSelectionMatchesAFullSort) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> background(0.0f, 50.0f);
  Frame f(240, 240);
  for (auto& v : f.px) v = background(rng);
  // A spot on the background, brighter towards its centre.
  for (int dy = -4; dy <= 4; ++dy) {
    // The peak adds 1000 at column 130, row 120, and falls to 500 one pixel away and to about 30
    // in the corners, where it mixes with the background. Larger N therefore have to choose
    // between spot and background pixels.
    for (int dx = -4; dx <= 4; ++dx) f.px[(120 + dy) * 240 + 130 + dx] += 1000.0f / float(1 + dx * dx + dy * dy);
  }
  // The regions hold 1600, 576 and 3 pixels: one around the spot, one of background alone and one
  // smaller than most of the N below.
  const Roi regions[] = {Roi(110, 150, 100, 140, 240, 240, 130.0, 120.0), Roi(0, 24, 0, 24, 240, 240, 12.0, 12.0),
                         Roi(200, 203, 5, 6, 240, 240, 201.0, 5.0)};
  for (const auto& roi : regions) {
    // 576 is exactly the size of the second region and 5000 exceeds all three, so a list that just
    // fills and one that never fills are both covered.
    for (const std::size_t n : {1u, 2u, 9u, 25u, 576u, 5000u}) {
      for (const bool weighted : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "x " << roi.x_min << " n " << n << " weighted " << weighted);
        CentroidingNBR<float> nbr(240, 240, 50.0, n, weighted);
        nbr.Compute(f.px, roi);
        ExpectSlope(nbr.slope, ReferenceNbr(f, roi, 50.0, n, weighted), 1e-9);
      }
    }
  }
}

TEST(Centroiding, NBrightestNeverPicksNaN) {
  Frame f(20, 20);
  // The NaN sits between the two real pixels, so it arrives when one of the two places is already
  // taken.
  f.Set(3, 3, 5.0f).Set(4, 3, std::numeric_limits<float>::quiet_NaN()).Set(5, 3, 1.0f);
  CentroidingNBR<float> nbr(20, 20, 10.0, 2, false);
  nbr.Compute(f.px, Roi(3, 6, 3, 4, 20, 20, 3.0, 3.0));
  // The two real pixels are chosen: flux 5 + 1 = 6 and x = (5 * 0 + 1 * 2) / 6.
  ExpectSlope(nbr.slope, {6.0, 2.0 / 6.0, 0.0}, 1e-12);
  // Now all three pixels of the region are NaN. The same object is used again, so picks left over
  // from the first call would show as flux.
  f.Set(3, 3, std::numeric_limits<float>::quiet_NaN()).Set(5, 3, std::numeric_limits<float>::quiet_NaN());
  nbr.Compute(f.px, Roi(3, 6, 3, 4, 20, 20, 3.0, 3.0));
  EXPECT_EQ(nbr.slope, (Slope{0, 0, 0}));
}

TEST(Centroiding, NBrightestInOneRowReportRowAndColumnsApart) {
  Frame f(240, 240);
  for (auto& v : f.px) v = 0.5f;
  // Column offsets 3, 5 and 10, all in row offset 7. The values differ from each other, so
  // swapping the row and column offsets or mixing up the ranks changes the result.
  f.Set(103, 7, 50.0f).Set(105, 7, 40.0f).Set(110, 7, 30.0f);
  const Roi roi(100, 120, 0, 20, 240, 240, 100.0, 0.0);
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted);
    CentroidingNBR<float> nbr(240, 240, 100.0, 3, weighted);
    nbr.Compute(f.px, roi);
    EXPECT_DOUBLE_EQ(nbr.slope.flux, 120.0);
    // All three picks share one row, so y is 7 whichever weights are used.
    EXPECT_DOUBLE_EQ(nbr.slope.y, 7.0);
    // Rank-weighted: (450 + 400 + 300) / 260, about 4.42. Unweighted: (150 + 200 + 300) / 120,
    // about 5.42. Ranking pulls the centre towards the brightest pixel.
    const double want_x = weighted ? (3 * 50 * 3.0 + 2 * 40 * 5.0 + 1 * 30 * 10.0) / (3 * 50 + 2 * 40 + 1 * 30.0)
                                   : (50 * 3.0 + 40 * 5.0 + 30 * 10.0) / 120.0;
    EXPECT_NEAR(nbr.slope.x, want_x, 1e-12);
  }
}

TEST(Centroiding, RefusedCallsKeepThePreviousSlope) {
  Frame f(240, 240);
  f.Set(12, 20, 4.0f);
  const Roi box(10, 13, 20, 23, 240, 240, 11.0, 21.0);
  // One pixel short of 240 * 240 = 57600, so a check that tolerates nearly full frames would be
  // caught.
  std::vector<float> short_frame(57599, 1.0f);
  // A region built for a larger image than the algorithm's frame: it reaches past the frame.
  const Roi too_wide(230, 250, 0, 10, 300, 300, 240.0, 5.0);
  // Only y_max is out of range here and only x_max in the region above, so each half of the bounds
  // check is tested by itself.
  const Roi too_tall(0, 10, 235, 241, 300, 300, 5.0, 240.0);
  std::unique_ptr<Centroiding<float>> algorithms[] = {
      std::make_unique<CentroidingCOG<float>>(240, 240, 10.0),
      std::make_unique<CentroidingTSH<float>>(240, 240, 10.0, 0.0f),
      std::make_unique<CentroidingNBR<float>>(240, 240, 10.0, 3, true),
  };
  for (auto& a : algorithms) {
    SCOPED_TRACE(typeid(*a).name());
    a->Compute(f.px, box);
    const Slope before = a->slope;
    // All three reach flux 4, since the other pixels they take are zeros. The non-zero start makes
    // a slope that was reset by a refused call distinguishable from one that was kept.
    ASSERT_EQ(before.flux, 4.0);
    vorn::common::LogCapture log;
    EXPECT_EQ(InvalidArgumentText([&] { a->Compute(short_frame, box); }), "ForEachPixel: required frame size: 57600");
    EXPECT_EQ(InvalidArgumentText([&] { a->Compute(f.px, too_wide); }),
              "ForEachPixel: region (230..250),(0..10) does not fit the 240 x 240 frame");
    EXPECT_EQ(InvalidArgumentText([&] { a->Compute(f.px, too_tall); }),
              "ForEachPixel: region (0..10),(235..241) does not fit the 240 x 240 frame");
    // One ERROR record for each of the three refusals; a second record for the same error would
    // fail here too.
    EXPECT_EQ(log.CountAtLevel(vorn::common::kErrorLevel), 3u) << log.Dump();
    EXPECT_EQ(a->slope, before);
  }
}

TEST(Centroiding, ConstructionRefusesBadParameters) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"COG, negative saturation", [] { CentroidingCOG<float>(240, 240, -1.0); },
       "Centroiding: saturation must be 0 or more, got: -1"},
      {"TSH, negative saturation", [] { CentroidingTSH<float>(240, 240, -0.5, 1.0f); },
       "Centroiding: saturation must be 0 or more, got: -0.5"},
      {"NBR, NaN saturation", [nan] { CentroidingNBR<float>(240, 240, nan, 1, true); },
       "Centroiding: saturation must be 0 or more, got: nan"},
      {"NBR, zero pixels", [] { CentroidingNBR<float>(240, 240, 10.0, 0, true); }, "SetNBrightest: nbrightest must not be 0"},
      {"NBR, set to zero later",
       [] {
         // Construction with 5 succeeds, so the error comes from the setter, which the constructor
         // also uses.
         CentroidingNBR<float> nbr(240, 240, 10.0, 5, false);
         nbr.SetNBrightest(0, true);
       },
       "SetNBrightest: nbrightest must not be 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, so that a record from an earlier case with the same text
    // cannot satisfy the check.
    vorn::common::LogCapture log;
    EXPECT_EQ(InvalidArgumentText(c.make), c.text);
    EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, c.text)) << log.Dump();
  }
  // A saturation of 0 is allowed and pins every position to 0.
  Frame f(240, 240);
  f.Set(12, 20, 4.0f);
  CentroidingCOG<float> zero(240, 240, 0.0);
  zero.Compute(f.px, Roi(10, 13, 20, 23, 240, 240, 11.0, 21.0));
  // The flux is not clamped. The raw position is (1, -1); clamping y yields -0.0, which equals 0
  // as a number.
  EXPECT_EQ(zero.slope, (Slope{4, 0, 0}));
}

TEST(Centroiding, ConstructionLogsItsGeometry) {
  // Has to exist before the object, because the record is written during construction.
  vorn::common::LogCapture log;
  CentroidingCOG<float> cog(240, 240, 10.0);
  EXPECT_TRUE(log.Contains(vorn::common::kDebugLevel,
                           "Centroiding: img_width: 240, img_height: 240, img_size: 57600, saturation: 10"))
      << log.Dump();
}

TEST(CentroidingFactory, BuildsWhatTheConfigurationDescribes) {
  struct Case {
    const char* what;
    std::string yaml;
    const char* type;  // "cog", "tsh", "nbr"
    double saturation;
    // This field and the two after it are compared only for the type that has them; in the other
    // rows they are fillers.
    float threshold;
    std::size_t nbrightest;
    bool weight_pixels;
  };
  const Case cases[] = {
      {"cog with default saturation", "cfg:\n  c: {type: cog}\n", "cog", 10.0, 0, 0, false},
      {"cog", "cfg:\n  c: {type: cog, saturation: 2.5}\n", "cog", 2.5, 0, 0, false},
      {"tsh", "cfg:\n  c: {type: tsh, treshold: 12.5, saturation: 3}\n", "tsh", 3.0, 12.5f, 0, false},
      {"nbr weighted by default", "cfg:\n  c: {type: nbr, nbrightest: 9}\n", "nbr", 10.0, 0, 9, true},
      {"nbr unweighted", "cfg:\n  c: {type: nbr, nbrightest: 4, weight_pixels: false}\n", "nbr", 10.0, 0, 4, false},
      {"key missing: COG", "cfg:\n  other: {type: tsh}\n", "cog", 10.0, 0, 0, false},
      {"key not a map: COG", "cfg:\n  c: tsh\n", "cog", 10.0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes the parent node and the key, and falls back to the centre of gravity when the key is
    // missing or is not a map. The unequal sides 240 and 120 would reveal a swap of width and
    // height.
    auto a = factory::CreateCentroiding<float>(Yaml(c.yaml), "c", 240, 120);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->img_width, 240u);
    EXPECT_EQ(a->img_height, 120u);
    EXPECT_EQ(a->saturation, c.saturation);
    if (std::string(c.type) == "cog") {
      EXPECT_TRUE(dynamic_cast<CentroidingCOG<float>*>(a.get()));
    } else if (std::string(c.type) == "tsh") {
      auto* tsh = dynamic_cast<CentroidingTSH<float>*>(a.get());
      ASSERT_TRUE(tsh);
      EXPECT_EQ(tsh->threshold, c.threshold);
    } else {
      auto* nbr = dynamic_cast<CentroidingNBR<float>*>(a.get());
      ASSERT_TRUE(nbr);
      EXPECT_EQ(nbr->GetNBrightest(), c.nbrightest);
      EXPECT_EQ(nbr->GetWeightPixels(), c.weight_pixels);
    }
  }
  vorn::common::LogCapture log;
  (void)factory::CreateCentroiding<float>(Yaml("cfg:\n  x: 1\n"), "c", 240, 240);
  EXPECT_TRUE(log.Contains(vorn::common::kDebugLevel, "Using CentroidingCOG by default"));
}

TEST(CentroidingFactory, RefusalsCarryTheirExactTexts) {
  struct Case {
    const char* what;
    std::string yaml;
    // Names the exception class expected, which separates the factory's own refusals from those
    // raised by the algorithm constructors it calls.
    std::string type;
    std::string text;
  };
  // The keys are matched exactly: the row that writes threshold is refused because the factory
  // reads treshold. The last two rows are well-formed for the factory and fail in the classes' own
  // checks, hence invalid_argument.
  const Case cases[] = {
      {"not a map", "cfg:\n  c: [1, 2]\n", "runtime_error", "CreateCentroidingAlgorithm node not a map"},
      {"no type", "cfg:\n  c: {saturation: 3}\n", "runtime_error", "CreateCentroidingAlgorithm node misconfigured"},
      {"tsh without treshold", "cfg:\n  c: {type: tsh, threshold: 3}\n", "runtime_error",
       "CreateCentroidingAlgorithm treshold missing"},
      {"nbr without nbrightest", "cfg:\n  c: {type: nbr}\n", "runtime_error", "CreateCentroidingAlgorithm nbrightest missing"},
      {"type compared exactly", "cfg:\n  c: {type: COG}\n", "runtime_error",
       "CreateCentroidingAlgorithm could not create \"COG\""},
      {"nbr with 0", "cfg:\n  c: {type: nbr, nbrightest: 0}\n", "invalid_argument", "SetNBrightest: nbrightest must not be 0"},
      {"negative saturation", "cfg:\n  c: {type: cog, saturation: -2}\n", "invalid_argument",
       "Centroiding: saturation must be 0 or more, got: -2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::common::LogCapture log;
    // CreateCentroidingAlgorithm takes the description itself, not its parent. A list is therefore
    // an error here, whereas CreateCentroiding would fall back to its default.
    const auto node = Yaml(c.yaml)["c"];
    try {
      (void)factory::CreateCentroidingAlgorithm<float>(node, 240, 240);
      // Records the failure without throwing, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(c.type, "invalid_argument");
      EXPECT_EQ(std::string(e.what()), c.text);
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.type, "runtime_error");
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, c.text)) << log.Dump();
  }
  // A value of the wrong kind fails in the configuration library.
  EXPECT_THROW((void)factory::CreateCentroidingAlgorithm<float>(Yaml("cfg:\n  c: {type: nbr, nbrightest: many}\n")["c"], 240, 240),
               juv::configng::PykConfigError);
}

TEST(CentroidingOptions, ReportedAsNBrightestThresholdCode) {
  CentroidingTSH<float> tsh(240, 240, 3.0, 12.5f);
  CentroidingNBR<float> nbr(240, 240, 3.0, 7, true);
  CentroidingCOG<float> cog(240, 240, 3.0);
  struct Case {
    const char* what;
    const Centroiding<float>* algorithm;
    CentroidingOptions want;
  };
  // A null pointer fails both dynamic casts and ends at the default record, the same one a
  // centre-of-gravity algorithm gives.
  const Case cases[] = {
      {"thresholded", &tsh, {0, 12.5f, 1}},
      {"N brightest", &nbr, {7, 0.0f, 2}},
      {"centre of gravity", &cog, {0, 0.0f, 3}},
      {"none", nullptr, {0, 0.0f, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetCentroidingOptions(c.algorithm), c.want);
  }
}

TEST(CentroidingOptions, SuccessorKeepsGeometryAndSaturation) {
  CentroidingCOG<float> current(240, 120, 2.5);
  for (const std::uint32_t code : {1u, 2u, 3u}) {
    SCOPED_TRACE(code);
    // Threshold and count are passed for each code, and the one that the chosen algorithm does not
    // use is ignored.
    auto next = CreateCentroidingFromOptions<float>(code, 12.5f, 6, current);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->img_width, 240u);
    EXPECT_EQ(next->img_height, 120u);
    EXPECT_EQ(next->saturation, 2.5);
    const auto options = GetCentroidingOptions(next.get());
    EXPECT_EQ(options.code, code);
    if (code == 1) {
      EXPECT_EQ(options.threshold, 12.5f);
    }
    if (code == 2) {
      EXPECT_EQ(options.nbrightest, 6u);
      // The rank weighting is not part of CentroidingOptions, so it has to be read from the
      // object. A successor built from options has it switched on.
      EXPECT_TRUE(dynamic_cast<CentroidingNBR<float>*>(next.get())->GetWeightPixels());
    }
  }
  EXPECT_EQ(InvalidArgumentText([&] { (void)CreateCentroidingFromOptions<float>(2, 0.0f, 0, current); }),
            "SetNBrightest: nbrightest must not be 0");
  // The count is 0 here as well, yet the error names the code: the switch rejects it before any
  // algorithm is constructed.
  EXPECT_EQ(InvalidArgumentText([&] { (void)CreateCentroidingFromOptions<float>(4, 0.0f, 0, current); }),
            "CreateCentroidingFromOptions: unknown centroiding option code: 4");
}

}  // namespace
}  // namespace vorn_centroiding_test
