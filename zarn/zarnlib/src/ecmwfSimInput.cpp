/*
 * Receives simulated centroid errors for the cameras as one datagram payload, checks it and passes
 * it on in two ways: whole into a shared data slot, and split by camera into resamplers. A payload
 * is taken or refused as a unit, and both checks come before the first store, so consumers see no
 * part of a refused one. The stream state records the outcome for either case.
 */
#include "zarnlib/ecmwfSimInput.hpp"

#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"

#include <cassert>
#include <chrono>
#include <span>

namespace vorn::zarn {

ECMWFSimInput::ECMWFSimInput(const juv::configng::PykConfigInstanceNode& node)
    : RxThread(kName, node, "", std::chrono::microseconds(0)),
      RxQuilp(node, ReceiveSocketDefaults(), QuilpReceiveDefaults(1, sizeof(defs::WfsPayload)), GetMemoryResource(), DescriptionRef()),
      m_entryTimeBound(SendTimeBound::Read(node, kName, kDefaultEntryTimeBound, kEntryTimeBoundKey)) {
  m_slot =
      DataSyncManager::GetInstance().GetOrRegisterDataSync<EcmWfSimDataSync>(EcmWfSimDataSync::InstanceTag::kDefault);
  for (std::size_t camera = 0; camera < m_resamplers.size(); ++camera) {
    // The field-stabilization input asks for the same sample type, name and camera index, so the
    // two units meet in these resamplers whichever is constructed first.
    m_resamplers[camera] =
        ResamplerManager::GetInstance()
            .GetOrRegisterResampler<defs::CentroidError, signal_processing::NoDataAccessor<defs::CentroidError>>(
                node, "cent_err_resampler", static_cast<int>(camera), false);
  }
  const auto& monitor = RuntimeMonitor::GetInstance();
  m_streamState = monitor.state_ecm_wf_sim_inbound;
  Feeds(m_streamState);
  m_statistics = monitor.stats_ecm_wf_sim;
  assert(m_streamState && m_statistics && "RuntimeMonitor::CreateInstance must come before the units");
}

// Stops the thread while the members that Work uses still exist.
ECMWFSimInput::~ECMWFSimInput() { Stop(); }

bool ECMWFSimInput::IsFinite(const defs::WfsPayload& payload) noexcept {
  // As the field-stabilization input bridge keeps them: floats.
  std::array<float, 2 * defs::WfsPayload::kEntries> values{};
  for (std::size_t i = 0; i < payload.entries.size(); ++i) {
    // The narrowing is part of the check: a double such as 1e39 is finite but becomes infinite as
    // a float, and so is refused.
    values[2 * i] = static_cast<float>(payload.entries[i].x.value());
    values[2 * i + 1] = static_cast<float>(payload.entries[i].y.value());
  }
  return AllFinite(values);
}

// The first entry outside the time bound refuses the whole payload, and later entries are not
// looked at. All entries are compared with the same receive time, so the time spent in this loop
// does not affect the result.
bool ECMWFSimInput::AdmitEntryTimes(const defs::WfsPayload& payload, std::uint32_t sampleId,
                                    const hirlo::Hirlo::time_point& received) {
  for (std::size_t camera = 0; camera < payload.entries.size(); ++camera) {
    const hirlo::Hirlo::time_point stamp = payload.entries[camera].time.ToTimePoint();
    if (m_entryTimeBound.Admit(stamp, std::chrono::nanoseconds(0), received)) continue;
    if (m_entryTimes.Count()) {
      VORN_LOG_WARN("ECMWFSimInput: SampleId = {} refused: the entry of {} is stamped {} ({:.6f} s from now), further "
                    "than {} = {} us from now ({} so far)",
                    sampleId, to_string(static_cast<defs::Camera>(camera)), GetTaiTimeString(stamp),
                    SendTimeBound::SecondsFromNow(stamp, received), kEntryTimeBoundKey,
                    m_entryTimeBound.Bound().count(), m_entryTimes.Total());
    }
    return false;
  }
  return true;
}

void ECMWFSimInput::Work(std::promise<void>& startPromise) {
  defs::WfsPayload payload{};
  // A byte view of the payload itself: each receive overwrites it in place, so the values must be
  // used or copied before the next pass.
  const std::span<std::byte> buffer = std::as_writable_bytes(std::span(&payload, 1));
  startPromise.set_value();
  const std::chrono::nanoseconds timeout = GetTimeout();
  const auto report = [this](const std::error_code& e) {
    if (m_receiveErrors.Count()) VORN_LOG_WARN("ECMWFSimInput: ReceiveSample(): {}", e.message());
  };
  while (Pass()) {
    const auto got = ReceiveQuilpSample(*m_quilp_receiver, buffer, timeout, *m_streamState, report);
    // No sample, for instance after a timeout, leads back to Pass, so the timeout also limits how
    // long a stop request waits here.
    if (!got) continue;
    if (!IsFinite(payload)) {
      m_streamState->RecordInvalidSample(got->received);
      if (m_nonFinite.Count()) {
        VORN_LOG_WARN("ECMWFSimInput: SampleId = {} refused: a centroid error holds inf or NaN, or is beyond the "
                      "float range ({} so far)",
                      got->sampleId, m_nonFinite.Total());
      }
      continue;
    }
    if (!AdmitEntryTimes(payload, got->sampleId, got->received)) {
      m_streamState->RecordInvalidSample(got->received);
      continue;
    }
    // The slot's time is that of the write (a zero timestamp becomes the current TAI time).
    m_slot->SetData(payload, got->sampleId, hirlo::Hirlo::time_point{});
    // Each camera keeps its own measurement time, while the sample id is common to the payload.
    // The slope's first component is not measured here and is set to 0.
    for (std::size_t camera = 0; camera < m_resamplers.size(); ++camera) {
      const defs::WfsPayloadEntry& entry = payload.entries[camera];
      defs::CentroidError centroidError{};
      centroidError.timestamp = entry.time.ToTimePoint();
      centroidError.sample_id = got->sampleId;
      centroidError.slope = defs::Slope{0.0, entry.x.value(), entry.y.value()};
      m_resamplers[camera]->AddSample(centroidError);
    }
    VORN_LOG_BOUNDED_DEBUG("\tReceived ECMWFSim input at {}, SampleId = {}", GetTaiTimeString(got->received),
                           got->sampleId);
    // Refused payloads have left the loop body by now, so the receive statistics cover accepted
    // samples alone.
    m_statistics->UpdateTsReceived(got->received);
    m_streamState->RecordValidSample(got->received);
  }
}

}  // namespace vorn::zarn
