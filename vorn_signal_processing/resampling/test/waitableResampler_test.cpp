#include "vorn/signal_processing/waitableResampler.hpp"

#include "vorn/signal_processing/identityResampler.hpp"
#include "vorn/signal_processing/lerpUpsampler.hpp"
#include "vorn/signal_processing/resamplerContainer.hpp"
#include "vorn/signal_processing/sampleIdDecimatingDownsampler.hpp"

#include "testRecords.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace vorn_waitableResampler_test {
namespace {

using namespace vorn::signal_processing;
using namespace vorn::signal_processing::testing;
using namespace std::chrono_literals;
using vorn::common::RunFlag;

namespace {

// A synchronizer that only counts notifications (no waiting in these tests).
class CountingSynchronizer final : public vorn::common::WaitSynchronizer {
 public:
  bool Wait(const RunFlag&) override { return IsAnyFlagReady(); }
  bool WaitUntil(const Hirlo::time_point&, const hirlo::TimeBase&, const RunFlag&) override { return IsAnyFlagReady(); }
  bool WaitForNotReady(const RunFlag&) override { return IsAnyFlagNotReady(); }
  bool WaitForNotReadyUntil(const Hirlo::time_point&, const hirlo::TimeBase&, const RunFlag&) override {
    return IsAnyFlagNotReady();
  }
  void Notify() override { ++notifications; }
  int notifications = 0;
};

using WaitableDecimator =
    WaitableResamplerImplementation<SampleIdDecimatingDownsampler<TwoChannel, TwoChannelAccessor>>;
using Identity = IdentityResampler<TwoChannel, TwoChannelAccessor>;
using WaitableChain = WaitableResamplerImplementation<ResamplerContainer<TwoChannel>>;

ResamplerContainer<TwoChannel>::Stages Stages(std::unique_ptr<Resampler<TwoChannel>> a,
                                              std::unique_ptr<Resampler<TwoChannel>> b) {
  ResamplerContainer<TwoChannel>::Stages v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

}  // namespace

TEST(WaitableResampler, OwnsAConditionVariableSynchronizer) {
  WaitableDecimator d(4, 1, 0ns);
  EXPECT_NE(dynamic_cast<vorn::common::CVSynchronizer*>(d.GetSynchronizer().get()), nullptr);
  Resampler<TwoChannel>& asResampler = d;
  WaitableResampler& asFlag = d;
  asResampler.AddSample(MakeTwo(0ms, 1, 1, 1));
  EXPECT_TRUE(asFlag.IsDataReady());
}

// Every input and every output notifies; the flag is ready after the first input and then after
// every fourth.
TEST(WaitableResampler, DecimatorNotifiesOnEveryCallButIsReadyOneInFour) {
  auto counter = std::make_shared<CountingSynchronizer>();
  WaitableDecimator d(4, 1, 0ns);
  d.ReplaceSynchronizer(counter);
  std::vector<bool> readyAfterInput;
  int expectedNotifications = 0;
  for (std::uint32_t id = 1; id <= 9; ++id) {
    d.AddSample(MakeTwo(std::chrono::milliseconds(id), id, 0, 0));
    ++expectedNotifications;
    EXPECT_EQ(counter->notifications, expectedNotifications) << "after input " << id;
    readyAfterInput.push_back(d.IsDataReady());
    if (readyAfterInput.back()) {
      ASSERT_TRUE(d.GetSample().has_value());
      ++expectedNotifications;
      EXPECT_EQ(counter->notifications, expectedNotifications) << "taking notifies too";
      EXPECT_FALSE(d.IsDataReady());
    }
  }
  EXPECT_EQ(readyAfterInput, (std::vector<bool>{true, false, false, false, true, false, false, false, true}));
}

TEST(WaitableResampler, ChainReadinessPullsRecordsForward) {
  WaitableChain chain(Stages(std::make_unique<Identity>(0ns), std::make_unique<Identity>(0ns)));
  chain.AddSample(MakeTwo(0ms, 1, 0, 0));
  chain.AddSample(MakeTwo(1ms, 2, 0, 0));
  ASSERT_EQ(chain.GetSample()->sample_id, 1u);
  EXPECT_TRUE(chain.IsDataReady()) << "the second record moves forward while the flag is asked";
  EXPECT_EQ(chain.GetSample()->sample_id, 2u);
  EXPECT_FALSE(chain.IsDataReady());
}

// A thread waiting for "not ready" wakes when the consumer takes the sample.
TEST(WaitableResampler, TakingASampleWakesANotReadyWaiter) {
  WaitableResamplerImplementation<Identity> r(0ns);
  r.AddSample(MakeTwo(0ms, 1, 0, 0));
  RunFlag running{1};
  auto waiter = std::async(std::launch::async, [&] { return r.GetSynchronizer()->WaitForNotReady(running); });
  ASSERT_TRUE(r.GetSample().has_value());
  const auto status = waiter.wait_for(10s);
  if (status != std::future_status::ready) running = 0;  // release the waiter before failing
  ASSERT_EQ(status, std::future_status::ready) << "the not-ready waiter did not wake within 10 s";
  EXPECT_TRUE(waiter.get());
}

// A flag that shares a synchronizer leaves it when destroyed; the synchronizer never asks it again.
TEST(WaitableResampler, LeavesASharedSynchronizerWhenDestroyed) {
  auto shared = vorn::common::MakeSynchronizer(false);
  vorn::common::WaitSynchronizerFlag other(shared);
  other.SetDataReady();
  {
    WaitableResamplerImplementation<Identity> r(0ns);
    r.ReplaceSynchronizer(shared);
    EXPECT_TRUE(shared->IsAnyFlagNotReady()) << "the empty resampler is a not-ready flag";
  }
  EXPECT_FALSE(shared->IsAnyFlagNotReady());
  EXPECT_TRUE(shared->IsAnyFlagReady());
}

// A 250 Hz producer and a consumer paced at the 1 kHz output grid, through a waitable chain
// (upsampler 250 -> 1000, then identity) for 10 s of samples. The consumer sleeps on the chain's
// condition-variable synchronizer; output ids must run 1, 2, 3, ... without gap or repeat and
// timestamps must rise, however the two threads are scheduled. Nothing here measures time.
TEST(WaitableResampler, ProducerAt250HzConsumerAt1kHzSeeNoGapsOrRepeats) {
  constexpr int kInputs = 2500;  // 10 s at 250 Hz
  auto chain = std::make_shared<WaitableChain>(
      Stages(std::make_unique<LerpUpsampler<TwoChannel, TwoChannelAccessor>>(250, 1000, 0ns),
             std::make_unique<Identity>(0ns)));

  RunFlag running{1};
  std::atomic<bool> producerDone{false};
  std::vector<TwoChannel> received;
  received.reserve(kInputs * 4 + 16);

  std::thread consumer([&] {
    auto sync = chain->GetSynchronizer();
    while (running.load() != 0) {
      if (!sync->WaitUntil(Hirlo::now() + 50ms, running)) break;
      // Read before draining: when set, every input is already in the chain.
      const bool allAdded = producerDone.load();
      bool took = false;
      while (chain->HasSamples()) {
        auto out = chain->GetSample();
        if (!out) break;
        received.push_back(*out);
        took = true;
        // Pace at the output grid: the next output is due one period later.
        const auto due = out->timestamp + 1ms;
        const auto wait = due - Hirlo::now();
        if (wait > 0ns && wait < 10ms) std::this_thread::sleep_for(wait);
      }
      if (!took && allAdded) break;  // drained after the last input: nothing more will come
    }
  });

  const auto start = Hirlo::now();
  const auto steadyStart = std::chrono::steady_clock::now();
  for (int i = 0; i < kInputs; ++i) {
    // Producer pacing: one input per 4 ms of the steady clock, stamped on the ideal 4 ms grid.
    std::this_thread::sleep_until(steadyStart + i * 4ms);
    chain->AddSample(MakeTwo(start - kT0 + i * 4ms, static_cast<std::uint32_t>(i), static_cast<float>(i),
                             static_cast<float>(-i)));
  }
  producerDone = true;

  // Bounded wait for the consumer to drain and stop.
  auto joined = std::async(std::launch::async, [&] { consumer.join(); });
  if (joined.wait_for(60s) != std::future_status::ready) {
    running = 0;
    joined.wait();
    FAIL() << "consumer still running 60 s after the producer ended; it saw " << received.size() << " samples";
  }

  ASSERT_FALSE(received.empty()) << "the consumer saw no sample";
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i].sample_id != i + 1) {
      FAIL() << "output " << i << " has id " << received[i].sample_id << ", expected " << i + 1 << " (of "
             << received.size() << " outputs)";
    }
    if (i > 0 && received[i].timestamp <= received[i - 1].timestamp) {
      FAIL() << "output " << i << " is not later than the one before";
    }
  }
  // Whatever the scheduling, the drain after the last input delivers that input's outputs.
  EXPECT_GE(received.back().timestamp.time_since_epoch().count(),
            (start + (kInputs - 1) * 4ms).time_since_epoch().count());
  RecordProperty("outputs", static_cast<int>(received.size()));
}

}  // namespace
}  // namespace vorn_waitableResampler_test
