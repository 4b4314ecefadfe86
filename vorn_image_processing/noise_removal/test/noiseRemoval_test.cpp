/*
 * Drives the noise removal of three sensors with generated raw frames and checks the calibrated
 * pixels, raw minus bias over flat, against values worked out by hand or by a plain
 * double-precision reference. Seeded helpers make the raw, bias, flat and descrambling data and
 * write FITS files where a constructor or factory reads from disk. A test then calls RemoveNoise
 * and reads GetFrame, whose pixels outside the requested region survive from earlier calls, so
 * several regions can add up in one output. Peko also caches a bias per block of four rows, so
 * InvalidateCache has to come between different raw frames. Refusals are checked by exception text
 * and log level together.
 */
#include "vorn/image_processing/noiseRemoval.hpp"

#include "../../image_processing_blocks/test/simdTestSupport.hpp"

#include "configng/configDocument.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/testing/testSupport.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/thrownText.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn_noiseRemoval_test {
namespace {

using namespace vorn::image_processing;
using vorn::common::Fits;
using vorn::defs::AlignedFrame;
namespace fs = std::filesystem;

namespace {

using Frame = AlignedFrame<float>;
using Raw = std::vector<std::uint16_t>;

std::string InvalidArgumentText(const std::function<void()>& f) {
  return vorn::testing::ThrownText<std::invalid_argument>(f);
}

// The seed fixes the result: equal arguments give the same frame again, which lets a test rebuild
// a bias it has already handed over.
Frame Uniform(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  Frame f(n);
  for (auto& v : f) v = d(rng);
  return f;
}

Raw RandomRaw(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  // Both bounds are inclusive, so the full 16-bit range occurs and the cast below cannot truncate.
  std::uniform_int_distribution<int> d(0, 65535);
  Raw r(n);
  for (auto& v : r) v = static_cast<std::uint16_t>(d(rng));
  return r;
}

void WriteFloatImage(const fs::path& path, const Frame& frame, std::size_t columns, std::size_t rows) {
  auto h = Fits::FitsFileWrite(path.string(), true);
  // The axis that varies fastest in memory goes first, so a frame of 240 columns and 239 rows is
  // passed as {240, 239}.
  Fits::WriteImgPriv(h, frame.data(), frame.size(), FLOAT_IMG, TFLOAT, {columns, rows});
}

// A peko table written as its FITS file: a shuffled selection of distinct raw positions.
AlignedFrame<std::uint32_t> WritePekoTable(const fs::path& path, unsigned seed) {
  // Shuffling the full list of positions and keeping a prefix guarantees that no position occurs
  // twice. Tests that write raw values through the table depend on this, since a repeated position
  // would overwrite an earlier pixel.
  std::vector<std::uint32_t> all(kPekoInColumns * kPekoInRows);
  std::iota(all.begin(), all.end(), 0u);
  std::mt19937 rng(seed);
  std::shuffle(all.begin(), all.end(), rng);
  AlignedFrame<std::uint32_t> table(all.begin(), all.begin() + kPekoOutColumns * kPekoOutRows);
  auto h = Fits::FitsFileWrite(path.string(), true);
  Fits::WriteImgPriv(h, table.data(), table.size(), LONG_IMG, TUINT, {table.size()});
  return table;
}

// A block's dynamic bias written out plainly: raw - bias added term by term in row order over the
// reference columns 0-19 and 820-839, pixels with a non-finite bias left out, divided by the count.
double SequentialBlockBias(const Raw& raw, const AlignedFrame<std::uint32_t>& table, const Frame& bias,
                           std::size_t b) {
  // The bias is indexed by output position and the raw frame through the table. A block has 4 rows
  // of 40 reference pixels, 160 terms at most. Keep the order of the additions: one test compares
  // this sum bit for bit, and another order can round differently.
  const std::size_t C = kPekoOutColumns;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t y = 4 * b; y < 4 * b + 4; ++y) {
    for (const std::size_t first : {std::size_t{0}, std::size_t{820}}) {
      for (std::size_t c = first; c < first + 20; ++c) {
        // The same test decides both the sum and the count, so a pixel left out does not pull the
        // mean towards 0.
        if (!std::isfinite(bias[y * C + c])) continue;
        sum += double(raw[table[y * C + c]]) - double(bias[y * C + c]);
        ++count;
      }
    }
  }
  // A block without a usable reference pixel gets 0 instead of 0/0, so its pixels lose only their
  // master bias.
  return count == 0 ? 0.0 : sum / double(count);
}

// The calibration written out plainly: descramble, per-block mean over the reference columns,
// then (raw - bias - block bias) / flat in double precision.
Frame ReferencePeko(const Raw& raw, const AlignedFrame<std::uint32_t>& table, const Frame& bias, const Frame& flat) {
  const std::size_t C = kPekoOutColumns, R = kPekoOutRows;
  // One entry per four output rows: 816 rows give 204 blocks, and row y reads entry y / 4, so rows
  // 8 to 11 share entry 2.
  std::vector<double> block_bias(R / 4);
  for (std::size_t b = 0; b < R / 4; ++b) block_bias[b] = SequentialBlockBias(raw, table, bias, b);
  Frame out(C * R);
  for (std::size_t y = 0; y < R; ++y) {
    for (std::size_t x = 0; x < C; ++x) {
      const std::size_t i = y * C + x;
      // Everything stays in double until the one conversion to float, so the result is rounded to
      // float once. Zero or non-finite flats get no special treatment here; callers pass
      // calibrations without them.
      out[i] = float((double(raw[table[i]]) - double(bias[i]) - block_bias[y / 4]) / double(flat[i]));
    }
  }
  return out;
}

// A peko table as a sensor's read-out channels deliver it: output row y takes 840 of the 960 values
// of raw row y, in shuffled order (every row's positions within 65536 values: the 16-bit form).
AlignedFrame<std::uint32_t> WriteRowLocalPekoTable(const fs::path& path, unsigned seed) {
  // One generator runs through all rows, so the rows get different permutations rather than one
  // repeated pattern.
  std::mt19937 rng(seed);
  AlignedFrame<std::uint32_t> table;
  std::vector<std::uint32_t> row(kPekoInColumns);
  for (std::size_t y = 0; y < kPekoOutRows; ++y) {
    // Refilled for the current row before shuffling: row 2 starts as 1920 to 2879, and 840 of
    // those values, in random order, become output row 2.
    std::iota(row.begin(), row.end(), static_cast<std::uint32_t>(y * kPekoInColumns));
    std::shuffle(row.begin(), row.end(), rng);
    table.insert(table.end(), row.begin(), row.begin() + kPekoOutColumns);
  }
  auto h = Fits::FitsFileWrite(path.string(), true);
  Fits::WriteImgPriv(h, table.data(), table.size(), LONG_IMG, TUINT, {table.size()});
  return table;
}

// Distance of two floats in units in the last place (same sign assumed; 0 and -0 are equal).
std::uint32_t UlpDistance(float a, float b) {
  // Needed before the bit comparison: 0 and -0 are equal as numbers, but their bit patterns lie
  // far apart.
  if (a == b) return 0;
  std::int32_t ia, ib;
  // For floats of one sign, neighbouring values have neighbouring bit patterns, so the integer
  // difference counts the steps between them. 1.0f is 0x3F800000 and the next float 0x3F800001, a
  // distance of 1.
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  // The subtraction is widened to 64 bits because two patterns of opposite sign can differ by more
  // than 32 signed bits hold.
  return static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(ia) - ib));
}

