// The hesp bridges: coefficients of the active camera reach the test controller (another process)
// as 640-byte records with the Ins2Hesp projection; its answers reach the AO tasks' slot as a
// Hesp2Ins row and come back in the next record; sample-id checking with re-alignment; telemetry
// copies and telegraf points; configuration errors; diagnostic copies.
#include "zarnlib/hespInput.hpp"
#include "zarnlib/hespOutput.hpp"

#include "bridgeTestSupport.hpp"

#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "skolt/logCapture.hpp"
#include "telegraf/telemSender.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace vorn_hespBridges_test {
namespace {

using namespace vorn::zarn;
using namespace std::chrono_literals;
using bridgetest::BridgeEnv;
using bridgetest::Node;
using bridgetest::Peer;
using bridgetest::Running;
using bridgetest::Tp;
using hirlo::Hirlo;
using vorn::common::kDebugLevel;
using vorn::common::LogCapture;
using vorn::common::shmif::HespTopicIn;
using vorn::common::shmif::HespTopicInMetric;
using vorn::common::shmif::HespTopicOut;
using vorn::common::shmif::HespTopicOutMetric;
using vorn::defs::Camera;
using vorn::defs::VornControlMode;
using vorn::testing::WaitFor;

namespace {

constexpr std::size_t kModes = vorn::defs::HESP_CMD_SIZE;

std::int64_t NowNs() { return Hirlo::now().time_since_epoch().count(); }
constexpr std::size_t kApplied = vorn::defs::kM4AppliedSize;


// The two matrices of the environment, as files.
struct Matrices {
  explicit Matrices(const BridgeEnv& env)
      : ins2hesp(bridgetest::WriteMatrix(env.Dir() + "/ins2hesp.fits", kModes, vorn::defs::M4_CMD_SIZE)),
        hesp2ins(bridgetest::WriteMatrix(env.Dir() + "/hesp2ins.fits", kApplied, kModes)) {}
  std::string ins2hesp;
  std::string hesp2ins;
};

std::string InputYaml(const Matrices& m, const std::string& extra = "") {
  return "  busy: false\n  shm_topic: hesp_in\n  timeout: 1000 us\n  ins2hesp_path: " + m.ins2hesp + "\n" + extra;
}
std::string OutputYaml(const Matrices& m, const std::string& extra = "") {
  return "  busy: false\n  shm_topic: hesp_out\n  timeout: 1 ms\n  hesp2ins_path: " + m.hesp2ins + "\n" + extra;
}


std::shared_ptr<HespCoefficientsDataSync> Coefficients() {
  return DataSyncManager::GetInstance().GetOrRegisterDataSync<HespCoefficientsDataSync>(
      HespCoefficientsDataSync::InstanceTag::kDefault, false);
}
std::shared_ptr<AoTasksHespDataSync> AoTasksHesp() {
  return DataSyncManager::GetInstance().GetOrRegisterDataSync<AoTasksHespDataSync>(
      AoTasksHespDataSync::InstanceTag::kDefault, false);
}
std::shared_ptr<HespM4SetpointHespDataSync> HespSetpoint() {
  return DataSyncManager::GetInstance().GetOrRegisterDataSync<HespM4SetpointHespDataSync>(
      HespM4SetpointHespDataSync::InstanceTag::kDefault);
}
std::shared_ptr<HespM4SetpointAppliedDataSync> Applied() {
  return DataSyncManager::GetInstance().GetOrRegisterDataSync<HespM4SetpointAppliedDataSync>(
      HespM4SetpointAppliedDataSync::InstanceTag::kDefault);
}

HespCoefficients CoefficientSet(float base) {
  HespCoefficients c;
  for (std::size_t i = 0; i < kModes; ++i) c.coefficients[i] = base + static_cast<float>(i);
  return c;
}

// What the Ins2Hesp projection of the applied command gives, computed in double.
std::array<float, kModes> ExpectedIns2Hesp(const std::vector<float>& applied) {
  std::array<float, kModes> out{};
  for (std::size_t j = 0; j < kModes; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < applied.size(); ++i) sum += bridgetest::MatrixValue(i, j) * applied[i];
    out[j] = static_cast<float>(sum);
  }
  return out;
}

// Row `mode` of the Hesp2Ins matrix.
std::vector<float> Hesp2InsRow(std::size_t mode) {
  std::vector<float> row(kApplied);
  for (std::size_t j = 0; j < kApplied; ++j) row[j] = bridgetest::MatrixValue(mode, j);
  return row;
}

std::uint32_t AoTasksHespId() { return AoTasksHesp()->GetAttribute().GetSampleId(); }

// The test itself as the hesp controller: writes answers with the given ids into "hesp_out".
struct InProcessController {
  vorn::common::shmif::ShmIf registry;
  vorn::common::shmif::ShmWriterRT writer{registry, "hesp_out"};
  // Each answer is taken by the bridge before the next goes (the slot is handed over one by one).
  bool Answer(std::uint32_t id, std::uint32_t inputId, std::int64_t latencyNs = 0) {
    HespTopicOut out{};
    out.timestamp = 1'000'000'000 + static_cast<std::int64_t>(id) * 1'000'000;
    out.sample_id = id;
    out.hesp_command[id % kModes] = 1.0f;
    out.input_sample_id = inputId;
    out.input_timestamp = out.timestamp - latencyNs;
    return Write(out);
  }
  bool Write(const HespTopicOut& out) {
    return writer.TimedWrite(&out, 2s) == vorn::common::shmif::ShmWriterRT::WriteResult::kWritten;
  }
};

}  // namespace

