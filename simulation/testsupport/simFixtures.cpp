/*
 * Builds deterministic resource data for the simulators' tests and writes it as FITS files. Four
 * generators produce region rows, in-use flags and two matrices from closed formulas, so each run
 * yields the same values. The two writers turn such vectors into images or binary tables and also
 * accept altered input, which lets a test write a variant file. SimResources joins both halves:
 * its members hold the generated data, and its constructor writes them out before redirecting the
 * process-wide CFGPATH.
 */
#include "simFixtures.hpp"

#include "vorn/common/cppToFits.hpp"
#include "vorn/common/fits.hpp"

#include <cmath>
#include <cstdlib>

namespace vorn::simulation::testing {

namespace {

using vorn::common::CppToFits;
using vorn::common::Fits;

// Regions per side; kGrid * kGrid must equal kRois (33 * 33 = 1089), because PupilFlags splits a
// flat index by kGrid.
constexpr std::size_t kGrid = 33;

template <class T>
std::vector<T> Column(const std::vector<RoiRow>& rows, T RoiRow::*field) {
  std::vector<T> values;
  values.reserve(rows.size());
  for (const auto& r : rows) values.push_back(r.*field);
  return values;
}

}  // namespace

// Rows come out with gx running fastest, the same order PupilFlags uses for its index. Upper
// bounds are exclusive: the last region has x_low 24 + 32 * 24 = 792, x_up 816 and x_ref 804.
std::vector<RoiRow> GridRois() {
  std::vector<RoiRow> rows;
  rows.reserve(kRois);
  for (std::size_t gy = 0; gy < kGrid; ++gy) {
    for (std::size_t gx = 0; gx < kGrid; ++gx) {
      const auto x = static_cast<std::uint16_t>(24 + gx * kRoiSize);
      const auto y = static_cast<std::uint16_t>(12 + gy * kRoiSize);
      rows.push_back({x, static_cast<std::uint16_t>(x + kRoiSize), y, static_cast<std::uint16_t>(y + kRoiSize),
                      x + kRoiSize / 2.0, y + kRoiSize / 2.0});
    }
  }
  return rows;
}

std::vector<std::uint8_t> PupilFlags() {
  std::vector<std::uint8_t> flags(kRois, 0);
  std::size_t used = 0;
  // The cap matters: 608 cells satisfy the radius test, so the scan stops at 607 and the last one,
  // index 1008 (dx 2, dy 14, r2 200), stays 0.
  for (std::size_t i = 0; i < kRois && used < kInUse; ++i) {
    const long dx = static_cast<long>(i % kGrid) - 16;
    const long dy = static_cast<long>(i / kGrid) - 16;
    const long r2 = dx * dx + dy * dy;
    if (r2 >= 9 && r2 <= 200) {
      flags[i] = 1;
      ++used;
    }
  }
  return flags;
}

std::vector<double> ModesToSlopes() {
  std::vector<double> m(kSlopes * kModes);
  for (std::size_t s = 0; s < kSlopes; ++s) {
    // Row-major with the mode running fastest, which is why the constructor passes kModes as
    // naxis1.
    for (std::size_t k = 0; k < kModes; ++k) m[s * kModes + k] = std::cos(0.013 * double(s) * double(k + 1));
  }
  return m;
}

std::vector<double> ControlMatrix() {
  std::vector<double> m(kModes * kSlopes);
  for (std::size_t k = 0; k < kModes; ++k) {
    for (std::size_t s = 0; s < kSlopes; ++s) m[k * kSlopes + s] = 1e-3 * std::sin(0.37 * double(k) + 0.011 * double(s));
  }
  return m;
}

void WriteImage(const std::filesystem::path& path, const std::vector<double>& values, std::size_t naxis1,
                std::size_t naxis2, int bitpix) {
  const auto handle = Fits::FitsFileWrite(path.string(), true);
  if (bitpix == FLOAT_IMG) {
    // The element type handed over must agree with TFLOAT, so the doubles are narrowed into a
    // buffer of floats first.
    const std::vector<float> floats(values.begin(), values.end());
    Fits::WriteImgPriv(handle, floats.data(), floats.size(), FLOAT_IMG, TFLOAT, {naxis1, naxis2});
  } else {
    Fits::WriteImgPriv(handle, values.data(), values.size(), bitpix, TDOUBLE, {naxis1, naxis2});
  }
}

void WriteRoisFile(const std::filesystem::path& path, const std::vector<RoiRow>& rows,
                   const std::vector<std::uint8_t>& flags, const std::string& omit_column) {
  using U16 = CppToFits<std::uint16_t>;
  using F64 = CppToFits<double>;
  // One table column; only the vector that matches datatype is filled, the other stays empty.
  struct Col {
    const char* name;
    const char* format;
    int datatype;
    std::vector<std::uint16_t> u16;
    std::vector<double> f64;
  };
  std::vector<Col> columns = {
      {"x_low", U16::format, U16::datatype, Column(rows, &RoiRow::x_low), {}},
      {"x_up", U16::format, U16::datatype, Column(rows, &RoiRow::x_up), {}},
      {"x_ref", F64::format, F64::datatype, {}, Column(rows, &RoiRow::x_ref)},
      {"y_low", U16::format, U16::datatype, Column(rows, &RoiRow::y_low), {}},
      {"y_up", U16::format, U16::datatype, Column(rows, &RoiRow::y_up), {}},
      {"y_ref", F64::format, F64::datatype, {}, Column(rows, &RoiRow::y_ref)},
  };
  // Done before the layout is built, so the remaining columns are numbered without a gap: without
  // x_up, x_ref becomes column 2. A name that matches none keeps all six.
  std::erase_if(columns, [&](const Col& c) { return omit_column == c.name; });
  {
    // The inner scope ends this handle's life before the same path is opened again for the second
    // table.
    const auto handle = Fits::FitsFileWrite(path.string(), true, "rois");
    std::vector<std::pair<std::string, std::string>> layout;
    for (const auto& c : columns) layout.emplace_back(c.name, c.format);
    Fits::WriteTable(handle, layout);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const auto& c = columns[k];
      // With no rows the table still has its column layout, just no data.
      if (rows.empty()) continue;
      const void* data = c.datatype == TUSHORT ? static_cast<const void*>(c.u16.data()) : c.f64.data();
      Fits::WriteColumnPriv(handle, data, rows.size(), c.datatype, static_cast<int>(k + 1), 1);
    }
  }
  const auto handle = Fits::FitsFileWrite(path.string(), false, "rois_used");
  Fits::WriteTable(handle, {{"is_used", CppToFits<std::uint8_t>::format}});
  if (!flags.empty()) {
    Fits::WriteColumnPriv(handle, flags.data(), flags.size(), CppToFits<std::uint8_t>::datatype, 1, 1);
  }
}

SimResources::SimResources() {
  std::filesystem::create_directories(m_dir.Path() / "data");
  WriteImage(File("data/M2S.fits"), m2s, kModes, kSlopes);
  WriteImage(File("data/CM.fits"), cm, kSlopes, kModes);
  WriteRoisFile(File("data/shs_rois.fits"), rois, flags);
  // Copied into a string before setenv, which may invalidate the pointer from getenv. Changing the
  // variable last means a write that throws leaves the environment untouched.
  if (const char* previous = std::getenv("CFGPATH")) m_previous_cfgpath = previous;
  ::setenv("CFGPATH", m_dir.Path().c_str(), 1);
}

SimResources::~SimResources() {
  // An empty optional means the variable was not set before, which differs from set but empty.
  // Objects with overlapping lifetimes must be destroyed in reverse order for the restored value
  // to be right.
  if (m_previous_cfgpath) {
    ::setenv("CFGPATH", m_previous_cfgpath->c_str(), 1);
  } else {
    ::unsetenv("CFGPATH");
  }
}

}  // namespace vorn::simulation::testing