juv::configng::PykConfigNode Yaml(const std::string& text) {
  // The text needs a top-level key "cfg"; its value is the node handed to the factories.
  return juv::configng::PykConfigDocument::FromText(text).Instances()["cfg"];
}

// Points the resource lookup at one directory for a test.
class ResourceRoot {
 public:
  // The change applies to the whole process until the object is destroyed, so it has to outlive
  // the calls that look up resources. CFGPATH is removed so that a value from the caller's
  // environment cannot take part in the lookup.
  explicit ResourceRoot(const fs::path& introot) {
    // The value is copied into a string at once, because the pointer from getenv may become
    // invalid when setenv changes the variable.
    if (const char* v = std::getenv("INTROOT")) m_introot = v;
    if (const char* v = std::getenv("CFGPATH")) m_cfgpath = v;
    ::setenv("INTROOT", introot.c_str(), 1);
    ::unsetenv("CFGPATH");
  }
  ~ResourceRoot() {
    // A variable that was not set before is removed again, not left behind as an empty string.
    m_introot ? (void)::setenv("INTROOT", m_introot->c_str(), 1) : (void)::unsetenv("INTROOT");
    m_cfgpath ? (void)::setenv("CFGPATH", m_cfgpath->c_str(), 1) : (void)::unsetenv("CFGPATH");
  }

 private:
  // An empty optional means the variable was not set, which differs from being set to an empty
  // text.
  std::optional<std::string> m_introot, m_cfgpath;
};

// A peko calibration on disk: table, dark and flat.
struct PekoFiles {
  // Members are initialised in the order of declaration, so the directory must stay ahead of the
  // table, whose initialiser writes into it. It is also destroyed last.
  vorn::testing::TempDir tmp;
  // Initialising this member writes the file as a side effect; the copy in memory feeds the
  // reference computation.
  AlignedFrame<std::uint32_t> table = WritePekoTable(tmp.Path() / "vector.fits", 11);
  // Bias and flat stay in memory and go to the constructor directly; only the table is read from a
  // file. The flat range keeps clear of 0, so no pixel of this fixture is unusable.
  Frame bias = Uniform(kPekoOutColumns * kPekoOutRows, 90.0f, 110.0f, 12);
  Frame flat = Uniform(kPekoOutColumns * kPekoOutRows, 0.8f, 1.2f, 13);
  std::string table_path = (tmp.Path() / "vector.fits").string();
};

}  // namespace

TEST(CorviNoiseRemoval, SubtractsBiasAndDividesByFlatInsideTheRegion) {
  Frame bias(57600, 100.0f), flat(57600, 2.0f);
  CorviNoiseRemoval nr(bias, flat);
  Raw raw(57600, 1000);
  // (50 - 100) / 2 gives -25, while the other pixels give (1000 - 100) / 2 = 450.
  raw[50 * 240 + 60] = 50;  // below the bias: stays negative
  // The upper bounds are exclusive: x 60 to 61 in row 50, two pixels in all.
  nr.RemoveNoise(raw, std::nullopt, Roi(60, 62, 50, 51, 240, 240, 0.0, 0.0));
  const auto& out = nr.GetFrame();
  EXPECT_EQ(out[50 * 240 + 60], -25.0f);
  EXPECT_EQ(out[50 * 240 + 61], 450.0f);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 57600 - 2) << "pixels outside the region keep their values";

  // The window is ignored; without a region every pixel is written.
  nr.RemoveNoise(raw, Window(0, 0, 10, 10), std::nullopt);
  // The one pixel missing from the count is the one set to 50 above, which again reads -25.
  EXPECT_EQ(std::count(out.begin(), out.end(), 450.0f), 57600 - 1);
}

