// The M4 output, the M4 input and the M4 feedback input on loopback sockets.
#include "zarnlib/m4Input.hpp"
#include "zarnlib/m4Output.hpp"

#include "datagramTestSupport.hpp"
#include "telescopeStreamsSupport.hpp"

#include "fenwa/quilp.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "telegraf/telemSender.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/threadState.hpp"
#include "vorn/testing/thrownText.hpp"

#include <boost/endian/conversion.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn_m4Streams_test {
namespace {

using namespace vorn::testing::telescope;
using namespace vorn::zarn;
using vorn::common::kErrorLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::testing::WaitFor;

namespace {

std::string M4OutputYaml(std::uint16_t port, const std::string& extra = "") {
  return fmt::format("  busy: false\n  ip_dest: 127.0.0.1\n  udp_dest: {}\n  quilp_topic: 40\n{}", port, extra);
}

std::string ReceiverYaml(int port) { return "  busy: false\n" + ListenKeys(port); }

std::vector<float> Ramp(std::size_t n, float start, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
  return v;
}

void WriteCommand(M4OutputDataSync& slot, const std::vector<float>& values, Hirlo::time_point sendTime,
                  vorn::defs::sample_id_t id) {
  slot.SetData(std::span<const float, vorn::defs::M4_CMD_SIZE>(values.data(), values.size()), sendTime, id, Tai(0));
}

// The "am:setpoint" message of the values: big-endian floats and a big-endian 1.
std::vector<std::byte> Message(const std::vector<float>& values) {
  std::vector<std::byte> bytes(21416);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t be = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(values[i]));
    std::memcpy(&bytes[4 * i], &be, 4);
  }
  bytes.back() = std::byte{1};
  return bytes;
}

std::uint32_t Sent(const OutputStreamState& s) { return s.GetTopicData().sample_count; }
std::uint32_t Failed(const OutputStreamState& s) { return s.GetTopicData().error_count; }

// The M4 output slot of the library under test.
std::shared_ptr<M4OutputDataSync> OutputSlot() {
  return DataSyncManager::GetInstance().GetOrRegisterDataSync<M4OutputDataSync>(M4OutputDataSync::InstanceTag::kDefault,
                                                                                 false);
}

// How far ahead of its write a command is due: time enough for the output's thread to read it.
constexpr auto kLead = 30ms;

