// The instrument wavefront command input and the AO output streams, on loopback sockets.
#include "zarnlib/aoOutput.hpp"
#include "zarnlib/aoWavefrontCmdInput.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "datagramTestSupport.hpp"
#include "telescopeStreamsSupport.hpp"

#include "fenwa/brox.hpp"
#include "fenwa/quilp.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace vorn_aoStreams_test {
namespace {

using namespace vorn::testing::telescope;
using namespace vorn::zarn;
using vorn::common::kErrorLevel;
using vorn::common::kDebugLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::defs::AoCommandSource;
using vorn::testing::WaitFor;

namespace {

// Sets the control mode for one test (the monitor must exist) and puts the default back.
struct ControlMode {
  explicit ControlMode(vorn::defs::VornControlMode mode) { VornTelescopeStateManager::SetCurrentControlMode(mode); }
  ~ControlMode() { VornTelescopeStateManager::SetCurrentControlMode(vorn::defs::VornControlMode::TEL_DRIVEN); }
};

template <class Record>
Record As(const std::vector<std::byte>& bytes) {
  Record r{};
  EXPECT_EQ(bytes.size(), sizeof(Record));
  std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof(Record)));
  return r;
}

// The producers' records, as the M5 input, the FS output bridge, the AO tasks and the M4 feedback
// input would have left them.
void FillStreamSlots() {
  auto& r = DataSyncManager::GetInstance();
  vorn::defs::M5PttAct::Payload m5;
  m5.piston = 0.5;
  m5.tip = -1.25;
  m5.tilt = 2.0;
  r.GetOrRegisterDataSync<AoM5PttActDataSync>(AoM5PttActDataSync::InstanceTag::kDefault)->SetData(m5, 3u, Tai(777));
  r.GetOrRegisterDataSync<AoFieldStabilizationU4DataSync>(AoFieldStabilizationU4DataSync::InstanceTag::kDefault)
      ->SetData(0.75f, -0.5f, 4u, Tai(0));
  std::vector<float> applied(vorn::defs::kM4AppliedSize);
  for (std::size_t i = 0; i < applied.size(); ++i) applied[i] = 0.001f * static_cast<float>(i);
  r.GetOrRegisterDataSync<AoM4SetpointAppliedDataSync>(AoM4SetpointAppliedDataSync::InstanceTag::kDefault)
      ->SetData(std::span<const float, vorn::defs::kM4AppliedSize>(applied.data(), applied.size()), Tai(888), 0x0400,
                5u, Tai(0));
  auto feedback = std::make_unique<vorn::defs::M4Feedback::Payload>();
  for (std::size_t i = 0; i < feedback->values_be.size(); ++i) {
    feedback->values_be[i] = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(-0.5f * float(i)));
  }
  r.GetOrRegisterDataSync<AoM4CapSensActDataSync>(AoM4CapSensActDataSync::InstanceTag::kDefault)
      ->SetData(*feedback, 6u, Tai(999));
}

class AoStreams : public LibraryTest {};

}  // namespace

