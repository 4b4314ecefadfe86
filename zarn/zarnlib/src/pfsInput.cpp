#include "zarnlib/pfsInput.hpp"

#include "vorn/signal_processing/dataAccessor.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/resamplerManager.hpp"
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

PfsInput::PfsInput(const juv::configng::PykConfigInstanceNode& node)
    : RxThread("PfsInput", node, "", std::chrono::microseconds(0)),
      RxQuilp(node, SocketDefaults(), QuilpDefaults(), GetMemoryResource(), DescriptionRef()) {
  m_resampler = ResamplerManager::GetInstance()
                    .GetOrRegisterResampler<ResampledSample, signal_processing::NoDataAccessor<ResampledSample>>(
                        node, "resampler", 0, false);
  auto& registry = DataSyncManager::GetInstance();
  m_pfsInputDataSync = registry.GetOrRegisterDataSync<PfsInputDataSync>(PfsInputDataSync::InstanceTag::kDefault);
  m_pfsTargetDataSync = registry.GetOrRegisterDataSync<PfsTargetDataSync>(PfsTargetDataSync::InstanceTag::kDefault);
  const auto& monitor = RuntimeMonitor::GetInstance();
  m_streamState = monitor.state_pfs_inbound;
  m_statistics = monitor.stats_pfs;
  assert(m_streamState && m_statistics && "RuntimeMonitor::CreateInstance must come before the units");
}

PfsInput::~PfsInput() { Stop(); }

void PfsInput::Work(std::promise<void>& startPromise) {
  pfs::PFSTargetData sample{};
  const std::span<std::byte> buffer = std::as_writable_bytes(std::span(&sample, 1));
  startPromise.set_value();
  const std::chrono::nanoseconds timeout = GetTimeout();
  while (GetRunningFlag().load() != 0) {
    auto [error, packet] = m_quilp_receiver->ReceiveSample(buffer, timeout);
    const hirlo::Hirlo::time_point received = hirlo::Hirlo::now();
    if (error) {
      if (error == std::errc::timed_out) continue;
      VORN_LOG_ERROR("PfsInput: ReceiveSample(): {}", error.message());
      m_streamState->RecordInvalidSample(received);
      continue;
    }
    if (!packet) {
      m_streamState->RecordInvalidSample(received);
      continue;
    }
    const defs::sample_id_t sampleId = packet->SampleId();
    const hirlo::Hirlo::time_point sampleTime = packet->Timestamp().ToTimePoint();
    packet.reset();

    m_pfsInputDataSync->SetData(sample, sampleId, sampleTime);
    m_pfsTargetDataSync->SetData(sample.pointing, sampleId, sampleTime);

    VORN_LOG_TRACE("\tReceived PFS measurement data at {}, sample_id = {}", GetTimeString(received), sampleId);
    m_statistics->UpdateTsReceived(received);
    m_streamState->RecordValidSample(received);
  }
}

}  // namespace vorn::zarn