TEST(NoiseRemoval, RefusalsCarryTheirExactTexts) {
  const Frame bias(57600, 1.0f), flat(57600, 1.0f);
  // The call is stored, not made, so that a refusal by a constructor is also thrown inside the
  // loop where it is caught.
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
  };
  // Sizes are off by one where possible, to pin the exact limits. The bias case also passes a flat
  // of the wrong length, so its text shows which check comes first. The oversized region is valid
  // in its own 300 x 300 image and fails only against the sensor's 240 columns.
  const Case cases[] = {
      {"corvi raw one short", [&] { CorviNoiseRemoval(bias, flat).RemoveNoise(Raw(57599), std::nullopt, std::nullopt); },
       "RemoveNoise: unexpected frame size: 57599, expected: 57600"},
      {"master bias checked before flat", [] { CorviNoiseRemoval(Frame(57599), Frame(3)); },
       "NoiseRemovalBase: unexpected master bias vector size: 57599, expected: 57600"},
      {"flat length", [&] { CorviNoiseRemoval(bias, Frame(57601, 1.0f)); },
       "NoiseRemovalBase: unexpected flat vector size: 57601, expected: 57600"},
      {"region of a larger image",
       [&] { CorviNoiseRemoval(bias, flat).RemoveNoise(Raw(57600), std::nullopt, Roi(230, 250, 0, 10, 300, 300, 0, 0)); },
       "RemoveNoise: region (230..250),(0..10) does not fit the 240 x 240 frame"},
      {"marana raw one long",
       [] { MaranaNoiseRemoval(Frame(4194304, 0.0f), Frame(4194304, 1.0f)).RemoveNoise(Raw(4194305), std::nullopt, std::nullopt); },
       "RemoveNoise: unexpected frame size: 4194305, expected: 4194304"},
      {"marana window beyond the sensor",
       [] {
         // Column 2000 plus a width of 49 ends at 2049, one past the sensor. The message gives
         // start and exclusive end, not the width.
         MaranaNoiseRemoval(Frame(4194304, 0.0f), Frame(4194304, 1.0f)).RemoveNoise(Raw(4194304), Window(2000, 0, 49, 10), std::nullopt);
       },
       "RemoveNoise: window (2000..2049),(0..10) does not fit the 2048 x 2048 sensor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture per case keeps a message logged by an earlier case from satisfying the
    // check.
    vorn::common::LogCapture log;
    EXPECT_EQ(InvalidArgumentText(c.call), c.text);
    EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, c.text)) << log.Dump();
  }
}

TEST(NoiseRemoval, RefusedCallsLeaveTheOutputUntouched) {
  CorviNoiseRemoval nr(Frame(57600, 0.0f), Frame(57600, 1.0f));
  // The value 7 marks the output. Both refused calls carry 9s, so a write made before the checks
  // were finished would show up in the final count.
  nr.RemoveNoise(Raw(57600, 7), std::nullopt, std::nullopt);
  // The region ends one column past the sensor, although most of it would fit.
  EXPECT_THROW(nr.RemoveNoise(Raw(57600, 9), std::nullopt, Roi(0, 241, 0, 10, 241, 241, 0, 0)), std::invalid_argument);
  EXPECT_THROW(nr.RemoveNoise(Raw(10, 9), std::nullopt, std::nullopt), std::invalid_argument);
  EXPECT_EQ(std::count(nr.GetFrame().begin(), nr.GetFrame().end(), 7.0f), 57600);
}

// A flat value of 0 (or a flat or bias value that is not finite) would put inf or NaN into the
// centroids; those pixels are announced once at load and written as 0.
TEST(NoiseRemoval, UnusableCalibrationPixelsAreLeftOut) {
  Frame bias(57600, 10.0f), flat(57600, 2.0f);
  flat[5 * 240 + 7] = 0.0f;
  // Dividing by infinity would give a harmless 0, yet the pixel still counts as unusable, as the
  // total of 4 shows.
  flat[5 * 240 + 8] = std::numeric_limits<float>::infinity();
  flat[9 * 240 + 1] = std::numeric_limits<float>::quiet_NaN();
  bias[9 * 240 + 2] = std::numeric_limits<float>::quiet_NaN();
  vorn::common::LogCapture log;
  CorviNoiseRemoval nr(bias, flat);
  EXPECT_EQ(nr.GetUnusablePixelCount(), 4u);
  // Four faulty pixels produce one warning with their number, not four warnings.
  EXPECT_EQ(log.CountAtLevel(vorn::common::kWarnLevel), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel, "NoiseRemovalBase: 4 pixel(s) of the 240 x 240 calibration"))
      << log.Dump();
  // The position is that of the first fault in row order, here the zero flat in row 5.
  EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel, "first at x 7, y 5")) << log.Dump();

  Raw raw(57600, 30);
  // With a zero flat this would divide -10 by 0 and give negative infinity; the other faulty
  // pixels have a raw value above the bias.
  raw[5 * 240 + 7] = 0;  // below the bias too
  nr.RemoveNoise(raw, std::nullopt, std::nullopt);
  const auto& out = nr.GetFrame();
  for (const std::size_t i : {5 * 240 + 7, 5 * 240 + 8, 9 * 240 + 1, 9 * 240 + 2}) EXPECT_EQ(out[i], 0.0f) << i;
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
  // The remaining pixels are calibrated as usual: (30 - 10) / 2 = 10.
  EXPECT_EQ(std::count(out.begin(), out.end(), 10.0f), 57600 - 4);

  vorn::common::LogCapture quiet;
  // A calibration without faults must load without a warning.
  CorviNoiseRemoval fine(Frame(57600, 0.0f), Frame(57600, 1.0f));
  EXPECT_EQ(quiet.CountAtLevel(vorn::common::kWarnLevel), 0u);
}

