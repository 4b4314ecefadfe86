/*
 * Checks bad-pixel correction from the pixel arithmetic up to its creation from YAML, mostly
 * through tables of cases run in a loop. The arithmetic cases correct a numbered frame and compare
 * all of it with the expected one. The refusal cases compare the full exception text, which
 * RuntimeErrorText extracts. The factory cases also capture the log, because a skipped correction
 * is reported there and not by an exception.
 */
#include "vorn/image_processing/badPixelCorrection.hpp"

#include "configng/configDocument.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn_badPixelCorrection_test {
namespace {

using namespace vorn::image_processing;

namespace {

using Pixels = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
// A 3 x 3 kernel given row by row, so index 4 is the centre. Its weight of 0 leaves the bad
// pixel's own value out, and the weights sum to 8.
const std::vector<float> kMeanOfEight{1, 1, 1, 1, 0, 1, 1, 1, 1};

// Returns the node under the top-level key "cfg", so each text passed in must have that key at its
// root.
juv::configng::PykConfigNode Yaml(const std::string& text) {
  return juv::configng::PykConfigDocument::FromText(text).Instances()["cfg"];
}

// A width x height frame whose pixel (x, y) holds 1000 y + x.
std::vector<float> Numbered(std::size_t width, std::size_t height) {
  // The values stay far below 2^24 (at most 9019 for 20 x 10), so each is exact in a float and the
  // frames can be compared with ==.
  std::vector<float> f(width * height);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) f[y * width + x] = static_cast<float>(1000 * y + x);
  }
  return f;
}

// Gives the message of the std::runtime_error that f throws. An exception of another type is not
// caught here and fails the calling test. Without an exception the failure is recorded and an
// empty text returned.
std::string RuntimeErrorText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no std::runtime_error";
  return {};
}

}  // namespace

