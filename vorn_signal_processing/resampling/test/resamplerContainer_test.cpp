/*
 * Builds chains of stages and checks how records move through them, from the first stage towards
 * the last. A record moves on when the chain is given an input or asked for output, and it does
 * not overtake one still waiting further down. Real stages show the combined rates, ids and
 * staleness; a traced stub shows who owns the stages and in which order they are destroyed.
 */
#include "vorn/signal_processing/resamplerContainer.hpp"

#include "vorn/signal_processing/identityResampler.hpp"
#include "vorn/signal_processing/lerpUpsampler.hpp"
#include "vorn/signal_processing/sampleIdDecimatingDownsampler.hpp"
#include "vorn/signal_processing/stateSpaceFilter.hpp"

#include "skolt/logCapture.hpp"
#include "testRecords.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vorn_resamplerContainer_test {
namespace {

using namespace vorn::signal_processing;
using namespace vorn::signal_processing::testing;
using namespace std::chrono_literals;

namespace {

using Chain = ResamplerContainer<TwoChannel>;
using Identity = IdentityResampler<TwoChannel, TwoChannelAccessor, ManualClock>;

// Moves the stages into the vector one by one, because an initializer list would have to copy the
// unique_ptrs. The fold runs left to right, so the argument order is the order of the chain.
template <class... Stage>
Chain::Stages MakeStages(std::unique_ptr<Stage>... stages) {
  Chain::Stages v;
  (v.push_back(std::move(stages)), ...);
  return v;
}

// A stage that records its destruction in a shared log.
class TracedStage final : public Resampler<TwoChannel> {
 public:
  // Keeps a reference to the log, so the log must be declared before the chain that owns the stage
  // and outlive it.
  TracedStage(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}
  ~TracedStage() override { m_log.push_back(m_name); }
  bool HasSamples() override { return false; }
  void AddSample(const TwoChannel&) override {}
  std::optional<TwoChannel> GetSample() override { return std::nullopt; }

 private:
  std::string m_name;
  std::vector<std::string>& m_log;
};

}  // namespace

// Each stage holds one record, so a chain of two keeps both inputs where a single stage loses the
// older one.
TEST(ResamplerContainer, TwoIdentitiesDeliverBothInputsInTurn) {
  Chain chain(MakeStages(std::make_unique<Identity>(0ns), std::make_unique<Identity>(0ns)));
  chain.AddSample(MakeTwo(0ms, 1, 1, 0));  // moves straight into the last stage
  chain.AddSample(MakeTwo(1ms, 2, 2, 0));  // waits in the first: the last one's output is not overtaken
  auto out = chain.GetSample();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->sample_id, 1u);
  EXPECT_TRUE(chain.HasSamples()) << "asking moves b forward";
  out = chain.GetSample();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->sample_id, 2u);
  EXPECT_FALSE(chain.HasSamples());

  // A single identity keeps only the latest of the two.
  Identity single(0ns);
  single.AddSample(MakeTwo(0ms, 1, 1, 0));
  single.AddSample(MakeTwo(1ms, 2, 2, 0));
  EXPECT_EQ(single.GetSample()->sample_id, 2u);
  EXPECT_FALSE(single.HasSamples());
}

// Upsampling 100 -> 200 then decimating 200 -> 100, inputs 10 ms apart, a consumer that takes what is
// ready between two inputs: one record per input, with the input's time and values, numbered 1, 2, ...
TEST(ResamplerContainer, UpsampleThenDecimateGivesBackEveryInput) {
  // Each input yields two upsampled records, for input 2 (value 4, after 1) 4 at 20 ms and 5.5 at
  // 25 ms. The decimator has m = 2: it passes id 1, holds back id 2 and passes id 3, the next
  // input's first record. The extrapolated one is therefore dropped, and the decimator's own
  // counter gives i + 1.
  Chain chain(MakeStages(std::make_unique<LerpUpsampler<TwoChannel, TwoChannelAccessor>>(100, 200, 0ns),
                         std::make_unique<SampleIdDecimatingDownsampler<TwoChannel, TwoChannelAccessor>>(200, 100, 0ns)));
  for (std::uint32_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    const float v = static_cast<float>(i * i);  // not a line: extrapolated outputs would differ
    chain.AddSample(MakeTwo(i * 10ms, 500 + i, v, -v));
    std::vector<TwoChannel> got;
    // The last HasSamples call matters too: it draws the second upsampled record into the
    // decimator, which does not pass it, and so leaves the chain empty for the next input.
    while (chain.HasSamples()) {
      auto out = chain.GetSample();
      ASSERT_TRUE(out.has_value());
      got.push_back(*out);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].timestamp, At(i * 10ms));
    EXPECT_EQ(got[0].sample_id, i + 1);
    EXPECT_EQ(got[0].value[0], v);
    EXPECT_EQ(got[0].value[1], -v);
  }
}

