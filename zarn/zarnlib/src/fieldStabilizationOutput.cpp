#include "zarnlib/fieldStabilizationOutput.hpp"

#include "skolt/logger.hpp"
#include "vorn/common/decadeCount.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <algorithm>

namespace vorn::zarn {
namespace {

constexpr const char* kFsTelemetryGroup = "rtc_performance";
constexpr const char* kFsTelemetryUnit = "field_stabilization";

}  // namespace

FieldStabilizationOutput::FieldStabilizationOutput(const juv::configng::PykConfigInstanceNode& node)
    : Thread(kThreadName, node, ""),
      m_config(Configure(node)),
      m_mq_recv(m_registry, m_config.shm_topic, common::shmif::ShmRole::kCreator),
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
  m_msOutputSync->SetData(defs::FloatVectorTT{m_record.ms_tt_cmd_alt, m_record.ms_tt_cmd_az}, m_record.sample_id,
                          m_handOnTime);
}

void FieldStabilizationOutput::OutputPfsData() {
  const PfsOutputData commands{m_record.gp1_cmd_ra, m_record.gp1_cmd_dec, m_record.gp2_cmd_ra,
                               m_record.gp2_cmd_dec, m_record.gp3_cmd_ra, m_record.gp3_cmd_dec};
  m_pfsOutputSync->SetData(commands, m_record.sample_id, m_handOnTime);
}

void FieldStabilizationOutput::OutputM5Data() {
  m_m5OutputSync->SetData(defs::FloatVectorTT{m_record.m5_tt_cmd_tip, m_record.m5_tt_cmd_tilt}, m_record.sample_id,
                          m_handOnTime);
}

void FieldStabilizationOutput::OutputM4Data() {
  m_aoTasksFsSync->SetData(m_record.m4_tt_cmd_tip, m_record.m4_tt_cmd_tilt, m_record.sample_id, m_handOnTime);
  m_fsU4Sync->SetData(m_record.m4_tt_cmd_tip, m_record.m4_tt_cmd_tilt, m_record.sample_id, m_handOnTime);
}

void FieldStabilizationOutput::PublishTelemetry() {
  if (const auto latency = bridge::Latency(m_record.timestamp, m_record.in_timestamp)) {
    m_latency.Update(*latency);
  } else if (m_impossibleLatencies.Count()) {
    VORN_LOG_WARN("{}: answer sample_id = {} gives an impossible latency (timestamp {} - in_timestamp {}); not used "
                  "({} so far)",
                  kThreadName, m_record.sample_id, m_record.timestamp, m_record.in_timestamp,
                  m_impossibleLatencies.Total());
  }
  if (m_record.sample_id % kTelemetryEvery != 0) return;
  m_metric.Fill(m_record);
  m_telemetry->Send(&m_metric);
  m_telemSender.RecordPoint<unsigned int>(kFsTelemetryGroup, kFsTelemetryUnit, "in_out_sample_diff",
                                          m_record.sample_id - m_record.in_sample_id);
  bridge::RecordLatencyPoints(m_telemSender, m_latency, kFsTelemetryGroup, kFsTelemetryUnit,
                              {"in_out_latency_max_ms", "in_out_latency_mean_ms", "in_out_latency_stddev_ms"});
  m_telemSender.RecordPoint<unsigned int>(kFsTelemetryGroup, kFsTelemetryUnit, "in_out_period_ms",
                                          static_cast<unsigned int>(m_config.update_interval.count()));
}