TEST(PekoNoiseRemoval, WholeFrameIsWithinOneUlpOfADirectReferenceComputation) {
  PekoFiles files;
  PekoNoiseRemoval nr(files.bias, files.flat, files.table_path);
  for (const unsigned seed : {21u, 22u}) {
    SCOPED_TRACE(seed);
    const Raw raw = RandomRaw(PekoNoiseRemoval::kRawLength, seed);
    // The second pass reuses the object with another raw frame; without this call it would
    // subtract the block biases of the first.
    nr.InvalidateCache();
    nr.RemoveNoise(raw, std::nullopt, std::nullopt);
    const Frame want = ReferencePeko(raw, files.table, files.bias, files.flat);
    const auto& got = nr.GetFrame();
    // Fatal on purpose, because the loop below indexes both frames by the reference's size.
    ASSERT_EQ(got.size(), want.size());
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < want.size(); ++i) mismatches += UlpDistance(got[i], want[i]) > 1;
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(PekoNoiseRemoval, EverySimdLevelStoresTheSameBitsWithinOneUlpOfTheQuotientOverARealisticFrame) {
  // A realistic frame: counts of 900 to 5000 over a bias of 90 to 110 and a flat of 0.8 to 1.2.
  vorn::testing::TempDir tmp;
  std::mt19937 rng(51);
  // Other tests draw from all 65536 raw values; these counts stay well above the bias, so the
  // differences are positive.
  std::uniform_int_distribution<int> counts(900, 5000);
  Raw raw(PekoNoiseRemoval::kRawLength);
  for (auto& v : raw) v = static_cast<std::uint16_t>(counts(rng));
  const Frame bias = Uniform(kPekoOutColumns * kPekoOutRows, 90.0f, 110.0f, 52);
  const Frame flat = Uniform(kPekoOutColumns * kPekoOutRows, 0.8f, 1.2f, 53);
  struct Table {
    const char* name;
    AlignedFrame<std::uint32_t> table;
    std::string path;
  };
  const Table tables[] = {
      {"32-bit table (raw positions anywhere)", WritePekoTable(tmp.Path() / "any.fits", 54),
       (tmp.Path() / "any.fits").string()},
      {"16-bit row offsets (positions within each raw row)", WriteRowLocalPekoTable(tmp.Path() / "rows.fits", 55),
       (tmp.Path() / "rows.fits").string()},
  };
  // Whole rows, and regions whose widths leave every possible tail after 8 and 16 pixels.
  std::vector<Roi> regions = {Roi(0, 840, 0, 816, 840, 816, 0, 0)};
  // Width w starts at column 30w and covers three rows: w = 17 gives columns 510 to 526 and rows
  // 117 to 119, one pixel more than a full group of 16. The whole-frame region comes first in the
  // list, so these overwrite part of a complete output and every pixel can be compared afterwards.
  for (std::uint16_t w = 1; w <= 17; ++w) regions.emplace_back(30 * w, 30 * w + w, 100 + w, 103 + w, 840, 816, 0, 0);
  for (const auto& t : tables) {
    SCOPED_TRACE(t.name);
    const Frame quotient = ReferencePeko(raw, t.table, bias, flat);
    // Filled by the portable level and compared by the others, so this relies on the portable
    // level being visited first.
    Frame portable;
    iptest::ForEachSimdLevel([&](SimdLevel level) {
      // A new object per level starts with no cached block biases. All regions then use the same
      // raw frame, so nothing needs invalidating between them.
      PekoNoiseRemoval nr(bias, flat, t.path);
      for (const Roi& roi : regions) nr.RemoveNoise(raw, std::nullopt, roi);
      const auto& got = nr.GetFrame();
      std::size_t beyondOneUlp = 0, oneUlp = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        const std::uint32_t d = UlpDistance(got[i], quotient[i]);
        beyondOneUlp += d > 1;
        oneUlp += d == 1;
      }
      EXPECT_EQ(beyondOneUlp, 0u) << "pixels more than one ulp from the double quotient";
      // Pixels one ulp off are allowed, so their number is only recorded in the test report.
      RecordProperty(std::string("one_ulp_pixels_") + to_string(level), static_cast<int>(oneUlp));
      if (level == SimdLevel::kPortable) {
        // Copied because the object that owns the frame is gone when the callback returns.
        portable.assign(got.begin(), got.end());
      } else {
        std::size_t differing = 0;
        // Bytes are compared instead of values, so 0 and -0 count as different.
        for (std::size_t i = 0; i < got.size(); ++i) differing += std::memcmp(&got[i], &portable[i], 4) != 0;
        EXPECT_EQ(differing, 0u) << "pixels whose bits differ from the portable build's";
      }
    });
  }
}

TEST(NoiseRemoval, EverySimdLevelCalibratesContiguousFramesAlike) {
  const Frame bias = Uniform(57600, 90.0f, 110.0f, 61), flat = Uniform(57600, 0.8f, 1.2f, 62);
  const Raw raw = RandomRaw(57600, 63);
  Frame portable;
  iptest::ForEachSimdLevel([&](SimdLevel level) {
    CorviNoiseRemoval nr(bias, flat);
    // The width of 197 leaves 5 pixels after groups of 8 or 16, and the 39 columns of the next
    // region leave 7, so both calls also exercise the end of a row.
    nr.RemoveNoise(raw, std::nullopt, Roi(3, 200, 5, 230, 240, 240, 0, 0));
    nr.RemoveNoise(raw, std::nullopt, Roi(201, 240, 0, 1, 240, 240, 0, 0));
    const auto& got = nr.GetFrame();
    std::size_t beyondOneUlp = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::size_t x = i % 240, y = i / 240;
      // The two regions written out as a condition. Pixels outside both, such as column 200, must
      // still hold the 0 of a new object's frame.
      const bool inside = (x >= 3 && x < 200 && y >= 5 && y < 230) || (x >= 201 && y == 0);
      const float want = inside ? float((double(raw[i]) - double(bias[i])) / double(flat[i])) : 0.0f;
      beyondOneUlp += UlpDistance(got[i], want) > 1;
    }
    EXPECT_EQ(beyondOneUlp, 0u);
    if (level == SimdLevel::kPortable) {
      portable.assign(got.begin(), got.end());
    } else {
      // The form with four iterators also compares the lengths. Values are compared here, so 0 and
      // -0 pass as equal.
      EXPECT_TRUE(std::equal(got.begin(), got.end(), portable.begin(), portable.end()));
    }
  });
}

