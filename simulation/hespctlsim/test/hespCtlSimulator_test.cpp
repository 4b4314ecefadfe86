/*
 * Drives HespCtlSimulator through its control round and checks the numbers, the limits and the
 * refusals. A round has a fixed order: ApplyControlMatrix fills the modes, ComputeAntiwindup
 * compares what was applied with the old setpoint, ComputeSetpoint integrates both, and
 * GapVelocityManagement scales the result into the output. The stages hand over through public
 * vectors, which tests also write directly to reach states that normal rounds would not give.
 * SimResources must exist before a simulator is constructed, as the base class loads its matrices
 * from the files.
 */
#include "vorn/hespctlsim/hespCtlSimulator.hpp"

#include "simFixtures.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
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

// Written out here, so the sizes are checked against the number itself and not against the class's
// own constant.
constexpr std::size_t kActuators = 5352;

// Values stay within -1..1, and another phase gives another set, so successive rounds differ.
std::vector<double> Slopes(double phase) {
  std::vector<double> s(kSlopes);
  for (std::size_t i = 0; i < kSlopes; ++i) s[i] = std::sin(0.05 * double(i) + phase);
  return s;
}

// Every entry set, also those the controller must leave alone (modes 0 and 1, entries past 51).
std::vector<double> Applied(double scale) {
  std::vector<double> a(kActuators);
  // The factor runs from 1.0 to 1.096 and differs between neighbours, so an entry read from the
  // wrong index shows. A scale of 0 gives a vector of zeros.
  for (std::size_t i = 0; i < kActuators; ++i) a[i] = scale * (1.0 + 0.001 * double(i % 97));
  return a;
}

// Actuator a (0..49) follows mode a + 2 alone; the other actuators follow nothing.
std::vector<double> OneModePerActuator() {
  std::vector<double> m2p(kActuators * kModes, 0.0);
  // Rows are 52 values long: actuator 0 has its 1.0 at index 2, actuator 1 at 52 + 3 = 55,
  // actuator 49 at 49 * 52 + 51 = 2599.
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
    // A plain sum over the fixture's copy of the matrix, independent of the BLAS call under test.
    for (std::size_t s = 0; s < kSlopes; ++s) want += res.cm[m * kSlopes + s] * slopes[s];
    // Not compared exactly, since BLAS may add the products in another order and round
    // differently.
    EXPECT_NEAR(sim.m_modes[m], want, 1e-12) << "mode " << m;
  }
  const auto modes = sim.m_modes;
  // One slope short of 1214; the modes of the accepted call must survive the refusal.
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { sim.ApplyControlMatrix(std::vector<double>(1213, 1.0)); }),
            "HespCtlSimulator::ApplyControlMatrix: incompatible arguments");
  EXPECT_EQ(sim.m_modes, modes);
}

TEST(HespCtlSimulator, TheSetpointIntegratesTheModesWithTheAntiwindupCorrection) {
  SimResources res;
  HespCtlSimulator sim;
  // A second integrator kept by the test, starting from zero as the constructor does.
  std::vector<double> want(kModes, 0.0);
  for (int step = 0; step < 5; ++step) {
    SCOPED_TRACE(step);
    sim.ApplyControlMatrix(Slopes(step));
    // The mirror lags: it applied 80 % of the setpoint (and something in every entry).
    auto applied = Applied(1e-3);
    // Taken from the setpoint of the round before, because ComputeSetpoint has not run yet in this
    // one. Entries 0, 1 and those past 51 keep the values from Applied.
    for (std::size_t k = 2; k < kModes; ++k) applied[k] = 0.8 * sim.m_setpoint[k];
    sim.ComputeAntiwindup(applied);
    for (std::size_t k = 2; k < kModes; ++k) {
      // want[k] still holds the old setpoint here; it must be read before the next statement
      // replaces it.
      EXPECT_EQ(sim.m_antiwindup[k], applied[k] - want[k]);
      // On paper this is applied - 0.9 * mode, but the long form keeps the grouping of
      // ComputeSetpoint. The shortened form could round differently and break the exact comparison
      // below.
      want[k] = (want[k] + (applied[k] - want[k])) - 0.9 * sim.m_modes[k];
    }
    sim.ComputeSetpoint();
    for (std::size_t k = 2; k < kModes; ++k) EXPECT_EQ(sim.m_setpoint[k], want[k]) << "mode " << k;
  }
  // 52 values would cover every entry the method reads, yet the full actuator length of 5352 is
  // demanded.
  EXPECT_EQ(ThrownText<std::invalid_argument>([&] { sim.ComputeAntiwindup(std::vector<double>(52, 0.0)); }),
            "HespCtlSimulator::ComputeAntiwindup: incompatible arguments");
}

