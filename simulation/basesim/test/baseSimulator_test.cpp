/*
 * Builds BaseSimulator from resource files that a test has written, and compares what it loads, or
 * the text of what it throws, with the values written. SimResources holds those values in memory
 * and gives the file paths; a case's spoil function rewrites, removes or replaces a file after the
 * fixture is made and before the simulator is constructed. The fixture must therefore come first
 * and outlive the comparison, because the expected texts contain paths that are looked up while it
 * exists. Faults in a file's content are expected as wrapped std::runtime_error, invalid region
 * values and a wrong pixel type as plain std::invalid_argument.
 */
#include "vorn/basesim/baseSimulator.hpp"

#include "simFixtures.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/common/fileSystem.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fitsio.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorn_baseSimulator_test {
namespace {

namespace {

using vorn::basesim::BaseSimulator;
using vorn::simulation::testing::RoiRow;
using vorn::simulation::testing::SimResources;
using vorn::simulation::testing::WriteImage;
using vorn::simulation::testing::WriteRoisFile;
using vorn::testing::ThrownText;

// Looks the name up with the same search the header describes for the loading, so that the
// expected text holds the path the loader reports. It throws when nothing is found, hence the call
// must come while a SimResources is alive.
std::string RoisPath() { return vorn::common::FileSystem::FindFileOrThrow("data/shs_rois.fits", {}); }
// An entry of the right name is enough: the directory and FIFO cases below rely on the lookup
// still giving a path for them.
std::string PathOf(const char* name) { return vorn::common::FileSystem::FindFileOrThrow(name, {}); }

// The region file with one region changed.
std::function<void(SimResources&)> RoiRowChanged(std::size_t i, std::function<void(RoiRow&)> change) {
  // Captured by value, as the returned function runs long after the arguments of this call are
  // gone.
  return [i, change](SimResources& r) {
    // A copy is changed, so r.rois keeps the sound rows.
    auto rows = r.rois;
    change(rows[i]);
    // Both tables live in one file, so the flags are written again along with the changed rows.
    WriteRoisFile(r.File("data/shs_rois.fits"), rows, r.flags);
  };
}

// A matrix file with one value changed.
std::function<void(SimResources&)> MatrixValueChanged(const char* name, std::size_t i, double value) {
  // The name is kept as a bare pointer, which holds for the string literals passed here because
  // they last as long as the program.
  return [name, i, value](SimResources& r) {
    // Compared as text; comparing the two pointers would not tell whether the names are equal.
    const bool cm = std::string(name) == "data/CM.fits";
    auto m = cm ? r.cm : r.m2s;
    // The index is flat and row-major: 3 * 1214 + 17 in the control matrix is row 3, column 17.
    m[i] = value;
    // The row length (NAXIS1) goes first, then the number of rows: 1214 and 52 for the control
    // matrix, 52 and 1214 for the other one.
    WriteImage(r.File(name), m, cm ? 1214 : 52, cm ? 52 : 1214);
  };
}

// The index of the first region of the fixture's that is (or is not) in use, from `from` on.
std::size_t InUse(bool used, std::size_t from = 0) {
  const auto flags = vorn::simulation::testing::PupilFlags();
  // The search has no bound of its own: the caller must know that a match exists at or after
  // `from`.
  std::size_t i = from;
  while ((flags[i] != 0) != used) ++i;
  return i;
}

// The matrices are compared for exact equality: they are stored as 64-bit floating point, so
// nothing is rounded on the way through the file.
TEST(BaseSimulator, LoadsMatricesRegionsAndFlagsFromTheResourceFiles) {
  SimResources res;
  const BaseSimulator sim;
  EXPECT_EQ(sim.m_m2s, res.m2s);
  EXPECT_EQ(sim.m_cm, res.cm);
  ASSERT_EQ(sim.m_rois.size(), res.rois.size());
  for (std::size_t i = 0; i < res.rois.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& want = res.rois[i];
    const auto& got = sim.m_rois[i];
    // The limits 840 and 816 are written out instead of taken from the class, so a changed
    // constant there shows up as a failure here.
    EXPECT_EQ(got, vorn::image_processing::Roi(want.x_low, want.x_up, want.y_low, want.y_up, 840, 816, want.x_ref,
                                               want.y_ref));
  }
  EXPECT_EQ(sim.m_is_used, res.flags);
}

// Each row breaks one file; the failure is wrapped in "Simulator can not initialize: ".
TEST(BaseSimulator, FileAndFormatFaultsAreWrappedRuntimeErrors) {
  // The expected text is a function because it contains a path that can be looked up once the
  // case's own fixture exists, not when the table is built.
  struct Case {
    const char* name;
    std::function<void(SimResources&)> spoil;
    std::function<std::string()> want_prefix;  // evaluated while the resources exist
  };
  // 1088 drops the last row and 1090 repeats it. The rows themselves stay valid, so the count is
  // the one thing wrong.
  const auto rois_with = [](std::size_t n) {
    return [n](SimResources& r) {
      auto rows = r.rois;
      rows.resize(n, rows.back());
      WriteRoisFile(r.File("data/shs_rois.fits"), rows, r.flags);
    };
  };
  const auto flags_with = [](std::size_t n) {
    return [n](SimResources& r) {
      auto flags = r.flags;
      flags.resize(n, 1);
      WriteRoisFile(r.File("data/shs_rois.fits"), r.rois, flags);
    };
  };
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  const auto misconfigured = [](const std::string& path, const std::string& what) {
    return "Simulator can not initialize: ConstructRois: Misconfigured fits file: " + path + ": " + what;
  };
  // The count reads as regions without a pixel out of those in use, not out of all 1089.
  const auto no_pixel = [&](const std::string& region, const char* count) {
    return misconfigured(RoisPath(), region + ", expected x_low < x_up and y_low < y_up; regions in use without a "
                                              "pixel: " + count);
  };
  const auto rois = vorn::simulation::testing::GridRois();
  // 607 of the 1089 regions are in use, so 482 are not: the first one in use lies at index 482 or
  // below, and at least 107 lie at 500 or beyond. The search thus ends, and a message that named
  // the first region in use would not match.
  const std::size_t used = InUse(true, 500);
  const std::size_t unused = InUse(false);
  const Case cases[] = {
      {"1088 regions", rois_with(1088),
       [&] { return misconfigured(RoisPath(), "\"rois\" holds 1088 rows, expected 1089, one per region"); }},
      {"1090 regions", rois_with(1090),
       [&] { return misconfigured(RoisPath(), "\"rois\" holds 1090 rows, expected 1089, one per region"); }},
      {"a region in use of zero width", RoiRowChanged(used, [](RoiRow& row) { row.x_up = row.x_low; }),
       [&] {
         // x_low stands twice because the case sets x_up to it.
         const auto& row = rois[used];
         return no_pixel(fmt::format("region {} is in use but holds no pixel, x {}..{} and y {}..{}", used, row.x_low,
                                     row.x_low, row.y_low, row.y_up),
                         "1 of 607");
       }},
      {"every region of zero height",
       [](SimResources& r) {
         auto rows = r.rois;
         // Regions not in use lose their height too, yet the expected count is 607 of 607, as they
         // are not counted.
         for (auto& row : rows) row.y_low = row.y_up;
         WriteRoisFile(r.File("data/shs_rois.fits"), rows, r.flags);
       },
       [&] {
         // With many regions at fault the message names the first one in use.
         const std::size_t first = InUse(true);
         const auto& row = rois[first];
         return no_pixel(fmt::format("region {} is in use but holds no pixel, x {}..{} and y {}..{}", first,
                                     row.x_low, row.x_up, row.y_up, row.y_up),
                         "607 of 607");
       }},
      {"no region in use",
       [](SimResources& r) {
         // The table keeps its 1089 flags, all zero, so the row count is right and the missing use
         // is what gets reported.
         WriteRoisFile(r.File("data/shs_rois.fits"), r.rois, std::vector<std::uint8_t>(r.flags.size(), 0));
       },
       [&] {
         return misconfigured(RoisPath(), "\"rois_used\" marks none of the 1089 regions in use, expected one at least");
       }},
      {"a NaN in the control matrix", MatrixValueChanged("data/CM.fits", 3 * 1214 + 17, nan),
       [] {
         // Index 3 * 1214 + 17 = 3659 comes back as row 3, column 17; 63128 is 52 * 1214.
         return "Simulator can not initialize: LoadMatrix: Misconfigured fits file: " + PathOf("data/CM.fits") +
                ": nan in row 3, column 17 (counted from 0, of 52 rows of 1214 values), expected finite values; values "
                "not finite: 1 of 63128";
       }},
      {"an inf in the control matrix", MatrixValueChanged("data/CM.fits", 63127, inf),
       [] {
         // The last value of the matrix: 51 * 1214 + 1213 = 63127. A check that stopped one short
         // would miss it.
         return "Simulator can not initialize: LoadMatrix: Misconfigured fits file: " + PathOf("data/CM.fits") +
                ": inf in row 51, column 1213 (counted from 0, of 52 rows of 1214 values), expected finite values; values "
                "not finite: 1 of 63128";
       }},
      {"a -inf in the modes-to-slopes matrix", MatrixValueChanged("data/M2S.fits", 52 + 1, -inf),
       [] {
         // Rows are 52 long in this matrix, so index 53 is row 1, column 1.
         return "Simulator can not initialize: LoadMatrix: Misconfigured fits file: " + PathOf("data/M2S.fits") +
                ": -inf in row 1, column 1 (counted from 0, of 1214 rows of 52 values), expected finite values; values "
                "not finite: 1 of 63128";
       }},
      {"a directory at data/CM.fits",
       [](SimResources& r) {
         // The file has to go first, since a directory cannot be created under a name that is
         // taken.
         std::filesystem::remove(r.File("data/CM.fits"));
         std::filesystem::create_directory(r.File("data/CM.fits"));
       },
       [] {
         return "Simulator can not initialize: Fits: Could not open " + PathOf("data/CM.fits") +
                ", details: a directory, where a regular file was expected";
       }},
      {"no y_ref column",
       [](SimResources& r) { WriteRoisFile(r.File("data/shs_rois.fits"), r.rois, r.flags, "y_ref"); },
       [] { return std::string("Simulator can not initialize: ReadColumnOrThrow: misconfigured column: y_ref"); }},
      {"1088 flags", flags_with(1088),
       [] {
         return "Simulator can not initialize: ConstructRois: Misconfigured fits file: " + RoisPath() +
                ": \"rois_used\" holds 1088 flags, expected 1089";
       }},
      {"1090 flags", flags_with(1090),
       [] {
         return "Simulator can not initialize: ConstructRois: Misconfigured fits file: " + RoisPath() +
                ": \"rois_used\" holds 1090 flags, expected 1089";
       }},
      {"transposed M2S",
       [](SimResources& r) { WriteImage(r.File("data/M2S.fits"), r.m2s, 1214, 52); },
       [] { return std::string("Simulator can not initialize: Fits: Image size does not match"); }},
      {"missing CM",
       [](SimResources& r) { std::filesystem::remove(r.File("data/CM.fits")); },
       [] { return std::string("Simulator can not initialize: FileSystem: Path or file data/CM.fits not found"); }},
      {"region file not FITS",
       [](SimResources& r) { std::filesystem::resize_file(r.File("data/shs_rois.fits"), 100); },
       [] { return std::string("Simulator can not initialize: Fits: Could not open "); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set of files for each case, so that the damage of one does not reach the next.
    SimResources res;
    c.spoil(res);
    const auto text = ThrownText<std::runtime_error>([] { BaseSimulator sim; });
    // The prefix is asked for after the construction and while `res` is alive. Taking substr from
    // 0 is valid for a text of whatever length, so a shorter or empty text gives a mismatch, not
    // an exception.
    EXPECT_EQ(text.substr(0, c.want_prefix().size()), c.want_prefix()) << text;
  }
  // A region not in use may hold no pixel: it is neither drawn into nor measured.
  SimResources res;
  // RoiRowChanged returns a function, which is applied to the fixture at once.
  RoiRowChanged(unused, [](RoiRow& row) { row.x_up = row.x_low; })(res);
  const BaseSimulator sim;
  // The zero size shows that the changed row was really loaded and not passed over.
  EXPECT_EQ(sim.m_rois[unused].size, 0u);
}

// A FIFO at a data file's name held the construction up for good (a fault shows as a failure after
// the bound, not a hang): it is refused before it is opened, as the FITS layer refuses every name
// that is not a regular file.
TEST(BaseSimulator, AFifoAtADataFileIsRefusedWithoutWaitingForAWriter) {
  for (const char* name : {"data/M2S.fits", "data/CM.fits", "data/shs_rois.fits"}) {
    SCOPED_TRACE(name);
    SimResources res;
    const auto fifo = res.File(name);
    // mkfifo fails with EEXIST while the regular file is there.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::string text;
    // The text is written by the callable, so it may be compared once the construction is known to
    // have returned; the ASSERT ends the test otherwise.
    ASSERT_TRUE(vorn::testing::ReturnsBesideFifo(
        fifo, [&] { text = ThrownText<std::runtime_error>([] { BaseSimulator sim; }); }, std::chrono::seconds(10)))
        << "the construction still waited after 10 s: it opened the FIFO " << fifo;
    EXPECT_EQ(text, "Simulator can not initialize: Fits: Could not open " + PathOf(name) +
                        ", details: a FIFO (named pipe), where a regular file was expected");
  }
}

// A file in none of the places: the error lists them in the order they were searched, the places
// the user sets first, the example data installed with the library (share/vorn, found from the
// folder of the file that holds the simulator) last. It is said once, in the exception: the
// library logs nothing of it, the caller does.
TEST(BaseSimulator, AMissingFileIsReportedWithThePlacesSearchedTheInstalledDataLast) {
  SimResources res;
  std::filesystem::remove(res.File("data/CM.fits"));
  // An optional tells a variable that is not set from one set to an empty text. The value is
  // copied, as the pointer from getenv may not survive the unsetenv.
  std::optional<std::string> introot;
  if (const char* value = std::getenv("INTROOT")) introot = value;
  ::unsetenv("INTROOT");
  // Begins before the construction, so a record written during the loading would be caught.
  const vorn::common::LogCapture log;
  const auto text = ThrownText<std::runtime_error>([] { BaseSimulator sim; });
  // Put back before the first check: a failing ASSERT leaves the test at once, and later tests
  // would then run without the variable.
  if (introot) ::setenv("INTROOT", introot->c_str(), 1);
  EXPECT_TRUE(log.Records().empty()) << log.Dump();
  const std::string head =
      "Simulator can not initialize: FileSystem: Path or file data/CM.fits not found, searched in:\n$CFGPATH (" +
      res.Directory().string() + ")\n./ (" + std::filesystem::current_path().string() +
      ")\n$INTROOT/resource (not set)\n";
  // An ASSERT, because the substr below throws std::out_of_range when the text is shorter than the
  // head.
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  // The whole rest is taken as one path, so a further place or a trailing newline would spoil the
  // checks on its last components.
  const std::filesystem::path installed = text.substr(head.size());
  EXPECT_TRUE(installed.is_absolute()) << text;
  // No "." or ".." may be left in the path from the way it was derived.
  EXPECT_EQ(installed, installed.lexically_normal()) << text;
  EXPECT_EQ(installed.parent_path().filename(), "share") << text;
  EXPECT_EQ(installed.filename(), "vorn") << text;
}

// Invalid region rows and a wrong pixel type are argument errors and are not wrapped.
TEST(BaseSimulator, InvalidRegionsAndWrongPixelTypePassUnwrapped) {
  // Plain text is enough here, since the prefixes hold no path.
  struct Case {
    const char* name;
    std::function<void(SimResources&)> spoil;
    const char* want_prefix;
  };
  const auto roi_row = [](auto change) {
    return [change](SimResources& r) {
      auto rows = r.rois;
      change(rows[500]);
      WriteRoisFile(r.File("data/shs_rois.fits"), rows, r.flags);
    };
  };
  // 841 and 817 are one past the limits of 840 columns and 816 rows.
  const Case cases[] = {
      {"x_up 841", roi_row([](auto& row) { row.x_up = 841; }), "Roi: invalid coordinates: ("},
      {"y_up 817", roi_row([](auto& row) { row.y_up = 817; }), "Roi: invalid coordinates: ("},
      {"x_ref -1", roi_row([](auto& row) { row.x_ref = -1.0; }), "Roi: invalid reference point: ("},
      {"M2S as BITPIX -32",
       [](SimResources& r) { WriteImage(r.File("data/M2S.fits"), r.m2s, 52, 1214, FLOAT_IMG); },
       "Fits: File has wrong image type, expected: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimResources res;
    c.spoil(res);
    // std::invalid_argument derives from std::logic_error, not from std::runtime_error, so a
    // wrapped failure would be of an unrelated type.
    const auto text = ThrownText<std::invalid_argument>([] { BaseSimulator sim; });
    // rfind with position 0 can match at the very start alone, which makes this a test of the
    // prefix.
    EXPECT_EQ(text.rfind(c.want_prefix, 0), 0u) << text;
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_baseSimulator_test
