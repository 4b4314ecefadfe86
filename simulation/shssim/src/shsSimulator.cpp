/*
 * Turns spot displacements into a noisy camera frame and turns that frame back into slopes. The
 * two computations meet in m_frame_u16: ComputeFrame fills it and ComputeSlopes reads whatever it
 * holds, so a frame has to be computed first for the slopes to mean anything. Both validate their
 * arguments before touching a member or the noise engine, and both write their optional FITS
 * output last, from the finished members. The region list and the in-use flags come from the base
 * class and steer both loops.
 */
#include "vorn/shssim/shsSimulator.hpp"

#include "vorn/common/cppToFits.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/common/random.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorn::shssim {

namespace {

using vorn::common::CppToFits;
using vorn::common::Fits;

// One value uniform in [-noise, noise) from two consecutive 32-bit outputs a, b of the engine:
// c = (a + b * 2^32) / 2^64, kept below 1.
inline double UniformNoise(std::mt19937& engine, double noise) noexcept {
  // The two draws are separate statements because the order of two calls inside one expression is
  // unspecified, and a swap would change the frame made from a given seed.
  const double a = static_cast<double>(engine());
  const double b = static_cast<double>(engine());
  double c = (a + b * 4294967296.0) * (1.0 / 18446744073709551616.0);
  // The sum can round up to 2^64: with b = 2^32 - 1 and a at least 2^32 - 1024 the nearest double
  // is 2^64, so c becomes exactly 1. The step down keeps the upper end of the interval open.
  if (c >= 1.0) c = std::nextafter(1.0, 0.0);
  // With noise 20, c = 0.75 gives 0.75 * 40 - 20 = 10. With noise 0 the result is 0 for every c,
  // yet the engine has still advanced by two outputs.
  return c * (2.0 * noise) - noise;
}

// The 16-bit pixel of a value: truncated toward zero, clamped to the pixel range (negative values,
// where the noise is deeper than the spot, become 0 instead of wrapping round to 65535; NaN becomes
// 0). Written without branches: around a spot the noise makes the sign unpredictable.
inline std::uint16_t ToPixel(double v) noexcept {
  // The argument order matters: std::max returns its first argument when the comparison is false,
  // which is how NaN ends as 0. The clamp has to come before the cast, since converting a double
  // outside the target range is undefined.
  return static_cast<std::uint16_t>(std::min(std::max(0.0, v), 65535.0));
}

// A value of 0 or more (NaN refused too) and at most `most`, or finite without it.
void RequireWithin(const char* where, const char* what, double value, std::optional<double> most = std::nullopt) {
  // Written as a negated comparison so that NaN, for which every comparison is false, is refused
  // here too.
  if (!(value >= 0.0)) {
    throw std::invalid_argument(fmt::format("ShsSimulator::{}: {} must be 0 or more, got: {}", where, what, value));
  }
  if (most && !(value <= *most)) {
    throw std::invalid_argument(fmt::format("ShsSimulator::{}: {} must be at most {} (half the largest double), got: {}",
                                            where, what, *most, value));
  }
  // Reached by infinity only when no upper bound was given; with a finite bound the check above
  // has already refused it.
  if (!std::isfinite(value)) {
    throw std::invalid_argument(fmt::format("ShsSimulator::{}: {} must be finite, got: {}", where, what, value));
  }
}

// Every displacement finite.
void RequireFinite(const char* what, gsl::span<const double> values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      throw std::invalid_argument(
          fmt::format("ShsSimulator::ComputeFrame: {}[{}] must be finite, got: {}", what, i, values[i]));
    }
  }
}

// The datatype code is taken from the element type of the vector, so the buffer and its declared
// type cannot disagree.
template <class T>
void WriteColumn(const Fits::Handle& handle, const std::vector<T>& values, int column) {
  Fits::WriteColumnPriv(handle, values.data(), values.size(), CppToFits<T>::datatype, column, 1);
}

}  // namespace

