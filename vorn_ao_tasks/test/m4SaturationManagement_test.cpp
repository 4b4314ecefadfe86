// M4 saturation management against a naive double-precision reference, and its refusals.
#include "vorn/ao_tasks/m4SaturationManagement.hpp"

#include "vorn/testing/thrownText.hpp"

#include <cblas.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vorn_m4SaturationManagement_test {
namespace {

using namespace vorn::ao_tasks;
using vorn::defs::M4_CMD_SIZE;

namespace {

constexpr std::size_t n = M4_CMD_SIZE;

// A fixed seed makes the values repeat from run to run; different seeds keep the matrix, prev and
// in unrelated.
std::vector<float> Random(std::size_t size, std::uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(size);
  for (auto& x : v) x = u(rng);
  return v;
}

// P v over the first m values of v, in double precision.
std::vector<double> Positions(const std::vector<float>& p, std::size_t m, const std::vector<double>& v) {
  std::vector<double> out(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    // The matrix is row-major with m columns, so row i starts at i * m. Changing m without
    // replacing p would read the wrong coefficients.
    for (std::size_t j = 0; j < m; ++j) s += static_cast<double>(p[i * m + j]) * v[j];
    out[i] = s;
  }
  return out;
}

// Starts from 0, so an empty or all-zero vector gives 0; callers test for that before dividing.
double MaxAbs(const std::vector<double>& v) {
  double best = 0.0;
  for (double x : v) best = std::max(best, std::fabs(x));
  return best;
}

// The block's algorithm written plainly in doubles: the factor applied to the managed modes and
// the output it gives.
struct Reference {
  double factor = 1.0;
  std::vector<double> out;
};

// Delta mode scales the step from prev, absolute mode scales the command itself. Example for delta
// with one actuator at 2, a step of 4, velocity limit 2 and gap 3: sv = 0.5 would reach 4, so sg =
// (3 - 2) / (4 * 0.5) = 0.5 and the factor is 0.25, which lands on 3.
Reference Naive(const M4SaturationManagement::Config& c, const std::vector<float>& in, const std::vector<float>& prev) {
  const std::size_t m = c.managed_modes;
  std::vector<double> d(n), pr(n);
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = static_cast<double>(in[i]) - prev[i];
    pr[i] = prev[i];
  }
  const auto dp = Positions(c.m2p, m, d);
  const auto p0 = Positions(c.m2p, m, pr);
  Reference r;
  // Starting from a copy of in lets the modes from m on pass through; the loops below overwrite
  // just the first m.
  r.out.assign(in.begin(), in.end());
  if (c.delta_scaling) {
    const double a = MaxAbs(p0), b = MaxAbs(dp);
    const double sv = b == 0.0 ? 1.0 : std::min(c.threshold_velocity / b, 1.0);
    std::vector<double> p1(n);
    for (std::size_t i = 0; i < n; ++i) p1[i] = p0[i] + sv * dp[i];
    // Adds the largest position and the largest step as if they belonged to the same actuator. The
    // divisor is tested as a product because either a zero step or a zero velocity limit makes it
    // 0.
    const double sg = MaxAbs(p1) > c.threshold_gap && b * sv != 0.0 ? (c.threshold_gap - a) / (b * sv) : 1.0;
    r.factor = sg * sv;
    for (std::size_t i = 0; i < m; ++i) r.out[i] = prev[i] + r.factor * d[i];
  } else {
    // q is the commanded position, since dp was taken relative to p0. Example with one actuator
    // going from 2 to 10, velocity limit 4 and gap 5: st = 4 / 8 = 0.5, pv = 6, sv = 6 / 10 = 0.6,
    // sg = 5 / 10 = 0.5, so the factor is 0.5 and the position 5.
    std::vector<double> q(n), pv(n);
    for (std::size_t i = 0; i < n; ++i) q[i] = p0[i] + dp[i];
    const double cMax = MaxAbs(q), e = MaxAbs(dp);
    const double st = e == 0.0 ? 1.0 : std::min(c.threshold_velocity / e, 1.0);
    for (std::size_t i = 0; i < n; ++i) pv[i] = p0[i] + st * dp[i];
    const double sv = cMax == 0.0 ? 1.0 : MaxAbs(pv) / cMax;
    // Infinity drops out of the min below, so a zero command ends with factor 1.
    const double sg = cMax == 0.0 ? std::numeric_limits<double>::infinity() : c.threshold_gap / cMax;
    r.factor = std::min({1.0, sg, sv});
    for (std::size_t i = 0; i < m; ++i) r.out[i] = r.factor * in[i];
  }
  return r;
}

// Builds a new block for each call, so no positions prepared earlier can influence the result. The
// -9 fill makes an element that Work leaves unwritten fail the comparison.
std::vector<float> Saturate(const M4SaturationManagement::Config& c, const std::vector<float>& in,
                       const std::vector<float>& prev) {
  M4SaturationManagement block(c);
  std::vector<float> out(n, -9.0f);
  block.Work(std::span<const float, n>(in), std::span<const float, n>(prev), std::span<float, n>(out));
  return out;
}

// The managed modes match the reference within single-precision rounding; the others equal in.
void ExpectMatches(const std::vector<float>& out, const Reference& ref, const std::vector<float>& in, std::size_t m) {
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // The tolerance is absolute near 0 and relative for large values: a reference of 2 allows
    // 3e-4. A NaN output fails both comparisons.
    const bool ok = i < m ? std::fabs(out[i] - ref.out[i]) <= 1e-4 * (1.0 + std::fabs(ref.out[i])) : out[i] == in[i];
    // The counter advances on each mismatch, but just the first three are printed, so a wholly
    // wrong output does not flood the log.
    if (!ok && wrong++ < 3) ADD_FAILURE() << "out[" << i << "] = " << out[i] << ", reference " << ref.out[i];
  }
  EXPECT_EQ(wrong, 0u);
}

