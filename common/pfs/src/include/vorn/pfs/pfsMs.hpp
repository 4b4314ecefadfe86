// A stepwise model of the pointing and field stabilization seen by the guide probes: the site, the
// weather, the time (UTC as a two-part Julian date), the optics model and the Nasmyth platform, a
// target and three guide probes.
//
// One step, UpdatePfs(dra, ddec, dt): observed places of the target and probe 1; parallactic and
// north angles; probe 1 centred with (dra[0], ddec[0]); its origin projected about the target's
// observed position into the focal plane, filtered by its dynamics and projected back; the time
// advanced by dt seconds. Probes 2 and 3 and the entries 1 and 2 of the offsets are not used.
// Results: the members of m_target and m_gp1 (GetRob/GetDob of a probe are its pointing error).
//
// Defaults after construction (all in radians where angles): site east longitude -70 degrees,
// latitude -30 degrees, height 2500 m; weather 10 degrees C, 750 hPa, humidity 0.2; time
// 2018-06-25 01:00:00 UTC; plate scale 3.314 per 1000 arcseconds, distortion -0.0013; pointing
// origin (0.02, 0.021); Nasmyth "A"; target at 14h 00m 00s, -35 00' 00", probe 1 at 14h 00m 30s,
// -35 05' 00" (no proper motion, parallax, radial velocity or polar motion).
//
// Logging: each setter writes one TRACE line ("PFS: Set ...") to spdlog's default logger.
// Errors: SetJD raises std::invalid_argument "PFS: Unable to convert time to Julian date!" or
// "PFS: Unable to convert hours, minutes, seconds to days!" (also logged at ERROR) and keeps the
// previous time; SetGPDynamics raises std::runtime_error for a probe other than 1, 2, 3 and
// std::invalid_argument for a denominator without a non-zero first coefficient.
// Threads: no locks; a model serves one thread at a time.
#pragma once

#include "vorn/pfs/pfsPointing.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vorn::pfs {

// The sky position of one object. The declination's sign is taken from dec_d alone.
struct PfsCoords {
  double ra_h = 0.0, ra_m = 0.0, ra_s = 0.0;     // right ascension: hours, minutes, seconds of time
  double dec_d = 0.0, dec_m = 0.0, dec_s = 0.0;  // declination: degrees, arcminutes, arcseconds
  double pr = 0.0, pd = 0.0;                     // proper motions (radians per year)
  double px = 0.0;                               // parallax (arcseconds)
  double rv = 0.0;                               // radial velocity (km/s)
  double xp = 0.0, yp = 0.0;                     // polar motion
};

class PfsMs {
 public:
  PfsMs();

  void SetObsSite(double elong, double phi, double hm);
  void SetWeather(double tc, double phpa, double rh);
  // t: year, month, day, hour, minute, second (UTC).
  void SetJD(const std::array<int, 6>& t);
  void SetPointingOrigin(double pox, double poy);
  void SetOpticsModel(double platescale, double distortion);
  void SetNasmyth(std::string nasmyth);
  // Probe gp_id (1 to 3) gets the filter denominator a and numerator b.
  void SetGPDynamics(std::uint32_t gp_id, const std::vector<double>& a, const std::vector<double>& b);
  // Keys "target" and "gp1" set those objects; other keys are logged and change nothing.
  void SetSkyCoordinates(std::map<std::string, PfsCoords> coords);
  // Advances the time by dt seconds.
  void SetTimeStepSec(double dt);

  void ICRS2Observed();             // target, then probe 1
  void ParallacticAngle();          // probe 1, then target
  void NorthPfs();                  // probe 1, then target
  void Observed2StandardCoord(double ra, double dec);  // probe 1
  void StandardCoord2FocalPlane();  // probe 1
  void FocalPlane2StandardCoord();  // probe 1
  void StandardCoord2Observed(double ra, double dec);  // probe 1
  void ApplyDynamics();             // probe 1

  void UpdatePfs(const std::array<double, 3>& dra, const std::array<double, 3>& ddec, double dt);

  std::string m_nasmyth;                          // "A" or "B"
  double m_utc1 = 0.0, m_utc2 = 0.0;              // UTC, two-part Julian date
  double m_dut1 = 0.0;                            // UT1 - UTC (seconds); no setter
  double m_elong = 0.0, m_phi = 0.0, m_hm = 0.0;  // east longitude, latitude, height (m)
  double m_phpa = 0.0, m_tc = 0.0, m_rh = 0.0;    // pressure (hPa), temperature (C), humidity (0..1)
  double m_platescale = 0.0, m_distortion = 0.0;  // focal-plane length per radian, cubic distortion
  double m_pox = 0.0, m_poy = 0.0;                // pointing origin in the focal plane
  double m_reserved = 0.0;                        // kept zero; no operation uses it
  PfsPointingGp m_gp1, m_gp2, m_gp3;              // guide probes 1 to 3
  PfsPointing m_target;
};

}  // namespace vorn::pfs
