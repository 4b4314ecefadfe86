// The witness of the host's stalls: a process that does not run (stopped by a signal, as a host
// that runs nothing of it) is seen stalled over the span of the stop, and not before it; a check
// that failed is put on the host only as far as the witness's lateness in the check's own window
// goes.
#include "vorn/testing/stallWitness.hpp"

#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace vorn_stallWitness_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::StallWitness;

TEST(StallWitness, SeesTheProcessStoppedOverTheSpanOfTheStopOnly) {
  StallWitness witness;
  std::this_thread::sleep_for(50ms);  // the witness runs
  const auto before = StallWitness::Clock::now();
  vorn::testing::TempDir dir;
  vorn::testing::Program stopper("/bin/sh", {"-c", fmt::format("kill -STOP {0}; sleep 0.3; kill -CONT {0}", ::getpid())},
                                 dir.Path(), "stopper");
  ASSERT_EQ(stopper.Wait(), 0) << stopper.Err();
  const auto after = StallWitness::Clock::now();
  const auto stopped = witness.Within(before, after);
  EXPECT_GE(stopped.longest, 250ms) << stopped.Describe();
  EXPECT_TRUE(stopped.Covers(250ms)) << stopped.Describe();
  const auto earlier = witness.Within(before - 1s, before);
  EXPECT_LT(earlier.longest, 250ms) << "the stop was placed before it happened: " << earlier.Describe();
}

// Two stops of 150 ms, 100 ms apart: a check that failed is put on the host when the witness's
// lateness in the check's window, in all, covers how far the check went past its bound; never for
// more than the window holds, nor for a stop outside its window.
TEST(StallWitness, JudgesAFailedCheckByTheLatenessWithinItsOwnWindow) {
  StallWitness witness;
  std::this_thread::sleep_for(50ms);  // the witness runs
  const auto before = StallWitness::Clock::now();
  vorn::testing::TempDir dir;
  vorn::testing::Program stopper(
      "/bin/sh", {"-c", fmt::format("kill -STOP {0}; sleep 0.15; kill -CONT {0}; sleep 0.1; kill -STOP {0}; sleep 0.15; kill -CONT {0}", ::getpid())},
      dir.Path(), "stopper");
  ASSERT_EQ(stopper.Wait(), 0) << stopper.Err();
  const auto after = StallWitness::Clock::now();
  struct Case {
    const char* what;
    StallWitness::Clock::time_point from, to;
    StallWitness::Clock::duration overrun;
    bool hostStalled;
  };
  const Case cases[] = {
      {"both stops, an overrun that neither covers alone", before, after, 250ms, true},
      {"both stops, an overrun longer than the window", before, after, after - before + 1ms, false},
      {"the second before the stops, the same overrun", before - 1s, before, 250ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto judged = witness.Judge({c.from, c.to, 1000ms + c.overrun, 1000ms});
    EXPECT_EQ(judged.hostStalled, c.hostStalled) << judged.text;
    EXPECT_NE(judged.text.find(fmt::format("{} ms past the bound of 1000 ms",
                                           std::chrono::duration_cast<std::chrono::milliseconds>(c.overrun).count())),
              std::string::npos)
        << judged.text;
  }
}

}  // namespace
}  // namespace vorn_stallWitness_test
