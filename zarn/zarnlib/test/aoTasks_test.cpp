// The AO tasks thread in its loop: trigger slots -> M4 output on loopback -> a test M4 that echoes
// "am:setpoint_applied" -> M4 input -> AO output, hesp and field-stabilization reference slots.
#include "zarnlib/aoTasks.hpp"
#include "zarnlib/m4Input.hpp"
#include "zarnlib/m4Output.hpp"
#include "zarnlib/vornHandoverManager.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "telescopeStreamsSupport.hpp"

#include "fenwa/quilp.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include "vorn/common/fits.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <boost/endian/conversion.hpp>
#include <cblas.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorn_aoTasks_test {
namespace {

using namespace vorn::testing::telescope;
using namespace vorn::zarn;
using vorn::common::kDebugLevel;
using vorn::common::kErrorLevel;
using vorn::common::kTraceLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::defs::AoCommandSource;
using vorn::defs::kInsCmdSize;
using vorn::defs::kM4AppliedSize;
using vorn::defs::M4_CMD_SIZE;
using vorn::defs::VornControlMode;
using vorn::testing::WaitFor;

namespace {

constexpr std::uint32_t kManagedModes = 4;
constexpr std::uint32_t kHespHighestMode = 10;
// Room enough for the M4 output to wake and send in time on a loaded two-core machine (a command
// read more than 50 us after its instant is dropped).
constexpr auto kSendDelay = 5ms;
// A command the loaded host made late is sent again: at least kMinTries times, and for kRetryFor.
constexpr std::uint64_t kMinTries = 10;
constexpr std::chrono::seconds kRetryFor{10};

// The far end of the M4 streams: receives each "am:setpoint" and answers it at once with
// "am:setpoint_applied" carrying the same values and, unless told otherwise, the same sample id.
class M4Peer {
 public:
  enum class Answer { Echo, PreviousId, None, NaN };

  explicit M4Peer(int m4InputPort)
      : m_rx(RxConfig(), nullptr), m_receiver(ReceiverConfig(), m_rx, nullptr), m_source(m4InputPort, 3) {
    m_thread = std::thread([this] { Run(); });
  }
  ~M4Peer() {
    m_running = false;
    m_thread.join();
  }

  std::uint16_t Port() const { return m_rx.LocalPort(); }
  void SetAnswer(Answer a) { m_answer = a; }

  struct Command {
    std::uint32_t sampleId = 0;
    Hirlo::time_point sendInstant{};  // the quilp time stamp
    Hirlo::time_point arrival{};
    std::vector<float> values;
  };
  std::size_t Received() const {
    std::lock_guard lock(m_mutex);
    return m_commands.size();
  }
  Command Last() const {
    std::lock_guard lock(m_mutex);
    return m_commands.back();
  }

 private:
  static fv::UdpRxSocket::Config RxConfig() {
    fv::UdpRxSocket::Config c;
    c.ip.listen = fv::Ipv4("127.0.0.1");
    c.rxbuf_size = 4 << 20;
    return c;
  }
  static fv::quilp::Receiver::Config ReceiverConfig() {
    fv::quilp::Receiver::Config c;
    c.num_frames = 3;
    return c;
  }

  void Run() {
    auto in = std::make_unique<vorn::defs::M4Setpoint::Payload>();
    auto out = std::make_unique<vorn::defs::M4SetpointApplied::Payload>();
    while (m_running) {
      auto [ec, packet] = m_receiver.ReceiveSample(std::as_writable_bytes(std::span(in.get(), 1)), 5ms);
      if (ec || !packet) continue;
      Command c{packet->SampleId(), packet->Timestamp().ToTimePoint(), Hirlo::now(), {}};
      c.values.resize(M4_CMD_SIZE);
      for (std::size_t i = 0; i < M4_CMD_SIZE; ++i) {
        c.values[i] = std::bit_cast<float>(boost::endian::big_to_native(in->values_be[i]));
      }
      const Answer answer = m_answer;
      out->values_be = in->values_be;
      if (answer == Answer::NaN) {
        out->values_be[5] = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN()));
      }
      out->applied_time = Hirlo::now();
      const std::uint32_t id = answer == Answer::PreviousId ? c.sampleId - 1 : c.sampleId;
      {
        std::lock_guard lock(m_mutex);
        m_commands.push_back(std::move(c));
      }
      if (answer != Answer::None) {
        EXPECT_FALSE(m_source.Send(*out, id, Hirlo::now()));
      }
    }
  }

  fv::UdpRxSocket m_rx;
  fv::quilp::Receiver m_receiver;
  QuilpSource m_source;
  std::atomic<Answer> m_answer{Answer::Echo};
  std::atomic<bool> m_running{true};
  mutable std::mutex m_mutex;
  std::vector<Command> m_commands;
  std::thread m_thread;
};

// Mode i drives actuator i.
void WriteM2P(const std::string& path, std::uint32_t modes) {
  std::vector<float> p(M4_CMD_SIZE * modes, 0.0f);
  for (std::size_t i = 0; i < modes; ++i) p[i * modes + i] = 1.0f;
  auto h = vorn::common::Fits::FitsFileWrite(path, true);
  vorn::common::Fits::WriteImgPriv(h, p.data(), p.size(), FLOAT_IMG, TFLOAT, {modes, M4_CMD_SIZE});
}

// The send-time bound is wide (a stall of the loaded host must not make the loops' instrument
// commands refused), but for the test of the bound itself, which removes it.
std::string AoTasksYaml(const std::string& m2p, const std::string& overrides = "") {
  std::string yaml = fmt::format(
      "  busy: false\n  m4_send_delay: {} us\n  m4_response_timeout: 50 ms\n  hesp_highest_mode: {}\n"
      "  delta_scaling: true\n  managed_modes: {}\n  m2p_path: {}\n  threshold_velocity: 1.0e30\n"
      "  threshold_gap: 1.0e30\n  send_time_bound: 1000 ms\n",
      std::chrono::microseconds(kSendDelay).count(), kHespHighestMode, kManagedModes, m2p);
  // An override replaces the line of its key.
  std::size_t start = 0;
  while (start < overrides.size()) {
    const std::size_t end = overrides.find('\n', start);
    const std::string line = overrides.substr(start, end - start + 1);
    const std::string key = line.substr(0, line.find(':') + 1);
    const std::size_t at = yaml.find(key);
    if (at != std::string::npos) {
      yaml.erase(at, yaml.find('\n', at) - at + 1);
    }
    if (line.find("<remove>") == std::string::npos) yaml += line;
    start = end + 1;
  }
  return yaml;
}