TEST(HespBridges, CoefficientsGoToTheControllerAndItsAnswerComesBackThroughTheAoTasksSlot) {
  BridgeEnv env;
  Matrices matrices(env);
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::TEL_DRIVEN_WITH_HESP_TT);
  VornTelescopeStateManager::SetActiveCameraFS(Camera::WFS_GP1);
  LogCapture log;
  Running<HespInput> input(InputYaml(matrices));
  Running<HespOutput> output(OutputYaml(matrices));
  Peer peer(env, "hesp", "hesp");
  ASSERT_TRUE(peer.WaitReady()) << "the controller process did not attach within 5 s";

  std::vector<float> applied(kApplied);
  for (std::size_t i = 0; i < kApplied; ++i) applied[i] = static_cast<float>(static_cast<int>(i % 7) - 3);
  Applied()->SetData(std::span<const float, kApplied>(applied), 11u, Tp(0));
  HespM4SetpointHesp lastCommand;
  std::iota(lastCommand.command.begin(), lastCommand.command.end(), 0.5f);
  HespSetpoint()->SetData(lastCommand, 12u, Tp(5));
  Coefficients()->SetData(CoefficientSet(100.0f), Camera::WFS_GP1, 13u, Tp(7));

  ASSERT_TRUE(peer.WaitRecords<HespTopicIn>(1)) << "the controller read no record within 5 s";
  const HespTopicIn first = peer.Records<HespTopicIn>()[0];
  EXPECT_EQ(first.sample_id, 1u);
  EXPECT_GT(first.timestamp, 0);
  EXPECT_EQ(first.coefficients, CoefficientSet(100.0f).coefficients);
  EXPECT_EQ(first.m4_setpoints_applied, ExpectedIns2Hesp(applied));
  EXPECT_EQ(first.m4_setpoints_hesp, lastCommand.command);

  // The controller's answer 1: mode 0 set, so the AO tasks get row 0 of Hesp2Ins and are woken.
  ASSERT_TRUE(WaitFor([] { return AoTasksHespId() == 1u; }, 5s))
      << "the AO tasks' hesp slot holds sample id " << AoTasksHespId() << " after 5 s";
  {
    const auto slot = AoTasksHesp();
    std::shared_lock lock(slot->GetAttribute().GetMutex());
    const auto& mapped = slot->GetAttribute().GetData();
    EXPECT_TRUE(std::equal(mapped.command.begin(), mapped.command.end(), Hesp2InsRow(0).begin()));
    EXPECT_EQ(mapped.spare, 0u);
    EXPECT_TRUE(slot->IsDataReady()) << "mode 4: the hesp answer paces the AO tasks";
  }
  EXPECT_EQ(output.bridge.MismatchCount(), 0u);

  // The next record carries the controller's own command back, and the old projection (no new
  // applied command): only that input's counter rises.
  log.Clear();
  Coefficients()->SetData(CoefficientSet(200.0f), Camera::WFS_GP1, 14u, Tp(8));
  ASSERT_TRUE(peer.WaitRecords<HespTopicIn>(2)) << "the controller read 1 record of 2 after 5 s";
  const HespTopicIn second = peer.Records<HespTopicIn>()[1];
  EXPECT_EQ(second.sample_id, 2u);
  EXPECT_EQ(second.coefficients, CoefficientSet(200.0f).coefficients);
  EXPECT_EQ(second.m4_setpoints_applied, first.m4_setpoints_applied);
  std::array<float, kModes> unit{};
  unit[0] = 1.0f;
  EXPECT_EQ(second.m4_setpoints_hesp, unit);
  EXPECT_TRUE(WaitFor([&] { return input.bridge.AppliedErrors() == 1u; }, 2s));
  EXPECT_EQ(input.bridge.CoefficientsErrors(), 0u);
  EXPECT_EQ(input.bridge.HespErrors(), 0u);
  EXPECT_TRUE(log.WaitFor(kDebugLevel,
                          "HespInput: Error state counters increased by 1, current values:\n\tCoefficients Input = "
                          "0\n\tM4 Setpoint Applied Input = 1\n\tM4 Setpoint HESP Input = 0\n",
                          2s))
      << log.Dump();
}

