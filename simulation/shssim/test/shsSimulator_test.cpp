/*
 * Checks the simulator against values that can be worked out by hand: the Gaussian's peak and
 * volume, the displacements put into a frame, and the marks left in entries that must not change.
 * Tests build a SimResources before the simulator, and those that need other in-use flags rewrite
 * the region file between the two steps. Slope tests first compute a frame, because the slopes are
 * measured on the pixels the simulator already holds. Tests that depend on particular noise reseed
 * the calling thread's engine first.
 */
#include "vorn/shssim/shsSimulator.hpp"

#include "simFixtures.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/common/random.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

namespace vorn_shsSimulator_test {
namespace {

namespace {

using vorn::common::Fits;
using vorn::image_processing::CentroidingCOG;
using vorn::shssim::ShsSimulator;
using vorn::simulation::testing::kRois;
using vorn::simulation::testing::SimResources;
using vorn::simulation::testing::WriteRoisFile;
using vorn::testing::ThrownText;
using vorn::common::random::detail::MersenneTwisterEngine;

// Frame width, used to turn (x, y) into the index y * kW + x.
constexpr std::size_t kW = 840;

std::vector<double> Constant(double v) { return std::vector<double>(kRois, v); }

// Displacements within +-0.9 pixels, different for every region and axis.
std::vector<double> Displacements(double phase) {
  std::vector<double> d(kRois);
  // Different phases for dx and dy keep the axes distinguishable, so a swap of x and y in the
  // slopes would show up.
  for (std::size_t i = 0; i < kRois; ++i) d[i] = 0.9 * std::sin(0.7 * double(i) + phase);
  return d;
}

// The region file rewritten with the given flags.
void UseFlags(SimResources& res, const std::vector<std::uint8_t>& flags) {
  WriteRoisFile(res.File("data/shs_rois.fits"), res.rois, flags);
}

// The flags in use form one block at the start, so the j-th region in use is simply region j. The
// value can be set to show that flags other than 1 count as well.
std::vector<std::uint8_t> FirstInUse(std::size_t n, std::uint8_t value = 1) {
  std::vector<std::uint8_t> flags(kRois, 0);
  for (std::size_t i = 0; i < n; ++i) flags[i] = value;
  return flags;
}

// EXTNAME of every extension of a file, in file order.
std::vector<std::string> ExtensionNames(const std::string& path) {
  fitsfile* f = nullptr;
  // CFITSIO routines return at once when status already holds an error, so the calls can be
  // chained and the first failure is still there for the single check at the end.
  int status = 0;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  int count = 0;
  fits_get_num_hdus(f, &count, &status);
  std::vector<std::string> names;
  // HDU 1 is the primary array, so the extensions start at 2.
  for (int h = 2; h <= count; ++h) {
    // Zeroed so that a keyword that could not be read gives an empty name rather than leftover
    // bytes.
    char name[FLEN_VALUE] = {};
    fits_movabs_hdu(f, h, nullptr, &status);
    fits_read_key(f, TSTRING, "EXTNAME", name, nullptr, &status);
    names.emplace_back(name);
  }
  fits_close_file(f, &status);
  EXPECT_EQ(status, 0) << "reading " << path;
  return names;
}

TEST(ShsSimulator, NoiselessSpotsHaveThePeakAtTheReferenceAndTheGaussianAround) {
  SimResources res;
  ShsSimulator sim;
  sim.ComputeFrame(Constant(0.0), Constant(0.0), 0.0, std::nullopt);
  // The first, the middle and the last of the 1089 regions.
  for (const std::size_t i : {0ul, 544ul, 1088ul}) {
    SCOPED_TRACE(i);
    const auto& roi = sim.m_rois[i];
    // The peak is exactly 4096 only if the reference lies on a whole pixel; these casts would drop
    // any fraction, and the exact comparison below would then fail.
    const std::size_t cx = static_cast<std::size_t>(roi.ref_x), cy = static_cast<std::size_t>(roi.ref_y);
    EXPECT_EQ(sim.m_frame[cy * kW + cx], 4096.0);
    EXPECT_EQ(sim.m_frame_u16[cy * kW + cx], 4096);
    // Two pixels off the centre: 4096 * exp(-0.125 * 4) = 4096 * exp(-0.5). The literal pins the
    // value independently of the exp call used in the next check.
    EXPECT_EQ(sim.m_frame[cy * kW + cx + 2], 2484.3495821829465);
    EXPECT_EQ(sim.m_frame[(cy - 2) * kW + cx], 4096.0 * std::exp(-0.5));
    EXPECT_EQ(sim.m_frame_u16[(cy - 2) * kW + cx], 2484);
  }
  // A displaced spot: the peak moves with it.
  auto dx = Constant(0.0);
  dx[0] = 3.0;
  sim.ComputeFrame(dx, Constant(-2.0), 0.0, std::nullopt);
  const auto& roi = sim.m_rois[0];
  // With dx = 3 and dy = -2 the peak sits three columns to the right and two rows up, since rows
  // count downwards in the index.
  EXPECT_EQ(sim.m_frame[(std::size_t(roi.ref_y) - 2) * kW + std::size_t(roi.ref_x) + 3], 4096.0);
}

TEST(ShsSimulator, PixelsOutsideEveryRegionAreNeverWritten) {
  SimResources res;
  ShsSimulator sim;
  // The second pass uses noise, which would show at once if it were added outside the regions; the
  // zeros checked below are those the constructor put there.
  for (const double noise : {0.0, 500.0}) sim.ComputeFrame(Displacements(0), Displacements(1), noise, std::nullopt);
  // The grid leaves columns 0..23 and 816..839 and rows 0..11 and 804..815 outside every region.
  for (const auto& [x, y] : {std::pair{0ul, 0ul}, {23ul, 400ul}, {816ul, 400ul}, {839ul, 815ul}, {400ul, 11ul}, {400ul, 804ul}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    EXPECT_EQ(sim.m_frame[y * kW + x], 0.0);
    EXPECT_EQ(sim.m_frame_u16[y * kW + x], 0);
  }
}

// Arguments the simulator cannot compute a frame or slopes from (before, a NaN or inf displacement
// or noise gave a frame of NaN that became all-zero pixels, and noise of 1e308 saturated every
// pixel) are refused with the argument and the value; the frames, the slopes and the thread's noise
// engine stay as they were.
TEST(ShsSimulator, RefusedArgumentsLeaveTheFramesTheSlopesAndTheEngineUnchanged) {
  SimResources res;
  ShsSimulator sim;
  CentroidingCOG<std::uint16_t> centroiding(kW, 816, 10.0);
  // Real results come first, so that "unchanged" means keeping nonzero values and not merely the
  // zeros of a new simulator.
  sim.ComputeFrame(Displacements(0), Displacements(1), 20.0, std::nullopt);
  sim.ComputeSlopes(centroiding, 5.0, std::nullopt);
  const auto frame = sim.m_frame;
  const auto frame_u16 = sim.m_frame_u16;
  const auto slopes = sim.m_slopes;
  const auto roi_x = sim.m_roi_x;
  const std::vector<double> short_d(1088, 0.0), long_d(1090, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Otherwise valid displacements with a single bad entry, so the index in the message must be
  // that of the entry and not just 0.
  const auto with = [](std::size_t i, double v) {
    auto d = Displacements(2);
    d[i] = v;
    return d;
  };
  struct Case {
    const char* name;
    std::vector<double> dx;
    std::vector<double> dy;
    double noise;
    const char* want;
  };
  const auto ok = Constant(0.0);
  const Case frameCases[] = {
      {"dx of 1088", short_d, ok, 0.0,
       "ShsSimulator::ComputeFrame: incompatible configuration: dx holds 1088 values, dy 1089 and the regions 1089; "
       "each must hold 1089, one per region"},
      {"dy of 1090", ok, long_d, 0.0,
       "ShsSimulator::ComputeFrame: incompatible configuration: dx holds 1089 values, dy 1090 and the regions 1089; "
       "each must hold 1089, one per region"},
      {"dx and dy empty", {}, {}, 0.0,
       "ShsSimulator::ComputeFrame: incompatible configuration: dx holds 0 values, dy 0 and the regions 1089; each "
       "must hold 1089, one per region"},
      {"a displacement of NaN", with(0, nan), ok, 1.0, "ShsSimulator::ComputeFrame: dx[0] must be finite, got: nan"},
      {"a displacement of +inf", ok, with(1088, inf), 1.0,
       "ShsSimulator::ComputeFrame: dy[1088] must be finite, got: inf"},
      {"a displacement of -inf", with(500, -inf), ok, 1.0,
       "ShsSimulator::ComputeFrame: dx[500] must be finite, got: -inf"},
      {"negative noise", ok, ok, -1.0, "ShsSimulator::ComputeFrame: noise must be 0 or more, got: -1"},
      {"NaN noise", ok, ok, nan, "ShsSimulator::ComputeFrame: noise must be 0 or more, got: nan"},
      {"noise of +inf", ok, ok, inf,
       "ShsSimulator::ComputeFrame: noise must be at most 8.988465674311579e+307 (half the largest double), got: inf"},
      {"noise of 1e308, whose draw overflows", ok, ok, 1e308,
       "ShsSimulator::ComputeFrame: noise must be at most 8.988465674311579e+307 (half the largest double), got: "
       "1e+308"},
  };
  // auto makes a copy of the engine's state. A reference would compare the engine with itself and
  // could never fail.
  const auto engine = MersenneTwisterEngine();
  for (const auto& c : frameCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { sim.ComputeFrame(c.dx, c.dy, c.noise, std::nullopt); }), c.want);
    EXPECT_EQ(sim.m_frame, frame);
    EXPECT_EQ(sim.m_frame_u16, frame_u16);
    // Equality of two mt19937 objects means that they would produce the same future sequence, so
    // even a single draw would be noticed.
    EXPECT_TRUE(MersenneTwisterEngine() == engine) << "a refused call drew noise";
  }
  struct LimitCase {
    double limit;
    const char* want;
  };
  // NaN gets the "0 or more" message because that check runs before the one for finiteness.
  const LimitCase limitCases[] = {
      {-1.0, "ShsSimulator::ComputeSlopes: limit must be 0 or more, got: -1"},
      {nan, "ShsSimulator::ComputeSlopes: limit must be 0 or more, got: nan"},
      {inf, "ShsSimulator::ComputeSlopes: limit must be finite, got: inf"},
  };
  for (const auto& c : limitCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { sim.ComputeSlopes(centroiding, c.limit, std::nullopt); }),
              c.want);
    EXPECT_EQ(sim.m_slopes, slopes);
    EXPECT_EQ(sim.m_roi_x, roi_x);
  }
  // The widest noise is still drawn: every pixel finite.
  sim.ComputeFrame(ok, ok, ShsSimulator::kMaxNoise, std::nullopt);
  // Twice kMaxNoise is the largest double, so the product in the draw stays finite, and the spot's
  // 4096 is far too small to push the sum over.
  EXPECT_TRUE(std::all_of(sim.m_frame.begin(), sim.m_frame.end(), [](double v) { return std::isfinite(v); }));
}

TEST(ShsSimulator, ARegionReachingPastTheFrameIsRefusedBeforeAnyPixelIsDrawn) {
  SimResources res;
  ShsSimulator sim;
  // The new simulator's frames are all zero, so any region drawn before the refusal would change
  // them.
  const auto frame = sim.m_frame;
  const auto frame_u16 = sim.m_frame_u16;
  using vorn::image_processing::Roi;
  struct Case {
    const char* name;
    std::size_t index;
    Roi roi;
    const char* want;
  };
  // Regions whose own limits are wider than the 840 x 816 frame, so the region itself accepts them.
  const Case cases[] = {
      {"the last region, past both edges", 1088, Roi(0, 900, 800, 900, 900, 900, 5, 850),
       "ShsSimulator::ComputeFrame: region 1088 (0..900),(800..900) does not fit the 840 x 816 frame"},
      {"the first region, one column too wide", 0, Roi(830, 841, 0, 10, 900, 900, 835, 5),
       "ShsSimulator::ComputeFrame: region 0 (830..841),(0..10) does not fit the 840 x 816 frame"},
      {"one row too low", 7, Roi(0, 10, 810, 817, 840, 900, 5, 812),
       "ShsSimulator::ComputeFrame: region 7 (0..10),(810..817) does not fit the 840 x 816 frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restores the region it replaced. Otherwise the next case would meet two bad
    // regions, and the message names the one with the lowest index.
    const Roi kept = sim.m_rois[c.index];
    sim.m_rois[c.index] = c.roi;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { sim.ComputeFrame(Constant(0.0), Constant(0.0), 0.0, std::nullopt); }),
              c.want);
    // The first case has its bad region at index 1088, so this also shows that all regions are
    // checked before the first one is drawn: 1088 good regions come ahead of it.
    EXPECT_EQ(sim.m_frame, frame);
    EXPECT_EQ(sim.m_frame_u16, frame_u16);
    sim.m_rois[c.index] = kept;
  }
  // A region that ends exactly at the frame's edges is drawn.
  sim.m_rois[1088] = Roi(830, 840, 806, 816, 840, 816, 835, 811);
  sim.ComputeFrame(Constant(0.0), Constant(0.0), 0.0, std::nullopt);
  // The last two region arguments are the reference point, column 835 and row 811, so the
  // undisplaced peak lands there.
  EXPECT_EQ(sim.m_frame_u16[811 * kW + 835], 4096);
}