// Integer-valued floats: sums and differences stay exact.
std::vector<float> Ramp(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i % 1000);
  return v;
}

// The M4 output on a 1 ms grid (200 us offset unless told otherwise), the M4 input, a peer
// between them and the AO tasks; the slots the test writes and reads.
class AoTasksLoop : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    openblas_set_num_threads(1);
    VornTelescopeStateManager::Reset();
    VornHandoverManager::GetInstance().Reset();
    m_m2p = (m_dir.Path() / "m2p.fits").string();
    WriteM2P(m_m2p, kManagedModes);
  }
  void TearDown() override {
    if (m_aoTasks) m_aoTasks->Stop();
    if (m_input) m_input->Stop();
    if (m_output) m_output->Stop();
    m_aoTasks.reset();
    m_peer.reset();
    m_input.reset();
    m_output.reset();
    VornTelescopeStateManager::Reset();
    VornHandoverManager::GetInstance().Reset();
    LibraryTest::TearDown();
  }

  void Build(const std::string& grid = "  send_interval: 1 ms\n  send_offset: 200 us\n",
             const std::string& aoOverrides = "") {
    const int inputPort = vorn::testing::FreeUdpPort();
    m_peer = std::make_unique<M4Peer>(inputPort);
    m_output = std::make_unique<M4Output>(
        Node(fmt::format("  busy: false\n  ip_dest: 127.0.0.1\n  udp_dest: {}\n  quilp_topic: 40\n{}", m_peer->Port(), grid)));
    m_input = std::make_unique<M4Input>(Node("  busy: false\n" + ListenKeys(inputPort)));
    m_aoTasks = std::make_unique<AoTasks>(Node(AoTasksYaml(m_m2p, aoOverrides)));
    TakeSlots();
    StartAndWait(*m_output);
    StartAndWait(*m_input);
    StartAndWait(*m_aoTasks);
  }

  void TakeSlots() {
    auto& registry = DataSyncManager::GetInstance();
    m_ins = registry.GetOrRegisterDataSync<AoTasksInsDataSync>(AoTasksInsDataSync::InstanceTag::kDefault, false);
    m_fs = registry.GetOrRegisterDataSync<AoTasksFsDataSync>(AoTasksFsDataSync::InstanceTag::kDefault, false);
    m_hesp = registry.GetOrRegisterDataSync<AoTasksHespDataSync>(AoTasksHespDataSync::InstanceTag::kDefault, false);
    m_aoApplied = registry.GetOrRegisterDataSync<AoM4SetpointAppliedDataSync>(AoM4SetpointAppliedDataSync::InstanceTag::kDefault);
    m_hespApplied = registry.GetOrRegisterDataSync<HespM4SetpointAppliedDataSync>(HespM4SetpointAppliedDataSync::InstanceTag::kDefault);
    m_fsRef = registry.GetOrRegisterDataSync<FsRefDataSync>(FsRefDataSync::InstanceTag::kDefault);
  }

  // Triggers of each input (the mode decides whether they start a cycle).
  void Fs(float tip, float tilt) { m_fs->SetData(tip, tilt, ++m_ids, Hirlo::now()); }
  void Hesp(const std::vector<float>& values) {
    HespM4SetpointData record;
    std::copy(values.begin(), values.end(), record.command.begin());
    m_hesp->SetData(record, ++m_ids, Hirlo::now());
  }
  void Ins(const std::vector<float>& values, std::uint8_t flags, Hirlo::time_point time) {
    auto payload = std::make_unique<vorn::defs::AoWavefrontCmdStream::Payload>();
    std::copy(values.begin(), values.end(), payload->values.begin());
    vorn::defs::AoWavefrontCmdStream::ExtInfo::Header header;
    header.flags = flags;
    m_ins->SetData(*payload, header, ++m_ids, time);
  }
  // The trigger of the mode, with fresh values.
  void Trigger(VornControlMode mode, float base) {
    switch (mode) {
      case VornControlMode::TEL_DRIVEN:
      case VornControlMode::HIGH_ORDER_CASCADE:
        Fs(base, -base);
        break;
      case VornControlMode::INS_DRIVEN_SEQUENTIAL:
      case VornControlMode::INS_DRIVEN_CASCADE:
        Ins(Ramp(kInsCmdSize, base), 1, Hirlo::now());
        break;
      default:
        Hesp(Ramp(kM4AppliedSize, base));
    }
  }

  // Waits until the AO tasks have finished n cycles in all.
  // Polls every 20 us (a cycle takes well under a millisecond), for 3 s at most.
  ::testing::AssertionResult AwaitCycles(std::uint64_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (m_aoTasks->Cycles() < n && m_aoTasks->GetRunningFlag().load() != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20us);
    }
    if (m_aoTasks->Cycles() >= n) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the AO tasks finished " << m_aoTasks->Cycles() << " of " << n
                                         << " cycles within 3 s" << (m_aoTasks->GetRunningFlag().load() == 0 ? " and ended" : "");
  }

  // Triggers with trigger() until a command reaches M4, and waits for the end of that cycle. The
  // M4 output drops a command that it reads more than 50 us after its send instant, which a loaded
  // host can make it do (the cycle then ends without answer): such a command is triggered again,
  // until 10 were tried and 10 s have passed (a loaded host's spell may last longer than 10 tries).
  // The number of commands dropped that way, or empty after a failure.
  std::optional<std::uint64_t> SendUntilReceived(const std::function<void()>& trigger) {
    const std::size_t received = m_peer->Received();
    const std::uint64_t cycles = m_aoTasks->Cycles();
    const auto triesEnd = std::chrono::steady_clock::now() + kRetryFor;
    for (std::uint64_t dropped = 0; dropped < kMinTries || std::chrono::steady_clock::now() < triesEnd; ++dropped) {
      const std::uint64_t late = m_output->LateCommands();
      trigger();
      if (!WaitFor([&] { return m_peer->Received() > received || m_output->LateCommands() > late; }, 3000ms)) {
        ADD_FAILURE() << "M4 saw no command within 3 s, and the M4 output dropped none as late";
        return std::nullopt;
      }
      const auto ended = AwaitCycles(cycles + dropped + 1);
      if (!ended) {
        ADD_FAILURE() << ended.message();
        return std::nullopt;
      }
      if (m_peer->Received() > received) return dropped;
    }
    ADD_FAILURE() << "the M4 output read every command in a row too late to send it, for " << kRetryFor.count()
                  << " s and at least " << kMinTries << " commands";
    return std::nullopt;
  }

  struct AoRecord {
    std::vector<float> values;
    Hirlo::time_point appliedTime{};
    std::uint16_t word = 0;
    std::uint32_t sampleId = 0;
  };
  AoRecord AoOutput() const {
    std::shared_lock lock(m_aoApplied->GetAttribute().GetMutex());
    const auto& r = m_aoApplied->GetAttribute().GetData();
    return {{r.payload.values.begin(), r.payload.values.end()}, r.header.applied_time.ToTimePoint(),
            r.header.GetCmdSource(), m_aoApplied->GetAttribute().GetSampleId()};
  }
  std::pair<std::vector<float>, std::uint32_t> HespApplied() const {
    std::shared_lock lock(m_hespApplied->GetAttribute().GetMutex());
    const auto& r = m_hespApplied->GetAttribute().GetData();
    return {{r.values.begin(), r.values.end()}, m_hespApplied->GetAttribute().GetSampleId()};
  }
  vorn::defs::FsRef FsReference(Hirlo::time_point* written = nullptr) const {
    std::shared_lock lock(m_fsRef->GetAttribute().GetMutex());
    if (written) *written = m_fsRef->GetAttribute().GetTimestamp();
    return m_fsRef->GetAttribute().GetData();
  }

  vorn::testing::TempDir m_dir;
  std::string m_m2p;
  std::unique_ptr<M4Peer> m_peer;
  std::unique_ptr<M4Output> m_output;
  std::unique_ptr<M4Input> m_input;
  std::unique_ptr<AoTasks> m_aoTasks;
  std::shared_ptr<AoTasksInsDataSync> m_ins;
  std::shared_ptr<AoTasksFsDataSync> m_fs;
  std::shared_ptr<AoTasksHespDataSync> m_hesp;
  std::shared_ptr<AoM4SetpointAppliedDataSync> m_aoApplied;
  std::shared_ptr<HespM4SetpointAppliedDataSync> m_hespApplied;
  std::shared_ptr<FsRefDataSync> m_fsRef;
  std::uint32_t m_ids = 0;
};