TEST(ResamplerContainer, UpsampleThenFilterFiltersEveryOutput) {
  // With A, B and C zero the state stays zero and y = D * u, so channels 1 and 2 become 2 and 4.
  const std::array<double, 1> a{0}, b{0}, c{0}, d{2};  // doubles every channel
  Chain chain(MakeStages(std::make_unique<LerpUpsampler<TwoChannel, TwoChannelAccessor>>(250, 1000, 0ns),
                         std::make_unique<StateSpaceFilter<TwoChannel, TwoChannelAccessor, 1, 1, 1>>(a, b, c, d, false)));
  chain.AddSample(MakeTwo(0ms, 1, 1, 2));
  std::vector<std::uint32_t> ids;
  while (chain.HasSamples()) {
    const auto out = chain.GetSample();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->value[0], 2.0f);
    EXPECT_EQ(out->value[1], 4.0f);
    // The number of ids gathered so far is the index of this output, and outputs are 1 ms apart.
    EXPECT_EQ(out->timestamp, At(ids.size() * 1ms));
    ids.push_back(out->sample_id);
  }
  // The filter keeps the id it receives, so these are the upsampler's numbers. Four ids also show
  // that no output was overwritten in the filter, which holds a single record.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4}));
}

// A stale first stage passes nothing on; what already waits further down is still delivered.
TEST(ResamplerContainer, StaleFirstStageHoldsBackOnlyWhatItHolds) {
  ManualClock::Set(At(0ms));
  Chain chain(MakeStages(std::make_unique<Identity>(1ms), std::make_unique<Identity>(0ns)));
  chain.AddSample(MakeTwo(0ms, 1, 1, 0));    // into the last stage
  chain.AddSample(MakeTwo(100us, 2, 2, 0));  // waits in the first
  ManualClock::Set(At(5ms));                 // the first stage's record is stale now
  auto out = chain.GetSample();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->sample_id, 1u);
  EXPECT_FALSE(chain.HasSamples()) << "the stale record does not leave the first stage";
  // Replaces the stale record in the first stage, so id 2 is never delivered. Its age is zero at
  // the clock's 5 ms, and it moves on.
  chain.AddSample(MakeTwo(5ms, 3, 3, 0));
  ASSERT_TRUE(chain.HasSamples());
  EXPECT_EQ(chain.GetSample()->sample_id, 3u);

  // A stale last stage gives an empty result.
  Chain staleEnd(MakeStages(std::make_unique<Identity>(0ns), std::make_unique<Identity>(1ms)));
  // The clock still stands at 5 ms, so this record is 5 ms old when it reaches a last stage that
  // allows 1 ms.
  staleEnd.AddSample(MakeTwo(0ms, 1, 1, 0));
  EXPECT_FALSE(staleEnd.HasSamples());
  EXPECT_FALSE(staleEnd.GetSample().has_value());
}

// Puts the null first, in the middle and last, so a check of one end alone would not pass.
TEST(ResamplerContainer, NullStageFailsWhereverItIsAndStagesAreDestroyed) {
  for (std::size_t position = 0; position < 3; ++position) {
    SCOPED_TRACE(position);
    std::vector<std::string> destroyed;
    Chain::Stages stages;
    for (std::size_t i = 0; i < 3; ++i) {
      if (i == position) {
        stages.push_back(nullptr);
      } else {
        stages.push_back(std::make_unique<TracedStage>("s" + std::to_string(i), destroyed));
      }
    }
    vorn::common::LogCapture log;
    try {
      Chain chain(std::move(stages));
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "ResamplerContainer: resampler is a nullptr");
    }
    EXPECT_EQ(log.Count(vorn::common::kErrorLevel, "ResamplerContainer: resampler is a nullptr"), 1u);
    // The local vector is still in scope here, so two entries mean that the chain had taken the
    // stages over and released them when its constructor threw.
    EXPECT_EQ(destroyed.size(), 2u) << "the stages taken over go with the failed chain";
  }
}

TEST(ResamplerContainer, DestroysStagesFirstToLast) {
  std::vector<std::string> destroyed;
  {
    Chain chain(MakeStages(std::make_unique<TracedStage>("first", destroyed),
                           std::make_unique<TracedStage>("second", destroyed),
                           std::make_unique<TracedStage>("third", destroyed)));
  }
  EXPECT_EQ(destroyed, (std::vector<std::string>{"first", "second", "third"}));
}

// A chain without stages is valid, unlike one with a null stage: it accepts the input, drops it
// and answers as empty.
TEST(ResamplerContainer, EmptyChainHasNothing) {
  Chain chain(Chain::Stages{});
  chain.AddSample(MakeTwo(0ms, 1, 1, 0));
  EXPECT_FALSE(chain.HasSamples());
  EXPECT_FALSE(chain.GetSample().has_value());
}

}  // namespace
}  // namespace vorn_resamplerContainer_test