TEST(ShsSimulator, ReseedingTheThreadsEngineReproducesTheFrameBitForBit) {
  SimResources res;
  ShsSimulator sim;
  const auto dx = Displacements(0), dy = Displacements(1);
  MersenneTwisterEngine().seed(1234);
  sim.ComputeFrame(dx, dy, 300.0, std::nullopt);
  const auto first = sim.m_frame;
  // No reseeding here: the engine carries on from where the first frame left it.
  sim.ComputeFrame(dx, dy, 300.0, std::nullopt);
  EXPECT_NE(sim.m_frame, first) << "a second draw gave the same noise";
  MersenneTwisterEngine().seed(1234);
  sim.ComputeFrame(dx, dy, 300.0, std::nullopt);
  // Compares the bytes, which is stricter than ==: 0.0 and -0.0 would count as different.
  EXPECT_EQ(std::memcmp(sim.m_frame.data(), first.data(), first.size() * sizeof(double)), 0);

  // Another thread has its own engine: reseeded alike, it makes the same frame on its own simulator,
  // and its draws do not move this thread's engine.
  const auto before = MersenneTwisterEngine();
  std::vector<double> other_frame;
  const std::mt19937* other_engine = nullptr;
  // Joined at once, so the captured locals outlive the thread and other_frame can be read
  // afterwards without a lock.
  std::thread([&] {
    ShsSimulator other;
    other_engine = &MersenneTwisterEngine();
    MersenneTwisterEngine().seed(1234);
    other.ComputeFrame(dx, dy, 300.0, std::nullopt);
    other_frame = other.m_frame;
  }).join();
  // Only the address is compared, as the other thread's engine is gone after the join. This
  // thread's engine existed the whole time, so equal addresses would mean a shared engine.
  EXPECT_NE(other_engine, &MersenneTwisterEngine());
  EXPECT_EQ(other_frame, first);
  EXPECT_TRUE(MersenneTwisterEngine() == before);
}

