#include "vorn/hespctlsim/hespCtlSimulator.hpp"

#include "vorn/common/math/linearAlgebra.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vorn::hespctlsim {

namespace {

using vorn::common::math::cblas_AddVectors;
using vorn::common::math::cblas_MultiplyMatrixByVector;

std::span<const double> View(gsl::span<const double> s) { return {s.data(), s.size()}; }

}  // namespace

HespCtlSimulator::HespCtlSimulator()
    : BaseSimulator(),
      m_modes(kModes, 0.0),
      m_setpoint(kActuators, 0.0),
      m_antiwindup(kModes, 0.0),
      m_output(kActuators, 0.0) {}

void HespCtlSimulator::ApplyControlMatrix(gsl::span<const double> slopes) {
  if (slopes.size() != kSlopes) {
    throw std::invalid_argument("HespCtlSimulator::ApplyControlMatrix: incompatible arguments");
  }
  cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0, m_cm, View(slopes), 0.0, m_modes);
}

void HespCtlSimulator::ComputeAntiwindup(gsl::span<const double> applied) {
  if (applied.size() != kActuators) {
    throw std::invalid_argument("HespCtlSimulator::ComputeAntiwindup: incompatible arguments");
  }
  m_antiwindup[0] = 0.0;
  m_antiwindup[1] = 0.0;
  for (std::size_t k = kFirstMode; k < kModes; ++k) m_antiwindup[k] = applied[k] - m_setpoint[k];
}

void HespCtlSimulator::ComputeSetpoint() {
  m_setpoint[0] = 0.0;
  m_setpoint[1] = 0.0;
  for (std::size_t k = kFirstMode; k < kModes; ++k) {
    m_setpoint[k] = (m_setpoint[k] + m_antiwindup[k]) - kGain * m_modes[k];
  }
}

void HespCtlSimulator::GapVelocityManagement(gsl::span<const double> applied, gsl::span<const double> m2p) {
  if (applied.size() != m_setpoint.size() || m2p.size() != kM2PSize) {
    throw std::invalid_argument("HespCtlSimulator::GapVelocityManagement: incompatible arguments");
  }
  // d = setpoint - applied, without modes 0 and 1.
  std::vector<double> d = m_setpoint;
  cblas_AddVectors(-1.0, View(applied), d);
  d[0] = 0.0;
  d[1] = 0.0;
  std::vector<double> step(kActuators), pos(kActuators);
  cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0, View(m2p), std::span<const double>(d.data(), kModes), 0.0, step);
  cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0, View(m2p), View(applied.first(kModes)), 0.0, pos);

  double max_step = 0.0;
  double max_pos = 0.0;
  for (std::size_t a = 0; a < kActuators; ++a) {
    max_step = std::max(max_step, std::abs(step[a]));
    max_pos = std::max(max_pos, std::abs(step[a] + pos[a]));
  }
  double scale = 1.0;
  if (max_pos != 0.0) {
    double r1 = 1.0;
    if (max_step != 0.0) {
      const double r = kMaxStep / max_step;
      if (r < 1.0) {
        // The largest position after a step cut down to the limit, relative to the full one.
        double limited = 0.0;
        for (std::size_t a = 0; a < kActuators; ++a) limited = std::max(limited, std::abs(r * step[a] + pos[a]));
        r1 = limited / max_pos;
      }
    }
    const double r2 = kMaxPosition / max_pos;
    const double m = r2 < 1.0 ? r2 : 1.0;
    scale = r1 < m ? r1 : m;
  }
  m_output[0] = 0.0;
  m_output[1] = 0.0;
  for (std::size_t k = kFirstMode; k < kModes; ++k) m_output[k] = scale * m_setpoint[k];
}

}  // namespace vorn::hespctlsim
