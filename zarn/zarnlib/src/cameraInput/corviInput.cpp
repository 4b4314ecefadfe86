/*
 * Receives CORVI images in a thread loop and publishes each complete one to the image slot of its
 * camera. Work assembles the pixels in the private m_frame and copies them to the slot only after
 * the sample proved complete, so readers never see a partial image. The constructor resolves the
 * slot and the monitor entries, which Work then uses without null checks, so RuntimeMonitor has to
 * exist first.
 */
#include "zarnlib/cameraInput/corviInput.hpp"

#include "zarnlib/cameraInput/cameraInput.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "hirlo/hirlo.hpp"
#include "skolt/logger.hpp"

#include <array>
#include <cassert>
#include <chrono>
#include <span>
#include <stdexcept>
#include <string>

namespace vorn::zarn {

namespace {

// A busy input polls its socket rather than sleeping in it between datagrams.
fenwa::v1::UdpRxSocket::Config CorviUdpDefaults(bool busy) {
  fenwa::v1::UdpRxSocket::Config c = CameraInput::CameraUdpDefaults(CorviInput::kRxbufSize);
  c.poll = busy;
  return c;
}

fenwa::v1::quilp::Receiver::Config CorviQuilpDefaults(const juv::configng::PykConfigInstanceNode& node) {
  fenwa::v1::quilp::Receiver::Config c = CameraInput::CameraQuilpDefaults(CorviInput::kPackets);
  // Replaces the topic 0 of the shared camera defaults with the configured one.
  c.topic_id = GetParam<std::int32_t>(node, "quilp_topic");
  return c;
}

}  // namespace

// Finds the slot through the camera's tag, so callers naming the same camera ask the registry for
// the same entry. A camera without a tag is a configuration error: it is logged and thrown with
// the caller's unit name in front, as in "CorviInput: Invalid camera ID: ...".
std::shared_ptr<ImgDataSyncCorvi> GetCorviImageSlot(defs::Camera camera, bool busy, const std::string& unit) {
  const auto tag = ImgDataSyncCorvi::TagOf(camera);
  if (!tag) {
    const std::string text = unit + ": Invalid camera ID: " + to_string(camera);
    VORN_LOG_ERROR("{}", text);
    throw std::runtime_error(text);
  }
  return DataSyncManager::GetInstance().GetOrRegisterDataSync<ImgDataSyncCorvi>(*tag, busy);
}

CorviInput::CorviInput(const juv::configng::PykConfigInstanceNode& node)
    : RxThread("Corvi_" + GetParam<std::string>(node, "camera_id"), node, "", std::chrono::microseconds(0)),
      RxBrox(node, CorviUdpDefaults(IsBusy()), CorviQuilpDefaults(node),
             CameraInput::CameraBroxDefaults(kLeaderExtSize, sizeof(VisImgDataCorvi::pixels)), GetMemoryResource(), DescriptionRef()),
      m_camera(defs::CameraFromName(GetParam<std::string>(node, "camera_id"))),
      m_frame(std::make_unique<VisImgDataCorvi>()) {
  m_slot = GetCorviImageSlot(m_camera, IsBusy(), "CorviInput");
  auto inbound = RuntimeMonitor::GetInstance().GetCameraInbound(m_camera);
  m_statistics = std::move(inbound.statistics);
  m_streamState = std::move(inbound.state);
  Feeds(m_streamState);
  assert(m_statistics && m_streamState && "RuntimeMonitor::CreateInstance must come before the units");
}

// The thread writes into m_frame and uses the slot, so it has to end before the members are
// destroyed.
CorviInput::~CorviInput() { Stop(); }

void CorviInput::Work(std::promise<void>& startPromise) {
  std::array<std::byte, kLeaderExtSize> exposureField{};
  // This view points into m_frame, so m_frame must not be replaced while the loop runs.
  const std::span<std::byte> payload = std::as_writable_bytes(std::span(m_frame->pixels));
  startPromise.set_value();
  const std::chrono::nanoseconds timeout = GetTimeout();
  fenwa::v1::brox::Receiver& receiver = *m_brox_receiver;
  while (Pass()) {
    auto [error, sample] = receiver.ReceiveSample(exposureField, payload, {}, timeout);
    // Read once, straight after the receive call, so that the slot, the statistics and the stream
    // state all get the same time for a sample.
    const hirlo::Hirlo::time_point received = hirlo::Hirlo::now();
    if (error) {
      // A timeout is an idle pass and is not recorded; any other error makes the sample invalid.
      if (error != std::errc::timed_out) {
        if (m_receiveErrors.Count()) VORN_LOG_WARN("ReceiveSample: {}", error.message());
        m_streamState->RecordInvalidSample(received);
      }
    } else if (!sample.leader || !sample.trailer) {
      m_streamState->RecordInvalidSample(received);
    } else {
      // The exposure time travels in the leader's extended info, which ReceiveSample wrote to
      // exposureField. It is decoded only here, because after a failed or incomplete sample the
      // field may hold older bytes.
      const hirlo::Hirlo::time_point exposure =
          hirlo::detail::TransportTimepoint::FromBytes(exposureField.data()).ToTimePoint();
      const defs::sample_id_t sampleId = sample.leader->SampleId();
      // One copy into the slot under its write lock; the slot's notification wakes the image
      // processing once the lock is released.
      m_slot->SetData(*m_frame, sampleId, received);
      VORN_LOG_TRACE("\tReceived CORVI image for {}, at {}, sample_id = {}", m_quilp_cfg.topic_id,
                     GetTaiTimeString(received), sampleId);
      // The statistics get both times, whereas the slot was given only the receive time.
      m_statistics->Update(exposure, received);
      m_streamState->RecordValidSample(received);
    }
    // The packet handles are given up before the next receive call; the sample id was copied out
    // of the leader earlier, so nothing refers to them any more.
    sample.trailer.reset();
    sample.leader.reset();
  }
}

}  // namespace vorn::zarn
