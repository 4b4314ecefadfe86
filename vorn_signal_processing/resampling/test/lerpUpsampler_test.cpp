/*
 * Drives the upsampler through scripted inputs and takes, then checks the output times, ids and
 * values against a grid worked out by hand. RunScript plays a list of steps on one upsampler, so a
 * step's expected result depends on all the steps before it. Further tests cover payloads without
 * channels, requests before the first input, the derived periods, and the error text and log
 * record of a refused construction.
 */
#include "vorn/signal_processing/lerpUpsampler.hpp"

#include "skolt/logCapture.hpp"
#include "testRecords.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace vorn_lerpUpsampler_test {
namespace {

using namespace vorn::signal_processing;
using namespace vorn::signal_processing::testing;

namespace {

using Upsampler = LerpUpsampler<TwoChannel, TwoChannelAccessor>;

// One step of a scripted run: an input, an output expected from GetSample, or the answer expected
// from HasSamples.
struct AddStep {
  // The time and channel values of an input. It has no id here because RunScript numbers the
  // inputs itself.
  std::chrono::nanoseconds t;
  float a, b;
};
// A take must yield a record; a script cannot express an expected empty result, which has a test
// of its own below.
struct TakeStep {
  std::chrono::nanoseconds t;
  std::uint32_t id;
  float a, b;
};
struct ReadyStep {
  bool ready;
};
using Step = std::variant<AddStep, TakeStep, ReadyStep>;

AddStep Add(std::chrono::nanoseconds t, float a, float b) { return {t, a, b}; }
TakeStep Take(std::chrono::nanoseconds t, std::uint32_t id, float a, float b) { return {t, id, a, b}; }
const Step kReady = ReadyStep{true};
const Step kNotReady = ReadyStep{false};

// Plays the steps in order. Inputs are numbered from 1000 while outputs are expected to count from
// 1, so an input id that leaked into an output would fail the id check. A failed ASSERT_TRUE
// leaves just this function: the rest of that script is skipped, since its later expectations
// would no longer line up, and the caller goes on with the next case.
void RunScript(Upsampler& up, const std::vector<Step>& steps) {
  std::uint32_t inputId = 1000;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    if (const auto* add = std::get_if<AddStep>(&steps[i])) {
      up.AddSample(MakeTwo(add->t, inputId++, add->a, add->b));
    } else if (const auto* take = std::get_if<TakeStep>(&steps[i])) {
      const auto out = up.GetSample();
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->timestamp, At(take->t));
      EXPECT_EQ(out->sample_id, take->id);
      EXPECT_FLOAT_EQ(out->value[0], take->a);
      EXPECT_FLOAT_EQ(out->value[1], take->b);
    } else {
      EXPECT_EQ(up.HasSamples(), std::get<ReadyStep>(steps[i]).ready);
    }
  }
}

}  // namespace

