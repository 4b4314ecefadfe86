// Resource files of the simulators for the tests and the benchmark: a 33 x 33 grid of 24 x 24
// pixel regions on the 840 x 816 frame (columns 24 .. 815, rows 12 .. 803, the reference point at
// an integer pixel in the middle of each region), 607 of them in use in an annular pupil, and two
// smooth matrices. SimResources writes them under a temporary directory and points $CFGPATH at it.
#pragma once

#include "vorn/testing/testSupport.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vorn::simulation::testing {

inline constexpr std::size_t kRois = 1089;
inline constexpr std::size_t kModes = 52;
inline constexpr std::size_t kSlopes = 1214;
inline constexpr std::size_t kInUse = 607;
inline constexpr std::size_t kColumns = 840;
inline constexpr std::size_t kRows = 816;
inline constexpr std::uint16_t kRoiSize = 24;

struct RoiRow {
  std::uint16_t x_low, x_up, y_low, y_up;
  double x_ref, y_ref;
};

std::vector<RoiRow> GridRois();
std::vector<std::uint8_t> PupilFlags();  // kRois flags, kInUse of them 1
std::vector<double> ModesToSlopes();     // 1214 rows of 52 values
std::vector<double> ControlMatrix();     // 52 rows of 1214 values

// A primary image of naxis1 x naxis2 values (BITPIX -64, or -32 with the values as floats).
void WriteImage(const std::filesystem::path& path, const std::vector<double>& values, std::size_t naxis1,
                std::size_t naxis2, int bitpix = -64);

// The region file: table "rois" (every column but omit_column) and table "rois_used".
void WriteRoisFile(const std::filesystem::path& path, const std::vector<RoiRow>& rows,
                   const std::vector<std::uint8_t>& flags, const std::string& omit_column = "");

// The three resource files under a temporary directory, found through $CFGPATH while the object
// lives (the previous value is restored at destruction).
class SimResources {
 public:
  SimResources();
  ~SimResources();
  SimResources(const SimResources&) = delete;
  SimResources& operator=(const SimResources&) = delete;

  // The file of a resource name ("data/M2S.fits", ...), for writing variants of it.
  std::filesystem::path File(const std::string& name) const { return m_dir.Path() / name; }
  const std::filesystem::path& Directory() const { return m_dir.Path(); }

  const std::vector<RoiRow> rois = GridRois();
  const std::vector<std::uint8_t> flags = PupilFlags();
  const std::vector<double> m2s = ModesToSlopes();
  const std::vector<double> cm = ControlMatrix();

 private:
  vorn::testing::TempDir m_dir;
  std::optional<std::string> m_previous_cfgpath;
};

}  // namespace vorn::simulation::testing