// Noise deeper than the spot gives negative values and noise above the spot values beyond the
// 16-bit range: both are clamped, never wrapped, and the dump holds the whole unsigned range.
TEST(ShsSimulator, PixelsAreClampedToTheUnsignedRangeAndDumpedAsUnsigned) {
  SimResources res;
  ShsSimulator sim;
  // A fixed seed makes the counts checked below the same on every run.
  MersenneTwisterEngine().seed(99);
  // Away from a spot, values above 65535 have a chance of (70000 - 65535) / 140000, about 3
  // percent, and nearly half are negative, so both clamps are exercised many times.
  sim.ComputeFrame(Constant(0.0), Constant(0.0), 70000.0, std::nullopt);
  std::size_t negative = 0, above = 0, mid = 0;
  for (std::size_t k = 0; k < sim.m_frame.size(); ++k) {
    const double v = sim.m_frame[k];
    // The expected pixel is worked out with explicit branches, independently of the min and max
    // used by the simulator. A value between 0 and 1 gives 0 through the cast.
    std::uint16_t want = 0;
    if (v >= 65535.0) {
      want = 65535, ++above;
    } else if (v > 0.0) {
      want = static_cast<std::uint16_t>(v);
      // Counts pixels that a signed 16-bit type could not hold; without them the dump would not
      // prove that the upper half of the range survives.
      if (v > 32767.0) ++mid;
    } else if (v < 0.0) {
      ++negative;
    }
    ASSERT_EQ(sim.m_frame_u16[k], want) << "pixel " << k << " value " << v;
  }
  EXPECT_GT(negative, 1000u);
  EXPECT_GT(above, 1000u);
  EXPECT_GT(mid, 1000u);

  const auto path = (res.Directory() / "dumps" / "frame.fits").string();
  // The engine has moved on, so this is a new frame; the file is compared with the members as they
  // stand after this call.
  sim.ComputeFrame(Constant(0.0), Constant(0.0), 70000.0, path);
  const auto handle = Fits::FitsFile(path);
  const auto [dims, bitpix] = Fits::ReadImgParams(handle);
  EXPECT_EQ(dims, (Fits::Dimensions{840, 816}));
  // The image type on disk is the signed one. Together with the BZERO of 32768 it represents 0 to
  // 65535.
  EXPECT_EQ(bitpix, SHORT_IMG);
  double bzero = 0;
  Fits::ReadImgHeaderPriv(handle, &bzero, TDOUBLE, "BZERO");
  EXPECT_EQ(bzero, 32768.0);
  std::vector<std::uint16_t> back(sim.m_frame_u16.size());
  // Reading as TUSHORT applies the BZERO offset, so the pixels come back as the original unsigned
  // values.
  Fits::ReadImgPriv(handle, back.data(), back.size(), SHORT_IMG, TUSHORT, Fits::Dimensions{840, 816});
  EXPECT_EQ(back, sim.m_frame_u16);
}