TEST_F(AoStreams, AoOutputAnswersAnInstrumentCommandWithItsFourStreamsAtTheirDelays) {
  const int insPort = vorn::testing::FreeUdpPort();
  DatagramSink instrument;
  AoWavefrontCmdInput input(Node(AoInputYaml(insPort)));
  AoOutput output(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, "", kWideBound)));
  EXPECT_EQ(output.GetDescription(),
            "AO QUILP sender for topic IDs = 901 (ao:m5_ptt_act), 902 (ao:field_stabilization_u4), 903 "
            "(ao:m4_setpoint_applied), 904 (ao:m4_cap_sens_act)");
  FillStreamSlots();
  auto& monitor = RuntimeMonitor::GetInstance();
  StartAndWait(input);
  StartAndWait(output);

  Instrument ins(static_cast<std::uint16_t>(insPort));
  const Hirlo::time_point commandTime = Hirlo::now() + 30ms;
  ins.Send(4711, commandTime, 1, 10.0f);
  const auto samples = ReceiveBroxSamples(instrument, 4, 3000ms);
  ASSERT_EQ(samples.size(), 4u) << "the instrument saw " << samples.size() << " of 4 streams after 3 s";
  ASSERT_TRUE(WaitFor([&] { return monitor.state_ins_ao_if_outbound->GetTopicData().sample_count == 1; }, 2000ms));
  output.Stop();
  input.Stop();

  struct Want {
    std::size_t leaderSize;
    std::size_t dataSize;
    std::uint16_t packets;
  };
  const Want want[] = {{33, 12, 3}, {4, 8, 3}, {36, 19464, 5}, {4, 21408, 5}};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = samples[i];
    EXPECT_EQ(s.topic, kTopics[i]) << "out of order";
    EXPECT_EQ(s.sample_id, 4711u);
    EXPECT_EQ(s.time, commandTime + output.GetSendDelays()[i]);
    EXPECT_EQ(s.time - commandTime, std::chrono::microseconds(100 * (i + 1)));
    EXPECT_GE(s.arrival, s.time) << "sent before its instant";
    EXPECT_EQ(s.flags, fv::wire::kBroxFlagSimulated | fv::wire::kBroxFlagLittleEndian);
    EXPECT_EQ(s.data_unit_size, 4);
    EXPECT_EQ(s.packets, want[i].packets);
    EXPECT_EQ(s.leader_info.size(), want[i].leaderSize);
    EXPECT_EQ(s.data.size(), want[i].dataSize);
  }
  const Hirlo::time_point receiveTime = [&] {
    auto slot = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoOutputDataSync>(
        AoOutputDataSync::InstanceTag::kDefault, false);
    std::shared_lock lock(slot->GetAttribute().GetMutex());
    EXPECT_EQ(slot->GetAttribute().GetData().command_time, commandTime);
    return slot->GetAttribute().GetData().receive_time;
  }();
  EXPECT_GT(receiveTime, Tai(0));

  const auto m5Header = As<vorn::defs::AoM5PttAct::ExtInfo::Header>(samples[0].leader_info);
  EXPECT_EQ(m5Header.command_receive_time.ToTimePoint(), receiveTime);
  EXPECT_EQ(m5Header.m5_time.ToTimePoint(), Tai(777));
  EXPECT_EQ(m5Header.valid, 1);
  EXPECT_EQ(As<vorn::defs::AoM5PttAct::Payload>(samples[0].data).values, (std::array<float, 3>{0.5f, -1.25f, 2.0f}));

  EXPECT_EQ(As<vorn::defs::AoFieldStabilizationU4::ExtInfo::Header>(samples[1].leader_info).valid, 1);
  const auto u4 = As<vorn::defs::AoFieldStabilizationU4::Payload>(samples[1].data);
  EXPECT_EQ(u4.tip, 0.75f);
  EXPECT_EQ(u4.tilt, -0.5f);

  const auto appliedHeader = As<vorn::defs::AoM4SetpointApplied::ExtInfo::Header>(samples[2].leader_info);
  EXPECT_EQ(appliedHeader.command_receive_time.ToTimePoint(), receiveTime);
  EXPECT_EQ(appliedHeader.applied_time.ToTimePoint(), Tai(888));
  EXPECT_EQ(samples[2].leader_info[32], std::byte{0x05}) << "command-source word 0x0500, big-endian";
  EXPECT_EQ(samples[2].leader_info[33], std::byte{0x00});
  const auto applied = std::make_unique<vorn::defs::AoM4SetpointApplied::Payload>(
      As<vorn::defs::AoM4SetpointApplied::Payload>(samples[2].data));
  EXPECT_EQ(applied->values[4865], 0.001f * 4865);

  EXPECT_EQ(As<vorn::defs::AoM4CapSensAct::ExtInfo::Header>(samples[3].leader_info).valid, 1);
  const auto capSens =
      std::make_unique<vorn::defs::AoM4CapSensAct::Payload>(As<vorn::defs::AoM4CapSensAct::Payload>(samples[3].data));
  EXPECT_EQ(capSens->values[5351], -0.5f * 5351) << "host order on the wire (little-endian code)";

  EXPECT_EQ(monitor.state_ins_ao_if_inbound->GetTopicData().sample_count, 1u);
  EXPECT_EQ(monitor.state_ins_ao_if_outbound->GetTopicData().error_count, 0u);
}