std::vector<float> First(const std::vector<float>& v, std::size_t n) { return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)}; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The loop

TEST_F(AoTasksLoop, ModeOneFsTriggerSendsOnTheGridAndPublishesM4sAnswer) {
  Build();
  const auto hesp = Ramp(kM4AppliedSize, 100.0f);
  Hesp(hesp);  // stored: hesp does not trigger in TEL_DRIVEN
  Hirlo::time_point trigger;
  const auto dropped = SendUntilReceived([&] {
    trigger = Hirlo::now();
    Fs(0.25f, -0.5f);
  });
  ASSERT_TRUE(dropped);

  const auto command = m_peer->Last();
  EXPECT_EQ(command.sampleId, 1u + *dropped) << "the commands of a run carry sample ids from 1, dropped ones too";
  std::vector<float> want(M4_CMD_SIZE, 0.0f);
  std::copy(hesp.begin(), hesp.end(), want.begin());
  want[0] = 0.25f;
  want[1] = -0.5f;
  EXPECT_EQ(command.values, want);
  const auto sinceEpoch = command.sendInstant.time_since_epoch();
  EXPECT_EQ(sinceEpoch % std::chrono::milliseconds(1), std::chrono::microseconds(200)) << "not on the 1 ms grid + 200 us";
  EXPECT_GE(command.sendInstant, trigger + kSendDelay) << "sent before the trigger plus the send delay";
  EXPECT_LE(command.sendInstant, trigger + kSendDelay + 1200us + 50ms) << "far beyond the first grid point";

  const auto ao = AoOutput();
  EXPECT_EQ(ao.values, First(want, kM4AppliedSize));
  EXPECT_EQ(ao.word, 0x0300) << "applied time known, TEL_DRIVEN";
  EXPECT_GE(ao.appliedTime, command.arrival - 1s);
  EXPECT_EQ(ao.sampleId, 1u + *dropped);
  const auto [hespApplied, hespId] = HespApplied();
  EXPECT_EQ(First(hespApplied, kM4AppliedSize), First(want, kM4AppliedSize));
  EXPECT_EQ(hespId, 1u + *dropped);
  Hirlo::time_point written;
  const auto ref = FsReference(&written);
  EXPECT_EQ(ref.m4_tt_applied, (vorn::defs::FloatVectorTT{0.25f, -0.5f}));
  EXPECT_GE(written, trigger);
  EXPECT_EQ(m_aoTasks->MissingAnswers(), *dropped) << "only a command dropped as late goes without answer";
  EXPECT_EQ(m_aoTasks->WrongAnswers(), 0u);
}