// m and p belong together: p must hold n * m values, so a test that changes m has to replace p as
// well.
struct Scene {
  std::size_t m = 8;
  std::vector<float> p = Random(n * 8, 1);
  std::vector<float> prev = Random(n, 2, 0.5f);
  std::vector<float> in = Random(n, 3, 2.0f);  // reaches beyond prev's positions

  M4SaturationManagement::Config Config(bool delta, float velocity, float gap) const {
    return {delta, static_cast<std::uint32_t>(m), p, velocity, gap};
  }
  std::vector<double> Steps() const {
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<double>(in[i]) - prev[i];
    return Positions(p, m, d);
  }
  std::vector<double> Prev() const { return Positions(p, m, std::vector<double>(prev.begin(), prev.end())); }
  std::vector<double> Commanded() const { return Positions(p, m, std::vector<double>(in.begin(), in.end())); }
};

}  // namespace

class SaturationEnv : public ::testing::Environment {
 public:
  void SetUp() override { openblas_set_num_threads(1); }
};
// Registration happens during static initialization, before the tests run. GoogleTest owns the
// environment and deletes it, so nothing here may.
[[maybe_unused]] static auto* const kEnv = ::testing::AddGlobalTestEnvironment(new SaturationEnv);

// The Part's examples; each checks the factor the example names and the whole output against the
// double-precision reference.
TEST(M4SaturationManagement, ScalesAsTheNaiveReference) {
  const Scene s;
  const double b = MaxAbs(s.Steps());
  const double a = MaxAbs(s.Prev());
  const double reached = MaxAbs(s.Commanded());  // prev's positions plus the full step
  const float huge = 1e30f;
  // The gap case puts its limit halfway between a and reached; without outward motion that limit
  // would not be crossed and the expected factor would be meaningless.
  ASSERT_GT(reached, a * 1.05) << "the scene must move the largest actuator outward";

  struct Case {
    const char* name;
    M4SaturationManagement::Config config;
    double factor;  // the example's factor on the managed modes
  };
  // The thresholds are derived from the scene, so the factors follow by hand: a limit of b / 2
  // against a step of b gives 0.5, and 2 * b gives 2, which is clamped to 1. The huge value
  // disables the other limit.
  const Case cases[] = {
      {"delta: largest step half the velocity limit, inside the gap", s.Config(true, float(2 * b), huge), 1.0},
      {"delta: largest step twice the velocity limit", s.Config(true, float(b / 2), huge), 0.5},
      {"delta: the limited step would cross the gap", s.Config(true, huge, float((a + reached) / 2)),
       ((a + reached) / 2 - a) / b},
      {"absolute: largest position twice the gap", s.Config(false, huge, float(reached / 2)), 0.5},
      {"absolute: inside both limits", s.Config(false, huge, huge), 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ref = Naive(c.config, s.in, s.prev);
    // Checks the reference against the hand-derived factor first, so that the block is not
    // compared with a reference that took another branch. The tolerance covers the thresholds'
    // rounding to float.
    EXPECT_NEAR(ref.factor, c.factor, 1e-5);
    const auto out = Saturate(c.config, s.in, s.prev);
    ExpectMatches(out, ref, s.in, s.m);
    // Exact equality is stricter than the tolerance above: in single precision prev + (in - prev)
    // need not give in back.
    if (c.factor == 1.0) {
      EXPECT_EQ(out, s.in) << "a factor of 1 must leave the command as it is";
    }
  }
}

TEST(M4SaturationManagement, AZeroAbsoluteCommandPassesUnchanged) {
  const Scene s;
  const std::vector<float> zero(n, 0.0f);
  // With a zero command and both limits 0, the gap and velocity quotients would be 0 / 0; a
  // resulting NaN would fail this comparison.
  EXPECT_EQ(Saturate(s.Config(false, 0.0f, 0.0f), zero, s.prev), zero);
}

TEST(M4SaturationManagement, WithOneManagedModeOnlyTheFirstValueChanges) {
  Scene s;
  s.m = 1;
  s.p = Random(n, 4);
  for (const bool delta : {true, false}) {
    SCOPED_TRACE(delta ? "delta" : "absolute");
    const auto config = s.Config(delta, 0.01f, 0.01f);
    const auto out = Saturate(config, s.in, s.prev);
    // Guards against an empty check: at factor 1 the remaining expectations would hold without any
    // scaling.
    EXPECT_NE(out[0], s.in[0]) << "the limits were meant to act";
    EXPECT_TRUE(std::equal(out.begin() + 1, out.end(), s.in.begin() + 1));
    ExpectMatches(out, Naive(config, s.in, s.prev), s.in, 1);
  }
}

// With no step to scale (the managed modes equal prev, so every actuator step is 0) while prev
// already lies beyond the gap limit, the gap factor's quotient has a zero divisor: the command
// passes at factor 1 and stays finite. The same holds with a velocity limit of 0.
TEST(M4SaturationManagement, DeltaScalingHoldsFactorOneWhenTheGapDivisorIsZero) {
  const Scene s;
  std::vector<float> in = s.in;
  std::copy_n(s.prev.begin(), s.m, in.begin());  // no managed-mode change: dp = 0
  // A quarter of prev's largest position puts prev beyond the gap from the start, so the gap
  // branch is reached even without a step.
  const float gap = static_cast<float>(MaxAbs(s.Prev()) / 4);
  struct Case {
    const char* name;
    std::vector<float> in;
    float velocity;
    std::vector<float> want;
  };
  std::vector<float> frozen = s.in;
  std::copy_n(s.prev.begin(), s.m, frozen.begin());  // velocity 0: the managed modes stay at prev
  // In the second case the gap factor is 1 but the velocity factor is 0, so their product is 0 and
  // the managed modes stay at prev. Unguarded, the quotient would be infinite and multiplying it
  // by 0 would give NaN.
  const Case cases[] = {
      {"no step", in, 1e30f, in},
      {"velocity limit 0", s.in, 0.0f, frozen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = Saturate(s.Config(true, c.velocity, gap), c.in, s.prev);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_EQ(out, c.want);
  }
}

TEST(M4SaturationManagement, RefusesAWrongMatrixModeCountOrThreshold) {
  const std::vector<float> p100(n * 100, 0.0f);
  // Zero is an accepted threshold, although the error text speaks of a positive value.
  EXPECT_NO_THROW(M4SaturationManagement({true, 100, p100, 0.0f, 0.0f}));
  struct Case {
    const char* name;
    M4SaturationManagement::Config config;
    const char* error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The NaN rows matter because NaN < 0 is false, so a plain negative test would let them in. With
  // 0 modes the empty matrix has the matching size 0, so the mode count needs its own check; the
  // 5353 row also requires that check to come before the one on matrix size.
  const Case cases[] = {
      {"matrix for 100 modes, 99 managed", {true, 99, p100, 1.0f, 1.0f},
       "M4SaturationManagement: ERROR: Wrong size of the M2P projection matrix, size = 535200, but should be 5352 x "
       "99 = 529848"},
      {"negative velocity", {true, 100, p100, -0.1f, 1.0f},
       "M4SaturationManagement: ERROR: Wrong 'delta_threshold', must be a positive value."},
      {"negative gap", {false, 100, p100, 1.0f, -0.1f},
       "M4SaturationManagement: ERROR: Wrong 'gap_threshold', must be a positive value."},
      {"NaN velocity", {true, 100, p100, nan, 1.0f},
       "M4SaturationManagement: ERROR: Wrong 'delta_threshold', must be a positive value."},
      {"NaN gap", {true, 100, p100, 1.0f, nan},
       "M4SaturationManagement: ERROR: Wrong 'gap_threshold', must be a positive value."},
      {"no managed mode", {true, 0, {}, 1.0f, 1.0f},
       "M4SaturationManagement: ERROR: Wrong 'managed_modes' value = 0, must lie in 1 to 5352"},
      {"more modes than the command", {true, 5353, {}, 1.0f, 1.0f},
       "M4SaturationManagement: ERROR: Wrong 'managed_modes' value = 5353, must lie in 1 to 5352"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { M4SaturationManagement block(c.config); }), c.error);
  }
}

// Positions of prev computed ahead are used only for that very prev: the output is bit for bit the
// one computed from scratch, whether the prepared prev is the one Work gets or another.
TEST(M4SaturationManagement, PositionsComputedAheadGiveTheSameCommand) {
  const Scene s;
  const auto otherPrev = Random(n, 9, 0.5f);
  for (const bool delta : {true, false}) {
    SCOPED_TRACE(delta ? "delta" : "absolute");
    const auto config = s.Config(delta, 0.05f, 3.0f);
    const auto fresh = Saturate(config, s.in, s.prev);
    // The second pass prepares positions for a prev that Work does not receive; using them anyway
    // would change the output.
    for (const auto* prepared : {&s.prev, &otherPrev}) {
      M4SaturationManagement block(config);
      block.UpdatePrevious(std::span<const float, n>(*prepared));
      std::vector<float> out(n);
      block.Work(std::span<const float, n>(s.in), std::span<const float, n>(s.prev), std::span<float, n>(out));
      // Compared without tolerance, so preparing ahead must round exactly as computing inside Work
      // does.
      EXPECT_EQ(out, fresh) << (prepared == &s.prev ? "prepared for this prev" : "prepared for another prev");
    }
  }
}

}  // namespace
}  // namespace vorn_m4SaturationManagement_test