TEST(HespOutput, TheAnswerWakesTheAoTasksOnlyInTheHespModes) {
  struct Case {
    VornControlMode mode;
    bool wakes;
  };
  const Case cases[] = {{VornControlMode::TEL_DRIVEN_WITH_HESP_TT, true},
                        {VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT, true},
                        {VornControlMode::TEL_DRIVEN, false},
                        {VornControlMode::INS_DRIVEN_CASCADE, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    BridgeEnv env;
    Matrices matrices(env);
    VornTelescopeStateManager::SetCurrentControlMode(c.mode);
    Running<HespOutput> output(OutputYaml(matrices));
    InProcessController controller;
    ASSERT_TRUE(controller.Answer(1, 1));
    // The bridge writes the AO tasks' slot (sample id, new data, then the ready flag in the hesp
    // modes), then the setpoint slot: once the setpoint slot holds the answer, the first write is
    // whole and its ready flag is as it will stay.
    ASSERT_TRUE(WaitFor(
        [] {
          return AoTasksHespId() == 1u && HespSetpoint()->GetAttribute().GetSampleId() == 1u &&
                 HespSetpoint()->GetAttribute().IsNewData();
        },
        5s))
        << "the answer did not reach both slots in 5 s";
    EXPECT_EQ(AoTasksHesp()->IsDataReady(), c.wakes);
    EXPECT_TRUE(AoTasksHesp()->GetAttribute().IsNewData()) << "the mapped command is stored in every mode";
    EXPECT_EQ(AoTasksHesp()->GetAttribute().GetTimestamp(), Tp(1'001'000'000));
    EXPECT_EQ(HespSetpoint()->GetAttribute().GetSampleId(), 1u);
  }
}

TEST(HespOutput, AnAnswerOutOfStepCountsOnceAndTheCountReAlignsOnIt) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> ids;
    std::uint32_t mismatches;
    std::size_t lines;  // the 1st, 10th, 100th ... mismatch is logged
  };
  const Case cases[] = {
      {"in step", {1, 2, 3, 4}, 0, 0},
      {"one answer lost", {1, 2, 4, 5, 6}, 1, 1},
      {"one answer repeated", {1, 2, 2, 3, 4}, 1, 1},
      {"starting at 5", {5, 6, 7, 8}, 1, 1},
      {"two gaps", {1, 3, 4, 6, 7}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeEnv env;
    Matrices matrices(env);
    LogCapture log;
    Running<HespOutput> output(OutputYaml(matrices));
    InProcessController controller;
    for (std::size_t i = 0; i < c.ids.size(); ++i) {
      ASSERT_TRUE(controller.Answer(c.ids[i], c.ids[i])) << "the bridge did not take answer " << i << " in 2 s";
      // The slot's id tells that the bridge handed this answer on (ids repeat, so wait per answer).
      ASSERT_TRUE(WaitFor([&] { return AoTasksHespId() == c.ids[i] && HespSetpoint()->GetAttribute().IsNewData(); }, 5s));
      HespSetpoint()->GetAttribute().ClearNewData();
    }
    EXPECT_EQ(output.bridge.MismatchCount(), c.mismatches);
    const auto messages = [&] {
      return log.Count(kDebugLevel, "HespOutput: Error state counters increased by 1, current values:\n\tSample ID mismatch = ");
    };
    output.bridge.Stop();
    EXPECT_EQ(messages(), c.lines) << log.Dump();
  }
}

// An answer whose command or spare channels hold inf or NaN is used nowhere: the AO tasks' and the
// input bridge's slots keep the last sound answer, nothing goes to the telemetry; it is counted and
// logged at the 1st one, and the count of expected ids moves on to it.
TEST(HespOutput, AnAnswerHoldingNaNOrInfIsUsedNowhere) {
  BridgeEnv env;
  Matrices matrices(env);
  LogCapture log;
  Running<HespOutput> output(OutputYaml(matrices));
  bridgetest::QueueReader<HespTopicOutMetric> copies("hesp_out_telem");
  InProcessController controller;
  // Fifty sound answers: the first is copied to the telemetry, and the next answer used, the 51st,
  // would be copied again.
  for (std::uint32_t n = 1; n <= 50; ++n) ASSERT_TRUE(controller.Answer(n, n)) << "answer " << n;
  ASSERT_TRUE(WaitFor([] { return AoTasksHespId() == 50u; }, 5s));
  struct Case {
    const char* name;
    std::function<void(HespTopicOut&)> spoil;
  };
  const Case cases[] = {
      {"NaN in the command", [](HespTopicOut& a) { a.hesp_command[7] = std::numeric_limits<float>::quiet_NaN(); }},
      {"inf in the command", [](HespTopicOut& a) { a.hesp_command[51] = -std::numeric_limits<float>::infinity(); }},
      {"NaN in a spare channel, which the telemetry would copy",
       [](HespTopicOut& a) { a.spare_channel_2 = std::numeric_limits<float>::quiet_NaN(); }},
  };
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HespTopicOut bad{};
    bad.timestamp = NowNs();
    bad.sample_id = 50 * ++id;  // the 51st answer taken: a sound one would go to the telemetry
    bad.input_sample_id = id;
    bad.input_timestamp = bad.timestamp;
    c.spoil(bad);
    EXPECT_FALSE(HespOutput::IsFinite(bad));
    ASSERT_TRUE(controller.Write(bad));
    ASSERT_TRUE(WaitFor([&] { return output.bridge.RefusedAnswers() == id - 1; }, 5s)) << "not refused in 5 s";
    EXPECT_EQ(AoTasksHespId(), 50u) << "the refused answer reached the AO tasks' slot";
    EXPECT_EQ(HespSetpoint()->GetAttribute().GetSampleId(), 50u) << "the refused answer reached the input bridge's slot";
  }
  ASSERT_TRUE(controller.Answer(50 * id + 1, id));
  ASSERT_TRUE(WaitFor([&] { return AoTasksHespId() == 50 * id + 1; }, 5s)) << "the next sound answer did not arrive";
  output.bridge.Stop();
  EXPECT_EQ(output.bridge.MismatchCount(), 0u) << "the refused answers moved the count on without a mismatch";
  // The first answer and the 51st used, the sound one after the refused ones: no refused answer is
  // copied, nor counted among the answers used.
  std::vector<std::uint32_t> copied;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& m : copies.Drain()) copied.push_back(m.record.sample_id);
    return copied.size() >= 2;
  }, 5s)) << "saw " << copied.size() << " telemetry copies of 2";
  EXPECT_EQ(copied, (std::vector<std::uint32_t>{1, 50 * id + 1}));
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "HespOutput: answer sample_id = 100 refused: it holds inf or NaN (1 "
                                                "refused so far)"),
            1u)
      << log.Dump();
  EXPECT_EQ(log.CountAtLevel(vorn::common::kWarnLevel), 1u) << "the 1st only\n" << log.Dump();
}

