// The share of the field-stabilization bridge's cycles that go out without a fresh answer
// (answerShareWatch.hpp), looked at once a second with counts the test makes: a share above 10 %
// that lasts 10 s while the controller answers is named, one that does not last is not, a silent
// controller is its stream's to name, and the end of a spell is told.
#include "zarnlib/answerShareWatch.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace vorn_answerShareWatch_test {
namespace {

using namespace std::chrono_literals;
using vorn::common::kInfoLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::zarn::AnswerShareWatch;
using Clock = AnswerShareWatch::Clock;

// The bridge's counts since its start, a second of 1000 cycles at a time.
struct Bridge {
  AnswerShareWatch watch;
  Clock::time_point at = Clock::time_point(1000s);
  std::uint32_t cycles = 0;
  std::uint32_t answered = 0;

  float Second(std::uint32_t fresh, bool answering = true) {
    at += 1s;
    cycles += 1000;
    answered += fresh;
    return watch.Judge(cycles, answered, answering, at);
  }
};

constexpr const char* kWarn = "FSOutput: 50.0 % of the cycles of the last 1.0 s handed the field-stabilization "
                              "controller's last answer on again (500 of 1000 with a fresh answer); above 10 % for 10 s";

TEST(AnswerShareWatch, AShareAboveTenPercentThatLastsTenSecondsIsNamedAndItsEndTold) {
  LogCapture log;
  Bridge bridge;
  EXPECT_EQ(bridge.watch.Judge(0, 0, false, bridge.at), -1.0f) << "no cycle: no share";
  EXPECT_FLOAT_EQ(bridge.Second(1000), 0.0f);
  EXPECT_FLOAT_EQ(bridge.Second(950), 0.05f);  // a few cycles without an answer: no fault

  // Half the cycles without an answer for 9 s, then one second within the bound: not named.
  for (int second = 0; second < 9; ++second) EXPECT_FLOAT_EQ(bridge.Second(500), 0.5f);
  bridge.Second(1000);
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u) << log.Dump();

  // Half of them for 10 s: named at the tenth second, once (the next line comes a minute later).
  for (int second = 1; second <= 15; ++second) {
    bridge.Second(500);
    EXPECT_EQ(log.Count(kWarnLevel, kWarn), second >= 10 ? 1u : 0u) << "second " << second << "\n" << log.Dump();
  }
  // Within the bound again: told once it has stayed so for ten seconds.
  for (int second = 1; second <= 10; ++second) {
    bridge.Second(1000);
    EXPECT_EQ(log.Count(kInfoLevel, "FSOutput: the field-stabilization controller answers its cycles again: 0.0 % "
                                    "without a fresh answer in the last 1.0 s ("),
              second >= 10 ? 1u : 0u)
        << "second " << second << "\n" << log.Dump();
  }
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 1u) << log.Dump();
}

TEST(AnswerShareWatch, ASilentControllerAndBridgesThatStartAgainAreNotNamedHere) {
  LogCapture log;
  Bridge bridge;
  // No answer at all for 20 s: the controller's stream names its silence, not this.
  for (int second = 0; second < 20; ++second) EXPECT_FLOAT_EQ(bridge.Second(0, false), 1.0f);
  // The threads started again: the counts begin anew, and only what ran since counts.
  bridge.cycles = 0;
  bridge.answered = 0;
  EXPECT_FLOAT_EQ(bridge.Second(1000), 0.0f);
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u) << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kInfoLevel), 0u) << log.Dump();
}

}  // namespace
}  // namespace vorn_answerShareWatch_test