// The AO output consumes a command when it reads it: one that the instrument sends while the
// answer to the previous one is still waiting for its instants is answered as well. The second
// command must come while the first waits for its instants, so the output must have taken the first
// 20 ms before them. Taken later, the attempt shows nothing: it is made again (three attempts at
// most) when the host took that time, as the host tells it (the stall witness late by as much as
// the take came past its bound, or a thread of this process, the input's and the output's among
// them, kept that long from a CPU); otherwise the output was that slow and the test fails.
TEST_F(AoStreams, AoOutputACommandArrivingWhileThePreviousIsBeingAnsweredIsAnsweredToo) {
  const vorn::testing::StallWitness witness;
  auto& monitor = RuntimeMonitor::GetInstance();
  constexpr int kAttempts = 3;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    SCOPED_TRACE(fmt::format("attempt {}", attempt));
    const int insPort = vorn::testing::FreeUdpPort();
    DatagramSink instrument;
    AoWavefrontCmdInput input(Node(AoInputYaml(insPort)));
    AoOutput output(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, "", kWideBound)));
    StartAndWait(input);
    StartAndWait(output);
    auto trigger = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoOutputDataSync>(
        AoOutputDataSync::InstanceTag::kDefault, false);
    const auto inboundBefore = monitor.state_ins_ao_if_inbound->GetTopicData();
    Instrument ins(static_cast<std::uint16_t>(insPort));
    // Ids of the attempt's own: the slot still holds the last one of an attempt before.
    const std::uint32_t firstId = 10 * static_cast<std::uint32_t>(attempt) + 1;
    const auto waitsBefore = vorn::testing::CpuWaits::Of(getpid());
    const auto sent = std::chrono::steady_clock::now();
    const Hirlo::time_point first = Hirlo::now() + 200ms;
    ins.Send(firstId, first, 1, 0.0f);
    // The second command follows once the AO output has taken the first, well before its instants.
    const auto taken = [&] {
      return trigger->GetAttribute().GetSampleId() == firstId && !trigger->GetAttribute().IsNewData();
    };
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(first - 20ms - Hirlo::now());
    if (!WaitFor(taken, bound)) {
      const bool came = WaitFor(taken, 2000ms);
      const auto at = std::chrono::steady_clock::now();
      output.Stop();
      input.Stop();
      ASSERT_TRUE(came) << "the AO output had not taken the first command " << vorn::testing::Ms(at - sent)
                        << " ms after it was sent";
      const auto judged = witness.Judge({sent, at, at - sent, bound});
      const auto overrun = std::chrono::duration_cast<std::chrono::milliseconds>(at - sent - bound);
      const auto waited = vorn::testing::CpuWaits::Of(getpid()).LongestSince(waitsBefore);
      const std::string text = fmt::format(
          "the AO output took the first command {} ms after it was sent, {} ms past the bound of {} ms ({}; a thread "
          "of this process waited {} ms for a CPU)",
          vorn::testing::Ms(at - sent), overrun.count(), bound.count(), judged.text, waited.count());
      ASSERT_TRUE(judged.hostStalled || waited >= overrun) << text << ": not 20 ms before its first instant";
      if (attempt < kAttempts) {
        vorn::testing::NoteHostStalled("ao_command_taken", fmt::format("attempt {}: {}; made again", attempt, text));
        continue;
      }
      vorn::testing::NoteHostStalled(
          "ao_command_taken",
          fmt::format("left out: whether a command arriving while the previous is answered is answered too: {}", text));
      return;
    }
    ins.Send(firstId + 1, first + 1ms, 0, 0.0f);  // invalid commands are answered too
    const auto samples = ReceiveBroxSamples(instrument, 8, 3000ms);
    // The input counts a command once it has handed it to the output.
    const auto counted = [&] {
      const auto inbound = monitor.state_ins_ao_if_inbound->GetTopicData();
      return inbound.sample_count + inbound.error_count >= inboundBefore.sample_count + inboundBefore.error_count + 2;
    };
    EXPECT_TRUE(WaitFor(counted, 2000ms)) << "the input had not counted both commands after 2 s";
    output.Stop();
    input.Stop();
    ASSERT_EQ(samples.size(), 8u) << "the instrument saw " << samples.size() << " of 8 samples after 3 s";
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].sample_id, firstId + (i < 4 ? 0 : 1)) << i;
    const auto inbound = monitor.state_ins_ao_if_inbound->GetTopicData();
    EXPECT_EQ(inbound.sample_count - inboundBefore.sample_count, 1u);
    EXPECT_EQ(inbound.error_count - inboundBefore.error_count, 1u) << "the invalid command counts as an invalid sample";
    return;
  }
}

TEST_F(AoStreams, AoOutputStreamsWhoseInstantHasPassedLeaveAtOnceInTheirOrder) {
  DatagramSink instrument;
  AoOutput output(Node(AoOutputYaml(instrument.Port(), {400, 300, 200, 100}, "", kWideBound)));
  auto trigger = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoOutputDataSync>(
      AoOutputDataSync::InstanceTag::kDefault, false);
  StartAndWait(output);
  const Hirlo::time_point commandTime = Hirlo::now() + 20ms;
  trigger->SetData(AoWavefrontCmdTimestamps{commandTime, Hirlo::now()}, 12u, Tai(0));
  const auto samples = ReceiveBroxSamples(instrument, 4, 3000ms);
  output.Stop();
  ASSERT_EQ(samples.size(), 4u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].topic, kTopics[i]);
    EXPECT_EQ(samples[i].time, commandTime + output.GetSendDelays()[i]) << "stamped with its own instant";
    EXPECT_GE(samples[i].arrival, samples[0].time);
  }
}