// Writes the command into the slot, due kLead after the write, and waits until the output has sent
// it (recorded as sent) or dropped it as late; the send instant of the command sent. The output
// rightly drops a command that it reads more than 50 us past its send instant, but a loaded host can
// hold its thread for longer than the lead. A drop is the host's doing only when, between the write
// and the moment the test saw the drop, the stall witness was late in all, or the output's thread
// waited to run (the kernel's account), by as much as that span went past the lead: the attempt is
// then made again (a NOTE line each, three attempts at most) and,
// when the host stalled every one, the test's check of the sent command is left out (a NOTE line;
// no instant returned). Any other drop, or nothing within 2 s, fails the test (no instant returned).
std::optional<Hirlo::time_point> WriteInTime(const M4Output& output, M4OutputDataSync& slot,
                                             const std::vector<float>& values, vorn::defs::sample_id_t id) {
  const vorn::testing::StallWitness witness;
  const OutputStreamState& outbound = *RuntimeMonitor::GetInstance().state_m4_outbound;
  const auto threads = vorn::testing::ThreadIds(output.GetName());
  const pid_t thread = threads.size() == 1 ? *threads.begin() : -1;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const std::uint32_t sent = Sent(outbound);
    const std::uint64_t late = output.LateCommands();
    const auto waitedBefore = vorn::testing::ThreadWaitedToRun(thread);
    const auto written = std::chrono::steady_clock::now();
    const Hirlo::time_point sendTime = Hirlo::now() + kLead;
    WriteCommand(slot, values, sendTime, id);
    if (!WaitFor([&] { return Sent(outbound) > sent || output.LateCommands() > late; }, 2000ms)) {
      ADD_FAILURE() << "command " << id << " was neither sent nor dropped as late within 2 s";
      return std::nullopt;
    }
    if (output.LateCommands() == late) return sendTime;
    const auto seen = std::chrono::steady_clock::now();
    const auto waitedAfter = vorn::testing::ThreadWaitedToRun(thread);
    const auto bound = kLead + M4Output::Configure(Node("  busy: false\n"));  // and the lateness limit
    const auto judged = witness.Judge({written, seen, seen - written, bound});
    std::string account = "the kernel keeps no account of the output's thread";
    bool hostStalled = judged.hostStalled;
    if (waitedBefore && waitedAfter) {
      const auto waited = *waitedAfter - *waitedBefore;
      account = fmt::format("the output's thread waited {} ms to run", vorn::testing::Ms(waited));
      hostStalled = hostStalled || waited >= (seen - written) - bound;
    }
    const std::string text = fmt::format("command {} due {} ms after its write was dropped as late, seen {} ms after "
                                         "the write ({}; {})",
                                         id, vorn::testing::Ms(kLead), vorn::testing::Ms(seen - written), judged.text,
                                         account);
    if (!hostStalled) {
      ADD_FAILURE() << text << ": the output read it late";
      return std::nullopt;
    }
    vorn::testing::NoteHostStalled(fmt::format("host_stalled_{}", attempt),
                                   fmt::format("attempt {}: {}: the host stalled; made again", attempt, text));
  }
  vorn::testing::NoteHostStalled("left_out", fmt::format("left out: what the output sends of command {} (the host "
                                                         "stalled every attempt)", id));
  return std::nullopt;
}

class M4Streams : public LibraryTest {};

}  // namespace

// ---------------------------------------------------------------------------------------------
// M4 output

TEST_F(M4Streams, M4OutputPublishesItsSendGridAndRefusesSettingsItCannotKeep) {
  DatagramSink sink;
  {
    M4Output output(Node(M4OutputYaml(sink.Port(), "  send_interval: 2 ms\n  send_offset: 250 us\n")));
    auto slot = OutputSlot();
    EXPECT_EQ(slot->GetSendInterval(), 2ms);
    EXPECT_EQ(slot->GetSendOffset(), 250us);
  }
  struct Case {
    const char* extra;
    const char* error;
  };
  const Case cases[] = {
      // 1500 us would land the commands on a 1 ms grid.
      {"  send_interval: 1500 us\n", "M4Output: send_interval '1500 us' is not a whole number of milliseconds"},
      {"  send_interval: 2500000 ns\n", "M4Output: send_interval '2500 us' is not a whole number of milliseconds"},
      {"  num_frames: 4\n", "M4Output: num_frames 4 is not 3, the frames of an 'am:setpoint' message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    LogCapture log;
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { M4Output output(Node(M4OutputYaml(sink.Port(), c.extra))); }),
              c.error);
    EXPECT_EQ(log.Count(kErrorLevel, c.error), 1u) << log.Dump();
  }
}

TEST(M4Output, ACommandIsLateOnlyBeyondFiftyMicroseconds) {
  struct Case {
    std::chrono::nanoseconds nowMinusSend;
    bool late;
  };
  const Case cases[] = {{-1ms, false}, {0ns, false}, {50us, false}, {50us + 1ns, true}, {51us, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nowMinusSend.count());
    EXPECT_EQ(M4Output::IsTooLate(Tai(1'000'000'000) + c.nowMinusSend, Tai(1'000'000'000), M4Output::Configure(Node("  busy: false\n"))),
              c.late);
  }
}

