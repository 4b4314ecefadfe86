// quilp: a sample carried in one or more UDP frames, each with a 40-byte header (topic, component,
// frame index and count, big-endian sample id at byte 16, transport time point at byte 20, the
// frame's byte offset within the sample and its length, optional CRC-32). docs/wire-formats.md.
//
// Receiver: assembles samples from an RxSocket into the caller's buffer.
//   - Frames are placed by their offsets, so reordered frames still make a whole sample; the sample
//     is handed out once every frame of it arrived and the frames tile the buffer exactly: a sample
//     never leaves with a hole, a stale byte or a byte of another sample.
//   - Several samples are assembled at once, each keyed by its frames' sample id, time stamp, topic
//     and frame count: a frame of another sample, before, between or after the frames of a sample,
//     starts a sample of its own. The first to complete is handed out. A sample's frames go into the
//     caller's buffer, or, while another sample holds that, into a spare buffer of the receiver
//     (copied when the sample completes).
//   - The stream: once a sample is handed out, the samples that continue its sender's stream (its
//     topic, one of the next 256 sample ids, a time stamp not before its own; or so after the
//     newest sample of the stream begun, whole or not, so that the stream is followed through a
//     stretch of samples that lose frames) keep their place and their buffer against any number of
//     packets of other samples; a whole sample of another sender never costs them either (it is
//     given up instead of being handed out over one). The stream's claim is renewed by whole samples
//     handed out only: once it handed out none for Config::give_up_after, no sample outranks another
//     until the next whole one sets the stream, so a sender whose samples never complete cannot
//     keep it. Until then, and among the other samples, the one whose last frame is the oldest gives
//     way (docs/wire-formats.md).
//   - A sample that cannot complete is given up when a later sample of its sender (one of the 256
//     sample ids before) is handed out, or once it got no frame for Config::give_up_after; each is
//     reported by one call (RxErrc::kSampleIncomplete), a call that would time out included.
//   - Foreign, damaged or duplicated packets: the call returns their RxErrc, the packet is dropped
//     and counted, and the samples in progress go on in the next call.
//   - A time-out (std::errc::timed_out) also keeps the samples in progress; a call with another buffer
//     than the last drops the sample with frames in the old one.
//   - Errors that condemn a sample (larger or smaller than the buffer, frames that do not tile)
//     drop it and ignore its remaining frames.
//   - The socket may take datagrams of one sender only (UdpRxSocket::Config::sender); the topic id,
//     when configured non-zero, filters the rest.
// Sender: cuts samples into the configured number of frames, or sends frames one by one.
//
// Threads: each object is used by one thread. Hot path: no allocation after construction (the spare
// buffers are allocated with it when Config::spare_payload_size is given, else by the first receive).
#pragma once

#include "fenwa/iovs.hpp"
#include "fenwa/packet.hpp"
#include "fenwa/rxErrc.hpp"
#include "fenwa/udpSocket.hpp"
#include "fenwa/wire.hpp"
#include "hirlo/hirlo.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace fenwa::v1::detail {
class SampleAssembly;
struct SampleSlot;
}  // namespace fenwa::v1::detail

namespace fenwa::v1::quilp {

using Deadline = std::chrono::steady_clock::time_point;

// The end of a receive time-out from `now`; negative counts as 0, and anything beyond a year as a
// year (so that no time-out overflows the clock).
inline Deadline DeadlineAfter(std::chrono::nanoseconds timeout, Deadline now) noexcept {
  constexpr std::chrono::nanoseconds kYear = std::chrono::hours(24 * 365);
  return now + std::clamp(timeout, std::chrono::nanoseconds::zero(), kYear);
}
inline Deadline DeadlineAfter(std::chrono::nanoseconds timeout) noexcept {
  return DeadlineAfter(timeout, std::chrono::steady_clock::now());
}

class Receiver {
 public:
  struct Config {
    std::int32_t topic_id = 0;       // frames of other topics are refused; 0 accepts every topic
    std::uint16_t num_frames = 0;    // most frames a sample may have; must not be 0
    bool checksum_force_ignore = false;
    std::uint64_t buf_packets = 0;   // sample handles the caller may hold at once; 0 means 4
    std::uint64_t samples_in_progress = 4;  // samples assembled at once (0 means 1)
    std::uint64_t spare_payloads = 1;       // spare sample buffers besides the caller's
    std::uint64_t spare_payload_size = 0;   // bytes of each; 0: the size of the first receive's buffer
    // A sample in progress that got no frame for this long is given up; must be above 0.
    std::chrono::nanoseconds give_up_after = std::chrono::seconds(1);
  };
  using Packet = ::fenwa::v1::Packet;
  using PacketDeleter = ::fenwa::v1::PacketDeleter;
  using PacketPtr = ::fenwa::v1::PacketPtr;

  // One checked frame, valid until the next ReceiveFrame. A frame received with a lander may have
  // landed: its last bytes are then already in their place, `landed`, and not in `datagram`.
  struct Frame {
    wire::QuilpHeader header;
    std::span<const std::byte> datagram;  // the whole datagram (header first), or its head
    std::span<const std::byte> payload;   // the bytes after the quilp header, up to the landed ones
    std::span<const std::byte> landed;    // the payload's rest, in the place predicted for it
  };