TEST(PekoNoiseRemoval, RegionsTakeTheBiasOfTheirBlocks) {
  PekoFiles files;
  PekoNoiseRemoval nr(files.bias, files.flat, files.table_path);
  const Raw raw = RandomRaw(PekoNoiseRemoval::kRawLength, 31);
  const Frame want = ReferencePeko(raw, files.table, files.bias, files.flat);
  // Rows 6..10 start inside block 1 and cross into block 2; the others share rows 8 to 11.
  const Roi regions[] = {Roi(100, 140, 6, 10, 840, 816, 0, 0), Roi(0, 30, 8, 12, 840, 816, 0, 0),
                         Roi(830, 840, 9, 13, 840, 816, 0, 0), Roi(400, 401, 815, 816, 840, 816, 0, 0)};
  nr.InvalidateCache();
  // One raw frame serves all regions, so a later region may use the bias an earlier one cached for
  // block 2. The region at columns 100 to 139 contains no reference column, so its bias has to
  // come from pixels outside it.
  for (const auto& roi : regions) nr.RemoveNoise(raw, std::nullopt, roi);
  const auto& got = nr.GetFrame();
  std::size_t written = 0;
  for (std::size_t y = 0; y < kPekoOutRows; ++y) {
    for (std::size_t x = 0; x < kPekoOutColumns; ++x) {
      const std::size_t i = y * kPekoOutColumns + x;
      const bool inside = std::any_of(std::begin(regions), std::end(regions), [&](const Roi& r) {
        return x >= r.x_min && x < r.x_max && y >= r.y_min && y < r.y_max;
      });
      if (inside) {
        ASSERT_LE(UlpDistance(got[i], want[i]), 1u) << x << "," << y;
        ++written;
      } else {
        ASSERT_EQ(got[i], 0.0f) << x << "," << y;
      }
    }
  }
  // The regions do not overlap, so their areas add up: 40 x 4, 30 x 4, 10 x 4 and the single pixel
  // in the last row, which belongs to block 203. This also shows that the loop really met them
  // all.
  EXPECT_EQ(written, 160u + 120u + 40u + 1u);
}

TEST(PekoNoiseRemoval, BlockBiasIsCachedUntilInvalidated) {
  PekoFiles files;
  PekoNoiseRemoval nr(files.bias, files.flat, files.table_path);
  const Raw first = RandomRaw(PekoNoiseRemoval::kRawLength, 41);
  const Raw second = RandomRaw(PekoNoiseRemoval::kRawLength, 42);
  const Frame want_first = ReferencePeko(first, files.table, files.bias, files.flat);
  const Frame want_second = ReferencePeko(second, files.table, files.bias, files.flat);

  // This first request fills the cache for block 2; the checks below depend on it coming before
  // the second frame is used.
  const double bias_first = nr.ComputeDynamicBias(first, 2);
  // Without InvalidateCache block 2 keeps the first frame's bias; the pixels come from the second.
  EXPECT_EQ(nr.ComputeDynamicBias(second, 2), bias_first);
  nr.RemoveNoise(second, std::nullopt, Roi(0, 840, 8, 12, 840, 816, 0, 0));
  // Row 9 lies in block 2 (rows 8 to 11), and column 300 is not a reference column.
  const std::size_t i = 9 * kPekoOutColumns + 300;
  const double raw_value = second[files.table[i]];
  // The expected value mixes the two frames: the raw count of the second with the block bias of
  // the first.
  EXPECT_LE(UlpDistance(nr.GetFrame()[i], float((raw_value - double(files.bias[i]) - bias_first) / double(files.flat[i]))),
            1u);
  // Shows that the stale bias makes a visible difference at this pixel; otherwise the check above
  // would prove nothing.
  EXPECT_GT(UlpDistance(nr.GetFrame()[i], want_second[i]), 1u);

  nr.InvalidateCache();
  nr.RemoveNoise(second, std::nullopt, Roi(0, 840, 8, 12, 840, 816, 0, 0));
  EXPECT_LE(UlpDistance(nr.GetFrame()[i], want_second[i]), 1u);
  EXPECT_NE(nr.ComputeDynamicBias(second, 2), bias_first);
  (void)want_first;

  // There are 204 blocks, so 203 is the last valid index; the upper end in the message is
  // exclusive.
  EXPECT_EQ(InvalidArgumentText([&] { (void)nr.ComputeDynamicBias(second, 204); }),
            "ComputeDynamicBias: block 204 out of range: 0..204");
}

