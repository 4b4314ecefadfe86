// brox: a sample sent as one quilp frame sequence of a leader, payload packets and a trailer.
//   - Leader (frame 0): status byte (0 good), flags (source, byte order), data unit size, the data
//     size in data units, the packet count (leader and trailer included), the leading padding of the
//     payload packets and the leader's extended information.
//   - Payload packets (frames 1 .. count-2): each carries the data units from its 1-based data offset
//     on; a sample of N units over P packets puts Q = ceil(N / (P - 2)) units in each, the last the
//     rest.
//   - Trailer (last frame): status, data size again and the trailer's extended information.
// The sample id and time stamp are those of the quilp header of every packet. docs/wire-formats.md.
//
// Byte order: with endianness 0 the data units travel big-endian and the sender and the receiver
// convert them from and to host order; with 8 they travel little-endian (host order here).
//
// Receiver::ReceiveSample assembles a whole sample into the caller's three buffers; the payload
// buffer must be exactly the sample's data (ReceiveSampleUpTo: at most, for samples of varying
// size), extended information must have the configured sizes. Packets are placed by their data
// offsets, so a reordered sample is assembled whole. Several samples are assembled at once, each
// keyed by its packets' sample id, time stamp, topic and frame count, with the quilp receiver's
// rules (quilp.hpp): a packet of another sample, before, between or after the packets of a sample,
// starts a sample of its own; the first to complete is handed out; once a sample was handed out, the
// samples that continue its sender's stream (after the last one handed out or the newest one begun,
// so that the stream is followed through a stretch of samples that lose packets) keep their place
// and their buffer against packets of other samples, however many come, while the stream hands out
// a whole sample within every give_up_after (a sender whose samples never complete loses it to one
// whose samples do); a sample that cannot complete is given up when a later sample of
// its sender is handed out, or once it got no packet for Config::give_up_after
// (RxErrc::kSampleIncomplete, one call each). A sample's data go into the caller's payload buffer
// (a sample of the stream takes it at its leader), or, while another sample holds that, into a spare
// buffer of the receiver (copied into the caller's buffer when it completes). Once a sample's
// leader and data are in, its
// next payload packets are received straight into their places where the socket can (UdpRxSocket's
// landing; the packets of equal size that a sender following the rule above sends, in order); other
// packets are copied. Either way the payload buffer holds bytes of unfinished samples until a
// sample is complete. A call with another payload buffer than the last gives up the sample that had
// data in the old one.
// The Receive*Packet operations take one packet of the named kind each (RxErrc::kUnexpectedPacket
// for another kind: receive again), for callers that assemble samples themselves. A leader taken so
// begins the sample in progress of these operations, keyed like the samples above; its trailer ends
// it, DropSample gives it up and a later leader replaces it (counted dropped). While it is in
// progress, a payload or trailer receive that meets a packet of another sample (a new leader,
// another sender's packet with the same id) drops the sample, keeps the packet for the next call and
// returns RxErrc::kSampleIncomplete: these operations keep one sample at a time, so a caller that must
// keep a frame against stray packets takes whole samples (ReceiveSample, ReceiveSampleUpTo), as every
// input of the library does. Both ways of receiving ignore the packets of the last samples handed
// out, ended or dropped (IgnoredFrames): a repeated or late sample is never received again.
//
// Threads: each object is used by one thread. Hot path: no allocation after construction (the spare
// buffers are allocated with it when Config::spare_payload_size is given, else by the first receive).
#pragma once

#include "fenwa/iovs.hpp"
#include "fenwa/packet.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/rxErrc.hpp"
#include "hirlo/hirlo.hpp"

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

namespace fenwa::v1::brox {

inline constexpr std::uint8_t kBigEndian = 0;
inline constexpr std::uint8_t kLittleEndian = 8;
inline constexpr std::uint8_t kSourceReal = 0;
inline constexpr std::uint8_t kSourceSimulated = 16;

class Receiver : private Lander {
 public:
  struct Config {
    std::uint8_t endianness = kBigEndian;  // kBigEndian or kLittleEndian: the stream's byte order
    std::uint8_t leader_extended_info_size = 0;
    std::uint8_t trailer_extended_info_size = 0;
    std::uint8_t leading_padding_size = 0;
    std::uint8_t data_unit_size = 0;  // bytes; 0 accepts the size the leader gives
    std::uint64_t buf_samples = 0;    // samples the caller may hold at once; 0 means 1
    std::uint64_t samples_in_progress = 4;  // samples assembled at once (0 means 1)
    std::uint64_t spare_payloads = 1;       // spare payload buffers besides the caller's
    std::uint64_t spare_payload_size = 0;   // bytes of each; 0: the size of the first receive's buffer
    // A sample in progress that got no packet for this long is given up; must be above 0.
    std::chrono::nanoseconds give_up_after = std::chrono::seconds(1);
  };
  using Packet = ::fenwa::v1::Packet;
  using PacketDeleter = ::fenwa::v1::PacketDeleter;
  using PacketPtr = ::fenwa::v1::PacketPtr;
  using QuilpReceiverPtr = std::unique_ptr<quilp::Receiver, std::function<void(quilp::Receiver*)>>;

