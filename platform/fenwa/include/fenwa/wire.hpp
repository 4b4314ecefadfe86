// The bytes of quilp and brox packets: layout constants, header encoding and decoding, checksum.
// docs/wire-formats.md holds the same layout as byte tables; the two change together.
//
// A quilp packet is one UDP datagram: a 40-byte quilp header followed by the frame's payload. A brox
// packet is a quilp packet whose payload starts with a 12-byte brox header (leader, payload or
// trailer). Multi-byte header fields are big-endian.
//
// Threads: pure functions. Decoding reads only the bytes it is given and never trusts a length
// field beyond them.
#pragma once

#include "fenwa/rxErrc.hpp"
#include "hirlo/hirlo.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace fenwa::v1::wire {

// Largest UDP payload of an IPv4 datagram.
inline constexpr std::size_t kMaxDatagram = 65507;

// ---- quilp header ----
inline constexpr std::size_t kQuilpHeaderSize = 40;
inline constexpr std::uint16_t kQuilpMagic = 0x514C;  // "QL"
inline constexpr std::uint8_t kQuilpVersion = 1;
inline constexpr std::uint8_t kQuilpFlagChecksum = 0x01;

inline constexpr std::size_t kOffMagic = 0;           // uint16
inline constexpr std::size_t kOffVersion = 2;         // uint8
inline constexpr std::size_t kOffFlags = 3;           // uint8
inline constexpr std::size_t kOffTopic = 4;           // int32
inline constexpr std::size_t kOffComponent = 8;       // uint16
inline constexpr std::size_t kOffUserValue = 10;      // uint16
inline constexpr std::size_t kOffFrameIndex = 12;     // uint16, 0-based
inline constexpr std::size_t kOffFrameCount = 14;     // uint16
inline constexpr std::size_t kOffSampleId = 16;       // uint32
inline constexpr std::size_t kOffTime = 20;           // 8 bytes, hirlo transport time point
inline constexpr std::size_t kOffPayloadOffset = 28;  // uint32, bytes into the sample
inline constexpr std::size_t kOffPayloadLength = 32;  // uint32, bytes after the header
inline constexpr std::size_t kOffChecksum = 36;       // uint32, CRC-32 or 0

struct QuilpHeader {
  std::int32_t topic_id = 0;
  std::uint16_t component_id = 0;
  std::uint16_t user_value = 0;
  std::uint16_t frame_index = 0;
  std::uint16_t frame_count = 0;
  std::uint32_t sample_id = 0;
  hirlo::detail::TransportTimepoint time;
  std::uint32_t payload_offset = 0;
  std::uint32_t payload_length = 0;
  bool has_checksum = false;
  std::uint32_t checksum = 0;
};

// ---- brox header (follows the quilp header) ----
inline constexpr std::size_t kBroxHeaderSize = 12;
inline constexpr std::uint8_t kBroxLeader = 1;
inline constexpr std::uint8_t kBroxPayload = 2;
inline constexpr std::uint8_t kBroxTrailer = 3;
// Flags byte: the sender's source and endianness settings are these bits.
inline constexpr std::uint8_t kBroxFlagSimulated = 0x10;     // source setting 16
inline constexpr std::uint8_t kBroxFlagLittleEndian = 0x08;  // endianness setting 8 (0: big-endian)

struct BroxHeader {
  std::uint8_t kind = 0;
  std::uint8_t status = 0;          // leader, trailer
  std::uint8_t flags = 0;
  std::uint8_t data_unit_size = 0;  // leader, payload
  std::uint32_t data_size = 0;      // leader, trailer: data units of the sample
  std::uint16_t packet_count = 0;   // leader: all packets of the sample, leader and trailer included
  std::uint8_t ext_size = 0;        // leader, trailer: extended information bytes
  std::uint8_t padding = 0;         // leader, payload: leading padding bytes of each payload packet
  std::uint32_t data_offset = 0;    // payload: first data unit, counted from 1
  std::uint32_t data_units = 0;     // payload: data units carried
};

// ---- byte helpers ----
inline std::uint16_t LoadBe16(const std::byte* p) noexcept {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(p[0]) << 8) | std::to_integer<unsigned>(p[1]));
}
inline std::uint32_t LoadBe32(const std::byte* p) noexcept {
  return (std::to_integer<std::uint32_t>(p[0]) << 24) | (std::to_integer<std::uint32_t>(p[1]) << 16) |
         (std::to_integer<std::uint32_t>(p[2]) << 8) | std::to_integer<std::uint32_t>(p[3]);
}
inline void StoreBe16(std::byte* p, std::uint16_t v) noexcept {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xff);
}
inline void StoreBe32(std::byte* p, std::uint32_t v) noexcept {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte((v >> 16) & 0xff);
  p[2] = std::byte((v >> 8) & 0xff);
  p[3] = std::byte(v & 0xff);
}

// CRC-32 (the common reflected polynomial 0xEDB88320), continued from crc; start with 0.
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::byte> bytes) noexcept;

// Writes the 40 header bytes; the checksum field gets h.checksum (0 unless has_checksum).
void EncodeQuilpHeader(const QuilpHeader& h, std::byte* out) noexcept;

// Decodes and checks the quilp header of a datagram: size, magic, version, payload length equal to
// the datagram's rest, frame count not 0 and index below it, checksum when flagged and verify is
// true. Returns 0 (no error) or the RxErrc value of the first failed check.
std::error_code DecodeQuilpHeader(std::span<const std::byte> datagram, QuilpHeader& out, bool verifyChecksum) noexcept;
// The same for a datagram in two pieces, `head` (which holds the whole quilp header, else kNotQuilp)
// followed by `rest`.
std::error_code DecodeQuilpHeader(std::span<const std::byte> head, std::span<const std::byte> rest, QuilpHeader& out,
                                  bool verifyChecksum) noexcept;

// The checksum a sender puts into bytes 36-39: CRC-32 over header bytes 0-35, then the payload.
std::uint32_t QuilpChecksum(const std::byte* header, std::span<const std::span<const std::byte>> payload) noexcept;

void EncodeBroxHeader(const BroxHeader& h, std::byte* out) noexcept;
// Decodes the 12 bytes at the start of a quilp payload; checks only that they are there and that the
// kind is known (kMalformedBrox otherwise).
std::error_code DecodeBroxHeader(std::span<const std::byte> quilpPayload, BroxHeader& out) noexcept;

}  // namespace fenwa::v1::wire
