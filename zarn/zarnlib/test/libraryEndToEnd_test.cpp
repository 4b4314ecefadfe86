// The whole library on loopback with the example configuration (config/zarn/config.yaml): corvi
// frames in at 1 kHz for 10 s, the field-stabilization controller in a process of its own on the
// shared-memory topics, the M4 and M5 peers receiving the commands at their instants. Nothing is
// lost between the library and its peers, and the runtime monitor counts what the peers saw.
#include "bridgeTestSupport.hpp"
#include "libraryPeers.hpp"

#include "zarnlib/libMain.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "shmif/fieldStabilizationTopics.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace vorn_libraryEndToEnd_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using librarytest::Command;
using librarytest::ExpectOnTheirInstants;
using vorn::common::shmif::FieldStablizationTopicIn;
using vorn::defs::Camera;
using vorn::defs::VornControlMode;
using vorn::testing::WaitFor;
using vorn::zarn::LibMain;
using vorn::zarn::RuntimeMonitor;

namespace {

constexpr std::uint32_t kFrames = 10000;  // 10 s at 1 kHz

std::uint32_t Samples(const std::shared_ptr<vorn::zarn::InputStreamState>& s) { return s->GetTopicData().sample_count; }
std::uint32_t Samples(const std::shared_ptr<vorn::zarn::OutputStreamState>& s) { return s->GetTopicData().sample_count; }
template <class State>
std::uint32_t Errors(const std::shared_ptr<State>& s) {
  return s->GetTopicData().error_count;
}

}  // namespace

