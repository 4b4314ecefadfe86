/*
 * Runs the pointing model by passing shared site, weather, time and optics values to the target
 * and probe objects, which hold the computed results. Setters only store inputs; observed places
 * stay stale until ICRS2Observed runs again. UpdatePfs chains the steps in the order they depend
 * on each other, each reading members that an earlier one wrote, and moves the clock last.
 */
#include "vorn/pfs/pfsMs.hpp"

#include "vorn/common/math/units.hpp"

#include <erfa.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <stdexcept>
#include <utility>

namespace vorn::pfs {

namespace {

using vorn::common::math::asec2rad;
using vorn::common::math::deg2rad;

// Logs the text at ERROR and raises it.
[[noreturn]] void Refuse(const char* text) {
  spdlog::error(text);
  throw std::invalid_argument(text);
}

}  // namespace

PfsMs::PfsMs() : m_nasmyth("A") {
  PfsCoords target;
  target.ra_h = 14.0;
  target.dec_d = -35.0;
  PfsCoords gp1 = target;
  gp1.ra_s = 30.0;
  gp1.dec_m = 5.0;
  // The map sets only these two objects; probes 2 and 3 keep their default catalogue position.
  SetSkyCoordinates({{"gp1", gp1}, {"target", target}});
  SetObsSite(deg2rad(-70.0), deg2rad(-30.0), 2500.0);
  SetWeather(10.0, 750.0, 0.2);
  // 1000 arcseconds are about 0.004848 radians, so the plate scale is about 683.6 length units per
  // radian.
  SetOpticsModel(3.314 / asec2rad(1000.0), -0.0013);
  SetJD({2018, 6, 25, 1, 0, 0});
  SetPointingOrigin(0.02, 0.021);
  // Needs the coordinates, site, weather and time set above, and must precede the centring, which
  // starts from the observed positions.
  ICRS2Observed();
  m_gp1.GPCentering(0.0, 0.0);
  m_gp2.GPCentering(0.0, 0.0);
  m_gp3.GPCentering(0.0, 0.0);
  // Keeps the target's starting place as a reference; later steps in this class update m_dob and
  // m_rob but not these copies.
  m_target.m_initial_dob = m_target.m_dob;
  m_target.m_initial_rob = m_target.m_rob;
}

void PfsMs::SetObsSite(double elong, double phi, double hm) {
  m_elong = elong;
  m_phi = phi;
  m_hm = hm;
  spdlog::trace("PFS: Set ObsSite to elong = {}, phi = {}, hm = {}", elong, phi, hm);
}

void PfsMs::SetWeather(double tc, double phpa, double rh) {
  m_tc = tc;
  m_phpa = phpa;
  m_rh = rh;
  spdlog::trace("PFS: Set Weather to phpa = {}, tc = {}, rh = {}", phpa, tc, rh);
}

void PfsMs::SetJD(const std::array<int, 6>& t) {
  double djm0 = 0.0, djm = 0.0;
  // ERFA splits the date into 2400000.5 and the modified Julian date: 2018-06-25 gives 58294. A
  // non-zero status, warnings included, is refused.
  if (eraCal2jd(t[0], t[1], t[2], &djm0, &djm) != 0) Refuse("PFS: Unable to convert time to Julian date!");
  double fraction = 0.0;
  // Seconds must be below 60, so a leap second written as 60 is refused.
  if (eraTf2d('+', t[3], t[4], static_cast<double>(t[5]), &fraction) != 0) {
    Refuse("PFS: Unable to convert hours, minutes, seconds to days!");
  }
  // Both parts are stored only after both conversions succeed, so a refused time leaves no mix of
  // old and new. For 01:00:00 the second part becomes 58294 + 1/24.
  m_utc1 = djm0;
  m_utc2 = djm + fraction;
  spdlog::trace("PFS: Set JD to utc1 = {}, utc2 = {}", m_utc1, m_utc2);
}

void PfsMs::SetPointingOrigin(double pox, double poy) {
  m_pox = pox;
  m_poy = poy;
  spdlog::trace("PFS: Set Pointing origin to pox = {}, poy = {}", pox, poy);
}

void PfsMs::SetOpticsModel(double platescale, double distortion) {
  m_platescale = platescale;
  m_distortion = distortion;
  spdlog::trace("PFS: Set Platescale = {}, distortion = {}", platescale, distortion);
}

void PfsMs::SetNasmyth(std::string nasmyth) {
  m_nasmyth = std::move(nasmyth);
  spdlog::trace("PFS: Set Nasmyth = {}", m_nasmyth);
}

void PfsMs::SetGPDynamics(std::uint32_t gp_id, const std::vector<double>& a, const std::vector<double>& b) {
  // Any other number yields null and is refused below before a probe is touched.
  PfsPointingGp* probe = gp_id == 1 ? &m_gp1 : gp_id == 2 ? &m_gp2 : gp_id == 3 ? &m_gp3 : nullptr;
  if (probe == nullptr) {
    throw std::runtime_error(fmt::format("PFS: SetGPDynamics: no guide probe {}, expected 1, 2 or 3", gp_id));
  }
  probe->SetCoeffs(a, b);
}

void PfsMs::SetSkyCoordinates(std::map<std::string, PfsCoords> coords) {
  for (const auto& [key, c] : coords) {
    // An hour of right ascension is 15 degrees: 14h 00m 30s is 14.00833 * 15 = 210.125 degrees.
    const double ra = deg2rad((c.ra_m / 60.0 + c.ra_h + c.ra_s / 3600.0) * 15.0);
    // The magnitude is summed first and the sign applied after. For -35 05' 00" this gives
    // -35.0833; adding the minutes to -35 directly would give -34.9167.
    double d = std::abs(c.dec_d) + c.dec_m / 60.0 + c.dec_s / 3600.0;
    if (c.dec_d < 0.0) d = -d;
    const double dec = deg2rad(d);
    if (key == "target") {
      m_target.SetICRS(ra, dec, c.pr, c.pd, c.px, c.rv, c.xp, c.yp);
    } else if (key == "gp1") {
      m_gp1.SetICRS(ra, dec, c.pr, c.pd, c.px, c.rv, c.xp, c.yp);
    }
    spdlog::trace("PFS: Set Sky coordinates {}: ra = {}, dc = {}", key, ra, dec);
  }
}

// Only the smaller part moves. Near 58294 days a double still resolves under a microsecond, which
// adding to the full Julian date would not. A negative dt moves the time back.
void PfsMs::SetTimeStepSec(double dt) { m_utc2 = m_utc2 + (dt / 3600.0) / 24.0; }

void PfsMs::ICRS2Observed() {
  m_target.ICRS2Observed(m_utc1, m_utc2, m_dut1, m_elong, m_phi, m_hm, m_phpa, m_tc, m_rh);
  m_gp1.ICRS2Observed(m_utc1, m_utc2, m_dut1, m_elong, m_phi, m_hm, m_phpa, m_tc, m_rh);
}

void PfsMs::ParallacticAngle() {
  m_gp1.ParallacticAngle(m_phi);
  m_target.ParallacticAngle(m_phi);
}

// The north angle is built from the parallactic angle and zenith distance, so ICRS2Observed and
// ParallacticAngle must have run for the same time.
void PfsMs::NorthPfs() {
  m_gp1.NorthPfs(m_nasmyth);
  m_target.NorthPfs(m_nasmyth);
}

void PfsMs::Observed2StandardCoord(double ra, double dec) { m_gp1.Observed2StandardCoord(ra, dec); }

void PfsMs::StandardCoord2FocalPlane() { m_gp1.StandardCoord2FocalPlane(m_platescale, m_distortion, m_pox, m_poy); }

void PfsMs::FocalPlane2StandardCoord() { m_gp1.FocalPlane2StandardCoord(m_platescale, m_distortion, m_pox, m_poy); }

void PfsMs::StandardCoord2Observed(double ra, double dec) { m_gp1.StandardCoord2Observed(ra, dec); }

void PfsMs::ApplyDynamics() { m_gp1.ApplyDynamics(); }

// The results belong to the time before dt is added; the advanced time takes effect at the next
// call.
void PfsMs::UpdatePfs(const std::array<double, 3>& dra, const std::array<double, 3>& ddec, double dt) {
  ICRS2Observed();
  ParallacticAngle();
  NorthPfs();
  m_gp1.GPCentering(dra[0], ddec[0]);
  // The target's observed position is the tangent point here and again in StandardCoord2Observed
  // below. The two must agree, or the way back would not undo the projection and a false pointing
  // error would appear.
  Observed2StandardCoord(m_target.m_rob, m_target.m_dob);
  StandardCoord2FocalPlane();
  ApplyDynamics();
  FocalPlane2StandardCoord();
  StandardCoord2Observed(m_target.m_rob, m_target.m_dob);
  SetTimeStepSec(dt);
}

}  // namespace vorn::pfs
