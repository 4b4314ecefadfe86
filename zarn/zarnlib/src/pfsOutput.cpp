#include "zarnlib/pfsOutput.hpp"

#include "vorn/defs/telescopeStreamTypes.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "skolt/boundedLine.hpp"

#include <array>
#include <cassert>
#include <chrono>
#include <span>

namespace vorn::zarn {

PfsOutput::PfsOutput(const juv::configng::PykConfigInstanceNode& node)
    : TxThread("PfsOutput", node, "", std::chrono::microseconds(0), std::chrono::microseconds(0)),
      TxQuilp(node, {}, QuilpSendDefaults(1, sizeof(defs::PfsCorrection)), GetMemoryResource(), DescriptionRef()),
      m_sendBound(SendTimeBound::Read(node, "PfsOutput", SendTimeBound::Default(GetSendInterval()))) {
  Configure(node);
  m_resampler = ResamplerManager::GetInstance()
                    .GetOrRegisterResampler<ResampledSample, signal_processing::NoDataAccessor<ResampledSample>>(
                        node, "resampler", 0, false);
  m_pfsOutputDataSync = DataSyncManager::GetInstance().GetOrRegisterDataSync<PfsOutputDataSync>(
      PfsOutputDataSync::InstanceTag::kDefault, IsBusy());
  const auto& monitor = RuntimeMonitor::GetInstance();
  m_streamState = monitor.state_pfs_outbound;
  m_statistics = monitor.stats_pfs;
  m_performance = RuntimeMonitor::GetPerformanceData();
  assert(m_streamState && m_statistics && "RuntimeMonitor::CreateInstance must come before the units");
}

PfsOutput::~PfsOutput() { Stop(); }

void PfsOutput::Work(std::promise<void>& startPromise) {
  while (m_resampler->HasSamples()) m_resampler->GetSample();
  // A correction still in the slot was written before this start (during the wait for an earlier
  // instant, or while stopped): it belongs to an earlier run and is not sent.
  defs::sample_id_t leftId = 0;
  hirlo::Hirlo::time_point leftTime;
  if (m_pfsOutputDataSync->TakeLeftOver(leftId, leftTime)) {
    m_staleCorrections.fetch_add(1, std::memory_order_relaxed);
    VORN_LOG_BOUNDED_DEBUG("PfsOutput: correction sample_id = {} (time stamp {}) was written before the PFS output "
                           "started and is not sent",
                           leftId, GetTaiTimeString(leftTime));
  }
  startPromise.set_value();
  const common::RunFlag& running = GetRunningFlag();
  common::WaitSynchronizer& wakeUp = *m_pfsOutputDataSync->GetSynchronizer();
  while (running.load() != 0) {
    if (!wakeUp.Wait(running)) break;
    ResampledSample sample;
    if (!m_pfsOutputDataSync->TakeData(sample.data, sample.sample_id, sample.timestamp)) continue;
    const bool centering = VornTelescopeStateManager::GetGPCenteringEnabled();
    m_resampler->AddSample(sample);
    if (running.load() == 0) break;
    if (!SendResampled(centering)) break;
  }
}

bool PfsOutput::SendResampled(bool centering) {
  const common::RunFlag& running = GetRunningFlag();
  defs::PfsCorrection message;
  const std::span<const std::byte> payload = std::as_bytes(std::span(&message, 1));
  while (m_resampler->HasSamples()) {
    const std::optional<ResampledSample> sample = m_resampler->GetSample();
    if (!sample) {
      if (running.load() == 0) return false;
      continue;
    }
    // Each sample is judged when its turn comes (see MSOutput).
    const hirlo::Reading now = m_clock.Read();
    // The last instant sent is of the scale before a step the reading found.
    if (m_clock.Stepped()) m_instants.Shift(m_clock.LastStep());
    const hirlo::Hirlo::time_point stamp = m_clock.Carry(sample->timestamp, now);
    const auto admitted = m_sendBound.AdmitOnGrid(stamp, GetSendInterval(), GetSendOffset(), now.now);
    if (!admitted) {
      m_streamState->RecordSendError();
      m_refusedSendTimes.Refuse("PfsOutput", "correction", sample->sample_id, stamp, admitted, now.now,
                                m_sendBound.Bound());
      continue;
    }
    m_refusedSendTimes.Admitted("PfsOutput", "corrections");
    const PfsOutputData& cmd = sample->data;
    if (!AllFinite(
            {cmd.gp1_cmd_ra, cmd.gp1_cmd_dec, cmd.gp2_cmd_ra, cmd.gp2_cmd_dec, cmd.gp3_cmd_ra, cmd.gp3_cmd_dec})) {
      m_streamState->RecordSendError();
      if (m_nonFinite.Count()) {
        VORN_LOG_ERROR("PfsOutput: refused the correction sample_id = {}: a guide-probe command holds inf or NaN ({} "
                       "refused so far)",
                       sample->sample_id, m_nonFinite.Total());
      }
      continue;
    }
    // One sample per instant: an instant at or before the last one sent moves to the next.
    const hirlo::Hirlo::time_point instant = m_instants.Place(*admitted);
    if (!WaitUntil(instant, now.base)) return false;
    // In the scale of the moment it leaves (a step during the wait moves it).
    const hirlo::Hirlo::time_point sendInstant = m_clock.AfterWait(instant, now.base);
    const std::array<std::array<float, 2>, 3> commands{{{cmd.gp1_cmd_ra, cmd.gp1_cmd_dec},
                                                        {cmd.gp2_cmd_ra, cmd.gp2_cmd_dec},
                                                        {cmd.gp3_cmd_ra, cmd.gp3_cmd_dec}}};
    message = defs::PfsCorrection{};
    for (std::size_t gp = 0; gp < commands.size(); ++gp) {
      message.gp[gp].time = stamp;
      message.gp[gp].first = static_cast<double>(commands[gp][0]);
      message.gp[gp].second = static_cast<double>(commands[gp][1]);
      message.gp[gp].flag = centering ? 1u : 0u;
    }
    m_quilp_sender->SetSampleId(sample->sample_id);
    const std::error_code result = m_quilp_sender->SendSample(payload, sendInstant);
    m_instants.SentAt(sendInstant);
    if (!m_sendFailures.Judge(result, *m_streamState)) continue;
    VORN_LOG_TRACE("\t-> Sent PFS correction at {}, sample_id = {}", GetTaiTimeString(sendInstant), sample->sample_id);
    for (std::size_t gp = 0; gp < commands.size(); ++gp) {
      const std::array<float, 2> reported = centering ? commands[gp] : std::array<float, 2>{0.0f, 0.0f};
      m_performance->SetGpCmd(static_cast<GPID>(gp), sendInstant, reported, centering);
    }
    m_statistics->UpdateTsSent(sendInstant);
    m_streamState->RecordSentSample(sendInstant);
  }
  return true;
}

}  // namespace vorn::zarn
