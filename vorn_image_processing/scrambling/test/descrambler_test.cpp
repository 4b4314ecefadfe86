/*
 * Checks the gather, the refusals and the table file handling of the descramblers. Small hand-made
 * tables show which raw value lands where, and full-size peko tables cover the real geometry and
 * the FITS route. File tests write their own tables into a temporary directory and point the
 * resource lookup there through the environment, so they do not depend on an installed table.
 * Failures are compared by exact text and by what reaches the log.
 */
#include "vorn/image_processing/descrambler.hpp"

#include "vorn/common/fits.hpp"
#include "vorn/testing/testSupport.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include "vorn/testing/thrownText.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn_descrambler_test {
namespace {

using namespace vorn::image_processing;
using vorn::common::Fits;
using vorn::defs::AlignedFrame;
namespace fs = std::filesystem;

namespace {

using Table = AlignedFrame<std::uint32_t>;

std::string InvalidArgumentText(const std::function<void()>& f) {
  return vorn::testing::ThrownText<std::invalid_argument>(f);
}

// A peko table: a shuffled selection of distinct raw positions.
Table ShuffledPekoTable(unsigned seed) {
  // Lists all 783360 raw positions, shuffles them and keeps the first 685440. The entries are
  // therefore distinct and in range, and 97920 raw values stay unread. A fixed seed gives the same
  // table on every run.
  std::vector<std::uint32_t> all(kPekoInColumns * kPekoInRows);
  std::iota(all.begin(), all.end(), 0u);
  std::mt19937 rng(seed);
  std::shuffle(all.begin(), all.end(), rng);
  return Table(all.begin(), all.begin() + kPekoOutColumns * kPekoOutRows);
}

// length is separate from the table size so that a test can write a file that is too short. It
// must not exceed table.size(), because the data is read through a bare pointer.
void WriteTable(const fs::path& path, const Table& table, std::size_t length) {
  auto h = Fits::FitsFileWrite(path.string(), true);
  Fits::WriteImgPriv(h, table.data(), length, LONG_IMG, TUINT, {length});
}

// Points INTROOT at a directory for one test (and CFGPATH nowhere), restoring both afterwards.
class ResourceRoot {
 public:
  // Both values are saved before either variable is changed. The environment belongs to the whole
  // process, so no other thread should be using it meanwhile.
  explicit ResourceRoot(const fs::path& introot) {
    Save("INTROOT", m_introot);
    Save("CFGPATH", m_cfgpath);
    ::setenv("INTROOT", introot.c_str(), 1);
    ::unsetenv("CFGPATH");
  }
  ~ResourceRoot() {
    Restore("INTROOT", m_introot);
    Restore("CFGPATH", m_cfgpath);
  }

