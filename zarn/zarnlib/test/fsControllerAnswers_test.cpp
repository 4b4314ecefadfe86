// The field-stabilization controller's answers as a stream of their own (fs_controller.inbound): the
// bridges with the test controller as a process, which is then stopped. While it answers, the stream
// carries its pace and the bridge's output stream is fresh; once it is silent past its bound, the
// answers' stream is stale and so is field_stabilization_out.outbound, which hands the last answer
// on again, each named by the service's publishing read; one cycle without an answer names nothing.
#include "zarnlib/fieldStabilizationInput.hpp"
#include "zarnlib/fieldStabilizationOutput.hpp"

#include "bridgeTestSupport.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

namespace vorn_fsControllerAnswers_test {
namespace {

using namespace std::chrono_literals;
using bridgetest::BridgeEnv;
using bridgetest::Peer;
using bridgetest::Running;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::common::shmif::InterfaceMetric;
using vorn::testing::WaitFor;
using vorn::zarn::FieldStabilizationInput;
using vorn::zarn::FieldStabilizationOutput;
using vorn::zarn::RuntimeMonitor;

std::string Yaml(const std::string& topic) {
  return "  busy: false\n  shm_topic: " + topic + "\n  update_interval: 2 ms\n  update_offset: 0 us\n";
}

std::string Shown(const InterfaceMetric& r) {
  return fmt::format("samples {}, errors {}, rate {} Hz, stale {}", r.sample_count, r.error_count, r.rate, r.stale);
}

TEST(FieldStabilizationOutput, AControllerThatStopsAnsweringIsShownSilentAndTheOutputHandingItsLastAnswerOnStale) {
  BridgeEnv env;
  LogCapture log;
  Peer peer(env, "fs", "fs");
  ASSERT_TRUE(peer.WaitReady()) << "the controller process did not attach within 5 s";
  Running<FieldStabilizationInput> input(Yaml("fs_in"));
  Running<FieldStabilizationOutput> output(Yaml("fs_out"));
  const auto& monitor = RuntimeMonitor::GetInstance();
  const auto answers = monitor.state_fs_controller_inbound;
  const auto handedOn = monitor.state_fs_out_outbound;
  // The service's publishing read, as the publisher makes it once a period (with its lines).
  InterfaceMetric answered{};
  InterfaceMetric out{};
  const auto publish = [&] {
    answered = answers->PublishRecord();
    out = handedOn->PublishRecord();
  };

  // Answering: the answers' stream carries the controller's pace, and nothing is stale.
  ASSERT_TRUE(WaitFor(
      [&] {
        publish();
        return answered.sample_count >= 20 && answered.rate > 0.0f;
      },
      10s))
      << "fs_controller.inbound: " << Shown(answered);
  EXPECT_EQ(answered.stale, 0) << Shown(answered);
  EXPECT_EQ(out.stale, 0) << Shown(out);

  // The controller stops (a process stopped, or hung): silent past its bound (500 ms at least), and
  // the output goes on with its last answer.
  ASSERT_EQ(::kill(peer.Pid(), SIGSTOP), 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        publish();
        return answered.stale == 1 && out.stale == 1;
      },
      10s))
      << "5 s after the controller's stop: fs_controller.inbound " << Shown(answered)
      << "; field_stabilization_out.outbound " << Shown(out);
  EXPECT_EQ(answered.rate, 0.0f);
  EXPECT_GT(out.rate, 0.0f) << "the bridge's cycles go on";
  EXPECT_EQ(log.Count(kWarnLevel, "fs_controller.inbound: silent: no sample for "), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "field_stabilization_out.outbound: the field-stabilization controller's last "
                                  "answer is handed on again: fs_controller.inbound has had no sample for "),
            1u)
      << log.Dump();

  // Answering again: fresh within a few of its intervals.
  ASSERT_EQ(::kill(peer.Pid(), SIGCONT), 0);
  EXPECT_TRUE(WaitFor(
      [&] {
        publish();
        return answered.stale == 0 && out.stale == 0;
      },
      10s))
      << "10 s after the controller's return: fs_controller.inbound " << Shown(answered)
      << "; field_stabilization_out.outbound " << Shown(out);
  output.bridge.Stop();
  EXPECT_EQ(answers->GetTopicData().sample_count, output.bridge.ValidCycles() + output.bridge.SupersededAnswers())
      << "each answer taken is a sample";
}

}  // namespace
}  // namespace vorn_fsControllerAnswers_test