TEST(ShsSimulator, ANoiselessFrameWithoutDisplacementsGivesZeroSlopes) {
  SimResources res;
  ShsSimulator sim;
  sim.ComputeFrame(Constant(0.0), Constant(0.0), 0.0, std::nullopt);
  CentroidingCOG<std::uint16_t> cog(840, 816, 10.0);
  sim.ComputeSlopes(cog, 5.0, std::nullopt);
  std::size_t j = 0;
  for (std::size_t i = 0; i < kRois; ++i) {
    SCOPED_TRACE(i);
    if (res.flags[i] == 0) {
      EXPECT_EQ(sim.m_roi_flux[i], 0.0);
      continue;
    }
    // Pixels more than about 8.2 from the centre are below 1 and truncate to 0, since 4096 *
    // exp(-r^2 / 8) = 1 at r^2 = 66.5. What remains is symmetric about the reference, so the error
    // cancels.
    EXPECT_NEAR(sim.m_roi_x[i], 0.0, 1e-9);
    EXPECT_NEAR(sim.m_roi_y[i], 0.0, 1e-9);
    // The volume is 2 * pi * sigma^2 * peak with sigma = 2, about 102944. Truncation takes less
    // than 1 from each pixel, which the tolerance covers.
    EXPECT_NEAR(sim.m_roi_flux[i], 2 * M_PI * 4 * 4096, 1000.0);  // the Gaussian's volume, less truncation
    EXPECT_EQ(sim.m_valid_flux[j], sim.m_roi_flux[i]);
    ++j;
  }
  // Confirms that the fixture has exactly 607 regions in use, so every entry of the per-use
  // vectors was compared.
  EXPECT_EQ(j, 607u);
}

