/*
 * Sends tip/tilt commands to M5, each at its own instant. TakeCommand() takes a sky command from
 * the slot, checks its send time, converts it to M5 and puts it into m_schedule; Work() sends the
 * entries that are due and goes on taking commands while others wait. Both read the clock through
 * ReadClock(), which moves the waiting instants when the clock steps, so instants and current time
 * are on one scale. RecordSend() then passes the result to the statistics and stream state.
 */
#include "zarnlib/m5Output.hpp"

#include "vorn/defs/telescopeStreamTypes.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "skolt/boundedLine.hpp"
#include "vorn/common/decadeCount.hpp"

#include <array>
#include <cassert>
#include <chrono>
#include <span>
#include <string>

namespace vorn::zarn {

namespace {

// Built once: the lines are recorded every 500 samples, from the real-time loop.
const std::string kGroup = M5Output::kTelemetryGroup;
const std::string kUnit = M5Output::kTelemetryUnit;
const std::string kMaxField = "m5_time_since_last_send_max_ms";
const std::string kMeanField = "m5_time_since_last_send_mean_ms";
const std::string kStddevField = "m5_time_since_last_send_stddev_ms";

}  // namespace

M5Output::M5Output(const juv::configng::PykConfigInstanceNode& node, const M5Geometry& geometry)
    : TxThread("M5Output", node, "", std::chrono::microseconds(0), std::chrono::microseconds(0)),
      TxQuilp(node, {}, QuilpSendDefaults(1, sizeof(defs::M5Command)), GetMemoryResource(), DescriptionRef()),
      m_geometry(geometry),
      m_sendBound(SendTimeBound::Read(node, "M5Output", SendTimeBound::Default(GetSendInterval()))) {
  Configure(node);
  auto& registry = DataSyncManager::GetInstance();
  m_pfsTargetDataSync = registry.GetOrRegisterDataSync<PfsTargetDataSync>(PfsTargetDataSync::InstanceTag::kDefault);
  m_m5OutputDataSync =
      registry.GetOrRegisterDataSync<M5OutputDataSync>(M5OutputDataSync::InstanceTag::kDefault, IsBusy());
  if (TelegrafDefaultsSet()) m_telemSender.Setup(kTelemetryGroup, kTelemetryUnit, "");
  const auto& monitor = RuntimeMonitor::GetInstance();
  m_streamState = monitor.state_m5_outbound;
  Feeds(m_streamState);
  m_statistics = monitor.stats_m5;
  m_performance = RuntimeMonitor::GetPerformanceData();
  assert(m_streamState && m_statistics && "RuntimeMonitor::CreateInstance must come before the units");
}

// The loop uses the schedule and the slot, so it ends before they are destroyed.
M5Output::~M5Output() { Stop(); }

defs::FloatVectorTT M5Output::ApplySky2m5(const defs::FloatVectorTT& tt) const {
  return ConvertWithPointing(m_geometry.skyToM5, tt, *m_pfsTargetDataSync);
}

void M5Output::Work(std::promise<void>& startPromise) {
  // A command still in the slot was written before this start (while the unit waited for an
  // earlier instant, or was stopped): sending it now would put a stale command on M5.
  defs::sample_id_t leftId = 0;
  hirlo::Hirlo::time_point leftTime;
  if (m_m5OutputDataSync->TakeLeftOver(leftId, leftTime)) {
    m_staleCommands.fetch_add(1, std::memory_order_relaxed);
    VORN_LOG_BOUNDED_DEBUG("M5Output: command sample_id = {} (time stamp {}) was written before the M5 output started "
                           "and is not sent",
                           leftId, GetTaiTimeString(leftTime));
  }
  m_unread.Start(m_m5OutputDataSync->GetAttribute(), GetSendInterval());
  // Empty: the run before counted what it left at its stop (but for one that ended by an exception).
  m_unsentAtStop.Stopped("M5Output", "commands", m_schedule, 0, *m_streamState);
  m_publishEvery.Restart();
  startPromise.set_value();
  const common::RunFlag& running = GetRunningFlag();
  common::WaitSynchronizer& wakeUp = *m_m5OutputDataSync->GetSynchronizer();
  // The unit goes on taking commands while it waits for the instant of the first one waiting, so
  // that commands stamped ahead of their hand-on (several waiting at once) all go out.
  while (Pass()) {
    // With nothing waiting, a new command is the one thing to wait for. Otherwise the wait also
    // ends at the first instant, and TakeCommand() then may find the slot without news and return.
    const bool woken = m_schedule.Empty()
                           ? wakeUp.Wait(running)
                           : WaitForInstantOrNews(*this, wakeUp, m_schedule.Front().instant, m_clock.Base());
    if (!woken) break;
    TakeCommand();
    // The clock is read before the instant is looked at: a step it finds moves the instants.
    while (!m_schedule.Empty()) {
      const hirlo::Hirlo::time_point now = ReadClock().now;
      if (m_schedule.Front().instant > now) break;
      // Refers to the entry inside the schedule: taken after ReadClock() has shifted the instants,
      // and used up before Sent() below removes the entry.
      const Schedule::Entry& due = m_schedule.Front();
      // The first field goes out as 0.0; commands carry tip and tilt alone.
      m_command = defs::M5Command{0.0, due.command.m5.tip, due.command.m5.tilt};
      m_quilp_sender->SetSampleId(due.id);
      const std::error_code result =
          m_quilp_sender->SendSample(std::as_bytes(std::span(&m_command, 1)), due.instant);
      RecordSend(due.instant, due.id, result, due.command.sky, due.command.m5);
      m_schedule.Sent();
    }
  }
  m_unsentAtStop.Stopped("M5Output", "commands", m_schedule, 0, *m_streamState);
}

// Takes at most one command from the slot and either refuses it or adds it to the schedule;
// nothing is sent here. The order matters: the time stamp is brought to the current clock scale
// before it is judged against now.
void M5Output::TakeCommand() {
  defs::FloatVectorTT sky;
  defs::sample_id_t sampleId = 0;
  hirlo::Hirlo::time_point timestamp;
  if (!m_m5OutputDataSync->TakeData(sky, sampleId, timestamp)) return;
  m_unread.Taken(m_m5OutputDataSync->GetAttribute(), *m_streamState);
  const hirlo::Reading now = ReadClock();
  timestamp = m_clock.Carry(timestamp, now);
  const auto admitted = m_sendBound.AdmitOnGrid(timestamp, GetSendInterval(), GetSendOffset(), now.now);
  if (!admitted) {
    RefuseSendTime(sampleId, timestamp, admitted, now.now);
    return;
  }
  m_refusedSendTimes.Admitted("M5Output", "commands");
  // Uses the pointing at the time the command is taken, not at its send instant. The sky pair is
  // kept beside the result for the performance data.
  const defs::FloatVectorTT m5 = ApplySky2m5(sky);
  // Both pairs are checked, as finite sky values can still give an M5 pair that is not finite.
  if (!AllFinite({sky.tip, sky.tilt, m5.tip, m5.tilt})) {
    RefuseNonFinite(sampleId, sky, m5);
    return;
  }
  // Keeps the original time stamp next to the instant to send at, which Place() derives from the
  // admitted one.
  const Schedule::Entry entry{{sky, m5}, sampleId, timestamp, m_schedule.Place(*admitted)};
  const auto added = m_schedule.Add(entry);
  // One command can supersede several waiting ones. The total counts these commands, while
  // m_supersedings counts the occasions and decides which are logged.
  if (added.superseded != 0) {
    m_superseded.fetch_add(added.superseded, std::memory_order_relaxed);
    if (common::IsDecadeCount(++m_supersedings)) {
      VORN_LOG_INFO("M5Output: command sample_id = {} for {} superseded by sample_id = {} for {} ({} commands "
                    "superseded so far)",
                    added.supersededId, GetTaiTimeString(added.supersededInstant), sampleId,
                    GetTaiTimeString(entry.instant), Superseded());
    }
  }
  // The id logged is that of the command dropped to make room, which Add() returns. An addition
  // without a drop lets the overfull condition end.
  if (added.dropped) {
    m_dropped.fetch_add(1, std::memory_order_relaxed);
    m_streamState->RecordDropped();
    if (const auto r = m_overfull.Seen(); r.line != common::RepeatingCondition::Line::kNone) {
      VORN_LOG_WARN("M5Output: {} commands wait for their instants: command sample_id = {} dropped unsent to make "
                    "room ({} dropped so far){}",
                    Schedule::kCapacity, *added.dropped, Dropped(), common::RepeatNote(r));
    }
  } else if (const auto r = m_overfull.Cleared(); r.line == common::RepeatingCondition::Line::kEnded) {
    VORN_LOG_INFO("M5Output: commands find room to wait for their instants again ({})", common::EndNote(r));
  }
}

// Clock readings that instants are compared with must come from here: a direct m_clock.Read()
// could take notice of a step without shifting the schedule.
hirlo::Reading M5Output::ReadClock() noexcept {
  const hirlo::Reading now = m_clock.Read();
  if (m_clock.Stepped()) {
    // The instants waiting, and the last one sent, are of the scale before the step.
    m_schedule.Shift(m_clock.LastStep());
    // Stays set until the next successful send, since m_lastSendInstant is not shifted and the
    // interval from it would contain the step.
    m_periodAcrossAStep = true;
  }
  return now;
}

// Recorded as dropped, whereas a command that is not finite is recorded as a send error. The time
// stamp is already on the same scale as now.
void M5Output::RefuseSendTime(defs::sample_id_t sampleId, const hirlo::Hirlo::time_point& timestamp,
                              SendInstantVerdict verdict, const hirlo::Hirlo::time_point& now) {
  m_streamState->RecordDropped();
  m_refusedSendTimes.Refuse("M5Output", "command", sampleId, timestamp, verdict, now, m_sendBound.Bound());
}

void M5Output::RefuseNonFinite(defs::sample_id_t sampleId, const defs::FloatVectorTT& sky,
                               const defs::FloatVectorTT& m5) {
  // Recorded for each refusal, before Count() decides whether this one is logged.
  m_streamState->RecordSendError();
  if (!m_nonFinite.Count()) return;
  VORN_LOG_ERROR("M5Output: refused the command sample_id = {}: sky ({}, {}), M5 ({}, {}) holds inf or NaN ({} refused "
                 "so far)",
                 sampleId, sky.tip, sky.tilt, m5.tip, m5.tilt, m_nonFinite.Total());
}

void M5Output::RecordSend(const hirlo::Hirlo::time_point& sendInstant, defs::sample_id_t sampleId,
                          const std::error_code& result, const defs::FloatVectorTT& sky, const defs::FloatVectorTT& m5) {
  // Judge() decides whether the result counts as sent. If not, m_lastSendInstant stays: sent at
  // 100 ms, failed at 102 ms, sent at 104 ms gives one period of 4 ms.
  const bool sent = m_sendFailures.Judge(result, *m_streamState);
  if (sent) {
    // The interval across a step of the clock is the step's, not the output's.
    if (!m_periodAcrossAStep) m_sendPeriod.Update(sendInstant - m_lastSendInstant);
    m_periodAcrossAStep = false;
    m_lastSendInstant = sendInstant;
  }
  // Before the return for failed sends, so that these count towards the publishing interval too.
  if (m_publishEvery.Next()) PublishSendPeriod();
  if (!sent) return;
  VORN_LOG_TRACE("\t-> Sent M5 setpoint at {} (meant to be sent at {}), sample_id = {}",
                 GetTaiTimeString(hirlo::Hirlo::now()), GetTaiTimeString(sendInstant), sampleId);
  m_performance->SetU5FsTt(sendInstant, std::array{sky.tip, sky.tilt}, std::array{m5.tip, m5.tilt});
  m_statistics->UpdateTsSent(sendInstant);
  m_streamState->RecordSentSample(sendInstant);
}

// The figures come in microseconds and are recorded in milliseconds, as the field names say: 2500
// becomes 2.5.
void M5Output::PublishSendPeriod() {
  double maxUs = 0.0;
  double meanUs = 0.0;
  double stddevUs = 0.0;
  m_sendPeriod.GetValues(maxUs, meanUs, stddevUs);
  m_telemSender.RecordPoint<double>(kGroup, kUnit, kMaxField, maxUs / 1000.0);
  m_telemSender.RecordPoint<double>(kGroup, kUnit, kMeanField, meanUs / 1000.0);
  m_telemSender.RecordPoint<double>(kGroup, kUnit, kStddevField, stddevUs / 1000.0);
}

}  // namespace vorn::zarn
