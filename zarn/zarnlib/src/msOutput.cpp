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
  m_statistics = monitor.stats_ms;
  m_performance = RuntimeMonitor::GetPerformanceData();
  assert(m_streamState && m_statistics && "RuntimeMonitor::CreateInstance must come before the units");
}

MSOutput::~MSOutput() { Stop(); }

void MSOutput::Work(std::promise<void>& startPromise) {
  while (m_resampler->HasSamples()) m_resampler->GetSample();
  // A correction still in the slot was written before this start (during the wait for an earlier
  // instant, or while stopped): it belongs to an earlier run and is not sent.
  defs::sample_id_t leftId = 0;
  hirlo::Hirlo::time_point leftTime;
  if (m_msOutputDataSync->TakeLeftOver(leftId, leftTime)) {
    m_staleCorrections.fetch_add(1, std::memory_order_relaxed);
    VORN_LOG_BOUNDED_DEBUG("MSOutput: correction sample_id = {} (time stamp {}) was written before the MS output "
                           "started and is not sent",
                           leftId, GetTaiTimeString(leftTime));
  }
  startPromise.set_value();
  const common::RunFlag& running = GetRunningFlag();
  common::WaitSynchronizer& wakeUp = *m_msOutputDataSync->GetSynchronizer();
  while (running.load() != 0) {
    if (!wakeUp.Wait(running)) break;
    defs::FloatVectorTT correction;
    MsOutputSample sample;
    if (!m_msOutputDataSync->TakeData(correction, sample.sample_id, sample.timestamp)) continue;
    sample.value = {correction.tip, correction.tilt};
    m_resampler->AddSample(sample);
    if (running.load() == 0) break;
    if (!SendResampled()) break;
  }
}

bool MSOutput::SendResampled() {
  const common::RunFlag& running = GetRunningFlag();
  defs::MsCorrection record;
  const std::span<const std::byte> payload = std::as_bytes(std::span(&record, 1));
  while (m_resampler->HasSamples()) {
    const std::optional<MsOutputSample> sample = m_resampler->GetSample();
    if (!sample) {
      if (running.load() == 0) return false;
      continue;
    }
    // Each sample is judged when its turn comes, so that an upsampled series, which reaches one
    // input period ahead, is judged a step at a time.
    const hirlo::Reading now = m_clock.Read();
    // The last instant sent is of the scale before a step the reading found.
    if (m_clock.Stepped()) m_instants.Shift(m_clock.LastStep());
    const hirlo::Hirlo::time_point stamp = m_clock.Carry(sample->timestamp, now);
    const auto admitted = m_sendBound.AdmitOnGrid(stamp, GetSendInterval(), GetSendOffset(), now.now);
    if (!admitted) {
      m_streamState->RecordSendError();
      m_refusedSendTimes.Refuse("MSOutput", "correction", sample->sample_id, stamp, admitted, now.now,
                                m_sendBound.Bound());
      continue;
    }
    m_refusedSendTimes.Admitted("MSOutput", "corrections");
    if (!AllFinite(sample->value)) {
      m_streamState->RecordSendError();
      if (m_nonFinite.Count()) {
        VORN_LOG_ERROR("MSOutput: refused the correction sample_id = {}: ({}, {}) holds inf or NaN ({} refused so far)",
                       sample->sample_id, sample->value[0], sample->value[1], m_nonFinite.Total());
      }
      continue;
    }
    // One sample per instant: an instant at or before the last one sent moves to the next.
    const hirlo::Hirlo::time_point sendInstant = m_instants.Place(*admitted);
    record.first = static_cast<double>(sample->value[0]);
    record.second = static_cast<double>(sample->value[1]);
    record.flag = 1u;
    if (!WaitUntil(sendInstant, now.base)) return false;
    // In the scale of the moment it leaves (a step during the wait moves it).
    const hirlo::Hirlo::time_point stamped = m_clock.AfterWait(sendInstant, now.base);
    record.time = stamped;
    m_quilp_sender->SetSampleId(sample->sample_id);
    const std::error_code result = m_quilp_sender->SendSample(payload, stamped);
    m_instants.SentAt(stamped);
    if (!m_sendFailures.Judge(result, *m_streamState)) continue;
    VORN_LOG_TRACE("\t-> Sent MS correction at {} (meant to be sent at {}), sample_id = {}",
                   GetTaiTimeString(hirlo::Hirlo::now()), GetTaiTimeString(stamped), sample->sample_id);
    m_performance->SetMsFsTt(stamped, std::array{static_cast<float>(record.first.value()),
                                                 static_cast<float>(record.second.value())});
    m_statistics->UpdateTsSent(stamped);
    m_streamState->RecordSentSample(stamped);
  }
  return true;
}

}  // namespace vorn::zarn