bool FieldStabilizationOutput::Sound(const common::shmif::FieldStablizationTopicOut& answer,
                                     const hirlo::Hirlo::time_point& now) const noexcept {
  const auto& a = answer;
  const bool finite = AllFinite({a.gp1_cmd_ra, a.gp1_cmd_dec, a.gp2_cmd_ra, a.gp2_cmd_dec, a.gp3_cmd_ra, a.gp3_cmd_dec,
                                 a.m5_tt_cmd_tip, a.m5_tt_cmd_tilt, a.m4_tt_cmd_tip, a.m4_tt_cmd_tilt, a.ms_tt_cmd_alt,
                                 a.ms_tt_cmd_az, a.gp1_cent_err_x, a.gp1_cent_err_y, a.gp2_cent_err_x,
                                 a.gp2_cent_err_y, a.gp3_cent_err_x, a.gp3_cent_err_y, a.tt_err_tip, a.tt_err_tilt,
                                 a.spare_channel_1, a.spare_channel_2, a.spare_channel_3, a.spare_channel_4,
                                 a.spare_channel_5, a.spare_channel_6});
  // The controller stamps its answer before it writes it, on this host's clock: a time stamp more
  // than two intervals ahead of the read is corrupt, and it would set the time the units send on
  // (and, as the least time for the cycles after it, hold them).
  const std::int64_t latest = bridge::NsFromTai(now) + 2 * std::chrono::nanoseconds(m_config.update_interval).count();
  return finite && a.timestamp <= latest;
}

void FieldStabilizationOutput::CarryAcrossAStep(common::shmif::FieldStablizationTopicOut& answer,
                                                const hirlo::Reading& now) noexcept {
  // Stamped on this host's clock before a step of it and read after: both time stamps move with the
  // clock. A time stamp of 0 stays 0.
  if (answer.timestamp == 0) return;
  const std::int64_t stamp = answer.timestamp;
  const std::int64_t carried = bridge::NsFromTai(m_clock.Carry(bridge::TaiFromNs(stamp), now));
  if (carried == stamp) return;
  answer.timestamp = carried;
  std::int64_t in = 0;
  if (!__builtin_add_overflow(answer.in_timestamp, carried - stamp, &in)) answer.in_timestamp = in;
}

bool FieldStabilizationOutput::Take(const hirlo::Hirlo::time_point& until, bool taken) {
  // Every answer is read beside the record and looked at before it replaces it: a refused one must
  // leave the previous answer's values in place for a cycle without an answer.
  for (;;) {
    const auto wait =
        std::max(std::chrono::microseconds(0), std::chrono::duration_cast<std::chrono::microseconds>(m_grid.Left(until)));
    if (!m_mq_recv.TimedReceive(&m_incoming, wait)) return false;
    const hirlo::Reading now = m_clock.Read();
    CarryAcrossAStep(m_incoming, now);
    if (Sound(m_incoming, now.now)) break;
    // Refused: as if it had not come; the cycle waits on for a sound answer.
    if (m_refusedAnswers.Count()) {
      VORN_LOG_WARN("{}: answer sample_id = {} refused: it holds inf or NaN, or its timestamp {} lies more than two "
                    "intervals ahead ({} refused so far)",
                    kThreadName, m_incoming.sample_id, m_incoming.timestamp, m_refusedAnswers.Total());
    }
  }
  if (taken) {
    // The answer taken before in this cycle is replaced by a fresher one: it goes to the telemetry
    // (latency, every 500th copy) but not to the units.
    PublishTelemetry();
    m_superseded.fetch_add(1);
  }
  m_record = m_incoming;
  return true;
}

bool FieldStabilizationOutput::TakeAnswers(const hirlo::Hirlo::time_point& deadline) {
  const std::int64_t cycle = bridge::NsFromTai(deadline);
  // The answer is waited for until the next cycle is due, not a whole interval from a late start:
  // otherwise every cycle without an answer would start later than the one before.
  const hirlo::Hirlo::time_point next = deadline + m_config.update_interval;
  // An answer already waiting when the cycle begins was left behind by a stall or by a start in
  // another cycle than the input bridge's. When it answers a record older than this cycle, the
  // controller is working on (or about to get) the record of this cycle: its answer is waited for
  // within the cycle, and only the newest answer goes on. Otherwise the bridge would hand on the
  // previous cycle's answer in every cycle from then on.
  bool taken = Take(hirlo::Hirlo::time_point{}, false);
  bool catchingUp = taken && m_record.in_timestamp < cycle;
  while (!taken || catchingUp) {
    if (!Take(next, taken)) break;  // the cycle's time is up
    taken = true;
    // An answer that arrives while the cycle waits, with no backlog before it, goes on at once,
    // however old (a slow controller).
    catchingUp = catchingUp && m_record.in_timestamp < cycle;
  }
  return taken;
}

