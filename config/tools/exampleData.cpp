// Writes the FITS data files of the example configuration config/zarn/config.yaml into a folder:
// zero master biases and flats of one for the cameras, an in-order peko descrambling vector, small
// projection matrices, the M4 modes-to-positions matrix and a 4 x 4 grid of wavefront-sensor
// sub-apertures; and the resource files of the simulation libraries (data/M2S.fits, data/CM.fits,
// data/shs_rois.fits). The build runs it into <build>/example-data; a program started with
// that folder on CFGPATH finds the files by the relative paths the configuration names, and the
// installed simulation libraries find theirs under the installed copy (share/vorn). The values
// are neutral (a cleaned pixel equals the raw one), not a calibration of any real camera.
//
//   vorn_example_data <folder>
#include "vorn/common/cppToFits.hpp"
#include "vorn/common/fits.hpp"

#include <fitsio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using vorn::common::Fits;

void WriteFloatImage(const std::filesystem::path& path, float value, std::size_t columns, std::size_t rows) {
  const std::vector<float> image(columns * rows, value);
  const auto handle = Fits::FitsFileWrite(path.string(), true);
  Fits::WriteImgPriv(handle, image.data(), image.size(), FLOAT_IMG, TFLOAT, {columns, rows});
}

// A matrix of rows x columns (NAXIS1 = columns) with ones where the row index equals the column
// index: mode k maps onto the k-th value and back. Of floats (BITPIX -32) or doubles (-64).
template <class T>
void WriteUnitMatrix(const std::filesystem::path& path, std::size_t columns, std::size_t rows) {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>);
  constexpr bool kDouble = std::is_same_v<T, double>;
  std::vector<T> matrix(columns * rows, T{0});
  for (std::size_t i = 0; i < std::min(columns, rows); ++i) matrix[i * columns + i] = T{1};
  const auto handle = Fits::FitsFileWrite(path.string(), true);
  Fits::WriteImgPriv(handle, matrix.data(), matrix.size(), kDouble ? DOUBLE_IMG : FLOAT_IMG, kDouble ? TDOUBLE : TFLOAT,
                     {columns, rows});
}

// The peko read-out order taken as row-major with 120 extra raw columns per row.
void WritePekoDescrambling(const std::filesystem::path& path) {
  constexpr std::size_t kColumns = 840, kRows = 816, kRawColumns = 960;
  std::vector<std::uint32_t> table(kColumns * kRows);
  for (std::size_t y = 0; y < kRows; ++y) {
    for (std::size_t x = 0; x < kColumns; ++x) table[y * kColumns + x] = static_cast<std::uint32_t>(y * kRawColumns + x);
  }
  const auto handle = Fits::FitsFileWrite(path.string(), true);
  Fits::WriteImgPriv(handle, table.data(), table.size(), LONG_IMG, TUINT, {table.size()});
}

// The wavefront sensors' data: a 4 x 4 grid of 20 x 20 sub-apertures in the middle of the 840 x 816
// frame (region table, BITPIX 16, 4 x 16), their centres as reference points (2 x 16) and a control
// matrix (2n = 32 x 52) whose modes 0 and 1 are the mean x and the mean y slope.
void WriteWavefrontSensorData(const std::filesystem::path& folder) {
  constexpr std::size_t kSide = 4, kRegions = kSide * kSide, kModes = 52, kBox = 20;
  std::vector<std::int16_t> rois;
  std::vector<float> references;
  for (std::size_t j = 0; j < kSide; ++j) {
    for (std::size_t i = 0; i < kSide; ++i) {
      const std::size_t x0 = 380 + i * kBox, y0 = 368 + j * kBox;
      rois.insert(rois.end(), {static_cast<std::int16_t>(x0), static_cast<std::int16_t>(x0 + kBox),
                               static_cast<std::int16_t>(y0), static_cast<std::int16_t>(y0 + kBox)});
      references.insert(references.end(), {static_cast<float>(x0 + kBox / 2), static_cast<float>(y0 + kBox / 2)});
    }
  }
  std::vector<float> control(2 * kRegions * kModes, 0.0f);
  for (std::size_t r = 0; r < kRegions; ++r) {
    control[(2 * r) * kModes + 0] = 1.0f / kRegions;      // x slope of region r -> mode 0
    control[(2 * r + 1) * kModes + 1] = 1.0f / kRegions;  // y slope of region r -> mode 1
  }
  auto handle = Fits::FitsFileWrite((folder / "wfs_rois.fits").string(), true);
  Fits::WriteImgPriv(handle, rois.data(), rois.size(), SHORT_IMG, TSHORT, {4, kRegions});
  handle = Fits::FitsFileWrite((folder / "wfs_reference_points.fits").string(), true);
  Fits::WriteImgPriv(handle, references.data(), references.size(), FLOAT_IMG, TFLOAT, {2, kRegions});
  handle = Fits::FitsFileWrite((folder / "wfs_control_matrix.fits").string(), true);
  Fits::WriteImgPriv(handle, control.data(), control.size(), FLOAT_IMG, TFLOAT, {2 * kRegions, kModes});
}

