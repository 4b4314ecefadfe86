// The whole system under faults (systemTestSupport.hpp): the controller process killed and started
// again, a lossy camera link, zarn killed under vornsup, and signal 15 to vornsup. In each, nothing
// crashes or hangs, every loss is counted where an operator looks (the online-database points of
// the streams), no sample is made from incomplete data, and nothing is left in /dev/shm.
#include "systemTestSupport.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>

namespace vorn_faults_test {
namespace {

namespace {

using namespace std::chrono_literals;
using systemtest::DataStreamIdentifier;
using systemtest::ExpectCleanExit;
using vorn::common::shmif::FieldStablizationTopicIn;
using vorn::testing::WaitFor;

// The centroid errors of the imaging camera GP1 that the controller was given, each pair once, in
// the order they first came, from the first measured frame on.
std::vector<std::pair<float, float>> CentroidErrors(const std::vector<FieldStablizationTopicIn>& records) {
  std::vector<std::pair<float, float>> seen;
  for (const auto& r : records) {
    if (seen.empty() && r.gp1_cent_err_x == 0.0f && r.gp1_cent_err_y == 0.0f) continue;  // before the first frame
    const std::pair<float, float> e{r.gp1_cent_err_x, r.gp1_cent_err_y};
    if (std::find(seen.begin(), seen.end(), e) == seen.end()) seen.push_back(e);
  }
  return seen;
}

TEST(SystemFaults, TheControllerKilledAndStartedAgainIsServedAgainAndTheRecordsItMissedAreCounted) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  sys.SendFrames(500);
  const auto notPlacedBefore = sys.StreamCount(DataStreamIdentifier::FIELD_STABILIZATION_IN_OUTBOUND, "error_count");

  sys.Controller().Kill();  // its reader stays registered in "fs_in", as after a crash
  const auto first = sys.ControllerRecords();
  sys.SendFrames(500);
  ASSERT_TRUE(WaitFor([&] {
    return sys.StreamCount(DataStreamIdentifier::FIELD_STABILIZATION_IN_OUTBOUND, "error_count") >= notPlacedBefore + 100;
  }, 10s)) << "the records nobody took are not counted: "
           << sys.StreamCount(DataStreamIdentifier::FIELD_STABILIZATION_IN_OUTBOUND, "error_count") << "\n"
           << sys.Output();
  EXPECT_EQ(sys.ZarnStd()->GetStatus(), "On;Operational");
  EXPECT_EQ(sys.Std()->GetStatus(), "On;Operational");

  sys.StartController();
  ASSERT_TRUE(WaitFor([&] { return sys.ControllerRecords().size() >= 200; }, 10s))
      << "the restarted controller read " << sys.ControllerRecords().size() << " records in 10 s\n" << sys.Output();
  sys.SendFrames(500);
  ASSERT_EQ(sys.ZarnStd()->Disable(), "OK");
  sys.Controller().Stop();
  const auto second = sys.ControllerRecords();

