// The point writer: a job of a key that still waits is replaced by a newer one, keys run in the
// order they were queued, a job that is not done is tried again after the pause until it is done or
// replaced, a job written in the caller's thread runs there unless one of its key waits or runs
// (never two of a key at once, never a newer before an older), and the end runs each waiting job
// once more, without its pause and within the last pass's wait budget.
#include "sek/pointWriter.hpp"

#include "pesk/pykPesk.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn_pointWriter_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::WaitFor;

// A job that records its name, in the order jobs ran.
class Ran {
 public:
  sek::PointWriter::Job Job(const std::string& what, bool done = true) {
    return [this, what, done] {
      std::lock_guard lock(m_mutex);
      m_ran.push_back(what);
      return done;
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(m_mutex);
    return m_ran;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_ran;
};

// A job that runs until released, saying when it began.
struct Blocking {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> began{false};
  sek::PointWriter::Job Job(bool done = true) {
    return [this, done] {
      began = true;
      released.wait();
      return done;
    };
  }
};

TEST(PointWriter, ANewerJobOfAKeyReplacesTheOneThatWaitsAndKeysRunInTheirOrder) {
  Ran ran;
  Blocking first;
  sek::PointWriter writer(10ms);
  writer.Post("first", first.Job());
  ASSERT_TRUE(WaitFor([&] { return first.began.load(); }, 5s));
  writer.Post("SetCOpt", ran.Job("SetCOpt 1"));
  writer.Post("SetCRef", ran.Job("SetCRef 1"));
  writer.Post("SetCOpt", ran.Job("SetCOpt 2"));
  EXPECT_EQ(writer.Waiting(), 3u) << "one job per key, the running one included";
  first.release.set_value();
  ASSERT_TRUE(writer.Drain(5000ms));
  EXPECT_EQ(ran.Get(), (std::vector<std::string>{"SetCOpt 2", "SetCRef 1"}));
}

TEST(PointWriter, AJobNotDoneIsTriedAgainUntilItIsDoneOrANewerOneOfItsKeyComes) {
  {
    sek::PointWriter writer(10ms);
    std::atomic<int> tries{0};
    writer.Post("SetCOpt", [&] { return ++tries >= 3; });
    EXPECT_TRUE(writer.Drain(5000ms));
    EXPECT_EQ(tries.load(), 3);
  }
  {
    sek::PointWriter writer(10s);  // no second try of the first job before the newer one comes
    std::atomic<int> older{0};
    std::atomic<int> newer{0};
    writer.Post("SetCOpt", [&] {
      ++older;
      return false;
    });
    ASSERT_TRUE(WaitFor([&] { return older.load() == 1; }, 5s));
    writer.Post("SetCOpt", [&] {
      ++newer;
      return true;
    });
    EXPECT_TRUE(writer.Drain(5000ms));
    EXPECT_EQ(older.load(), 1);
    EXPECT_EQ(newer.load(), 1);
  }
}

TEST(PointWriter, AWriteRunsInTheCallersThreadAndOneNotDoneWaitsForTheWritersThreadUntilItIsDone) {
  sek::PointWriter writer(10ms);
  const auto caller = std::this_thread::get_id();
  std::thread::id ranIn;
  EXPECT_TRUE(writer.Write("interfaces/m4", [&] {
    ranIn = std::this_thread::get_id();
    return true;
  }));
  EXPECT_EQ(ranIn, caller);
  EXPECT_EQ(writer.Waiting(), 0u);

  std::atomic<int> tries{0};
  std::atomic<bool> retriedElsewhere{false};
  EXPECT_FALSE(writer.Write("interfaces/m4", [&] {
    if (++tries > 1) retriedElsewhere = std::this_thread::get_id() != caller;
    return tries >= 3;
  }));
  EXPECT_TRUE(writer.Drain(5000ms));
  EXPECT_EQ(tries.load(), 3);
  EXPECT_TRUE(retriedElsewhere.load());
}

// The order of a key's values holds wherever its jobs run: a write while one of its key waits or
// runs takes the waiting one's place instead of running at once, and a caller's job that fails
// after a newer one came is dropped, not tried again.
TEST(PointWriter, AKeysJobsNeverRunTogetherAndANewerNeverBeforeAnOlderWhereverTheyRun) {
  Ran ran;
  {
    // One of the key runs on the writer's thread: the caller's waits for it.
    Blocking running;
    sek::PointWriter writer(10ms);
    writer.Post("m4", running.Job());
    ASSERT_TRUE(WaitFor([&] { return running.began.load(); }, 5s));
    EXPECT_FALSE(writer.Write("m4", ran.Job("m4 newer")));
    EXPECT_TRUE(writer.Write("m5", ran.Job("m5"))) << "another key runs at once";
    EXPECT_EQ(ran.Get(), (std::vector<std::string>{"m5"}));
    running.release.set_value();
    ASSERT_TRUE(writer.Drain(5000ms));
    EXPECT_EQ(ran.Get(), (std::vector<std::string>{"m5", "m4 newer"}));
  }
  {
    // One of the key runs in a caller's thread and fails: a newer one posted meanwhile runs after
    // it, and the failed one is not tried again.
    Blocking inCaller;
    sek::PointWriter writer(10ms);
    std::thread caller([&] { EXPECT_FALSE(writer.Write("m4", inCaller.Job(/*done=*/false))); });
    ASSERT_TRUE(WaitFor([&] { return inCaller.began.load(); }, 5s));
    writer.Post("m4", ran.Job("m4 newest"));
    EXPECT_FALSE(writer.Drain(100ms)) << "the newer job waits for the caller's";
    inCaller.release.set_value();
    caller.join();
    ASSERT_TRUE(writer.Drain(5000ms));
    EXPECT_EQ(ran.Get(), (std::vector<std::string>{"m5", "m4 newer", "m4 newest"}));
  }
}

TEST(PointWriter, TheEndRunsEachWaitingJobOnceMoreWithoutItsPauseWithinTheLastPassBudget) {
  std::atomic<int> tries{0};
  std::atomic<long long> budget{-1};
  {
    sek::PointWriter writer(1h, 250ms);
    writer.Post("SetMode", [&] {
      if (++tries == 2) {
        const auto* current = juv::pesk::PykPeskWaitBudget::Current();
        budget = current ? current->Budget().count() : 0;
      }
      return false;
    });
    ASSERT_TRUE(WaitFor([&] { return tries.load() == 1; }, 5s));
    EXPECT_FALSE(writer.Drain(0ms)) << "a job not done still waits";
  }
  EXPECT_EQ(tries.load(), 2);
  EXPECT_EQ(budget.load(), 250) << "the last pass runs under a wait budget of its own";
}

// The writes an outage left unwritten are counted for the 1st, 10th, 100th ... line: on through a
// database that takes some writes and not others, anew only for an outage that begins more than the
// relapse window after writes went through again.
TEST(UnwrittenCount, CountsOnThroughAnOutageAndItsRelapsesAndAnewForALaterOutage) {
  using Clock = sek::UnwrittenCount::Clock;
  constexpr auto kWindow = juv::pesk::PykPesk::kRelapseWindow;
  const Clock::time_point t0{std::chrono::hours(1)};
  sek::UnwrittenCount count;
  struct Step {
    const char* what;
    Clock::duration at;
    bool written;            // a write went through just before
    std::uint64_t expected;  // the number Failed gives
  };
  const Step steps[] = {
      {"the first", 0s, false, 1},
      {"the second, in the same outage", 1s, false, 2},
      {"long after, nothing written meanwhile", 2s + 2 * kWindow, false, 3},
      {"a relapse within the window", 3s + 2 * kWindow, true, 4},
      {"a new outage, the window after writes", 5s + 3 * kWindow, true, 1},
      {"and on", 6s + 3 * kWindow, false, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.written) count.Written();
    EXPECT_EQ(count.Failed(t0 + step.at), step.expected);
  }
  // The line rule over the count: 12 commands left unwritten make two lines.
  sek::UnwrittenCount outage;
  int lines = 0;
  for (int i = 0; i < 12; ++i) lines += juv::pesk::detail::IsLogCount(outage.Failed(t0)) ? 1 : 0;
  EXPECT_EQ(lines, 2);
}

}  // namespace
}  // namespace vorn_pointWriter_test