TEST(ShsSimulator, SlopesFollowTheDisplacementsInTheLayoutOfTheUsedRegions) {
  SimResources res;
  ShsSimulator sim;
  const auto dx = Displacements(0), dy = Displacements(1);
  sim.ComputeFrame(dx, dy, 0.0, std::nullopt);
  CentroidingCOG<std::uint16_t> cog(840, 816, 10.0);
  sim.ComputeSlopes(cog, 5.0, std::nullopt);
  std::size_t j = 0;
  for (std::size_t i = 0; i < kRois; ++i) {
    if (res.flags[i] == 0) continue;
    SCOPED_TRACE(i);
    EXPECT_NEAR(sim.m_roi_x[i], dx[i], 0.05);
    EXPECT_NEAR(sim.m_roi_y[i], dy[i], 0.05);
    EXPECT_EQ(sim.m_valid_x[j], sim.m_roi_x[i]);
    EXPECT_EQ(sim.m_valid_y[j], sim.m_roi_y[i]);
    // The second half of m_slopes holds x and the first half y: for j = 0 these are entries 607
    // and 0.
    EXPECT_EQ(sim.m_slopes[607 + j], sim.m_roi_x[i]);
    EXPECT_EQ(sim.m_slopes[j], sim.m_roi_y[i]);
    ++j;
  }

  // Errors beyond the limit are stored as exactly the limit.
  sim.ComputeSlopes(cog, 0.25, std::nullopt);
  std::size_t clamped = 0;
  for (std::size_t i = 0; i < kRois; ++i) {
    if (res.flags[i] == 0) continue;
    for (const auto& [got, want] : {std::pair{sim.m_roi_x[i], dx[i]}, {sim.m_roi_y[i], dy[i]}}) {
      // The measured error may differ from the displacement by 0.05, so only displacements beyond
      // 0.25 + 0.05 are sure to hit the limit and be stored as exactly 0.25 with their sign.
      if (std::abs(want) > 0.3) {
        ASSERT_EQ(got, std::copysign(0.25, want)) << "region " << i;
        ++clamped;
      }
      ASSERT_LE(std::abs(got), 0.25);
    }
  }
  // Guards against a loop that passes because no displacement was large enough to be clamped.
  EXPECT_GT(clamped, 100u);
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { sim.ComputeSlopes(cog, -0.5, std::nullopt); }),
            "ShsSimulator::ComputeSlopes: limit must be 0 or more, got: -0.5");
}

