#include "zarnlib/msOutput.hpp"

#include "vorn/defs/telescopeStreamTypes.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "skolt/boundedLine.hpp"

#include <array>
#include <cassert>
#include <chrono>
#include <span>

namespace vorn::zarn {

MSOutput::MSOutput(const juv::configng::PykConfigInstanceNode& node)
    : TxThread("MSOutput", node, "", std::chrono::microseconds(0), std::chrono::microseconds(0)),
      TxQuilp(node, {}, QuilpSendDefaults(1, sizeof(defs::MsCorrection)), GetMemoryResource(), DescriptionRef()),
      m_sendBound(SendTimeBound::Read(node, "MSOutput", SendTimeBound::Default(GetSendInterval()))) {
  Configure(node);
  m_msOutputDataSync = DataSyncManager::GetInstance().GetOrRegisterDataSync<MSOutputDataSync>(
      MSOutputDataSync::InstanceTag::kDefault, IsBusy());
  m_resampler = ResamplerManager::GetInstance()
                    .GetOrRegisterResampler<MsOutputSample, signal_processing::DefaultDataAccessor<MsOutputSample, float>>(
                        node, "resampler", 0, false);
  const auto& monitor = RuntimeMonitor::GetInstance();
  m_streamState = monitor.state_ms_outbound;
  Feeds(m_streamState);
  m_statistics = monitor.stats_ms;
  m_performance = RuntimeMonitor::GetPerformanceData();
  assert(m_streamState && m_statistics && "RuntimeMonitor::CreateInstance must come before the units");
}

MSOutput::~MSOutput() { Stop(); }

void MSOutput::Work(std::promise<void>& startPromise) {
  DrainResampler(*m_resampler);
  // A correction still in the slot was written before this start (while the unit was stopping or
  // stopped): it belongs to an earlier run and is not sent.
  defs::sample_id_t leftId = 0;
  hirlo::Hirlo::time_point leftTime;
  if (m_msOutputDataSync->TakeLeftOver(leftId, leftTime)) {
    m_staleCorrections.fetch_add(1, std::memory_order_relaxed);
    VORN_LOG_BOUNDED_DEBUG("MSOutput: correction sample_id = {} (time stamp {}) was written before the MS output "
                           "started and is not sent",
                           leftId, GetTaiTimeString(leftTime));
  }
  m_unread.Start(m_msOutputDataSync->GetAttribute(), GetSendInterval());
  // Empty: the run before counted what it left at its stop (but for one that ended by an exception).
  m_unsentAtStop.Stopped("MSOutput", "corrections", m_schedule, 0, *m_streamState);
  startPromise.set_value();
  const common::RunFlag& running = GetRunningFlag();
  common::WaitSynchronizer& wakeUp = *m_msOutputDataSync->GetSynchronizer();
  // The unit goes on taking corrections while it waits for the instant of the first sample waiting,
  // so that corrections stamped ahead of their hand-on (several waiting at once) all go out.
  while (Pass()) {
    const bool woken = m_schedule.Empty() ? wakeUp.Wait(running)
                                          : WaitForInstantOrNews(*this, wakeUp, m_schedule.Front().instant,
                                                                 m_clock.Base());
    if (!woken) break;
    TakeCorrection();
    if (running.load() == 0) break;
    SendDue();
  }
  // What the resampler still yields would have waited in the schedule.
  m_unsentAtStop.Stopped("MSOutput", "corrections", m_schedule, DrainResampler(*m_resampler), *m_streamState);
}

void MSOutput::TakeCorrection() {
  defs::FloatVectorTT correction;
  MsOutputSample sample;
  if (!m_msOutputDataSync->TakeData(correction, sample.sample_id, sample.timestamp)) return;
  m_unread.Taken(m_msOutputDataSync->GetAttribute(), *m_streamState);
  sample.value = {correction.tip, correction.tilt};
  m_resampler->AddSample(sample);
}

std::optional<MSOutput::Schedule::Entry> MSOutput::Judge(const MsOutputSample& sample,
                                                         const hirlo::Hirlo::time_point& turn) {
  // A sample stamped before a step the unit noticed lies off by the step.
  const hirlo::Hirlo::time_point stamp = m_clock.Carry(sample.timestamp, m_now);
  const auto admitted = m_sendBound.AdmitOnGrid(stamp, GetSendInterval(), GetSendOffset(), turn);
  if (!admitted) {
    m_streamState->RecordDropped();
    m_refusedSendTimes.Refuse("MSOutput", "correction", sample.sample_id, stamp, admitted, turn,
                              m_sendBound.Bound());
    return std::nullopt;
  }
  m_refusedSendTimes.Admitted("MSOutput", "corrections");
  if (!AllFinite(sample.value)) {
    m_streamState->RecordSendError();
    if (m_nonFinite.Count()) {
      VORN_LOG_ERROR("MSOutput: refused the correction sample_id = {}: ({}, {}) holds inf or NaN ({} refused so far)",
                     sample.sample_id, sample.value[0], sample.value[1], m_nonFinite.Total());
    }
    return std::nullopt;
  }
  return Schedule::Entry{sample.value, sample.sample_id, stamp, *admitted};
}

hirlo::Reading MSOutput::ReadClock() noexcept {
  const hirlo::Reading now = m_clock.Read();
  // The samples waiting, and the last instant sent, are of the scale before the step.
  if (m_clock.Stepped()) m_schedule.Shift(m_clock.LastStep());
  return now;
}

void MSOutput::SendDue() {
  const auto judge = [this](const MsOutputSample& s, const hirlo::Hirlo::time_point& turn) { return Judge(s, turn); };
  defs::MsCorrection record;
  const std::span<const std::byte> payload = std::as_bytes(std::span(&record, 1));
  for (;;) {
    // The clock is read before the instants are looked at: a step it finds moves them.
    m_now = ReadClock();
    FillFromResampler(*m_resampler, m_schedule, m_now.now, judge, m_superseded, "MSOutput", "correction");
    if (m_schedule.Empty() || m_schedule.Front().instant > ReadClock().now) return;
    const Schedule::Entry& due = m_schedule.Front();
    record.time = due.instant;
    record.first = static_cast<double>(due.command[0]);
    record.second = static_cast<double>(due.command[1]);
    record.flag = 1u;
    m_quilp_sender->SetSampleId(due.id);
    const hirlo::Hirlo::time_point stamped = record.time.ToTimePoint();
    const std::error_code result = m_quilp_sender->SendSample(payload, stamped);
    const defs::sample_id_t id = due.id;
    m_schedule.Sent();
    if (!m_sendFailures.Judge(result, *m_streamState)) continue;
    VORN_LOG_TRACE("\t-> Sent MS correction at {} (meant to be sent at {}), sample_id = {}",
                   GetTaiTimeString(hirlo::Hirlo::now()), GetTaiTimeString(stamped), id);
    m_performance->SetMsFsTt(stamped, std::array{static_cast<float>(record.first.value()),
                                                 static_cast<float>(record.second.value())});
    m_statistics->UpdateTsSent(stamped);
    m_streamState->RecordSentSample(stamped);
  }
}

}  // namespace vorn::zarn
