#include "vorn/hespctlsim/hespCtlSimulator.hpp"

#include "simFixtures.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace vorn_hespCtlSimulator_test {
namespace {

namespace {

using vorn::hespctlsim::HespCtlSimulator;
using vorn::simulation::testing::kModes;
using vorn::simulation::testing::kSlopes;
using vorn::simulation::testing::SimResources;
using vorn::testing::ThrownText;

constexpr std::size_t kActuators = 5352;

std::vector<double> Slopes(double phase) {
  std::vector<double> s(kSlopes);
  for (std::size_t i = 0; i < kSlopes; ++i) s[i] = std::sin(0.05 * double(i) + phase);
  return s;
}

// Every entry set, also those the controller must leave alone (modes 0 and 1, entries past 51).
std::vector<double> Applied(double scale) {
  std::vector<double> a(kActuators);
  for (std::size_t i = 0; i < kActuators; ++i) a[i] = scale * (1.0 + 0.001 * double(i % 97));
  return a;
}

// Actuator a (0..49) follows mode a + 2 alone; the other actuators follow nothing.
std::vector<double> OneModePerActuator() {
  std::vector<double> m2p(kActuators * kModes, 0.0);
  for (std::size_t a = 0; a < kModes - 2; ++a) m2p[a * kModes + a + 2] = 1.0;
  return m2p;
}

TEST(HespCtlSimulator, ModesAreTheControlMatrixTimesTheSlopes) {
  SimResources res;
  HespCtlSimulator sim;
  const auto slopes = Slopes(0.3);
  sim.ApplyControlMatrix(slopes);
  for (std::size_t m = 0; m < kModes; ++m) {
    double want = 0.0;
    for (std::size_t s = 0; s < kSlopes; ++s) want += res.cm[m * kSlopes + s] * slopes[s];
    EXPECT_NEAR(sim.m_modes[m], want, 1e-12) << "mode " << m;
  }
  const auto modes = sim.m_modes;
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { sim.ApplyControlMatrix(std::vector<double>(1213, 1.0)); }),
            "HespCtlSimulator::ApplyControlMatrix: incompatible arguments");
  EXPECT_EQ(sim.m_modes, modes);
}

TEST(HespCtlSimulator, TheSetpointIntegratesTheModesWithTheAntiwindupCorrection) {
  SimResources res;
  HespCtlSimulator sim;
  std::vector<double> want(kModes, 0.0);
  for (int step = 0; step < 5; ++step) {
    SCOPED_TRACE(step);
    sim.ApplyControlMatrix(Slopes(step));
    // The mirror lags: it applied 80 % of the setpoint (and something in every entry).
    auto applied = Applied(1e-3);
    for (std::size_t k = 2; k < kModes; ++k) applied[k] = 0.8 * sim.m_setpoint[k];
    sim.ComputeAntiwindup(applied);
    for (std::size_t k = 2; k < kModes; ++k) {
      EXPECT_EQ(sim.m_antiwindup[k], applied[k] - want[k]);
      want[k] = (want[k] + (applied[k] - want[k])) - 0.9 * sim.m_modes[k];
    }
    sim.ComputeSetpoint();
    for (std::size_t k = 2; k < kModes; ++k) EXPECT_EQ(sim.m_setpoint[k], want[k]) << "mode " << k;
  }
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { sim.ComputeAntiwindup(std::vector<double>(52, 0.0)); }),
            "HespCtlSimulator::ComputeAntiwindup: incompatible arguments");
}

TEST(HespCtlSimulator, ModesZeroAndOneAndEntriesPastTheModesStayZero) {
  SimResources res;
  HespCtlSimulator sim;
  const auto m2p = OneModePerActuator();
  for (int step = 0; step < 4; ++step) {
    sim.ApplyControlMatrix(Slopes(step));
    sim.ComputeAntiwindup(Applied(1e-6 * step));
    sim.ComputeSetpoint();
    sim.GapVelocityManagement(Applied(1e-6 * step), m2p);
  }
  for (const auto* v : {&sim.m_setpoint, &sim.m_antiwindup, &sim.m_output}) {
    EXPECT_EQ((*v)[0], 0.0);
    EXPECT_EQ((*v)[1], 0.0);
  }
  for (std::size_t k = kModes; k < kActuators; ++k) {
    ASSERT_EQ(sim.m_setpoint[k], 0.0) << k;
    ASSERT_EQ(sim.m_output[k], 0.0) << k;
  }
  EXPECT_NE(sim.m_output[2], 0.0);
}

// With actuator a following mode a + 2 alone, step[a] = setpoint[a+2] - applied[a+2] and the new
// position of actuator a is setpoint[a+2].
TEST(HespCtlSimulator, TheOutputIsTheSetpointScaledToTheStepAndPositionLimits) {
  struct Case {
    const char* name;
    std::function<void(std::vector<double>& setpoint, std::vector<double>& applied)> make;
    double scale;
  };
  const Case cases[] = {
      {"setpoint and applied zero: nothing to scale", [](auto&, auto&) {}, 1.0},
      {"no step, positions within 1e-4",
       [](auto& s, auto& a) {
         for (std::size_t k = 2; k < kModes; ++k) s[k] = a[k] = 1e-4 * double(k) / double(kModes);
       },
       1.0},
      {"no step, largest position 2e-4",
       [](auto& s, auto& a) {
         for (std::size_t k = 2; k < kModes; ++k) s[k] = a[k] = 1e-6;
         s[10] = a[10] = -2e-4;
       },
       0.5},
      {"step of -3e-5 on actuator 0 from rest",
       [](auto& s, auto&) {
         for (std::size_t k = 2; k < kModes; ++k) s[k] = 1e-6;
         s[2] = -3e-5;
       },
       1.0 / 3.0},
      {"largest position 2e-4, steps below 1e-5",
       [](auto& s, auto& a) {
         for (std::size_t k = 2; k < kModes; ++k) s[k] = a[k] = 1e-5;
         a[5] = 2e-4 - 5e-6;
         s[5] = 2e-4;
       },
       0.5},
  };
  const auto m2p = OneModePerActuator();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimResources res;
    HespCtlSimulator sim;
    std::vector<double> applied(kActuators, 0.0);
    c.make(sim.m_setpoint, applied);
    sim.GapVelocityManagement(applied, m2p);
    for (std::size_t k = 2; k < kModes; ++k) {
      EXPECT_NEAR(sim.m_output[k], c.scale * sim.m_setpoint[k], 1e-12 * std::abs(sim.m_setpoint[k])) << "mode " << k;
    }
  }
}

TEST(HespCtlSimulator, GapVelocityManagementRefusesWrongLengthsAndChangesNothing) {
  SimResources res;
  HespCtlSimulator sim;
  const auto m2p = OneModePerActuator();
  sim.m_setpoint[3] = 1e-5;
  sim.GapVelocityManagement(std::vector<double>(kActuators, 0.0), m2p);
  const auto output = sim.m_output;
  struct Case {
    const char* name;
    std::size_t applied;
    std::size_t m2p;
  };
  const Case cases[] = {{"applied 5351", kActuators - 1, m2p.size()}, {"m2p 278303", kActuators, m2p.size() - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> applied(c.applied, 1.0);
    EXPECT_EQ(ThrownText<std::invalid_argument>(
                  [&] { sim.GapVelocityManagement(applied, gsl::span<const double>(m2p.data(), c.m2p)); }),
              "HespCtlSimulator::GapVelocityManagement: incompatible arguments");
    EXPECT_EQ(sim.m_output, output);
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_hespCtlSimulator_test
