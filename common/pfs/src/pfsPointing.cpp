#include "vorn/pfs/pfsPointing.hpp"

#include <erfa.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace vorn::pfs {

namespace {

constexpr double kPi = std::numbers::pi;

// Sum of x[i] * y[i] for i from 0 upwards.
double SumOfProducts(const double* x, const double* y, std::size_t n) noexcept {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += x[i] * y[i];
  return sum;
}

// Inserts value at the front of a history, dropping its oldest entry; the length stays.
void Shift(std::vector<double>& history, double value) noexcept {
  if (history.empty()) return;
  std::copy_backward(history.begin(), history.end() - 1, history.end());
  history.front() = value;
}

// The focal-plane radius rho of standard-coordinate radius r: the root of c rho^3 - rho + f r = 0
// that the forward mapping r = (rho - c rho^3) / f inverts, i.e. the one that starts at 0 for r = 0.
double FocalPlaneRadius(double r, double f, double c) noexcept {
  if (c == 0.0) return f * r;  // no distortion
  const double b = 3.0 * c;
  const double q = 27.0 * c * c * r * f;
  const double delta = q * q - 4.0 * b * b * b;
  if (delta >= 0.0) {
    // One real root (always so for barrel distortion, c < 0): Cardano.
    const double cc = std::pow((q + std::sqrt(delta)) * 0.5, 0.3333333333333333);
    return (b / cc + cc) * (-1.0 / b);
  }
  // Pincushion distortion (c > 0) inside the fold of the mapping: three real roots. The depressed
  // cubic rho^3 + p rho + s = 0 with p = -1/c, s = f r / c has them at
  // 2 sqrt(-p/3) cos(acos(3 s / (2 p) sqrt(-3 / p)) / 3 - 2 pi k / 3); k = 1 is the one through 0.
  const double p = -1.0 / c;
  const double s = f * r / c;
  const double m = 2.0 * std::sqrt(-p / 3.0);
  const double angle = std::acos(std::clamp(3.0 * s / (2.0 * p) * std::sqrt(-3.0 / p), -1.0, 1.0)) / 3.0;
  return m * std::cos(angle - 2.0 * kPi / 3.0);
}

}  // namespace

// --- PfsPointing ---------------------------------------------------------------------------------

PfsPointing::PfsPointing() { SetWavelength(0.8); }

void PfsPointing::SetICRS(double rc, double dc, double pr, double pd, double px, double rv, double xp, double yp) {
  m_rc = rc;
  m_dc = dc;
  m_pr = pr;
  m_pd = pd;
  m_px = px;
  m_rv = rv;
  m_xp = xp;
  m_yp = yp;
}

void PfsPointing::SetWavelength(double wl) { m_wl = wl; }

void PfsPointing::SetSkyOffset(double dra, double ddec) {
  SetICRS(m_rc + dra, m_dc + ddec, m_pr, m_pd, m_px, m_rv, m_xp, m_yp);
}

void PfsPointing::ICRS2Observed(double utc1, double utc2, double dut1, double elong, double phi, double hm,
                                double phpa, double tc, double rh) {
  eraAtco13(m_rc, m_dc, m_pr, m_pd, m_px, m_rv, utc1, utc2, dut1, elong, phi, hm, m_xp, m_yp, phpa, tc, rh, m_wl,
            &m_aob, &m_zob, &m_hob, &m_dob, &m_rob, &m_eo);
}

void PfsPointing::ParallacticAngle(double phi) {
  m_pa = std::atan2(std::sin(m_hob), std::cos(m_dob) * std::tan(phi) - std::sin(m_dob) * std::cos(m_hob));
}

void PfsPointing::NorthPfs(const std::string& nasmyth) {
  if (nasmyth == "A") {
    m_north = m_pa + m_zob;
  } else if (nasmyth == "B") {
    m_north = 1.5 * kPi + m_pa - m_zob;
  }
}

double PfsPointing::GetRob() { return m_rob; }
double PfsPointing::GetDob() { return m_dob; }

// --- PfsPointingGp -------------------------------------------------------------------------------

void PfsPointingGp::GPCentering(double dra, double ddec) {
  m_origin_dec = m_dob + ddec;
  m_origin_ra = m_rob + dra;
  m_current_ra = m_rob + dra;
  m_current_dec = m_dob + ddec;
}

