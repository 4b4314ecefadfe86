#include "vorn/hespctlsim/hespCtlSimulator.hpp"

#include "vorn/common/math/linearAlgebra.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace vorn::hespctlsim {

namespace {

using vorn::common::math::cblas_AddVectors;
using vorn::common::math::cblas_MultiplyMatrixByVector;

std::span<const double> View(gsl::span<const double> s) { return {s.data(), s.size()}; }

// The index of the first value in [from, to) that is inf or NaN, or `to` when all are finite.
std::size_t FirstNonFinite(std::span<const double> values, std::size_t from, std::size_t to) noexcept {
  for (std::size_t i = from; i < to; ++i) {
    if (!std::isfinite(values[i])) return i;
  }
  return to;
}

// Refuses an argument whose values in [from, to) are not all finite, naming the first such entry.
void RequireFinite(const char* operation, const char* argument, gsl::span<const double> values, std::size_t from,
                   std::size_t to) {
  const std::size_t i = FirstNonFinite(View(values), from, to);
  if (i == to) return;
  throw std::invalid_argument(
      fmt::format("HespCtlSimulator::{}: {}[{}] must be finite, got: {}", operation, argument, i, values[i]));
}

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
  // m_cm is public: one of another size would be read past its end.
  if (m_cm.size() != kMatrixSize) {
    throw std::invalid_argument(fmt::format("HespCtlSimulator::ApplyControlMatrix: incompatible configuration: the "
                                            "control matrix holds {} values, expected {} ({} rows of {})",
                                            m_cm.size(), kMatrixSize, kModes, kSlopes));
  }
  RequireFinite("ApplyControlMatrix", "slopes", slopes, 0, kSlopes);
  // Into a scratch first: finite slopes may still overflow a mode (or m_cm, public, may hold inf).
  std::array<double, kModes> modes{};
  cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0, m_cm, View(slopes), 0.0, modes);
  if (const std::size_t k = FirstNonFinite(modes, 0, kModes); k != kModes) {
    // The slopes are finite: a row of the matrix that is not says where the fault lies.
    const std::span<const double> row(m_cm.data() + k * kSlopes, kSlopes);
    if (const std::size_t s = FirstNonFinite(row, 0, kSlopes); s != kSlopes) {
      throw std::invalid_argument(fmt::format("HespCtlSimulator::ApplyControlMatrix: the control matrix holds {} in "
                                              "row {}, column {} (m_cm[{}]), expected finite values; it gives mode {} "
                                              "= {}",
                                              row[s], k, s, k * kSlopes + s, k, modes[k]));
    }
    throw std::invalid_argument(fmt::format(
        "HespCtlSimulator::ApplyControlMatrix: the slopes give mode {} = {}, which is not finite", k, modes[k]));
  }
  std::copy(modes.begin(), modes.end(), m_modes.begin());
}

void HespCtlSimulator::ComputeAntiwindup(gsl::span<const double> applied) {
  if (applied.size() != kActuators) {
    throw std::invalid_argument("HespCtlSimulator::ComputeAntiwindup: incompatible arguments");
  }
  RequireFinite("ComputeAntiwindup", "applied", applied, kFirstMode, kModes);
  std::array<double, kModes> antiwindup{};
  for (std::size_t k = kFirstMode; k < kModes; ++k) {
    antiwindup[k] = applied[k] - m_setpoint[k];
    if (!std::isfinite(antiwindup[k])) {
      throw std::invalid_argument(fmt::format("HespCtlSimulator::ComputeAntiwindup: applied[{}] = {} against the "
                                              "setpoint {} gives the correction {}, which is not finite",
                                              k, applied[k], m_setpoint[k], antiwindup[k]));
    }
  }
  std::copy(antiwindup.begin(), antiwindup.end(), m_antiwindup.begin());
}

void HespCtlSimulator::ComputeSetpoint() {
  // The inputs are members that a user may also write: the integrator takes nothing that is not
  // finite, or it would keep it for good.
  std::array<double, kModes> setpoint{};
  for (std::size_t k = kFirstMode; k < kModes; ++k) {
    setpoint[k] = (m_setpoint[k] + m_antiwindup[k]) - kGain * m_modes[k];
    if (!std::isfinite(setpoint[k])) {
      throw std::range_error(fmt::format("HespCtlSimulator::ComputeSetpoint: mode {} would become {} (setpoint {}, "
                                         "anti-windup {}, modal coefficient {}), which is not finite",
                                         k, setpoint[k], m_setpoint[k], m_antiwindup[k], m_modes[k]));
    }
  }
  std::copy(setpoint.begin(), setpoint.end(), m_setpoint.begin());
}

void HespCtlSimulator::GapVelocityManagement(gsl::span<const double> applied, gsl::span<const double> m2p) {
  if (applied.size() != m_setpoint.size() || m2p.size() != kM2PSize) {
    throw std::invalid_argument("HespCtlSimulator::GapVelocityManagement: incompatible arguments");
  }
  // applied is read in its first kModes entries (the positions, and the steps from mode 2 on).
  RequireFinite("GapVelocityManagement", "applied", applied, 0, kModes);
  RequireFinite("GapVelocityManagement", "m2p", m2p, 0, kM2PSize);
  // d = setpoint - applied, without modes 0 and 1.
  std::vector<double> d = m_setpoint;
  cblas_AddVectors(-1.0, View(applied), d);
  d[0] = 0.0;
  d[1] = 0.0;
  std::vector<double> step(kActuators), pos(kActuators);
  cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0, View(m2p), std::span<const double>(d.data(), kModes), 0.0, step);
  cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0, View(m2p), View(applied.first(kModes)), 0.0, pos);

  // Finite arguments may still overflow a step or a position (the setpoint, public, may too).
  for (const auto* v : {&step, &pos}) {
    if (const std::size_t a = FirstNonFinite(*v, 0, kActuators); a != kActuators) {
      throw std::invalid_argument(fmt::format("HespCtlSimulator::GapVelocityManagement: the setpoint, applied and m2p "
                                              "give actuator {} the {} {}, which is not finite",
                                              a, v == &step ? "step" : "position", (*v)[a]));
    }
  }
  double max_step = 0.0;
  double max_pos = 0.0;
  for (std::size_t a = 0; a < kActuators; ++a) {
    max_step = std::max(max_step, std::abs(step[a]));
    max_pos = std::max(max_pos, std::abs(step[a] + pos[a]));
  }
  if (!std::isfinite(max_pos)) {
    throw std::invalid_argument(fmt::format("HespCtlSimulator::GapVelocityManagement: applied and m2p give a new "
                                            "position of {}, which is not finite",
                                            max_pos));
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
  std::array<double, kModes> output{};
  for (std::size_t k = kFirstMode; k < kModes; ++k) {
    output[k] = scale * m_setpoint[k];
    if (!std::isfinite(output[k])) {
      throw std::range_error(fmt::format("HespCtlSimulator::GapVelocityManagement: mode {} of the output would be {} "
                                         "(setpoint {}, scale {}), which is not finite",
                                         k, output[k], m_setpoint[k], scale));
    }
  }
  std::copy(output.begin(), output.end(), m_output.begin());
}

}  // namespace vorn::hespctlsim