 private:
  static void Save(const char* name, std::optional<std::string>& slot) {
    // Copies the text, since the pointer from getenv may become invalid once setenv runs. An unset
    // variable leaves the slot empty.
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    // An empty slot means the variable was not set before, so it is removed again and not set to
    // an empty text.
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> m_introot, m_cfgpath;
};

}  // namespace

TEST(Descrambler, GathersEveryOutputPixelFromItsRawPosition) {
  struct Case {
    const char* what;
    Table table;
    std::vector<std::uint16_t> raw;
    std::vector<float> want;
  };
  // All cases read a raw frame of 6 values into 4 pixels. The table may skip raw positions, take
  // them in any order or use one several times: {5, 0, 4, 1} picks 15, 10, 14, 11.
  const Case cases[] = {
      {"identity, 2 x 2 out of 3 x 2", {0, 1, 2, 3}, {10, 11, 12, 13, 14, 15}, {10, 11, 12, 13}},
      {"reordered, unread raw values", {5, 0, 4, 1}, {10, 11, 12, 13, 14, 15}, {15, 10, 14, 11}},
      {"two pixels from one position", {2, 2, 0, 2}, {10, 11, 12, 13, 14, 15}, {12, 12, 10, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Descrambler<std::uint16_t, float> d(2, 2, 3, 2, c.table);
    d.Descramble(c.raw, std::nullopt);
    EXPECT_EQ(std::vector<float>(d.GetOutput().begin(), d.GetOutput().end()), c.want);
  }
  // Empty geometry with an empty table is accepted.
  Descrambler<std::uint16_t, std::uint16_t> empty(0, 0, 3, 2, Table{});
  // The raw frame must still have 3 * 2 = 6 values, as its size is checked even when there is no
  // pixel to fill.
  empty.Descramble(std::vector<std::uint16_t>(6), std::nullopt);
  EXPECT_TRUE(empty.GetOutput().empty());
}

TEST(Descrambler, ARegionGathersOnlyItsPixels) {
  // 4 x 3 output from a 12-value raw frame, reversed.
  Table table(12);
  // Reversed, so that a gather that ignored the table would give different values.
  for (std::uint32_t i = 0; i < 12; ++i) table[i] = 11 - i;
  Descrambler<std::uint16_t, std::uint16_t> d(4, 3, 4, 3, table);
  std::vector<std::uint16_t> raw(12);
  std::iota(raw.begin(), raw.end(), std::uint16_t{100});
  d.Descramble(raw, Roi(1, 3, 1, 3, 4, 3, 0.0, 0.0));
  // The region covers columns 1 and 2 of rows 1 and 2, which are elements 5, 6, 9 and 10. Element
  // 5 has table entry 11 - 5 = 6 and gets raw value 106; element 10 has entry 1 and gets 101. The
  // others keep the zero from construction.
  const std::vector<std::uint16_t> want{0, 0, 0, 0, 0, 106, 105, 0, 0, 102, 101, 0};
  EXPECT_EQ(std::vector<std::uint16_t>(d.GetOutput().begin(), d.GetOutput().end()), want);

  // A region of a larger image would write past the output: refused, output untouched.
  EXPECT_EQ(InvalidArgumentText([&] { d.Descramble(raw, Roi(2, 5, 0, 1, 10, 10, 0.0, 0.0)); }),
            "Descramble: region (2..5),(0..1) does not fit the 4 x 3 image");
  // The region was valid for its own 10 x 10 image, so the refusal comes from Descramble, before
  // its first write.
  EXPECT_EQ(std::vector<std::uint16_t>(d.GetOutput().begin(), d.GetOutput().end()), want);
}

TEST(Descrambler, RefusalsCarryTheirExactTexts) {
  Table peko_short(kPekoOutColumns * kPekoOutRows - 1, 0);
  Table peko_edge(kPekoOutColumns * kPekoOutRows, 0);
  // Two bad entries, so that the expected text shows the first one is reported. 783360 equals the
  // raw frame size and is the smallest index out of range.
  peko_edge[1000] = 783360;
  peko_edge[2000] = 783361;
  struct Case {
    const char* what;
    std::function<void()> call;
    std::string text;
  };
  // The raw frame is tried one value short and one long, since its size must match exactly; a
  // longer frame is not cut.
  const Case cases[] = {
      {"raw frame one short", [] { Descrambler<std::uint16_t, float>(2, 2, 3, 2, Table{0, 1, 2, 3}).Descramble(std::vector<std::uint16_t>(5), std::nullopt); },
       "Descramble: unexpected frame size: 5, expected: 6"},
      {"raw frame one long", [] { Descrambler<std::uint16_t, float>(2, 2, 3, 2, Table{0, 1, 2, 3}).Descramble(std::vector<std::uint16_t>(7), std::nullopt); },
       "Descramble: unexpected frame size: 7, expected: 6"},
      {"peko table one short", [&] { Descrambler<std::uint16_t, float>(840, 816, 960, 816, peko_short); },
       "ScramblerBase: unexpected scramble vector size: 685439, expected: 685440"},
      {"first entry out of range", [&] { Descrambler<std::uint16_t, float>(840, 816, 960, 816, peko_edge); },
       "ScramblerBase: idx: 783360 out of range: 0..783360"},
      {"empty table for one pixel", [] { Descrambler<std::uint16_t, float>(1, 1, 3, 2, Table{}); },
       "ScramblerBase: unexpected scramble vector size: 0, expected: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::common::LogCapture log;
    EXPECT_EQ(InvalidArgumentText(c.call), c.text);
    EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, c.text)) << log.Dump();
  }
  // Moves the first bad entry to the last valid index and clears the second, so the same table is
  // now accepted.
  peko_edge[1000] = 783359;
  peko_edge[2000] = 0;
  EXPECT_NO_THROW((Descrambler<std::uint16_t, float>(840, 816, 960, 816, peko_edge)));
}

TEST(PekoDescrambler, ReadsItsTableFromAFitsFile) {
  vorn::testing::TempDir tmp;
  const Table table = ShuffledPekoTable(3);
  WriteTable(tmp.Path() / "vector.fits", table, table.size());
  PekoDescrambler<std::uint16_t, float> d((tmp.Path() / "vector.fits").string());
  EXPECT_EQ(d.out_columns, 840u);
  EXPECT_EQ(d.out_rows, 816u);
  EXPECT_EQ(d.out_size, 685440u);
  EXPECT_EQ(d.in_size, 783360u);
  // The table must come back from the file unchanged, which also covers the integer type used for
  // writing and reading.
  EXPECT_EQ(d.GetTable(), table);

  std::vector<std::uint16_t> raw(783360);
  std::mt19937 rng(5);
  // The cast keeps the low 16 bits of each random number. A float holds every 16-bit value
  // exactly, so the comparison below needs no tolerance.
  for (auto& v : raw) v = static_cast<std::uint16_t>(rng());
  d.Descramble(raw, std::nullopt);
  for (std::size_t i = 0; i < table.size(); ++i) {
    // ASSERT stops at the first wrong pixel; EXPECT could report up to 685440 of them.
    ASSERT_EQ(d.GetOutput()[i], static_cast<float>(raw[table[i]])) << i;
  }
}

TEST(PekoDescrambler, TheDefaultTableIsAResourceFile) {
  vorn::testing::TempDir tmp;
  const Table table = ShuffledPekoTable(4);
  fs::create_directories(tmp.Path() / "resource/data/scrambling");
  WriteTable(tmp.Path() / "resource" / kPekoDescramblingVector, table, table.size());
  // The file sits under "resource" inside this root, where the lookup finds it by its relative
  // default name. Declared after tmp, root is destroyed first, so the environment is restored
  // while tmp still exists.
  ResourceRoot root(tmp.Path());
  PekoDescrambler<std::uint16_t, std::uint16_t> d;
  EXPECT_EQ(d.GetTable(), table);
}

TEST(PekoDescrambler, FileFailuresAreReported) {
  vorn::testing::TempDir tmp;
  Table bad = ShuffledPekoTable(6);
  // One entry is set to the raw frame size, the first index out of range, in a table of the right
  // length.
  bad[77] = 783360;
  WriteTable(tmp.Path() / "bad.fits", bad, bad.size());
  Table short_table = ShuffledPekoTable(6);
  WriteTable(tmp.Path() / "short.fits", short_table, short_table.size() - 1);
  {
    auto h = Fits::FitsFileWrite((tmp.Path() / "float.fits").string(), true);
    // As many pixels as the peko table needs, so that only the image type is wrong.
    const std::vector<float> px(685440);
    Fits::WriteImgPriv(h, px.data(), px.size(), FLOAT_IMG, TFLOAT, {685440});
  }
  // Nothing is created under this root, so the relative name in the last case cannot be found. The
  // other cases give the path of a file written above.
  ResourceRoot root(tmp.Path() / "nowhere");
  struct Case {
    const char* what;
    std::string path;
    std::string text;  // exact, or a prefix when it ends in "..."
    // Logged here at ERROR; a file not found is passed on as thrown, for the caller to log once.
    bool logged = true;
  };
  const std::string bad_path = (tmp.Path() / "bad.fits").string();
  const Case cases[] = {
      {"entry out of range names the file", bad_path,
       "ScramblerBase: idx: 783360 out of range: 0..783360 for: " + bad_path},
      {"one entry short", (tmp.Path() / "short.fits").string(),
       "Fits: Image size does not match for the 0th dimension, expected: 685440, acctual: 685439"},
      {"not an integer image", (tmp.Path() / "float.fits").string(),
       "Fits: File has wrong image type, expected: 32 , acctual: -32"},
      {"no such file", "data/none.fits", "FileSystem: Path or file data/none.fits not found, searched in:\n...",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::common::LogCapture log;
    try {
      PekoDescrambler<std::uint16_t, float> d(c.path);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      const std::string text = e.what();
      // The list of searched places depends on the machine, so only the text before the three dots
      // is compared.
      if (c.text.ends_with("...")) {
        EXPECT_EQ(text.substr(0, c.text.size() - 3), c.text.substr(0, c.text.size() - 3));
      } else {
        EXPECT_EQ(text, c.text);
      }
      // Exactly one ERROR line where logging is expected, which also catches a failure logged both
      // where it is raised and again by the constructor.
      EXPECT_EQ(log.CountAtLevel(vorn::common::kErrorLevel), c.logged ? 1u : 0u) << log.Dump();
    }
  }
}

}  // namespace
}  // namespace vorn_descrambler_test
