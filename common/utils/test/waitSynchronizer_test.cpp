#include "vorn/common/waitSynchronizer.hpp"

#include "vorn/common/passMark.hpp"

#include "hirlo/testing.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace vorn_waitSynchronizer_test {
namespace {

using namespace vorn::common;
using namespace std::chrono_literals;
using hirlo::Hirlo;

namespace {

struct Kind {
  const char* name;
  bool busy;
};
const Kind kKinds[] = {{"busy", true}, {"cv", false}};

Hirlo::time_point In(std::chrono::nanoseconds d) { return Hirlo::now() + d; }

}  // namespace

TEST(WaitSynchronizer, ARunFlagOfZeroEndsEveryWaitAtOnce) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    WaitSynchronizerFlag flag(k.busy);
    flag.SetDataReady();
    RunFlag stopped{0};
    auto& s = *flag.GetSynchronizer();
    EXPECT_FALSE(s.Wait(stopped));
    EXPECT_FALSE(s.WaitUntil(In(10s), stopped));
    EXPECT_FALSE(s.WaitForNotReady(stopped));
    EXPECT_FALSE(s.WaitForNotReadyUntil(In(10s), stopped));
  }
}

TEST(WaitSynchronizer, ReadyAndNotReadyConditionsAndDeadlines) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    RunFlag running{1};
    WaitSynchronizerFlag flag(k.busy);
    auto& s = *flag.GetSynchronizer();
    // Not ready: WaitForNotReady returns at once, WaitUntil runs to its deadline and reports true.
    EXPECT_TRUE(s.WaitForNotReady(running));
    EXPECT_TRUE(s.WaitUntil(In(2ms), running));
    EXPECT_TRUE(s.WaitUntil(Hirlo::now() - 1s, running)) << "a passed deadline ends after one check";
    flag.SetDataReady();
    EXPECT_TRUE(flag.IsDataReady());
    EXPECT_TRUE(s.Wait(running));
    EXPECT_TRUE(s.WaitUntil(In(10s), running));
    EXPECT_TRUE(s.WaitForNotReadyUntil(In(2ms), running));
    flag.ClearDataReady();
    EXPECT_FALSE(flag.IsDataReady());
  }
}

TEST(WaitSynchronizer, EmptyListWaitsEndOnlyByDeadlineOrRunFlag) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto s = MakeSynchronizer(k.busy);
    RunFlag running{1};
    EXPECT_TRUE(s->WaitUntil(In(1ms), running));
    EXPECT_TRUE(s->WaitForNotReadyUntil(In(1ms), running));
    auto pending = std::async(std::launch::async, [&] { return s->Wait(running); });
    EXPECT_EQ(pending.wait_for(5ms), std::future_status::timeout) << "an empty list never satisfies Wait";
    running = 0;
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "clearing the run flag did not end the wait";
    EXPECT_FALSE(pending.get());
  }
}

TEST(WaitSynchronizer, RunFlagClearedDuringADeadlineWaitEndsItWithinASlice) {
  // No notification: only the sliced re-check can see the cleared flag before the 60 s deadline.
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    WaitSynchronizerFlag flag(k.busy);
    RunFlag running{1};
    auto pending = std::async(std::launch::async, [&] { return flag.GetSynchronizer()->WaitUntil(In(60s), running); });
    EXPECT_EQ(pending.wait_for(2ms), std::future_status::timeout);
    running = 0;
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the deadline wait did not see the cleared run flag";
    EXPECT_FALSE(pending.get());
  }
}

TEST(WaitSynchronizer, TwoFlagsShareOneSynchronizer) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    auto shared = MakeSynchronizer(k.busy);
    WaitSynchronizerFlag a(k.busy);
    WaitSynchronizerFlag b(!k.busy);
    a.ReplaceSynchronizer(shared);
    b.ReplaceSynchronizer(shared);
    EXPECT_EQ(a.GetSynchronizer(), shared);
    RunFlag running{1};
    auto pending = std::async(std::launch::async, [&] { return shared->Wait(running); });
    EXPECT_EQ(pending.wait_for(2ms), std::future_status::timeout);
    b.SetDataReady();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "setting the second flag did not wake the wait";
    EXPECT_TRUE(pending.get());
    EXPECT_FALSE(a.IsDataReady());
    EXPECT_TRUE(b.IsDataReady());
    EXPECT_TRUE(shared->WaitForNotReady(running)) << "a is not ready";
    a.SetDataReady();
    EXPECT_TRUE(shared->WaitForNotReadyUntil(In(1ms), running));
    EXPECT_FALSE(shared->IsAnyFlagNotReady());
  }
}