// A missing answer and an answer for another command: the Part's ERROR texts, and the zeroed
// answer published with the cycle's sample id.
TEST_F(AoTasksLoop, AMissingOrForeignAnswerIsLoggedAndPublishedAsZero) {
  Build();
  Hesp(Ramp(kM4AppliedSize, 100.0f));
  const auto first = SendUntilReceived([&] { Fs(1.0f, 2.0f); });
  ASSERT_TRUE(first);
  std::uint64_t dropped = *first;  // commands the M4 output dropped as late: cycles without answer
  ASSERT_EQ(AoOutput().values[5], 105.0f);

  struct Case {
    M4Peer::Answer answer;
    std::string error;
    std::string tail;  // with the cycle's sample id, then the id of M4's answer
  };
  const Case cases[] = {
      {M4Peer::Answer::None, "AoTasks::ReceiveAndProcessAmSetpointApplied(): no 'am:setpoint_applied' response from M4 at ",
       ", sample ID = {}"},
      {M4Peer::Answer::PreviousId,
       "AoTasks::ReceiveAndProcessAmSetpointApplied(): received 'am:setpoint_applied' response at ",
       " with different sample ID then M4 command sent: {} vs {}"},
      {M4Peer::Answer::NaN, "AoTasks::ReceiveAndProcessAmSetpointApplied(): received 'am:setpoint_applied' response at ",
       " holding nan at index 5, sample ID = {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    LogCapture log;
    m_peer->SetAnswer(c.answer);
    const auto late = SendUntilReceived([&] { Fs(3.0f, 4.0f); });
    ASSERT_TRUE(late);
    dropped += *late;
    const std::uint64_t id = m_aoTasks->Cycles();  // every cycle here sends its command
    if (c.answer == M4Peer::Answer::None && dropped > 0) {
      // A command dropped as late went without answer too: the missing-answer line may have been
      // its own (one line a minute at most), so this cycle's may not come.
      EXPECT_LE(log.Count(kErrorLevel, c.error), 1u) << log.Dump();
    } else {
      ASSERT_EQ(log.Count(kErrorLevel, c.error), 1u) << log.Dump();
      EXPECT_EQ(log.Count(kErrorLevel, fmt::format(fmt::runtime(c.tail), id, id - 1)), 1u) << log.Dump();
    }
    const auto ao = AoOutput();
    EXPECT_EQ(ao.values, std::vector<float>(kM4AppliedSize, 0.0f));
    EXPECT_EQ(ao.word, 0x0200) << "no applied time: the flag alone";
    EXPECT_EQ(ao.sampleId, id);
    EXPECT_EQ(HespApplied().first, std::vector<float>(M4_CMD_SIZE, 0.0f));
    EXPECT_EQ(FsReference().m4_tt_applied, vorn::defs::FloatVectorTT{});
  }
  EXPECT_EQ(m_aoTasks->MissingAnswers(), 1u + dropped);
  EXPECT_EQ(m_aoTasks->WrongAnswers(), 1u);
  EXPECT_EQ(m_aoTasks->NonFiniteAnswers(), 1u);

  // M4 answers again: the loop goes on from a zero applied setpoint.
  m_peer->SetAnswer(M4Peer::Answer::Echo);
  ASSERT_TRUE(SendUntilReceived([&] { Fs(5.0f, 6.0f); }));
  EXPECT_EQ(AoOutput().word, 0x0300);
  EXPECT_EQ(AoOutput().values[0], 5.0f);
}

// TEL_DRIVEN -> INS_DRIVEN_SEQUENTIAL: the first instrument cycle takes the reference shape from
// the applied setpoint and its valid command is discarded (nothing sent, the AO output told "no
// source"); the second is sent at its time plus the send delay, built around the shape; the shape
// is taken only once.
TEST_F(AoTasksLoop, HandoverTakesTheReferenceShapeOnceDiscardsTheFirstCommandAndSendsTheSecond) {
  Build();
  const auto hesp = Ramp(kM4AppliedSize, 100.0f);
  Hesp(hesp);
  const auto telescope = SendUntilReceived([&] { Fs(7.0f, 8.0f); });
  ASSERT_TRUE(telescope);
  const auto shape = m_peer->Last().values;  // what M4 applied: the telescope's last command

  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::INS_DRIVEN_SEQUENTIAL);
  auto& handover = VornHandoverManager::GetInstance();
  ASSERT_EQ(handover.state.load(), VornHandoverManager::kHandoverStarted);

  // The instrument command as the executor assembles it in INS_DRIVEN_SEQUENTIAL: tip/tilt from
  // the reference [2, 3], the high order from [4, ...].
  const auto assembled = [](const std::vector<float>& ins) {
    std::vector<float> c(M4_CMD_SIZE, 0.0f);
    c[0] = ins[2];
    c[1] = ins[3];
    std::copy(ins.begin() + 4, ins.end(), c.begin() + 2);
    return c;
  };
  const auto plusShape = [&](std::vector<float> c) {
    for (std::size_t i = 0; i < M4_CMD_SIZE; ++i) c[i] += shape[i];
    return c;
  };

  const auto first = Ramp(kInsCmdSize, 1000.0f);
  Ins(first, 1, Hirlo::now());
  ASSERT_TRUE(AwaitCycles(2 + *telescope));
  EXPECT_EQ(handover.state.load(), VornHandoverManager::kFirstInsCommandDiscarded);
  EXPECT_EQ(m_peer->Received(), 1u) << "the first valid instrument command must not reach M4";
  EXPECT_EQ(AoOutput().word, 0) << "no command source during the handover";

  // A second valid command dropped by the M4 output as late is followed by a third alike.
  const auto second = Ramp(kInsCmdSize, 2000.0f);
  Hirlo::time_point insTime;
  const auto instrument = SendUntilReceived([&] {
    insTime = Hirlo::now();
    Ins(second, 1, insTime);
  });
  ASSERT_TRUE(instrument) << "the second valid instrument command did not reach M4";
  EXPECT_EQ(handover.state.load(), VornHandoverManager::kInsControl);
  EXPECT_EQ(handover.m4_cmd_source.load(), AoCommandSource::INS);
  const auto sent = m_peer->Last();
  EXPECT_EQ(sent.sampleId, 2u + *telescope + *instrument) << "the discarded cycle does not advance the sample id";
  EXPECT_EQ(sent.sendInstant, insTime + kSendDelay) << "instrument time plus the send delay";
  EXPECT_EQ(sent.values, plusShape(assembled(second)));
  const auto ao = AoOutput();
  EXPECT_EQ(ao.word, 0x0900) << "applied time known, INS_DRIVEN_SEQUENTIAL";
  EXPECT_EQ(ao.values, First(assembled(second), kM4AppliedSize)) << "the answer less the shape";
  const auto ref = FsReference();
  EXPECT_EQ(ref.tt_err_ins, (vorn::defs::FloatVectorTT{2000.0f, 2001.0f}));
  EXPECT_EQ(ref.tt_ref_ins, vorn::defs::FloatVectorTT{}) << "switch S19 in INS_DRIVEN_SEQUENTIAL";

  // The shape stays the one taken at the handover, not the last answer.
  const auto third = Ramp(kInsCmdSize, 3000.0f);
  ASSERT_TRUE(SendUntilReceived([&] { Ins(third, 1, Hirlo::now()); }));
  EXPECT_EQ(m_peer->Last().values, plusShape(assembled(third)));
}

