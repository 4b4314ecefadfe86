#include "vorn/basesim/baseSimulator.hpp"

#include "vorn/common/cppToFits.hpp"
#include "vorn/common/fileSystem.hpp"
#include "vorn/common/fits.hpp"

#include <dlfcn.h>
#include <link.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vorn::basesim {

namespace {

using vorn::common::Fits;
using vorn::image_processing::Roi;

// The data installed with the library: VORN_LIB_TO_DATA (the install tree's way from the library
// folder to share/vorn) from the folder of the file that holds this code (the main program's own
// when it is linked into one), so that a prefix given at install time, or a moved one, finds its
// own data. Empty when that file cannot be told.
std::string InstalledDataFolder() {
  Dl_info info{};
  link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<const void*>(&InstalledDataFolder), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
      map == nullptr || map->l_name == nullptr) {
    return {};
  }
  const char* name = *map->l_name == '\0' ? "/proc/self/exe" : map->l_name;
  std::error_code ec;
  std::filesystem::path file = std::filesystem::canonical(name, ec);
  if (ec) return {};
  return (file.parent_path() / VORN_LIB_TO_DATA).lexically_normal().string();
}

// The file of a resource name: the places the user sets first, the installed data last.
std::string FindResource(const char* name) {
  static const std::string installed = InstalledDataFolder();
  if (installed.empty()) return vorn::common::FileSystem::FindFileOrThrow(name);
  return vorn::common::FileSystem::FindFileOrThrow(name, {installed});
}

// The whole primary image of a resource file into matrix, with its expected BITPIX -64 and
// dimensions (NAXIS1 first). A value that is not finite is refused here: a NaN in the control
// matrix made its mode NaN whatever the slopes, so that the controller refused every slope set and
// blamed the slopes.
void LoadMatrix(const char* name, std::vector<double>& matrix, const Fits::Dimensions& dims) {
  const auto path = FindResource(name);
  const auto handle = Fits::FitsFile(path);
  Fits::ReadImgPriv(handle, matrix.data(), matrix.size(), DOUBLE_IMG, TDOUBLE, dims);
  const auto bad = [](double v) { return !std::isfinite(v); };
  const auto first = std::find_if(matrix.begin(), matrix.end(), bad);
  if (first == matrix.end()) return;
  const auto at = static_cast<std::size_t>(first - matrix.begin());
  throw std::runtime_error(fmt::format("LoadMatrix: Misconfigured fits file: {}: {} in row {}, column {} (counted "
                                       "from 0, of {} rows of {} values), expected finite values; values not finite: "
                                       "{} of {}",
                                       path, *first, at / dims[0], at % dims[0], dims[1], dims[0],
                                       std::count_if(first, matrix.end(), bad), matrix.size()));
}

std::vector<Roi> LoadRois(const std::string& path) {
  const auto handle = Fits::FitsFile(path, "rois");
  const auto x_low = Fits::ReadColumnOrThrow<std::uint16_t>(handle, "x_low");
  const auto x_up = Fits::ReadColumnOrThrow<std::uint16_t>(handle, "x_up");
  const auto x_ref = Fits::ReadColumnOrThrow<double>(handle, "x_ref");
  const auto y_low = Fits::ReadColumnOrThrow<std::uint16_t>(handle, "y_low");
  const auto y_up = Fits::ReadColumnOrThrow<std::uint16_t>(handle, "y_up");
  const auto y_ref = Fits::ReadColumnOrThrow<double>(handle, "y_ref");
  const std::pair<const char*, std::size_t> columns[] = {{"x_low", x_low.size()}, {"x_up", x_up.size()},
                                                         {"x_ref", x_ref.size()}, {"y_low", y_low.size()},
                                                         {"y_up", y_up.size()},   {"y_ref", y_ref.size()}};
  for (const auto& [column, n] : columns) {
    if (n == BaseSimulator::kRois) continue;
    const std::size_t rows = Fits::ReadTableParams(handle).first[1];
    if (rows != BaseSimulator::kRois) {
      throw std::runtime_error(fmt::format("ConstructRois: Misconfigured fits file: {}: \"rois\" holds {} rows, "
                                           "expected {}, one per region",
                                           path, rows, BaseSimulator::kRois));
    }
    throw std::runtime_error(fmt::format("ConstructRois: Misconfigured fits file: {}: \"rois\" column \"{}\" holds "
                                         "{} values in its {} rows, expected one per row",
                                         path, column, n, rows));
  }
  std::vector<Roi> rois;
  rois.reserve(BaseSimulator::kRois);
  for (std::size_t i = 0; i < BaseSimulator::kRois; ++i) {
    rois.emplace_back(x_low[i], x_up[i], y_low[i], y_up[i], BaseSimulator::kFrameColumns, BaseSimulator::kFrameRows,
                      x_ref[i], y_ref[i]);
  }
  return rois;
}

