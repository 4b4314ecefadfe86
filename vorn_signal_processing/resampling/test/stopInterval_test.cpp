// The stale rule as every stage applies it, on a hand-set TAI clock.
#include "vorn/signal_processing/identityResampler.hpp"
#include "vorn/signal_processing/lerpUpsampler.hpp"
#include "vorn/signal_processing/sampleIdDecimatingDownsampler.hpp"

#include "testRecords.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace vorn_stopInterval_test {
namespace {

using namespace vorn::signal_processing;
using namespace vorn::signal_processing::testing;
using namespace std::chrono_literals;

namespace {

struct Kind {
  const char* name;
  std::function<std::unique_ptr<Resampler<TwoChannel>>(Hirlo::duration)> make;
};

const Kind kKinds[] = {
    {"upsampler", [](Hirlo::duration stop) {
       return std::make_unique<LerpUpsampler<TwoChannel, TwoChannelAccessor, ManualClock>>(250, 1000, stop);
     }},
    {"decimator", [](Hirlo::duration stop) {
       return std::make_unique<SampleIdDecimatingDownsampler<TwoChannel, TwoChannelAccessor, ManualClock>>(1000, 250,
                                                                                                          stop);
     }},
    {"identity", [](Hirlo::duration stop) {
       return std::make_unique<IdentityResampler<TwoChannel, TwoChannelAccessor, ManualClock>>(stop);
     }},
};

}  // namespace

TEST(StopInterval, ZeroNeverGoesStaleAndNeverReadsTheClock) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto r = kind.make(Hirlo::duration::zero());
    ManualClock::Set(At(24h * 365 * 100));  // a century after the held record
    ManualClock::reads = 0;
    r->AddSample(MakeTwo(0ns, 1, 1, 2));
    EXPECT_TRUE(r->HasSamples());
    EXPECT_TRUE(r->GetSample().has_value());
    EXPECT_EQ(ManualClock::reads, 0);
  }
}

// Held record stamped T, stop interval 1 ms: stale from T + 1 ms on (equality is stale).
TEST(StopInterval, EqualityIsStaleOneNanosecondYoungerIsNot) {
  struct Case {
    std::chrono::nanoseconds now;  // clock reading, relative to the held timestamp
    bool stale;
  };
  const Case cases[] = {
      {0ns, false}, {999'999ns, false}, {1ms, true}, {1ms + 1ns, true}, {1h, true}, {-1s, false},
  };
  for (const auto& kind : kKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + " now = T + " + std::to_string(c.now.count()) + " ns");
      auto r = kind.make(1ms);
      r->AddSample(MakeTwo(0ns, 1, 1, 2));
      ManualClock::Set(At(c.now));
      ManualClock::reads = 0;
      EXPECT_EQ(r->HasSamples(), !c.stale);
      EXPECT_EQ(r->GetSample().has_value(), !c.stale);
      EXPECT_EQ(ManualClock::reads, 2) << "each call reads the clock once";
    }
  }
}

// A stale GetSample changes nothing: the next fresh one is exactly what it would have been.
TEST(StopInterval, StaleGetSampleLeavesTheStageUnchanged) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    auto fresh = kind.make(1ms);
    auto touched = kind.make(1ms);
    for (auto* r : {fresh.get(), touched.get()}) {
      ManualClock::Set(At(0ns));
      r->AddSample(MakeTwo(0ns, 7, 1, 2));
    }
    ManualClock::Set(At(1ms));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(touched->GetSample().has_value());
    ManualClock::Set(At(500us));
    ASSERT_TRUE(touched->HasSamples());
    const auto a = fresh->GetSample();
    const auto b = touched->GetSample();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(b->timestamp, a->timestamp);
    EXPECT_EQ(b->sample_id, a->sample_id);
    EXPECT_EQ(b->value, a->value);
    EXPECT_EQ(touched->HasSamples(), fresh->HasSamples());
  }
}

// Held timestamps at the ends of the range (garbage from the network) do not overflow the rule.
TEST(StopInterval, ExtremeTimestampsAreHandled) {
  struct Case {
    std::int64_t held;
    bool stale;
  };
  const Case cases[] = {
      {std::numeric_limits<std::int64_t>::max(), false},  // expires beyond the end of time
      {std::numeric_limits<std::int64_t>::min(), true},
      {0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    IdentityResampler<TwoChannel, TwoChannelAccessor, ManualClock> r(1s);
    TwoChannel s;
    s.timestamp = Hirlo::time_point(Hirlo::duration(c.held));
    r.AddSample(s);
    ManualClock::Set(At(0ns));
    EXPECT_EQ(r.HasSamples(), !c.stale);
  }
}

TEST(StopInterval, NegativeIntervalIsRefusedByEveryStage) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    try {
      (void)kind.make(-1ns);
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "StopIntervalResampler: stop interval must not be negative");
    }
  }
}

}  // namespace
}  // namespace vorn_stopInterval_test