ShsSimulator::ShsSimulator()
    : BaseSimulator(),
      m_frame(kFrameSize, 0.0),
      m_frame_u16(kFrameSize, 0),
      m_valid_flux(kValid, 0.0),
      m_slopes(kSlopes, 0.0),
      m_roi_flux(kRois, 0.0),
      m_roi_x(kRois, 0.0),
      m_valid_x(kValid, 0.0),
      m_roi_y(kRois, 0.0),
      m_valid_y(kValid, 0.0) {}

void ShsSimulator::ComputeFrame(gsl::span<const double> dx, gsl::span<const double> dy, double noise,
                                const std::optional<std::string>& fits_path) {
  // Comes first because the later loops index dx, dy and m_rois up to kRois without further
  // checks.
  if (dx.size() != kRois || dy.size() != kRois || m_rois.size() != kRois) {
    throw std::invalid_argument(fmt::format("ShsSimulator::ComputeFrame: incompatible configuration: dx holds {} "
                                            "values, dy {} and the regions {}; each must hold {}, one per region",
                                            dx.size(), dy.size(), m_rois.size(), kRois));
  }
  RequireFinite("dx", dx);
  RequireFinite("dy", dy);
  RequireWithin("ComputeFrame", "noise", noise, kMaxNoise);
  // A region is public and may have been replaced by its user: one that reaches past the frame
  // would be drawn outside it.
  for (std::size_t i = 0; i < kRois; ++i) {
    const auto& roi = m_rois[i];
    // x_max and y_max are exclusive, so a region ending at exactly 840 or 816 still fits.
    if (roi.x_max > kFrameColumns || roi.y_max > kFrameRows) {
      throw std::invalid_argument(fmt::format("ShsSimulator::ComputeFrame: region {} ({}..{}),({}..{}) does not fit "
                                              "the {} x {} frame",
                                              i, roi.x_min, roi.x_max, roi.y_min, roi.y_max, kFrameColumns,
                                              kFrameRows));
    }
  }
  // Fetched after the last check, so a refused call leaves the random sequence where it was.
  auto& engine = vorn::common::random::detail::MersenneTwisterEngine();
  double* frame = m_frame.data();
  std::uint16_t* frame_u16 = m_frame_u16.data();
  for (std::size_t i = 0; i < kRois; ++i) {
    const auto& roi = m_rois[i];
    const double cx = dx[i] + roi.ref_x;
    const double cy = dy[i] + roi.ref_y;
    for (std::size_t y = roi.y_min; y < roi.y_max; ++y) {
      const double ry = static_cast<double>(y) - cy;
      const double ry2 = ry * ry;
      const std::size_t row = y * kFrameColumns;
      for (std::size_t x = roi.x_min; x < roi.x_max; ++x) {
        const double u = UniformNoise(engine, noise);
        const double rx = static_cast<double>(x) - cx;
        // Two pixels from the centre along one axis the spot is 4096 * exp(-0.5) = 2484.35, which
        // becomes pixel 2484 without noise.
        const double v = kSpotPeak * std::exp(kSpotExponent * (rx * rx + ry2)) + u;
        frame[row + x] = v;
        frame_u16[row + x] = ToPixel(v);
      }
    }
  }
  // Runs after both frames are complete, so a failed write still leaves the new frame in memory.
  if (fits_path) WriteFrame(*fits_path);
}