// The use flags, one per region. The slope computation reads one flag per region, so a table of
// any other length is refused here rather than read past or partly ignored later.
std::vector<std::uint8_t> LoadUseFlags(const std::string& path) {
  const auto handle = Fits::FitsFile(path, "rois_used");
  const std::string column = "is_used";
  const auto params = Fits::ReadTableParams(handle, column);
  if (params.second.empty()) throw std::runtime_error("ReadColumnOrThrow: misconfigured column: " + column);
  std::vector<std::uint8_t> flags(params.first[0] * params.first[1], 0);
  Fits::ReadColumnPriv(handle, flags.data(), flags.size(), vorn::common::CppToFits<std::uint8_t>::datatype, column);
  if (flags.size() != BaseSimulator::kRois) {
    throw std::runtime_error(fmt::format("ConstructRois: Misconfigured fits file: {}: \"rois_used\" holds {} flags, "
                                         "expected {}",
                                         path, flags.size(), BaseSimulator::kRois));
  }
  return flags;
}

// A region in use is measured: it must hold a pixel, and one region at least must be in use. A
// region of no pixel drew nothing and measured slopes and flux of 0; with none in use nothing was
// measured at all, and neither said a word. A region not in use may be empty.
void RequireMeasurable(const std::string& path, const std::vector<Roi>& rois, const std::vector<std::uint8_t>& used) {
  std::size_t in_use = 0;
  std::size_t empty = 0;
  std::optional<std::size_t> first_empty;
  for (std::size_t i = 0; i < rois.size(); ++i) {
    if (used[i] == 0) continue;
    ++in_use;
    if (rois[i].size != 0) continue;
    ++empty;
    if (!first_empty) first_empty = i;
  }
  if (in_use == 0) {
    throw std::runtime_error(fmt::format("ConstructRois: Misconfigured fits file: {}: \"rois_used\" marks none of "
                                         "the {} regions in use, expected one at least",
                                         path, rois.size()));
  }
  if (first_empty) {
    const Roi& roi = rois[*first_empty];
    throw std::runtime_error(fmt::format("ConstructRois: Misconfigured fits file: {}: region {} is in use but holds "
                                         "no pixel, x {}..{} and y {}..{}, expected x_low < x_up and y_low < y_up; "
                                         "regions in use without a pixel: {} of {}",
                                         path, *first_empty, roi.x_min, roi.x_max, roi.y_min, roi.y_max, empty,
                                         in_use));
  }
}

}  // namespace

BaseSimulator::BaseSimulator()
    : m_m2s(kMatrixSize, 0.0), m_cm(kMatrixSize, 0.0), m_rois(kRois), m_is_used(kRois, 0) {
  try {
    LoadMatrix(kM2SFile, m_m2s, {kModes, kSlopes});
    LoadMatrix(kCMFile, m_cm, {kSlopes, kModes});
    const auto rois_path = FindResource(kRoisFile);
    m_rois = LoadRois(rois_path);
    m_is_used = LoadUseFlags(rois_path);
    RequireMeasurable(rois_path, m_rois, m_is_used);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Simulator can not initialize: ") + e.what());
  }
}

}  // namespace vorn::basesim