// A corrupt record: time stamps whose difference leaves 64 bits (the sanitizer build aborts on a
// signed overflow) or is negative. The latency is counted as impossible and left out of the window;
// the answer's command still goes on.
TEST(HespOutput, AnImpossibleLatencyOfACorruptRecordIsCountedNotUsed) {
  BridgeEnv env;
  Matrices matrices(env);
  LogCapture log;
  Running<HespOutput> output(OutputYaml(matrices));
  InProcessController controller;
  struct Case {
    const char* name;
    std::int64_t timestamp;
    std::int64_t inputTimestamp;
  };
  const Case cases[] = {
      {"now minus the smallest time: beyond 64 bits", NowNs(), INT64_MIN},
      {"the smallest time minus the largest: beyond 64 bits", INT64_MIN, INT64_MAX},
      {"an answer stamped before its record", NowNs(), NowNs() + 1'000'000'000},
  };
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HespTopicOut answer{};
    answer.timestamp = c.timestamp;
    answer.sample_id = ++id;
    answer.hesp_command[id] = 1.0f;
    answer.input_sample_id = id;
    answer.input_timestamp = c.inputTimestamp;
    ASSERT_TRUE(controller.Write(answer));
    ASSERT_TRUE(WaitFor([&] { return AoTasksHespId() == id; }, 5s)) << "the corrupt record's command did not go on";
    ASSERT_TRUE(WaitFor([&] { return output.bridge.ImpossibleLatencies() == id; }, 5s));
  }
  output.bridge.Stop();
  EXPECT_EQ(output.bridge.RefusedAnswers(), 0u);
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "HespOutput: answer sample_id = 1 gives an impossible latency "), 1u)
      << log.Dump();
  // (the answer was used: only its latency is left out)
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel,
                      "); the answer is used, its latency is left out of the latency figures (1 so far)"),
            1u)
      << log.Dump();
}

