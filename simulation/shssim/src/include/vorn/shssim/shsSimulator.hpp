// Shack-Hartmann wavefront-sensor simulator: spot displacements per region of interest become a
// synthetic 840 x 816 camera frame, and such a frame becomes slopes again by centroiding every
// region in use.
//
// ComputeFrame(dx, dy, noise, fits_path): for every region i (dx and dy hold 1089 displacements in
// pixels) and every pixel (x, y) of it, rows outer and columns inner,
//   v = 4096 * exp(-0.125 * ((x - cx)^2 + (y - cy)^2)) + u,  cx = dx[i] + ref_x(i), cy = dy[i] + ref_y(i)
// with u uniform in [-noise, noise) drawn from the calling thread's engine (vorn/common/random.hpp)
// once per pixel before its spot value. m_frame holds v, m_frame_u16 v truncated toward zero and
// clamped to 0 .. 65535. Pixels outside every region are never written; where regions overlap the
// later one stands. With fits_path the 16-bit frame is dumped to a new file (an existing one is
// replaced) as an unsigned 16-bit primary image (BITPIX 16, BZERO 32768), 840 x 816.
//
// ComputeSlopes(centroiding, limit, fits_path): for the regions in index order, while fewer than
// 607 regions in use have been measured: a region not in use gets 0 flux and slopes in the per-
// region vectors; a region in use (the j-th) is centroided on m_frame_u16 and its flux and errors,
// clamped to [-limit, limit], go to the per-region vectors, to the j-th entry of the per-use vectors
// and to m_slopes (y at j, x at 607 + j). Entries the loop does not reach keep their values. With
// fits_path the tables "rois", "rois_use" and "slopes" are appended to the file (created when
// missing). Formats: docs/simulation.md.
//
// Errors: std::invalid_argument "ShsSimulator::ComputeFrame: incompatible configuration: dx holds
// <n> values, dy <n> and the regions <n>; each must hold 1089, one per region" for dx, dy (or the
// public m_rois) not of 1089 values, "ShsSimulator::ComputeFrame: dx[<i>] must be finite, got: <v>" (dy alike)
// for a displacement that is inf or NaN, "ShsSimulator::ComputeFrame: noise must be 0 or more, got:
// <v>" (NaN too), "ShsSimulator::ComputeFrame: noise must be at most 8.988465674311579e+307 (half the
// largest double), got: <v>" (inf too), "ShsSimulator::ComputeFrame: region <i> (x_min..x_max),(y_min..y_max) does
// not fit the 840 x 816 frame" for a region (m_rois is public) that reaches past the frame,
// "ShsSimulator::ComputeSlopes: limit must be 0 or more, got: <v>" and "ShsSimulator::ComputeSlopes:
// limit must be finite, got: inf", all before anything changes (the frames, the slopes and the
// thread's noise engine, which a refused call draws nothing from); the centroiding's own errors; the
// FITS layer's std::runtime_error after the members are updated. Construction fails as the base
// does.
//
// Threads: no locks; one simulator serves one thread at a time. Each thread draws its noise from
// its own engine. Hot path: the two computations allocate only for the optional FITS output.
#pragma once

#include "vorn/basesim/baseSimulator.hpp"
#include "vorn/image_processing/centroiding.hpp"

#include <gsl/span>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vorn::shssim {

class ShsSimulator : public vorn::basesim::BaseSimulator {
 public:
  static constexpr std::size_t kFrameSize = std::size_t{kFrameColumns} * kFrameRows;  // 685440
  static constexpr std::size_t kValid = 607;  // most regions in use that are measured
  static constexpr double kSpotPeak = 4096.0;
  static constexpr double kSpotExponent = -0.125;  // a Gaussian of sigma = 2 pixels
  // The widest noise whose draw (u = c * 2 * noise - noise) stays finite: half the largest double.
  static constexpr double kMaxNoise = std::numeric_limits<double>::max() / 2;

  ShsSimulator();

  void ComputeFrame(gsl::span<const double> dx, gsl::span<const double> dy, double noise,
                    const std::optional<std::string>& fits_path);
  void ComputeSlopes(vorn::image_processing::Centroiding<std::uint16_t>& centroiding, double limit,
                     const std::optional<std::string>& fits_path);

  std::vector<double> m_frame;             // kFrameSize pixels, (x, y) at y * 840 + x
  std::vector<std::uint16_t> m_frame_u16;  // the same frame as 16-bit pixels
  std::vector<double> m_valid_flux;        // kValid: flux of the j-th region in use
  std::vector<double> m_slopes;            // kSlopes: y of the j-th region in use at j, x at kValid + j
  std::vector<double> m_roi_flux;          // kRois: flux per region (0 when not in use)
  std::vector<double> m_roi_x;             // kRois: x error per region (0 when not in use)
  std::vector<double> m_valid_x;           // kValid: x error of the j-th region in use
  std::vector<double> m_roi_y;             // kRois: y error per region (0 when not in use)
  std::vector<double> m_valid_y;           // kValid: y error of the j-th region in use

 private:
  void WriteFrame(const std::string& path) const;
  void WriteTables(const std::string& path) const;
};

}  // namespace vorn::shssim