TEST_F(M4Streams, M4OutputSendsACommandAsThreeFramesAtItsSendInstant) {
  DatagramSink sink;
  M4Output output(Node(M4OutputYaml(sink.Port())));
  auto slot = OutputSlot();
  auto& monitor = RuntimeMonitor::GetInstance();
  StartAndWait(output);

  const auto values = Ramp(vorn::defs::M4_CMD_SIZE, 0.5f, -0.125f);
  const auto message = Message(values);
  const std::optional<Hirlo::time_point> sentAt = WriteInTime(output, *slot, values, 42);
  if (!sentAt) return;
  const Hirlo::time_point sendTime = *sentAt;

  std::vector<Datagram> frames;
  while (frames.size() < 3) {
    auto d = sink.Next(2000ms);
    ASSERT_TRUE(d) << "saw " << frames.size() << " of 3 frames after 2 s";
    frames.push_back(*d);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& q = frames[i].quilp;
    EXPECT_EQ(q.topic_id, 40);
    EXPECT_EQ(q.frame_index, i);
    EXPECT_EQ(q.frame_count, 3);
    EXPECT_EQ(q.sample_id, 42u);
    EXPECT_EQ(q.time.ToTimePoint(), sendTime);
    EXPECT_EQ(q.user_value, 0);
    EXPECT_EQ(q.payload_offset, M4Output::kFrames[i].offset);
    ASSERT_EQ(q.payload_length, M4Output::kFrames[i].length);
    EXPECT_TRUE(std::equal(frames[i].Payload().begin(), frames[i].Payload().end(),
                           message.begin() + static_cast<std::ptrdiff_t>(q.payload_offset)))
        << "frame " << i << " carries other bytes than the big-endian message";
    EXPECT_GE(frames[i].arrival, sendTime) << "sent before its instant";
  }
  const auto tail = frames[2].Payload().last(8);
  EXPECT_EQ(std::vector<std::byte>(tail.begin(), tail.end()),
            (std::vector<std::byte>{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0},
                                    std::byte{0}, std::byte{1}}));
  EXPECT_EQ(Sent(*monitor.state_m4_outbound), 1u) << "not recorded as sent";
  const auto perf = monitor.performance_data->GetDataTopic();
  EXPECT_EQ(perf.u4_fs_tt_time, sendTime.time_since_epoch().count());
  EXPECT_EQ(perf.u4_fs_tt_tip, values[0]);
  EXPECT_EQ(perf.u4_fs_tt_tilt, values[1]);

  // Send instant 0: at once, stamped with the time the command was read.
  const auto before = Hirlo::now();
  WriteCommand(*slot, values, Tai(0), 43);
  std::vector<Datagram> atOnce;
  while (atOnce.size() < 3) {
    auto d = sink.Next(2000ms);
    ASSERT_TRUE(d) << "saw " << atOnce.size() << " of 3 frames of the command without instant after 2 s";
    atOnce.push_back(*d);
  }
  EXPECT_EQ(atOnce[0].quilp.sample_id, 43u);
  EXPECT_GE(atOnce[0].quilp.time.ToTimePoint(), before);
  EXPECT_LE(atOnce[0].quilp.time.ToTimePoint(), atOnce[0].arrival);
  output.Stop();
  EXPECT_EQ(Sent(*monitor.state_m4_outbound), 2u);
}

TEST_F(M4Streams, M4OutputDropsACommandMoreThanFiftyMicrosecondsLate) {
  DatagramSink sink;
  M4Output output(Node(M4OutputYaml(sink.Port())));
  auto slot = OutputSlot();
  LogCapture log;
  StartAndWait(output);
  WriteCommand(*slot, Ramp(vorn::defs::M4_CMD_SIZE, 1.0f, 0.0f), Hirlo::now() - 51us, 5);
  const char* text = "M4Output::Work(): Got 'am:setpoint' message with a send time that has already passed, diff = +";
  ASSERT_TRUE(log.WaitFor(kErrorLevel, text, 2000ms)) << log.Dump();
  EXPECT_TRUE(log.Contains(kErrorLevel, " us, no data will be sent!"));
  // The drop is decided before anything is sent.
  EXPECT_FALSE(sink.Next(0ms)) << "a late command left";
  output.Stop();
  const auto state = RuntimeMonitor::GetInstance().state_m4_outbound->GetTopicData();
  EXPECT_EQ(state.sample_count, 0u);
  EXPECT_EQ(state.error_count, 1u) << "a dropped command is an error of the stream, beside the sent ones";
  EXPECT_EQ(output.LateCommands(), 1u);
}

