#include "zarnlib/m5Input.hpp"

#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include <cassert>
#include <chrono>
#include <span>

namespace vorn::zarn {

namespace {

fenwa::v1::UdpRxSocket::Config SocketDefaults() {
  fenwa::v1::UdpRxSocket::Config c;
  c.recv_batch = 10;
  return c;
}

fenwa::v1::quilp::Receiver::Config QuilpDefaults() {
  fenwa::v1::quilp::Receiver::Config c;
  c.num_frames = 1;
  return c;
}

}  // namespace

M5Input::M5Input(const juv::configng::PykConfigInstanceNode& node, const M5Geometry& geometry)
    : RxThread("M5Input", node, "", std::chrono::microseconds(0)),
      RxQuilp(node, SocketDefaults(), QuilpDefaults(), GetMemoryResource(), DescriptionRef()),
      m_geometry(geometry) {
  auto& registry = DataSyncManager::GetInstance();
  m_pfsTargetDataSync = registry.GetOrRegisterDataSync<PfsTargetDataSync>(PfsTargetDataSync::InstanceTag::kDefault);
  m_aoM5PttActDataSync = registry.GetOrRegisterDataSync<AoM5PttActDataSync>(AoM5PttActDataSync::InstanceTag::kDefault);
  m_m5InputDataSync = registry.GetOrRegisterDataSync<M5InputDataSync>(M5InputDataSync::InstanceTag::kDefault);
  const auto& monitor = RuntimeMonitor::GetInstance();
  m_streamState = monitor.state_m5_inbound;
  m_statistics = monitor.stats_m5;
  assert(m_streamState && m_statistics && "RuntimeMonitor::CreateInstance must come before the units");
}

M5Input::~M5Input() { Stop(); }

defs::FloatVectorTT M5Input::ApplyM52Sky(const defs::FloatVectorTT& tt) const {
  return ConvertWithPointing(m_geometry.m5ToSky, tt, *m_pfsTargetDataSync);
}

void M5Input::Work(std::promise<void>& startPromise) {
  defs::M5PttAct::Payload sample{};
  const std::span<std::byte> buffer = std::as_writable_bytes(std::span(&sample, 1));
  startPromise.set_value();
  const std::chrono::nanoseconds timeout = GetTimeout();
  while (GetRunningFlag().load() != 0) {
    auto [error, packet] = m_quilp_receiver->ReceiveSample(buffer, timeout);
    const hirlo::Hirlo::time_point received = hirlo::Hirlo::now();
    if (error) {
      if (error == std::errc::timed_out) continue;
      VORN_LOG_WARN("M5Input::Work(): ReceiveSample: {}", error.message());
      m_streamState->RecordInvalidSample(received);
      continue;
    }
    if (!packet) {
      m_streamState->RecordInvalidSample(received);
      continue;
    }
    const defs::sample_id_t sampleId = packet->SampleId();
    const hirlo::Hirlo::time_point sampleTime = packet->Timestamp().ToTimePoint();
    packet.reset();  // back to the receiver before anything else can fail

    const defs::FloatVectorTT sky =
        ApplyM52Sky({static_cast<float>(sample.tip), static_cast<float>(sample.tilt)});
    m_m5InputDataSync->SetData(sky, sampleId, received);
    m_aoM5PttActDataSync->SetData(sample, sampleId, sampleTime);

    VORN_LOG_TRACE("\tReceived M5 setpoint applied at {}, sample_id = {}", GetTimeString(received), sampleId);
    m_statistics->UpdateTsReceived(received);
    m_streamState->RecordValidSample(received);
  }
}

}  // namespace vorn::zarn
