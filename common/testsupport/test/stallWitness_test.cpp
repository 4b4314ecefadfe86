// The witness of the host's stalls: a process that does not run (stopped by a signal, as a host
// that runs nothing of it) is seen stalled over the span of the stop, and not before it.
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
  EXPECT_TRUE(stopped.HostStalled()) << stopped.Describe();
  EXPECT_GE(stopped.longest, 250ms) << stopped.Describe();
  const auto earlier = witness.Within(before - 1s, before);
  EXPECT_LT(earlier.longest, 250ms) << "the stop was placed before it happened: " << earlier.Describe();
}

}  // namespace
}  // namespace vorn_stallWitness_test