// The loop measures at most 607 regions in use; what it does not reach keeps its value.
TEST(ShsSimulator, RegionsAndSlopesBeyondTheMeasuredOnesKeepTheirValues) {
  // A value no measurement can produce here: slopes are clamped to within 5 of zero, and the
  // fluxes of these noiseless spots are positive.
  constexpr double kMark = -77.0;
  struct Case {
    const char* name;
    std::size_t in_use;
    std::uint8_t flag;
  };
  // One case above the cap, one below it, and one exactly at it whose flag of 2 shows that any
  // nonzero flag counts as in use.
  const Case cases[] = {{"700 in use", 700, 1}, {"600 in use", 600, 1}, {"607 in use with flag 2", 607, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimResources res;
    // The region file must be rewritten before the simulator is constructed, or the simulator
    // would work with the fixture's own flags.
    UseFlags(res, FirstInUse(c.in_use, c.flag));
    ShsSimulator sim;
    sim.ComputeFrame(Displacements(0), Displacements(1), 0.0, std::nullopt);
    for (auto* v : {&sim.m_roi_x, &sim.m_roi_y, &sim.m_roi_flux, &sim.m_slopes, &sim.m_valid_x, &sim.m_valid_y,
                    &sim.m_valid_flux}) {
      std::fill(v->begin(), v->end(), kMark);
    }
    CentroidingCOG<std::uint16_t> cog(840, 816, 10.0);
    sim.ComputeSlopes(cog, 5.0, std::nullopt);
    // The number of regions the loop gets through as in use: 607 for 700, 600 for 600 and 607 for
    // 607.
    const std::size_t measured = std::min<std::size_t>(c.in_use, 607);
    for (std::size_t i = 0; i < kRois; ++i) {
      SCOPED_TRACE(i);
      if (i < measured) {
        EXPECT_NE(sim.m_roi_x[i], kMark);
        EXPECT_GT(sim.m_roi_flux[i], 0.0);
      } else if (i < c.in_use) {
        EXPECT_EQ(sim.m_roi_x[i], kMark);  // in use, but after the 607th
        EXPECT_EQ(sim.m_roi_flux[i], kMark);
      } else if (c.in_use < 607) {
        EXPECT_EQ(sim.m_roi_x[i], 0.0);  // not in use and reached: cleared
        EXPECT_EQ(sim.m_roi_flux[i], 0.0);
      }
    }
    for (std::size_t j = 0; j < 607; ++j) {
      SCOPED_TRACE(j);
      const bool written = j < measured;
      // Comparing the two truth values checks both directions at once: reached entries must have
      // lost the mark and the others must still carry it.
      EXPECT_EQ(sim.m_slopes[j] == kMark, !written);
      EXPECT_EQ(sim.m_slopes[607 + j] == kMark, !written);
      EXPECT_EQ(sim.m_valid_flux[j] == kMark, !written);
    }
  }
}

TEST(ShsSimulator, CentroidingErrorsPassThrough) {
  SimResources res;
  ShsSimulator sim;
  // A centroider set up for 240 * 240 = 57600 pixels is handed the 685440-pixel frame. Its own
  // message must arrive without a prefix from the simulator.
  CentroidingCOG<std::uint16_t> wrong_size(240, 240, 10.0);
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { sim.ComputeSlopes(wrong_size, 5.0, std::nullopt); }),
            "ForEachPixel: required frame size: 57600");
}