// The last look before the wire (the AO tasks refuse such commands already): a command holding inf
// or NaN is never sent, counts as a send error of m4.outbound and is logged at the 1st one.
TEST_F(M4Streams, M4OutputNeverSendsACommandHoldingNaNOrInf) {
  DatagramSink sink;
  M4Output output(Node(M4OutputYaml(sink.Port())));
  auto slot = OutputSlot();
  LogCapture log;
  StartAndWait(output);
  struct Case {
    std::size_t index;
    float value;
  };
  const Case cases[] = {{0, std::numeric_limits<float>::quiet_NaN()},
                        {5351, std::numeric_limits<float>::infinity()},
                        {2000, -std::numeric_limits<float>::infinity()}};
  // The output refuses them before it looks at their send instants.
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto values = Ramp(vorn::defs::M4_CMD_SIZE, 1.0f, 0.0f);
    values[c.index] = c.value;
    WriteCommand(*slot, values, Hirlo::now() + 30ms, ++id);
    ASSERT_TRUE(WaitFor([&] { return output.NonFiniteCommands() == id; }, 2000ms)) << log.Dump();
  }
  if (!WriteInTime(output, *slot, Ramp(vorn::defs::M4_CMD_SIZE, 1.0f, 0.0f), ++id)) return;
  const auto first = sink.Next(2000ms);
  output.Stop();
  ASSERT_TRUE(first) << "the sound command did not leave";
  EXPECT_EQ(first->quilp.sample_id, id) << "a command holding inf or NaN left";
  const auto state = RuntimeMonitor::GetInstance().state_m4_outbound->GetTopicData();
  EXPECT_EQ(state.error_count, std::size(cases));
  EXPECT_EQ(log.Count(kErrorLevel, "M4Output::Work(): 'am:setpoint' sample_id = 1 holds inf or NaN, no data will be "
                                   "sent! (1 so far)"),
            1u)
      << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kErrorLevel), 1u) << "the 1st only\n" << log.Dump();
}

