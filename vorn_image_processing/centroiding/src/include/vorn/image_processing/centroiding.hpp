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
// parallel. Hot path: every algorithm makes one pass over the region. COG and TSH allocate nothing;
// NBR keeps the N brightest in a work list that lives as long as the object and allocates only when
// a larger N (at most the region's size) than ever before is needed. NaN pixels are never among
// the N brightest.
#pragma once

#include "configng/configNode.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/image_processing/raise.hpp"
#include "vorn/image_processing/roi.hpp"

#include <gsl/span>

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

  // The centre of gravity of the region's pixels (only those at or above the threshold when
  // kThresholded) into slope; an empty region or zero flux gives (0, 0, 0). Defined beside the
  // algorithms that use it.
  template <bool kThresholded>
  void ComputeWeightedCentre(gsl::span<const T> frame, const Roi& roi, T threshold);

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

template <class T>
class CentroidingCOG : public Centroiding<T> {
 public:
  CentroidingCOG(std::size_t img_width, std::size_t img_height, double saturation)
      : Centroiding<T>(img_width, img_height, saturation) {}

  void Compute(gsl::span<const T> frame, const Roi& roi) override;
};

template <class T>
class CentroidingTSH : public Centroiding<T> {
 public:
  CentroidingTSH(std::size_t img_width, std::size_t img_height, double saturation, T threshold_)
      : Centroiding<T>(img_width, img_height, saturation), threshold(threshold_) {}

  void Compute(gsl::span<const T> frame, const Roi& roi) override;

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

  void Compute(gsl::span<const T> frame, const Roi& roi) override;

 private:
  std::size_t m_nbrightest = 1;  // never 0
  bool m_weight_pixels = true;
  std::vector<Pixel> m_pixels;   // work list of the brightest pixels, reused between calls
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

// The kernels are compiled once, in the library, for float frames (camera inputs) and for
// unsigned 16-bit frames (the wavefront-sensor simulator).
extern template class Centroiding<float>;
extern template class CentroidingCOG<float>;
extern template class CentroidingTSH<float>;
extern template class CentroidingNBR<float>;
extern template class Centroiding<std::uint16_t>;
extern template class CentroidingCOG<std::uint16_t>;
extern template class CentroidingTSH<std::uint16_t>;
extern template class CentroidingNBR<std::uint16_t>;

}  // namespace vorn::image_processing
