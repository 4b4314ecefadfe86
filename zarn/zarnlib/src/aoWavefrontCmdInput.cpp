/*
 * Receives AO wavefront commands from a BROX stream in a thread loop and publishes them to two
 * shared slots, one for the command with its header and one for its command and receive times.
 * Each pass drops receive errors, incomplete samples and non-finite values before anything is
 * published. A finite command whose valid bit is clear is still published, but the monitor counts
 * it as invalid.
 */
#include "zarnlib/aoWavefrontCmdInput.hpp"

#include "vorn/common/decadeCount.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "skolt/boundedLine.hpp"

#include <span>
#include <system_error>

namespace vorn::zarn {

namespace {

fenwa::v1::quilp::Receiver::Config QuilpPresets(const juv::configng::PykConfigInstanceNode& node) {
  fenwa::v1::quilp::Receiver::Config config;
  config.topic_id = GetParam<int>(node, "quilp_topic");  // required
  config.num_frames = 5;
  return config;
}

fenwa::v1::brox::Receiver::Config BroxPresets() {
  fenwa::v1::brox::Receiver::Config config;
  config.endianness = fenwa::v1::brox::kLittleEndian;
  // The extended info and payload sizes have to agree with the buffers Work passes to
  // ReceiveSample: one Header, one Payload and an empty trailer span.
  config.leader_extended_info_size = sizeof(defs::AoWavefrontCmdStream::ExtInfo::Header);
  config.trailer_extended_info_size = 0;
  config.leading_padding_size = 0;
  config.data_unit_size = sizeof(float);
  config.buf_samples = 2;
  config.spare_payload_size = sizeof(defs::AoWavefrontCmdStream::Payload);
  return config;
}

}  // namespace

AoWavefrontCmdInput::AoWavefrontCmdInput(const juv::configng::PykConfigInstanceNode& node)
    : RxThread("AoWfCmdInput", node, "", std::chrono::microseconds(0)),
      RxBrox(node, ReceiveSocketDefaults(), QuilpPresets(node), BroxPresets(), GetMemoryResource(),
             std::ref(DescriptionRef())) {
  auto& registry = DataSyncManager::GetInstance();
  m_insSlot = registry.GetOrRegisterDataSync<AoTasksInsDataSync>(AoTasksInsDataSync::InstanceTag::kDefault, IsBusy());
  m_outputSlot = registry.GetOrRegisterDataSync<AoOutputDataSync>(AoOutputDataSync::InstanceTag::kDefault, IsBusy());
  auto& monitor = RuntimeMonitor::GetInstance();
  m_inbound = monitor.state_ins_ao_if_inbound;
  Feeds(m_inbound);
  m_statistics = monitor.stats_ins_ao_if;
}

// Work uses the slots and monitor pointers, so the thread has to end before these members are
// destroyed.
AoWavefrontCmdInput::~AoWavefrontCmdInput() { Stop(); }

void AoWavefrontCmdInput::Work(std::promise<void>& startPromise) {
  using hirlo::Hirlo;
  auto payload = std::make_unique<defs::AoWavefrontCmdStream::Payload>();
  defs::AoWavefrontCmdStream::ExtInfo::Header leader{};
  // The receiver fills payload and leader through these byte views. Both buffers are reused on
  // every pass, so their contents belong to the current sample only once the error and
  // completeness checks have passed.
  const std::span<std::byte> payloadBytes = std::as_writable_bytes(std::span(payload.get(), 1));
  const std::span<std::byte> leaderBytes = std::as_writable_bytes(std::span(&leader, 1));
  const std::chrono::nanoseconds timeout = GetTimeout();
  startPromise.set_value();

  while (Pass()) {
    // The packet handles go back to the receiver at the end of each pass.
    auto [error, sample] = m_brox_receiver->ReceiveSample(leaderBytes, payloadBytes, {}, timeout);
    const Hirlo::time_point receiveTime = Hirlo::now();
    if (error) {
      // A timeout only means that no command came; it is not recorded as invalid, and the loop
      // returns to Pass().
      if (error == std::errc::timed_out) continue;
      // fetch_add returns the count before the increment, so the 1 makes the first error count as
      // 1 rather than 0.
      if (common::IsDecadeCount(m_receiveErrors.fetch_add(1, std::memory_order_relaxed) + 1)) VORN_LOG_WARN("ReceiveSample: error: {}", error.message());
      m_inbound->RecordInvalidSample(receiveTime);
      continue;
    }
    if (!sample.leader || !sample.trailer) {
      m_inbound->RecordInvalidSample(receiveTime);
      continue;
    }
    const defs::sample_id_t sampleId = sample.trailer->SampleId();
    const Hirlo::time_point commandTime = sample.trailer->Timestamp().ToTimePoint();
    // Bit 0 alone decides: flags 3 is valid, flags 2 is not.
    const bool valid = (leader.flags & 1u) != 0;
    // Even a command marked invalid lends its tip/tilt error and reference to the AO tasks.
    if (!AllFinite(payload->values)) {
      // A single inf or NaN refuses the whole sample. Neither slot is touched, so readers keep the
      // previous command.
      m_inbound->RecordInvalidSample(receiveTime);
      if (m_nonFinite.Count()) {
        VORN_LOG_WARN("AoWfCmdInput: command sample_id = {} refused: it holds inf or NaN ({} so far)", sampleId,
                      m_nonFinite.Total());
      }
      continue;
    }

    m_insSlot->SetData(*payload, leader, sampleId, commandTime);
    // The time of storing is taken afresh here, so it is later than receiveTime by the checks and
    // the first SetData.
    m_outputSlot->SetData(AoWavefrontCmdTimestamps{commandTime, receiveTime}, sampleId, Hirlo::now());

    if (valid) {
      m_statistics->Update(commandTime, receiveTime);
      m_inbound->RecordValidSample(receiveTime);
    } else {
      m_inbound->RecordInvalidSample(receiveTime);
    }
    VORN_LOG_BOUNDED_DEBUG("\t-> Received AO wavefront command at {}, sample_id = {}, valid = {}",
                           GetTaiTimeString(receiveTime), sampleId, valid);
  }
}

}  // namespace vorn::zarn
