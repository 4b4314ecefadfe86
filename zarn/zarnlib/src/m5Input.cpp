/*
 * Receives the piston, tip and tilt reported by M5 and hands each accepted sample to two slots.
 * Work() narrows the values to floats, converts tip and tilt to sky with the current pointing, and
 * refuses the sample if anything is not finite. The sky pair goes into the M5 input slot, the
 * sample itself into the AO slot. Results are recorded on the inbound stream state, and reception
 * times in the M5 statistics.
 */
#include "zarnlib/m5Input.hpp"

#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include <cassert>
#include <chrono>
#include <span>

namespace vorn::zarn {

M5Input::M5Input(const juv::configng::PykConfigInstanceNode& node, const M5Geometry& geometry)
    : RxThread("M5Input", node, "", std::chrono::microseconds(0)),
      RxQuilp(node, ReceiveSocketDefaults(), QuilpReceiveDefaults(1, sizeof(defs::M5PttAct::Payload)), GetMemoryResource(), DescriptionRef()),
      m_geometry(geometry) {
  auto& registry = DataSyncManager::GetInstance();
  m_pfsTargetDataSync = registry.GetOrRegisterDataSync<PfsTargetDataSync>(PfsTargetDataSync::InstanceTag::kDefault);
  m_aoM5PttActDataSync = registry.GetOrRegisterDataSync<AoM5PttActDataSync>(AoM5PttActDataSync::InstanceTag::kDefault);
  m_m5InputDataSync = registry.GetOrRegisterDataSync<M5InputDataSync>(M5InputDataSync::InstanceTag::kDefault);
  const auto& monitor = RuntimeMonitor::GetInstance();
  m_streamState = monitor.state_m5_inbound;
  Feeds(m_streamState);
  m_statistics = monitor.stats_m5;
  assert(m_streamState && m_statistics && "RuntimeMonitor::CreateInstance must come before the units");
}

// Ends the loop before the members it uses are destroyed.
M5Input::~M5Input() { Stop(); }

defs::FloatVectorTT M5Input::ApplyM52Sky(const defs::FloatVectorTT& tt) const {
  return ConvertWithPointing(m_geometry.m5ToSky, tt, *m_pfsTargetDataSync);
}

void M5Input::Work(std::promise<void>& startPromise) {
  defs::M5PttAct::Payload sample{};
  // The buffer is a view of sample, so each receive overwrites it; the values must be used up
  // within the same pass.
  const std::span<std::byte> buffer = std::as_writable_bytes(std::span(&sample, 1));
  startPromise.set_value();
  const std::chrono::nanoseconds timeout = GetTimeout();
  const auto report = [this](const std::error_code& e) {
    if (m_receiveErrors.Count()) VORN_LOG_WARN("M5Input::Work(): ReceiveSample: {}", e.message());
  };
  while (Pass()) {
    const auto got = ReceiveQuilpSample(*m_quilp_receiver, buffer, timeout, *m_streamState, report);
    if (!got) continue;
    // The values as the slots keep them (floats): a double beyond the float range is refused too.
    const float piston = static_cast<float>(sample.piston);
    const defs::FloatVectorTT m5{static_cast<float>(sample.tip), static_cast<float>(sample.tilt)};
    // The transform is skipped for values that are not finite. The M5 pair then stands in for the
    // sky pair, and the check below refuses the sample anyway.
    const defs::FloatVectorTT sky = AllFinite({piston, m5.tip, m5.tilt}) ? ApplyM52Sky(m5) : m5;
    // Also catches a transform that turns finite input into inf or NaN. Both slots are written
    // after this point, so a refused sample reaches neither.
    if (!AllFinite({piston, m5.tip, m5.tilt, sky.tip, sky.tilt})) {
      m_streamState->RecordInvalidSample(got->received);
      if (m_nonFinite.Count()) {
        VORN_LOG_WARN("M5Input::Work(): sample_id = {} refused: piston {}, tip {}, tilt {} (sky {}, {}) ({} so far)",
                      got->sampleId, sample.piston, sample.tip, sample.tilt, sky.tip, sky.tilt, m_nonFinite.Total());
      }
      continue;
    }
    // The two slots get different times: the sky pair the reception time, the AO sample the time
    // in the stream's header.
    m_m5InputDataSync->SetData(sky, got->sampleId, got->received);
    m_aoM5PttActDataSync->SetData(sample, got->sampleId, got->headerTime);

    VORN_LOG_TRACE("\tReceived M5 setpoint applied at {}, sample_id = {}", GetTaiTimeString(got->received),
                   got->sampleId);
    m_statistics->UpdateTsReceived(got->received);
    m_streamState->RecordValidSample(got->received);
  }
}

}  // namespace vorn::zarn
