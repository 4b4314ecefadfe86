// The conversions of a tip/tilt pair between M5's frame and the sky that the M5 input and output
// make with the telescope's current pointing, through the mirror-geometry library.
//
// M5Geometry holds the two transforms as plain function pointers: the library's by default; tests
// put their own in to see exactly what the units pass and to control what they get back.
// ConvertWithPointing reads the site latitude, copies the pointing from PfsTargetDataSync under its
// shared lock, and calls the transform with (tip, tilt, hour angle, declination, latitude, 1.0).
// Threads: any thread; the pointing slot is read under its shared lock only while four doubles are
// copied. Hot path: no allocation.
#pragma once

#include "vorn/common/math/mirrorGeometry.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "zarnlib/pfsDataSync.hpp"

namespace vorn::zarn {

struct M5Geometry {
  // (tip, tilt, pointing angle 1, pointing angle 2, latitude in radians, scale) -> converted pair.
  using Transform = defs::FloatVectorTT (*)(double, double, double, double, double, double);

  Transform m5ToSky = &common::math::applyM52Sky;
  Transform skyToM5 = &common::math::applySky2M5;
};

// The scale the units pass: both pairs are in the same angular unit.
inline constexpr double kM5SkyScale = 1.0;

defs::FloatVectorTT ConvertWithPointing(M5Geometry::Transform transform, const defs::FloatVectorTT& pair,
                                        const PfsTargetDataSync& pointing);

}  // namespace vorn::zarn
