#include "zarnlib/cameraInput/imgMaranaInput.hpp"

#include "zarnlib/cameraInput/frameDump.hpp"

#include "fenwa/iovs.hpp"
#include "fenwa/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace vorn::zarn {

namespace {

using fenwa::v1::RxErrc;
using PacketPtr = fenwa::v1::PacketPtr;
using Deadline = std::chrono::steady_clock::time_point;

std::error_code BroxError(RxErrc e) { return fenwa::v1::brox::make_error_code(e); }

// A receive that ends with the error and without packets.
CameraInput::ReceiveResult Failed(std::error_code error) { return {error, fenwa::v1::brox::Receiver::Sample{}}; }

// A sample that ends without an error and without packets (a missing packet, or one of another
// sample): counted invalid by the receive loop.
CameraInput::ReceiveResult NoSample() { return Failed(std::error_code(0, std::system_category())); }

// One packet of the kind that receive asks for. Packets of another kind (and, when skipSizeErrors,
// packets whose extended information does not fit) are dropped and the next one is taken while the
// deadline has not passed; once it has, the sample in progress is abandoned as timed out.
template <class ReceiveFn>
std::pair<std::error_code, PacketPtr> ReceiveSkipping(ReceiveFn&& receive, Deadline deadline, bool skipSizeErrors) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
    auto result = receive(left);
    const bool skip = result.first == BroxError(RxErrc::kUnexpectedPacket) ||
                      (skipSizeErrors && result.first == std::errc::message_size);
    if (!skip) return result;
    result.second.reset();
    if (std::chrono::steady_clock::now() >= deadline) return {std::make_error_code(std::errc::timed_out), nullptr};
  }
}

// Where the payload packets of the Marana sample in progress land: packet k of those still to come
// at `next` + k x chunk of the buffer, as the sender cuts the sample; a datagram is taken as that
// packet only when its headers say so (the leader's sample id, time stamp, topic and frame count,
// that frame, payload of 2-byte units, that data offset and size).
class PayloadLander final : public fenwa::v1::Lander {
 public:
  PayloadLander(std::byte* buffer, std::uint64_t bytes, std::uint64_t chunk, const fenwa::v1::Packet& leader,
                std::uint8_t padding)
      : m_buffer(buffer),
        m_bytes(bytes),
        m_chunk(chunk),
        m_expected{.key = {leader.SampleId(), leader.Timestamp()},
                   .topic = leader.TopicId(),
                   .frameCount = leader.FrameCount(),
                   .padding = padding,
                   .unitSize = 2} {}
  // The next packet asked for starts at byte `next` of the buffer.
  void Next(std::uint64_t next) noexcept { m_next = next; }

  fenwa::v1::Landing Predict(std::size_t k) noexcept override {
    if (k >= m_at.size() || m_chunk == 0) return {};
    const std::uint64_t at = m_next + k * m_chunk;
    if (at >= m_bytes) return {};
    m_at[k] = at;
    return {fenwa::v1::wire::kQuilpHeaderSize + fenwa::v1::wire::kBroxHeaderSize + m_expected.padding,
            std::span<std::byte>(m_buffer + at, std::min(m_chunk, m_bytes - at))};
  }
  bool Belongs(std::size_t k, std::span<const std::byte> head, std::span<const std::byte> landed) noexcept override {
    if (k >= m_at.size() || m_chunk == 0) return false;
    fenwa::v1::brox::ExpectedPayload expected = m_expected;
    expected.frameIndex = static_cast<std::uint16_t>(1 + m_at[k] / m_chunk);
    expected.dataOffset = 1 + m_at[k] / 2;
    return fenwa::v1::brox::IsExpectedPayload(head, landed, expected);
  }

 private:
  std::byte* m_buffer;
  std::uint64_t m_bytes, m_chunk;
  fenwa::v1::brox::ExpectedPayload m_expected;  // of every packet; frame and data offset per place
  std::uint64_t m_next = 0;
  std::array<std::uint64_t, 64> m_at{};
};

}  // namespace