TEST(WaitSynchronizer, RegistrationListKeepsDuplicatesAndForgetsDestroyedFlags) {
  auto s = MakeSynchronizer(false);
  {
    WaitSynchronizerFlag flag(s);
    flag.SetDataReady();
    s->RegisterFlag(flag);  // now twice
    EXPECT_TRUE(s->IsAnyFlagReady());
    s->UnregisterFlag(flag);
    EXPECT_FALSE(s->IsAnyFlagReady()) << "one UnregisterFlag removes every occurrence";
    s->RegisterFlag(flag);
    EXPECT_TRUE(s->IsAnyFlagReady());
  }
  EXPECT_FALSE(s->IsAnyFlagReady());
  EXPECT_FALSE(s->IsAnyFlagNotReady()) << "the destroyed flag left the list";
}

TEST(WaitSynchronizer, AnEmptySynchronizerIsRefused) {
  auto expect = [](auto f) {
    try {
      f();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "WaitSynchronizerFlagBase: synchronizer cannot be nullptr");
    }
  };
  expect([] { WaitSynchronizerFlag flag(std::shared_ptr<WaitSynchronizer>{}); });
  WaitSynchronizerFlag flag(false);
  expect([&] { flag.ReplaceSynchronizer(nullptr); });
  EXPECT_NE(flag.GetSynchronizer(), nullptr) << "a refused replacement keeps the old synchronizer";
}

TEST(WaitSynchronizer, SpinUntilEndsAtTheDeadlineAtAReadyFlagOrAtAClearedRunFlagWhateverTheKind) {
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    WaitSynchronizerFlag flag(k.busy);
    auto& s = *flag.GetSynchronizer();
    RunFlag running{1};
    const Hirlo::time_point deadline = In(2ms);
    const hirlo::TimeBase base = Hirlo::CurrentTimeBase();
    EXPECT_TRUE(s.SpinUntil(deadline, running));
    // The wait keeps the deadline mapped onto the monotonic clock with its time base; a TAI reading
    // after it may fall short of the deadline by the base's own uncertainty (the offset was measured
    // between two readings of the monotonic clock: 409 ns under the thread sanitizer on a loaded host).
    EXPECT_GE(std::chrono::steady_clock::now().time_since_epoch().count(), Hirlo::MonotonicAt(deadline, base))
        << "a spin ended before its deadline";
    flag.SetDataReady();
    EXPECT_TRUE(s.SpinUntil(In(60s), running)) << "a ready flag ends the spin";
    flag.ClearDataReady();
    auto pending = std::async(std::launch::async, [&] { return s.SpinUntil(In(60s), running); });
    EXPECT_EQ(pending.wait_for(2ms), std::future_status::timeout);
    running = 0;
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the spin did not see its cleared run flag";
    EXPECT_FALSE(pending.get());
    EXPECT_FALSE(s.SpinUntil(In(60s), running)) << "a cleared run flag ends it at once";
  }
}

