// Modal controller simulator: slopes projected onto 52 modal coefficients with the control matrix,
// integrated into a modal setpoint with an anti-windup correction, and the setpoint scaled so that
// the actuator steps and positions it leads to stay within fixed limits. Modes 0 and 1 are never
// updated; actuator-sized vectors (5352) carry the 52 modes in their first entries and zeros after.
//
//   ApplyControlMatrix(slopes)     m_modes = m_cm * slopes                       (1214 slopes)
//   ComputeAntiwindup(applied)     m_antiwindup[k] = applied[k] - m_setpoint[k], k = 2..51
//   ComputeSetpoint()              m_setpoint[k] = (m_setpoint[k] + m_antiwindup[k]) - 0.9 m_modes[k]
//   GapVelocityManagement(applied, m2p)
//                                  step = M (m_setpoint - applied), pos = M applied, M = m2p as
//                                  5352 rows of 52 values; the output is the setpoint scaled so that
//                                  no step exceeds 1e-5 and no new position 1e-4 (in the units of M)
//
// Errors, all raised before anything changes (a refused call leaves every member as it was, so a
// value that is not finite never enters the integrator):
//   std::invalid_argument "HespCtlSimulator::<operation>: incompatible arguments" for a span of the
//     wrong length; "HespCtlSimulator::ApplyControlMatrix: incompatible configuration: the control
//     matrix holds <n> values, expected 63128 (52 rows of 1214)" for m_cm (public) of another size;
//   std::invalid_argument "HespCtlSimulator::<operation>: <argument>[<i>] must be finite, got: <v>"
//     for an inf or NaN among the values an operation reads: every slope, applied[2..51] in
//     ComputeAntiwindup, applied[0..51] and every value of m2p in GapVelocityManagement;
//   std::invalid_argument "HespCtlSimulator::ApplyControlMatrix: the control matrix holds <v> in row
//     <k>, column <s> (m_cm[<i>]), expected finite values; it gives mode <k> = <m>" when m_cm (public;
//     the constructor refuses a file holding such a value) is what makes a mode not finite;
//   std::invalid_argument "HespCtlSimulator::<operation>: ..., which is not finite" when finite
//     arguments would still give a value beyond the double range: a mode (ApplyControlMatrix), an
//     anti-windup correction (ComputeAntiwindup), an actuator step or position
//     (GapVelocityManagement); the text names the entry and the value;
//   std::range_error "HespCtlSimulator::ComputeSetpoint: mode <k> would become <v> (setpoint ...,
//     anti-windup ..., modal coefficient ...), which is not finite", and likewise
//     "HespCtlSimulator::GapVelocityManagement: mode <k> of the output would be <v> ...", for
//     members (public, also written by users) that would give such a value.
// Construction fails as the base does. Nothing logs.
// Threads: no locks; one simulator serves one thread at a time. GapVelocityManagement allocates its
// three working vectors per call.
#pragma once

#include "vorn/basesim/baseSimulator.hpp"

#include <gsl/span>

#include <cstddef>
#include <vector>

namespace vorn::hespctlsim {

class HespCtlSimulator : public vorn::basesim::BaseSimulator {
 public:
  static constexpr std::size_t kActuators = 5352;
  static constexpr std::size_t kM2PSize = kActuators * kModes;  // 278304
  static constexpr std::size_t kFirstMode = 2;                  // modes 0 and 1 are left out
  static constexpr double kGain = 0.9;
  static constexpr double kMaxStep = 1e-5;
  static constexpr double kMaxPosition = 1e-4;

  HespCtlSimulator();

  void ApplyControlMatrix(gsl::span<const double> slopes);
  void ComputeAntiwindup(gsl::span<const double> applied);
  void ComputeSetpoint();
  void GapVelocityManagement(gsl::span<const double> applied, gsl::span<const double> m2p);

  std::vector<double> m_modes;       // kModes: modal coefficients of the last slopes
  std::vector<double> m_setpoint;    // kActuators: integrated setpoint in 2..51, zero elsewhere
  std::vector<double> m_antiwindup;  // kModes: correction per mode, 0 in 0 and 1
  std::vector<double> m_output;      // kActuators: scaled setpoint in 2..51, zero elsewhere
};

}  // namespace vorn::hespctlsim