// Every mode through its trigger, 1000 cycles each, in the order a session might take them (with a
// handover into the instrument modes and a handback out of them): the thread never ends, and each
// mode's answers carry its command-source word. On a loaded machine the M4 output may wake too late
// for a command now and then (it drops it, and the cycle goes on without answer), so answers are
// only required for most cycles.
TEST_F(AoTasksLoop, AllSixModesRunAThousandCyclesEach) {
  // Commands leave 300 us after the trigger, off any grid, so that the test runs at loop speed.
  Build("  send_interval: 0 ms\n", "  m4_send_delay: 300 us\n  m4_response_timeout: 5 ms\n");
  Hesp(Ramp(kM4AppliedSize, 1.0f));
  Ins(Ramp(kInsCmdSize, 1.0f), 0, Hirlo::now());
  struct Case {
    VornControlMode mode;
    std::uint16_t word;
  };
  const Case cases[] = {
      {VornControlMode::TEL_DRIVEN, 0x0300},
      {VornControlMode::INS_DRIVEN_SEQUENTIAL, 0x0900},
      {VornControlMode::INS_DRIVEN_CASCADE, 0x0500},
      {VornControlMode::TEL_DRIVEN_WITH_HESP_TT, 0x0300},
      {VornControlMode::HIGH_ORDER_CASCADE, 0x0300},
      {VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT, 0x0300},
  };
  constexpr int kCycles = 1000;
  std::uint64_t cycles = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(vorn::to_string(c.mode));
    VornTelescopeStateManager::SetCurrentControlMode(c.mode);
    int answered = 0;
    for (int i = 0; i < kCycles; ++i) {
      Trigger(c.mode, static_cast<float>(i % 50));
      ASSERT_TRUE(AwaitCycles(++cycles));
      if (AoOutput().word == c.word) ++answered;
    }
    EXPECT_GE(answered, kCycles / 2) << "cycles answered with the mode's word; missing answers so far: "
                                     << m_aoTasks->MissingAnswers() << ", foreign: " << m_aoTasks->WrongAnswers()
                                     << ", commands the M4 output found too late: " << m_output->LateCommands();
  }
  EXPECT_NE(m_aoTasks->GetRunningFlag().load(), 0) << "the AO tasks thread ended";
  EXPECT_EQ(m_aoTasks->RefusedCommands(), 0u);
}

// M4 silent for a second and a half, some twenty cycles without an answer: one repeating
// condition, logged when it starts and not again within the minute (once the line was written, before
// this capture, by a command the M4 output dropped as late, not at all).
TEST_F(AoTasksLoop, MissingAnswersThatGoOnAreNotLoggedEverySecond) {
  Build();
  ASSERT_TRUE(SendUntilReceived([&] { Fs(1.0f, 2.0f); }));
  m_peer->SetAnswer(M4Peer::Answer::None);
  LogCapture log;
  const std::uint64_t missingBefore = m_aoTasks->MissingAnswers();
  std::uint64_t cycles = m_aoTasks->Cycles();
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    Fs(3.0f, 4.0f);
    ASSERT_TRUE(AwaitCycles(++cycles));
  }
  EXPECT_GE(m_aoTasks->MissingAnswers() - missingBefore, 10u) << "each cycle waits 50 ms for its answer";
  EXPECT_LE(log.Count(kErrorLevel, "AoTasks"), 1u) << log.Dump();
}

// A command holding NaN (here from the hesp command) never reaches M4: the cycle is refused,
// counted and logged (the 1st, 10th, 100th ... refusal), the sample id does not advance, and the
// next good command goes out.
TEST_F(AoTasksLoop, ACommandHoldingNaNIsRefused) {
  Build();
  auto hesp = Ramp(kM4AppliedSize, 1.0f);
  Hesp(hesp);
  ASSERT_TRUE(SendUntilReceived([&] { Fs(1.0f, 1.0f); }));
  const auto before = AoOutput();
  const std::size_t received = m_peer->Received();
  std::uint64_t cycles = m_aoTasks->Cycles();

  hesp[100] = std::numeric_limits<float>::quiet_NaN();
  Hesp(hesp);
  LogCapture log;
  for (int refused = 0; refused < 10; ++refused) {
    Fs(2.0f, 2.0f);
    ASSERT_TRUE(AwaitCycles(++cycles));
  }
  EXPECT_EQ(m_aoTasks->RefusedCommands(), 10u);
  for (const char* count : {"(1 refused so far)", "(10 refused so far)"}) {
    EXPECT_EQ(log.Count(kErrorLevel,
                        std::string("AoTasks: refused an M4 command holding nan at index 100, nothing sent to M4 ") + count),
              1u)
        << log.Dump();
  }
  EXPECT_EQ(log.CountAtLevel(kErrorLevel), 2u) << "the 1st and the 10th refusal only:\n" << log.Dump();
  EXPECT_EQ(m_peer->Received(), received);
  EXPECT_EQ(AoOutput().sampleId, before.sampleId) << "nothing published for a refused command";

  hesp[100] = 5.0f;
  Hesp(hesp);
  const auto dropped = SendUntilReceived([&] { Fs(3.0f, 3.0f); });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(m_peer->Last().sampleId, before.sampleId + 1 + *dropped) << "the refused cycles took no sample id";
  EXPECT_EQ(m_peer->Last().values[100], 5.0f);
}