// Frame results, by frame: a refused port counts as sent and the sample goes on; any other error
// ends the sample and the sample is a send error, not a sent one.
TEST_F(M4Streams, M4OutputAFailedFrameEndsTheSampleAndCountsAsASendError) {
  struct Case {
    const char* what;
    std::size_t failingFrame;
    std::errc error;
    std::size_t framesArriving;
    bool sent;
  };
  const Case cases[] = {
      {"refused first frame", 0, std::errc::connection_refused, 2, true},
      {"no buffer space for the second frame", 1, std::errc::no_buffer_space, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RuntimeMonitor::GetInstance().Reset();
    DatagramSink sink;
    M4Output output(Node(M4OutputYaml(sink.Port())));
    ScriptedTxSocket socket(sink.Port(), [&](std::size_t n) -> std::optional<std::errc> {
      if (n == c.failingFrame) return c.error;
      return std::nullopt;
    });
    output.m_quilp_sender = std::make_unique<fv::quilp::Sender>(output.m_quilp_cfg, socket, nullptr);
    auto slot = OutputSlot();
    const auto& state = *RuntimeMonitor::GetInstance().state_m4_outbound;
    LogCapture log;
    StartAndWait(output);
    WriteCommand(*slot, Ramp(vorn::defs::M4_CMD_SIZE, 1.0f, 1.0f), Tai(0), 9);
    ASSERT_TRUE(WaitFor([&] { return Sent(state) + Failed(state) == 1; }, 2000ms)) << "the command was not recorded";
    output.Stop();
    EXPECT_EQ(Sent(state), c.sent ? 1u : 0u);
    EXPECT_EQ(Failed(state), c.sent ? 0u : 1u);
    std::size_t arrived = 0;
    while (sink.Next(0ms)) ++arrived;
    EXPECT_EQ(arrived, c.framesArriving);
    EXPECT_EQ(log.Count(kWarnLevel, "M4Output::Work(): SendPacket: No buffer space available"), c.sent ? 0u : 1u)
        << log.Dump();
  }
}

// The send-interval figures go out after every 500th command sent, the first included, counted:
// commands that all carry one id publish no more often than ids counting up.
TEST_F(M4Streams, M4OutputSendIntervalTelemetryAtEvery500thCommand) {
  vorn::common::shmif::ShmIf registry;
  vorn::common::shmif::ShmReaderBoost queue(registry, "vorn_telemetry_queue");
  DatagramSink sink;
  const auto runWith = [&](std::int32_t telegrafPort, std::uint32_t commands,
                           const std::function<vorn::defs::sample_id_t(std::uint32_t)>& id) {
    vorn::common::telegraf::TelemSender::m_default_telegraph_host_ip_addr = "127.0.0.1";
    vorn::common::telegraf::TelemSender::m_default_telegraph_port = telegrafPort;
    DataSyncManager::CreateInstance();
    M4Output output(Node(M4OutputYaml(sink.Port())));
    auto slot = OutputSlot();
    const auto& state = *RuntimeMonitor::GetInstance().state_m4_outbound;
    const std::uint32_t before = Sent(state);
    StartAndWait(output);
    for (std::uint32_t i = 0; i < commands; ++i) {
      WriteCommand(*slot, Ramp(vorn::defs::M4_CMD_SIZE, 0.0f, 1.0f), Tai(0), id(i));
      ASSERT_TRUE(WaitFor([&] { return Sent(state) == before + i + 1; }, 2000ms)) << "command " << i << " not sent";
    }
    output.Stop();
  };
  const auto lines = [&] {
    std::vector<std::string> out;
    std::vector<char> message(256);
    while (queue.TimedReceive(message.data(), 0us)) out.emplace_back(message.data());
    return out;
  };

  runWith(0, 3, [](std::uint32_t i) { return i; });  // no telegraf port: no telemetry
  EXPECT_TRUE(lines().empty());

  const char* fields[] = {"m4_time_since_last_send_max_ms=", "m4_time_since_last_send_mean_ms=",
                          "m4_time_since_last_send_stddev_ms="};
  struct Case {
    const char* name;
    std::function<vorn::defs::sample_id_t(std::uint32_t)> id;
  };
  const Case cases[] = {{"ids counting up from 0", [](std::uint32_t i) { return i; }},
                        {"every id 0", [](std::uint32_t) { return vorn::defs::sample_id_t{0}; }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runWith(8094, 1001, c.id);
    const auto got = lines();
    ASSERT_EQ(got.size(), 9u) << "three points at the 1st, 501st and 1001st command";
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].rfind("/juv/cs/vorn(m4_output),rtc_performance=m4_output ", 0), 0u) << got[i];
      EXPECT_NE(got[i].find(fields[i % 3]), std::string::npos) << got[i];
    }
  }
}

// ---------------------------------------------------------------------------------------------
// M4 input