// A deadline is an instant of the time base it was computed in: a step of the TAI clock between
// then and the end of the wait (here: made before the wait begins, the deadline of the base before
// it) neither stretches the wait by its length (a step back) nor ends it early (a step ahead). It
// ends on the monotonic clock when the deadline meant, for every kind and every timed wait.
TEST(WaitSynchronizer, AStepOfTheTaiClockNeitherStretchesNorShortensAWaitForAnInstant) {
  const vorn::testing::StallWitness witness;
  struct Wait {
    const char* name;
    std::function<bool(WaitSynchronizer&, const Hirlo::time_point&, const hirlo::TimeBase&, const RunFlag&)> wait;
  };
  const Wait waits[] = {
      {"WaitUntil", [](auto& s, const auto& d, const auto& b, const auto& r) { return s.WaitUntil(d, b, r); }},
      {"WaitForNotReadyUntil",
       [](auto& s, const auto& d, const auto& b, const auto& r) { return s.WaitForNotReadyUntil(d, b, r); }},
      {"SpinUntil", [](auto& s, const auto& d, const auto& b, const auto& r) { return s.SpinUntil(d, b, r); }},
  };
  constexpr auto kWait = 50ms;
  constexpr auto kLate = 100ms;  // beyond this past its instant the wait is late
  for (const auto& k : kKinds) {
    for (const auto& w : waits) {
      for (const std::chrono::nanoseconds step : {std::chrono::nanoseconds(-1s), std::chrono::nanoseconds(1s)}) {
        SCOPED_TRACE(::testing::Message() << k.name << " " << w.name << ", a step of " << step.count() << " ns");
        WaitSynchronizerFlag flag(k.busy);
        if (std::string(w.name) == "WaitForNotReadyUntil") flag.SetDataReady();
        RunFlag running{1};
        const hirlo::Reading computed = Hirlo::Read();
        const Hirlo::time_point deadline = computed.now + kWait;
        const std::chrono::steady_clock::time_point meant{
            std::chrono::nanoseconds(Hirlo::MonotonicAt(deadline, computed.base))};
        hirlo::testing::StepClock(step);
        ASSERT_NE(Hirlo::Read().base, computed.base) << "the step was not found";
        EXPECT_TRUE(w.wait(*flag.GetSynchronizer(), deadline, computed.base, running));
        const auto ended = std::chrono::steady_clock::now();
        hirlo::testing::StepClock(-step);
        Hirlo::now();
        EXPECT_GE(ended, meant) << "the wait ended " << vorn::testing::Ms(meant - ended) << " ms before its instant";
        if (ended - meant > kLate) {
          const auto judged = witness.Judge({meant, ended, ended - meant, kLate});
          if (judged.hostStalled) {
            vorn::testing::NoteHostStalled("left_out", "left out: a wait ended late: " + judged.text);
          } else {
            ADD_FAILURE() << "the wait ended " << vorn::testing::Ms(ended - meant) << " ms after its instant: "
                          << judged.text;
          }
        }
      }
    }
  }
}

// Voluntary context switches of the calling thread so far: each sleep that ended counts one.
long OwnWakeUps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

TEST(CVSynchronizer, AnIdleWaitSleepsThroughAndNotifyAllEndsItOnceItsRunFlagIsCleared) {
  // A waiter whose producer is absent sleeps until its safety re-check, not in 500 us slices, and
  // whoever clears its run flag wakes it at once with NotifyAll.
  struct Case {
    const char* name;
    std::function<bool(WaitSynchronizer&, const RunFlag&)> wait;
  };
  const Case cases[] = {
      {"Wait", [](WaitSynchronizer& s, const RunFlag& r) { return s.Wait(r); }},
      {"WaitUntil", [](WaitSynchronizer& s, const RunFlag& r) { return s.WaitUntil(In(60s), r); }},
      {"WaitForNotReady", [](WaitSynchronizer& s, const RunFlag& r) { return s.WaitForNotReady(r); }},
  };
  const vorn::testing::StallWitness witness;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WaitSynchronizerFlag flag(false);
    if (std::string(c.name) == "WaitForNotReady") flag.SetDataReady();
    RunFlag running{1};
    auto pending = std::async(std::launch::async, [&] {
      const long before = OwnWakeUps();
      const bool result = c.wait(*flag.GetSynchronizer(), running);
      return std::pair(result, OwnWakeUps() - before);
    });
    // The idle stretch whose wake-ups are counted (500 us slices would make about 400 of them).
    EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
    const auto cleared = std::chrono::steady_clock::now();
    running = 0;
    CVSynchronizer::NotifyAll();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "the waiter did not end 10 s after NotifyAll";
    // Woken at once, not at its next re-check (a slice later); a later end is the host's only when
    // the witness, over the same span, was kept from running as long.
    const auto took = std::chrono::steady_clock::now() - cleared;
    if (took > CVSynchronizer::kSlice / 2) {
      const auto judged = witness.Judge({cleared, cleared + took, took, CVSynchronizer::kSlice / 2});
      if (judged.hostStalled) {
        vorn::testing::NoteHostStalled("left_out", "left out: that NotifyAll woke the waiter at once: " + judged.text);
      } else {
        ADD_FAILURE() << "NotifyAll did not wake the waiter: it saw its cleared run flag only at its next re-check ("
                      << judged.text << ")";
      }
    }
    const auto [result, wakeUps] = pending.get();
    EXPECT_FALSE(result);
    EXPECT_LE(wakeUps, 6) << "an idle waiter woke " << wakeUps << " times in 200 ms";
  }
}