// An instrument command whose time stamp puts the M4 command's send instant beyond
// "send_time_bound" of the wake-up (far ahead, far behind, or a corrupt extreme) is refused before
// the cycle: nothing reaches M4, the refusals are counted and logged at the 1st (and 10th ...) one,
// and the next command leaves at its own instant instead of waiting for the refused one's.
TEST_F(AoTasksLoop, AnInstrumentCommandStampedOutOfBoundIsRefusedAndTheNextLeavesAtItsOwnInstant) {
  LogCapture log;
  Build("  send_interval: 1 ms\n  send_offset: 200 us\n", "  send_time_bound: <remove>\n");
  EXPECT_EQ(m_aoTasks->GetConfig().send_time_bound, 5ms + kSendDelay) << "the default";
  // An instrument command stamped as it is written, until one has run its cycle (and, with toM4,
  // reached M4): on a loaded host a stall may make the AO tasks refuse it as too old (which is
  // what the bound is for) or the M4 output drop it as late; such a one is written again. Its
  // stamp, or nothing once 10 were tried and 10 s have passed.
  const auto sendNow = [&](float base, bool toM4) -> std::optional<Hirlo::time_point> {
    const auto triesEnd = std::chrono::steady_clock::now() + kRetryFor;
    for (std::uint64_t attempt = 0; attempt < kMinTries || std::chrono::steady_clock::now() < triesEnd; ++attempt) {
      const std::size_t received = m_peer->Received();
      const std::uint64_t refused = m_aoTasks->RefusedSendInstants();
      const std::uint64_t late = m_output->LateCommands();
      const std::uint64_t cycles = m_aoTasks->Cycles();
      const Hirlo::time_point stamp = Hirlo::now();
      Ins(Ramp(kInsCmdSize, base), 1, stamp);
      if (!WaitFor([&] { return m_aoTasks->RefusedSendInstants() > refused || m_aoTasks->Cycles() > cycles; },
                   3000ms)) {
        return std::nullopt;
      }
      if (m_aoTasks->RefusedSendInstants() > refused) continue;
      if (!toM4) return stamp;
      if (!WaitFor([&] { return m_peer->Received() > received || m_output->LateCommands() > late; }, 3000ms)) {
        return std::nullopt;
      }
      if (m_peer->Received() > received) return stamp;
    }
    return std::nullopt;
  };
  // Into instrument control: the first valid command is discarded, the second is sent.
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::INS_DRIVEN_SEQUENTIAL);
  ASSERT_TRUE(sendNow(1.0f, false)) << "the first instrument command ran no cycle";
  ASSERT_TRUE(sendNow(2.0f, true)) << "the second instrument command did not reach M4";
  ASSERT_EQ(VornHandoverManager::GetInstance().state.load(), VornHandoverManager::kInsControl);

  for (const auto& c : kStampsBeyondTheBound) {
    SCOPED_TRACE(c.name);
    const std::size_t received = m_peer->Received();
    const std::uint64_t cycles = m_aoTasks->Cycles();
    const std::uint64_t refused = m_aoTasks->RefusedSendInstants();
    Ins(Ramp(kInsCmdSize, 9.0f), 1, c.stamp());
    ASSERT_TRUE(WaitFor([&] { return m_aoTasks->RefusedSendInstants() == refused + 1; }, 3000ms))
        << "the command was not refused within 3 s; cycles " << m_aoTasks->Cycles() << ", refused "
        << m_aoTasks->RefusedSendInstants();
    EXPECT_EQ(m_aoTasks->Cycles(), cycles) << "a refused command runs no cycle";
    EXPECT_EQ(m_peer->Received(), received) << "the refused command reached M4";

    const auto stamp = sendNow(3.0f, true);
    ASSERT_TRUE(stamp) << "the next command did not reach M4";
    EXPECT_EQ(m_peer->Last().sendInstant, *stamp + kSendDelay) << "not sent at its own instant";
  }
  // The 1st of the two stamps ahead (per decade) at ERROR; the late ones (the cases' and any of a
  // stall's) are a repeating condition at WARN, logged once as it starts.
  EXPECT_EQ(log.Count(kErrorLevel, "AoTasks: refused the instrument command sample_id = "), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(kErrorLevel, " s from now): its send instant lies more than send_time_bound = 10000 us "
                                        "ahead, nothing sent to M4 (1 refused so far)"))
      << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "AoTasks: refused the instrument command sample_id = "), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(kWarnLevel, " s from now): its send instant is more than send_time_bound = 10000 us past, "
                                       "nothing sent to M4"))
      << log.Dump();
  EXPECT_EQ(m_aoTasks->RefusedCommands(), 0u);
  EXPECT_NE(m_aoTasks->GetRunningFlag().load(), 0) << "the AO tasks thread ended";
}