TEST(HespOutput, EveryFiftiethAnswerGoesToTelemetryWithItsLagAndTheLatencyWindow) {
  BridgeEnv env;
  Matrices matrices(env);
  using vorn::common::telegraf::TelemSender;
  TelemSender::m_default_telegraph_host_ip_addr = "127.0.0.1";
  TelemSender::m_default_telegraph_port = 8094;
  struct Defaults {
    ~Defaults() {
      TelemSender::m_default_telegraph_host_ip_addr.clear();
      TelemSender::m_default_telegraph_port = 8094;
    }
  } restore;
  Running<HespOutput> output(OutputYaml(matrices));
  bridgetest::QueueReader<HespTopicOutMetric> copies("hesp_out_telem");
  bridgetest::QueueReader<std::array<char, 256>> lines("vorn_telemetry_queue");
  InProcessController controller;
  for (std::uint32_t id = 0; id <= 100; ++id) {
    // Answer 100 lags behind its input by -1: the difference wraps in 32 bits.
    const std::uint32_t inputId = id == 100 ? 101 : (id == 0 ? 0 : id - 1);
    ASSERT_TRUE(controller.Answer(id, inputId, static_cast<std::int64_t>(id) * 1000)) << "answer " << id;
  }
  ASSERT_TRUE(WaitFor([] { return AoTasksHespId() == 100u; }, 5s));
  // The bridge hands the answer on before it publishes: wait for the last copy.
  std::vector<HespTopicOutMetric> got;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& m : copies.Drain()) got.push_back(m);
    return got.size() >= 3;
  }, 5s)) << "saw " << got.size() << " telemetry copies of 3";
  std::vector<std::uint32_t> ids;
  for (const auto& m : got) {
    ids.push_back(m.record.sample_id);
    EXPECT_EQ(m.timestamp, m.record.timestamp);
    EXPECT_EQ(m.valid, 1u);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 50, 100}));

  std::vector<std::string> text;
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& l : lines.Drain()) text.emplace_back(l.data());
    return text.size() >= 12;
  }, 5s)) << "saw " << text.size() << " telegraf lines of 12";
  const auto has = [&](const std::string& s) {
    return std::count_if(text.begin(), text.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  EXPECT_EQ(has("/juv/cs/vorn(hesp),rtc_performance=hesp hesp_sample_diff=0"), 1);  // answer 0
  EXPECT_EQ(has("hesp_sample_diff=1"), 1);                                            // answer 50
  EXPECT_EQ(has("hesp_sample_diff=4294967295"), 1);                                   // answer 100
  // Window of answers 51..100: the first only opens it; 52..100 us: max 100 us, mean 76 us.
  EXPECT_EQ(has("hesp_latency_max_ms=0.1"), 1);
  EXPECT_EQ(has("hesp_latency_mean_ms=0.076"), 1);
  EXPECT_EQ(has("hesp_latency_stddev_ms=0.014"), 2);  // both windows: 49 values 1 us apart
}

TEST(HespInput, EveryFiveHundredthRecordGoesToTelemetryEvenWithoutController) {
  BridgeEnv env;
  Matrices matrices(env);
  VornTelescopeStateManager::SetActiveCameraFS(Camera::WFS_PDS);
  Running<HespInput> input(InputYaml(matrices));
  bridgetest::QueueReader<HespTopicInMetric> copies("hesp_in_telem");
  std::vector<HespTopicInMetric> got;
  for (std::uint32_t n = 1; n <= 1000; ++n) {
    Coefficients()->SetData(CoefficientSet(static_cast<float>(n)), Camera::WFS_PDS, n, Tp(0));
    // No applied command ever comes: the counter of that input tells how many records were made.
    ASSERT_TRUE(WaitFor([&] { return input.bridge.AppliedErrors() == n; }, 5s))
        << "the bridge made " << input.bridge.AppliedErrors() << " of " << n << " records after 5 s";
    for (const auto& m : copies.Drain()) got.push_back(m);
  }
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& m : copies.Drain()) got.push_back(m);
    return got.size() >= 2;
  }, 5s)) << "saw " << got.size() << " telemetry copies of 2";
  ASSERT_EQ(got.size(), 2u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].record.sample_id, 500u * (i + 1));
    EXPECT_EQ(got[i].timestamp, got[i].record.timestamp);
    EXPECT_EQ(got[i].valid, 1u);
    EXPECT_EQ(got[i].record.coefficients, CoefficientSet(500.0f * static_cast<float>(i + 1)).coefficients);
  }
  EXPECT_EQ(input.bridge.CoefficientsErrors(), 0u);
}