TEST(CVSynchronizer, NoWakeIsLostInALongPingPong) {
  // Producer and consumer hand a token back and forth 20000 times; every wait has a 60 s deadline,
  // so a single lost notification would stall the exchange far beyond the 30 s bound below.
  constexpr int kRounds = 20000;
  WaitSynchronizerFlag toConsumer(false);
  WaitSynchronizerFlag toProducer(false);
  RunFlag running{1};
  std::atomic<int> consumed{0};
  std::thread consumer([&] {
    for (int i = 0; i < kRounds && running.load(); ++i) {
      toConsumer.GetSynchronizer()->WaitUntil(Hirlo::now() + 60s, running);
      if (!toConsumer.IsDataReady()) break;
      toConsumer.ClearDataReady();
      consumed = i + 1;
      toProducer.SetDataReady();
    }
  });
  int produced = 0;
  for (int i = 0; i < kRounds; ++i) {
    toConsumer.SetDataReady();
    produced = i + 1;
    toProducer.GetSynchronizer()->WaitUntil(Hirlo::now() + 60s, running);
    if (!toProducer.IsDataReady()) break;
    toProducer.ClearDataReady();
  }
  const bool done = vorn::testing::WaitFor([&] { return consumed.load() == kRounds; }, 30s);
  running = 0;
  consumer.join();
  EXPECT_TRUE(done) << "consumer saw " << consumed.load() << " of " << kRounds << " tokens (producer sent " << produced
                    << ")";
}

TEST(PassMark, AThreadThatWaitsOnASilentInputPassesAndOneHeldDoesNot) {
  // The waits mark the waiting thread's current pass mark at each check: a sleeping one at least
  // once a slice, a spinning one at every turn. A thread held (here on a lock its loop takes) marks
  // nothing until it runs again.
  for (const auto& k : kKinds) {
    SCOPED_TRACE(k.name);
    PassMark mark;
    WaitSynchronizerFlag silent(k.busy);
    RunFlag running{1};
    std::mutex held;
    std::thread unit([&] {
      const PassMark::Scope scope(mark);
      while (running.load() != 0) {
        silent.GetSynchronizer()->WaitUntil(In(50ms), running);  // never ready: ends at its deadline
        const std::lock_guard pass(held);
      }
    });
    const auto passesIn5s = [&](std::uint64_t from) {
      return vorn::testing::WaitFor([&] { return mark.Passes() >= from + 3; }, 5s);
    };
    EXPECT_TRUE(passesIn5s(0)) << "a thread waiting on a silent input marked " << mark.Passes() << " passes in 5 s";
    {
      std::unique_lock hold(held);
      // Held at its next turn (within a wait of 50 ms); from then on a span of 300 ms without a pass
      // (observed, not waited for).
      std::this_thread::sleep_for(200ms);
      const std::uint64_t before = mark.Passes();
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(mark.Passes(), before) << "a thread held on a lock marked passes";
    }
    const std::uint64_t released = mark.Passes();
    EXPECT_TRUE(passesIn5s(released)) << "the thread did not pass again once released";
    running = 0;
    CVSynchronizer::NotifyAll();
    unit.join();
    EXPECT_EQ(PassMark::Current(), nullptr) << "the test's own thread has no mark";
  }
}

}  // namespace
}  // namespace vorn_waitSynchronizer_test