  // Throws std::runtime_error when num_frames is 0 or give_up_after not above 0. A null memory
  // resource means the default one.
  Receiver(const Config& config, RxSocket& socket, std::pmr::memory_resource* mr);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Receives one sample into buffer, which it must fill exactly. On success the handle of the first
  // frame (Packet::SampleId, Timestamp, Size) and no error; otherwise an error and no handle.
  std::pair<std::error_code, PacketPtr> ReceiveSample(std::span<std::byte> buffer,
                                                      std::chrono::nanoseconds timeout) noexcept;

  // Building block of the brox receiver: the next frame whose quilp header passed the checks (size,
  // magic, version, length, checksum, topic, frame count at most maxFrames when that is not 0). A
  // frame put back is returned first. Failed checks are counted and returned. With a lander, the
  // frames' data may be received straight into the places it predicts (RxSocket).
  std::error_code ReceiveFrame(Frame& frame, Deadline deadline, std::uint16_t maxFrames,
                               Lander* lander = nullptr) noexcept;
  // Hands the frame last returned by ReceiveFrame out again on the next call.
  void PutBack() noexcept { m_putBack = true; }
  // The clock reading the last ReceiveFrame took before it received: every datagram received before
  // that call had come by then.
  Deadline LastReading() const noexcept { return m_readAt; }

  const Config& GetConfig() const noexcept { return m_config; }
  const RxCounters& Counters() const noexcept { return m_counters; }
  void Count(RxErrc e) noexcept { m_counters.Add(e); }
  // Samples dropped by this receiver (incomplete, condemned or abandoned).
  std::size_t DroppedSamples() const noexcept;
  // Frames that arrived after their sample was handed out or dropped, and were ignored.
  std::size_t IgnoredFrames() const noexcept { return m_ignored; }
  // Samples given up whose kSampleIncomplete the next receive calls return before anything else.
  std::size_t UnreportedSamples() const noexcept;

 private:
  Config m_config;
  RxSocket& m_socket;
  PacketPool m_pool;
  RxCounters m_counters;
  std::size_t m_ignored = 0;

  Frame m_last;  // the last frame returned by ReceiveFrame
  bool m_putBack = false;
  Deadline m_readAt{};  // the clock reading of the last ReceiveFrame, before it received

  // The samples in progress of ReceiveSample.
  std::unique_ptr<detail::SampleAssembly> m_assembly;
};

class Sender {
 public:
  struct Config {
    std::int32_t topic_id = 0;
    std::uint16_t component_id = 0;
    std::uint16_t num_frames = 0;   // frames per sample; must not be 0
    bool checksum_enable = false;   // CRC-32 in every frame
    std::uint64_t sample_size = 0;  // largest sample SendSample accepts; 0: no limit
    std::uint64_t niovs = 0;        // most pieces a SendPacket list may have; 0 means 8
    // Time stamp of samples sent without one; empty: hirlo::Hirlo::now.
    std::function<hirlo::Hirlo::time_point()> clock;
  };

  // Throws std::runtime_error when num_frames is 0. A null memory resource means the default one.
  Sender(const Config& config, TxSocket& socket, std::pmr::memory_resource* mr);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The id of the next sample; also starts a new frame sequence for SendPacket.
  void SetSampleId(std::uint32_t id) noexcept;
  std::uint32_t SampleId() const noexcept { return m_sampleId; }

  // Sends one whole sample cut into num_frames frames of equal size (the last one the rest), then
  // moves on to the next sample id. Returns 0, ECONNREFUSED (nobody listens: counts as sent, every
  // frame was still tried), std::errc::message_size (a frame or the sample too large) or the socket's
  // error, which ends the sample.
  std::error_code SendSample(std::span<const std::byte> payload, std::optional<hirlo::Hirlo::time_point> time = {},
                             std::optional<std::uint16_t> userValue = {}) noexcept;

  // Sends the next frame of the current sample, gathered from the pieces; its offset is the bytes
  // sent in the sample so far. After num_frames frames the next sample id begins.
  std::error_code SendPacket(TxIovs pieces, hirlo::Hirlo::time_point time, std::uint16_t userValue) noexcept;

  hirlo::Hirlo::time_point Now() const;
  const Config& GetConfig() const noexcept { return m_config; }

 private:
  std::error_code SendFrame(TxIovs pieces, std::size_t length, hirlo::Hirlo::time_point time,
                            std::uint16_t userValue) noexcept;

  Config m_config;
  TxSocket& m_socket;
  std::size_t m_maxPieces;
  std::pmr::vector<::iovec> m_iovs;
  std::array<std::byte, wire::kQuilpHeaderSize> m_header{};
  std::uint32_t m_sampleId = 0;
  std::uint16_t m_frameIndex = 0;
  std::uint32_t m_offset = 0;
};

}  // namespace fenwa::v1::quilp