// A command still in the trigger slot when the AO output starts belongs to an earlier run (the
// command input keeps writing while the output is stopped, and a stopped answer leaves its
// successor behind): it is dropped, counted and logged once, and the first command written after
// the start is the first one answered.
TEST_F(AoStreams, AoOutputDoesNotAnswerACommandWrittenBeforeItStarted) {
  struct Case {
    const char* name;
    bool busy;
    bool startedBefore;  // written between a stop and the next start, else before the first start
  };
  const Case cases[] = {
      {"left over from before a restart, condition variable", false, true},
      {"left over from before a restart, busy-waiting", true, true},
      {"written before the first start", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataSyncManager::CreateInstance();
    DatagramSink instrument;
    std::string yaml = AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, "", kWideBound);
    if (c.busy) yaml.replace(yaml.find("busy: false"), 11, "busy: true");
    AoOutput output(Node(yaml));
    auto trigger = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoOutputDataSync>(
        AoOutputDataSync::InstanceTag::kDefault, c.busy);
    const auto& outbound = *RuntimeMonitor::GetInstance().state_ins_ao_if_outbound;
    const std::uint32_t sentBefore = outbound.GetTopicData().sample_count;
    if (c.startedBefore) {
      StartAndWait(output);
      output.Stop();
    }
    trigger->SetData(AoWavefrontCmdTimestamps{Hirlo::now() - 4s, Hirlo::now() - 4s}, 7u, Tai(0));
    LogCapture log;
    StartAndWait(output);
    trigger->SetData(AoWavefrontCmdTimestamps{Hirlo::now() + 20ms, Hirlo::now()}, 8u, Tai(0));
    const auto samples = ReceiveBroxSamples(instrument, 4, 3000ms);
    const bool counted = WaitFor([&] { return outbound.GetTopicData().sample_count == sentBefore + 1; }, 2000ms);
    output.Stop();
    ASSERT_EQ(samples.size(), 4u) << "the instrument saw " << samples.size() << " of 4 streams after 3 s";
    for (std::size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].sample_id, 8u) << "stream " << i << " answered the command from before the start";
    }
    EXPECT_TRUE(counted) << "sent " << outbound.GetTopicData().sample_count - sentBefore << " commands, want 1";
    EXPECT_EQ(output.StaleCommandsDropped(), 1u);
    EXPECT_EQ(log.Count(kDebugLevel, "AoOutput: instrument command sample_id = 7 (command time "), 1u) << log.Dump();
    EXPECT_EQ(outbound.GetTopicData().error_count, 0u);
  }
}

// An answer cut short by Stop has not been sent: it counts neither as sent nor as a send error.
TEST_F(AoStreams, AoOutputAnAnswerCutShortByStopIsNotCountedAsSent) {
  DatagramSink instrument;
  AoOutput output(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, "", kWideBound)));
  auto trigger = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoOutputDataSync>(
      AoOutputDataSync::InstanceTag::kDefault, false);
  StartAndWait(output);
  trigger->SetData(AoWavefrontCmdTimestamps{Hirlo::now() + 60s, Hirlo::now()}, 3u, Tai(0));
  ASSERT_TRUE(WaitFor([&] { return !trigger->GetAttribute().IsNewData(); }, 2000ms))
      << "the AO output had not taken the command after 2 s";
  output.Stop();
  const auto outbound = RuntimeMonitor::GetInstance().state_ins_ao_if_outbound->GetTopicData();
  EXPECT_EQ(outbound.sample_count, 0u);
  EXPECT_EQ(outbound.error_count, 0u);
  EXPECT_EQ(output.StaleCommandsDropped(), 0u);
}

// A stream that cannot be sent does not keep the others from leaving; the command counts as a send
// error of ins_ao_if.outbound, not as sent.
TEST_F(AoStreams, AoOutputAFailedStreamIsASendErrorAndTheOthersStillLeave) {
  DatagramSink instrument;
  AoOutput output(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, "", kWideBound)));
  ScriptedTxSocket failing(instrument.Port(), [](std::size_t) { return std::errc::no_buffer_space; });
  TxBrox& fs = output.GetEndpoint(AoOutput::kFsU4);
  fv::quilp::Sender quilp(fs.m_quilp_cfg, failing, nullptr);
  fs.m_brox_sender = std::make_unique<fv::brox::Sender>(fs.m_brox_cfg, quilp);
  auto trigger = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoOutputDataSync>(
      AoOutputDataSync::InstanceTag::kDefault, false);
  const auto& outbound = *RuntimeMonitor::GetInstance().state_ins_ao_if_outbound;
  LogCapture log;
  StartAndWait(output);
  trigger->SetData(AoWavefrontCmdTimestamps{Hirlo::now(), Hirlo::now()}, 1u, Tai(0));
  const auto samples = ReceiveBroxSamples(instrument, 3, 3000ms);
  ASSERT_TRUE(WaitFor([&] { return outbound.GetTopicData().error_count == 1; }, 2000ms)) << log.Dump();
  output.Stop();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[0].topic, kTopics[0]);
  EXPECT_EQ(samples[1].topic, kTopics[2]);
  EXPECT_EQ(samples[2].topic, kTopics[3]);
  EXPECT_EQ(outbound.GetTopicData().sample_count, 0u);
  EXPECT_EQ(output.SendErrors(AoOutput::kFsU4), 1u);
  EXPECT_EQ(log.Count(kWarnLevel, "AoOutput: SendSample(ao:field_stabilization_u4): No buffer space available 105"), 1u)
      << log.Dump();
}