TEST(LibraryEndToEnd, TenSecondsAtOneKilohertzOnLoopbackLoseNothingAndTheMonitorCountsWhatThePeersSaw) {
  librarytest::ExampleData data;
  bridgetest::BridgeEnv env;
  librarytest::ExampleConfig example;
  example.SetSendTimeBounds("1000 ms");  // a stall of the loaded host must not make a command refused

  LibMain lib(env.Prefix());
  lib.SetupThreads(*example.Make());
  // Every stream unit of the library is configured.
  const std::vector<std::string> units = {
      "AoOutput",  "AoTasks",         "AoWfCmdInput",    "Corvi_IMG_GP1",   "ECMWFSimInput",   "FSInput",
      "FSOutput",  "HespInput",       "HespOutput",      "ImgPeko_IMG_GP2", "ImgProc_IMG_GP1", "M4FeedbackInput",
      "M4Input",   "M4Output",        "M5Input",         "M5Output",        "MSOutput",        "Marana_IMG_PDS",
      "PfsInput",  "PfsOutput",       "WfsPeko_WFS_GP1", "WfsPeko_WFS_PDS"};
  ASSERT_EQ(lib.GetThreadNames(), units);

  bridgetest::SegmentView answers("fs_out");
  bridgetest::Peer controller(env, "fs", "fs_controller");
  ASSERT_TRUE(controller.WaitReady()) << "the field-stabilization controller did not attach within 5 s";
  librarytest::M5Peer m5(example.Port(32302));
  librarytest::M4Peer m4(example.Port(32301), example.Port(32101));
  librarytest::CorviCamera camera(example.Port(32011), 11);

  lib.StartThreads();
  lib.SetVornMode(VornControlMode::TEL_DRIVEN, Camera::IMG_GP1);

  // The frames come once the library runs steadily: the start (some thirty threads made, their
  // stacks locked) may stall the first cycles.
  auto& monitor = RuntimeMonitor::GetInstance();
  ASSERT_TRUE(WaitFor([&] { return Samples(monitor.state_fs_in_outbound) >= 200; }, 10s))
      << "the controller took " << Samples(monitor.state_fs_in_outbound) << " records in 10 s";
  const std::uint32_t fsSentBefore = Samples(monitor.state_fs_in_outbound);
  // Records not placed: the stream's errors but the instants a stall of the bridge skipped (dropped).
  const auto notPlaced = [&] { return Errors(monitor.state_fs_in_outbound) - monitor.state_fs_in_outbound->Dropped(); };
  const std::uint32_t fsNotPlacedBefore = notPlaced();
  const std::uint32_t m5SentBefore = Samples(monitor.state_m5_outbound);
  const auto waitsBefore = vorn::testing::CpuWaits::Of(::getpid());
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t id = 1; id <= kFrames; ++id) {
    next += 1ms;
    std::this_thread::sleep_until(next);  // the camera's frame rate
    camera.Send(id, Hirlo::now());
  }
  const bool framesIn = WaitFor([&] { return Samples(monitor.state_gp1_img_inbound) == kFrames; }, 5s);

  // The end, in the order that leaves nothing in flight: the controller detaches (the output bridge
  // takes its last answer), then the units stop, then the peers take what is on its way.
  const std::uint32_t fsCycles = Samples(monitor.state_fs_in_outbound) - fsSentBefore;
  const std::uint32_t fsNotPlaced = notPlaced() - fsNotPlacedBefore;
  const std::uint32_t m5Commands = Samples(monitor.state_m5_outbound) - m5SentBefore;
  // The longest that a thread of the process (the grids' among them) waited for a CPU meanwhile.
  const auto cpuWait = vorn::testing::CpuWaits::Of(::getpid()).LongestSince(waitsBefore);
  controller.Stop();
  const auto records = controller.Records<FieldStablizationTopicIn>();
  const bool answersTaken = WaitFor([&] { return answers.Consumed() == answers.Written(); }, 2s);
  lib.StopThreads();
  ASSERT_TRUE(framesIn) << "the corvi input counted " << Samples(monitor.state_gp1_img_inbound) << " of " << kFrames
                        << " frames 5 s after the last was sent";
  EXPECT_EQ(Errors(monitor.state_gp1_img_inbound), 0u) << "invalid camera samples";

  const std::uint32_t fsSent = Samples(monitor.state_fs_in_outbound);
  const std::uint32_t m5Sent = Samples(monitor.state_m5_outbound);
  const std::uint32_t m4Sent = Samples(monitor.state_m4_outbound);
  EXPECT_TRUE(WaitFor([&] { return m5.Count() + m5.Repeats() >= m5Sent && m4.Count() + m4.Repeats() >= m4Sent; }, 5s));
  m5.Stop();
  m4.Stop();

  std::printf("while the frames came: %u field-stabilization records placed, %u not placed, %u M5 commands; "
              "in all %u M4 commands, %zu M5 repeats\n", fsCycles, fsNotPlaced, m5Commands, m4Sent, m5.Repeats());
  ::testing::Test::RecordProperty("fs_records_placed", static_cast<int>(fsCycles));
  ::testing::Test::RecordProperty("fs_records_not_placed", static_cast<int>(fsNotPlaced));

  // The controller read every record the input bridge placed in the segment, in cycle order (the
  // last may have been placed after the controller's last read). A record the controller had not
  // taken within its cycle was not placed and is counted as a send error of the stream: none on a
  // host that keeps up, a few on a busy one. The rates are a sanity check that the 1 ms grids ran
  // (a busy host stalls some cycles); what is exact is that nothing sent went missing.
  EXPECT_LE(fsSent - records.size(), 1u) << fsSent << " placed, " << records.size() << " read";
  // A grid of 1 ms misses about a cycle per millisecond its thread waits for a CPU: a rate short of
  // half by no more cycles than the longest such wait has milliseconds is the host's (a NOTE says so).
  const auto rateOfAGrid = [&](std::uint32_t count, const std::string& what) {
    if (count > kFrames / 2) return;
    const auto shortfall = std::chrono::milliseconds(kFrames / 2 - count);
    const std::string text = fmt::format("{} {} while 10 s of frames came on a 1 ms grid (half: {}); a thread of the "
                                         "process waited {} ms for a CPU meanwhile",
                                         count, what, kFrames / 2, cpuWait.count());
    if (cpuWait >= shortfall) {
      vorn::testing::NoteHostStalled("grid_stalled", "left out: the rate of " + what + " (" + text + ": the host stalled)");
      return;
    }
    ADD_FAILURE() << text;
  };
  rateOfAGrid(fsCycles, "field-stabilization records placed");
  EXPECT_LT(fsNotPlaced, kFrames / 10) << "records the controller did not take within their cycle";
  for (std::size_t i = 1; i < records.size(); ++i) {
    ASSERT_GT(records[i].sample_id, records[i - 1].sample_id) << "record " << i;
  }
  // The controller answered each record, and the output bridge took every answer: none waited
  // 100 ms in vain, and the last one was taken too.
  EXPECT_EQ(controller.Unplaced(), 0) << "answers the output bridge did not take within 100 ms";
  EXPECT_TRUE(answersTaken) << answers.Consumed() << " of " << answers.Written() << " answers taken";
  EXPECT_EQ(answers.Written(), records.size()) << "answers written for the records the controller read";

  // M5: each command sent arrived, at or after its instant on the 1 ms grid + 500 us, and after the
  // instant of the one before. A cycle of the output bridge without an answer hands the previous
  // values on again, with an id of its own: never one the peer's receiver drops as a repeat.
  EXPECT_EQ(m5.Repeats(), 0u) << "M5 commands with the sample id and instant of an earlier one";
  EXPECT_EQ(m5.Count() + m5.Repeats(), m5Sent);
  // Commands a starved unit thread found replaced in its slot, or the loaded host made late, are
  // dropped, errors of m5.outbound beside the sent ones; no send failed.
  EXPECT_EQ(Errors(monitor.state_m5_outbound), monitor.state_m5_outbound->Dropped()) << "failed M5 sends";
  EXPECT_EQ(m5.Errors(), 0u);
  rateOfAGrid(m5Commands, "M5 commands");
  ExpectOnTheirInstants(m5.Commands(), 500'000, "M5", true);

  // M4: each command sent arrived at its instant (1 ms grid + 200 us), with the AO tasks' ids.
  EXPECT_EQ(m4.Count(), m4Sent);
  EXPECT_EQ(m4.Repeats(), 0u);
  // Commands the loaded host made late, or a starved unit thread found replaced in its slot, are
  // dropped, errors of m4.outbound beside the sent ones; no send failed.
  EXPECT_EQ(Errors(monitor.state_m4_outbound), monitor.state_m4_outbound->Dropped()) << "failed M4 sends";
  EXPECT_EQ(m4.Errors(), 0u);
  ExpectOnTheirInstants(m4.Commands(), 200'000, "M4");
}

}  // namespace
}  // namespace vorn_libraryEndToEnd_test
