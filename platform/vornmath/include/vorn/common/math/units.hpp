// Angle unit conversions of the mirror-geometry library.
//
// Pure functions, no state; safe from any thread.
#pragma once

#include <numbers>

namespace vorn::common::math {

// Degrees to radians.
constexpr double deg2rad(double degrees) noexcept { return degrees * (std::numbers::pi / 180.0); }

// Arcseconds to radians.
constexpr double asec2rad(double arcseconds) noexcept { return arcseconds * (std::numbers::pi / (180.0 * 3600.0)); }

}  // namespace vorn::common::math
