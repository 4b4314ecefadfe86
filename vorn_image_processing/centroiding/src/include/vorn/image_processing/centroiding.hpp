// Centroiding algorithms: one region of interest of a noise-free frame turned into one Slope (the
// flux of the pixels used and the centre of light relative to the region's reference point,
// clamped to +-saturation pixels).
//
//   CentroidingCOG  centre of gravity of every pixel of the region        (option code 3)
//   CentroidingTSH  centre of gravity of the pixels >= threshold           (option code 1)
//   CentroidingNBR  centre of gravity of the N brightest pixels, optionally
//                   weighted by brightness rank (N for the brightest ... 1) (option code 2)
//
// The concrete class is the algorithm's identity: callers that report or replace the options look
// at the dynamic type (see centroidingOptions.hpp). A region with no pixel or with a flux of
// exactly 0 gives (0, 0, 0).
//
// Errors (logged at ERROR, then thrown; a failing Compute keeps the previous slope):
//   - Compute with a frame of another length than img_width * img_height:
//     std::invalid_argument "ForEachPixel: required frame size: <img_size>";
//   - Compute with a region that reaches past the frame (x_max > img_width or y_max > img_height):
//     std::invalid_argument "ForEachPixel: region (x_min..x_max),(y_min..y_max) does not fit the
//     <w> x <h> frame" (nothing outside the frame is ever read);
//   - a negative or NaN saturation: std::invalid_argument "Centroiding: saturation must be 0 or
//     more, got: <value>" at construction;
//   - nbrightest 0: std::invalid_argument "SetNBrightest: nbrightest must not be 0".
//
// Threads: an object is not locked and is used by one thread at a time; different objects run in
// parallel. Hot path: COG and TSH make one pass over the region and allocate nothing; NBR keeps its
// work list between calls and allocates only when a larger region than ever before comes.
#pragma once

#include "configng/configNode.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/image_processing/raise.hpp"
#include "vorn/image_processing/roi.hpp"

#include <gsl/span>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::image_processing {

class CentroidingBase {
 public:
  CentroidingBase(std::size_t img_width, std::size_t img_height, double saturation);
  virtual ~CentroidingBase();

  const std::size_t img_width;   // frame width in pixels (the row stride)
  const std::size_t img_height;  // frame height in pixels
  const std::size_t img_size;    // img_width * img_height, the only frame length Compute accepts
  const double saturation;       // bound of the reported x and y, in pixels, >= 0
};

template <class T>
class Centroiding : public CentroidingBase {
 public:
  using CentroidingBase::CentroidingBase;
  ~Centroiding() override = default;

  // Measures the region of the frame into slope.
  virtual void Compute(gsl::span<const T> frame, const Roi& roi) = 0;

  vorn::defs::Slope slope{};  // result of the latest Compute; (0, 0, 0) after construction

 protected:
  // Checks the frame and the region, then calls row(pixels of the row inside the region, their
  // count, row offset dy = y - y_min) for the rows y_min .. y_max - 1 in order. The column offset of
  // element k of a row is k.
  template <class RowMethod>
  void ForEachPixel(gsl::span<const T> frame, const Roi& roi, RowMethod&& row) const {
    CheckFrameAndRegion(frame, roi);
    if (roi.x_min >= roi.x_max) return;
    const std::size_t n = roi.x_max - roi.x_min;
    const T* pixels = frame.data();
    for (std::size_t y = roi.y_min; y < roi.y_max; ++y) {
      row(pixels + y * img_width + roi.x_min, n, static_cast<double>(y - roi.y_min));
    }
  }

  void CheckFrameAndRegion(gsl::span<const T> frame, const Roi& roi) const {
    if (frame.size() != img_size) {
      VORN_IP_RAISE(std::invalid_argument, "ForEachPixel: required frame size: {}", img_size);
    }
    if (roi.x_max > img_width || roi.y_max > img_height) {
      VORN_IP_RAISE(std::invalid_argument, "ForEachPixel: region ({}..{}),({}..{}) does not fit the {} x {} frame",
                    roi.x_min, roi.x_max, roi.y_min, roi.y_max, img_width, img_height);
    }
  }