TEST(ShsSimulator, EachSlopeDumpAppendsTheThreeTables) {
  SimResources res;
  ShsSimulator sim;
  sim.ComputeFrame(Displacements(0), Displacements(1), 0.0, std::nullopt);
  CentroidingCOG<std::uint16_t> cog(840, 816, 10.0);
  const auto path = (res.Directory() / "slopes.fits").string();
  sim.ComputeSlopes(cog, 5.0, path);
  // The second call with the same path must add three more tables and leave the first three in
  // place.
  sim.ComputeSlopes(cog, 5.0, path);
  EXPECT_EQ(ExtensionNames(path),
            (std::vector<std::string>{"rois", "rois_use", "slopes", "rois", "rois_use", "slopes"}));

  // The tables read back as the simulator's own values; "rois" reads like the region file.
  const auto rois = Fits::FitsFile(path, "rois");
  const auto x_low = Fits::ReadColumnOrThrow<std::uint16_t>(rois, "x_low");
  const auto y_ref = Fits::ReadColumnOrThrow<double>(rois, "y_ref");
  ASSERT_EQ(x_low.size(), kRois);
  for (std::size_t i = 0; i < kRois; ++i) {
    ASSERT_EQ(x_low[i], sim.m_rois[i].x_min) << i;
    ASSERT_EQ(y_ref[i], sim.m_rois[i].ref_y) << i;
  }
  // Frame and limit were the same for both dumps, so either of the two tables with this name holds
  // the values compared here.
  const auto slopes = Fits::FitsFile(path, "slopes");
  EXPECT_EQ(Fits::ReadColumnOrThrow<double>(slopes, "flux"), sim.m_roi_flux);
  EXPECT_EQ(Fits::ReadColumnOrThrow<double>(slopes, "x"), sim.m_roi_x);
  EXPECT_EQ(Fits::ReadColumnOrThrow<double>(slopes, "y"), sim.m_roi_y);
  const auto use = Fits::FitsFile(path, "rois_use");
  std::vector<std::uint8_t> flags(kRois);
  Fits::ReadColumnPriv(use, flags.data(), flags.size(), TBYTE, "is_used");
  // The flags are stored as raw bytes, so they must match the simulator's own vector value for
  // value.
  EXPECT_EQ(flags, sim.m_is_used);
}

}  // namespace

}  // namespace
}  // namespace vorn_shsSimulator_test
