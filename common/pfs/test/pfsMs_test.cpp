/*
 * Checks the PfsMs model, which holds a target and three guide probes along with time, site,
 * weather and optics, by calling its setters and reading the stored members back. The later tests
 * build on the earlier ones: stored values first, then dates and sky coordinates, then filters for
 * one probe, and at the end whole steps through UpdatePfs. Messages are checked through
 * SpdlogCapture, which swaps spdlog's default logger, so it has to exist before the call whose
 * message is looked for.
 */
#include "vorn/pfs/pfsMs.hpp"

#include "spdlogCapture.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace vorn_pfsMs_test {
namespace {

namespace {

using vorn::pfs::PfsCoords;
using vorn::pfs::PfsMs;
using vorn::pfs::PfsPointingGp;
using vorn::pfs::testing::SpdlogCapture;
using vorn::testing::ThrownText;

constexpr double kDeg = std::numbers::pi / 180.0;

// Compares with ==, so a NaN in a compared member makes the result false even for two identical
// copies.
bool SameBytes(const PfsPointingGp& a, const PfsPointingGp& b) {
  // Every value member compared (the vectors are empty on probes that were never configured).
  return a.m_dob == b.m_dob && a.m_rob == b.m_rob && a.m_north == b.m_north && a.m_rc == b.m_rc &&
         a.m_aob == b.m_aob && a.m_zob == b.m_zob && a.m_pa == b.m_pa && a.m_xi == b.m_xi && a.m_eta == b.m_eta &&
         a.m_fp_x == b.m_fp_x && a.m_dyn_x == b.m_dyn_x && a.m_dyn_xi == b.m_dyn_xi &&
         a.m_current_ra == b.m_current_ra && a.m_current_dec == b.m_current_dec && a.m_origin_ra == b.m_origin_ra &&
         a.m_origin_dec == b.m_origin_dec && a.m_dynamics_calls == b.m_dynamics_calls && a.m_in_x == b.m_in_x;
}

TEST(PfsMs, ConstructionGivesObservedPositionsAtOnce) {
  // The capture comes before the model because the constructor itself logs the pointing origin,
  // which the last check looks for.
  SpdlogCapture log;
  const PfsMs ms;
  EXPECT_EQ(ms.m_nasmyth, "A");
  EXPECT_EQ(ms.m_utc1, 2400000.5);
  // pi / 648000 is one arcsecond in radians (180 * 3600 = 648000), so the scale is per radian,
  // about 683.6. The comparison is exact, so the default has to round to the same double.
  EXPECT_EQ(ms.m_platescale, 3.314 / (1000.0 * std::numbers::pi / 648000.0));
  EXPECT_EQ(ms.m_distortion, -0.0013);
  EXPECT_EQ(ms.m_pox, 0.02);
  EXPECT_EQ(ms.m_poy, 0.021);
  EXPECT_NEAR(ms.m_target.m_dc, -35.0 * kDeg, 1e-15);
  EXPECT_GT(ms.m_target.m_zob, 0.0);
  EXPECT_LT(ms.m_target.m_zob, 60.0 * kDeg);  // the default target is well above the horizon
  EXPECT_EQ(ms.m_target.m_initial_dob, ms.m_target.m_dob);
  EXPECT_EQ(ms.m_target.m_initial_rob, ms.m_target.m_rob);
  // GPCentering sets the origin to m_rob + dra, so equality here means that probe 1 starts out
  // centred with a zero offset.
  EXPECT_EQ(ms.m_gp1.m_origin_ra, ms.m_gp1.m_rob);
  EXPECT_NE(ms.m_gp1.m_rob, ms.m_target.m_rob);
  EXPECT_TRUE(log.Has("trace PFS: Set Pointing origin to pox = 0.02, poy = 0.021"));
}

// The first part stays at 2400000.5, the zero point of the Modified Julian Date, and the second
// part carries the day number and the fraction. For example 2018-06-25 01:00 is day 58294 plus
// 1/24, and 12:30:36 is 45036 s, or 0.52125 of a day.
TEST(PfsMs, SetJDStoresTheTwoPartJulianDate) {
  PfsMs ms;
  ms.SetJD({2018, 6, 25, 1, 0, 0});
  EXPECT_EQ(ms.m_utc1, 2400000.5);
  EXPECT_DOUBLE_EQ(ms.m_utc2, 58294.0 + 1.0 / 24.0);
  ms.SetJD({2000, 1, 1, 12, 30, 36});
  EXPECT_DOUBLE_EQ(ms.m_utc2, 51544.0 + (12.0 * 3600 + 30 * 60 + 36) / 86400.0);

  // A whole day is added without rounding, hence the exact check. Half a second is not: doubles
  // near 5e4 lie about 7e-12 apart, which the tolerance of 1e-10 day leaves room for.
  const double before = ms.m_utc2;
  ms.SetTimeStepSec(86400.0);
  EXPECT_EQ(ms.m_utc2 - before, 1.0);
  ms.SetTimeStepSec(0.5);
  EXPECT_NEAR(ms.m_utc2 - before, 1.0 + 0.5 / 86400.0, 1e-10);
}

// A bad date is refused with an error the caller can catch; the model keeps its time.
TEST(PfsMs, SetJDRefusesBadDatesAndKeepsTheTime) {
  struct Case { std::array<int, 6> t; const char* want; };
  // The first four fail on the time of day, the last three on the calendar date. Hour 24, minute
  // 60 and second 60 are each just past their range, so a leap second is refused as well.
  const Case cases[] = {
      {{2018, 6, 25, 24, 0, 0}, "PFS: Unable to convert hours, minutes, seconds to days!"},
      {{2018, 6, 25, 1, 60, 0}, "PFS: Unable to convert hours, minutes, seconds to days!"},
      {{2018, 6, 25, 1, 0, 60}, "PFS: Unable to convert hours, minutes, seconds to days!"},
      {{2018, 6, 25, -1, 0, 0}, "PFS: Unable to convert hours, minutes, seconds to days!"},
      {{2018, 13, 25, 1, 0, 0}, "PFS: Unable to convert time to Julian date!"},
      {{2018, 2, 30, 1, 0, 0}, "PFS: Unable to convert time to Julian date!"},
      {{-5000, 1, 1, 0, 0, 0}, "PFS: Unable to convert time to Julian date!"},
  };
  // One model serves all cases, so a refusal that changed the time would show up in the checks
  // that follow it.
  PfsMs ms;
  const double utc1 = ms.m_utc1, utc2 = ms.m_utc2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    SpdlogCapture log;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { ms.SetJD(c.t); }), c.want);
    EXPECT_TRUE(log.Has(std::string("error ") + c.want));
    EXPECT_EQ(ms.m_utc1, utc1);
    EXPECT_EQ(ms.m_utc2, utc2);
  }
}