// Input 250 per second, output 1000 per second: m = 4, P_in = 4 ms, P_out = 1 ms.
TEST(LerpUpsampler, OutputGridIdsAndExtrapolatedValues) {
  using namespace std::chrono_literals;
  // The expected times follow k, the output's place on the grid after the latest input. With q the
  // input spacing in output periods, counted as 4 when the input is early or a duplicate, the new
  // k is (old k + q) mod 4. Late input: one output taken and 5 ms spacing give (1 + 5) mod 4 = 2,
  // so the next output is at 5 + 2 = 7 ms. Two outputs taken and an input on time give (2 + 4) mod
  // 4 = 2, hence 8 + 2 = 10 ms.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The expected values are previous + (1 + k/4) * (latest - previous). For inputs 1 and 2 at k =
  // 1 that is 1 + 1.25 * 1 = 2.25, and past the grid at k = 4 it is 1 + 2 * 1 = 3. The real
  // spacing does not enter: with inputs 6 ms apart, k = 2 still gives 2.5. After a single input
  // there is no slope, so the outputs hold its value.
  const Case cases[] = {
      {"one input gives four outputs that hold it",
       {kNotReady, Add(0ms, 1, 2), kReady, Take(0ms, 1, 1, 2), kReady, Take(1ms, 2, 1, 2), kReady, Take(2ms, 3, 1, 2),
        kReady, Take(3ms, 4, 1, 2), kNotReady}},
      {"a second input on time continues the line through both",
       {Add(0ms, 1, 2), Take(0ms, 1, 1, 2), Take(1ms, 2, 1, 2), Take(2ms, 3, 1, 2), Take(3ms, 4, 1, 2),
        Add(4ms, 2, 4), kReady, Take(4ms, 5, 2, 4), Take(5ms, 6, 2.25f, 4.5f), Take(6ms, 7, 2.5f, 5),
        Take(7ms, 8, 2.75f, 5.5f), kNotReady}},
      {"a consumer that took 2 of 4 goes on at k = 2 after an on-time input",
       {Add(0ms, 1, 2), Take(0ms, 1, 1, 2), Take(1ms, 2, 1, 2), Take(2ms, 3, 1, 2), Take(3ms, 4, 1, 2),
        Add(4ms, 2, 4), Take(4ms, 5, 2, 4), Take(5ms, 6, 2.25f, 4.5f), Add(8ms, 3, 6), kReady,
        Take(10ms, 7, 3.5f, 7), Take(11ms, 8, 3.75f, 7.5f), kNotReady}},
      {"an input 6 ms after the last, all outputs taken: q = 6, k = 2",
       {Add(0ms, 1, 2), Take(0ms, 1, 1, 2), Take(1ms, 2, 1, 2), Take(2ms, 3, 1, 2), Take(3ms, 4, 1, 2),
        Add(6ms, 2, 4), Take(8ms, 5, 2.5f, 5), Take(9ms, 6, 2.75f, 5.5f), kNotReady}},
      {"a late input skips the periods it missed: j = 1 taken, 5 ms spacing, k = 2",
       {Add(0ms, 1, 2), Take(0ms, 1, 1, 2), Add(5ms, 2, 4), Take(7ms, 2, 2.5f, 5), Take(8ms, 3, 2.75f, 5.5f),
        kNotReady}},
      {"a duplicate timestamp counts as one expected input period",
       {Add(0ms, 1, 2), Take(0ms, 1, 1, 2), Take(1ms, 2, 1, 2), Take(2ms, 3, 1, 2), Take(3ms, 4, 1, 2),
        Add(0ms, 3, 6), Take(0ms, 5, 3, 6), Take(1ms, 6, 3.5f, 7), kReady}},
      {"an early input counts as on time: the consumer goes on where it was",
       {Add(0ms, 1, 2), Take(0ms, 1, 1, 2), Add(1ms, 2, 4), Take(2ms, 2, 2.25f, 4.5f)}},
      {"GetSample past the grid goes on along the line (t = 2)",
       {Add(0ms, 1, 2), Take(0ms, 1, 1, 2), Take(1ms, 2, 1, 2), Take(2ms, 3, 1, 2), Take(3ms, 4, 1, 2),
        Add(4ms, 2, 4), Take(4ms, 5, 2, 4), Take(5ms, 6, 2.25f, 4.5f), Take(6ms, 7, 2.5f, 5),
        Take(7ms, 8, 2.75f, 5.5f), kNotReady, Take(8ms, 9, 3, 6), kNotReady}},
      {"negative and mixed-sign channels follow the standard lerp",
       {Add(0ms, -1, 1), Take(0ms, 1, -1, 1), Take(1ms, 2, -1, 1), Take(2ms, 3, -1, 1), Take(3ms, 4, -1, 1),
        Add(4ms, 1, -3), Take(4ms, 5, 1, -3), Take(5ms, 6, 1.5f, -4), Take(6ms, 7, 2, -5), Take(7ms, 8, 2.5f, -6),
        kNotReady}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new upsampler per case starts the ids, the grid position and the input history afresh.
    Upsampler up(250, 1000, Hirlo::duration::zero());
    RunScript(up, c.steps);
  }
}

// Two inputs arrive before anything is taken, yet four outputs are expected, not eight: the second
// input moves the grid to start at 4 ms and the untaken outputs of the first are dropped. Dropped
// outputs use up no ids, so the first one taken is still number 1.
TEST(LerpUpsampler, WithoutChannelsEveryOutputCarriesTheLatestPayload) {
  using namespace std::chrono_literals;
  LerpUpsampler<OpaqueSample, OpaqueAccessor> up(250, 1000, Hirlo::duration::zero());
  up.AddSample(MakeOpaque(0ms, 77, 0x11));
  up.AddSample(MakeOpaque(4ms, 78, 0x22));
  std::uint32_t expectedId = 1;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(up.HasSamples());
    const auto out = up.GetSample();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->timestamp, At(4ms + k * 1ms));
    EXPECT_EQ(out->sample_id, expectedId++) << "input ids are not passed on";
    EXPECT_EQ(out->data.bytes, MakeOpaque(0ms, 0, 0x22).data.bytes);
  }
  EXPECT_FALSE(up.HasSamples());
  // Past the grid the payload is still the latest input's, whatever k is.
  EXPECT_EQ(up.GetSample()->data.bytes, MakeOpaque(0ms, 0, 0x22).data.bytes);
}