void ShsSimulator::ComputeSlopes(vorn::image_processing::Centroiding<std::uint16_t>& centroiding, double limit,
                                 const std::optional<std::string>& fits_path) {
  RequireWithin("ComputeSlopes", "limit", limit);
  const gsl::span<const std::uint16_t> frame(m_frame_u16.data(), m_frame_u16.size());
  // The constructor makes both 1089 long; the bound keeps a member changed by a user from being
  // read past its end.
  const std::size_t regions = std::min({kRois, m_rois.size(), m_is_used.size()});
  std::size_t j = 0;
  // j advances only for regions in use. Once it reaches kValid the loop ends, so later regions are
  // not cleared either, even those not in use.
  for (std::size_t i = 0; i < regions && j < kValid; ++i) {
    if (m_is_used[i] == 0) {
      m_roi_y[i] = 0.0;
      m_roi_x[i] = 0.0;
      m_roi_flux[i] = 0.0;
      continue;
    }
    centroiding.Compute(frame, m_rois[i]);
    const auto& slope = centroiding.slope;
    // std::clamp needs its lower bound not above its upper one, which the check that limit is 0 or
    // more guarantees. The flux is stored unclamped.
    const double cx = std::clamp(slope.x, -limit, limit);
    const double cy = std::clamp(slope.y, -limit, limit);
    m_valid_flux[j] = slope.flux;
    m_roi_flux[i] = slope.flux;
    m_slopes[kValid + j] = cx;
    m_valid_x[j] = cx;
    m_roi_x[i] = cx;
    m_slopes[j] = cy;
    m_valid_y[j] = cy;
    m_roi_y[i] = cy;
    ++j;
  }
  if (fits_path) WriteTables(*fits_path);
}

void ShsSimulator::WriteFrame(const std::string& path) const {
  const auto handle = Fits::FitsFileWrite(path, true);
  // USHORT_IMG makes CFITSIO store signed 16-bit values with an offset of 32768: pixel 65535 is
  // stored as 32767 and pixel 0 as -32768. The dimensions list the columns first because a row is
  // contiguous in memory.
  Fits::WriteImgPriv(handle, m_frame_u16.data(), m_frame_u16.size(), USHORT_IMG, CppToFits<std::uint16_t>::datatype,
                     {kFrameColumns, kFrameRows});
}

void ShsSimulator::WriteTables(const std::string& path) const {
  using U16 = CppToFits<std::uint16_t>;
  using F64 = CppToFits<double>;
  {
    // The columns are written from contiguous arrays, so the fields of the region structures are
    // first gathered into one vector each.
    std::vector<std::uint16_t> x_low(kRois), x_up(kRois), y_low(kRois), y_up(kRois);
    std::vector<double> x_ref(kRois), y_ref(kRois);
    for (std::size_t i = 0; i < kRois; ++i) {
      const auto& roi = m_rois[i];
      x_low[i] = roi.x_min;
      x_up[i] = roi.x_max;
      x_ref[i] = roi.ref_x;
      y_low[i] = roi.y_min;
      y_up[i] = roi.y_max;
      y_ref[i] = roi.ref_y;
    }
    const auto handle = Fits::FitsFileWrite(path, false, "rois");
    // The column numbers 1 to 6 passed below follow the order of this list; reordering one without
    // the other would put values under the wrong name.
    Fits::WriteTable(handle, {{"x_low", U16::format},
                              {"x_up", U16::format},
                              {"x_ref", F64::format},
                              {"y_low", U16::format},
                              {"y_up", U16::format},
                              {"y_ref", F64::format}});
    WriteColumn(handle, x_low, 1);
    WriteColumn(handle, x_up, 2);
    WriteColumn(handle, x_ref, 3);
    WriteColumn(handle, y_low, 4);
    WriteColumn(handle, y_up, 5);
    WriteColumn(handle, y_ref, 6);
  }
  {
    const auto handle = Fits::FitsFileWrite(path, false, "rois_use");
    Fits::WriteTable(handle, {{"is_used", CppToFits<std::uint8_t>::format}});
    WriteColumn(handle, m_is_used, 1);
  }
  {
    // Takes the per-region vectors, not the per-use ones, so row i here describes the same region
    // as row i of the other two tables.
    const auto handle = Fits::FitsFileWrite(path, false, "slopes");
    Fits::WriteTable(handle, {{"flux", F64::format}, {"x", F64::format}, {"y", F64::format}});
    WriteColumn(handle, m_roi_flux, 1);
    WriteColumn(handle, m_roi_x, 2);
    WriteColumn(handle, m_roi_y, 3);
  }
}

}  // namespace vorn::shssim
