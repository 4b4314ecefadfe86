/*
 * Checks which inputs a decimating downsampler lets through, how it numbers its outputs and which
 * rates it refuses. An input passes when its id is at least the ratio ahead of the last passed
 * one, or when as many inputs as the ratio have arrived since then. PassedInputs runs a list of
 * ids through AddSample, HasSamples and GetSample, and the tables compare the indices that came
 * out. The stop interval is zero wherever samples are fed, so no record goes stale.
 */
#include "vorn/signal_processing/sampleIdDecimatingDownsampler.hpp"

#include "skolt/logCapture.hpp"
#include "testRecords.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn_sampleIdDecimatingDownsampler_test {
namespace {

using namespace vorn::signal_processing;
using namespace vorn::signal_processing::testing;
using namespace std::chrono_literals;

namespace {

using Decimator = SampleIdDecimatingDownsampler<TwoChannel, TwoChannelAccessor>;

// Feeds the ids in order (input i stamped T + i ms), taking whatever is ready after each input.
// Returns the indices of the inputs that came out, and checks the output numbering 1, 2, ...
std::vector<std::size_t> PassedInputs(std::size_t ratio, const std::vector<std::uint32_t>& ids) {
  // Rates of ratio to 1 make the decimation ratio equal to the argument.
  Decimator d(ratio, 1, Hirlo::duration::zero());
  std::vector<std::size_t> passed;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    d.AddSample(MakeTwo(std::chrono::milliseconds(i), ids[i], static_cast<float>(i), 0));
    if (!d.HasSamples()) continue;
    const auto out = d.GetSample();
    // A gtest ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // and the input skipped, which leaves its index out of the result.
    if (!out) {
      ADD_FAILURE() << "ready but empty after input " << i;
      continue;
    }
    // passed.size() still excludes this output, so the check must stay ahead of push_back: the
    // first output is compared with 0 + 1.
    EXPECT_EQ(out->sample_id, passed.size() + 1) << "outputs are numbered by the decimator";
    EXPECT_EQ(out->timestamp, At(std::chrono::milliseconds(i)));
    EXPECT_EQ(out->value[0], static_cast<float>(i)) << "the payload is the passed input's";
    passed.push_back(i);
    EXPECT_FALSE(d.HasSamples());
  }
  return passed;
}

}  // namespace

TEST(SampleIdDecimatingDownsampler, WhichInputsPass) {
  constexpr std::uint32_t kTop = 0xFFFFFFFFu;
  struct Case {
    const char* name;
    std::size_t ratio;
    std::vector<std::uint32_t> ids;
    std::vector<std::size_t> passed;  // input indices
  };
  // Id distances are taken modulo 2^32: from 0xFFFFFFFE to 2 is 4 steps, so the jump passes at
  // once. A step back, such as 100 to 0, must not count as a huge step forward; there the fourth
  // input after the pass, id 3, passes by count.
  const Case cases[] = {
      {"steady ids: one in four", 4, {10, 11, 12, 13, 14}, {0, 4}},
      {"lost inputs: 14 reaches 10 + 4 after two more inputs", 4, {10, 13, 14}, {0, 2}},
      {"repeated id: the count rule passes the fifth", 4, {10, 10, 10, 10, 10}, {0, 4}},
      {"m = 1 passes everything", 1, {5, 5, 6, 9}, {0, 1, 2, 3}},
      {"the first input passes whatever its id", 4, {0x90000000u, 0x90000001u}, {0}},
      {"ids near the 2^32 wrap keep the rate", 4, {kTop - 2, kTop - 1, kTop, 0, 1, 2, 3, 4, 5}, {0, 4, 8}},
      {"a jump across the wrap passes at once", 4, {kTop - 1, 2, 3}, {0, 1}},
      {"ids that run backwards pass only by count", 4, {100, 0, 1, 2, 3, 4}, {0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PassedInputs(c.ratio, c.ids), c.passed);
  }
}

TEST(SampleIdDecimatingDownsampler, HeldRecordAndRepeatedTakes) {
  Decimator d(4, 1, Hirlo::duration::zero());
  EXPECT_FALSE(d.HasSamples());
  EXPECT_FALSE(d.GetSample().has_value()) << "nothing held before the first input";

  d.AddSample(MakeTwo(0ms, 10, 1, 1));  // passed
  d.AddSample(MakeTwo(1ms, 11, 2, 2));  // not passed, but replaces the untaken record
  // Readiness comes from the first input and survives the second, although the record now held is
  // the second one's.
  ASSERT_TRUE(d.HasSamples());
  auto out = d.GetSample();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->timestamp, At(1ms));
  EXPECT_EQ(out->value[0], 2.0f);
  // The id is given out when the record is taken, so the input's own id 11 does not show.
  EXPECT_EQ(out->sample_id, 1u);
  EXPECT_FALSE(d.HasSamples());
  // Called again without a new passed input: the same record with the next id.
  out = d.GetSample();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->timestamp, At(1ms));
  EXPECT_EQ(out->sample_id, 2u);
}

TEST(SampleIdDecimatingDownsampler, ConstructorFaults) {
  struct Case {
    std::size_t in, out;
    std::int64_t stopNs;
    const char* text;
  };
  // The last entry breaks two rules, and the negative stop interval is reported ahead of the
  // rates. An output rate of 0 has its own message, so it must be caught before any division by
  // it. 100 / 30 leaves a remainder of 10.
  const Case cases[] = {
      {100, 300, 0, "SampleIdDecimatingDownsampler: output rate is greater than input rate"},
      {100, 30, 0, "SampleIdDecimatingDownsampler: input rate is not divisible by output rate"},
      {100, 0, 0, "SampleIdDecimatingDownsampler: output rate is 0"},
      {0, 0, 0, "SampleIdDecimatingDownsampler: output rate is 0"},
      {100, 300, -5, "StopIntervalResampler: stop interval must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vorn::common::LogCapture log;
    try {
      Decimator d(c.in, c.out, Hirlo::duration(c.stopNs));
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    EXPECT_EQ(log.Count(vorn::common::kErrorLevel, c.text), 1u) << log.Dump();
  }
  // Equal rates are allowed and give ratio 1, where every input passes.
  Decimator equal(250, 250, Hirlo::duration::zero());
  EXPECT_EQ(equal.GetRatio(), 1u);
}

}  // namespace
}  // namespace vorn_sampleIdDecimatingDownsampler_test
