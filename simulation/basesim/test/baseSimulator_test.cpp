#include "vorn/basesim/baseSimulator.hpp"

#include "simFixtures.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/common/fileSystem.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fitsio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorn_baseSimulator_test {
namespace {

namespace {

using vorn::basesim::BaseSimulator;
using vorn::simulation::testing::SimResources;
using vorn::simulation::testing::WriteImage;
using vorn::simulation::testing::WriteRoisFile;
using vorn::testing::ThrownText;

std::string RoisPath() { return vorn::common::FileSystem::FindFileOrThrow("data/shs_rois.fits", {}); }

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
    EXPECT_EQ(got, vorn::image_processing::Roi(want.x_low, want.x_up, want.y_low, want.y_up, 840, 816, want.x_ref,
                                               want.y_ref));
  }
  EXPECT_EQ(sim.m_is_used, res.flags);
}

// Each row breaks one file; the failure is wrapped in "Simulator can not initialize: ".
TEST(BaseSimulator, FileAndFormatFaultsAreWrappedRuntimeErrors) {
  struct Case {
    const char* name;
    std::function<void(SimResources&)> spoil;
    std::function<std::string()> want_prefix;  // evaluated while the resources exist
  };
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
  const Case cases[] = {
      {"1088 regions", rois_with(1088),
       [] { return "Simulator can not initialize: ConstructRois: Misconfigured fits file: " + RoisPath(); }},
      {"1090 regions", rois_with(1090),
       [] { return "Simulator can not initialize: ConstructRois: Misconfigured fits file: " + RoisPath(); }},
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
    SimResources res;
    c.spoil(res);
    const auto text = ThrownText<std::runtime_error>([] { BaseSimulator sim; });
    EXPECT_EQ(text.substr(0, c.want_prefix().size()), c.want_prefix()) << text;
  }
}

// A file in none of the places: the error lists them in the order they were searched, the places
// the user sets first, the example data installed with the library (share/vorn, found from the
// folder of the file that holds the simulator) last. It is said once, in the exception: the
// library logs nothing of it, the caller does.
TEST(BaseSimulator, AMissingFileIsReportedWithThePlacesSearchedTheInstalledDataLast) {
  SimResources res;
  std::filesystem::remove(res.File("data/CM.fits"));
  std::optional<std::string> introot;
  if (const char* value = std::getenv("INTROOT")) introot = value;
  ::unsetenv("INTROOT");
  const vorn::common::LogCapture log;
  const auto text = ThrownText<std::runtime_error>([] { BaseSimulator sim; });
  if (introot) ::setenv("INTROOT", introot->c_str(), 1);
  EXPECT_TRUE(log.Records().empty()) << log.Dump();
  const std::string head =
      "Simulator can not initialize: FileSystem: Path or file data/CM.fits not found, searched in:\n$CFGPATH (" +
      res.Directory().string() + ")\n./ (" + std::filesystem::current_path().string() +
      ")\n$INTROOT/resource (not set)\n";
  ASSERT_EQ(text.substr(0, head.size()), head) << text;
  const std::filesystem::path installed = text.substr(head.size());
  EXPECT_TRUE(installed.is_absolute()) << text;
  EXPECT_EQ(installed, installed.lexically_normal()) << text;
  EXPECT_EQ(installed.parent_path().filename(), "share") << text;
  EXPECT_EQ(installed.filename(), "vorn") << text;
}

// Invalid region rows and a wrong pixel type are argument errors and are not wrapped.
TEST(BaseSimulator, InvalidRegionsAndWrongPixelTypePassUnwrapped) {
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
    const auto text = ThrownText<std::invalid_argument>([] { BaseSimulator sim; });
    EXPECT_EQ(text.rfind(c.want_prefix, 0), 0u) << text;
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_baseSimulator_test