// Asked before any input, the upsampler has no history to copy: the answer is "no data", for both
// kinds of payload and with or without a stop interval.
TEST(LerpUpsampler, GetSampleBeforeAnyInputIsEmpty) {
  using namespace std::chrono_literals;
  for (const auto stop : {Hirlo::duration::zero(), Hirlo::duration(1s)}) {
    SCOPED_TRACE(stop.count());
    // The clock stands at the time of the input added below, so that record has age zero and is
    // not stale under the 1 s stop interval either.
    ManualClock::Set(At(0ms));
    LerpUpsampler<TwoChannel, TwoChannelAccessor, ManualClock> two(250, 1000, stop);
    LerpUpsampler<OpaqueSample, OpaqueAccessor, ManualClock> opaque(250, 1000, stop);
    EXPECT_FALSE(two.HasSamples());
    EXPECT_FALSE(two.GetSample().has_value());
    EXPECT_FALSE(opaque.GetSample().has_value());
    // And the first real output is still the first: id 1 at the input's time.
    two.AddSample(MakeTwo(0ms, 5, 1, 2));
    const auto first = two.GetSample();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->sample_id, 1u);
    EXPECT_EQ(first->timestamp, At(0ms));
  }
}

TEST(LerpUpsampler, RatesAndPeriods) {
  struct Case {
    std::size_t in, out;
    std::size_t ratio;
    std::int64_t periodIn, periodOut;
  };
  // Periods are whole nanoseconds rounded down: 1,000,000,000 / 3 gives 333,333,333 and
  // 1,000,000,000 / 9 gives 111,111,111. Their quotient is still exactly 3, so the truncated case
  // also starts on the input.
  const Case cases[] = {
      {250, 1000, 4, 4'000'000, 1'000'000},
      {100, 100, 1, 10'000'000, 10'000'000},   // equal rates are accepted
      {3, 9, 3, 333'333'333, 111'111'111},      // truncated periods
      {1, 1'000'000'000, 1'000'000'000, 1'000'000'000, 1},  // the highest output rate: 1 ns
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    Upsampler up(c.in, c.out, Hirlo::duration::zero());
    EXPECT_EQ(up.GetRatio(), c.ratio);
    EXPECT_EQ(up.GetExpectedInputPeriod().count(), c.periodIn);
    EXPECT_EQ(up.GetOutputPeriod().count(), c.periodOut);
    // The first input turns k = m into (P_in / P_out) mod m, 0 for all of these: its first output
    // is the input itself.
    up.AddSample(MakeTwo(std::chrono::nanoseconds(0), 1, 1, 2));
    ASSERT_TRUE(up.HasSamples());
    EXPECT_EQ(up.GetSample()->timestamp, At(std::chrono::nanoseconds(0)));
  }
}

TEST(LerpUpsampler, ConstructorFaultsNameTheirCauseAndAreLogged) {
  struct Case {
    std::size_t in, out;
    std::int64_t stopNs;
    const char* text;
  };
  // Several rows hold more than one fault and so pin the order of the checks: stop interval,
  // output rate, input rate, then how the two rates relate. For example 100 -> 0 also has an input
  // rate above the output rate, but the zero is reported. Both rows above the limit have divisible
  // rates (4,000,000,000 / 250 = 16,000,000), so the limit alone rejects them.
  const Case cases[] = {
      {100, 250, 0, "LerpUpsampler: output rate is not divisible by input rate"},
      {200, 100, 0, "LerpUpsampler: expected input rate is greater than output rate"},
      {100, 0, 0, "OutputRateResampler: output rate must not be 0"},
      {0, 0, 0, "OutputRateResampler: output rate must not be 0"},  // before the input rate is looked at
      {0, 100, 0, "ExpectedInputRateResampler: expected input rate must not be 0"},
      {0, 0, -1, "StopIntervalResampler: stop interval must not be negative"},  // first of all
      {1, 1'000'000'001, 0, "OutputRateResampler: output rate 1000000001 exceeds 1000000000 samples per second"},
      {250, 4'000'000'000, 0, "OutputRateResampler: output rate 4000000000 exceeds 1000000000 samples per second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture per case, opened before the construction, so that the count below covers this
    // one failure.
    vorn::common::LogCapture log;
    try {
      Upsampler up(c.in, c.out, Hirlo::duration(c.stopNs));
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    const auto records = log.Records();
    // One fault must give exactly one record: a second log call on the way out of the constructor
    // would fail here.
    ASSERT_EQ(records.size(), 1u) << log.Dump();
    EXPECT_EQ(records[0].level, vorn::common::kErrorLevel);
    EXPECT_EQ(records[0].message, c.text);
    EXPECT_NE(records[0].file.find("signal_processing"), std::string::npos) << records[0].file;
    EXPECT_GT(records[0].line, 0);
  }
}

}  // namespace
}  // namespace vorn_lerpUpsampler_test