void PfsPointingGp::Observed2StandardCoord(double ra, double dec) {
  // Gnomonic projection of the origin about the tangent point (ra, dec).
  const double s = m_origin_ra - ra;
  const double sin_o = std::sin(m_origin_dec), cos_o = std::cos(m_origin_dec);
  const double sin_c = std::sin(dec), cos_c = std::cos(dec);
  const double d = sin_c * sin_o + cos_c * cos_o * std::cos(s);
  m_xi = cos_o * std::sin(s) / d;
  m_eta = (cos_c * sin_o - sin_c * cos_o * std::cos(s)) / d;
}

void PfsPointingGp::StandardCoord2FocalPlane(double platescale, double distortion, double pox, double poy) {
  const double r = std::sqrt(m_xi * m_xi + m_eta * m_eta);
  const double theta = std::atan2(m_eta, m_xi);
  const double rho = FocalPlaneRadius(r, platescale, distortion);
  const double phi = m_north - theta + kPi / 2.0;
  m_fp_angle = phi;
  m_fp_radius = rho;
  m_fp_x = pox + rho * std::cos(phi);
  m_fp_y = poy + rho * std::sin(phi);
}

void PfsPointingGp::FocalPlane2StandardCoord(double platescale, double distortion, double pox, double poy) {
  const double dx = m_dyn_x - pox;
  const double dy = m_dyn_y - poy;
  const double rho = std::sqrt(dx * dx + dy * dy);
  const double phi = std::atan2(dy, dx);
  m_dyn_radius = rho;
  m_dyn_angle = phi;
  const double r = (rho - distortion * rho * rho * rho) / platescale;
  const double psi = m_north - phi + kPi / 2.0;
  m_dyn_xi = r * std::cos(psi);
  m_dyn_eta = r * std::sin(psi);
}

void PfsPointingGp::StandardCoord2Observed(double ra, double dec) {
  // Inverse gnomonic projection about the tangent point (ra, dec).
  const double cos_c = std::cos(dec), sin_c = std::sin(dec);
  m_current_ra = ra + std::atan2(m_dyn_xi / cos_c, 1.0 - m_dyn_eta * std::tan(dec));
  m_current_dec = std::atan2(sin_c + m_dyn_eta * cos_c, std::hypot(m_dyn_xi, cos_c - m_dyn_eta * sin_c));
}

void PfsPointingGp::SetCoeffs(std::vector<double> a, std::vector<double> b) {
  if (a.empty() || a.front() == 0.0) {
    throw std::invalid_argument("PfsPointingGp::SetCoeffs: the denominator needs a first coefficient other than 0");
  }
  m_a = std::move(a);
  m_b = std::move(b);
  m_dynamics_enabled = true;
  m_in_x.resize(m_b.size(), 0.0);
  m_in_y.resize(m_b.size(), 0.0);
  m_out_x.resize(m_a.size(), 0.0);
  m_out_y.resize(m_a.size(), 0.0);
}

void PfsPointingGp::ApplyDynamics() {
  if (!m_dynamics_enabled) {
    m_dyn_x = m_fp_x;
    m_dyn_y = m_fp_y;
    return;
  }
  Shift(m_in_x, m_fp_x);
  Shift(m_in_y, m_fp_y);
  Shift(m_out_x, m_dyn_x);
  Shift(m_out_y, m_dyn_y);
  if (m_dynamics_calls < kPassThroughCalls) {
    m_dyn_x = m_fp_x;
    m_dyn_y = m_fp_y;
  } else {
    // The feedback skips the newest output: a[j] pairs with the output j + 1 calls back.
    const std::size_t feedback = m_a.size() - 1;
    m_dyn_x = (SumOfProducts(m_b.data(), m_in_x.data(), m_b.size()) -
               SumOfProducts(m_a.data() + 1, m_out_x.data() + 1, feedback)) /
              m_a[0];
    m_dyn_y = (SumOfProducts(m_b.data(), m_in_y.data(), m_b.size()) -
               SumOfProducts(m_a.data() + 1, m_out_y.data() + 1, feedback)) /
              m_a[0];
  }
  ++m_dynamics_calls;
}

double PfsPointingGp::Dot(const std::vector<double>& x, const std::vector<double>& y) {
  if (x.size() != y.size()) {
    throw std::invalid_argument(
        fmt::format("PfsPointingGp::Dot: vectors of unequal length: {} and {}", x.size(), y.size()));
  }
  return SumOfProducts(x.data(), y.data(), x.size());
}

double PfsPointingGp::GetRob() { return m_rob - m_current_ra; }
double PfsPointingGp::GetDob() { return m_dob - m_current_dec; }
double PfsPointingGp::GetCurrentRob() { return m_current_ra; }
double PfsPointingGp::GetCurrentDob() { return m_current_dec; }

}  // namespace vorn::pfs