  // slope := (flux, x_min + ox - ref_x, y_min + oy - ref_y), positions clamped to +-saturation.
  void Finish(double flux, double ox, double oy, const Roi& roi) {
    const double x = static_cast<double>(roi.x_min) + ox - roi.ref_x;
    const double y = static_cast<double>(roi.y_min) + oy - roi.ref_y;
    slope = {flux, Clamp(x), Clamp(y)};
  }

 private:
  double Clamp(double v) const {
    if (v < -saturation) return -saturation;
    if (v > saturation) return saturation;
    return v;
  }
};

namespace detail {

// Sums of one row: flux, flux-weighted column offset. Lane-wise partial sums keep the adds
// independent so that the loop vectorises; they are combined in a fixed order, so a result does
// not depend on anything but the pixel values.
struct RowSums {
  double flux = 0.0;
  double moment = 0.0;
};

inline constexpr std::size_t kLanes = 4;

template <class T, class Select>
inline RowSums SumRow(const T* row, std::size_t n, Select select) {
  double flux[kLanes] = {};
  double moment[kLanes] = {};
  std::size_t x = 0;
  for (; x + kLanes <= n; x += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      const double v = select(row[x + k]);
      flux[k] += v;
      moment[k] += v * static_cast<double>(x + k);
    }
  }
  for (std::size_t k = 0; x < n; ++x, ++k) {
    const double v = select(row[x]);
    flux[k] += v;
    moment[k] += v * static_cast<double>(x);
  }
  return {(flux[0] + flux[1]) + (flux[2] + flux[3]), (moment[0] + moment[1]) + (moment[2] + moment[3])};
}

}  // namespace detail

template <class T>
class CentroidingCOG : public Centroiding<T> {
 public:
  CentroidingCOG(std::size_t img_width, std::size_t img_height, double saturation)
      : Centroiding<T>(img_width, img_height, saturation) {}

  void Compute(gsl::span<const T> frame, const Roi& roi) override {
    if (roi.y_min >= roi.y_max) {
      this->slope = {};
      return;
    }
    double f = 0.0, sx = 0.0, sy = 0.0;
    this->ForEachPixel(frame, roi, [&](const T* row, std::size_t n, double dy) {
      const auto sums = detail::SumRow(row, n, [](T v) { return static_cast<double>(v); });
      f += sums.flux;
      sx += sums.moment;
      sy += sums.flux * dy;
    });
    if (f == 0.0) {
      this->slope = {};
      return;
    }
    this->Finish(f, sx / f, sy / f, roi);
  }
};

template <class T>
class CentroidingTSH : public Centroiding<T> {
 public:
  CentroidingTSH(std::size_t img_width, std::size_t img_height, double saturation, T threshold_)
      : Centroiding<T>(img_width, img_height, saturation), threshold(threshold_) {}

  void Compute(gsl::span<const T> frame, const Roi& roi) override {
    if (roi.y_min >= roi.y_max) {
      this->slope = {};
      return;
    }
    const T t = threshold;
    double f = 0.0, sx = 0.0, sy = 0.0;
    this->ForEachPixel(frame, roi, [&](const T* row, std::size_t n, double dy) {
      // A pixel below the threshold adds nothing; the threshold itself is not subtracted.
      const auto sums = detail::SumRow(row, n, [t](T v) { return v >= t ? static_cast<double>(v) : 0.0; });
      f += sums.flux;
      sx += sums.moment;
      sy += sums.flux * dy;
    });
    if (f == 0.0) {
      this->slope = {};
      return;
    }
    this->Finish(f, sx / f, sy / f, roi);
  }

  const T threshold;
};

template <class T>
class CentroidingNBR : public Centroiding<T> {
 public:
  struct Pixel {
    double value;
    double dy;  // row offset from y_min
    double dx;  // column offset from x_min
  };

  CentroidingNBR(std::size_t img_width, std::size_t img_height, double saturation, std::size_t nbrightest,
                 bool weight_pixels)
      : Centroiding<T>(img_width, img_height, saturation) {
    SetNBrightest(nbrightest, weight_pixels);
  }

