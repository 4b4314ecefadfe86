/*
 * Checks a discrete state-space filter against hand-computed outputs and end states. For each
 * input the filter outputs y = C x + D u from the current state and then moves on to x = A x + B
 * u. Check feeds one case through channel 0 and compares each output and the final state, while
 * channel 1 stays at zero. The last test covers inputs that arrive without the output being taken.
 */
#include "vorn/signal_processing/stateSpaceFilter.hpp"

#include "testRecords.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn_stateSpaceFilter_test {
namespace {

using namespace vorn::signal_processing;
using namespace vorn::signal_processing::testing;
using namespace std::chrono_literals;

namespace {

// One table row for a filter with N states, one input and one output. inputs and outputs must have
// equal length, as each input gives one output.
template <std::size_t N>
struct FilterCase {
  const char* name;
  // Stored row by row: row r, column k is at r * N + k.
  std::array<double, N * N> a;
  std::array<double, N> b;
  std::array<double, N> c;
  double d;
  bool initializeState;
  std::vector<float> inputs;
  std::vector<float> outputs;
  // The state after the last input has been applied, so one step beyond the last output.
  std::array<double, N> finalState;
};

// Runs the inputs through channel 0 (channel 1 held at 0), taking each output.
template <std::size_t N>
void Check(const FilterCase<N>& fc) {
  SCOPED_TRACE(fc.name);
  const std::array<double, 1> d{fc.d};
  StateSpaceFilter<TwoChannel, TwoChannelAccessor, N, 1, 1> f(fc.a, fc.b, fc.c, d, fc.initializeState);
  EXPECT_FALSE(f.HasSamples());
  EXPECT_FALSE(f.GetSample().has_value());
  ASSERT_EQ(fc.inputs.size(), fc.outputs.size());
  for (std::size_t i = 0; i < fc.inputs.size(); ++i) {
    SCOPED_TRACE(i);
    f.AddSample(MakeTwo(std::chrono::milliseconds(i), static_cast<std::uint32_t>(100 + i), fc.inputs[i], 0));
    ASSERT_TRUE(f.HasSamples());
    const auto out = f.GetSample();
    ASSERT_TRUE(out.has_value());
    EXPECT_FLOAT_EQ(out->value[0], fc.outputs[i]);
    EXPECT_EQ(out->value[1], 0.0f) << "a constant 0 on the other channel stays 0";
    EXPECT_EQ(out->timestamp, At(std::chrono::milliseconds(i)));
    // The filter keeps the input's id and does not number its outputs itself.
    EXPECT_EQ(out->sample_id, 100 + i);
    EXPECT_FALSE(f.HasSamples());
  }
  const auto state = f.GetState(0);
  for (std::size_t i = 0; i < N; ++i) EXPECT_DOUBLE_EQ(state[i], fc.finalState[i]);
  // Exact zero is expected even in the seeded cases, since channel 1 is seeded from its own first
  // input, 0.
  for (double x : f.GetState(1)) EXPECT_EQ(x, 0.0);
}

}  // namespace

TEST(StateSpaceFilter, FirstOrder) {
  // Low-pass seeded at 2: y = 2 and x = 1 + 1 = 2, then y = 2 and x = 1 + 2 = 3. In the last case
  // x runs 0, 1, 2, 3 and y = 2 * x + 0.5 gives 0.5, 2.5, 4.5.
  const FilterCase<1> cases[] = {
      {"low-pass seeded with its first input", {0.5}, {0.5}, {1}, 0, true, {2, 4}, {2, 2}, {3}},
      {"low-pass from the zero state", {0.5}, {0.5}, {1}, 0, false, {2, 4}, {0, 1}, {2.5}},
      {"pure feed-through, seeded", {0}, {0}, {0}, 1, true, {1.5f, -2, 7}, {1.5f, -2, 7}, {0}},
      {"pure feed-through, zero state", {0}, {0}, {0}, 1, false, {1.5f, -2, 7}, {1.5f, -2, 7}, {0}},
      {"output and feed-through add", {1}, {1}, {2}, 0.5, false, {1, 1, 1}, {0.5f, 2.5f, 4.5f}, {3}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(StateSpaceFilter, SecondOrderTakesAByRows) {
  // The new state must be computed entirely from the old one: overwriting x1 first would turn the
  // delay into 0, 1, 2. Coupled states: input 1 gives y = 0.5 and x = (1, 2); input 0 then gives y
  // = 1 + 2 = 3 and x = (0.5 + 0.5, -1).
  const FilterCase<2> cases[] = {
      // A two-sample delay: a filter that took A column by column would output 0 throughout.
      {"delay of two samples", {0, 0, 1, 0}, {1, 0}, {0, 1}, 0, false, {1, 2, 3}, {0, 0, 1}, {3, 2}},
      {"the flag leaves a second-order filter at the zero state", {0, 0, 1, 0}, {1, 0}, {0, 1}, 0, true, {1, 2, 3},
       {0, 0, 1}, {3, 2}},
      {"coupled states", {0.5, 0.25, -1, 0}, {1, 2}, {1, 1}, 0.5, false, {1, 0}, {0.5f, 3}, {1, -1}},
  };
  for (const auto& c : cases) Check(c);
}

TEST(StateSpaceFilter, ChannelsAreIndependentAndEveryInputAdvancesTheState) {
  const std::array<double, 1> a{0.5}, b{0.5}, c{1}, d{0};
  StateSpaceFilter<TwoChannel, TwoChannelAccessor, 1, 1, 1> f(a, b, c, d, false);
  f.AddSample(MakeTwo(0ms, 1, 2, 8));
  // Added before the first output is taken, so that output is lost, but its state step still
  // counts: channel 0 gives 1 here, not 0.
  f.AddSample(MakeTwo(1ms, 2, 4, 8));
  const auto out = f.GetSample();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->sample_id, 2u) << "only the second input's output is delivered";
  EXPECT_EQ(out->timestamp, At(1ms));
  EXPECT_FLOAT_EQ(out->value[0], 1.0f);  // x: 0 -> 1 -> 2.5, y = x before the step
  EXPECT_FLOAT_EQ(out->value[1], 4.0f);  // x: 0 -> 4 -> 6
  EXPECT_DOUBLE_EQ(f.GetState(0)[0], 2.5);
  EXPECT_DOUBLE_EQ(f.GetState(1)[0], 6.0);
  // Asked again without a new input: the same record.
  EXPECT_EQ(f.GetSample()->sample_id, 2u);
}

}  // namespace
}  // namespace vorn_stateSpaceFilter_test