void FieldStabilizationOutput::Work(std::promise<void>& startPromise) {
  startPromise.set_value();
  m_grid.Start();
  const common::RunFlag& running = GetRunningFlag();
  std::uint32_t expected = 0;
  // The cycle instant needs no spin: the bridge only starts waiting for an answer that comes tens of
  // microseconds later, so a condition-variable thread sleeps all the way (a busy one spins).
  common::WaitSynchronizer& synchronizer = *GetSynchronizer();
  while (synchronizer.WaitUntil(m_grid.Deadline(), m_grid.Base(), running)) {
    if (const hirlo::Hirlo::duration step = m_grid.FollowStep(); step != hirlo::Hirlo::duration::zero()) {
      // The TAI clock stepped: the grid starts afresh from the new time, and the least time the units
      // may get next moves with the clock when it was handed on before the step (see "Steps of the
      // clock"; one handed on after it, in this cycle, is of the new scale already).
      if (m_lastHandOnTime != hirlo::Hirlo::time_point{}) {
        m_lastHandOnTime = TimeBaseFollower::Nearer(m_lastHandOnTime, step, m_grid.Deadline());
      }
      continue;
    }
    const hirlo::Hirlo::time_point deadline = m_grid.Deadline();
    m_record.timestamp = bridge::NsFromTai(deadline);
    const std::uint64_t supersededBefore = m_superseded.load();
    const bool valid = TakeAnswers(deadline);
    if (running.load() == 0) return;
    // Without an answer the previous answer's values go on with this cycle's instant and the
    // expected id: the id after the last answer's, so that the units never get the id of the
    // command before once more (nor, after rounding to their grids, its instant).
    if (valid) {
      expected = m_record.sample_id;
    } else {
      m_record.sample_id = expected;
    }
    if (m_superseded.load() != supersededBefore) LogCatchUp(deadline, m_superseded.load() - supersededBefore);
    SetHandOnTime(deadline);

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
    m_grid.Advance();
    ++expected;
  }
}

void FieldStabilizationOutput::SetHandOnTime(const hirlo::Hirlo::time_point& deadline) {
  // The units send on the time they get, on grids of their own: it must never go back, and the id
  // handed on last comes again only a whole interval later (a cycle without answer used the id of
  // the answer that then came late), so that no unit sends one command twice. A time below that
  // becomes this cycle's instant, or the least time allowed if a late cycle made that later. This
  // happens to an answer that comes after cycles without one from a controller held up between
  // stamping and writing it, and to a cycle without answer after a cycle that took its answer late.
  // The record, and with it the telemetry, keeps the controller's time stamp. A time stamp of 0
  // stays 0 (the main-structure, pointing and M5 slots then take the current time).
  m_handOnTime = bridge::TaiFromNs(m_record.timestamp);
  if (m_record.timestamp == 0) return;
  const hirlo::Hirlo::duration gap =
      m_record.sample_id == m_lastHandOnId ? hirlo::Hirlo::duration(m_config.update_interval) : hirlo::Hirlo::duration(1);
  const hirlo::Hirlo::time_point least = m_lastHandOnTime + gap;
  if (m_handOnTime < least) m_handOnTime = std::max(deadline, least);
  m_lastHandOnTime = m_handOnTime;
  m_lastHandOnId = m_record.sample_id;
}

void FieldStabilizationOutput::LogCatchUp(const hirlo::Hirlo::time_point& deadline, std::uint64_t superseded) {
  if (!common::IsDecadeCount(++m_catchUps)) return;
  VORN_LOG_INFO("{}: caught up with the controller in the cycle of {}: {} older answer(s) superseded by answer {} "
                "(for the record of {}); {} such cycles, {} answers superseded so far",
                kThreadName, GetTaiTimeString(deadline), superseded, m_record.sample_id,
                GetTaiTimeString(bridge::TaiFromNs(m_record.in_timestamp)), m_catchUps, m_superseded.load());
}

}  // namespace vorn::zarn
