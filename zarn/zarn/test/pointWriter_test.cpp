// The actions' point writer: a job of a key that still waits is replaced by a newer one, keys run in
// the order they were queued, a job that is not done is tried again after the pause until it is
// done or replaced, and the end runs each waiting job once more without waiting for its pause.
#include "zarn/pointWriter.hpp"

#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace vorn_pointWriter_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::WaitFor;

TEST(ZarnPointWriter, ANewerJobOfAKeyReplacesTheOneThatWaitsAndKeysRunInTheirOrder) {
  std::mutex mutex;
  std::vector<std::string> ran;
  const auto record = [&](const std::string& what) {
    return [&, what] {
      std::lock_guard lock(mutex);
      ran.push_back(what);
      return true;
    };
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> blocking{false};
  zarn::PointWriter writer(10ms);
  writer.Post("first", [&] {
    blocking = true;
    released.wait();
    return true;
  });
  ASSERT_TRUE(WaitFor([&] { return blocking.load(); }, 5s));
  writer.Post("SetCOpt", record("SetCOpt 1"));
  writer.Post("SetCRef", record("SetCRef 1"));
  writer.Post("SetCOpt", record("SetCOpt 2"));
  release.set_value();
  ASSERT_TRUE(writer.Drain(5000ms));
  EXPECT_EQ(ran, (std::vector<std::string>{"SetCOpt 2", "SetCRef 1"}));
}

TEST(ZarnPointWriter, AJobNotDoneIsTriedAgainUntilItIsDoneOrANewerOneOfItsKeyComes) {
  {
    zarn::PointWriter writer(10ms);
    std::atomic<int> tries{0};
    writer.Post("SetCOpt", [&] { return ++tries >= 3; });
    EXPECT_TRUE(writer.Drain(5000ms));
    EXPECT_EQ(tries.load(), 3);
  }
  {
    zarn::PointWriter writer(10s);  // no second try of the first job before the newer one comes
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

TEST(ZarnPointWriter, TheEndRunsEachWaitingJobOnceMoreWithoutItsPause) {
  std::atomic<int> tries{0};
  {
    zarn::PointWriter writer(1h);
    writer.Post("SetMode", [&] {
      ++tries;
      return false;
    });
    ASSERT_TRUE(WaitFor([&] { return tries.load() == 1; }, 5s));
    EXPECT_FALSE(writer.Drain(0ms)) << "a job not done still waits";
  }
  EXPECT_EQ(tries.load(), 2);
}

}  // namespace
}  // namespace vorn_pointWriter_test
