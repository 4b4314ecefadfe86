#include "zarnlib/fieldStabilizationOutput.hpp"

#include "skolt/logger.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/zarnUtils.hpp"

namespace vorn::zarn {
namespace {

constexpr const char* kTelemetryGroup = "rtc_performance";
constexpr const char* kTelemetryUnit = "field_stabilization";

}  // namespace

FieldStabilizationOutput::FieldStabilizationOutput(const juv::configng::PykConfigInstanceNode& node)
    : Thread(kThreadName, node, ""),
      m_config(Configure(node)),
      m_mq_recv(m_registry, m_config.shm_topic),
      m_grid(kThreadName, m_config.update_interval, m_config.update_offset) {
  bridge::RequireSegment(m_mq_recv, m_config.shm_topic, sizeof(m_record), kThreadName, "field-stabilization output");
  m_telemetry = std::make_unique<bridge::TelemetryQueue>(m_registry, m_config.telemetry_topic, sizeof(m_metric),
                                                         kThreadName);
  DataSyncManager& syncs = DataSyncManager::GetInstance();
  m_msOutputSync = syncs.GetOrRegisterDataSync<MSOutputDataSync>(MSOutputDataSync::InstanceTag::kDefault, IsBusy());
  m_pfsOutputSync = syncs.GetOrRegisterDataSync<PfsOutputDataSync>(PfsOutputDataSync::InstanceTag::kDefault, IsBusy());
  m_m5OutputSync = syncs.GetOrRegisterDataSync<M5OutputDataSync>(M5OutputDataSync::InstanceTag::kDefault, IsBusy());
  m_aoTasksFsSync = syncs.GetOrRegisterDataSync<AoTasksFsDataSync>(AoTasksFsDataSync::InstanceTag::kDefault, IsBusy());
  m_fsU4Sync =
      syncs.GetOrRegisterDataSync<AoFieldStabilizationU4DataSync>(AoFieldStabilizationU4DataSync::InstanceTag::kDefault);
  m_performance = RuntimeMonitor::GetPerformanceData();
  m_stream = RuntimeMonitor::GetInstance().state_fs_out_outbound;
  SetupDiagnosticStreams(node, {}, QuilpSendDefaults(1, sizeof(m_record)));
  if (TelegrafDefaultsSet()) m_telemSender.Setup(kTelemetryGroup, kTelemetryUnit, "");
}

FieldStabilizationOutput::~FieldStabilizationOutput() { Stop(); }

FieldStabilizationOutput::Configuration FieldStabilizationOutput::Configure(
    const juv::configng::PykConfigInstanceNode& node) {
  Configuration c;
  c.shm_topic = GetParam<std::string>(node, "shm_topic");
  c.telemetry_topic = kTelemetryTopic;
  c.update_interval = bridge::ReadUpdateInterval(node, kThreadName);
  c.update_offset = GetTimeDurationParam<std::chrono::microseconds>(node, "update_offset");
  if (node.Has("diagnostic_mute")) c.diagnostic_mute = GetParam<bool>(node, "diagnostic_mute");
  return c;
}

void FieldStabilizationOutput::OutputMsData() {
  m_msOutputSync->SetData(defs::FloatVectorTT{m_record.ms_tt_cmd_alt, m_record.ms_tt_cmd_az}, m_record.sample_id,
                          bridge::TaiFromNs(m_record.timestamp));
}

void FieldStabilizationOutput::OutputPfsData() {
  const PfsOutputData commands{m_record.gp1_cmd_ra, m_record.gp1_cmd_dec, m_record.gp2_cmd_ra,
                               m_record.gp2_cmd_dec, m_record.gp3_cmd_ra, m_record.gp3_cmd_dec};
  m_pfsOutputSync->SetData(commands, m_record.sample_id, bridge::TaiFromNs(m_record.timestamp));
}

void FieldStabilizationOutput::OutputM5Data() {
  m_m5OutputSync->SetData(defs::FloatVectorTT{m_record.m5_tt_cmd_tip, m_record.m5_tt_cmd_tilt}, m_record.sample_id,
                          bridge::TaiFromNs(m_record.timestamp));
}

void FieldStabilizationOutput::OutputM4Data() {
  const hirlo::Hirlo::time_point timestamp = bridge::TaiFromNs(m_record.timestamp);
  m_aoTasksFsSync->SetData(m_record.m4_tt_cmd_tip, m_record.m4_tt_cmd_tilt, m_record.sample_id, timestamp);
  m_fsU4Sync->SetData(m_record.m4_tt_cmd_tip, m_record.m4_tt_cmd_tilt, m_record.sample_id, timestamp);
}

void FieldStabilizationOutput::PublishTelemetry() {
  m_latency.Update(std::chrono::nanoseconds(m_record.timestamp - m_record.in_timestamp));
  if (m_record.sample_id % kTelemetryEvery != 0) return;
  m_metric.Fill(m_record);
  m_telemetry->Send(&m_metric);
  m_telemSender.RecordPoint<unsigned int>(kTelemetryGroup, kTelemetryUnit, "in_out_sample_diff",
                                          m_record.sample_id - m_record.in_sample_id);
  bridge::RecordLatencyPoints(m_telemSender, m_latency, kTelemetryGroup, kTelemetryUnit,
                              {"in_out_latency_max_ms", "in_out_latency_mean_ms", "in_out_latency_stddev_ms"});
  m_telemSender.RecordPoint<unsigned int>(kTelemetryGroup, kTelemetryUnit, "in_out_period_ms",
                                          static_cast<unsigned int>(m_config.update_interval.count()));
}

void FieldStabilizationOutput::Work(std::promise<void>& startPromise) {
  startPromise.set_value();
  m_grid.Start(hirlo::Hirlo::now());
  const common::RunFlag& running = GetRunningFlag();
  std::uint32_t expected = 0;
  while (WaitUntil(m_grid.Deadline())) {
    const hirlo::Hirlo::time_point deadline = m_grid.Deadline();
    m_record.timestamp = bridge::NsFromTai(deadline);
    // The answer is waited for until the next cycle is due, not a whole interval from a late start:
    // otherwise every cycle without an answer would start later than the one before.
    const auto answerWait = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline + m_config.update_interval - hirlo::Hirlo::now());
    const bool valid = m_mq_recv.TimedReceive(&m_record, answerWait);
    if (running.load() == 0) return;
    if (!valid) m_record.sample_id = expected;  // the previous answer's values, this cycle's time

    OutputMsData();
    OutputPfsData();
    OutputM5Data();
    OutputM4Data();
    m_performance->UpdateFSOutput(deadline, valid);
    m_performance->SetTipTiltError(m_record.tt_err_tip, m_record.tt_err_tilt);
    m_stream->RecordSentSample(deadline);
    (valid ? m_valid : m_invalid).fetch_add(1);
    PublishTelemetry();
    if (!m_config.diagnostic_mute) {
      SendDiagnosticSample(m_record.sample_id, bridge::TaiFromNs(m_record.timestamp), m_record, deadline);
    }
    m_grid.Advance(hirlo::Hirlo::now());
    ++expected;
  }
}

}  // namespace vorn::zarn
