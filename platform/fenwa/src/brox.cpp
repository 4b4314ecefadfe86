#include "fenwa/brox.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace fenwa::v1::brox {
namespace {

constexpr std::size_t kQ = wire::kQuilpHeaderSize;
constexpr std::size_t kB = wire::kBroxHeaderSize;
constexpr std::size_t kHeaders = kQ + kB;

std::pmr::memory_resource* OrDefault(std::pmr::memory_resource* mr) {
  return mr != nullptr ? mr : std::pmr::get_default_resource();
}

// Copies n bytes made of units of u bytes, reversing the bytes of each unit when swap is set.
void CopyUnits(std::byte* dst, const std::byte* src, std::size_t n, std::size_t u, bool swap) noexcept {
  if (n == 0) return;
  if (!swap || u <= 1) {
    std::memcpy(dst, src, n);
    return;
  }
  switch (u) {
    case 2:
      for (std::size_t i = 0; i + 2 <= n; i += 2) {
        std::uint16_t v;
        std::memcpy(&v, src + i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(dst + i, &v, 2);
      }
      return;
    case 4:
      for (std::size_t i = 0; i + 4 <= n; i += 4) {
        std::uint32_t v;
        std::memcpy(&v, src + i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(dst + i, &v, 4);
      }
      return;
    case 8:
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v;
        std::memcpy(&v, src + i, 8);
        v = __builtin_bswap64(v);
        std::memcpy(dst + i, &v, 8);
      }
      return;
    default:
      for (std::size_t i = 0; i + u <= n; i += u) {
        for (std::size_t k = 0; k < u; ++k) dst[i + k] = src[i + u - 1 - k];
      }
  }
}

// Reverses the bytes of each unit of u bytes in place.
void SwapUnitsInPlace(std::byte* p, std::size_t n, std::size_t u) noexcept {
  if (u <= 1) return;
  if (u == 2 || u == 4 || u == 8) {
    CopyUnits(p, p, n, u, true);  // each unit is loaded before it is stored
    return;
  }
  for (std::size_t i = 0; i + u <= n; i += u) std::reverse(p + i, p + i + u);
}

// The same into a scatter list that holds at least n bytes; units may straddle pieces.
void ScatterUnits(RxIovs iovs, const std::byte* src, std::size_t n, std::size_t u, bool swap) noexcept {
  std::size_t j = 0;
  for (const auto& piece : iovs) {
    if (j >= n) break;
    const std::size_t take = std::min(piece.size(), n - j);
    if (!swap || u <= 1) {
      if (take != 0) std::memcpy(piece.data(), src + j, take);
    } else {
      for (std::size_t k = 0; k < take; ++k) {
        const std::size_t at = j + k;
        piece[k] = src[(at / u) * u + (u - 1 - at % u)];
      }
    }
    j += take;
  }
}

}  // namespace

// ---------------------------------------------------------------- Receiver

Receiver::Receiver(const Config& config, QuilpReceiverPtr quilp, std::pmr::memory_resource* mr)
    : m_config(config),
      m_quilp(std::move(quilp)),
      m_pool(2 * std::max<std::uint64_t>(config.buf_samples, 1) + 1, OrDefault(mr)),
      m_seen(OrDefault(mr)),
      m_offsets(OrDefault(mr)),
      m_units(OrDefault(mr)) {
  if (!m_quilp) throw std::runtime_error("brox::Receiver: no quilp receiver");
  const std::size_t frames = m_quilp->GetConfig().num_frames;
  m_seen.resize(frames);
  m_offsets.resize(frames);
  m_units.resize(frames);
  const bool wireBigEndian = config.endianness == kBigEndian;
  m_swap = wireBigEndian == (std::endian::native == std::endian::little);
}

std::error_code Receiver::Fail(RxErrc e) noexcept {
  m_quilp->Count(e);
  return make_error_code(e);
}

void Receiver::Drop() noexcept {
  if (m_active) {
    ++m_dropped;
    m_done.Add(m_key);
  }
  m_active = false;
}

bool Receiver::IgnoredAsDone(const wire::QuilpHeader& h) noexcept {
  if (!m_done.Contains(Key{h.sample_id, h.time})) return false;
  ++m_ignored;
  return true;
}

std::error_code Receiver::Condemn(RxErrc e) noexcept {
  Drop();
  return Fail(e);
}

bool Receiver::SameTarget(const Target& t) const noexcept {
  auto same = [](std::span<std::byte> a, std::span<std::byte> b) { return a.data() == b.data() && a.size() == b.size(); };
  return same(t.leader, m_target.leader) && same(t.payload, m_target.payload) && same(t.trailer, m_target.trailer);
}

std::error_code Receiver::CheckFormat(const wire::BroxHeader& b) const noexcept {
  const bool littleEndian = (b.flags & wire::kBroxFlagLittleEndian) != 0;
  if (littleEndian != (m_config.endianness != kBigEndian)) return make_error_code(RxErrc::kFormatMismatch);
  if (b.kind == wire::kBroxTrailer) return {};
  if (b.data_unit_size == 0) return make_error_code(RxErrc::kMalformedBrox);
  if ((m_config.data_unit_size != 0 && b.data_unit_size != m_config.data_unit_size) ||
      b.padding != m_config.leading_padding_size) {
    return make_error_code(RxErrc::kFormatMismatch);
  }
  return {};
}

std::error_code Receiver::Place(const quilp::Receiver::Frame& f, const wire::BroxHeader& b, const Target& t) noexcept {
  const std::uint16_t i = f.header.frame_index;
  const std::uint16_t last = static_cast<std::uint16_t>(m_frameCount - 1);
  const std::uint8_t wanted = i == 0 ? wire::kBroxLeader : i == last ? wire::kBroxTrailer : wire::kBroxPayload;
  if (m_frameCount < 2 || b.kind != wanted) return Fail(RxErrc::kMalformedBrox);
  if (auto e = CheckFormat(b)) return Condemn(static_cast<RxErrc>(e.value()));
  if (b.kind != wire::kBroxTrailer && m_unitSize != 0 && b.data_unit_size != m_unitSize) {
    return Fail(RxErrc::kMalformedBrox);
  }

  switch (b.kind) {
    case wire::kBroxLeader: {
      if (f.payload.size() != kB + b.ext_size || b.packet_count != m_frameCount) return Fail(RxErrc::kMalformedBrox);
      if (b.ext_size != m_config.leader_extended_info_size || b.ext_size > t.leader.size()) {
        return Condemn(RxErrc::kExtendedInfoSize);
      }
      const std::uint64_t bytes = std::uint64_t{b.data_size} * b.data_unit_size;
      if (bytes > t.payload.size()) return Condemn(RxErrc::kBufferTooSmall);
      if (bytes < t.payload.size()) return Condemn(RxErrc::kSizeMismatch);
      m_unitSize = b.data_unit_size;
      m_perPacket = m_frameCount > 2 ? (std::uint64_t{b.data_size} + m_frameCount - 3) / (m_frameCount - 2u) : 0;
      if (b.ext_size != 0) std::memcpy(t.leader.data(), f.payload.data() + kB, b.ext_size);
      std::copy_n(f.datagram.data(), kHeaders, m_leaderHeader.data());
      return {};
    }
    case wire::kBroxPayload: {
      const std::uint64_t bytes = std::uint64_t{b.data_units} * b.data_unit_size;
      if (f.payload.size() + f.landed.size() != kB + b.padding + bytes || b.data_offset == 0) {
        return Fail(RxErrc::kMalformedBrox);
      }
      const std::uint64_t start = std::uint64_t{b.data_offset - 1} * b.data_unit_size;
      if (start + bytes > t.payload.size()) return Condemn(RxErrc::kBufferTooSmall);
      std::byte* const place = t.payload.data() + start;
      if (f.landed.empty()) {
        CopyUnits(place, f.payload.data() + kB + b.padding, bytes, b.data_unit_size, m_swap);
      } else if (f.landed.data() == place && f.landed.size() == bytes) {
        if (m_swap) SwapUnitsInPlace(place, bytes, b.data_unit_size);  // received in place
      } else {
        return Fail(RxErrc::kMalformedBrox);  // landed elsewhere: Belongs admits no such packet
      }
      m_unitSize = b.data_unit_size;
      m_offsets[i] = b.data_offset;
      m_units[i] = b.data_units;
      m_nextIndex = static_cast<std::uint16_t>(i + 1);
      return {};
    }
    default: {  // trailer
      if (f.payload.size() != kB + b.ext_size) return Fail(RxErrc::kMalformedBrox);
      if (b.ext_size != m_config.trailer_extended_info_size || b.ext_size > t.trailer.size()) {
        return Condemn(RxErrc::kExtendedInfoSize);
      }
      if (b.ext_size != 0) std::memcpy(t.trailer.data(), f.payload.data() + kB, b.ext_size);
      std::copy_n(f.datagram.data(), kHeaders, m_trailerHeader.data());
      return {};
    }
  }
}

std::pair<std::error_code, Receiver::Sample> Receiver::Complete() noexcept {
  const std::uint32_t dataSize = wire::LoadBe32(&m_leaderHeader[kQ + 4]);
  if (wire::LoadBe32(&m_trailerHeader[kQ + 4]) != dataSize) return {Condemn(RxErrc::kMalformedBrox), Sample{}};
  std::uint64_t expected = 1;
  for (std::uint16_t k = 1; k + 1 < m_frameCount; ++k) {
    if (m_offsets[k] != expected) return {Condemn(RxErrc::kCoverage), Sample{}};
    expected += m_units[k];
  }
  if (expected - 1 < dataSize) return {Condemn(RxErrc::kPayloadIncomplete), Sample{}};
  if (expected - 1 > dataSize) return {Condemn(RxErrc::kCoverage), Sample{}};
  m_done.Add(m_key);
  m_active = false;
  Sample s;
  s.leader = m_pool.Acquire(m_leaderHeader, std::to_integer<std::uint8_t>(m_leaderHeader[kQ + 10]));
  s.trailer = m_pool.Acquire(m_trailerHeader, std::to_integer<std::uint8_t>(m_trailerHeader[kQ + 3]));
  return {std::error_code{}, std::move(s)};
}

std::pair<std::error_code, Receiver::Sample> Receiver::ReceiveSample(std::span<std::byte> leaderExtendedInfo,
                                                                     std::span<std::byte> payload,
                                                                     std::span<std::byte> trailerExtendedInfo,
                                                                     std::chrono::nanoseconds timeout) noexcept {
  if (m_pool.Available() < 2) return {Fail(RxErrc::kNoPacketBuffer), Sample{}};
  const Target target{leaderExtendedInfo, payload, trailerExtendedInfo};
  if (m_active && !SameTarget(target)) Drop();
  const quilp::Deadline deadline = quilp::DeadlineAfter(timeout);
  const std::uint16_t maxFrames = m_quilp->GetConfig().num_frames;

  for (;;) {
    quilp::Receiver::Frame f;
    if (auto e = m_quilp->ReceiveFrame(f, deadline, maxFrames, this)) return {e, Sample{}};
    const Key key{f.header.sample_id, f.header.time};
    if (IgnoredAsDone(f.header)) continue;
    // A packet that landed for a sample that has ended since is late for it, whatever its key.
    if (!f.landed.empty() && m_landedSerial != m_serial) {
      ++m_ignored;
      continue;
    }
    if (m_active && key != m_key) {
      m_quilp->PutBack();
      Drop();
      return {Fail(RxErrc::kSampleIncomplete), Sample{}};
    }
    wire::BroxHeader b;
    if (auto e = wire::DecodeBroxHeader(f.payload, b)) return {Fail(RxErrc::kMalformedBrox), Sample{}};
    if (!m_active) {
      m_active = true;
      m_key = key;
      m_frameCount = f.header.frame_count;
      m_received = 0;
      m_unitSize = 0;
      m_perPacket = 0;
      m_nextIndex = 1;
      ++m_serial;
      m_target = target;
      std::fill_n(m_seen.begin(), m_frameCount, std::uint8_t{0});
    }
    if (f.header.frame_count != m_frameCount) return {Fail(RxErrc::kFrameCount), Sample{}};
    const std::uint16_t i = f.header.frame_index;
    if (m_seen[i] != 0) return {Fail(RxErrc::kDuplicateFrame), Sample{}};
    if (auto e = Place(f, b, target)) return {e, Sample{}};
    m_seen[i] = 1;
    if (++m_received == m_frameCount) return Complete();
  }
}

Landing Receiver::Predict(std::size_t k) noexcept {
  if (k == 0) {
    m_landedSerial = m_serial;
    m_cursor = m_nextIndex;
  }
  // Only once the leader gave the sample's geometry, and only the payload packets not yet in.
  if (!m_active || m_perPacket == 0 || m_unitSize == 0 || k >= kMaxPredicted) return {};
  const std::uint16_t lastPayload = static_cast<std::uint16_t>(m_frameCount - 2);
  while (m_cursor <= lastPayload && m_seen[m_cursor] != 0) ++m_cursor;
  if (m_cursor > lastPayload) return {};
  const std::uint64_t startUnit = std::uint64_t{m_cursor - 1u} * m_perPacket;
  const std::uint64_t totalUnits = m_target.payload.size() / m_unitSize;
  if (startUnit >= totalUnits) return {};
  const std::uint64_t units = std::min(m_perPacket, totalUnits - startUnit);
  m_predicted[k] = m_cursor++;
  return Landing{kHeaders + m_config.leading_padding_size,
                 m_target.payload.subspan(startUnit * m_unitSize, units * m_unitSize)};
}

bool Receiver::Belongs(std::size_t k, std::span<const std::byte> head, std::span<const std::byte> landed) noexcept {
  if (k >= kMaxPredicted || !m_active || m_unitSize == 0) return false;
  const std::int32_t topic = m_quilp->GetConfig().topic_id;
  return IsExpectedPayload(head, landed,
                           ExpectedPayload{.key = m_key,
                                           .topic = topic != 0 ? std::optional(topic) : std::nullopt,
                                           .frameCount = m_frameCount,
                                           .frameIndex = m_predicted[k],
                                           .padding = m_config.leading_padding_size,
                                           .unitSize = m_unitSize,
                                           .dataOffset = std::uint64_t{m_predicted[k] - 1u} * m_perPacket + 1});
}

bool IsExpectedPayload(std::span<const std::byte> head, std::span<const std::byte> landed,
                       const ExpectedPayload& expected) noexcept {
  wire::QuilpHeader h;
  if (wire::DecodeQuilpHeader(head, landed, h, false)) return false;
  if (SampleKey{h.sample_id, h.time} != expected.key || h.frame_index != expected.frameIndex ||
      h.frame_count != expected.frameCount || (expected.topic && h.topic_id != *expected.topic)) {
    return false;
  }
  wire::BroxHeader b;
  if (wire::DecodeBroxHeader(head.subspan(kQ), b) || b.kind != wire::kBroxPayload || b.padding != expected.padding ||
      b.data_unit_size != expected.unitSize) {
    return false;
  }
  return b.data_offset == expected.dataOffset && std::uint64_t{b.data_units} * expected.unitSize == landed.size();
}

std::pair<std::error_code, PacketPtr> Receiver::ReceiveOne(std::uint8_t kind, RxIovs iovs,
                                                           std::chrono::nanoseconds timeout, Lander* lander) noexcept {
  if (m_pool.Available() == 0) return {Fail(RxErrc::kNoPacketBuffer), nullptr};
  const quilp::Deadline deadline = quilp::DeadlineAfter(timeout);
  quilp::Receiver::Frame f;
  do {
    if (auto e = m_quilp->ReceiveFrame(f, deadline, 0, lander)) return {e, nullptr};
  } while (IgnoredAsDone(f.header));
  wire::BroxHeader b;
  if (wire::DecodeBroxHeader(f.payload, b)) return {Fail(RxErrc::kMalformedBrox), nullptr};
  if (m_packetSample.active && kind != wire::kBroxLeader && !m_packetSample.Holds(f.header)) {
    // Another sample began (or another sender's packet came) before this one was whole: drop it and
    // keep the packet for the next call.
    m_quilp->PutBack();
    DropSample();
    return {Fail(RxErrc::kSampleIncomplete), nullptr};
  }
  if (b.kind != kind) return {Fail(RxErrc::kUnexpectedPacket), nullptr};
  if (auto e = CheckFormat(b)) return {Fail(static_cast<RxErrc>(e.value())), nullptr};

  const std::size_t capacity = IovsSize(iovs);
  std::uint64_t size = 0;
  if (kind == wire::kBroxPayload) {
    size = std::uint64_t{b.data_units} * b.data_unit_size;
    if (f.payload.size() + f.landed.size() != kB + b.padding + size || b.data_offset == 0) {
      return {Fail(RxErrc::kMalformedBrox), nullptr};
    }
    if (size > capacity) return {std::make_error_code(std::errc::message_size), nullptr};
    if (size < capacity) return {Fail(RxErrc::kSizeMismatch), nullptr};
    if (f.landed.empty()) {
      ScatterUnits(iovs, f.payload.data() + kB + b.padding, size, b.data_unit_size, m_swap);
    } else if (iovs.size() == 1 && iovs[0].data() == f.landed.data()) {
      if (m_swap) SwapUnitsInPlace(iovs[0].data(), size, b.data_unit_size);  // received in place
    } else {
      // Landed in the place predicted for another packet (the caller asks for packets in another
      // order than its lander predicted): moved where the caller wants it.
      ScatterUnits(iovs, f.landed.data(), size, b.data_unit_size, m_swap);
    }
  } else {
    if (!f.landed.empty()) return {Fail(RxErrc::kMalformedBrox), nullptr};  // a lander lands payload only
    size = b.ext_size;
    const std::uint8_t configured = kind == wire::kBroxLeader ? m_config.leader_extended_info_size
                                                              : m_config.trailer_extended_info_size;
    if (f.payload.size() != kB + size || (kind == wire::kBroxLeader && b.packet_count < 2)) {
      return {Fail(RxErrc::kMalformedBrox), nullptr};
    }
    if (size != configured) return {Fail(RxErrc::kExtendedInfoSize), nullptr};
    if (size > capacity) return {std::make_error_code(std::errc::message_size), nullptr};
    ScatterUnits(iovs, f.payload.data() + kB, size, 1, false);
  }
  if (kind == wire::kBroxLeader && !(m_packetSample.active && m_packetSample.Holds(f.header))) {
    DropSample();
    m_packetSample = PacketSample{true, Key{f.header.sample_id, f.header.time}, f.header.topic_id, f.header.frame_count};
  } else if (kind == wire::kBroxTrailer && m_packetSample.active) {
    m_done.Add(m_packetSample.key);
    m_packetSample.active = false;
  }
  return {std::error_code{}, m_pool.Acquire(f.datagram.first(kHeaders), size)};
}

void Receiver::DropSample() noexcept {
  if (!m_packetSample.active) return;
  ++m_dropped;
  m_done.Add(m_packetSample.key);
  m_packetSample.active = false;
}

std::pair<std::error_code, PacketPtr> Receiver::ReceiveLeaderPacket(RxIovs iovs, std::chrono::nanoseconds timeout) noexcept {
  return ReceiveOne(wire::kBroxLeader, iovs, timeout);
}
std::pair<std::error_code, PacketPtr> Receiver::ReceivePayloadPacket(RxIovs iovs, std::chrono::nanoseconds timeout,
                                                                     Lander* lander) noexcept {
  return ReceiveOne(wire::kBroxPayload, iovs, timeout, lander);
}
std::pair<std::error_code, PacketPtr> Receiver::ReceiveTrailerPacket(RxIovs iovs, std::chrono::nanoseconds timeout) noexcept {
  return ReceiveOne(wire::kBroxTrailer, iovs, timeout);
}

// ---------------------------------------------------------------- Sender

Sender::Sender(const Config& config, quilp::Sender& quilp) : m_config(config), m_quilp(quilp) {
  if (config.frame_size == 0) throw std::runtime_error("brox::Sender: frame_size must not be 0");
  if (quilp.GetConfig().num_frames < 2) {
    throw std::runtime_error("brox::Sender: the quilp sender needs at least 2 frames per sample (leader and trailer)");
  }
  const bool wireBigEndian = config.endianness == kBigEndian;
  if (wireBigEndian == (std::endian::native == std::endian::little)) m_scratch.resize(wire::kMaxDatagram);
}

std::error_code Sender::SendSample(std::span<const std::byte> leaderExt, std::span<const std::byte> payload,
                                   std::span<const std::byte> trailerExt, std::optional<hirlo::Hirlo::time_point> time,
                                   std::optional<std::uint16_t> userValue, std::optional<std::uint8_t> status) noexcept {
  const std::uint64_t n = m_config.frame_size;
  const std::uint64_t unit = m_config.data_unit_size != 0 ? m_config.data_unit_size : payload.size() / n;
  const std::size_t packets = m_quilp.GetConfig().num_frames;
  if (leaderExt.size() != m_config.leader_extended_info_size ||
      trailerExt.size() != m_config.trailer_extended_info_size || unit == 0 || unit > 255 ||
      payload.size() != n * unit || (packets == 2 && n != 0)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  const std::uint64_t perPacket = packets > 2 ? (n + packets - 3) / (packets - 2) : 0;  // data units
  const std::uint64_t perPacketBytes = perPacket * unit;
  if (kHeaders + m_config.leading_padding_size + perPacketBytes > wire::kMaxDatagram ||
      (m_config.max_packet_data != 0 && perPacketBytes > m_config.max_packet_data) ||
      n > std::numeric_limits<std::uint32_t>::max()) {
    return std::make_error_code(std::errc::message_size);
  }

  static constexpr std::byte kZeros[256] = {};
  const hirlo::Hirlo::time_point t = time ? *time : m_quilp.Now();
  const std::uint16_t user = userValue.value_or(0);
  std::uint8_t flags = 0;
  if (m_config.source != kSourceReal) flags |= wire::kBroxFlagSimulated;
  if (m_config.endianness != kBigEndian) flags |= wire::kBroxFlagLittleEndian;

  std::array<std::byte, kB> header{};
  bool refused = false;
  auto send = [&](std::initializer_list<std::span<const std::byte>> pieces) {
    const std::error_code e = m_quilp.SendPacket({pieces.begin(), pieces.size()}, t, user);
    if (e == std::errc::connection_refused) {
      refused = true;
      return std::error_code{};
    }
    return e;
  };
  auto finish = [&](std::error_code e) {
    ++m_sampleId;
    if (e) return e;
    return refused ? std::error_code(ECONNREFUSED, std::system_category()) : std::error_code{};
  };

  m_quilp.SetSampleId(m_sampleId);
  wire::BroxHeader b;
  b.kind = wire::kBroxLeader;
  b.status = status.value_or(0);
  b.flags = flags;
  b.data_unit_size = static_cast<std::uint8_t>(unit);
  b.data_size = static_cast<std::uint32_t>(n);
  b.packet_count = static_cast<std::uint16_t>(packets);
  b.ext_size = m_config.leader_extended_info_size;
  b.padding = m_config.leading_padding_size;
  wire::EncodeBroxHeader(b, header.data());
  if (auto e = send({header, leaderExt})) return finish(e);

  const std::span<const std::byte> padding(kZeros, m_config.leading_padding_size);
  std::uint64_t done = 0;  // data units sent
  for (std::size_t k = 0; k + 2 < packets; ++k) {
    const std::uint64_t units = std::min(perPacket, n - done);
    const std::uint64_t bytes = units * unit;
    std::span<const std::byte> data = payload.subspan(done * unit, bytes);
    if (!m_scratch.empty() && unit > 1) {
      CopyUnits(m_scratch.data(), data.data(), bytes, unit, true);
      data = {m_scratch.data(), bytes};
    }
    wire::BroxHeader p;
    p.kind = wire::kBroxPayload;
    p.padding = m_config.leading_padding_size;
    p.flags = flags;
    p.data_unit_size = static_cast<std::uint8_t>(unit);
    p.data_offset = static_cast<std::uint32_t>(done + 1);
    p.data_units = static_cast<std::uint32_t>(units);
    wire::EncodeBroxHeader(p, header.data());
    if (auto e = send({header, padding, data})) return finish(e);
    done += units;
  }

  wire::BroxHeader tr;
  tr.kind = wire::kBroxTrailer;
  tr.status = status.value_or(0);
  tr.flags = flags;
  tr.ext_size = m_config.trailer_extended_info_size;
  tr.data_size = static_cast<std::uint32_t>(n);
  wire::EncodeBroxHeader(tr, header.data());
  return finish(send({header, trailerExt}));
}

}  // namespace fenwa::v1::brox