// A cycle in an instrument-driven mode before any instrument command came (the field-stabilization
// write of the mode before, here made before the thread starts, so that its cycle runs after the
// switch): the instrument slot was never written, which is no refused command. Said once at INFO,
// nothing reaches M4, nothing counted as refused; a real command is then taken as usual.
TEST_F(AoTasksLoop, ACycleBeforeTheFirstInstrumentCommandSaysSoOnceAndRefusesNothing) {
  const int inputPort = vorn::testing::FreeUdpPort();
  m_peer = std::make_unique<M4Peer>(inputPort);
  m_output = std::make_unique<M4Output>(Node(fmt::format(
      "  busy: false\n  ip_dest: 127.0.0.1\n  udp_dest: {}\n  quilp_topic: 40\n  send_interval: 1 ms\n", m_peer->Port())));
  m_input = std::make_unique<M4Input>(Node("  busy: false\n" + ListenKeys(inputPort)));
  m_aoTasks = std::make_unique<AoTasks>(Node(AoTasksYaml(m_m2p)));
  TakeSlots();
  StartAndWait(*m_output);
  StartAndWait(*m_input);
  LogCapture log;
  constexpr std::string_view kNoCommandYet = "AoTasks: no instrument command received yet";
  // Twice: the thread started again (a Disable and an Enable) says nothing more.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::TEL_DRIVEN);
    Fs(1.0f, 1.0f);
    VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::INS_DRIVEN_SEQUENTIAL);
    StartAndWait(*m_aoTasks);
    if (run == 0) {
      ASSERT_TRUE(log.WaitFor(vorn::common::kInfoLevel, kNoCommandYet, 3000ms)) << log.Dump();
    } else {
      // The wake-up consumed: the trigger flag of the field-stabilization slot is clear again.
      ASSERT_TRUE(WaitFor([&] { return !m_fs->IsDataReady(); }, 3000ms)) << "the wake-up was not taken within 3 s";
    }
    m_aoTasks->Stop();
  }
  EXPECT_EQ(log.Count(vorn::common::kInfoLevel, kNoCommandYet), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "AoTasks: refused the instrument command"), 0u) << log.Dump();
  EXPECT_EQ(log.Count(kErrorLevel, "AoTasks: refused the instrument command"), 0u) << log.Dump();
  EXPECT_EQ(m_aoTasks->RefusedSendInstants(), 0u);
  EXPECT_EQ(m_aoTasks->Cycles(), 0u);
  EXPECT_EQ(m_peer->Received(), 0u) << "a command reached M4";

  // The first instrument command runs its cycle as usual.
  StartAndWait(*m_aoTasks);
  Ins(Ramp(kInsCmdSize, 1.0f), 1, Hirlo::now());
  ASSERT_TRUE(AwaitCycles(1));
  EXPECT_EQ(m_aoTasks->RefusedSendInstants(), 0u);
}

// With "m4_send_delay" beyond the bound, an instrument command stamped as it is written has its send
// instant too far ahead: refused as ahead (at ERROR), not as late.
TEST_F(AoTasksLoop, AnInstrumentCommandIsRefusedAsAheadOrLateByItsSendInstantNotItsStamp) {
  Build("  send_interval: 1 ms\n  send_offset: 200 us\n", "  m4_send_delay: 50000 us\n  send_time_bound: 1 ms\n");
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::INS_DRIVEN_SEQUENTIAL);
  LogCapture log;
  Ins(Ramp(kInsCmdSize, 1.0f), 1, Hirlo::now());
  ASSERT_TRUE(WaitFor([&] { return m_aoTasks->RefusedSendInstants() == 1; }, 3000ms))
      << "not refused within 3 s; cycles " << m_aoTasks->Cycles();
  // The count goes up before the line is written: the line is waited for.
  ASSERT_TRUE(log.WaitFor(kErrorLevel, "AoTasks: refused", std::chrono::milliseconds(2000))) << log.Dump();
  EXPECT_EQ(log.Count(kErrorLevel, " s from now): its send instant lies more than send_time_bound = 1000 us ahead, "
                                   "nothing sent to M4 (1 refused so far)"),
            1u)
      << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "AoTasks: refused"), 0u) << log.Dump();
}

// Stopping while the answer is awaited: the wait ends, nothing goes to the AO output or the hesp
// input, the field-stabilization reference is still written.
TEST_F(AoTasksLoop, AStopWhileAwaitingTheAnswerPublishesOnlyTheReference) {
  Build("  send_interval: 1 ms\n", "  m4_response_timeout: 60000 ms\n");
  m_peer->SetAnswer(M4Peer::Answer::None);
  Fs(1.0f, 1.0f);
  // The command reached M4 or the M4 output dropped it as late: either way its answer is awaited.
  ASSERT_TRUE(WaitFor([&] { return m_peer->Received() == 1 || m_output->LateCommands() == 1; }, 3000ms))
      << "the M4 output neither sent nor dropped the command within 3 s";
  Hirlo::time_point before;
  FsReference(&before);
  m_aoTasks->Stop();
  Hirlo::time_point after;
  FsReference(&after);
  EXPECT_GT(after, before) << "the reference was not written";
  EXPECT_EQ(AoOutput().sampleId, 0u);
  EXPECT_EQ(HespApplied().second, 0u);
  EXPECT_EQ(m_aoTasks->MissingAnswers(), 0u);
}

// Runs an action on the thread that logs a line holding the text, while it lives (an appender on
// the root logger).
class OnLogLine {
 public:
  OnLogLine(std::string text, std::function<void()> action)
      : m_appender(new Appender(std::move(text), std::move(action))) {
    log4cplus::Logger::getRoot().addAppender(m_appender);
  }
  ~OnLogLine() { log4cplus::Logger::getRoot().removeAppender(m_appender); }
  int Calls() const { return static_cast<Appender&>(*m_appender).calls.load(); }

 private:
  class Appender final : public log4cplus::Appender {
   public:
    Appender(std::string text, std::function<void()> action) : m_text(std::move(text)), m_action(std::move(action)) {}
    ~Appender() override { destructorImpl(); }
    void close() override {}
    std::atomic<int> calls{0};

   protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
      if (event.getMessage().find(m_text) == std::string::npos) return;
      ++calls;
      m_action();
    }

   private:
    std::string m_text;
    std::function<void()> m_action;
  };
  log4cplus::SharedAppenderPtr m_appender;
};

