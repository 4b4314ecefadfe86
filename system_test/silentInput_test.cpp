// An input that goes silent, seen where an operator looks (systemTestSupport.hpp): the camera
// stops for 5 s and comes back. vornsup's points of its stream show the rate fall to 0, the time
// since the last frame as the period and the stream stale, then the rate again and not stale; zarn's
// log (through vornsup's output) says it once each way.
#include "systemTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <thread>

namespace vorn_silentInput_test {
namespace {

using namespace std::chrono_literals;
using systemtest::DataStreamIdentifier;
using vorn::testing::WaitFor;

// How often the text occurs in the output.
std::size_t Count(const std::string& output, const std::string& text) {
  std::size_t n = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

TEST(SystemSilentInput, ACameraStoppedForFiveSecondsIsShownSilentInTheDatabaseAndFreshAgain) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const auto point = [&](const char* leaf) {
    return sys.Point(systemtest::StreamPoint(DataStreamIdentifier::GP1_IMG_INBOUND, leaf));
  };
  const auto shown = [&] {
    return "rate " + point("rate") + ", period " + point("period") + ", stale " + point("stale");
  };
  const auto rate = [&] {
    const std::string v = point("rate");
    return v == "(none)" ? -1.0 : std::stod(v);
  };

  // 1 s of frames at 1 kHz; then the camera process has ended: no frame comes.
  ASSERT_TRUE(sys.ANewZarnCountsEveryFrame(1000));
  const auto stoppedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] { return point("stale") == "true" && rate() == 0.0; }, 10s))
      << "the camera's stream was not shown silent within 10 s: " << shown() << "\n" << sys.Output();
  std::this_thread::sleep_until(stoppedAt + 5s);  // the length of the stop, not a synchronisation
  EXPECT_TRUE(WaitFor([&] { return std::stod(point("period")) >= 4.5; }, 5s))
      << "the period shows the time since the last frame: " << shown();
  EXPECT_EQ(point("stale"), "true");
  EXPECT_EQ(rate(), 0.0);
  EXPECT_EQ(point("sample_count"), "1000");
  EXPECT_EQ(Count(sys.Output(), "gp1_img.inbound: silent: no sample for "), 1u) << sys.Output();

  // The frames come again, for 15 s: the stream is fresh, and once it has been for ten seconds,
  // zarn says so.
  auto camera = sys.StartFrames(15000);
  EXPECT_TRUE(WaitFor([&] { return point("stale") == "false" && rate() > 100.0; }, 10s))
      << "the camera's stream was not shown fresh within 10 s of its return: " << shown();
  EXPECT_TRUE(WaitFor([&] { return Count(sys.Output(), "gp1_img.inbound: samples again (") == 1; }, 30s))
      << sys.Output();
  EXPECT_EQ(Count(sys.Output(), "gp1_img.inbound: silent: no sample for "), 1u) << sys.Output();
  if (camera->Wait(0ms) == -1) camera->Kill(SIGTERM);
  camera->Wait(10s);
}

}  // namespace
}  // namespace vorn_silentInput_test