// The simulation libraries' resource files (docs/simulation.md): a 33 x 33 grid of 24 x 24 pixel
// regions over the 840 x 816 frame (columns 24 .. 815, rows 12 .. 803, the reference point in the
// middle of each), the first 607 of an annulus about the middle in use, and unit matrices between
// the 52 modes and the 1214 slopes (mode k is slope k, and back).
void WriteSimulatorData(const std::filesystem::path& folder) {
  using vorn::common::CppToFits;
  constexpr std::size_t kGrid = 33, kBox = 24, kModes = 52, kSlopes = 1214, kInUse = 607;
  std::vector<std::uint16_t> x_low, x_up, y_low, y_up;
  std::vector<double> x_ref, y_ref;
  std::vector<std::uint8_t> used(kGrid * kGrid, 0);
  std::size_t in_use = 0;
  for (std::size_t gy = 0; gy < kGrid; ++gy) {
    for (std::size_t gx = 0; gx < kGrid; ++gx) {
      const std::size_t x = 24 + gx * kBox, y = 12 + gy * kBox;
      x_low.push_back(static_cast<std::uint16_t>(x));
      x_up.push_back(static_cast<std::uint16_t>(x + kBox));
      y_low.push_back(static_cast<std::uint16_t>(y));
      y_up.push_back(static_cast<std::uint16_t>(y + kBox));
      x_ref.push_back(static_cast<double>(x + kBox / 2));
      y_ref.push_back(static_cast<double>(y + kBox / 2));
      const long dx = static_cast<long>(gx) - 16, dy = static_cast<long>(gy) - 16;
      const long r2 = dx * dx + dy * dy;
      if (r2 >= 9 && r2 <= 200 && in_use < kInUse) {
        used[gy * kGrid + gx] = 1;
        ++in_use;
      }
    }
  }
  WriteUnitMatrix<double>(folder / "M2S.fits", kModes, kSlopes);
  WriteUnitMatrix<double>(folder / "CM.fits", kSlopes, kModes);
  const std::string rois = (folder / "shs_rois.fits").string();
  {
    using U16 = CppToFits<std::uint16_t>;
    using F64 = CppToFits<double>;
    const auto handle = Fits::FitsFileWrite(rois, true, "rois");
    Fits::WriteTable(handle, {{"x_low", U16::format}, {"x_up", U16::format}, {"x_ref", F64::format},
                              {"y_low", U16::format}, {"y_up", U16::format}, {"y_ref", F64::format}});
    const std::size_t n = x_low.size();
    Fits::WriteColumnPriv(handle, x_low.data(), n, U16::datatype, 1, 1);
    Fits::WriteColumnPriv(handle, x_up.data(), n, U16::datatype, 2, 1);
    Fits::WriteColumnPriv(handle, x_ref.data(), n, F64::datatype, 3, 1);
    Fits::WriteColumnPriv(handle, y_low.data(), n, U16::datatype, 4, 1);
    Fits::WriteColumnPriv(handle, y_up.data(), n, U16::datatype, 5, 1);
    Fits::WriteColumnPriv(handle, y_ref.data(), n, F64::datatype, 6, 1);
  }
  const auto handle = Fits::FitsFileWrite(rois, false, "rois_used");
  Fits::WriteTable(handle, {{"is_used", CppToFits<std::uint8_t>::format}});
  Fits::WriteColumnPriv(handle, used.data(), used.size(), CppToFits<std::uint8_t>::datatype, 1, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  const std::filesystem::path example = root / "vorn_example";
  try {
    std::filesystem::create_directories(example);
    std::filesystem::create_directories(root / "data" / "scrambling");
    WriteFloatImage(example / "corvi_dark.fits", 0.0f, 240, 240);
    WriteFloatImage(example / "corvi_flat.fits", 1.0f, 240, 240);
    WriteFloatImage(example / "peko_dark.fits", 0.0f, 840, 816);
    WriteFloatImage(example / "peko_flat.fits", 1.0f, 840, 816);
    WriteFloatImage(example / "marana_dark.fits", 0.0f, 2048, 2048);
    WriteFloatImage(example / "marana_flat.fits", 1.0f, 2048, 2048);
    WritePekoDescrambling(root / "data" / "scrambling" / "peko_descrambling_vector.fits");
    WriteUnitMatrix<float>(example / "ins2hesp.fits", 52, 5352);
    WriteUnitMatrix<float>(example / "hesp2ins.fits", 4866, 52);
    WriteUnitMatrix<float>(example / "m2p.fits", 8, 5352);  // 8 managed modes
    WriteWavefrontSensorData(example);
    WriteSimulatorData(root / "data");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorn_example_data: %s\n", e.what());
    return 1;
  }
  return 0;
}