  void SetNBrightest(std::size_t nbrightest, bool weight_pixels) {
    if (nbrightest == 0) VORN_IP_RAISE(std::invalid_argument, "SetNBrightest: nbrightest must not be 0");
    m_nbrightest = nbrightest;
    m_weight_pixels = weight_pixels;
  }
  std::size_t GetNBrightest() const noexcept { return m_nbrightest; }
  bool GetWeightPixels() const noexcept { return m_weight_pixels; }

  void Compute(gsl::span<const T> frame, const Roi& roi) override {
    // Checks come first, so that a refused call leaves the work list and the slope alone.
    this->CheckFrameAndRegion(frame, roi);
    const std::size_t count = roi.x_min < roi.x_max && roi.y_min < roi.y_max
                                  ? static_cast<std::size_t>(roi.x_max - roi.x_min) * (roi.y_max - roi.y_min)
                                  : 0;
    m_pixels.resize(count);
    std::size_t i = 0;
    this->ForEachPixel(frame, roi, [&](const T* row, std::size_t n, double dy) {
      for (std::size_t x = 0; x < n; ++x) m_pixels[i++] = {static_cast<double>(row[x]), dy, static_cast<double>(x)};
    });
    const std::size_t n = std::min(m_nbrightest, count);
    if (n == 0) {
      this->slope = {};
      return;
    }
    // The n brightest, brightest first. Among equal values the order is unspecified.
    const auto brighter = [](const Pixel& a, const Pixel& b) { return a.value > b.value; };
    if (n < count) std::nth_element(m_pixels.begin(), m_pixels.begin() + static_cast<std::ptrdiff_t>(n), m_pixels.end(), brighter);
    std::sort(m_pixels.begin(), m_pixels.begin() + static_cast<std::ptrdiff_t>(n), brighter);

    double f = 0.0;
    for (std::size_t k = 0; k < n; ++k) f += m_pixels[k].value;
    if (f == 0.0) {
      this->slope = {};
      return;
    }
    double ox = 0.0, oy = 0.0;
    if (!m_weight_pixels) {
      for (std::size_t k = 0; k < n; ++k) {
        const double w = m_pixels[k].value / f;
        ox += w * m_pixels[k].dx;
        oy += w * m_pixels[k].dy;
      }
    } else {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += static_cast<double>(n - k) * m_pixels[k].value;
      if (s != 0.0) {
        for (std::size_t k = 0; k < n; ++k) {
          const double w = static_cast<double>(n - k) * m_pixels[k].value / s;
          ox += w * m_pixels[k].dx;
          oy += w * m_pixels[k].dy;
        }
      }
    }
    this->Finish(f, ox, oy, roi);
  }

 private:
  std::size_t m_nbrightest = 1;  // never 0
  bool m_weight_pixels = true;
  std::vector<Pixel> m_pixels;   // work list, reused between calls
};

namespace factory {

// The algorithm that node describes: "type" "cog" | "tsh" | "nbr" (exact), "saturation" (default
// 10.0), "treshold" (required for "tsh"), "nbrightest" (required for "nbr"), "weight_pixels"
// (default true). Errors: std::runtime_error "CreateCentroidingAlgorithm node not a map",
// "... node misconfigured" (no type), "... treshold missing", "... nbrightest missing",
// "CreateCentroidingAlgorithm could not create \"<type>\""; logged at ERROR.
template <class T>
std::unique_ptr<Centroiding<T>> CreateCentroidingAlgorithm(const juv::configng::PykConfigNode& node,
                                                           const std::size_t& img_width, const std::size_t& img_height);

// CreateCentroidingAlgorithm(node[key]) when node is a map holding key as a map; otherwise
// (DEBUG "Using CentroidingCOG by default") a CentroidingCOG with saturation 10.0.
template <class T>
std::unique_ptr<Centroiding<T>> CreateCentroiding(const juv::configng::PykConfigNode& node, const std::string& key,
                                                  const std::size_t& img_width, const std::size_t& img_height);

}  // namespace factory

extern template class Centroiding<float>;
extern template class CentroidingCOG<float>;
extern template class CentroidingTSH<float>;
extern template class CentroidingNBR<float>;

}  // namespace vorn::image_processing