TEST(HespCtlSimulator, ModesZeroAndOneAndEntriesPastTheModesStayZero) {
  SimResources res;
  HespCtlSimulator sim;
  const auto m2p = OneModePerActuator();
  for (int step = 0; step < 4; ++step) {
    sim.ApplyControlMatrix(Slopes(step));
    // From the second step on the applied entries 0 and 1 are not zero, so a controller that took
    // them in would fail the checks below.
    sim.ComputeAntiwindup(Applied(1e-6 * step));
    sim.ComputeSetpoint();
    sim.GapVelocityManagement(Applied(1e-6 * step), m2p);
  }
  for (const auto* v : {&sim.m_setpoint, &sim.m_antiwindup, &sim.m_output}) {
    EXPECT_EQ((*v)[0], 0.0);
    EXPECT_EQ((*v)[1], 0.0);
  }
  // ASSERT stops at the first wrong entry instead of reporting up to 5300 of them.
  for (std::size_t k = kModes; k < kActuators; ++k) {
    ASSERT_EQ(sim.m_setpoint[k], 0.0) << k;
    ASSERT_EQ(sim.m_output[k], 0.0) << k;
  }
  // Guards the zero checks above: they would also pass if the controller had produced nothing at
  // all.
  EXPECT_NE(sim.m_output[2], 0.0);
}