TEST_F(M4Streams, M4InputAnswerOnLoopbackReachesTheSlotAndWakesItsReader) {
  const int port = vorn::testing::FreeUdpPort();
  M4Input input(Node(ReceiverYaml(port)));
  auto slot = DataSyncManager::GetInstance().GetOrRegisterDataSync<M4InputDataSync>(
      M4InputDataSync::InstanceTag::kDefault, false);
  auto& monitor = RuntimeMonitor::GetInstance();
  LogCapture log;
  StartAndWait(input);

  // Something that is not quilp: an invalid sample and a warning.
  fenwa::v1::UdpTxSocket::Config raw;
  raw.ip.dst = fenwa::v1::Ipv4("127.0.0.1");
  raw.udp.dst = static_cast<std::uint16_t>(port);
  fenwa::v1::UdpTxSocket stranger(raw, nullptr);
  const std::byte garbage[16]{};
  const ::iovec v{const_cast<std::byte*>(garbage), sizeof(garbage)};
  ASSERT_FALSE(stranger.Send({&v, 1}));
  ASSERT_TRUE(WaitFor([&] { return monitor.state_m4_inbound->GetTopicData().error_count == 1; }, 2000ms));
  EXPECT_EQ(log.Count(kWarnLevel, "M4Input::Work(): ReceiveSample: "), 1u) << log.Dump();

  auto answer = std::make_unique<vorn::defs::M4SetpointApplied::Payload>();
  for (std::size_t i = 0; i < answer->values_be.size(); ++i) {
    answer->values_be[i] = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(2.0f - 0.5f * float(i)));
  }
  answer->applied_time = Tai(1'700'000'000'123'456'789);
  answer->tail_be = boost::endian::native_to_big(std::uint64_t{0x0000000100000002});
  QuilpSource m4(port, 3);
  ASSERT_FALSE(m4.Send(*answer, 7, Tai(1'700'000'000'000'000'000)));

  vorn::common::RunFlag running{1};
  ASSERT_TRUE(slot->GetSynchronizer()->WaitUntil(Hirlo::now() + 2s, running));
  ASSERT_TRUE(slot->IsDataReady()) << "the answer did not wake the slot's reader within 2 s";
  {
    std::shared_lock lock(slot->GetAttribute().GetMutex());
    const auto& record = slot->GetAttribute().GetData();
    EXPECT_EQ(record.setpoint[0], 2.0f);
    EXPECT_EQ(record.setpoint[5351], 2.0f - 0.5f * 5351);
    EXPECT_EQ(record.applied_time, Tai(1'700'000'000'123'456'789));
    EXPECT_EQ(record.tail, 2u);
    EXPECT_EQ(slot->GetAttribute().GetSampleId(), 7u);
    EXPECT_EQ(slot->GetAttribute().GetTimestamp(), Tai(1'700'000'000'000'000'000)) << "the answer's quilp time stamp";
  }
  ASSERT_TRUE(WaitFor([&] { return monitor.state_m4_inbound->GetTopicData().sample_count == 1; }, 2000ms));
  input.Stop();
  EXPECT_EQ(monitor.state_m4_inbound->GetTopicData().error_count, 1u);
}

// ---------------------------------------------------------------------------------------------
// M4 feedback input

// A gap counts once and the samples after it match again; the gaps are logged the 1st, 10th,
// 100th ... time (docs/logging.md), so the second gap of a run is counted, not written.
TEST_F(M4Streams, M4FeedbackCounterGapCountsOnceAndTheSamplesAfterItMatchAgain) {
  struct Case {
    std::vector<std::uint32_t> counters;
    std::size_t gaps;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {{7, 8, 9}, 0, {}},
      {{7, 8, 10, 11, 12}, 1, {"( 9 != 10 )"}},
      {{7, 8, 10, 11, 13, 14}, 2, {"( 9 != 10 )"}},
      {{0, 5, 6}, 0, {}},  // a first counter of 0 leaves no expectation: 5 is the start
  };
  std::uint32_t firstId = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.counters));
    firstId += 100;  // ids of their own per case: the slot outlives the cases
    const int port = vorn::testing::FreeUdpPort();
    M4FeedbackInput input(Node(ReceiverYaml(port)));
    auto slot = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoM4CapSensActDataSync>(
        AoM4CapSensActDataSync::InstanceTag::kDefault);
    LogCapture log;
    StartAndWait(input);

    QuilpSource m4(port, 3);
    auto feedback = std::make_unique<vorn::defs::M4Feedback::Payload>();
    for (std::size_t i = 0; i < c.counters.size(); ++i) {
      feedback->values_be.fill(boost::endian::native_to_big(std::bit_cast<std::uint32_t>(float(i))));
      feedback->counter_be = boost::endian::native_to_big(c.counters[i]);
      ASSERT_FALSE(m4.Send(*feedback, static_cast<std::uint32_t>(firstId + i), Tai(1000 + i)));
      // One at a time, so that no sample overtakes the check of the one before.
      ASSERT_TRUE(WaitFor([&] { return slot->GetAttribute().GetSampleId() == firstId + i; }, 2000ms))
          << "sample " << i << " did not reach the slot within 2 s";
    }
    input.Stop();
    EXPECT_EQ(input.CounterMismatches(), c.gaps);
    EXPECT_EQ(log.Count(kWarnLevel, "M4FeedbackInput::Work(): difference in counter value: "), c.warnings.size())
        << log.Dump();
    for (const auto& w : c.warnings) EXPECT_TRUE(log.Contains(kWarnLevel, w)) << w << "\n" << log.Dump();
    std::shared_lock lock(slot->GetAttribute().GetMutex());
    EXPECT_EQ(slot->GetAttribute().GetData().payload.values[5351], float(c.counters.size() - 1))
        << "every sample reaches the slot, whatever its counter";
    EXPECT_EQ(slot->GetAttribute().GetTimestamp(), Tai(1000 + c.counters.size() - 1));
  }
}