TEST(PfsMs, SettersStoreTheirValuesAndLogThem) {
  SpdlogCapture log;
  PfsMs ms;
  // The temperature comes first in the call but the pressure comes first in the log line; three
  // different values make a swap visible.
  ms.SetWeather(10, 700, 0.2);
  EXPECT_EQ(ms.m_tc, 10.0);
  EXPECT_EQ(ms.m_phpa, 700.0);
  EXPECT_EQ(ms.m_rh, 0.2);
  ms.SetObsSite(-1.2, -0.4, 2000);
  EXPECT_EQ(ms.m_elong, -1.2);
  EXPECT_EQ(ms.m_phi, -0.4);
  EXPECT_EQ(ms.m_hm, 2000.0);
  ms.SetOpticsModel(600.0, -0.002);
  ms.SetPointingOrigin(0.5, -0.25);
  ms.SetNasmyth("B");
  EXPECT_EQ(ms.m_nasmyth, "B");
  const char* lines[] = {
      "trace PFS: Set Weather to phpa = 700, tc = 10, rh = 0.2",
      "trace PFS: Set ObsSite to elong = -1.2, phi = -0.4, hm = 2000",
      "trace PFS: Set Platescale = 600, distortion = -0.002",
      "trace PFS: Set Pointing origin to pox = 0.5, poy = -0.25",
      "trace PFS: Set Nasmyth = B",
  };
  for (const auto* line : lines) EXPECT_TRUE(log.Has(line)) << line;
}