// With actuator a following mode a + 2 alone, step[a] = setpoint[a+2] - applied[a+2] and the new
// position of actuator a is setpoint[a+2].
TEST(HespCtlSimulator, TheOutputIsTheSetpointScaledToTheStepAndPositionLimits) {
  // `make` fills the setpoint and the applied vector, both zero before; `scale` is the expected
  // ratio of output to setpoint.
  struct Case {
    const char* name;
    std::function<void(std::vector<double>& setpoint, std::vector<double>& applied)> make;
    double scale;
  };
  const Case cases[] = {
      {"setpoint and applied zero: nothing to scale", [](auto&, auto&) {}, 1.0},
      {"no step, positions within 1e-4",
       [](auto& s, auto& a) {
         // The largest position is 1e-4 * 51 / 52, about 9.8e-5, just under the limit, and with
         // setpoint equal to applied there is no step.
         for (std::size_t k = 2; k < kModes; ++k) s[k] = a[k] = 1e-4 * double(k) / double(kModes);
       },
       1.0},
      {"no step, largest position 2e-4",
       [](auto& s, auto& a) {
         for (std::size_t k = 2; k < kModes; ++k) s[k] = a[k] = 1e-6;
         // The position limit gives 1e-4 / 2e-4 = 0.5. The negative sign matters: without the
         // absolute value the largest position would be 1e-6 and nothing would be scaled.
         s[10] = a[10] = -2e-4;
       },
       0.5},
      {"step of -3e-5 on actuator 0 from rest",
       [](auto& s, auto&) {
         for (std::size_t k = 2; k < kModes; ++k) s[k] = 1e-6;
         // From rest the step equals the position, 3e-5. The step ratio is 1e-5 / 3e-5 = 1/3; cut
         // to it, the largest position is 1e-5, and 1e-5 / 3e-5 gives 1/3 again. The position
         // limit asks for no cut, so the smaller factor 1/3 wins.
         s[2] = -3e-5;
       },
       1.0 / 3.0},
      {"largest position 2e-4, steps below 1e-5",
       [](auto& s, auto& a) {
         for (std::size_t k = 2; k < kModes; ++k) s[k] = a[k] = 1e-5;
         // The step is 5e-6, under the limit of 1e-5, so the step rule leaves the factor at 1 and
         // the position rule alone gives 1e-4 / 2e-4 = 0.5.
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
    // Writes the setpoint member directly, so the case does not depend on the integrator.
    c.make(sim.m_setpoint, applied);
    sim.GapVelocityManagement(applied, m2p);
    for (std::size_t k = 2; k < kModes; ++k) {
      // The tolerance is relative to the setpoint; where that is zero, the output has to be
      // exactly zero.
      EXPECT_NEAR(sim.m_output[k], c.scale * sim.m_setpoint[k], 1e-12 * std::abs(sim.m_setpoint[k])) << "mode " << k;
    }
  }
}

TEST(HespCtlSimulator, GapVelocityManagementRefusesWrongLengthsAndChangesNothing) {
  SimResources res;
  HespCtlSimulator sim;
  const auto m2p = OneModePerActuator();
  // Gives a step and a position of 1e-5 on actuator 1, which is at the step limit and not over it,
  // so the output holds 1e-5 in mode 3. A refused call that cleared the output would be noticed.
  sim.m_setpoint[3] = 1e-5;
  sim.GapVelocityManagement(std::vector<double>(kActuators, 0.0), m2p);
  const auto output = sim.m_output;
  struct Case {
    const char* name;
    std::size_t applied;
    std::size_t m2p;
  };
  // Each case is one value short in one argument while the other has its right length.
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


// What the controller cannot compute is refused with the argument (or member) and the value, and
// the refused call changes no member: an inf or NaN never reaches the integrator.
TEST(HespCtlSimulator, RefusesWhatItCannotComputeAndChangesNothing) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  using Sim = HespCtlSimulator;
  struct Case {
    const char* name;
    std::function<void(Sim&)> prepare;  // members a user wrote
    std::function<void(Sim&)> call;
    bool range;  // std::range_error, else std::invalid_argument
    std::string want;
  };
  // Starts from a sound set, so the one replaced value is the cause of the refusal.
  const auto slopesWith = [](std::size_t i, double v) {
    auto s = Slopes(0.0);
    s[i] = v;
    return s;
  };
  const auto appliedWith = [](std::size_t i, double v) {
    auto a = Applied(1e-6);
    a[i] = v;
    return a;
  };
  const auto m2p = OneModePerActuator();
  const auto none = [](Sim&) {};
  // Index 3647 is 3 * 1214 + 5. The matrix of 1e306 sums to about 1.2e309, past the double limit
  // of about 1.8e308, though each factor is finite. An inf in applied[0] counts for
  // GapVelocityManagement, which multiplies applied[0..51] for the positions, while
  // ComputeAntiwindup reads from mode 2 on. A NaN in setpoint[9] is reported at actuator 0, which
  // does not follow mode 9, because 0 * NaN is NaN and so spreads to every row of the product.
  const Case cases[] = {
      {"one NaN among the 1214 slopes", none, [&](Sim& s) { s.ApplyControlMatrix(slopesWith(1213, nan)); }, false,
       "HespCtlSimulator::ApplyControlMatrix: slopes[1213] must be finite, got: nan"},
      {"a slope of +inf", none, [&](Sim& s) { s.ApplyControlMatrix(slopesWith(17, inf)); }, false,
       "HespCtlSimulator::ApplyControlMatrix: slopes[17] must be finite, got: inf"},
      {"a control matrix (public) holding inf", [](Sim& s) { s.m_cm[3 * kSlopes + 5] = inf; },
       [&](Sim& s) { s.ApplyControlMatrix(Slopes(1.0)); }, false,
       "HespCtlSimulator::ApplyControlMatrix: the control matrix holds inf in row 3, column 5 (m_cm[3647]), expected "
       "finite values; it gives mode 3 = inf"},
      {"a control matrix (public) holding NaN", [](Sim& s) { s.m_cm[1213] = nan; },
       [&](Sim& s) { s.ApplyControlMatrix(Slopes(0.0)); }, false,
       "HespCtlSimulator::ApplyControlMatrix: the control matrix holds nan in row 0, column 1213 (m_cm[1213]), "
       "expected finite values; it gives mode 0 = nan"},
      {"finite slopes and matrix giving a mode beyond the double range",
       [](Sim& s) { std::fill(s.m_cm.begin(), s.m_cm.end(), 1e306); },
       [&](Sim& s) { s.ApplyControlMatrix(std::vector<double>(kSlopes, 1.0)); }, false,
       "HespCtlSimulator::ApplyControlMatrix: the slopes give mode 0 = inf, which is not finite"},
      {"a control matrix (public) of another size", [](Sim& s) { s.m_cm.resize(kSlopes); },
       [&](Sim& s) { s.ApplyControlMatrix(Slopes(0.0)); }, false,
       "HespCtlSimulator::ApplyControlMatrix: incompatible configuration: the control matrix holds 1214 values, "
       "expected 63128 (52 rows of 1214)"},
      {"an applied value of +inf", none, [&](Sim& s) { s.ComputeAntiwindup(appliedWith(5, inf)); }, false,
       "HespCtlSimulator::ComputeAntiwindup: applied[5] must be finite, got: inf"},
      {"a correction beyond the double range", [](Sim& s) { s.m_setpoint[3] = -1e308; },
       [&](Sim& s) { s.ComputeAntiwindup(appliedWith(3, 1e308)); }, false,
       "HespCtlSimulator::ComputeAntiwindup: applied[3] = 1e+308 against the setpoint -1e+308 gives the correction "
       "inf, which is not finite"},
      {"a setpoint beyond the double range",
       [](Sim& s) {
         // The sum of 2e308 overflows before the modal term is subtracted; the mode is set to 0 to
         // make the printed text predictable.
         s.m_setpoint[4] = 1e308;
         s.m_antiwindup[4] = 1e308;
         s.m_modes[4] = 0.0;
       },
       [](Sim& s) { s.ComputeSetpoint(); }, true,
       "HespCtlSimulator::ComputeSetpoint: mode 4 would become inf (setpoint 1e+308, anti-windup 1e+308, modal "
       "coefficient 0), which is not finite"},
      {"a modal coefficient (public) of NaN",
       [](Sim& s) {
         s.m_modes[7] = nan;
         // The rounds before have left values here, and the message prints both, so they are set
         // to a known 0.
         s.m_setpoint[7] = s.m_antiwindup[7] = 0.0;
       },
       [](Sim& s) { s.ComputeSetpoint(); }, true,
       "HespCtlSimulator::ComputeSetpoint: mode 7 would become nan (setpoint 0, anti-windup 0, modal coefficient "
       "nan), which is not finite"},
      {"an applied position of +inf", none, [&](Sim& s) { s.GapVelocityManagement(appliedWith(0, inf), m2p); }, false,
       "HespCtlSimulator::GapVelocityManagement: applied[0] must be finite, got: inf"},
      {"a NaN in the mode-to-actuator matrix", none,
       [&](Sim& s) {
         // A copy, since the shared matrix serves the other cases too.
         auto m = m2p;
         // Index 100 is row 1, column 48: the check covers the whole matrix and names the flat
         // index.
         m[100] = nan;
         s.GapVelocityManagement(Applied(1e-6), m);
       },
       false, "HespCtlSimulator::GapVelocityManagement: m2p[100] must be finite, got: nan"},
      {"steps beyond the double range", none,
       [&](Sim& s) { s.GapVelocityManagement(Applied(1e300), std::vector<double>(m2p.size(), 1e10)); }, false,
       "HespCtlSimulator::GapVelocityManagement: the setpoint, applied and m2p give actuator 0 the step -inf, which "
       "is not finite"},
      {"a setpoint (public) of NaN", [](Sim& s) { s.m_setpoint[9] = nan; },
       [&](Sim& s) { s.GapVelocityManagement(Applied(0.0), m2p); }, false,
       "HespCtlSimulator::GapVelocityManagement: the setpoint, applied and m2p give actuator 0 the step nan, which "
       "is not finite"},
  };
  // One fixture is enough for the whole table, as the cases change members of the simulator and
  // not the files.
  SimResources res;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    // Every member away from zero, as after a few rounds.
    sim.ApplyControlMatrix(Slopes(0.5));
    sim.ComputeAntiwindup(Applied(1e-6));
    sim.ComputeSetpoint();
    sim.GapVelocityManagement(Applied(1e-6), m2p);
    // Must follow the round above, which would overwrite the members prepared here.
    c.prepare(sim);
    // Taken after `prepare`, so the comparison shows what the refused call changed and not what
    // the case itself wrote.
    const Sim before = sim;
    const std::string text = c.range ? ThrownText<std::range_error>([&] { c.call(sim); })
                                     : ThrownText<std::invalid_argument>([&] { c.call(sim); });
    EXPECT_EQ(text, c.want);
    // Compared as bits: a member a case set to NaN is unequal to itself.
    const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
      // memcmp is given a length in bytes, and the sizes are compared first so that it does not
      // read past the shorter vector.
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0;
    };
    EXPECT_TRUE(same(sim.m_modes, before.m_modes));
    EXPECT_TRUE(same(sim.m_antiwindup, before.m_antiwindup));
    EXPECT_TRUE(same(sim.m_setpoint, before.m_setpoint));
    EXPECT_TRUE(same(sim.m_output, before.m_output));
  }
}