// A command stamped far ahead (or long gone, or with a corrupt extreme) by the instrument would hold
// the AO output in its wait for the first stream's instant, and every later command behind it. It
// is refused: no stream of it leaves, it is recorded as a send error, counted and logged at the
// first refusal; the next command is answered at its own instants.
TEST_F(AoStreams, AoOutputRefusesACommandStampedBeyondTheBoundAndAnswersTheNextAtItsInstants) {
  const int insPort = vorn::testing::FreeUdpPort();
  DatagramSink instrument;
  AoWavefrontCmdInput input(Node(AoInputYaml(insPort)));
  EXPECT_EQ(AoOutput(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}))).GetSendTimeBound(), 5400us)
      << "the default: 5 ms beyond the longest delay";
  // A bound far beyond a stall of the loaded host, far below the 20 s of the cases.
  AoOutput output(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, "", "  send_time_bound: 1000 ms\n")));
  auto trigger = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoOutputDataSync>(
      AoOutputDataSync::InstanceTag::kDefault, false);
  const auto& outbound = *RuntimeMonitor::GetInstance().state_ins_ao_if_outbound;
  StartAndWait(input);
  StartAndWait(output);
  Instrument ins(static_cast<std::uint16_t>(insPort));

  struct Case {
    const char* name;
    bool overTheNetwork;  // else written into the slot as the command input would
    std::function<Hirlo::time_point()> stamp;
  };
  const Case cases[] = {
      {"20 s ahead", true, [] { return Hirlo::now() + 20s; }},
      {"20 s behind", true, [] { return Hirlo::now() - 20s; }},
      {"the largest time stamp", false, [] { return Hirlo::time_point::max(); }},
      {"the smallest time stamp", false, [] { return Hirlo::time_point::min(); }},
  };
  LogCapture log;
  vorn::defs::sample_id_t id = 100;
  std::uint32_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    if (c.overTheNetwork) {
      ins.Send(id, c.stamp(), 1, 1.0f);
    } else {
      trigger->SetData(AoWavefrontCmdTimestamps{c.stamp(), Hirlo::now()}, id, Tai(0));
    }
    ASSERT_TRUE(WaitFor([&] { return output.RefusedSendTimes() == refused + 1; }, 2000ms))
        << "command " << id << " was not refused within 2 s";
    ++refused;
    EXPECT_EQ(outbound.GetTopicData().error_count, refused);
    EXPECT_EQ(outbound.Dropped(), refused) << "a command refused for its instants is dropped unsent, not a failed send";

    ++id;
    const Hirlo::time_point next = Hirlo::now() + 2ms;
    ins.Send(id, next, 1, 2.0f);
    const auto samples = ReceiveBroxSamples(instrument, 4, 3000ms);
    ASSERT_EQ(samples.size(), 4u) << "the next command's answer: " << samples.size() << " of 4 streams after 3 s";
    for (std::size_t i = 0; i < samples.size(); ++i) {
      EXPECT_EQ(samples[i].sample_id, id) << "stream " << i << " answered the refused command";
      EXPECT_EQ(samples[i].time, next + output.GetSendDelays()[i]) << "stream " << i << " not at its own instant";
    }
    ASSERT_TRUE(WaitFor([&] { return outbound.GetTopicData().sample_count == refused; }, 2000ms));
  }
  output.Stop();
  input.Stop();
  // The 1st of the stamps ahead (per decade), wrong input, at ERROR; the start of the late ones (a
  // repeating condition), the host holding the unit up, at WARN.
  EXPECT_EQ(log.Count(kErrorLevel, "AoOutput: refused the instrument command sample_id = "), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(kErrorLevel, "sample_id = 101 stamped ")) << log.Dump();
  EXPECT_TRUE(log.Contains(kErrorLevel, "its send instant lies more than send_time_bound = 1000000 us ahead for "
                                        "ao:m5_ptt_act (1 refused so far)"))
      << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "AoOutput: refused the instrument command sample_id = "), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(kWarnLevel, "sample_id = 103 stamped ")) << log.Dump();
  EXPECT_TRUE(log.Contains(kWarnLevel, "its send instant is more than send_time_bound = 1000000 us past for "
                                       "ao:m5_ptt_act"))
      << log.Dump();
}

// With send delays beyond the bound, a command stamped as it is written has its send instants too
// far ahead: refused as ahead (wrong configuration or input, at ERROR), not as late.
TEST_F(AoStreams, AoOutputTellsAheadFromLateByTheSendInstantNotTheStamp) {
  DatagramSink instrument;
  AoOutput output(
      Node(AoOutputYaml(instrument.Port(), {50000, 50100, 50200, 50300}, "", "  send_time_bound: 1 ms\n")));
  auto trigger = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoOutputDataSync>(
      AoOutputDataSync::InstanceTag::kDefault, false);
  StartAndWait(output);
  LogCapture log;
  trigger->SetData(AoWavefrontCmdTimestamps{Hirlo::now(), Hirlo::now()}, 7, Tai(0));
  ASSERT_TRUE(WaitFor([&] { return output.RefusedSendTimes() == 1; }, 2000ms)) << "not refused within 2 s";
  // The count goes up before the line is written: the line is waited for.
  ASSERT_TRUE(log.WaitFor(kErrorLevel, "AoOutput: refused", std::chrono::milliseconds(2000))) << log.Dump();
  output.Stop();
  EXPECT_EQ(log.Count(kErrorLevel, "AoOutput: refused the instrument command sample_id = 7 stamped "), 1u)
      << log.Dump();
  EXPECT_TRUE(log.Contains(kErrorLevel, "its send instant lies more than send_time_bound = 1000 us ahead for "
                                        "ao:m5_ptt_act (1 refused so far)"))
      << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u) << log.Dump();
}

