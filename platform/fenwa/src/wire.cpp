/*
 * Converts Quilp and Brox headers between structs and big-endian bytes, and computes the CRC-32
 * that can protect a Quilp datagram. Decoding checks the size before reading any field and reports
 * a bad header through an RxErrc code. The encoders check nothing and rely on the caller for a
 * large enough buffer. The Quilp checksum is taken over encoded bytes, so a sender has to encode
 * the other header fields before computing it.
 */
#include "fenwa/wire.hpp"

#include <array>

namespace fenwa::v1::wire {
namespace {

// Builds the table for the common reflected CRC-32 at compile time, running each byte value
// through eight single-bit steps. For 128, seven shifts leave 1 and the eighth step yields
// 0xEDB88320.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = MakeCrcTable();

std::error_code Err(RxErrc e) noexcept { return make_error_code(e); }

}  // namespace

// Start with 0 and pass each result into the next call. The inversion on entry undoes the one on
// exit, so checksumming two pieces in turn gives the same value as checksumming them joined.
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::byte> bytes) noexcept {
  crc = ~crc;
  for (std::byte b : bytes) crc = kCrcTable[(crc ^ std::to_integer<std::uint32_t>(b)) & 0xffu] ^ (crc >> 8);
  return ~crc;
}

void EncodeQuilpHeader(const QuilpHeader& h, std::byte* out) noexcept {
  StoreBe16(out + kOffMagic, kQuilpMagic);
  out[kOffVersion] = std::byte{kQuilpVersion};
  out[kOffFlags] = std::byte{h.has_checksum ? kQuilpFlagChecksum : std::uint8_t{0}};
  StoreBe32(out + kOffTopic, static_cast<std::uint32_t>(h.topic_id));
  StoreBe16(out + kOffComponent, h.component_id);
  StoreBe16(out + kOffUserValue, h.user_value);
  StoreBe16(out + kOffFrameIndex, h.frame_index);
  StoreBe16(out + kOffFrameCount, h.frame_count);
  StoreBe32(out + kOffSampleId, h.sample_id);
  h.time.ToBytes(out + kOffTime);
  StoreBe32(out + kOffPayloadOffset, h.payload_offset);
  StoreBe32(out + kOffPayloadLength, h.payload_length);
  // The checksum is the caller's to supply; without the flag the field is written as 0 whatever
  // h.checksum holds.
  StoreBe32(out + kOffChecksum, h.has_checksum ? h.checksum : 0u);
}

// Covers the header bytes before the checksum field, flags included, so has_checksum must already
// be encoded as it will be sent. How the payload is split into pieces doesn't affect the result.
std::uint32_t QuilpChecksum(const std::byte* header, std::span<const std::span<const std::byte>> payload) noexcept {
  std::uint32_t crc = Crc32(0, {header, kOffChecksum});
  for (const auto& piece : payload) crc = Crc32(crc, piece);
  return crc;
}

std::error_code DecodeQuilpHeader(std::span<const std::byte> d, QuilpHeader& h, bool verifyChecksum) noexcept {
  return DecodeQuilpHeader(d, {}, h, verifyChecksum);
}

