#include "zarnlib/fieldStabilizationOutput.hpp"

#include "skolt/logger.hpp"
#include "vorn/common/decadeCount.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <algorithm>
#include <cstdint>

namespace vorn::zarn {
namespace {

constexpr const char* kFsTelemetryGroup = "rtc_performance";
constexpr const char* kFsTelemetryUnit = "field_stabilization";

}  // namespace

FieldStabilizationOutput::FieldStabilizationOutput(const juv::configng::PykConfigInstanceNode& node)
    : Thread(kThreadName, node, ""),
      m_config(Configure(node)),
      m_mq_recv(m_registry, m_config.shm_topic, common::shmif::ShmRole::kCreator),
      m_handOn(kThreadName, m_config.update_interval),
      m_grid(kThreadName, m_config.update_interval, m_config.update_offset) {
  bridge::RequireSegment(m_mq_recv, m_config.shm_topic, sizeof(FsHandOn::Record), kThreadName, "field-stabilization output");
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
  Feeds(m_stream);
  m_answerStream = RuntimeMonitor::GetInstance().state_fs_controller_inbound;
  SetupDiagnosticStreams(node, {}, QuilpSendDefaults(1, sizeof(FsHandOn::Record)));
  SetLongestWait(2 * m_config.update_interval);  // the wait for the cycle instant, then for an answer
  if (TelegrafDefaultsSet()) m_telemSender.Setup(kFsTelemetryGroup, kFsTelemetryUnit, "");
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
  const auto& r = m_handOn.Handed();
  m_msOutputSync->SetData(defs::FloatVectorTT{r.ms_tt_cmd_alt, r.ms_tt_cmd_az}, r.sample_id, m_handOn.HandOnTime());
}

void FieldStabilizationOutput::OutputPfsData() {
  const auto& r = m_handOn.Handed();
  const PfsOutputData commands{r.gp1_cmd_ra, r.gp1_cmd_dec, r.gp2_cmd_ra, r.gp2_cmd_dec, r.gp3_cmd_ra, r.gp3_cmd_dec};
  m_pfsOutputSync->SetData(commands, r.sample_id, m_handOn.HandOnTime());
}

void FieldStabilizationOutput::OutputM5Data() {
  const auto& r = m_handOn.Handed();
  m_m5OutputSync->SetData(defs::FloatVectorTT{r.m5_tt_cmd_tip, r.m5_tt_cmd_tilt}, r.sample_id, m_handOn.HandOnTime());
}

void FieldStabilizationOutput::OutputM4Data() {
  const auto& r = m_handOn.Handed();
  m_aoTasksFsSync->SetData(r.m4_tt_cmd_tip, r.m4_tt_cmd_tilt, r.sample_id, m_handOn.HandOnTime());
  m_fsU4Sync->SetData(r.m4_tt_cmd_tip, r.m4_tt_cmd_tilt, r.sample_id, m_handOn.HandOnTime());
}

void FieldStabilizationOutput::PublishTelemetry(const common::shmif::FieldStablizationTopicOut& record, bool answer) {
  if (const auto latency = bridge::Latency(record.timestamp, record.in_timestamp)) {
    m_latency.Update(*latency);
  } else if (m_impossibleLatencies.Count()) {
    VORN_LOG_WARN("{}: answer sample_id = {} gives an impossible latency (timestamp {} - in_timestamp {}); the "
                  "answer is used, its latency is left out of the latency figures ({} so far)",
                  kThreadName, record.sample_id, record.timestamp, record.in_timestamp, m_impossibleLatencies.Total());
  }
  // A cycle without answer repeats the last answer, which was counted when it came.
  if (!answer || !m_publishEvery.Next()) return;
  m_metric.Fill(record);
  m_telemetry->Send(&m_metric);
  m_telemSender.RecordPoint<unsigned int>(kFsTelemetryGroup, kFsTelemetryUnit, "in_out_sample_diff",
                                          record.sample_id - record.in_sample_id);
  bridge::RecordLatencyPoints(m_telemSender, m_latency, kFsTelemetryGroup, kFsTelemetryUnit,
                              {"in_out_latency_max_ms", "in_out_latency_mean_ms", "in_out_latency_stddev_ms"});
  m_telemSender.RecordPoint<unsigned int>(kFsTelemetryGroup, kFsTelemetryUnit, "in_out_period_ms",
                                          static_cast<unsigned int>(m_config.update_interval.count()));
}

bool FieldStabilizationOutput::SegmentAnswers::Receive(FsHandOn::Record& into, const hirlo::Hirlo::time_point& until) {
  // `until` is an instant of the grid: waited for on the monotonic clock, whatever the TAI clock did.
  const auto wait = std::max(std::chrono::microseconds(0),
                             std::chrono::duration_cast<std::chrono::microseconds>(m_grid.Left(until)));
  if (!m_reader.TimedReceive(&into, wait)) return false;
  // Stamped on this host's clock before a step of it and read after: both time stamps move with the
  // clock. A time stamp of 0 stays 0.
  if (into.timestamp == 0) return true;
  const std::int64_t stamp = into.timestamp;
  const std::int64_t carried = bridge::NsFromTai(m_clock.Carry(bridge::TaiFromNs(stamp), m_clock.Read()));
  if (carried != stamp) {
    into.timestamp = carried;
    std::int64_t in = 0;
    if (!__builtin_add_overflow(into.in_timestamp, carried - stamp, &in)) into.in_timestamp = in;
  }
  return true;
}

void FieldStabilizationOutput::Work(std::promise<void>& startPromise) {
  startPromise.set_value();
  m_grid.Start();
  // The units' start: an answer to a record made before it is left from the run before.
  m_handOn.StartIds(RuntimeMonitor::GetInstance().UnitsStarted());
  m_publishEvery.Restart();
  const common::RunFlag& running = GetRunningFlag();
  const FsHandOn::SupersededHook superseded = [this](const FsHandOn::Record& r) { PublishTelemetry(r, true); };
  // The cycle instant needs no spin: the bridge only starts waiting for an answer that comes tens of
  // microseconds later, so a condition-variable thread sleeps all the way (a busy one spins).
  common::WaitSynchronizer& synchronizer = *GetSynchronizer();
  while (synchronizer.WaitUntil(m_grid.Deadline(), m_grid.Base(), running)) {
    MarkPass();
    if (const hirlo::Hirlo::duration step = m_grid.FollowStep(); step != hirlo::Hirlo::duration::zero()) {
      // The TAI clock stepped: the grid starts afresh from the new time, the hand-on follows the clock.
      m_handOn.FollowStep(step, m_grid.Deadline());
      continue;
    }
    const hirlo::Hirlo::time_point deadline = m_grid.Deadline();
    const std::uint64_t supersededBefore = m_handOn.SupersededAnswers();
    const std::uint64_t refusedBefore = m_handOn.RefusedAnswers() + m_handOn.OldIdAnswers();
    const bool valid = m_handOn.Cycle(deadline, m_answers, superseded);
    if (running.load() == 0) return;
    RecordAnswers(deadline, valid, m_handOn.SupersededAnswers() - supersededBefore,
                  m_handOn.RefusedAnswers() + m_handOn.OldIdAnswers() - refusedBefore);

    // The last hand-on again at its time: the units that send on the time hold it already.
    if (!m_handOn.Repeats()) {
      OutputMsData();
      OutputPfsData();
      OutputM5Data();
    }
    OutputM4Data();
    // Said once the units have the answer: a log line (its lock, its layout) never delays a hand-on.
    if (const auto n = m_handOn.SupersededAnswers() - supersededBefore; n != 0) LogCatchUp(deadline, n);
    const auto& record = m_handOn.Handed();
    m_performance->UpdateFSOutput(deadline, valid);
    m_performance->SetTipTiltError(record.tt_err_tip, record.tt_err_tilt);
    m_stream->RecordSentSample(deadline);
    (valid ? m_valid : m_invalid).fetch_add(1);
    PublishTelemetry(record, valid);
    if (!m_config.diagnostic_mute) {
      SendDiagnosticSample(record.sample_id, bridge::TaiFromNs(record.timestamp), record, deadline);
    }
    // The instants a stall let pass got no hand-on: dropped, beside the stall's count and log line.
    m_stream->RecordDropped(m_grid.Advance());
  }
}

void FieldStabilizationOutput::RecordAnswers(const hirlo::Hirlo::time_point& deadline, bool handedOn,
                                             std::uint64_t superseded, std::uint64_t refused) {
  for (std::uint64_t i = 0; i < superseded; ++i) m_answerStream->RecordValidSample(deadline);
  if (handedOn) m_answerStream->RecordValidSample(deadline);
  for (std::uint64_t i = 0; i < refused; ++i) m_answerStream->RecordInvalidSample(deadline);
}

void FieldStabilizationOutput::LogCatchUp(const hirlo::Hirlo::time_point& deadline, std::uint64_t superseded) {
  if (!common::IsDecadeCount(++m_catchUps)) return;
  VORN_LOG_INFO("{}: caught up with the controller in the cycle of {}: {} older answer(s) superseded by answer {} "
                "(for the record of {}); {} such cycles, {} answers superseded so far",
                kThreadName, GetTaiTimeString(deadline), superseded, m_handOn.Handed().sample_id,
                GetTaiTimeString(bridge::TaiFromNs(m_handOn.Handed().in_timestamp)), m_catchUps,
                m_handOn.SupersededAnswers());
}

}  // namespace vorn::zarn
