#include "zarnlib/cameraInput/imgMaranaInput.hpp"

#include "zarnlib/cameraInput/frameDump.hpp"

#include "fenwa/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace vorn::zarn {

namespace {

using fenwa::v1::RxErrc;

std::error_code BroxError(RxErrc e) { return fenwa::v1::brox::make_error_code(e); }

// A receive that ends with the error and without packets.
CameraInput::ReceiveResult Failed(std::error_code error) { return {error, fenwa::v1::brox::Receiver::Sample{}}; }

}  // namespace

ImgMaranaInput::ImgMaranaInput(const juv::configng::PykConfigInstanceNode& node)
    : ImgCameraInput("Marana_" + GetParam<std::string>(node, "camera_id"), node, CameraUdpDefaults(kRxbufSize),
                     CameraQuilpDefaults(kPackets), CameraBroxDefaults(kExtendedInfoSize, kBufferBytes), kColumns, kRows) {
  VORN_LOG_INFO("{}: Setting up VIS/IMG", GetName());
  if (m_camera != defs::Camera::IMG_PDS) Fail("{}: Incorrect camera ID (for IMG): {}", GetName(), to_string(m_camera));
  SetUpImaging(node, kColumns, kRows,
               [&node] { return image_processing::factory::CreateMaranaNoiseRemoval(node, "noise_removal"); });
}

ImgMaranaInput::~ImgMaranaInput() = default;

std::uint32_t ImgMaranaInput::ExtendedInfoWord(std::size_t offset) const noexcept {
  return fenwa::v1::wire::LoadBe32(&m_extendedInfo[offset]);
}

hirlo::Hirlo::time_point ImgMaranaInput::ExposureTime() const {
  return hirlo::detail::TransportTimepoint::FromBytes(m_extendedInfo.data()).ToTimePoint();
}

CameraInput::ReceiveResult ImgMaranaInput::Receive() {
  FrameBuffer& spare = SpareFrame();
  const std::span<std::byte> buffer(reinterpret_cast<std::byte*>(spare.first.data()), kBufferBytes);
  // One time limit for the whole sample: a receive, and so a stop, takes at most one time limit.
  // The brox receiver assembles the frames of every sample that comes in their own places (the
  // packets of another sender's leader, or of a frame whose tail was lost, never mix into this
  // one's) and hands out the first that is whole, its data at the start of the buffer.
  auto [error, sample] = m_brox_receiver->ReceiveSampleUpTo(m_extendedInfo, buffer, {}, GetTimeout());
  if (error) return Failed(error);
  const std::uint64_t units = sample.leader->DataSize();
  // A frame has payload packets: without any there is nothing to divide the data among.
  if (sample.leader->PacketCount() <= 2) return Failed(BroxError(RxErrc::kPayloadIncomplete));

  // Pixel format and window.
  const std::uint32_t dataType = ExtendedInfoWord(8);
  if (dataType != kPixelDataType) {
    if (m_wrongDataTypes.Count()) {
      VORN_LOG_WARN("{}: Receveived MARANA frame with incorrect datatype: ({}), ignoring", GetName(), dataType);
    }
    return Failed(std::make_error_code(std::errc::invalid_argument));
  }
  const std::uint64_t width = ExtendedInfoWord(12);
  const std::uint64_t height = ExtendedInfoWord(16);
  const std::uint64_t xOffset = ExtendedInfoWord(20);
  const std::uint64_t yOffset = ExtendedInfoWord(24);
  if (xOffset + width > kColumns || yOffset + height > kRows) {
    if (m_windowsOutside.Count()) {
      VORN_LOG_WARN("{}: Receveived MARANA frame with incorrect window offsets: ({}..{}),({}..{}), ignoring", GetName(),
                    xOffset, xOffset + width, yOffset, yOffset + height);
    }
    return Failed(std::make_error_code(std::errc::invalid_argument));
  }
  // The noise removal reads width x height pixels: more than arrived would be pixels of earlier frames.
  if (width * height > units) {
    if (m_windowsBeyondData.Count()) {
      VORN_LOG_WARN("{}: Received MARANA frame with a window of {} x {} pixels but only {} pixels of data, ignoring",
                    GetName(), width, height, units);
    }
    return Failed(std::make_error_code(std::errc::invalid_argument));
  }
  spare.second = image_processing::Window(static_cast<std::uint16_t>(xOffset), static_cast<std::uint16_t>(yOffset),
                                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
  return {std::error_code(0, std::system_category()), std::move(sample)};
}

void ImgMaranaInput::DiagnoseFrame(const FrameBuffer& frame) const {
  if (!MaranaDumpFlag().Take()) return;
  const std::string path =
      fmt::format("/tmp/marana_input_{}_{}.fits", static_cast<std::uint32_t>(m_camera), RoundStamp().sample_id);
  WriteFrameDump(path, frame.first, kColumns, kRows);
}

}  // namespace vorn::zarn