  struct Sample {
    PacketPtr leader;
    PacketPtr trailer;
  };

  // Takes ownership of the quilp receiver; throws std::runtime_error when it is empty or give_up_after
  // is not above 0. A null memory resource means the default one.
  Receiver(const Config& config, QuilpReceiverPtr quilp, std::pmr::memory_resource* mr);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  std::pair<std::error_code, Sample> ReceiveSample(std::span<std::byte> leaderExtendedInfo, std::span<std::byte> payload,
                                                   std::span<std::byte> trailerExtendedInfo,
                                                   std::chrono::nanoseconds timeout) noexcept;
  // The same for samples of up to payload.size() bytes: the data fill the start of the buffer, and
  // the leader's DataSize gives their units.
  std::pair<std::error_code, Sample> ReceiveSampleUpTo(std::span<std::byte> leaderExtendedInfo,
                                                       std::span<std::byte> payload,
                                                       std::span<std::byte> trailerExtendedInfo,
                                                       std::chrono::nanoseconds timeout) noexcept;

  // One packet of the named kind, its bytes scattered into the list: a leader's or trailer's
  // extended information (std::errc::message_size when the list is too small for it), or a payload
  // packet's data, which must fill the list exactly (message_size when larger, RxErrc::kSizeMismatch
  // when smaller). Data units are converted to host order as configured. A payload receive with a
  // lander lets the socket receive this and the next packets straight where the lander predicts
  // (udpSocket.hpp); a packet that landed where the list has it is not copied.
  std::pair<std::error_code, PacketPtr> ReceiveLeaderPacket(RxIovs iovs, std::chrono::nanoseconds timeout) noexcept;
  std::pair<std::error_code, PacketPtr> ReceivePayloadPacket(RxIovs iovs, std::chrono::nanoseconds timeout,
                                                             Lander* lander = nullptr) noexcept;
  std::pair<std::error_code, PacketPtr> ReceiveTrailerPacket(RxIovs iovs, std::chrono::nanoseconds timeout) noexcept;
  // Gives up the sample in progress of the packet operations (see above), if any: counted dropped,
  // its later packets ignored.
  void DropSample() noexcept;

  const Config& GetConfig() const noexcept { return m_config; }
  quilp::Receiver& Quilp() noexcept { return *m_quilp; }
  // Dropped input of the quilp and brox layers together.
  const RxCounters& Counters() const noexcept { return m_quilp->Counters(); }
  std::size_t DroppedSamples() const noexcept;
  std::size_t IgnoredFrames() const noexcept { return m_ignored; }
  // Samples given up whose kSampleIncomplete the next receive calls return before anything else.
  std::size_t UnreportedSamples() const noexcept;

 private:
  // The sample in progress of the packet operations: what every packet of it carries.
  struct PacketSample {
    bool active = false;
    SampleIdentity id;
    bool Holds(const wire::QuilpHeader& h) const noexcept { return SampleIdentity::Of(h) == id; }
  };
  struct Target {
    std::span<std::byte> leader, payload, trailer;
    bool upTo = false;  // the payload buffer is the most a sample may carry
  };
  using Slot = detail::SampleSlot;
  std::pair<std::error_code, Sample> Receive(const Target& target, std::chrono::nanoseconds timeout) noexcept;
  std::pair<std::error_code, PacketPtr> ReceiveOne(std::uint8_t kind, RxIovs iovs, std::chrono::nanoseconds timeout,
                                                   Lander* lander = nullptr) noexcept;
  std::error_code CheckFormat(const wire::BroxHeader& b) const noexcept;
  std::error_code Place(Slot& s, const quilp::Receiver::Frame& f, const wire::BroxHeader& b) noexcept;
  std::pair<std::error_code, Sample> Complete(Slot& s, quilp::Deadline now) noexcept;
  // A frame of a sample handed out, ended or dropped lately (late or repeated): counted as ignored.
  bool IgnoredAsDone(const wire::QuilpHeader& h) noexcept;
  std::error_code Fail(RxErrc e) noexcept;  // counted; the sample goes on
  // Lander: the next payload packets of the sample last placed, in order, at their places.
  Landing Predict(std::size_t k) noexcept override;
  bool Belongs(std::size_t k, std::span<const std::byte> head, std::span<const std::byte> landed) noexcept override;