// The block bias is the sum term by term whatever the master bias holds: realistic biases, biases
// whose terms or partial sums round (where adding the raw values apart would give other bits), and
// reference pixels left out.
TEST(PekoNoiseRemoval, BlockBiasIsTheSumTermByTermWhateverTheBiases) {
  PekoFiles files;
  const std::size_t C = kPekoOutColumns;
  // Maps k to the two groups of reference columns: 19 stays column 19, 20 becomes column 820 and
  // 39 becomes 839.
  const auto reference = [&](std::size_t y, std::size_t k) { return y * C + (k < 20 ? k : 800 + k); };  // k < 40
  struct Case {
    const char* what;
    std::function<float(std::size_t y, std::size_t k)> bias;  // of reference pixel k of row y
    bool rounds;  // the fixture has blocks where adding the raw values apart gives other bits
  };
  // Near 1e17 neighbouring doubles are 16 apart, so raw minus bias is rounded in each term and the
  // order of operations shows in the result. At 3e38 the raw counts vanish in both orders, so that
  // case does not tell them apart; it needs a sum held in double, since two such biases exceed the
  // float range.
  const Case cases[] = {
      {"biases of 90 to 110", [&](std::size_t y, std::size_t k) { return files.bias[reference(y, k)]; }, false},
      {"integer biases", [](std::size_t y, std::size_t k) { return float(100 + (y + k) % 7); }, false},
      {"biases of +-1e17, every term rounds",
       [](std::size_t y, std::size_t k) { return (y + k) % 2 ? 1e17f : -1.00000003e17f; }, true},
      {"a bias of 1e-30 among biases of 100",
       [](std::size_t y, std::size_t k) { return y % 4 == 1 && k == 3 ? 1e-30f : 100.5f; }, false},
      {"biases of +-3e38, partial sums beyond the float range",
       [](std::size_t, std::size_t k) { return k % 3 ? 3e38f : -3e38f; }, false},
      {"a NaN bias left out of the mean",
       [](std::size_t y, std::size_t k) { return y == 9 && k == 5 ? std::numeric_limits<float>::quiet_NaN() : 99.25f; },
       false},
  };
  // The second frame holds the largest raw value everywhere, which gives the largest possible sum
  // of raw counts.
  const Raw raws[] = {RandomRaw(PekoNoiseRemoval::kRawLength, 71), Raw(PekoNoiseRemoval::kRawLength, 65535)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Frame bias = files.bias;
    for (std::size_t y = 0; y < kPekoOutRows; ++y) {
      // Only the reference columns are replaced, because the block bias depends on no other
      // pixels.
      for (std::size_t k = 0; k < 40; ++k) bias[reference(y, k)] = c.bias(y, k);
    }
    PekoNoiseRemoval nr(bias, files.flat, files.table_path);
    bool reorderingRounds = false;
    for (const Raw& raw : raws) {
      // The blocks were cached for the previous raw frame, so they have to be dropped before the
      // next one.
      nr.InvalidateCache();
      std::size_t differing = 0;
      for (std::size_t b = 0; b < PekoNoiseRemoval::kBlocks; ++b) {
        const double want = SequentialBlockBias(raw, files.table, bias, b);
        const double got = nr.ComputeDynamicBias(raw, b);
        // Compared bit for bit: the result has to follow the same sequence of roundings, not
        // merely come close.
        differing += std::memcmp(&got, &want, sizeof got) != 0;
        // The same mean with the raw values added apart from the biases.
        std::uint64_t raws_sum = 0;
        double biases_sum = 0;
        std::size_t count = 0;
        for (std::size_t y = 4 * b; y < 4 * b + 4; ++y) {
          for (std::size_t k = 0; k < 40; ++k) {
            if (!std::isfinite(bias[reference(y, k)])) continue;
            // The integer sum is exact, at most 160 x 65535 = 10485600 per block, so a difference
            // can only come from the biases or the final subtraction.
            raws_sum += raw[files.table[reference(y, k)]];
            biases_sum += bias[reference(y, k)];
            ++count;
          }
        }
        // One differing block in either raw frame is enough to set the flag.
        reorderingRounds |= (double(raws_sum) - biases_sum) / double(count) != want;
      }
      EXPECT_EQ(differing, 0u) << "blocks whose bias differs from the sum term by term";
    }
    // Checks the fixture itself: a case marked as rounding must contain a block that separates the
    // two orders, and the others must contain none.
    EXPECT_EQ(reorderingRounds, c.rounds);
  }
}

TEST(PekoNoiseRemoval, ReferencePixelsEqualToTheBiasGiveNoDynamicBias) {
  PekoFiles files;
  // Integer bias values, so that raw values can equal them.
  Frame bias(kPekoOutColumns * kPekoOutRows);
  for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = float(100 + i % 7);
  Frame flat(bias.size(), 1.0f);
  PekoNoiseRemoval nr(bias, flat, files.table_path);
  Raw raw(PekoNoiseRemoval::kRawLength, 0);
  // Writes through the table so that descrambling returns the bias exactly. This works because the
  // table's positions are distinct; raw positions it does not use stay 0 and are not read.
  for (std::size_t i = 0; i < bias.size(); ++i) raw[files.table[i]] = static_cast<std::uint16_t>(bias[i]);
  // Every term is exactly 0, so the mean can be compared without a tolerance. The loop also leaves
  // all blocks cached for the same raw frame that is calibrated next.
  for (std::size_t b = 0; b < PekoNoiseRemoval::kBlocks; ++b) ASSERT_EQ(nr.ComputeDynamicBias(raw, b), 0.0) << b;
  nr.RemoveNoise(raw, std::nullopt, std::nullopt);
  EXPECT_TRUE(std::all_of(nr.GetFrame().begin(), nr.GetFrame().end(), [](float v) { return v == 0.0f; }));
}