// Coefficients holding inf or NaN (the wavefront sensors' values, which may come from simulated
// centroids) never reach the controller: the record is not written, counted and logged at the 1st
// one, and the record count does not move on.
TEST(HespInput, CoefficientsHoldingNaNOrInfNeverReachTheController) {
  BridgeEnv env;
  Matrices matrices(env);
  VornTelescopeStateManager::SetActiveCameraFS(Camera::WFS_PDS);
  LogCapture log;
  Running<HespInput> input(InputYaml(matrices));
  Peer peer(env, "hesp", "hesp", {"silent"});
  ASSERT_TRUE(peer.WaitReady()) << "the controller process did not attach within 5 s";
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  std::uint32_t n = 0;
  for (const float value : bad) {
    HespCoefficients c = CoefficientSet(1.0f);
    c.coefficients[20] = value;
    Coefficients()->SetData(c, Camera::WFS_PDS, ++n, Tp(0));
    ASSERT_TRUE(WaitFor([&] { return input.bridge.RefusedRecords() == n; }, 5s)) << "not refused in 5 s";
  }
  Coefficients()->SetData(CoefficientSet(2.0f), Camera::WFS_PDS, ++n, Tp(0));
  ASSERT_TRUE(peer.WaitRecords<HespTopicIn>(1)) << "the controller read no record in 5 s";
  input.bridge.Stop();
  const auto records = peer.Records<HespTopicIn>();
  ASSERT_EQ(records.size(), 1u) << "a refused record reached the controller";
  EXPECT_EQ(records[0].sample_id, 1u) << "the refused records took no record count";
  EXPECT_EQ(records[0].coefficients, CoefficientSet(2.0f).coefficients);
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "HespInput: record not written: the coefficients or a setpoint "
                                                "projection hold inf or NaN (1 refused so far)"),
            1u)
      << log.Dump();
  EXPECT_EQ(log.CountAtLevel(vorn::common::kWarnLevel), 1u) << "the 1st only\n" << log.Dump();
}