  static constexpr std::size_t kMaxPredicted = 64;

  Config m_config;
  QuilpReceiverPtr m_quilp;
  PacketPool m_pool;
  std::size_t m_dropped = 0;  // samples of the packet operations dropped
  std::size_t m_ignored = 0;
  bool m_swap = false;  // data units change byte order between wire and host

  // The samples in progress of ReceiveSample(UpTo), and the samples lately dealt with by either way.
  std::unique_ptr<detail::SampleAssembly> m_assembly;
  Target m_target;                // of the last receive call
  std::uint64_t m_placing = 0;    // the sample that placed the last data (serial), whose next packets land
  std::uint64_t m_landedSerial = 0;  // the sample the landings of the last receive call were for
  std::size_t m_landedStore = static_cast<std::size_t>(-1);  // and its store then
  std::uint16_t m_cursor = 1;     // the next frame to predict a landing for
  std::array<std::uint16_t, kMaxPredicted> m_predicted{};  // frame index of each landing
  PacketSample m_packetSample;  // of the packet operations; apart from the ReceiveSample one above
};

// The payload packet a lander predicts at a place: of the sample `key` with `frameCount` frames (and
// of `topic`, when given), frame `frameIndex`, carrying data units of `unitSize` bytes from unit
// `dataOffset` (counted from 1) after `padding` bytes.
struct ExpectedPayload {
  SampleKey key;
  std::optional<std::int32_t> topic;
  std::uint16_t frameCount = 0;
  std::uint16_t frameIndex = 0;
  std::uint8_t padding = 0;
  std::uint8_t unitSize = 0;
  std::uint64_t dataOffset = 0;
};
// Whether a datagram that landed in place, its head and the bytes that landed (Lander::Belongs), is
// that packet, carrying exactly the landed bytes.
bool IsExpectedPayload(std::span<const std::byte> head, std::span<const std::byte> landed,
                       const ExpectedPayload& expected) noexcept;

class Sender {
 public:
  struct Config {
    std::uint8_t source = kSourceReal;      // kSourceReal or kSourceSimulated, shown in the leader
    std::uint8_t endianness = kBigEndian;   // byte order of the data units on the wire
    std::uint8_t leader_extended_info_size = 0;
    std::uint8_t trailer_extended_info_size = 0;
    std::uint32_t frame_size = 0;           // data units of a sample's payload; must not be 0
    std::uint8_t leading_padding_size = 0;  // zero bytes before the data of each payload packet
    std::uint64_t data_unit_size = 0;       // bytes per data unit; 0: payload bytes / frame_size
    std::uint64_t max_packet_data = 0;      // most data bytes per payload packet; 0: what a datagram holds
  };

  // Sends through the quilp sender (not owned), whose num_frames is the packet count of a sample.
  // Throws std::runtime_error when frame_size is 0 or num_frames below 2.
  Sender(const Config& config, quilp::Sender& quilp);
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  void SetSampleId(std::uint32_t id) noexcept { m_sampleId = id; }
  std::uint32_t SampleId() const noexcept { return m_sampleId; }

  // Sends leader, payload packets and trailer, then moves on to the next sample id. The extended
  // information must have the configured sizes and the payload frame_size data units
  // (std::errc::invalid_argument otherwise, nothing sent); a payload packet that would not fit a
  // datagram or max_packet_data gives std::errc::message_size. Send results as quilp::Sender.
  std::error_code SendSample(std::span<const std::byte> leaderExtendedInfo, std::span<const std::byte> payload,
                             std::span<const std::byte> trailerExtendedInfo,
                             std::optional<hirlo::Hirlo::time_point> time = {},
                             std::optional<std::uint16_t> userValue = {},
                             std::optional<std::uint8_t> status = {}) noexcept;

  const Config& GetConfig() const noexcept { return m_config; }

 private:
  Config m_config;
  quilp::Sender& m_quilp;
  std::vector<std::byte> m_scratch;  // big-endian data of one payload packet
  std::uint32_t m_sampleId = 0;
};

}  // namespace fenwa::v1::brox