// Reference columns are where a zero flat is likeliest. A pixel whose only fault is its flat still
// measures the block's bias; a pixel without a usable master bias is left out of the block's mean.
// Either way the pixel itself is written as 0 and the rest of its block is calibrated as usual.
TEST(PekoNoiseRemoval, UnusableReferencePixelsLeaveTheBlockBiasIntact) {
  PekoFiles files;
  const std::size_t C = kPekoOutColumns;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Four rows of 40 pixels, 160 in all, the complete set from which block 2 takes its mean.
  std::vector<std::size_t> block2_reference;  // every reference pixel of rows 8..11
  for (std::size_t y = 8; y < 12; ++y) {
    for (std::size_t x = 0; x < 20; ++x) block2_reference.push_back(y * C + x);
    for (std::size_t x = 820; x < 840; ++x) block2_reference.push_back(y * C + x);
  }
  struct Case {
    const char* what;
    std::vector<std::size_t> pixels;  // pixels given the fault
    float flat;                       // their flat value
    float bias;                       // their master bias value
    double block_bias;                // block 2's dynamic bias
    float output;                     // block 2's other pixels
  };
  // With raw 1010 and bias 1000 the block measures 10, and a sound pixel becomes 1010 - 1000 - 10
  // = 0. In the last case there is nothing to measure, the block bias is 0, and sound pixels keep
  // 10; only there do faulty and sound pixels have different outputs.
  const Case cases[] = {
      {"zero flat on every reference pixel of the block", block2_reference, 0.0f, 1000.0f, 10.0, 0.0f},
      {"zero flat on one reference pixel", {9 * C + 3}, 0.0f, 1000.0f, 10.0, 0.0f},
      {"NaN flat in the right reference columns", {11 * C + 839}, nan, 1000.0f, 10.0, 0.0f},
      {"infinite flat", {8 * C + 820, 8 * C + 0}, inf, 1000.0f, 10.0, 0.0f},
      // Left out of the mean: 159 pixels measure 10 (counted as 0 bias, it would read 16.25).
      {"NaN master bias on one reference pixel", {10 * C + 5}, 1.0f, nan, 10.0, 0.0f},
      {"no reference pixel of the block has a bias", block2_reference, 1.0f, inf, 0.0, 10.0f},
  };
  // A constant raw frame makes the result independent of where the table points.
  Raw raw(PekoNoiseRemoval::kRawLength, 1010);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Frame bias(C * kPekoOutRows, 1000.0f);
    Frame flat(C * kPekoOutRows, 1.0f);
    for (const std::size_t i : c.pixels) {
      flat[i] = c.flat;
      bias[i] = c.bias;
    }
    PekoNoiseRemoval nr(bias, flat, files.table_path);
    // Each listed pixel has a single fault, in its flat or its bias, so the count equals the
    // length of the list.
    EXPECT_EQ(nr.GetUnusablePixelCount(), c.pixels.size());
    nr.InvalidateCache();
    nr.RemoveNoise(raw, std::nullopt, std::nullopt);
    EXPECT_EQ(nr.ComputeDynamicBias(raw, 2), c.block_bias);
    EXPECT_EQ(nr.ComputeDynamicBias(raw, 1), 10.0) << "neighbouring blocks are untouched";
    const auto& out = nr.GetFrame();
    std::size_t wrong = 0;
    for (std::size_t i = 8 * C; i < 12 * C; ++i) {
      const bool faulty = std::find(c.pixels.begin(), c.pixels.end(), i) != c.pixels.end();
      // A zero flat that was not handled would give 0/0, and NaN differs from any expected value,
      // so it is counted as wrong.
      wrong += out[i] != (faulty ? 0.0f : c.output);
    }
    EXPECT_EQ(wrong, 0u) << "pixels of rows 8..11 off their value, e.g. x 100, y 9: " << out[9 * C + 100];
    std::size_t elsewhere = 0;
    for (std::size_t i = 0; i < out.size(); ++i) elsewhere += (i < 8 * C || i >= 12 * C) && out[i] != 0.0f;
    EXPECT_EQ(elsewhere, 0u) << "every other block reads 0";
  }
}

TEST(MaranaNoiseRemoval, WindowPlacesTheReadOutPixels) {
  Frame bias(4194304, 1.0f), flat(4194304, 0.5f);
  MaranaNoiseRemoval nr(bias, flat);
  Raw raw(4194304, 0);
  // The 50 x 40 pixels of the window lie packed at the start of the raw buffer, row after row, and
  // the rest of the buffer stays 0. The values rise by one, so a misplaced pixel shows.
  for (std::size_t k = 0; k < 50 * 40; ++k) raw[k] = static_cast<std::uint16_t>(10 + k);
  // Fill the output first, so that the zeros outside the window are seen to be written.
  nr.RemoveNoise(Raw(4194304, 3), std::nullopt, Roi(80, 120, 190, 210, 2048, 2048, 0, 0));
  nr.RemoveNoise(raw, Window(100, 200, 50, 40), Roi(90, 110, 195, 205, 2048, 2048, 0, 0));
  const auto& out = nr.GetFrame();
  // Reads through a reference to the live output frame, so after the last RemoveNoise call below
  // it returns the new values.
  auto at = [&](std::size_t x, std::size_t y) { return out[y * 2048 + x]; };
  for (std::size_t y = 195; y < 205; ++y) {
    for (std::size_t x = 90; x < 110; ++x) {
      // The region starts 10 columns and 5 rows ahead of the window; that margin was not read out
      // and has to be written as 0.
      if (x < 100 || y < 200) {
        ASSERT_EQ(at(x, y), 0.0f) << x << "," << y;
      } else {
        // The index counts in window coordinates with a stride of 50: pixel (105, 202) takes raw[2
        // * 50 + 5] = 115 and becomes (115 - 1) / 0.5 = 228.
        const double r = raw[(y - 200) * 50 + (x - 100)];
        ASSERT_EQ(at(x, y), float((r - 1.0) / 0.5)) << x << "," << y;
      }
    }
  }
  EXPECT_EQ(at(100, 200), float((raw[0] - 1.0) / 0.5));
  // One row down and one column across is raw[51] = 61, which gives 120.
  EXPECT_EQ(at(101, 201), float((raw[51] - 1.0) / 0.5));
  // This pixel lies in the first call's region only and still holds that call's (3 - 1) / 0.5 = 4.
  EXPECT_EQ(at(85, 195), 4.0f) << "outside the region: untouched";

  // A window entirely beside the region writes only zeros.
  ASSERT_NE(at(105, 202), 0.0f);
  // The window covers columns 0 to 9 over the full height, so it shares no column with the region
  // at 90 to 109.
  nr.RemoveNoise(raw, Window(0, 0, 10, 2048), Roi(90, 110, 195, 205, 2048, 2048, 0, 0));
  EXPECT_EQ(at(105, 202), 0.0f);
}