TEST(HespInput, RecordsGoToTheDiagnosticStreamUnlessMuted) {
  for (const bool mute : {false, true}) {
    SCOPED_TRACE(mute ? "muted" : "not muted");
    BridgeEnv env;
    Matrices matrices(env);
    VornTelescopeStateManager::SetActiveCameraFS(Camera::WFS_GP2);
    bridgetest::QuilpListener listener;
    Running<HespInput> input(InputYaml(matrices, listener.Streams() + (mute ? "  diagnostic_mute: true\n" : "")));
    for (std::uint32_t n = 1; n <= 2; ++n) {
      Coefficients()->SetData(CoefficientSet(7.0f), Camera::WFS_GP2, n, Tp(0));
      ASSERT_TRUE(WaitFor([&] { return input.bridge.AppliedErrors() == n; }, 5s));
    }
    // Record 1 went out (or not) before record 2 was made.
    HespTopicIn got{};
    auto [ec, packet] = listener.receiver.ReceiveSample(std::as_writable_bytes(std::span(&got, 1)), mute ? 0ms : 2s);
    if (mute) {
      EXPECT_TRUE(ec) << "a muted bridge sent a diagnostic sample";
    } else {
      ASSERT_FALSE(ec) << ec.message();
      EXPECT_EQ(packet->SampleId(), 1u);
      EXPECT_EQ(got.sample_id, 1u);
      EXPECT_EQ(packet->Timestamp().ToTimePoint(), Tp(got.timestamp));
    }
  }
}