// One slope set holding NaN among sound ones: refused, and the rounds after it give what they give
// to a controller that never saw it (before, one NaN left every mode NaN for good).
TEST(HespCtlSimulator, ARefusedSlopeSetLeavesTheIntegratorAsIfItHadNeverCome) {
  SimResources res;
  // Both start from the same files and get the same accepted slopes; the refused set in `sim` is
  // the one difference.
  HespCtlSimulator sim, reference;
  const auto m2p = OneModePerActuator();
  const auto round = [&](HespCtlSimulator& s, const std::vector<double>& slopes) {
    s.ApplyControlMatrix(slopes);
    auto applied = Applied(0.0);
    // 80 % of the setpoint from the round before, computed from the simulator's own state, so a
    // deviation in one round would carry on into the next.
    for (std::size_t k = 2; k < kModes; ++k) applied[k] = 0.8 * s.m_setpoint[k];
    s.ComputeAntiwindup(applied);
    s.ComputeSetpoint();
    s.GapVelocityManagement(applied, m2p);
  };
  auto poisoned = Slopes(1.0);
  poisoned[600] = std::numeric_limits<double>::quiet_NaN();
  for (int step = 0; step < 6; ++step) {
    SCOPED_TRACE(step);
    // Two rounds have gone by, so the setpoint is no longer zero when the refused set arrives. The
    // sound slopes of the same step follow it.
    if (step == 2) {
      EXPECT_THROW(sim.ApplyControlMatrix(poisoned), std::invalid_argument);
    }
    // The last two rounds have zero slopes, so the modes are zero and the setpoint shrinks to
    // about 0.8 of itself per round. What remains comes from the integrator's memory, where a
    // trace of the refused set would show.
    const auto slopes = step >= 4 ? std::vector<double>(kSlopes, 0.0) : Slopes(step);
    round(sim, slopes);
    round(reference, slopes);
    // Exact equality also catches NaN, which is unequal to itself.
    EXPECT_EQ(sim.m_setpoint, reference.m_setpoint);
    EXPECT_EQ(sim.m_output, reference.m_output);
    for (std::size_t k = 0; k < kModes; ++k) ASSERT_TRUE(std::isfinite(sim.m_output[k])) << "mode " << k;
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_hespCtlSimulator_test
