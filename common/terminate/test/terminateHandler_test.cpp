// The terminate handler's report on standard error, in death tests (each runs in a child).
#include "vorn/app/terminateHandler.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <stdexcept>

namespace vorn_terminateHandler_test {
namespace {

namespace {

// Calling std::terminate inside the catch block keeps the thrown exception current, so the handler
// can still read its text. Left uncaught, it would be caught by gtest's death-test wrapper and
// never reach the handler.
void TerminateWith(void (*raise)()) {
  std::set_terminate(vorn::app::TerminateHandler);
  try {
    raise();
  } catch (...) {
    std::terminate();
  }
}

TEST(TerminateHandlerDeathTest, ReportsTheExceptionAndABacktraceThenAborts) {
  // Each child re-executes the test binary instead of only forking, so it starts without threads
  // inherited from the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TerminateWith([] { throw std::runtime_error("no reply from ZARN"); }), testing::KilledBySignal(SIGABRT),
              "^Terminate handler:\nUnhandled Exception caught: no reply from ZARN\nBacktrace:\n 0# .*\n");
  // An int has no what(), so the handler must take its fallback text.
  EXPECT_EXIT(TerminateWith([] { throw 42; }), testing::KilledBySignal(SIGABRT),
              "^Terminate handler:\nUnhandled Exception caught: Unknown exception\nBacktrace:\n 0# ");
  EXPECT_EXIT(
      {
        std::set_terminate(vorn::app::TerminateHandler);
        std::terminate();
      },
      testing::KilledBySignal(SIGABRT), "^Terminate handler:\nExiting without exception.\nBacktrace:\n 0# ");
}

}  // namespace

}  // namespace
}  // namespace vorn_terminateHandler_test