// The feedback port is counted in the runtime monitor as the other inputs are; feedback holding inf
// or NaN (which the AO output would send on) is refused after its counter check: the slot keeps the
// last sound values and the refusal is an invalid sample, logged at the 1st one.
TEST_F(M4Streams, M4FeedbackIsCountedAndFeedbackHoldingNaNOrInfNeverReachesTheSlot) {
  const int port = vorn::testing::FreeUdpPort();
  M4FeedbackInput input(Node(ReceiverYaml(port)));
  auto slot = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoM4CapSensActDataSync>(
      AoM4CapSensActDataSync::InstanceTag::kDefault);
  const auto& inbound = *RuntimeMonitor::GetInstance().state_m4_feedback_inbound;
  LogCapture log;
  StartAndWait(input);
  QuilpSource m4(port, 3);
  auto feedback = std::make_unique<vorn::defs::M4Feedback::Payload>();
  const auto send = [&](std::uint32_t counter, float value, std::size_t at) {
    feedback->values_be.fill(boost::endian::native_to_big(std::bit_cast<std::uint32_t>(1.0f)));
    feedback->values_be[at] = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(value));
    feedback->counter_be = boost::endian::native_to_big(counter);
    ASSERT_FALSE(m4.Send(*feedback, counter, Tai(1000 + counter)));
  };
  send(7, 2.0f, 0);
  ASSERT_TRUE(WaitFor([&] { return inbound.GetTopicData().sample_count == 1; }, 2000ms));
  send(8, std::numeric_limits<float>::quiet_NaN(), 100);
  send(9, -std::numeric_limits<float>::infinity(), 5351);
  ASSERT_TRUE(WaitFor([&] { return inbound.GetTopicData().error_count == 2; }, 2000ms)) << log.Dump();
  EXPECT_EQ(slot->GetAttribute().GetSampleId(), 7u) << "refused feedback reached the slot";
  send(10, 3.0f, 0);
  ASSERT_TRUE(WaitFor([&] { return inbound.GetTopicData().sample_count == 2; }, 2000ms));
  input.Stop();
  EXPECT_EQ(slot->GetAttribute().GetSampleId(), 10u);
  {
    std::shared_lock lock(slot->GetAttribute().GetMutex());
    EXPECT_EQ(slot->GetAttribute().GetData().payload.values[0], 3.0f);
  }
  EXPECT_EQ(input.NonFiniteSamples(), 2u);
  EXPECT_EQ(input.CounterMismatches(), 0u) << "the refused samples were counted in the sequence";
  EXPECT_EQ(log.Count(kWarnLevel, "M4FeedbackInput::Work(): sample_id = 8 refused: it holds inf or NaN (1 so far)"), 1u)
      << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 1u) << "the 1st only\n" << log.Dump();
}

}  // namespace
}  // namespace vorn_m4Streams_test