// The last look before the wire: a stream whose record holds inf or NaN is not sent, the others of
// the command are, and the command counts as a send error.
TEST_F(AoStreams, AoOutputAStreamHoldingNaNOrInfIsNotSentAndTheOthersLeave) {
  struct Case {
    const char* name;
    float value;
    AoOutput::Stream stream;
  };
  const Case cases[] = {
      {"NaN in m4_setpoint_applied", std::numeric_limits<float>::quiet_NaN(), AoOutput::kM4SetpointApplied},
      {"inf in fs_u4", std::numeric_limits<float>::infinity(), AoOutput::kFsU4},
      {"-inf in m4_cap_sens_act", -std::numeric_limits<float>::infinity(), AoOutput::kM4CapSensAct},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataSyncManager::CreateInstance();
    RuntimeMonitor::GetInstance().Reset();
    FillStreamSlots();
    auto& r = DataSyncManager::GetInstance();
    if (c.stream == AoOutput::kM4SetpointApplied) {
      std::vector<float> applied(vorn::defs::kM4AppliedSize, 1.0f);
      applied[4000] = c.value;
      r.GetOrRegisterDataSync<AoM4SetpointAppliedDataSync>(AoM4SetpointAppliedDataSync::InstanceTag::kDefault)
          ->SetData(std::span<const float, vorn::defs::kM4AppliedSize>(applied.data(), applied.size()), Tai(888),
                    0x0400, 5u, Tai(0));
    } else if (c.stream == AoOutput::kFsU4) {
      r.GetOrRegisterDataSync<AoFieldStabilizationU4DataSync>(AoFieldStabilizationU4DataSync::InstanceTag::kDefault)
          ->SetData(0.5f, c.value, 4u, Tai(0));
    } else {
      auto feedback = std::make_unique<vorn::defs::M4Feedback::Payload>();
      feedback->values_be[17] = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(c.value));
      r.GetOrRegisterDataSync<AoM4CapSensActDataSync>(AoM4CapSensActDataSync::InstanceTag::kDefault)
          ->SetData(*feedback, 6u, Tai(999));
    }
    DatagramSink instrument;
    AoOutput output(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, "", kWideBound)));
    auto trigger = r.GetOrRegisterDataSync<AoOutputDataSync>(AoOutputDataSync::InstanceTag::kDefault, false);
    const auto& outbound = *RuntimeMonitor::GetInstance().state_ins_ao_if_outbound;
    LogCapture log;
    StartAndWait(output);
    trigger->SetData(AoWavefrontCmdTimestamps{Hirlo::now() + 1ms, Hirlo::now()}, 9u, Tai(0));
    const auto samples = ReceiveBroxSamples(instrument, 3, 3000ms);
    ASSERT_TRUE(WaitFor([&] { return outbound.GetTopicData().error_count == 1; }, 2000ms)) << log.Dump();
    output.Stop();
    ASSERT_EQ(samples.size(), 3u);
    for (const auto& sample : samples) EXPECT_NE(sample.topic, kTopics[c.stream]) << "the stream was sent";
    EXPECT_EQ(outbound.GetTopicData().sample_count, 0u);
    EXPECT_EQ(output.NonFiniteSamples(c.stream), 1u);
    EXPECT_EQ(log.Count(kErrorLevel, " of sample_id = 9 holds inf or NaN and is not sent (1 so far)"), 1u) << log.Dump();
  }
}

TEST_F(AoStreams, AoOutputRefusesASendTimeBoundOfZeroOrLess) {
  DatagramSink instrument;
  for (const char* text : {"0 us", "-5 ms"}) {
    SCOPED_TRACE(text);
    LogCapture log;
    const std::string top = fmt::format("  send_time_bound: {}\n", text);
    const std::string want = fmt::format("AoOutput: send_time_bound '{}' must be above 0", text);
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>(
                  [&] { AoOutput output(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, "", top))); }),
              want);
    EXPECT_EQ(log.Count(kErrorLevel, want), 1u) << log.Dump();
  }
  AoOutput output(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, "", "  send_time_bound: 2 ms\n")));
  EXPECT_EQ(output.GetSendTimeBound(), 2ms);
}

