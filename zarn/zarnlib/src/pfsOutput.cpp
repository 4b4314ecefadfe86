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
  Feeds(m_streamState);
  m_statistics = monitor.stats_pfs;
  m_performance = RuntimeMonitor::GetPerformanceData();
  assert(m_streamState && m_statistics && "RuntimeMonitor::CreateInstance must come before the units");
}

PfsOutput::~PfsOutput() { Stop(); }

void PfsOutput::Work(std::promise<void>& startPromise) {
  DrainResampler(*m_resampler);
  // A correction still in the slot was written before this start (while the unit was stopping or
  // stopped): it belongs to an earlier run and is not sent.
  defs::sample_id_t leftId = 0;
  hirlo::Hirlo::time_point leftTime;
  if (m_pfsOutputDataSync->TakeLeftOver(leftId, leftTime)) {
    m_staleCorrections.fetch_add(1, std::memory_order_relaxed);
    VORN_LOG_BOUNDED_DEBUG("PfsOutput: correction sample_id = {} (time stamp {}) was written before the PFS output "
                           "started and is not sent",
                           leftId, GetTaiTimeString(leftTime));
  }
  m_unread.Start(m_pfsOutputDataSync->GetAttribute(), GetSendInterval());
  // Empty: the run before counted what it left at its stop (but for one that ended by an exception).
  m_unsentAtStop.Stopped("PfsOutput", "corrections", m_schedule, 0, *m_streamState);
  startPromise.set_value();
  const common::RunFlag& running = GetRunningFlag();
  common::WaitSynchronizer& wakeUp = *m_pfsOutputDataSync->GetSynchronizer();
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
  m_unsentAtStop.Stopped("PfsOutput", "corrections", m_schedule, DrainResampler(*m_resampler), *m_streamState);
}

void PfsOutput::TakeCorrection() {
  ResampledSample sample;
  if (!m_pfsOutputDataSync->TakeData(sample.data, sample.sample_id, sample.timestamp)) return;
  m_unread.Taken(m_pfsOutputDataSync->GetAttribute(), *m_streamState);
  // Read once per controller sample: every sample the resampler yields from it carries this flag.
  m_centering = VornTelescopeStateManager::GetGPCenteringEnabled();
  m_resampler->AddSample(sample);
}

std::optional<PfsOutput::Schedule::Entry> PfsOutput::Judge(const ResampledSample& sample,
                                                           const hirlo::Hirlo::time_point& turn) {
  // A sample stamped before a step the unit noticed lies off by the step.
  const hirlo::Hirlo::time_point stamp = m_clock.Carry(sample.timestamp, m_now);
  const auto admitted = m_sendBound.AdmitOnGrid(stamp, GetSendInterval(), GetSendOffset(), turn);
  if (!admitted) {
    m_streamState->RecordDropped();
    m_refusedSendTimes.Refuse("PfsOutput", "correction", sample.sample_id, stamp, admitted, turn,
                              m_sendBound.Bound());
    return std::nullopt;
  }
  m_refusedSendTimes.Admitted("PfsOutput", "corrections");
  const PfsOutputData& cmd = sample.data;
  if (!AllFinite({cmd.gp1_cmd_ra, cmd.gp1_cmd_dec, cmd.gp2_cmd_ra, cmd.gp2_cmd_dec, cmd.gp3_cmd_ra, cmd.gp3_cmd_dec})) {
    m_streamState->RecordSendError();
    if (m_nonFinite.Count()) {
      VORN_LOG_ERROR("PfsOutput: refused the correction sample_id = {}: a guide-probe command holds inf or NaN ({} "
                     "refused so far)",
                     sample.sample_id, m_nonFinite.Total());
    }
    return std::nullopt;
  }
  return Schedule::Entry{{cmd, m_centering}, sample.sample_id, stamp, *admitted};
}

hirlo::Reading PfsOutput::ReadClock() noexcept {
  const hirlo::Reading now = m_clock.Read();
  // The samples waiting (their instants and stamps), and the last instant sent, are of the scale
  // before the step.
  if (m_clock.Stepped()) m_schedule.Shift(m_clock.LastStep());
  return now;
}

void PfsOutput::SendDue() {
  const auto judge = [this](const ResampledSample& s, const hirlo::Hirlo::time_point& turn) { return Judge(s, turn); };
  defs::PfsCorrection message;
  const std::span<const std::byte> payload = std::as_bytes(std::span(&message, 1));
  for (;;) {
    // The clock is read before the instants are looked at: a step it finds moves them.
    m_now = ReadClock();
    FillFromResampler(*m_resampler, m_schedule, m_now.now, judge, m_superseded, "PfsOutput", "correction");
    if (m_schedule.Empty() || m_schedule.Front().instant > ReadClock().now) return;
    const Schedule::Entry& due = m_schedule.Front();
    const hirlo::Hirlo::time_point sendInstant = due.instant;
    const defs::sample_id_t id = due.id;
    const PfsOutputData& cmd = due.command.data;
    const bool centering = due.command.centering;
    const std::array<std::array<float, 2>, 3> commands{{{cmd.gp1_cmd_ra, cmd.gp1_cmd_dec},
                                                        {cmd.gp2_cmd_ra, cmd.gp2_cmd_dec},
                                                        {cmd.gp3_cmd_ra, cmd.gp3_cmd_dec}}};
    message = defs::PfsCorrection{};
    for (std::size_t gp = 0; gp < commands.size(); ++gp) {
      message.gp[gp].time = due.stamp;
      message.gp[gp].first = static_cast<double>(commands[gp][0]);
      message.gp[gp].second = static_cast<double>(commands[gp][1]);
      message.gp[gp].flag = centering ? 1u : 0u;
    }
    m_quilp_sender->SetSampleId(id);
    const std::error_code result = m_quilp_sender->SendSample(payload, sendInstant);
    m_schedule.Sent();
    if (!m_sendFailures.Judge(result, *m_streamState)) continue;
    VORN_LOG_TRACE("\t-> Sent PFS correction at {}, sample_id = {}", GetTaiTimeString(sendInstant), id);
    for (std::size_t gp = 0; gp < commands.size(); ++gp) {
      const std::array<float, 2> reported = centering ? commands[gp] : std::array<float, 2>{0.0f, 0.0f};
      m_performance->SetGpCmd(static_cast<GPID>(gp), sendInstant, reported, centering);
    }
    m_statistics->UpdateTsSent(sendInstant);
    m_streamState->RecordSentSample(sendInstant);
  }
}

}  // namespace vorn::zarn