// Accepts a datagram in two parts, as a scattered receive leaves it: d must hold the entire
// header, and the payload may continue in rest. Fields are stored before the later checks, so
// after an error h may be partly or fully overwritten and shouldn't be used.
std::error_code DecodeQuilpHeader(std::span<const std::byte> d, std::span<const std::byte> rest, QuilpHeader& h,
                                  bool verifyChecksum) noexcept {
  if (d.size() < kQuilpHeaderSize || LoadBe16(&d[kOffMagic]) != kQuilpMagic ||
      std::to_integer<std::uint8_t>(d[kOffVersion]) != kQuilpVersion) {
    return Err(RxErrc::kNotQuilp);
  }
  const auto flags = std::to_integer<std::uint8_t>(d[kOffFlags]);
  h.has_checksum = (flags & kQuilpFlagChecksum) != 0;
  h.topic_id = static_cast<std::int32_t>(LoadBe32(&d[kOffTopic]));
  h.component_id = LoadBe16(&d[kOffComponent]);
  h.user_value = LoadBe16(&d[kOffUserValue]);
  h.frame_index = LoadBe16(&d[kOffFrameIndex]);
  h.frame_count = LoadBe16(&d[kOffFrameCount]);
  h.sample_id = LoadBe32(&d[kOffSampleId]);
  h.time = hirlo::detail::TransportTimepoint::FromBytes(&d[kOffTime]);
  h.payload_offset = LoadBe32(&d[kOffPayloadOffset]);
  h.payload_length = LoadBe32(&d[kOffPayloadLength]);
  h.checksum = LoadBe32(&d[kOffChecksum]);
  // Both parts count: with 12 bytes after the header in d and 1000 in rest, the field must say
  // 1012. The subtraction can't wrap, as d's size was checked above.
  if (h.payload_length != d.size() - kQuilpHeaderSize + rest.size()) return Err(RxErrc::kLengthMismatch);
  // The index counts from 0, so a frame_count of 4 allows 0 to 3.
  if (h.frame_count == 0 || h.frame_index >= h.frame_count) return Err(RxErrc::kFrameCount);
  if (h.has_checksum && verifyChecksum) {
    const std::span<const std::byte> payload[2] = {d.subspan(kQuilpHeaderSize), rest};
    if (QuilpChecksum(d.data(), payload) != h.checksum) return Err(RxErrc::kChecksum);
  }
  return {};
}

// Writes 12 bytes whose meaning depends on the kind: byte 1 is the status in a leader or trailer
// but the padding in a payload header. Any kind other than leader and payload gets the trailer
// layout.
void EncodeBroxHeader(const BroxHeader& h, std::byte* out) noexcept {
  out[0] = std::byte{h.kind};
  switch (h.kind) {
    case kBroxLeader:
      out[1] = std::byte{h.status};
      out[2] = std::byte{h.flags};
      out[3] = std::byte{h.data_unit_size};
      StoreBe32(out + 4, h.data_size);
      StoreBe16(out + 8, h.packet_count);
      out[10] = std::byte{h.ext_size};
      out[11] = std::byte{h.padding};
      break;
    case kBroxPayload:
      out[1] = std::byte{h.padding};
      out[2] = std::byte{h.flags};
      out[3] = std::byte{h.data_unit_size};
      StoreBe32(out + 4, h.data_offset);
      StoreBe32(out + 8, h.data_units);
      break;
    default:  // trailer
      out[1] = std::byte{h.status};
      out[2] = std::byte{h.flags};
      out[3] = std::byte{h.ext_size};
      StoreBe32(out + 4, h.data_size);
      StoreBe32(out + 8, 0);
      break;
  }
}

std::error_code DecodeBroxHeader(std::span<const std::byte> p, BroxHeader& h) noexcept {
  if (p.size() < kBroxHeaderSize) return Err(RxErrc::kMalformedBrox);
  // Clears what an earlier packet left, so fields that this kind doesn't carry hold their
  // defaults.
  h = BroxHeader{};
  h.kind = std::to_integer<std::uint8_t>(p[0]);
  h.flags = std::to_integer<std::uint8_t>(p[2]);
  switch (h.kind) {
    case kBroxLeader:
      h.status = std::to_integer<std::uint8_t>(p[1]);
      h.data_unit_size = std::to_integer<std::uint8_t>(p[3]);
      h.data_size = LoadBe32(&p[4]);
      h.packet_count = LoadBe16(&p[8]);
      h.ext_size = std::to_integer<std::uint8_t>(p[10]);
      h.padding = std::to_integer<std::uint8_t>(p[11]);
      return {};
    case kBroxPayload:
      h.padding = std::to_integer<std::uint8_t>(p[1]);
      h.data_unit_size = std::to_integer<std::uint8_t>(p[3]);
      h.data_offset = LoadBe32(&p[4]);
      h.data_units = LoadBe32(&p[8]);
      return {};
    case kBroxTrailer:
      h.status = std::to_integer<std::uint8_t>(p[1]);
      h.ext_size = std::to_integer<std::uint8_t>(p[3]);
      h.data_size = LoadBe32(&p[4]);
      return {};
    // Unlike the encoder, refuses an unknown kind instead of treating it as a trailer.
    default:
      return Err(RxErrc::kMalformedBrox);
  }
}

}  // namespace fenwa::v1::wire
