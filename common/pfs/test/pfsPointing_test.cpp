/*
 * Checks the stages of the pointing calculation one at a time, from the observed place through
 * projection, focal-plane mapping and filter back to the sky. The stages hand their results on
 * through public members: m_xi and m_eta lead to m_fp_x and m_fp_y, these to m_dyn_x and m_dyn_y,
 * then to m_dyn_xi and m_dyn_eta and at last to m_current_ra and m_current_dec. A test that leaves
 * out a stage therefore has to fill the members the next one reads. The filter also keeps
 * histories and a call count, so the order and number of calls matter there.
 */
#include "vorn/pfs/pfsPointing.hpp"

#include "vorn/testing/thrownText.hpp"

#include <erfa.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace vorn_pfsPointing_test {
namespace {

namespace {

using vorn::pfs::PfsPointing;
using vorn::pfs::PfsPointingGp;
using vorn::testing::ThrownText;

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
constexpr double kPlateScale = 3.314 / (1000.0 * kPi / 648000.0);

TEST(PfsPointing, ObservedPlaceReproducesTheReferenceCaseOfTheAstronomyLibrary) {
  PfsPointing p;
  EXPECT_EQ(p.m_wl, 0.8);
  p.SetICRS(2.71, 0.174, 1e-5, 5e-6, 0.1, 55.0, 2.47230737e-7, 1.82640464e-6);
  // ICRS2Observed reads the stored wavelength when it runs, so the default of 0.8 has to be
  // replaced before that call.
  p.SetWavelength(0.55);
  p.ICRS2Observed(2456384.5, 0.969254051, 0.1550675, -0.527800806, -1.2345856, 2738.0, 731.0, 12.8, 0.59);
  EXPECT_NEAR(p.m_aob, 0.9251774485485515207e-1, 1e-12);
  EXPECT_NEAR(p.m_zob, 1.407661405256499357, 1e-12);
  EXPECT_NEAR(p.m_hob, -0.9265154431529724692e-1, 1e-12);
  EXPECT_NEAR(p.m_dob, 0.1716626560072526200, 1e-12);
  EXPECT_NEAR(p.m_rob, 2.710260453504961012, 1e-12);
  EXPECT_NEAR(p.m_eo, -0.003020548354802412839, 1e-14);
  EXPECT_EQ(p.GetRob(), p.m_rob);
  EXPECT_EQ(p.GetDob(), p.m_dob);
}

TEST(PfsPointing, ParallacticAngleAgreesWithTheAstronomyLibrary) {
  struct Case { double hob, dob, phi; };
  // The cases cover both signs of hour angle, declination and latitude. The method's arguments to
  // atan2 are those of the usual form divided by cos(phi), which is positive between the poles and
  // so leaves the quadrant unchanged.
  const Case cases[] = {{0.3, -0.6, -0.43}, {-1.1, 0.2, -0.43}, {0.05, -0.5, -0.43}, {2.0, 0.7, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hob << " " << c.dob << " " << c.phi);
    PfsPointing p;
    p.m_hob = c.hob;
    p.m_dob = c.dob;
    p.ParallacticAngle(c.phi);
    EXPECT_NEAR(p.m_pa, eraHd2pa(c.hob, c.dob, c.phi), 1e-14);
  }
}

TEST(PfsPointing, NorthAngleDependsOnTheNasmythPlatform) {
  struct Case { const char* nasmyth; double want; };
  const double before = 0.25;
  // A gives 0.1 + 0.5 = 0.6 and B gives 1.5 pi + 0.1 - 0.5, about 4.312. The name has to match
  // exactly, case included; with any other text m_north keeps its previous value. The terms stand
  // in the order the method adds them, because the check is exact and another order could round
  // differently.
  const Case cases[] = {
      {"A", 0.1 + 0.5}, {"B", 4.71238898038469 + 0.1 - 0.5}, {"C", before}, {"a", before}, {"AB", before}, {"", before}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nasmyth);
    PfsPointing p;
    p.m_pa = 0.1;
    p.m_zob = 0.5;
    p.m_north = before;
    p.NorthPfs(c.nasmyth);
    EXPECT_EQ(p.m_north, c.want);
  }
  // m_pa is not set here, so the expected value also relies on it starting at 0.
  PfsPointing b;
  b.m_zob = 0.5;
  b.NorthPfs("B");
  EXPECT_EQ(b.m_north, 4.71238898038469 - 0.5);
}

TEST(PfsPointing, SkyOffsetsAccumulate) {
  PfsPointing p;
  p.SetICRS(1.0, -0.5, 1e-6, 2e-6, 0.1, 3.0, 4e-7, 5e-7);
  // Each call adds to the stored catalogue position, so two offsets of 0.001 give 1.002. The right
  // ascension offset is added as it is, with no division by cos(dec).
  p.SetSkyOffset(0.001, 0.0);
  p.SetSkyOffset(0.001, -0.002);
  EXPECT_NEAR(p.m_rc, 1.002, 1e-15);
  EXPECT_NEAR(p.m_dc, -0.502, 1e-15);
  EXPECT_EQ(p.m_pr, 1e-6);
  EXPECT_EQ(p.m_rv, 3.0);
  EXPECT_EQ(p.m_yp, 5e-7);
}

TEST(PfsPointingGp, CenteringSetsTheOriginAndThePointingError) {
  PfsPointingGp gp;
  gp.m_rob = 2.0;
  gp.m_dob = -0.6;
  gp.GPCentering(1e-5, -2e-5);
  EXPECT_EQ(gp.m_origin_ra, 2.0 + 1e-5);
  EXPECT_EQ(gp.m_origin_dec, -0.6 - 2e-5);
  EXPECT_EQ(gp.GetCurrentRob(), 2.0 + 1e-5);
  EXPECT_EQ(gp.GetCurrentDob(), -0.6 - 2e-5);
  // The error is observed minus current position, so its sign is opposite to the centering offset.
  // The tolerance allows for the rounding of 2.0 + 1e-5.
  EXPECT_NEAR(gp.GetRob(), -1e-5, 1e-15);
  EXPECT_NEAR(gp.GetDob(), 2e-5, 1e-15);

  // Centering starts from m_rob and m_dob again, so zero offsets replace the earlier ones instead
  // of adding to them. With the tangent point at the origin both standard coordinates vanish.
  gp.GPCentering(0.0, 0.0);
  gp.Observed2StandardCoord(gp.m_rob, gp.m_dob);
  EXPECT_EQ(gp.m_xi, 0.0);
  EXPECT_NEAR(gp.m_eta, 0.0, 1e-16);
}

// Origin -> standard coordinates -> back, about a tangent point a few arcminutes away.
TEST(PfsPointingGp, StandardCoordinatesRoundTripNorthAndSouth) {
  struct Case {
    const char* name;
    double ra, dec;   // tangent point
    double dra, ddec; // origin relative to it
  };
  const Case cases[] = {
      {"southern", 2.0, -35 * kDeg, 2e-3, -1.5e-3},
      {"northern", 2.0, 45 * kDeg, -2e-3, 1e-3},
      {"far north", 5.5, 80 * kDeg, 1e-3, 2e-3},
      {"just north of the equator", 0.3, 0.3 * kDeg, 1e-3, 1e-3},
      {"same right ascension (xi = 0), north", 1.0, 20 * kDeg, 0.0, 2e-3},
      {"same right ascension (xi = 0), south", 1.0, -20 * kDeg, 0.0, -2e-3},
      {"origin exactly on the equator", 4.0, -1e-3, 1e-3, 1e-3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PfsPointingGp gp;
    gp.m_rob = c.ra + c.dra;
    gp.m_dob = c.dec + c.ddec;
    gp.GPCentering(0.0, 0.0);
    gp.Observed2StandardCoord(c.ra, c.dec);
    ASSERT_TRUE(std::isfinite(gp.m_xi) && std::isfinite(gp.m_eta));
    // Stands in for the focal-plane stages, since the inverse projection reads only the m_dyn
    // pair. Both projections need the same tangent point for the round trip to close.
    gp.m_dyn_xi = gp.m_xi;
    gp.m_dyn_eta = gp.m_eta;
    gp.StandardCoord2Observed(c.ra, c.dec);
    EXPECT_NEAR(gp.m_current_ra, gp.m_origin_ra, 1e-12);
    EXPECT_NEAR(gp.m_current_dec, gp.m_origin_dec, 1e-12);
  }
  // The origin exactly on the equator is projected like any other.
  PfsPointingGp gp;
  gp.m_rob = 4.001;
  gp.m_dob = 0.0;
  gp.GPCentering(0.0, 0.0);
  gp.Observed2StandardCoord(4.0, -1e-3);
  // The origin lies 1e-3 rad from the tangent point in both coordinates. Terms of third order,
  // about 1e-9, separate the projected values from that and fit in the tolerance.
  EXPECT_NEAR(gp.m_xi, 1e-3, 1e-8);
  EXPECT_NEAR(gp.m_eta, 1e-3, 1e-8);
}

// For a southern target the declination is what the cotangent form gives, atan2(1, X) - pi.
TEST(PfsPointingGp, SouthernDeclinationsAreThoseOfTheCotangentForm) {
  for (const double dec : {-10 * kDeg, -35 * kDeg, -70 * kDeg}) {
    SCOPED_TRACE(dec);
    PfsPointingGp gp;
    gp.m_dyn_xi = 1.3e-3;
    gp.m_dyn_eta = -0.7e-3;
    gp.StandardCoord2Observed(1.5, dec);
    // x is the cotangent of the new declination. atan2(1, x) lies between 0 and pi, so subtracting
    // pi puts it in the southern range. The form divides by a sine that is 0 when m_dyn_xi is 0,
    // hence the nonzero value above.
    const double x = (gp.m_dyn_xi / std::cos(dec)) /
                     (std::sin(gp.m_current_ra - 1.5) * (std::tan(dec) + gp.m_dyn_eta));
    EXPECT_NEAR(gp.m_current_dec, std::atan2(1.0, x) - kPi, 1e-12);
  }
}

TEST(PfsPointingGp, FocalPlaneMappingIsInvertedForEveryDistortion) {
  struct Case { const char* name; double distortion; };
  // The sign of the distortion picks the branch of the root finder: negative takes the single real
  // root, zero is a plain product and positive takes the three-root form. For 0.02 the mapping
  // folds at f * r = 2 / (3 sqrt(0.06)), about 2.72, and the largest input here reaches only 683.6
  // * 2.5e-3 = 1.71.
  const Case cases[] = {{"barrel", -0.0013}, {"strong barrel", -0.02}, {"none", 0.0}, {"pincushion", 0.0013},
                        {"strong pincushion", 0.02}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [xi, eta] : {std::pair{1.2e-3, -0.8e-3}, {0.0, 2e-3}, {-2.5e-3, 0.0}, {0.0, 0.0}}) {
      SCOPED_TRACE(testing::Message() << xi << ", " << eta);
      PfsPointingGp gp;
      gp.m_north = 0.7;
      gp.m_xi = xi;
      gp.m_eta = eta;
      gp.StandardCoord2FocalPlane(kPlateScale, c.distortion, 0.02, 0.021);
      ASSERT_TRUE(std::isfinite(gp.m_fp_x) && std::isfinite(gp.m_fp_y));
      // The radius grows with the standard-coordinate radius, about f * r for small distortion.
      EXPECT_NEAR(gp.m_fp_radius, kPlateScale * std::hypot(xi, eta), 0.1 * kPlateScale * std::hypot(xi, eta) + 1e-12);
      // No coefficients were set, so the call copies the position and returns before the counter
      // is raised.
      gp.ApplyDynamics();
      EXPECT_EQ(gp.m_dyn_x, gp.m_fp_x);
      EXPECT_EQ(gp.m_dyn_y, gp.m_fp_y);
      EXPECT_EQ(gp.m_dynamics_calls, 0u);
      gp.FocalPlane2StandardCoord(kPlateScale, c.distortion, 0.02, 0.021);
      EXPECT_NEAR(gp.m_dyn_xi, xi, 1e-13);
      EXPECT_NEAR(gp.m_dyn_eta, eta, 1e-13);
      EXPECT_NEAR(gp.m_dyn_radius, gp.m_fp_radius, 1e-12);
    }
  }
}

// Runs calls of ApplyDynamics with the input sin(0.3 n); returns the outputs.
std::vector<double> Drive(PfsPointingGp& gp, int first, int count) {
  std::vector<double> out;
  for (int n = first; n < first + count; ++n) {
    gp.m_fp_x = std::sin(0.3 * n);
    gp.m_fp_y = -2.0 * std::sin(0.3 * n);
    gp.ApplyDynamics();
    out.push_back(gp.m_dyn_x);
    // Doubling and negating a double are exact, so the linear filter has to keep the factor -2 to
    // the last bit, provided both histories began with that ratio.
    EXPECT_EQ(gp.m_dyn_y, -2.0 * gp.m_dyn_x) << "call " << n;
  }
  return out;
}

// The input of call n, in the same expression as in Drive, so that passed-through values can be
// compared exactly.
double In(int n) { return std::sin(0.3 * n); }

TEST(PfsPointingGp, FilterPassesThroughTwentyCallsThenFilters) {
  PfsPointingGp unity;
  unity.SetCoeffs({1}, {1});
  const auto u = Drive(unity, 0, 30);
  for (int n = 0; n < 30; ++n) EXPECT_EQ(u[n], In(n)) << "call " << n + 1;

  PfsPointingGp gp;
  // The last output enters the history at index 0 and a[1] pairs with index 1, so the feedback
  // reaches two calls back. Subtracting -0.5 times that output adds half of it.
  gp.SetCoeffs({1, -0.5}, {0.5});
  const auto y = Drive(gp, 0, 40);
  for (int n = 0; n < 20; ++n) EXPECT_EQ(y[n], In(n)) << "call " << n + 1;
  // From call 21 on: 0.5 input + 0.5 the output two calls back.
  for (int n = 20; n < 40; ++n) EXPECT_NEAR(y[n], 0.5 * In(n) + 0.5 * y[n - 2], 1e-15) << "call " << n + 1;
  EXPECT_EQ(gp.m_dynamics_calls, 40u);

  // New coefficients after 30 calls apply at once, with the histories kept.
  PfsPointingGp again;
  again.SetCoeffs({1}, {1});
  const auto first = Drive(again, 0, 30);
  // The count is already 30, so no new pass-through begins. The histories grow from one entry to
  // two, with a 0 at the old end; the shift in the next call drops that 0 before it is used, so
  // In(29) and first[28] take part at once.
  again.SetCoeffs({1, -0.5}, {0.5, 0.25});
  EXPECT_EQ(again.m_in_x.size(), 2u);
  EXPECT_EQ(again.m_in_x[0], In(29));
  EXPECT_EQ(again.m_in_x[1], 0.0);
  const auto next = Drive(again, 30, 3);
  EXPECT_NEAR(next[0], 0.5 * In(30) + 0.25 * In(29) + 0.5 * first[28], 1e-15);
  EXPECT_NEAR(next[1], 0.5 * In(31) + 0.25 * In(30) + 0.5 * first[29], 1e-15);
  EXPECT_NEAR(next[2], 0.5 * In(32) + 0.25 * In(31) + 0.5 * next[0], 1e-15);
}

TEST(PfsPointingGp, CallCountWrapsAndStartsAnotherPassThrough) {
  PfsPointingGp gp;
  gp.SetCoeffs({1, -0.5}, {0.5});
  Drive(gp, 0, 25);
  // Set to the largest 32-bit value: the next call is still filtered, and its increment wraps the
  // count to 0, which opens the pass-through phase again.
  gp.m_dynamics_calls = 0xFFFFFFFFu;
  Drive(gp, 25, 1);
  EXPECT_EQ(gp.m_dynamics_calls, 0u);
  const auto y = Drive(gp, 26, 2);
  EXPECT_EQ(y[0], In(26));
  EXPECT_EQ(y[1], In(27));
}

TEST(PfsPointingGp, RefusesFiltersWithoutADenominatorAndUnequalDotProducts) {
  PfsPointingGp gp;
  // Filtering divides by a[0], so both an empty denominator and a leading 0 are refused. The check
  // comes before anything is stored, so dynamics stay off.
  for (const auto& a : {std::vector<double>{}, std::vector<double>{0.0, 1.0}}) {
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { gp.SetCoeffs(a, {1.0}); }),
              "PfsPointingGp::SetCoeffs: the denominator needs a first coefficient other than 0");
    EXPECT_FALSE(gp.m_dynamics_enabled);
  }
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { gp.Dot({1.0, 2.0}, {1.0}); }),
            "PfsPointingGp::Dot: vectors of unequal length: 2 and 1");
  EXPECT_EQ(gp.Dot({}, {}), 0.0);
  EXPECT_EQ(gp.Dot({1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}), 32.0);
}

}  // namespace

}  // namespace
}  // namespace vorn_pfsPointing_test
