/*
 * Receives PFS samples on a thread of its own and hands each finite one on to two data syncs, the
 * whole sample to the input slot and its pointing to the target slot. The constructor looks up the
 * slots and the monitor's objects; Work then loops through receiving, checking, publishing and
 * counting. A sample with a value that is not finite reaches neither slot, so both keep what they
 * held before.
 */
#include "zarnlib/pfsInput.hpp"

#include "vorn/signal_processing/dataAccessor.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include <cassert>
#include <chrono>
#include <span>

namespace vorn::zarn {

PfsInput::PfsInput(const juv::configng::PykConfigInstanceNode& node)
    : RxThread("PfsInput", node, "", std::chrono::microseconds(0)),
      RxQuilp(node, ReceiveSocketDefaults(), QuilpReceiveDefaults(1, sizeof(pfs::PFSTargetData)), GetMemoryResource(), DescriptionRef()) {
  m_resampler = ResamplerManager::GetInstance()
                    .GetOrRegisterResampler<ResampledSample, signal_processing::NoDataAccessor<ResampledSample>>(
                        node, "resampler", 0, false);
  auto& registry = DataSyncManager::GetInstance();
  m_pfsInputDataSync = registry.GetOrRegisterDataSync<PfsInputDataSync>(PfsInputDataSync::InstanceTag::kDefault);
  m_pfsTargetDataSync = registry.GetOrRegisterDataSync<PfsTargetDataSync>(PfsTargetDataSync::InstanceTag::kDefault);
  const auto& monitor = RuntimeMonitor::GetInstance();
  m_streamState = monitor.state_pfs_inbound;
  Feeds(m_streamState);
  m_statistics = monitor.stats_pfs;
  assert(m_streamState && m_statistics && "RuntimeMonitor::CreateInstance must come before the units");
}

// Stops the thread while the members Work uses still exist; by the time a base class destructor
// runs they are gone.
PfsInput::~PfsInput() { Stop(); }

// Tests each value in the type it is used in: a guide-probe error of 1e39 is finite as a double
// but inf as a float, so the sample is refused, while a pointing angle of that size passes.
bool PfsInput::IsFinite(const pfs::PFSTargetData& sample) noexcept {
  // The guide-probe values and the north angle as the input slot keeps them (floats), the pointing
  // as the M5 conversions take it (doubles).
  const auto f = [](const defs::BigEndianDouble& d) { return static_cast<float>(d.value()); };
  const pfs::TelPointingData& p = sample.pointing;
  return AllFinite({f(sample.gp1.pos_err_ra), f(sample.gp1.pos_err_dec), f(sample.gp1.az), f(sample.gp2.pos_err_ra),
                    f(sample.gp2.pos_err_dec), f(sample.gp2.az), f(sample.gp3.pos_err_ra), f(sample.gp3.pos_err_dec),
                    f(sample.gp3.az), f(p.north_angle)}) &&
         AllFinite({p.pointing_angle_1.value(), p.pointing_angle_2.value(), p.pointing_angle_3.value(),
                    p.pointing_angle_4.value()});
}

void PfsInput::Work(std::promise<void>& startPromise) {
  pfs::PFSTargetData sample{};
  // The receiver writes straight into sample through this view, so a sample has to be used up
  // before the next receive call.
  const std::span<std::byte> buffer = std::as_writable_bytes(std::span(&sample, 1));
  // Kept before the first receive, so that the start does not wait for PFS data to arrive.
  startPromise.set_value();
  const std::chrono::nanoseconds timeout = GetTimeout();
  const auto report = [this](const std::error_code& e) {
    if (m_receiveErrors.Count()) VORN_LOG_ERROR("PfsInput: ReceiveSample(): {}", e.message());
  };
  while (Pass()) {
    const auto got = ReceiveQuilpSample(*m_quilp_receiver, buffer, timeout, *m_streamState, report);
    if (!got) continue;
    if (!IsFinite(sample)) {
      m_streamState->RecordInvalidSample(got->received);
      // Count() decides only whether this refusal is logged; the stream state has recorded it in
      // either case.
      if (m_nonFinite.Count()) {
        VORN_LOG_ERROR("PfsInput: sample_id = {} refused: a value holds inf or NaN, or is beyond the float range ({} "
                       "so far)",
                       got->sampleId, m_nonFinite.Total());
      }
      continue;
    }
    // Both slots get the same id and header time, so a reader of both can tell whether their
    // values come from one sample.
    m_pfsInputDataSync->SetData(sample, got->sampleId, got->headerTime);
    m_pfsTargetDataSync->SetData(sample.pointing, got->sampleId, got->headerTime);

    VORN_LOG_TRACE("\tReceived PFS measurement data at {}, sample_id = {}", GetTaiTimeString(got->received),
                   got->sampleId);
    m_statistics->UpdateTsReceived(got->received);
    m_streamState->RecordValidSample(got->received);
  }
}

}  // namespace vorn::zarn