TEST(MaranaNoiseRemoval, WithoutWindowOrRegionEveryPixelIsCalibrated) {
  MaranaNoiseRemoval nr(Uniform(4194304, 0.0f, 5.0f, 51), Frame(4194304, 2.0f));
  const Raw raw = RandomRaw(4194304, 52);
  nr.RemoveNoise(raw, std::nullopt, std::nullopt);
  // Rebuilt with the same seed as the frame passed to the constructor, so the values are
  // identical.
  const Frame bias = Uniform(4194304, 0.0f, 5.0f, 51);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Exact equality is asked for, not one ulp: dividing by 2 is exact in binary, so only the
    // rounding of the difference to float remains.
    mismatches += nr.GetFrame()[i] != float((double(raw[i]) - double(bias[i])) / 2.0);
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(NoiseRemovalFactory, BuildsFromTheTwoPaths) {
  vorn::testing::TempDir tmp;
  fs::create_directories(tmp.Path() / "resource/cal");
  // The directories have to exist before the files are written into them.
  fs::create_directories(tmp.Path() / "resource/data/scrambling");
  WriteFloatImage(tmp.Path() / "resource/cal/dark240.fits", Frame(57600, 100.0f), 240, 240);
  WriteFloatImage(tmp.Path() / "resource/cal/flat240.fits", Frame(57600, 2.0f), 240, 240);
  const Frame peko_bias = Uniform(685440, 90.0f, 110.0f, 61), peko_flat = Uniform(685440, 0.8f, 1.2f, 62);
  WriteFloatImage(tmp.Path() / "resource/cal/dark840.fits", peko_bias, 840, 816);
  WriteFloatImage(tmp.Path() / "resource/cal/flat840.fits", peko_flat, 840, 816);
  const auto table = WritePekoTable(tmp.Path() / "resource" / kPekoDescramblingVector, 63);
  // INTROOT points at the directory above "resource", and the paths in the configuration are
  // relative to "resource". The object stays in scope until both factories have run.
  ResourceRoot root(tmp.Path());

  auto corvi = factory::CreateCorviNoiseRemoval(
      Yaml("cfg:\n  noise_removal: {dark_path: cal/dark240.fits, flat_path: cal/flat240.fits}\n"), "noise_removal");
  ASSERT_TRUE(corvi);
  corvi->RemoveNoise(Raw(57600, 1000), std::nullopt, std::nullopt);
  EXPECT_EQ(corvi->GetFrame()[1234], 450.0f);

  // Peko takes the default descrambling table from the resource tree.
  auto peko = factory::CreatePekoNoiseRemoval(
      Yaml("cfg:\n  noise_removal: {dark_path: cal/dark840.fits, flat_path: cal/flat840.fits}\n"), "noise_removal");
  ASSERT_TRUE(peko);
  // The table read back from the default file must match element by element, in the same order.
  EXPECT_EQ(peko->GetTable(), table);
  const Raw raw = RandomRaw(PekoNoiseRemoval::kRawLength, 64);
  peko->RemoveNoise(raw, std::nullopt, std::nullopt);
  const Frame want = ReferencePeko(raw, table, peko_bias, peko_flat);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), peko->GetFrame().begin(),
                         [](float a, float b) { return UlpDistance(a, b) <= 1; }));
}

TEST(NoiseRemovalFactory, RefusalsCarryTheirExactTexts) {
  vorn::testing::TempDir tmp;
  // One row short of the 240 x 240 that Corvi expects, so only the second dimension is wrong.
  WriteFloatImage(tmp.Path() / "dark_small.fits", Frame(240 * 239, 0.0f), 240, 239);
  // A directory that does not exist, so the relative path in the last case cannot be found. The
  // small dark frame is given by its full path instead.
  ResourceRoot root(tmp.Path() / "nowhere");
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;  // exact, or a prefix when it ends in "..."
    // Logged here at ERROR; a file not found is passed on as thrown, for the caller to log once.
    bool logged = true;
  };
  const auto only_dark = Yaml("cfg:\n  noise_removal: {dark_path: d.fits}\n");
  const auto none = Yaml("cfg:\n  other: 1\n");
  const auto scalar = Yaml("cfg:\n  noise_removal: d.fits\n");
  const std::string small = (tmp.Path() / "dark_small.fits").string();
  // A missing or non-map section and a section without flat_path have different texts, so the
  // message tells the two mistakes apart.
  const Case cases[] = {
      {"corvi, section missing", [&] { factory::CreateCorviNoiseRemoval(none, "noise_removal"); },
       "CreateCorviNoiseRemoval could not create \"noise_removal\""},
      {"peko, section not a map", [&] { factory::CreatePekoNoiseRemoval(scalar, "noise_removal"); },
       "CreatePekoNoiseRemoval could not create \"noise_removal\""},
      {"marana, node not a map", [&] { factory::CreateMaranaNoiseRemoval(scalar["noise_removal"], "noise_removal"); },
       "CreateMaranaNoiseRemoval could not create \"noise_removal\""},
      {"corvi, flat path missing", [&] { factory::CreateCorviNoiseRemoval(only_dark, "noise_removal"); },
       "CreateCorviNoiseRemoval: node misconfigured"},
      {"peko, flat path missing", [&] { factory::CreatePekoNoiseRemoval(only_dark, "noise_removal"); },
       "CreatePekoNoiseRemoval: node misconfigured"},
      {"marana, flat path missing", [&] { factory::CreateMaranaNoiseRemoval(only_dark, "noise_removal"); },
       "CreateMaranaNoiseRemoval: node misconfigured"},
      {"dark of the wrong size", [&] { CorviNoiseRemoval(small, small); },
       "Fits: Image size does not match for the 1th dimension, expected: 240, acctual: 239"},
      {"dark file missing", [&] { CorviNoiseRemoval("cal/none.fits", small); },
       "FileSystem: Path or file cal/none.fits not found, searched in:\n...", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::common::LogCapture log;
    try {
      // The cases fail with different kinds of errors, so the common base class is caught and the
      // text tells them apart.
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      const std::string text = e.what();
      // Only the part before the three dots is compared, because the list of searched places that
      // follows depends on the environment.
      if (c.text.ends_with("...")) {
        EXPECT_EQ(text.substr(0, c.text.size() - 3), c.text.substr(0, c.text.size() - 3));
      } else {
        EXPECT_EQ(text, c.text);
      }
    }
    // Exactly one error entry is required for a logged refusal, so a second report of the same
    // failure on its way up would also fail the test.
    EXPECT_EQ(log.CountAtLevel(vorn::common::kErrorLevel), c.logged ? 1u : 0u) << log.Dump();
  }
}

}  // namespace
}  // namespace vorn_noiseRemoval_test
