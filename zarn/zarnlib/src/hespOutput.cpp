/*
 * Receives the controller's answers from shared memory and hands each accepted command on in two
 * forms: projected through the Hesp2Ins matrix into the AO tasks' slot, and unchanged into the
 * slot HespInput reads for its next record. An answer with inf or NaN stops at the check and
 * reaches neither. A sample id out of step is counted, yet the answer is used. Latency figures,
 * telemetry and diagnostics come after the hand-on.
 */
#include "zarnlib/hespOutput.hpp"

#include "zarnlib/runtimeMonitor.hpp"

#include "skolt/logger.hpp"
#include "vorn/common/math/linearAlgebra.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/zarnUtils.hpp"

namespace vorn::zarn {
namespace {

constexpr const char* kHespTelemetryGroup = "rtc_performance";
constexpr const char* kHespTelemetryUnit = "hesp";

}  // namespace

HespOutput::HespOutput(const juv::configng::PykConfigInstanceNode& node)
    : Thread(kThreadName, node, ""),
      m_config(Configure(node)),
      m_mq_recv(m_registry, m_config.shm_topic, common::shmif::ShmRole::kCreator) {
  bridge::RequireSegment(m_mq_recv, m_config.shm_topic, sizeof(m_record), kThreadName, "hesp output");
  m_hesp2ins = LoadHesp2Ins(m_config.hesp2ins_path);
  m_telemetry = std::make_unique<bridge::TelemetryQueue>(m_registry, m_config.telemetry_topic, sizeof(m_metric),
                                                         kThreadName);
  DataSyncManager& syncs = DataSyncManager::GetInstance();
  m_aoTasksHespSync =
      syncs.GetOrRegisterDataSync<AoTasksHespDataSync>(AoTasksHespDataSync::InstanceTag::kDefault, IsBusy());
  // HespInput asks for the same type and tag, so both units share one slot, whichever is built
  // first.
  m_hespSync = syncs.GetOrRegisterDataSync<HespM4SetpointHespDataSync>(HespM4SetpointHespDataSync::InstanceTag::kDefault);
  SetupDiagnosticStreams(node, {}, QuilpSendDefaults(1, sizeof(m_record)));
  SetLongestWait(std::chrono::microseconds(m_config.timeout));  // the wait for an answer
  // LibMain::SetupThreads clears the old units and makes the monitor anew before it builds this
  // one, so the stream belongs to the monitor in use during the unit's life.
  m_answerStream = RuntimeMonitor::GetInstance().state_hesp_controller_inbound;
  if (TelegrafDefaultsSet()) m_telemSender.Setup(kHespTelemetryGroup, kHespTelemetryUnit, "");
}

HespOutput::~HespOutput() { Stop(); }

// The spare channels count too: a NaN in one of them refuses the whole answer, although only
// hesp_command is projected.
bool HespOutput::IsFinite(const common::shmif::HespTopicOut& answer) noexcept {
  const auto& a = answer;
  return AllFinite(a.hesp_command) && AllFinite({a.spare_channel_1, a.spare_channel_2, a.spare_channel_3,
                                                 a.spare_channel_4, a.spare_channel_5, a.spare_channel_6});
}

HespOutput::Configuration HespOutput::Configure(const juv::configng::PykConfigInstanceNode& node) {
  Configuration c;
  c.shm_topic = GetParam<std::string>(node, "shm_topic");
  // Optional here, unlike in HespInput: without the key the default in Configuration stands.
  if (node.Has("timeout")) c.timeout = GetTimeDurationParam<std::chrono::microseconds>(node, "timeout").count();
  c.telemetry_topic = kTelemetryTopic;
  if (node.Has("diagnostic_mute")) c.diagnostic_mute = GetParam<bool>(node, "diagnostic_mute");
  c.hesp2ins_path = GetParam<std::string>(node, "hesp2ins_path");
  return c;
}

std::vector<float> HespOutput::LoadHesp2Ins(const std::string& path) {
  return bridge::LoadFloatMatrix(path, kHesp2InsCols, kHesp2InsRows, "Hesp2Ins");
}

void HespOutput::ProjectionHesp2Ins(std::span<const float, kHesp2InsSize> matrix,
                                   std::span<const float, defs::HESP_CMD_SIZE> input,
                                   std::span<float, defs::kM4AppliedSize> output) noexcept {
  common::math::cblas_MultiplyMatrixByVector(CblasTrans, 1.0f, matrix, input, 0.0f, output);
}

// Both slots get the answer's own sample id and timestamp, not the time of reception, so their
// readers can match the two forms of one command. Call it only after IsFinite has accepted
// m_record.
void HespOutput::OutputM4SetpointHespData() {
  ProjectionHesp2Ins(std::span<const float, kHesp2InsSize>(m_hesp2ins.data(), kHesp2InsSize), m_record.hesp_command,
                     m_mapped.command);
  m_mapped.spare = 0;
  const hirlo::Hirlo::time_point timestamp = bridge::TaiFromNs(m_record.timestamp);
  m_aoTasksHespSync->SetData(m_mapped, m_record.sample_id, timestamp);
  m_hespSync->SetData(HespM4SetpointHesp{m_record.hesp_command}, m_record.sample_id, timestamp);
}

void HespOutput::PrintErrorState(std::uint32_t increase) const {
  VORN_LOG_DEBUG("HespOutput: Error state counters increased by {}, current values:\n\tSample ID mismatch = {}\n",
                 increase, m_mismatches.load());
}

void HespOutput::PublishTelemetry() {
  // Each accepted answer is measured, also when nothing is published below. An input stamped
  // 1,000,000 ns and its answer stamped 3,500,000 ns give 2.5 ms.
  if (const auto latency = bridge::Latency(m_record.timestamp, m_record.input_timestamp)) {
    m_latency.Update(*latency);
  } else if (m_impossibleLatencies.Count()) {
    VORN_LOG_WARN("HespOutput: answer sample_id = {} gives an impossible latency (timestamp {} - input_timestamp {}); "
                  "the answer is used, its latency is left out of the latency figures ({} so far)",
                  m_record.sample_id, m_record.timestamp, m_record.input_timestamp, m_impossibleLatencies.Total());
  }
  if (!m_publishEvery.Next()) return;
  m_metric.Fill(m_record);
  m_telemetry->Send(&m_metric);
  // Tells how far the answer's id is ahead of the input it was computed from: answer 105 for input
  // 103 records 2.
  m_telemSender.RecordPoint<unsigned int>(kHespTelemetryGroup, kHespTelemetryUnit, "hesp_sample_diff",
                                          m_record.sample_id - m_record.input_sample_id);
  bridge::RecordLatencyPoints(m_telemSender, m_latency, kHespTelemetryGroup, kHespTelemetryUnit,
                              {"hesp_latency_max_ms", "hesp_latency_mean_ms", "hesp_latency_stddev_ms"});
}

void HespOutput::Work(std::promise<void>& startPromise) {
  m_publishEvery.Restart();
  startPromise.set_value();
  const std::chrono::microseconds waitPeriod(m_config.timeout);
  std::uint32_t expected = 0;
  while (Pass()) {
    // A wait that runs out goes back to Pass(), so a stop is noticed without any answer, and
    // expected does not move.
    if (!m_mq_recv.TimedReceive(&m_record, waitPeriod)) continue;
    ++expected;
    const hirlo::Hirlo::time_point received = hirlo::Hirlo::now();
    if (!IsFinite(m_record)) {
      m_answerStream->RecordInvalidSample(received);
      // Used nowhere: neither mapped nor handed on, nor copied to the telemetry or the diagnostics.
      if (m_refusedAnswers.Count()) {
        VORN_LOG_WARN("HespOutput: answer sample_id = {} refused: it holds inf or NaN ({} refused so far)",
                      m_record.sample_id, m_refusedAnswers.Total());
      }
      // The count follows a refused answer as well: after 4, a refused 7 sets expected to 7, and
      // an 8 that comes next is in step.
      expected = m_record.sample_id;
      continue;
    }
    m_answerStream->RecordValidSample(received);
    // With ids 1, 2, 5, 6 the third answer meets an expected 3 and counts one mismatch; expected
    // becomes 5, and 6 matches again.
    if (m_record.sample_id != expected) {
      // One answer out of step is counted once, and the count follows the controller's from here on.
      const std::uint32_t mismatches = m_mismatches.fetch_add(1) + 1;
      // Handed on before the log line, so that printing does not delay the command.
      OutputM4SetpointHespData();
      if (common::IsDecadeCount(mismatches)) PrintErrorState(1);
      expected = m_record.sample_id;
    } else {
      OutputM4SetpointHespData();
    }
    PublishTelemetry();
    if (!m_config.diagnostic_mute) {
      const hirlo::Hirlo::time_point timestamp = bridge::TaiFromNs(m_record.timestamp);
      SendDiagnosticSample(m_record.sample_id, timestamp, m_record, timestamp);
    }
  }
}

}  // namespace vorn::zarn
