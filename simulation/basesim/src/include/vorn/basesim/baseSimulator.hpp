// The common base of the wavefront-sensor simulator and the modal controller simulator: the
// modes-to-slopes matrix, the control matrix and the 1089 regions of interest of the sensor with
// their use flags, loaded once from three FITS resource files.
//
// Files (found with FileSystem::FindFileOrThrow, first match wins: under $CFGPATH, the working
// directory, $INTROOT/resource, and last the example data installed with the library, share/vorn
// of its prefix, found from the folder the library is loaded from; formats in docs/simulation.md):
//   "data/M2S.fits"       primary image, BITPIX -64, NAXIS1 = 52, NAXIS2 = 1214  -> m_m2s
//   "data/CM.fits"        primary image, BITPIX -64, NAXIS1 = 1214, NAXIS2 = 52  -> m_cm
//   "data/shs_rois.fits"  table "rois" (x_low, x_up, y_low, y_up as unsigned 16-bit; x_ref, y_ref
//                         as double; 1089 rows) -> m_rois; table "rois_used" (is_used, unsigned
//                         8-bit, 1089 rows) -> m_is_used
//
// Errors: every std::runtime_error of the loading is rethrown as std::runtime_error "Simulator can
// not initialize: <text>": a file not found, or not a regular file (a FIFO, a directory: refused
// before it is opened, so that nothing waits), not openable, wrong image dimensions, read errors, a
// missing column, and what the data cannot measure with, each naming the file, what was expected
// and what it holds: a matrix value that is not finite ("LoadMatrix: Misconfigured fits file:
// <path>: nan in row <r>, column <c> ..."), a region or flag table without exactly 1089 rows
// ("ConstructRois: Misconfigured fits file: <path>: \"rois\" holds <n> rows, expected 1089, one
// per region"), no region in use, a region in use without a pixel (x_low == x_up or y_low ==
// y_up). Other failures pass unchanged: std::invalid_argument of Roi for a row with invalid
// corners or reference point, and of the FITS layer for an image of the wrong BITPIX. No object
// results from a failed construction. Texts: docs/simulation.md.
//
// Threads: the constructor runs on the caller's thread; afterwards the members are only read.
#pragma once

#include "vorn/image_processing/roi.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::basesim {

class BaseSimulator {
 public:
  static constexpr std::size_t kModes = 52;
  static constexpr std::size_t kSlopes = 1214;  // 607 sub-apertures, an x and a y slope each
  static constexpr std::size_t kMatrixSize = kModes * kSlopes;
  static constexpr std::size_t kRois = 1089;
  static constexpr std::uint16_t kFrameColumns = 840;  // limit_x of every region
  static constexpr std::uint16_t kFrameRows = 816;     // limit_y of every region

  static constexpr const char* kM2SFile = "data/M2S.fits";
  static constexpr const char* kCMFile = "data/CM.fits";
  static constexpr const char* kRoisFile = "data/shs_rois.fits";

  BaseSimulator();

  std::vector<double> m_m2s;  // 1214 rows of 52 values, row-major
  std::vector<double> m_cm;   // 52 rows of 1214 values, row-major
  std::vector<vorn::image_processing::Roi> m_rois;  // kRois regions, in file row order
  std::vector<std::uint8_t> m_is_used;              // kRois flags; 0 not used, anything else used
};

}  // namespace vorn::basesim
