// The centroiding options as operators set and read them: an option code (1 thresholded, 2 N
// brightest pixels, 3 centre of gravity) with the threshold and the number of brightest pixels.
//
// CentroidingOptions is the one record for reporting them, fields in this order: number of
// brightest pixels, threshold, option code. Only the current algorithm's own parameter is
// reported, the other one is 0: thresholded {0, threshold, 1}, N brightest {n, 0, 2}, centre of
// gravity (or no algorithm) {0, 0, 3}.
//
// CreateCentroidingFromOptions builds the successor of a running algorithm: same image geometry
// and saturation, the algorithm of the code (the N-brightest one rank-weighted). Callers check the
// code first and report an unknown one in their own words; here an unknown code is refused with
// std::invalid_argument "CreateCentroidingFromOptions: unknown centroiding option code: <code>",
// and nbrightest 0 with the SetNBrightest error. Both are logged at ERROR.
//
// Threads: pure functions; the caller holds whatever lock guards the algorithm it passes.
#pragma once

#include "vorn/image_processing/centroiding.hpp"

#include <cstdint>
#include <memory>

namespace vorn::image_processing {

inline constexpr std::uint32_t kCentroidingThresholded = 1;
inline constexpr std::uint32_t kCentroidingNBrightest = 2;
inline constexpr std::uint32_t kCentroidingCentreOfGravity = 3;

struct CentroidingOptions {
  std::uint32_t nbrightest = 0;
  float threshold = 0.0f;
  std::uint32_t code = kCentroidingCentreOfGravity;
  friend bool operator==(const CentroidingOptions&, const CentroidingOptions&) = default;
};

template <class T>
CentroidingOptions GetCentroidingOptions(const Centroiding<T>* algorithm) {
  if (const auto* tsh = dynamic_cast<const CentroidingTSH<T>*>(algorithm)) {
    return {0, static_cast<float>(tsh->threshold), kCentroidingThresholded};
  }
  if (const auto* nbr = dynamic_cast<const CentroidingNBR<T>*>(algorithm)) {
    return {static_cast<std::uint32_t>(nbr->GetNBrightest()), 0.0f, kCentroidingNBrightest};
  }
  return {};
}

template <class T>
std::unique_ptr<Centroiding<T>> CreateCentroidingFromOptions(std::uint32_t code, float threshold,
                                                             std::size_t nbrightest, const CentroidingBase& current) {
  switch (code) {
    case kCentroidingThresholded:
      return std::make_unique<CentroidingTSH<T>>(current.img_width, current.img_height, current.saturation,
                                                 static_cast<T>(threshold));
    case kCentroidingNBrightest:
      return std::make_unique<CentroidingNBR<T>>(current.img_width, current.img_height, current.saturation,
                                                 nbrightest, true);
    case kCentroidingCentreOfGravity:
      return std::make_unique<CentroidingCOG<T>>(current.img_width, current.img_height, current.saturation);
    default:
      VORN_IP_RAISE(std::invalid_argument, "CreateCentroidingFromOptions: unknown centroiding option code: {}", code);
  }
}

}  // namespace vorn::image_processing