  // The restarted controller reads new records only, in cycle order, with the frames' centroid
  // errors (the spot one pixel right of and two above the reference).
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_GT(second.front().sample_id, first.back().sample_id);
  for (std::size_t i = 1; i < second.size(); ++i) ASSERT_GT(second[i].sample_id, second[i - 1].sample_id) << i;
  const std::vector<std::pair<float, float>> frames{{1.0f, -2.0f}};
  EXPECT_EQ(CentroidErrors(second), frames);
  // Every record the input bridge placed was read by one of the two controllers but at most two:
  // the one pending when the first was killed (the second counts the killed one out as it attaches
  // and reads only later records) and the last; the cycles in between are counted as not placed.
  // The count reaches the online database through the service's publisher and the supervisor's
  // sampler, a period or two after the bridge stopped.
  const long long read = static_cast<long long>(first.size() + second.size());
  long long placed = 0;
  WaitFor([&] { return (placed = sys.StreamCount(DataStreamIdentifier::FIELD_STABILIZATION_IN_OUTBOUND)) >= read; }, 5s);
  std::printf("placed %lld, read %lld (%zu + %zu), not placed %lld\n", placed, read, first.size(), second.size(),
              sys.StreamCount(DataStreamIdentifier::FIELD_STABILIZATION_IN_OUTBOUND, "error_count"));
  EXPECT_GE(placed, read);
  EXPECT_LE(placed - read, 2);
  // The frames and the M5 commands went on all along.
  EXPECT_TRUE(WaitFor([&] { return sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND) == sys.FramesSent(); }, 5s));
  EXPECT_EQ(sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND, "error_count"), 0);
  EXPECT_TRUE(WaitFor([&] {
    return sys.M5().Count() == static_cast<std::size_t>(sys.StreamCount(DataStreamIdentifier::M5_OUTBOUND));
  }, 5s)) << sys.M5().Count() << " M5 commands seen, " << sys.StreamCount(DataStreamIdentifier::M5_OUTBOUND) << " sent";
  librarytest::ExpectOnTheirInstants(sys.M5().Commands(), 500'000, "M5", true);
  ExpectCleanExit(sys);
}

TEST(SystemFaults, ALossyCameraLinkLosesWholeFramesOnlyAndCountsEachOne) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  constexpr std::uint32_t kFrames = 500;
  sys.SendFrames(kFrames);  // spot at (121, 118): centroid error (1, -2)
  ASSERT_TRUE(WaitFor([&] { return sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND) == kFrames; }, 10s))
      << sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND) << " whole frames and "
      << sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND, "error_count") << " invalid ones counted of " << kFrames;

  // Every tenth datagram of the stream left out: each frame of 62 datagrams misses six or seven.
  // Their spot at (123, 118) would give the error (3, -2), had any of them been measured.
  const std::uint64_t dropped = sys.SendFrames(kFrames, 123, 10);
  EXPECT_EQ(dropped, kFrames * 62u / 10);
  // The link whole again, the spot at (125, 118).
  sys.SendFrames(kFrames, 125);
  ASSERT_TRUE(WaitFor([&] { return sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND) == 2 * kFrames; }, 10s))
      << sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND) << " whole frames counted of " << 2 * kFrames;
  const std::size_t recordsBefore = sys.ControllerRecords().size();
  ASSERT_TRUE(WaitFor([&] { return sys.ControllerRecords().size() >= recordsBefore + 10; }, 5s));

  // Each frame with a missing datagram is one invalid sample; none of them was measured: the
  // controller saw the first spot, then the moved one of the whole frames.
  ASSERT_TRUE(WaitFor([&] { return sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND, "error_count") >= kFrames; }, 5s));
  std::printf("%llu datagrams dropped, %lld invalid frames counted\n", static_cast<unsigned long long>(dropped),
              sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND, "error_count"));
  EXPECT_EQ(sys.StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND, "error_count"), kFrames);
  const std::vector<std::pair<float, float>> expected{{1.0f, -2.0f}, {5.0f, -2.0f}};
  EXPECT_EQ(CentroidErrors(sys.ControllerRecords()), expected);
  EXPECT_EQ(sys.ZarnStd()->GetStatus(), "On;Operational");
  ExpectCleanExit(sys);
}

TEST(SystemFaults, ZarnKilledUnderVornsupIsReportedAndTheNextEnableStartsANewOne) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const int first = sys.ZarnPid();
  ASSERT_GT(first, 0);
  sys.SendFrames(200);
  ASSERT_EQ(::kill(first, SIGKILL), 0);

  // vornsup notices the end of its child: the points say so, and the chart goes back to Ready.
  EXPECT_TRUE(WaitFor([&] { return sys.Point("mon/vorn_start/running") == "false"; }, 10s))
      << "running: " << sys.Point("mon/vorn_start/running") << "\n" << sys.Output();
  EXPECT_EQ(sys.Point("mon/vorn_start/last_exit_code"), std::to_string(128 + SIGKILL));
  EXPECT_TRUE(WaitFor([&] { return sys.Std()->GetStatus() == "On;NotOperational;Ready"; }, 10s))
      << sys.Std()->GetStatus();
  EXPECT_EQ(vornsup_test::ProcessState(first), "") << "the killed zarn is reaped";
  EXPECT_NE(sys.Supervisor().Out().find(fmt::format("pid {}", first)), std::string::npos) << sys.Output();

  // A later Enable starts a new zarn, which runs the frame road again.
  ASSERT_TRUE(sys.Enabled());
  const int second = sys.ZarnPid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(sys.Point("mon/vorn_start/running"), "true");
  EXPECT_TRUE(sys.ANewZarnCountsEveryFrame(200));
  // The new zarn counted the killed one's endpoints out of the segments it attached again.
  ExpectCleanExit(sys);
}

TEST(SystemFaults, Signal15ToVornsupStopsZarnAndEndsCleanly) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const int zarn = sys.ZarnPid();
  ASSERT_GT(zarn, 0);
  sys.SendFrames(200);
  sys.Supervisor().Kill(SIGTERM);
  EXPECT_EQ(sys.Supervisor().Wait(30s), 0) << sys.Output();
  EXPECT_EQ(vornsup_test::ProcessState(zarn), "") << "zarn outlived vornsup";
  EXPECT_EQ(sys.Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(sys.Point("mon/vorn_start/last_exit_code"), "0") << "zarn ends with 0 on signal 15";
  sys.Controller().Stop();
  EXPECT_EQ(sys.TopicsLeft(), std::vector<std::string>{});
}

}  // namespace

}  // namespace
}  // namespace vorn_faults_test