// A stream's producer (here the M4 feedback input's write of m4_cap_sens_act) never waits for the
// AO output's send: the unit sends its own copy of the record, taken before the instant, and the
// producer's write during the send goes to the slot for the next command.
TEST_F(AoStreams, AoOutputAProducerWritingDuringASendIsNotHeldUpAndTheSendKeepsTheRecordItTook) {
  DatagramSink instrument;
  AoOutput output(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, "", kWideBound)));
  FillStreamSlots();
  // The first datagram of m4_cap_sens_act stops inside the send until the test lets it go.
  std::promise<void> inSend;
  std::promise<void> release;
  auto released = release.get_future().share();
  ScriptedTxSocket holding(instrument.Port(), [&, released](std::size_t send) -> std::optional<std::errc> {
    if (send == 0) {
      inSend.set_value();
      released.wait_for(10s);
    }
    return std::nullopt;
  });
  TxBrox& cap = output.GetEndpoint(AoOutput::kM4CapSensAct);
  fv::quilp::Sender quilp(cap.m_quilp_cfg, holding, nullptr);
  cap.m_brox_sender = std::make_unique<fv::brox::Sender>(cap.m_brox_cfg, quilp);
  auto trigger = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoOutputDataSync>(
      AoOutputDataSync::InstanceTag::kDefault, false);
  StartAndWait(output);
  trigger->SetData(AoWavefrontCmdTimestamps{Hirlo::now(), Hirlo::now()}, 1u, Tai(0));
  ASSERT_EQ(inSend.get_future().wait_for(5s), std::future_status::ready) << "m4_cap_sens_act was never sent";

  auto feedback = std::make_unique<vorn::defs::M4Feedback::Payload>();
  for (auto& v : feedback->values_be) v = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(7.0f));
  auto slot = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoM4CapSensActDataSync>(
      AoM4CapSensActDataSync::InstanceTag::kDefault);
  auto write = std::async(std::launch::async, [&] { slot->SetData(*feedback, 7u, Tai(1000)); });
  const bool writtenDuringSend = write.wait_for(2s) == std::future_status::ready;
  release.set_value();
  write.wait();
  const auto samples = ReceiveBroxSamples(instrument, 4, 3000ms);
  output.Stop();
  EXPECT_TRUE(writtenDuringSend) << "the producer's write waited for the AO output's send";
  ASSERT_EQ(samples.size(), 4u);
  const auto capSens =
      std::make_unique<vorn::defs::AoM4CapSensAct::Payload>(As<vorn::defs::AoM4CapSensAct::Payload>(samples[3].data));
  EXPECT_EQ(capSens->values[5351], -0.5f * 5351) << "the send carries the record as it was before its instant";
}

TEST(AoOutput, DecodesTheCommandSourceFromBitsNineToEleven) {
  struct Case {
    std::uint16_t word;
    AoCommandSource source;
  };
  const Case cases[] = {
      {0x0000, AoCommandSource::NONE},    {0x0100, AoCommandSource::NONE},    {0x0300, AoCommandSource::GZO_TEL},
      {0x0700, AoCommandSource::GZO_TEL}, {0x0500, AoCommandSource::INS},     {0x0900, AoCommandSource::INS},
      {0x0B00, AoCommandSource::OFF},     {0x0C00, AoCommandSource::OFF},     {0x0F00, AoCommandSource::OFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(AoOutput::DecodeCommandSource(c.word), c.source);
  }
}

TEST_F(AoStreams, AoOutputRefusesStreamSettingsThatDoNotFitTheRecords) {
  DatagramSink instrument;
  struct Case {
    const char* extra;
    const char* error;
  };
  const Case cases[] = {
      {"    leader_extended_info_size: 8\n",
       "AoOutput: m5_ptt_act: leader_extended_info_size 8 does not fit the stream's record, which needs 33"},
      {"    frame_size: 4\n", "AoOutput: m5_ptt_act: frame_size 4 does not fit the stream's record, which needs 3"},
      {"    trailer_extended_info_size: 2\n",
       "AoOutput: m5_ptt_act: trailer_extended_info_size 2 does not fit the stream's record, which needs 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    LogCapture log;
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>(
                  [&] { AoOutput output(Node(AoOutputYaml(instrument.Port(), {100, 200, 300, 400}, c.extra))); }),
              c.error);
    EXPECT_EQ(log.Count(kErrorLevel, c.error), 1u) << log.Dump();
  }
  // A missing delay or topic is the configuration's own error; a malformed delay the duration's.
  EXPECT_THROW(AoOutput(Node("  busy: false\n  m5_ptt_act: {quilp_topic: 1}\n")), std::exception);
  std::string badDelay = AoOutputYaml(instrument.Port(), {100, 200, 300, 400});
  badDelay.replace(badDelay.find("100 us"), 6, "100us");
  EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { AoOutput output(Node(badDelay)); }),
            "GetTimeDurationParam(): invalid duration format");
}

