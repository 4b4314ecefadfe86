// The M5 <-> sky conversions against an independent construction: the object's direction and the
// tangent directions toward the zenith, increasing azimuth, the celestial pole and the west, built
// as 3-vectors in the horizon frame, and a mirror offset projected from one basis onto the other.
#include "vorn/common/math/mirrorGeometry.hpp"
#include "vorn/common/math/units.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace vorn_mirrorGeometry_test {
namespace {

using vorn::common::math::applyM52Sky;
using vorn::common::math::applySky2M5;
using vorn::common::math::deg2rad;
using vorn::common::math::parallacticAngle;
using vorn::defs::FloatVectorTT;

namespace {

using Vec = std::array<double, 3>;  // north, east, zenith

// Components are combined index by index, so both vectors must be given in the same north, east,
// zenith order.
double Dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// North, east, zenith is a left-handed order of axes, so the order of the operands decides the
// sign. For an object on the north horizon, Cross((0,0,1), (1,0,0)) gives (0,1,0), which is east,
// the way azimuth grows there.
Vec Cross(const Vec& a, const Vec& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec Scaled(const Vec& a, double f) { return {a[0] * f, a[1] * f, a[2] * f}; }
Vec Minus(const Vec& a, const Vec& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec Plus(const Vec& a, const Vec& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
// A zero vector has no direction and would divide by zero. Toward runs into this when d and s are
// parallel, so Projected needs a pointing away from the zenith and the celestial poles.
Vec Unit(const Vec& a) { return Scaled(a, 1.0 / std::sqrt(Dot(a, a))); }
// The part of d perpendicular to s, normalised: the tangent direction toward d seen from s.
Vec Toward(const Vec& d, const Vec& s) { return Unit(Minus(d, Scaled(s, Dot(d, s)))); }

// The M5 offset (cross-elevation, elevation) expressed on the sky (west, north), times the scale.
FloatVectorTT Projected(double m5Tip, double m5Tilt, double ha, double dec, double lat, double scale) {
  // On the meridian this reduces to (sin(dec - lat), 0, cos(dec - lat)): declination 10 and
  // latitude -24 degrees put the object 34 degrees north of the zenith. A positive hour angle
  // makes the east component negative, so the object is in the west.
  const Vec s{std::cos(lat) * std::sin(dec) - std::sin(lat) * std::cos(dec) * std::cos(ha), -std::cos(dec) * std::sin(ha),
              std::sin(lat) * std::sin(dec) + std::cos(lat) * std::cos(dec) * std::cos(ha)};
  // The pole stands as high as the latitude. At a southern site it is below the horizon, but the
  // tangent direction toward it is still defined.
  const Vec pole{std::cos(lat), 0.0, std::sin(lat)};
  const Vec zenith{0.0, 0.0, 1.0};
  const Vec up = Toward(zenith, s);
  const Vec north = Toward(pole, s);
  const Vec azimuth = Cross(up, s);  // increasing azimuth (north -> east -> south -> west)
  // Built with the same operand order as azimuth, so the two bases have the same handedness and
  // differ by a pure rotation. Where up and north coincide, azimuth and west coincide too and the
  // offset is unchanged.
  const Vec west = Cross(north, s);
  const Vec offset = Plus(Scaled(azimuth, m5Tip), Scaled(up, m5Tilt));
  return {static_cast<float>(scale * Dot(offset, west)), static_cast<float>(scale * Dot(offset, north))};
}

// Angles are in radians, with the hour angle positive west of the meridian.
struct Pointing {
  const char* name;
  double ha, dec, lat;
};

// The two meridian rows lie on either side of the zenith, where the parallactic angle jumps
// between 0 and pi. No row may sit at the zenith or a pole, because Projected has no tangent basis
// there.
const Pointing kPointings[] = {
    {"preset pointing, southern site", -1.3493615328852238, -0.4624148042720943, deg2rad(-30.0)},
    {"on the meridian south of the zenith", 0.0, deg2rad(-50.0), deg2rad(-24.0)},
    {"on the meridian north of the zenith", 0.0, deg2rad(10.0), deg2rad(-24.0)},
    {"west, northern site", deg2rad(40.0), deg2rad(20.0), deg2rad(45.0)},
    {"east, northern site", deg2rad(-100.0), deg2rad(60.0), deg2rad(45.0)},
    {"below the pole, far east", deg2rad(-170.0), deg2rad(-80.0), deg2rad(-30.0)},
    {"on the equator, west", deg2rad(75.0), 0.0, 0.0},
};

}  // namespace

TEST(MirrorGeometry, M5OffsetLandsOnTheSkyWhereTheGeometrySaysForEveryPointing) {
  const double pairs[][2] = {{1.0, 0.0}, {0.0, 1.0}, {2.5e-6, -1.5e-6}, {-3.0, 4.0}};
  for (const auto& p : kPointings) {
    for (const double scale : {1.0, 0.25}) {
      for (const auto& m5 : pairs) {
        SCOPED_TRACE(testing::Message() << p.name << ", scale " << scale << ", m5 (" << m5[0] << ", " << m5[1] << ")");
        const FloatVectorTT want = Projected(m5[0], m5[1], p.ha, p.dec, p.lat, scale);
        const FloatVectorTT got = applyM52Sky(m5[0], m5[1], p.ha, p.dec, p.lat, scale);
        // The tolerance follows the size of the result, since the values are floats: (-3, 4) at
        // scale 0.25 has length 1.25 and may differ by 1.25e-6, while the pair of a few 1e-6 is
        // held to about 3e-12.
        const double tol = 1e-6 * std::hypot(m5[0], m5[1]) * scale;
        EXPECT_NEAR(got.tip, want.tip, tol);
        EXPECT_NEAR(got.tilt, want.tilt, tol);
      }
    }
  }
}

// The same scale goes to both calls, as the inverse divides by it and turns by the negated angle.
// A wrong angle would cancel out here, so only the comparison with Projected pins the direction of
// the rotation.
TEST(MirrorGeometry, SkyToM5InvertsM5ToSky) {
  for (const auto& p : kPointings) {
    SCOPED_TRACE(p.name);
    const FloatVectorTT sky = applyM52Sky(0.3, -0.7, p.ha, p.dec, p.lat, 2.0);
    const FloatVectorTT back = applySky2M5(sky.tip, sky.tilt, p.ha, p.dec, p.lat, 2.0);
    EXPECT_NEAR(back.tip, 0.3, 1e-6);
    EXPECT_NEAR(back.tilt, -0.7, 1e-6);
  }
}

TEST(MirrorGeometry, ParallacticAngleSignsAndDegenerateCases) {
  struct Case { const char* name; double ha, dec, lat, want; };
  // With hour angle 0, y is 0 and x is sin(lat - dec): sin(26 degrees) is positive and gives 0,
  // sin(-34 degrees) is negative and gives pi. On the equator y is 1 and x is 0, hence 90 degrees.
  const Case cases[] = {
      {"meridian, south of the zenith", 0.0, deg2rad(-50.0), deg2rad(-24.0), 0.0},
      {"meridian, north of the zenith", 0.0, deg2rad(10.0), deg2rad(-24.0), std::numbers::pi},
      {"zenith", 0.0, deg2rad(-24.0), deg2rad(-24.0), 0.0},
      {"site at the north pole", deg2rad(30.0), deg2rad(40.0), deg2rad(90.0), 0.0},
      {"site on the equator, object on the equator, 6 h west", deg2rad(90.0), 0.0, 0.0, deg2rad(90.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(parallacticAngle(c.ha, c.dec, c.lat), c.want, 1e-9);
  }
  // The sign comes from sin(hourAngle) alone, because cos(latitude) is positive between the poles.
  EXPECT_GT(parallacticAngle(deg2rad(30.0), deg2rad(-40.0), deg2rad(-24.0)), 0.0) << "west of the meridian";
  EXPECT_LT(parallacticAngle(deg2rad(-30.0), deg2rad(-40.0), deg2rad(-24.0)), 0.0) << "east of the meridian";
}

TEST(MirrorGeometry, ZeroScaleAndDegeneratePointingGiveFiniteResults) {
  // The inverse returns before it computes 1.0 / scale, which would be infinite here.
  const FloatVectorTT none = applySky2M5(1.0, 2.0, 0.3, 0.2, 0.1, 0.0);
  EXPECT_EQ(none, (FloatVectorTT{0.0f, 0.0f}));
  EXPECT_EQ(applyM52Sky(1.0, 2.0, 0.3, 0.2, 0.1, 0.0), (FloatVectorTT{0.0f, 0.0f}));
  // Equal declination and latitude on the meridian give the angle 0, so the cosine is 1, the sine
  // is 0 and the values can be compared exactly.
  const FloatVectorTT atZenith = applyM52Sky(1.0, 2.0, 0.0, 0.4, 0.4, 1.0);
  EXPECT_EQ(atZenith, (FloatVectorTT{1.0f, 2.0f})) << "no rotation where the angle is undefined";
}

}  // namespace
}  // namespace vorn_mirrorGeometry_test
