// Where the telescope sees an object of the sky, and where a guide probe sees its star.
//
// PfsPointing: catalogue (ICRS) coordinates -> observed coordinates for a site, time and weather
// (ERFA's eraAtco13; its status is not looked at), the parallactic angle and the north angle at a
// Nasmyth focus ("A": pa + zob; "B": 3 pi / 2 + pa - zob; any other text leaves it).
//
// PfsPointingGp: a guide probe. One step of the probe geometry, in this order:
//   GPCentering(dra, ddec)               origin = observed position + centering offsets
//   Observed2StandardCoord(ra, dec)      (m_xi, m_eta): gnomonic projection of the origin about
//                                        the tangent point (ra, dec)
//   StandardCoord2FocalPlane(f, c, ...)  focal-plane position: radius rho solving
//                                        c rho^3 - rho + f r = 0 (r the standard-coordinate radius,
//                                        f the plate scale, c the cubic distortion), angle
//                                        north - theta + pi / 2, about the pointing origin
//   ApplyDynamics()                      the probe's discrete filter (pass-through for its first 20
//                                        configured calls, or when no filter is configured)
//   FocalPlane2StandardCoord(f, c, ...)  the filtered position back to standard coordinates
//   StandardCoord2Observed(ra, dec)      and to an observed position (m_current_ra, m_current_dec)
// GetRob/GetDob of a probe are the pointing error it sees: observed minus current position.
//
// Filter: y[n] = (sum_i b[i] x[n - i] - sum_{j >= 1} a[j] y[n - 1 - j]) / a[0] per axis, histories
// newest first (inputs as long as b, outputs as long as a); a[j] multiplies the output j + 1 calls
// back. SetCoeffs keeps the histories (resized, zeros appended) and the call count.
//
// Angles are radians; focal-plane positions are in the length unit of the plate scale (length per
// radian). Numerical limits: a target exactly at a pole of the tangent point, or a filtered
// position beyond the distortion's fold, give non-finite values; nothing raises there.
//
// Errors: std::invalid_argument from SetCoeffs for a denominator without a non-zero first
// coefficient, and from Dot for vectors of unequal length.
// Threads: no locks; an object serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::pfs {

class PfsPointing {
 public:
  PfsPointing();

  void SetICRS(double rc, double dc, double pr, double pd, double px, double rv, double xp, double yp);
  void SetWavelength(double wl);
  // Moves the catalogue position by (dra, ddec); offsets accumulate.
  void SetSkyOffset(double dra, double ddec);
  void ICRS2Observed(double utc1, double utc2, double dut1, double elong, double phi, double hm, double phpa,
                     double tc, double rh);
  void ParallacticAngle(double phi);
  void NorthPfs(const std::string& nasmyth);

  virtual double GetRob();
  virtual double GetDob();

  double m_dob = 0.0;          // observed declination
  double m_rob = 0.0;          // observed right ascension (CIO-based)
  double m_initial_dob = 0.0;  // observed declination when the model was made (its target only)
  double m_initial_rob = 0.0;  // observed right ascension likewise
  double m_north = 0.0;        // north angle in the focal plane
  double m_rc = 0.0;           // ICRS right ascension
  double m_dc = 0.0;           // ICRS declination
  double m_pr = 0.0;           // proper motion in right ascension (radians per year)
  double m_pd = 0.0;           // proper motion in declination (radians per year)
  double m_px = 0.0;           // parallax (arcseconds)
  double m_rv = 0.0;           // radial velocity (km/s)
  double m_xp = 0.0;           // polar motion x
  double m_yp = 0.0;           // polar motion y
  double m_wl = 0.0;           // wavelength (micrometres); 0.8 after construction
  double m_aob = 0.0;          // observed azimuth (north 0, east 90 degrees)
  double m_zob = 0.0;          // observed zenith distance
  double m_hob = 0.0;          // observed hour angle
  double m_eo = 0.0;           // equation of the origins
  double m_pa = 0.0;           // parallactic angle
};

class PfsPointingGp : public PfsPointing {
 public:
  static constexpr std::uint32_t kPassThroughCalls = 20;

  PfsPointingGp() = default;

  void GPCentering(double dra, double ddec);
  void Observed2StandardCoord(double ra, double dec);
  void StandardCoord2FocalPlane(double platescale, double distortion, double pox, double poy);
  void FocalPlane2StandardCoord(double platescale, double distortion, double pox, double poy);
  void StandardCoord2Observed(double ra, double dec);
  void SetCoeffs(std::vector<double> a, std::vector<double> b);
  void ApplyDynamics();
  double Dot(const std::vector<double>& x, const std::vector<double>& y);

  double GetRob() override;  // m_rob - m_current_ra
  double GetDob() override;  // m_dob - m_current_dec
  virtual double GetCurrentRob();
  virtual double GetCurrentDob();

  double m_xi = 0.0, m_eta = 0.0;                // standard coordinates of the origin
  double m_fp_angle = 0.0, m_fp_radius = 0.0;    // polar focal-plane position about the pointing origin
  double m_fp_x = 0.0, m_fp_y = 0.0;             // focal-plane position
  double m_dyn_x = 0.0, m_dyn_y = 0.0;           // focal-plane position after the dynamics
  double m_dyn_angle = 0.0, m_dyn_radius = 0.0;  // polar form of the filtered position
  double m_dyn_xi = 0.0, m_dyn_eta = 0.0;        // standard coordinates of the filtered position
  double m_current_ra = 0.0, m_current_dec = 0.0;  // observed position of the filtered position
  double m_reserved1 = 0.0, m_reserved2 = 0.0;     // kept zero; no operation uses them
  double m_origin_dec = 0.0, m_origin_ra = 0.0;    // observed position plus the centering offsets
  bool m_dynamics_enabled = false;               // set by the first SetCoeffs, never cleared
  std::vector<double> m_a;                       // filter denominator; m_a[0] divides
  std::vector<double> m_b;                       // filter numerator
  std::uint32_t m_dynamics_calls = 0;            // configured ApplyDynamics calls (wraps)
  std::vector<double> m_in_x, m_out_x, m_in_y, m_out_y;  // filter histories, newest first
};

}  // namespace vorn::pfs