TEST_F(AoStreams, AoWavefrontCmdInputValidCommandsFeedTheStatisticsAndOnlyDrivingOnesWakeTheAoTasks) {
  ControlMode mode(vorn::defs::VornControlMode::INS_DRIVEN_SEQUENTIAL);
  const int insPort = vorn::testing::FreeUdpPort();
  AoWavefrontCmdInput input(Node(AoInputYaml(insPort)));
  EXPECT_EQ(input.GetDescription(), fmt::format("BROX receiver listening on: 127.0.0.1:{}, topic ID: {}", insPort, kInsTopic));
  auto& r = DataSyncManager::GetInstance();
  auto ins = r.GetOrRegisterDataSync<AoTasksInsDataSync>(AoTasksInsDataSync::InstanceTag::kDefault, false);
  auto trigger = r.GetOrRegisterDataSync<AoOutputDataSync>(AoOutputDataSync::InstanceTag::kDefault, false);
  auto& monitor = RuntimeMonitor::GetInstance();
  monitor.stats_ins_ao_if->Enable(1ms);
  StartAndWait(input);
  Instrument instrument(static_cast<std::uint16_t>(insPort));

  struct Case {
    std::uint8_t flags;
    bool wakesAoTasks;
    std::uint32_t valid, invalid, statistics;  // totals after the case
  };
  const Case cases[] = {{0x00, false, 0, 1, 0}, {0x01, true, 1, 1, 1}, {0x02, false, 1, 2, 1}, {0x03, true, 2, 2, 2}};
  vorn::defs::sample_id_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.flags));
    ++id;
    ins->ClearDataReady();
    trigger->ClearDataReady();
    instrument.Send(id, Tai(5'000'000'000 + id), c.flags, static_cast<float>(id));
    ASSERT_TRUE(WaitFor([&] { return trigger->IsDataReady(); }, 2000ms)) << "the AO output was not woken";
    EXPECT_EQ(ins->IsDataReady(), c.wakesAoTasks);
    EXPECT_EQ(ins->GetAttribute().GetSampleId(), id);
    EXPECT_EQ(ins->GetAttribute().GetTimestamp(), Tai(5'000'000'000 + id)) << "the command's time stamp";
    EXPECT_EQ(trigger->GetAttribute().GetSampleId(), id);
    {
      std::shared_lock lock(ins->GetAttribute().GetMutex());
      EXPECT_EQ(ins->GetAttribute().GetData().header_flags, c.flags);
      EXPECT_EQ(ins->GetAttribute().GetData().command[1], static_cast<float>(id) + 1) << "tip/tilt error always current";
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto s = monitor.state_ins_ao_if_inbound->GetTopicData();
          return s.sample_count == c.valid && s.error_count == c.invalid;
        },
        2000ms));
    EXPECT_EQ(monitor.stats_ins_ao_if->GetSnapshot().count, c.statistics == 0 ? 0u : c.statistics - 1)
        << "every valid command's pair; the first only latches the grid";
  }
  input.Stop();
}

// A command holding inf or NaN, valid or not, would lend them to the AO tasks' command and the
// field-stabilization reference: it reaches neither slot and counts as an invalid sample; the next
// sound command goes on as usual.
TEST_F(AoStreams, AoWavefrontCmdInputRefusesACommandHoldingNaNOrInf) {
  ControlMode mode(vorn::defs::VornControlMode::INS_DRIVEN_SEQUENTIAL);
  const int insPort = vorn::testing::FreeUdpPort();
  AoWavefrontCmdInput input(Node(AoInputYaml(insPort)));
  auto& r = DataSyncManager::GetInstance();
  auto ins = r.GetOrRegisterDataSync<AoTasksInsDataSync>(AoTasksInsDataSync::InstanceTag::kDefault, false);
  auto trigger = r.GetOrRegisterDataSync<AoOutputDataSync>(AoOutputDataSync::InstanceTag::kDefault, false);
  const auto& inbound = *RuntimeMonitor::GetInstance().state_ins_ao_if_inbound;
  LogCapture log;
  StartAndWait(input);
  Instrument instrument(static_cast<std::uint16_t>(insPort));
  struct Case {
    const char* name;
    std::uint8_t flags;
    float value;
  };
  const Case cases[] = {{"NaN, valid", 1, std::numeric_limits<float>::quiet_NaN()},
                        {"inf, valid", 1, std::numeric_limits<float>::infinity()},
                        {"-inf, marked invalid", 0, -std::numeric_limits<float>::infinity()}};
  vorn::defs::sample_id_t id = 0;
  std::uint32_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The base value makes the first value of the payload the one of the case.
    instrument.Send(++id, Hirlo::now(), c.flags, c.value);
    ASSERT_TRUE(WaitFor([&] { return input.NonFiniteCommands() == refused + 1; }, 2000ms)) << log.Dump();
    ++refused;
    EXPECT_FALSE(trigger->IsDataReady()) << "the AO output was woken";
    EXPECT_FALSE(ins->IsDataReady()) << "the AO tasks were woken";
    EXPECT_EQ(ins->GetAttribute().GetSampleId(), 0u) << "the command reached the AO tasks' slot";
    EXPECT_EQ(inbound.GetTopicData().error_count, refused);
  }
  instrument.Send(++id, Hirlo::now(), 1, 7.0f);
  ASSERT_TRUE(WaitFor([&] { return trigger->IsDataReady(); }, 2000ms)) << "the sound command did not arrive";
  EXPECT_EQ(ins->GetAttribute().GetSampleId(), id);
  input.Stop();
  EXPECT_EQ(inbound.GetTopicData().sample_count, 1u);
  EXPECT_EQ(log.Count(kWarnLevel, "AoWfCmdInput: command sample_id = 1 refused: it holds inf or NaN (1 so far)"), 1u)
      << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "AoWfCmdInput: command sample_id = "), 1u) << "the 1st only:\n" << log.Dump();
}

}  // namespace
}  // namespace vorn_aoStreams_test
