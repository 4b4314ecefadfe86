// Tip/tilt between the frame of the tip/tilt mirror M5 and the sky, for an alt-azimuth telescope.
//
// M5 moves the image in the telescope's horizontal frame; the field-stabilization controller works
// on the sky. The two frames differ by a rotation through the parallactic angle q of the pointing
// (the angle at the object from the direction of the zenith to the direction of the north
// celestial pole) and by a scale:
//
//   M5 pair (tip, tilt)  = (cross-elevation offset, positive toward increasing azimuth;
//                           elevation offset, positive up)
//   sky pair (tip, tilt) = (offset toward the west, i.e. increasing hour angle;
//                           declination offset, positive north)
//   q = atan2(sin H cos phi, sin phi cos dec - cos phi sin dec cos H)
//   sky = scale * R(q) * m5,   m5 = R(-q) * sky / scale,   R(a) = [[cos a, -sin a], [sin a, cos a]]
//
// H is the hour angle (positive west), dec the declination and phi the site's geodetic latitude
// (positive north), all in radians; scale is the sky angle per unit of mirror angle (1.0 when both
// pairs are in the same unit). The derivation and a worked example are in docs/mirror-geometry.md.
//
// Edge cases: where q is undefined (the object exactly at the zenith) it is taken as 0, never NaN;
// near the zenith q swings fast, as the sky does. A scale of 0 gives (0, 0) in both directions: a
// mirror that does not move the image has no inverse.
// Threads: pure functions, no state; safe from any thread. Hot path: a handful of trigonometric
// calls, no allocation.
#pragma once

#include "vorn/defs/sampleTypes.hpp"

namespace vorn::common::math {

// The parallactic angle in radians, in (-pi, pi]: positive west of the meridian (H > 0).
double parallacticAngle(double hourAngle, double declination, double latitude) noexcept;

// M5 frame -> sky frame, as floats (tip, then tilt).
defs::FloatVectorTT applyM52Sky(double tip, double tilt, double hourAngle, double declination, double latitude,
                                double scale) noexcept;

// Sky frame -> M5 frame, the inverse of applyM52Sky for the same pointing and scale.
defs::FloatVectorTT applySky2M5(double tip, double tilt, double hourAngle, double declination, double latitude,
                                double scale) noexcept;

}  // namespace vorn::common::math