TEST(PfsMs, SkyCoordinatesAreConvertedAndOnlyTargetAndProbeOneAreSet) {
  struct Case {
    const char* name;
    PfsCoords coords;
    double ra_deg, dec_deg;
  };
  const auto at = [](double ra_h, double ra_m, double ra_s, double dec_d, double dec_m, double dec_s) {
    PfsCoords c;
    c.ra_h = ra_h, c.ra_m = ra_m, c.ra_s = ra_s, c.dec_d = dec_d, c.dec_m = dec_m, c.dec_s = dec_s;
    return c;
  };
  // Right ascension is hours times 15: 1h 30m gives 1.5 * 15 = 22.5 degrees and 36 s gives 0.15.
  // 24 hours stay 360 degrees and are not wrapped to 0. Minutes and seconds of declination take
  // the sign of dec_d, so -1 and 30' give -1.5, while -0.0 counts as not negative and gives +0.5.
  const Case cases[] = {
      {"1h 30m, +10 deg", at(1, 30, 0, 10, 0, 0), 22.5, 10.0},
      {"0h 0m 36s, -1 deg 30'", at(0, 0, 36, -1, 30, 0), 0.15, -1.5},
      {"-0 deg 30' takes its sign from dec_d alone", at(5, 0, 0, -0.0, 30, 0), 75.0, 0.5},
      {"-20 deg 0' 36\"", at(23, 59, 60, -20, 0, 36), 360.0, -20.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PfsMs ms;
    ms.SetSkyCoordinates({{"target", c.coords}});
    EXPECT_NEAR(ms.m_target.m_rc, c.ra_deg * kDeg, 1e-14);
    EXPECT_NEAR(ms.m_target.m_dc, c.dec_deg * kDeg, 1e-14);
  }

  SpdlogCapture log;
  PfsMs ms;
  const double target_rc = ms.m_target.m_rc, gp1_rc = ms.m_gp1.m_rc, gp2_rc = ms.m_gp2.m_rc;
  PfsCoords gp2 = at(3, 0, 0, 0, 0, 0);
  gp2.pr = 1e-6;
  ms.SetSkyCoordinates({{"gp2", gp2}, {"gp1", at(6, 0, 0, -45, 0, 0)}});
  EXPECT_EQ(ms.m_target.m_rc, target_rc);
  // The gp2 entry is converted and logged, yet the member of probe 2 keeps its value; only the gp1
  // entry is stored.
  EXPECT_EQ(ms.m_gp2.m_rc, gp2_rc);
  EXPECT_NE(ms.m_gp1.m_rc, gp1_rc);
  EXPECT_NEAR(ms.m_gp1.m_dc, -45 * kDeg, 1e-15);
  // The default format prints a double with the shortest digits that identify it, so the line
  // matches only if 3 h converts to exactly the double 45 * kDeg.
  EXPECT_TRUE(log.Has(fmt::format("trace PFS: Set Sky coordinates gp2: ra = {}, dc = {}", 45 * kDeg, 0.0)));
}

TEST(PfsMs, GuideProbeDynamicsGoToTheNamedProbe) {
  PfsMs ms;
  for (const std::uint32_t id : {0u, 4u}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { ms.SetGPDynamics(id, {1.0}, {1.0}); }),
              fmt::format("PFS: SetGPDynamics: no guide probe {}, expected 1, 2 or 3", id));
  }
  // A refused probe number must leave the filters of all three probes off.
  EXPECT_FALSE(ms.m_gp1.m_dynamics_enabled || ms.m_gp2.m_dynamics_enabled || ms.m_gp3.m_dynamics_enabled);
  ms.SetGPDynamics(2, {1.0, -0.5}, {0.5});
  EXPECT_TRUE(ms.m_gp2.m_dynamics_enabled);
  EXPECT_EQ(ms.m_gp2.m_a, (std::vector<double>{1.0, -0.5}));
  EXPECT_FALSE(ms.m_gp1.m_dynamics_enabled || ms.m_gp3.m_dynamics_enabled);
  // The number is valid here, so the error is the one SetCoeffs throws for an empty denominator,
  // of another type than the one for a bad number.
  EXPECT_THROW(ms.SetGPDynamics(3, {}, {1.0}), std::invalid_argument);
}

// Without dynamics the probe comes back to its origin: its pointing error is the centering offset.
TEST(PfsMs, OneStepMovesProbeOneOnlyAndAdvancesTheTime) {
  PfsMs ms;
  const PfsPointingGp gp2 = ms.m_gp2, gp3 = ms.m_gp3;
  const double utc2 = ms.m_utc2;
  for (int step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    const double dra = 1e-6 * (step + 1), ddec = -2e-6 * (step + 1);
    // Only the first entry belongs to probe 1. The 5.0 rad entries are so large that using one of
    // them for probe 1 would break the checks below.
    ms.UpdatePfs({dra, 5.0, 5.0}, {ddec, 5.0, 5.0}, 0.5);
    EXPECT_NEAR(ms.m_gp1.GetRob(), -dra, 1e-12);
    EXPECT_NEAR(ms.m_gp1.GetDob(), -ddec, 1e-12);
    EXPECT_TRUE(std::isfinite(ms.m_gp1.m_fp_x) && std::isfinite(ms.m_target.m_north));
    // The probe lies some arcminutes from the target; its focal-plane radius solves the
    // distortion model c rho^3 - rho + f r = 0.
    const double rho = ms.m_gp1.m_fp_radius, r = std::hypot(ms.m_gp1.m_xi, ms.m_gp1.m_eta);
    EXPECT_GT(r, 5.0 / 60.0 * kDeg);
    EXPECT_NEAR(ms.m_distortion * rho * rho * rho - rho + ms.m_platescale * r, 0.0, 1e-12);
  }
  EXPECT_NEAR(ms.m_utc2 - utc2, 1.5 / 86400.0, 1e-10);
  EXPECT_TRUE(SameBytes(ms.m_gp2, gp2));
  EXPECT_TRUE(SameBytes(ms.m_gp3, gp3));

  // With a filter on probe 1, the probe follows a centering step with a lag once the
  // pass-through phase is over.
  ms.SetGPDynamics(1, {1.0, -0.5}, {0.5});
  // The three steps above ran without a filter and were not counted, so these 25 cover the 20
  // pass-through calls and five filtered ones. The zero time step holds the sky still.
  for (int step = 0; step < 25; ++step) ms.UpdatePfs({0, 0, 0}, {0, 0, 0}, 0.0);
  ms.UpdatePfs({2e-5, 0, 0}, {0, 0, 0}, 0.0);
  const double lagging = ms.m_gp1.GetRob();
  // The first filtered response covers about half of the step, so GetRob is near -1e-5 and the sum
  // near 1e-5. An unfiltered probe would give -2e-5 and a sum near 0.
  EXPECT_GT(std::abs(lagging + 2e-5), 1e-6) << "the filtered probe jumped at once";
}

}  // namespace

}  // namespace
}  // namespace vorn_pfsMs_test
