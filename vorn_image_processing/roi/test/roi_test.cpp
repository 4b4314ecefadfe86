/*
 * Pins down the arithmetic and the refusals of regions and windows. Most tests walk a table of
 * cases, with SCOPED_TRACE naming the case that failed. Refusals are checked twice, by the text of
 * the exception and by the same text in a log captured for that case. The numbers sit on the
 * limits or just past them, where a wrong comparison or a 16-bit wrap would show.
 */
#include "vorn/image_processing/roi.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/thrownText.hpp"

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

namespace vorn_roi_test {
namespace {

using vorn::image_processing::MakeRoi;
using vorn::image_processing::Roi;
using vorn::image_processing::Window;

namespace {

// Fixes the expected exception type, so that each case only has to compare the text.
std::string InvalidArgumentText(const std::function<void()>& f) {
  return vorn::testing::ThrownText<std::invalid_argument>(f);
}

}  // namespace

TEST(Roi, ValidRegionsDeriveWidthHeightAndSize) {
  struct Case {
    const char* what;
    Roi roi;
    std::uint16_t width, height;
    std::uint64_t size;
  };
  // The cases hold finished regions, so a constructor that wrongly refused one would fail the test
  // while the table is being built. The largest image has 4294836225 pixels, more than a signed
  // 32-bit product can hold.
  const Case cases[] = {
      {"all zero", Roi(0, 0, 0, 0, 0, 0, 0.0, 0.0), 0, 0, 0},
      {"empty rows", Roi(10, 20, 5, 5, 100, 100, 15.0, 5.0), 10, 0, 0},
      {"corners and reference on the limits", Roi(0, 840, 0, 816, 840, 816, 840.0, 816.0), 840, 816, 685440},
      {"reference outside the region", Roi(10, 20, 30, 40, 100, 100, 99.5, 0.0), 10, 10, 100},
      {"largest image", Roi(0, 65535, 0, 65535, 65535, 65535, 1.0, 1.0), 65535, 65535, 65535ull * 65535ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.roi.width, c.width);
    EXPECT_EQ(c.roi.height, c.height);
    EXPECT_EQ(c.roi.size, c.size);
  }
}

TEST(Roi, RefusedRegionsAreLoggedAndThrownWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string text;
  };
  // Not a constant expression, so the lambda that uses it has to capture it by value.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each case breaks one rule, except the one with bad corners and a bad reference, which fixes
  // the order of the checks: corners are reported first. In the first window case the columns end
  // exactly on the limit, 10 + 100 = 110, so only the rows, 20 + 51 = 71 against 70, cause the
  // refusal.
  const Case cases[] = {
      {"x_max beyond the limit", [] { Roi(0, 841, 0, 10, 840, 816, 1.0, 1.0); },
       "Roi: invalid coordinates: (0..841),(0..10)"},
      {"inverted columns", [] { Roi(5, 4, 0, 10, 840, 816, 1.0, 1.0); }, "Roi: invalid coordinates: (5..4),(0..10)"},
      {"inverted rows", [] { Roi(0, 10, 9, 8, 840, 816, 1.0, 1.0); }, "Roi: invalid coordinates: (0..10),(9..8)"},
      {"y_max beyond the limit", [] { Roi(0, 10, 0, 817, 840, 816, 1.0, 1.0); },
       "Roi: invalid coordinates: (0..10),(0..817)"},
      {"negative reference", [] { Roi(0, 10, 0, 10, 100, 100, -0.5, 3.0); },
       "Roi: invalid reference point: (-0.500000,3.000000)"},
      {"reference beyond the limit", [] { Roi(0, 10, 0, 10, 100, 100, 12.5, 100.25); },
       "Roi: invalid reference point: (12.500000,100.250000)"},
      {"NaN reference", [nan] { Roi(0, 10, 0, 10, 100, 100, nan, 3.0); },
       "Roi: invalid reference point: (nan,3.000000)"},
      {"bad corners hide a bad reference", [] { Roi(5, 4, 0, 10, 840, 816, -1.0, -1.0); },
       "Roi: invalid coordinates: (5..4),(0..10)"},
      {"window beyond the sensor", [] { Window(10, 20, 100, 51, 110, 70); }, "Window: invalid offsets: (10..110),(20..71)"},
      {"window sums past 16 bits", [] { Window(65535, 0, 2, 1, 65535, 65535); },
       "Window: invalid offsets: (65535..65537),(0..1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case is needed for the count of one below: two cases expect the same
    // text, (5..4),(0..10), and a shared log would count it twice.
    vorn::common::LogCapture log;
    EXPECT_EQ(InvalidArgumentText(c.make), c.text);
    EXPECT_EQ(log.Count(vorn::common::kErrorLevel, c.text), 1u) << log.Dump();
  }
}

TEST(Roi, EnlargeGrowsInsideTheImage) {
  struct Case {
    const char* what;
    Roi roi;
    std::uint16_t n;
    Roi want;
  };
  // Each side is clamped on its own. In the partly held case n is 3, but columns 1..99 can move by
  // only 1 on either side and rows 1..98 by 1 and 2, so both end at 0..100. The empty region at
  // 10,5 grows by 1 into a 2 x 2 region, since the pixel count plays no part in the growth.
  const Case cases[] = {
      {"inside", Roi(10, 20, 30, 40, 100, 100, 15.0, 35.0), 1, Roi(9, 21, 29, 41, 100, 100, 15.0, 35.0)},
      {"held at the edges", Roi(0, 10, 95, 100, 100, 100, 5.0, 97.0), 2, Roi(0, 12, 93, 100, 100, 100, 5.0, 97.0)},
      {"partly held", Roi(1, 99, 1, 98, 100, 100, 50.0, 50.0), 3, Roi(0, 100, 0, 100, 100, 100, 50.0, 50.0)},
      {"by zero", Roi(10, 20, 30, 40, 100, 100, 15.0, 35.0), 0, Roi(10, 20, 30, 40, 100, 100, 15.0, 35.0)},
      {"empty region", Roi(10, 10, 5, 5, 100, 100, 0.0, 0.0), 1, Roi(9, 11, 4, 6, 100, 100, 0.0, 0.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Roi got = c.roi.Enlarge(c.n);
    EXPECT_EQ(got, c.want);
  }
  // Checked against plain numbers as well, because the expected regions above get their sizes from
  // the constructor: 10 + 2 * 1 = 12 per side, 12 * 12 = 144.
  const Roi grown = Roi(10, 20, 30, 40, 100, 100, 15.0, 35.0).Enlarge(1);
  EXPECT_EQ(grown.width, 12);
  EXPECT_EQ(grown.height, 12);
  EXPECT_EQ(grown.size, 144u);
}

TEST(Roi, WindowsComputeTheirSize) {
  // 10 + 100 and 20 + 50 land exactly on the 110 x 70 limits, which is still inside. The next
  // window names no sensor, so its position is not checked.
  EXPECT_EQ(Window(10, 20, 100, 50, 110, 70).size, 5000u);
  EXPECT_EQ(Window(100, 200, 50, 40).size, 2000u);
  // 2048 * 2048 is 4194304, a multiple of 65536, so a size kept in 16 bits would read 0.
  EXPECT_EQ(Window(0, 0, 2048, 2048, 2048, 2048).size, 2048u * 2048u);
}

// A box around a reference point, computed in wide signed arithmetic, must not wrap into a
// different region when it reaches past the image: 16-bit corners of (reference 1, width 240)
// would be 65417..121, and of (reference 420, width 131112) the plausible-looking 400..440. A box of
// no pixel is refused too.
TEST(Roi, BoxesThatDoNotFitTheImageOrAreEmptyAreRefusedBeforeAnyWrap) {
  struct Case {
    const char* what;
    std::int64_t x_min, x_max, y_min, y_max;
    std::string text;
  };
  // Inverted corners get the "does not fit" text, as their order is tested together with the
  // limits. An empty box passes that test, even at 240..240 on the far edge, and is refused by the
  // second check with the other text.
  const Case cases[] = {
      {"reference 1, width 240", 1 - 120, 1 + 120, 0, 10, "Roi: region (-119..121),(0..10) does not fit the 240 x 240 image"},
      {"wraps to 400..440 in 16 bits", 420 - 65556, 420 + 65556, 0, 10,
       "Roi: region (-65136..65976),(0..10) does not fit the 240 x 240 image"},
      {"past the far edge", 230, 250, 0, 10, "Roi: region (230..250),(0..10) does not fit the 240 x 240 image"},
      {"rows below zero", 0, 10, -1, 9, "Roi: region (0..10),(-1..9) does not fit the 240 x 240 image"},
      {"inverted", 20, 10, 0, 10, "Roi: region (20..10),(0..10) does not fit the 240 x 240 image"},
      {"no column", 120, 120, 0, 10, "Roi: invalid coordinates: (120..120),(0..10)"},
      {"no row", 110, 130, 240, 240, "Roi: invalid coordinates: (110..130),(240..240)"},
      {"no pixel at all", 0, 0, 0, 0, "Roi: invalid coordinates: (0..0),(0..0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::common::LogCapture log;
    // The reference 120,120 is valid in the 240 x 240 image, so only the corners can cause the
    // refusal.
    EXPECT_EQ(InvalidArgumentText([&] { MakeRoi(c.x_min, c.x_max, c.y_min, c.y_max, 240, 240, 120.0, 120.0); }), c.text);
    EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, c.text)) << log.Dump();
  }
  // Boxes that touch the limit are accepted and equal the directly built region, down to the last
  // column, 239..240.
  EXPECT_EQ(MakeRoi(110, 130, 0, 240, 240, 240, 120.0, 120.0), Roi(110, 130, 0, 240, 240, 240, 120.0, 120.0));
  EXPECT_EQ(MakeRoi(239, 240, 0, 1, 240, 240, 239.5, 0.5), Roi(239, 240, 0, 1, 240, 240, 239.5, 0.5)) << "one pixel";
  // The corners pass here, so the refusal comes from the constructor that MakeRoi ends in: 241
  // lies beyond the limit of 240.
  EXPECT_EQ(InvalidArgumentText([] { MakeRoi(0, 10, 0, 10, 240, 240, 241.0, 1.0); }),
            "Roi: invalid reference point: (241.000000,1.000000)");
}

}  // namespace
}  // namespace vorn_roi_test