TEST(BadPixelCorrection, ReplacesListedPixelsInsideTheRegionOnly) {
  // The bounds are x_min, x_max, y_min, y_max with the maxima excluded, followed by the frame's
  // width and height. This region therefore covers the whole 20 x 10 frame.
  const Roi whole(0, 20, 0, 10, 20, 10, 0.0, 0.0);
  struct Case {
    const char* what;
    Pixels pixels;
    std::vector<float> weights;
    Roi roi;
    // The index is y * 20 + x, so pixel (5, 5) is entry 105. An empty list means that the frame
    // must come back unchanged.
    std::vector<std::pair<std::size_t, float>> want;  // (index, value) of the pixels that change
  };
  const Case cases[] = {
      // Neighbours of (5, 5): 4004 4005 4006 / 5004 _ 5006 / 6004 6005 6006; their mean is 5005.
      {"mean of the eight neighbours", {{5, 5}}, kMeanOfEight, whole, {{5 * 20 + 5, 5005.0f}}},
      {"centre weight keeps the pixel's own value", {{5, 5}}, {0, 0, 0, 0, 1, 0, 0, 0, 0}, whole, {}},
      {"outside the region: untouched", {{5, 5}}, kMeanOfEight, Roi(6, 10, 0, 10, 20, 10, 0.0, 0.0), {}},
      {"on the region's x_max column: untouched", {{5, 5}}, kMeanOfEight, Roi(0, 5, 0, 10, 20, 10, 0.0, 0.0), {}},
      {"on the region's x_min column: corrected", {{5, 5}}, kMeanOfEight, Roi(5, 6, 5, 6, 20, 10, 0.0, 0.0),
       {{5 * 20 + 5, 5005.0f}}},
      // (5, 5) from (4, 5) = 5004 and the uncorrected (6, 5) = 5006: 5005; then (6, 5) from the
      // corrected (5, 5) and (7, 5) = 5007: 5006.
      {"in list order, earlier corrections seen", {{5, 5}, {6, 5}}, {0, 0, 0, 1, 0, 1, 0, 0, 0}, whole,
       {{5 * 20 + 5, 5005.0f}, {5 * 20 + 6, 5006.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bad_pixel_correction_block block(20, 10, c.pixels, c.weights);
    auto frame = Numbered(20, 10);
    // The expectation starts as a copy of the input, so a change to a pixel that is not listed in
    // the case fails the comparison as well.
    auto want = frame;
    for (const auto& [i, v] : c.want) want[i] = v;
    block.work(frame, c.roi);
    EXPECT_EQ(frame, want);
  }
}

// A bad pixel needs all eight neighbours inside the frame, so the accepted range is 1 to width - 2
// and 1 to height - 2: for 840 x 816, x from 1 to 838 and y from 1 to 814. The cases also pin
// which refusal wins when several apply: the number of weights before the pixels, the pixels in
// list order, and x before y.
TEST(BadPixelCorrection, ConstructionRefusals) {
  struct Case {
    const char* what;
    std::uint32_t width, height;
    Pixels pixels;
    std::vector<float> weights;
    std::string text;  // empty: accepted
  };
  // The largest 32-bit x guards the form of the range check: x + 1 would wrap to 0 and look like a
  // column inside the frame. A frame 2 pixels wide has no valid column at all, since 1 already
  // exceeds width - 2 = 0.
  const Case cases[] = {
      {"x = 1 and 838 of 840 columns", 840, 816, {{1, 1}, {838, 814}}, kMeanOfEight, ""},
      {"x = 0", 840, 816, {{0, 5}}, kMeanOfEight, "ERR: Bad pixel X-value 0 out of range"},
      {"x = 839", 840, 816, {{839, 5}}, kMeanOfEight, "ERR: Bad pixel X-value 839 out of range"},
      {"y = 0", 840, 816, {{5, 0}}, kMeanOfEight, "ERR: Bad pixel Y-value 0 out of range"},
      {"y = 815", 840, 816, {{5, 815}}, kMeanOfEight, "ERR: Bad pixel Y-value 815 out of range"},
      {"x before y", 840, 816, {{0, 0}}, kMeanOfEight, "ERR: Bad pixel X-value 0 out of range"},
      {"in list order", 840, 816, {{5, 5}, {5, 900}, {900, 5}}, kMeanOfEight, "ERR: Bad pixel Y-value 900 out of range"},
      {"largest x does not wrap", 840, 816, {{4294967295u, 5}}, kMeanOfEight,
       "ERR: Bad pixel X-value 4294967295 out of range"},
      {"frame too narrow", 2, 816, {{1, 5}}, kMeanOfEight, "ERR: Bad pixel X-value 1 out of range"},
      {"eight weights, checked first", 840, 816, {{0, 0}}, {1, 1, 1, 1, 1, 1, 1, 1}, "ERR: Only supplied 8 pixel weights"},
      {"weights summing to 0", 840, 816, {{5, 5}}, {1, -1, 0, 0, 0, 0, 0, 0, 0},
       "ERR: Pixel weights sum to 0, a bad pixel cannot be replaced by their weighted mean"},
      {"weights summing to NaN", 840, 816, {{5, 5}}, {std::numeric_limits<float>::quiet_NaN(), 1, 1, 1, 0, 1, 1, 1, 1},
       "ERR: Pixel weights sum to nan, a bad pixel cannot be replaced by their weighted mean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text.empty()) {
      EXPECT_NO_THROW(bad_pixel_correction_block(c.width, c.height, c.pixels, c.weights));
    } else {
      EXPECT_EQ(RuntimeErrorText([&] { bad_pixel_correction_block(c.width, c.height, c.pixels, c.weights); }), c.text);
    }
  }
}

TEST(BadPixelCorrection, WorkRefusesAFrameOfAnotherSize) {
  bad_pixel_correction_block block(20, 10, {{5, 5}}, kMeanOfEight);
  // One value short of the 20 * 10 = 200 that the block was built for.
  std::vector<float> small(199, 1.0f);
  // Opened before the call, so that the line logged on refusal is captured.
  vorn::common::LogCapture log;
  // The size refusal is a std::invalid_argument, which derives from std::logic_error, so
  // RuntimeErrorText would not catch it.
  try {
    block.work(small, Roi(0, 20, 0, 10, 20, 10, 0.0, 0.0));
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad_pixel_correction_block: unexpected frame size: 199, expected: 200");
  }
  EXPECT_EQ(small, std::vector<float>(199, 1.0f));
  EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, "unexpected frame size"));
}

// Separates the settings that switch the correction off quietly from those that deserve a warning.
// A section that is absent or not a map gives a debug line, and a section lacking one of its two
// keys a warning. An empty pixel list or eight weights give a debug line and no block; the
// constructor, called directly with eight weights, throws instead.
TEST(BadPixelCorrectionFactory, BuildsOrSkips) {
  struct Case {
    const char* what;
    std::string yaml;
    bool built;
    int level;          // the log line that says why
    std::string line;
  };
  const Case cases[] = {
      {"configured", "cfg:\n  bpc: {bad_pixels: [[5, 6], [7, 8]], pixel_weights: [1, 1, 1, 1, 0, 1, 1, 1, 1]}\n", true,
       vorn::common::kDebugLevel, "CreateBadPixelCorrectionAlgorithm: setting up bad pixel correction"},
      {"no section", "cfg:\n  other: 1\n", false, vorn::common::kDebugLevel,
       "CreateBadPixelCorrectionAlgorithm: bad_pixel_correction not configured, skipping"},
      {"section not a map", "cfg:\n  bpc: [1, 2]\n", false, vorn::common::kDebugLevel,
       "CreateBadPixelCorrectionAlgorithm: bad_pixel_correction not configured, skipping"},
      {"no weights", "cfg:\n  bpc: {bad_pixels: [[5, 6]]}\n", false, vorn::common::kWarnLevel,
       "CreateBadPixelCorrectionAlgorithm: bad_pixel_correction misconfigured, skipping"},
      {"no pixels", "cfg:\n  bpc: {pixel_weights: [1, 1, 1, 1, 0, 1, 1, 1, 1]}\n", false, vorn::common::kWarnLevel,
       "CreateBadPixelCorrectionAlgorithm: bad_pixel_correction misconfigured, skipping"},
      {"empty list", "cfg:\n  bpc: {bad_pixels: [], pixel_weights: [1, 1, 1, 1, 0, 1, 1, 1, 1]}\n", false,
       vorn::common::kDebugLevel, "CreateBadPixelCorrectionAlgorithm: no bad pixels, skipping"},
      {"eight weights", "cfg:\n  bpc: {bad_pixels: [[5, 6]], pixel_weights: [1, 1, 1, 1, 1, 1, 1, 1]}\n", false,
       vorn::common::kDebugLevel, "CreateBadPixelCorrectionAlgorithm: no bad pixels, skipping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One capture per case, so that each case is checked against its own log lines.
    vorn::common::LogCapture log;
    auto block = factory::CreateBadPixelCorrection(Yaml(c.yaml), "bpc", std::size_t{840}, std::size_t{816});
    EXPECT_EQ(static_cast<bool>(block), c.built);
    EXPECT_TRUE(log.Contains(c.level, c.line)) << log.Dump();
    // Only the configured case gets here. The pixels must keep their order from the file, and the
    // weight sum is 8 * 1 + 0 = 8.
    if (block) {
      EXPECT_EQ(block->GetWidth(), 840u);
      EXPECT_EQ(block->GetHeight(), 816u);
      EXPECT_EQ(block->GetBadPixels(), (Pixels{{5, 6}, {7, 8}}));
      EXPECT_EQ(block->GetWeightSum(), 8.0f);
    }
  }
}

// Complements the skipping cases: these settings must end in an exception and not in a missing
// block. They are a node that is not a map, a pixel on the frame's edge, weights that sum to 0,
// and a coordinate that is not a number.
TEST(BadPixelCorrectionFactory, RefusalsReachTheUser) {
  vorn::common::LogCapture log;
  // The node passed in is the scalar 1 under "a". The same refusal has to appear both in the
  // exception and in the log at error level.
  EXPECT_EQ(RuntimeErrorText([] { (void)factory::CreateBadPixelCorrectionAlgorithm(Yaml("cfg:\n  a: 1\n")["a"], 840, 816); }),
            "CreateBadPixelCorrectionAlgorithm node not a map");
  EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, "CreateBadPixelCorrectionAlgorithm node not a map"));
  EXPECT_EQ(RuntimeErrorText([] {
              (void)factory::CreateBadPixelCorrection(
                  Yaml("cfg:\n  bpc: {bad_pixels: [[0, 6]], pixel_weights: [1, 1, 1, 1, 0, 1, 1, 1, 1]}\n"), "bpc",
                  std::size_t{840}, std::size_t{816});
            }),
            "ERR: Bad pixel X-value 0 out of range");
  // Nine weights are the right number, so the factory goes on to build the block and the
  // constructor's check of their sum refuses them.
  EXPECT_EQ(RuntimeErrorText([] {
              (void)factory::CreateBadPixelCorrection(
                  Yaml("cfg:\n  bpc: {bad_pixels: [[5, 6]], pixel_weights: [0, 0, 0, 0, 0, 0, 0, 0, 0]}\n"), "bpc",
                  std::size_t{840}, std::size_t{816});
            }),
            "ERR: Pixel weights sum to 0, a bad pixel cannot be replaced by their weighted mean");
  // The coordinate "x" cannot be read as a number. The configuration library's own exception type
  // must come through, which is why the type is checked here and not a text.
  EXPECT_THROW((void)factory::CreateBadPixelCorrection(
                   Yaml("cfg:\n  bpc: {bad_pixels: [[5, x]], pixel_weights: [1, 1, 1, 1, 0, 1, 1, 1, 1]}\n"), "bpc",
                   std::size_t{840}, std::size_t{816}),
               juv::configng::PykConfigError);
}

}  // namespace
}  // namespace vorn_badPixelCorrection_test