TEST(HespBridges, ConstructionRefusesBadConfigurationTopicsAndMatrices) {
  BridgeEnv env;
  Matrices matrices(env);
  const std::string transposedIns = bridgetest::WriteMatrix(env.Dir() + "/ins_t.fits", vorn::defs::M4_CMD_SIZE, kModes);
  const std::string doubleIns =
      bridgetest::WriteMatrix(env.Dir() + "/ins_d.fits", kModes, vorn::defs::M4_CMD_SIZE, DOUBLE_IMG);
  const std::string transposedHesp = bridgetest::WriteMatrix(env.Dir() + "/hesp_t.fits", kModes, kApplied);
  const std::string in = "  busy: false\n  timeout: 1 ms\n";
  const std::string out = "  busy: false\n";
  struct Case {
    const char* what;
    bool input;
    std::string yaml;
    std::string want;  // the text begins with it
  };
  const Case cases[] = {
      {"no shm_topic", true, in + "  ins2hesp_path: " + matrices.ins2hesp + "\n", "Member shm_topic not defined"},
      {"no timeout", true, "  busy: false\n  shm_topic: hesp_in\n  ins2hesp_path: " + matrices.ins2hesp + "\n",
       "Member timeout not defined"},
      {"timeout in seconds", true,
       "  busy: false\n  shm_topic: hesp_in\n  timeout: 1 s\n  ins2hesp_path: " + matrices.ins2hesp + "\n",
       "GetTimeDurationParam(): unsupported duration unit: s"},
      {"no matrix file", true, in + "  shm_topic: hesp_in\n  ins2hesp_path: " + env.Dir() + "/none.fits\n",
       "ERR: Unable to load Ins2Hesp FITS file: FileSystem: Path or file " + env.Dir() + "/none.fits not found"},
      {"transposed Ins2Hesp", true, in + "  shm_topic: hesp_in\n  ins2hesp_path: " + transposedIns + "\n",
       "ERR: Unable to load Ins2Hesp FITS file: Fits: Image size does not match for the "},
      {"Ins2Hesp of doubles", true, in + "  shm_topic: hesp_in\n  ins2hesp_path: " + doubleIns + "\n",
       "ERR: Unable to load Ins2Hesp FITS file: Fits: File has wrong image type"},
      {"input topic of another size", true, in + "  shm_topic: fs_in\n  ins2hesp_path: " + matrices.ins2hesp + "\n",
       "HespInput: shm_topic 'fs_in' carries 160-byte records, the hesp input record has 640 bytes"},
      {"input topic that is a queue", true,
       in + "  shm_topic: hesp_in_telem\n  ins2hesp_path: " + matrices.ins2hesp + "\n",
       "Shared-memory topic 'hesp_in_telem' is a message queue, not a single-slot segment"},
      {"no hesp2ins_path", false, out + "  shm_topic: hesp_out\n", "Member hesp2ins_path not defined"},
      {"transposed Hesp2Ins", false, out + "  shm_topic: hesp_out\n  hesp2ins_path: " + transposedHesp + "\n",
       "ERR: Unable to load Hesp2Ins FITS file: Fits: Image size does not match for the "},
      {"output topic of another size", false, out + "  shm_topic: hesp_in\n  hesp2ins_path: " + matrices.hesp2ins + "\n",
       "HespOutput: shm_topic 'hesp_in' carries 640-byte records, the hesp output record has 256 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = vorn::testing::ThrownText<std::exception>([&] {
      if (c.input) {
        HespInput bridge(Node(c.yaml));
      } else {
        HespOutput bridge(Node(c.yaml));
      }
    });
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << text;
  }
}

// The controller's answers are a stream of their own, hesp_controller.inbound: each answer a sample,
// a refused one an invalid sample; a controller that stops answering makes it silent, which the
// service's publishing read names at WARN while it lasts.
TEST(HespOutput, TheControllersAnswersAreAStreamThatGoesSilentWhenItStopsAnswering) {
  BridgeEnv env;
  Matrices matrices(env);
  LogCapture log;
  Running<HespOutput> output(OutputYaml(matrices));
  InProcessController controller;
  const auto answers = RuntimeMonitor::GetInstance().state_hesp_controller_inbound;
  for (std::uint32_t id = 1; id <= 4; ++id) {
    HespTopicOut out{};
    out.timestamp = Hirlo::now().time_since_epoch().count();
    out.sample_id = id;
    out.input_sample_id = id;
    out.input_timestamp = out.timestamp;
    if (id == 3) out.hesp_command[0] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(controller.Write(out)) << "the bridge did not take answer " << id << " in 2 s";
  }
  ASSERT_TRUE(WaitFor([&] { return answers->GetTopicData().sample_count + answers->GetTopicData().error_count == 4; }, 5s))
      << "the answers' stream counted " << answers->GetTopicData().sample_count << " answers and "
      << answers->GetTopicData().error_count << " refused of 4";
  EXPECT_EQ(answers->GetTopicData().sample_count, 3u);
  EXPECT_EQ(answers->GetTopicData().error_count, 1u) << "the answer holding NaN";
  EXPECT_EQ(answers->PublishRecord().stale, 0);
  // Silent after 500 ms without an answer (its pace is far shorter): named once while it lasts.
  vorn::common::shmif::InterfaceMetric record{};
  ASSERT_TRUE(WaitFor([&] { return (record = answers->PublishRecord()).stale == 1; }, 5s))
      << "the answers' stream was not silent 5 s after the last answer";
  EXPECT_EQ(record.rate, 0.0f);
  EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel, "hesp_controller.inbound: silent: no sample for ")) << log.Dump();
}

}  // namespace
}  // namespace vorn_hespBridges_test