// M4 may answer before the AO tasks begin to wait for the answer (the thread can be held up right
// after writing the command): the answer is kept. Here M4's answer is written from inside the
// cycle, at the handover statistics line that is logged between the write of the first command
// with source INS and the wait for its answer; no M4 output or input thread runs.
TEST_F(AoTasksLoop, AnAnswerThatComesBackBeforeTheWaitBeginsIsKept) {
  m_aoTasks = std::make_unique<AoTasks>(Node(AoTasksYaml(m_m2p, "  m4_response_timeout: 200 ms\n")));
  TakeSlots();
  auto& registry = DataSyncManager::GetInstance();
  const auto m4Out = registry.GetOrRegisterDataSync<M4OutputDataSync>(M4OutputDataSync::InstanceTag::kDefault, false);
  const auto m4In = registry.GetOrRegisterDataSync<M4InputDataSync>(M4InputDataSync::InstanceTag::kDefault, false);
  LogCapture log;  // the statistics line is DEBUG
  const OnLogLine m4Answers("Handover completed", [&] {
    auto answer = std::make_unique<vorn::defs::M4SetpointApplied::Payload>();
    std::uint32_t id = 0;
    {
      std::shared_lock lock(m4Out->GetAttribute().GetMutex());
      const auto& command = m4Out->GetAttribute().GetData().setpoint;
      for (std::size_t i = 0; i < M4_CMD_SIZE; ++i) {
        answer->values_be[i] = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(command[i]));
      }
      id = m4Out->GetAttribute().GetSampleId();
    }
    answer->applied_time = Hirlo::now();
    m4In->SetData(*answer, id, Hirlo::now());
  });
  StartAndWait(*m_aoTasks);
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::INS_DRIVEN_SEQUENTIAL);
  Ins(Ramp(kInsCmdSize, 10.0f), 1, Hirlo::now());  // discarded
  ASSERT_TRUE(AwaitCycles(1));
  Ins(Ramp(kInsCmdSize, 20.0f), 1, Hirlo::now());  // sent
  ASSERT_TRUE(AwaitCycles(2));
  EXPECT_EQ(m4Answers.Calls(), 1);
  EXPECT_EQ(m_aoTasks->MissingAnswers(), 0u) << log.Dump();
  EXPECT_EQ(AoOutput().word, 0x0900);
  EXPECT_EQ(AoOutput().values[2], 24.0f);
}

TEST_F(AoTasksLoop, TimingsAppearAtTraceOnly) {
  Build();
  auto logger = vorn::common::GetLogger();
  const int previous = logger.getLogLevel();
  struct Case {
    int level;
    std::size_t lines;
  };
  const Case cases[] = {{vorn::common::kInfoLevel, 0}, {kDebugLevel, 0}, {kTraceLevel, 1}};
  std::uint64_t cycles = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    LogCapture log;
    logger.setLogLevel(c.level);
    Fs(1.0f, 1.0f);
    ASSERT_TRUE(AwaitCycles(++cycles));
    EXPECT_EQ(log.Count(kTraceLevel, "AoTasks processing timings (duration from t0):\n\tt0 = "), c.lines) << log.Dump();
    EXPECT_EQ(log.Count(kTraceLevel, "AoTasks data processing timings (task duration):"), c.lines);
    EXPECT_EQ(log.Count(kDebugLevel, "M4 Saturation Management timings (steps duration) [delta cmd]:"), c.lines);
  }
  logger.setLogLevel(previous);
}

// ---------------------------------------------------------------------------------------------
// Configuration

TEST_F(AoTasksLoop, RefusesAConfigurationItCannotRun) {
  const std::string wrongAxes = (m_dir.Path() / "m2p_3.fits").string();
  WriteM2P(wrongAxes, 3);
  struct Case {
    std::string overrides;
    std::string error;
  };
  const Case cases[] = {
      {"  hesp_highest_mode: 2\n", "ERR: Incorrect 'ho_cascade_modes' value = 2"},
      {"  hesp_highest_mode: 53\n", "ERR: Incorrect 'ho_cascade_modes' value = 53"},
      {"  threshold_gap: -0.1\n", "M4SaturationManagement: ERROR: Wrong 'gap_threshold', must be a positive value."},
      {"  m2p_path: " + wrongAxes + "\n",
       "ERR: Unable to load M2P FITS file: Fits: Image size does not match for the "},
      {"  m2p_path: no/such/m2p.fits\n", "ERR: Unable to load M2P FITS file: FileSystem: Path or file no/such/m2p.fits not found"},
      {"  m4_send_delay: 5 s\n", "GetTimeDurationParam()"},
      {"  managed_modes: <remove>\n", "Member managed_modes not defined in node cfg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overrides);
    LogCapture log;
    std::string text;
    try {
      AoTasks unit(Node(AoTasksYaml(m_m2p, c.overrides)));
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_NE(text.find(c.error), std::string::npos) << text;
    EXPECT_EQ(log.Count(kErrorLevel, text), 1u) << "logged once at ERROR:\n" << log.Dump();
  }
}

TEST(AoTasksCommandSourceWord, ByModeAndSource) {
  using M = VornControlMode;
  using S = AoCommandSource;
  struct Case {
    M mode;
    S source;
    int word;  // -1: refused
  };
  const Case cases[] = {
      {M::TEL_DRIVEN, S::NONE, 0},
      {M::TEL_DRIVEN, S::GZO_TEL, 0x200},
      {M::TEL_DRIVEN_WITH_HESP_TT, S::GZO_TEL, 0x200},
      {M::INS_DRIVEN_CASCADE, S::INS, 0x400},
      {M::INS_DRIVEN_SEQUENTIAL, S::INS, 0x800},
      {M::HIGH_ORDER_CASCADE, S::GZO_TEL, 0x200},
      {M::HIGH_ORDER_CASCADE_WITH_HESP_TT, S::GZO_TEL, 0x200},
      {M::HIGH_ORDER_CASCADE, S::INS, 0x400},
      {M::HIGH_ORDER_CASCADE_WITH_HESP_TT, S::NONE, 0},
      {M::HIGH_ORDER_CASCADE, S::OFF, -1},
      {static_cast<M>(7), S::GZO_TEL, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode {}, source {}", static_cast<int>(c.mode), static_cast<int>(c.source)));
    if (c.word < 0) {
      EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { AoTasks::CommandSourceWord(c.mode, c.source); }),
                "Invalid control mode and/or AO command source.");
    } else {
      EXPECT_EQ(AoTasks::CommandSourceWord(c.mode, c.source), c.word);
    }
  }
}

}  // namespace
}  // namespace vorn_aoTasks_test
