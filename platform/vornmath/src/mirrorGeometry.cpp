#include "vorn/common/math/mirrorGeometry.hpp"

#include <cmath>

namespace vorn::common::math {

double parallacticAngle(double hourAngle, double declination, double latitude) noexcept {
  const double y = std::sin(hourAngle) * std::cos(latitude);
  const double x = std::sin(latitude) * std::cos(declination) - std::cos(latitude) * std::sin(declination) * std::cos(hourAngle);
  // atan2(0, 0) is 0: where the angle is undefined there is no rotation rather than a NaN.
  return std::atan2(y, x);
}

namespace {

// (tip, tilt) rotated by the angle a and multiplied by the factor.
defs::FloatVectorTT Rotate(double tip, double tilt, double a, double factor) noexcept {
  const double c = std::cos(a);
  const double s = std::sin(a);
  return {static_cast<float>(factor * (c * tip - s * tilt)), static_cast<float>(factor * (s * tip + c * tilt))};
}

}  // namespace

defs::FloatVectorTT applyM52Sky(double tip, double tilt, double hourAngle, double declination, double latitude,
                                double scale) noexcept {
  return Rotate(tip, tilt, parallacticAngle(hourAngle, declination, latitude), scale);
}

defs::FloatVectorTT applySky2M5(double tip, double tilt, double hourAngle, double declination, double latitude,
                                double scale) noexcept {
  if (scale == 0.0) return {};
  return Rotate(tip, tilt, -parallacticAngle(hourAngle, declination, latitude), 1.0 / scale);
}

}  // namespace vorn::common::math