ImgMaranaInput::ImgMaranaInput(const juv::configng::PykConfigInstanceNode& node)
    : ImgCameraInput("Marana_" + GetParam<std::string>(node, "camera_id"), node, CameraUdpDefaults(kRxbufSize),
                     CameraQuilpDefaults(kPackets), CameraBroxDefaults(kExtendedInfoSize), kColumns, kRows) {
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
  fenwa::v1::brox::Receiver& receiver = *m_brox_receiver;
  FrameBuffer& spare = SpareFrame();
  std::byte* const buffer = reinterpret_cast<std::byte*>(spare.first.data());
  // One deadline for the whole sample: a receive, and so a stop, takes at most one time limit.
  const Deadline deadline = std::chrono::steady_clock::now() + GetTimeout();

  // Leader.
  auto leaderIovs = fenwa::v1::MakeRxIovsBuilder();
  leaderIovs.Add(std::span<std::byte>(m_extendedInfo));
  auto [leaderError, leader] = ReceiveSkipping(
      [&](std::chrono::nanoseconds t) { return receiver.ReceiveLeaderPacket(leaderIovs, t); }, deadline, true);
  if (leaderError) return Failed(leaderError);
  if (!leader) return NoSample();
  // From here the leader's sample is the receiver's sample in progress, which keeps packets of any
  // other sample out (RxErrc::kSampleIncomplete, the other packet kept for the next receive). Whatever
  // way this receive ends, the sample ends with it, so that its later packets are ignored rather than
  // taken for the next sample.
  struct EndSample {
    fenwa::v1::brox::Receiver& receiver;
    ~EndSample() { receiver.DropSample(); }
  } endSample{receiver};

  // Sizes: N data units of 2 bytes in P packets (leader and trailer included).
  const std::uint64_t units = leader->DataSize();
  const std::uint64_t packets = leader->PacketCount();
  if (2 * units > kBufferBytes) return Failed(BroxError(RxErrc::kBufferTooSmall));
  // A frame has payload packets: without any there is nothing to divide the data among.
  if (packets <= 2) return Failed(BroxError(RxErrc::kPayloadIncomplete));
  const std::uint64_t perPacket = (units + packets - 3) / (packets - 2);

  // Payload, straight into the buffer in the order of arrival (received there by the socket where
  // it can); each packet must carry the data units of its place, so that a reordered sample is
  // refused rather than assembled out of order.
  std::uint64_t written = 0;  // bytes
  std::uint64_t remaining = 2 * units;
  std::uint64_t coverageEnd = 1;  // one past the last data unit covered, counted from 1
  PayloadLander lander(buffer, 2 * units, 2 * perPacket, *leader, receiver.GetConfig().leading_padding_size);
  for (std::uint64_t k = 0; k + 2 < packets; ++k) {
    const std::uint64_t chunk = std::min(remaining, 2 * perPacket);
    auto payloadIovs = fenwa::v1::MakeRxIovsBuilder();
    payloadIovs.Add(std::span<std::byte>(buffer + written, chunk));
    lander.Next(written);
    auto [error, packet] = ReceiveSkipping(
        [&](std::chrono::nanoseconds t) { return receiver.ReceivePayloadPacket(payloadIovs, t, &lander); }, deadline,
        false);
    if (error == BroxError(RxErrc::kSampleIncomplete)) return NoSample();  // a packet of another sample
    if (error) return Failed(error);
    if (!packet) return NoSample();
    const std::uint64_t offset = packet->DataOffset();
    if (offset != 1 + written / 2) return Failed(BroxError(RxErrc::kCoverage));
    coverageEnd = std::max(coverageEnd, offset + chunk / 2);
    written += chunk;
    remaining -= chunk;
  }
  if (remaining != 0) return Failed(BroxError(RxErrc::kPayloadIncomplete));
  if (coverageEnd - 1 != units) return Failed(BroxError(RxErrc::kCoverage));

  // Trailer.
  auto trailerIovs = fenwa::v1::MakeRxIovsBuilder();
  trailerIovs.Add(std::span<std::byte>());
  auto [trailerError, trailer] = ReceiveSkipping(
      [&](std::chrono::nanoseconds t) { return receiver.ReceiveTrailerPacket(trailerIovs, t); }, deadline, false);
  if (trailerError == BroxError(RxErrc::kSampleIncomplete)) return NoSample();
  if (trailerError) return Failed(trailerError);
  if (!trailer) return NoSample();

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
  return {std::error_code(0, std::system_category()),
          fenwa::v1::brox::Receiver::Sample{std::move(leader), std::move(trailer)}};
}

void ImgMaranaInput::DiagnoseFrame(const FrameBuffer& frame) const {
  if (!MaranaDumpFlag().Take()) return;
  const std::string path =
      fmt::format("/tmp/marana_input_{}_{}.fits", static_cast<std::uint32_t>(m_camera), RoundStamp().sample_id);
  WriteFrameDump(path, frame.first, kColumns, kRows);
}

}  // namespace vorn::zarn
