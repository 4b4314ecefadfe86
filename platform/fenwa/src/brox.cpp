/*
 * Receives and sends brox samples on top of quilp packets. On the receiving side, Receive gathers
 * packets into slots of SampleAssembly, Place checks and stores each one, and Complete hands over
 * a sample once every frame is in; ReceiveOne instead gives the caller one packet at a time and
 * tracks a single current sample. While a sample is being gathered, Predict and Belongs let the
 * quilp receiver put payload data straight into its final place. They share the serial, store,
 * cursor and predicted indices, so Predict must run from k = 0 before Belongs is asked about the
 * results. The sender cuts a payload into equal packets between a leader and a trailer.
 */
#include "fenwa/brox.hpp"

#include "sampleAssembly.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace fenwa::v1::brox {
namespace {

constexpr std::size_t kQ = wire::kQuilpHeaderSize;
constexpr std::size_t kB = wire::kBroxHeaderSize;
// 40 + 12 = 52 bytes precede the padding or extended information of every brox packet. The
// receiver keeps exactly these bytes of a leader and trailer.
constexpr std::size_t kHeaders = kQ + kB;

std::pmr::memory_resource* OrDefault(std::pmr::memory_resource* mr) {
  return mr != nullptr ? mr : std::pmr::get_default_resource();
}

// Copies n bytes made of units of u bytes, reversing the bytes of each unit when swap is set.
void CopyUnits(std::byte* dst, const std::byte* src, std::size_t n, std::size_t u, bool swap) noexcept {
  // Returning here keeps memcpy from seeing a null pointer of an empty span, which is undefined
  // even for a length of 0.
  if (n == 0) return;
  if (!swap || u <= 1) {
    std::memcpy(dst, src, n);
    return;
  }
  // The common unit sizes go through a local integer and memcpy, so neither pointer has to be
  // aligned for the unit type.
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
      // Any other unit size is mirrored byte by byte: with u = 3, source bytes 0 1 2 arrive as 2 1
      // 0. This branch needs dst and src to be separate, since it would read bytes it has already
      // overwritten.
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
  // Other sizes can't use CopyUnits on overlapping memory, so each unit is reversed by exchanging
  // its bytes.
  for (std::size_t i = 0; i + u <= n; i += u) std::reverse(p + i, p + i + u);
}

// The same into a scatter list that holds at least n bytes; units may straddle pieces.
void ScatterUnits(RxIovs iovs, const std::byte* src, std::size_t n, std::size_t u, bool swap) noexcept {
  // j counts the bytes placed so far over all pieces, so a unit cut by a piece boundary still
  // resolves to the right source byte. When swapping, n must be a whole multiple of u, or the
  // mirrored index would run past the source.
  std::size_t j = 0;
  for (const auto& piece : iovs) {
    if (j >= n) break;
    const std::size_t take = std::min(piece.size(), n - j);
    if (!swap || u <= 1) {
      if (take != 0) std::memcpy(piece.data(), src + j, take);
    } else {
      for (std::size_t k = 0; k < take; ++k) {
        const std::size_t at = j + k;
        // Mirrors the position within its unit: with u = 4, output byte 5 lies in the unit
        // starting at 4 at position 1, so it takes source byte 4 + (4 - 1 - 1) = 6.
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
      m_pool(2 * std::max<std::uint64_t>(config.buf_samples, 1) + 1, OrDefault(mr)) {
  // These checks come before the assembly is built, because building it already calls the quilp
  // receiver for its configuration.
  if (!m_quilp) throw std::runtime_error("brox::Receiver: no quilp receiver");
  if (config.give_up_after <= std::chrono::nanoseconds::zero()) {
    throw std::runtime_error("brox::Receiver: give_up_after must be above 0");
  }
  // At least one slot is made even when samples_in_progress is 0. The frames of a slot follow the
  // quilp receiver's num_frames, the same limit that Receive passes to ReceiveFrame.
  m_assembly = std::make_unique<detail::SampleAssembly>(
      detail::SampleTable::Config{
          .slots = static_cast<std::size_t>(std::max<std::uint64_t>(config.samples_in_progress, 1)),
          .frames = m_quilp->GetConfig().num_frames,
          .spares = static_cast<std::size_t>(config.spare_payloads),
          .spareBytes = static_cast<std::size_t>(config.spare_payload_size),
          .giveUpAfter = config.give_up_after},
      *m_quilp, OrDefault(mr));
  const bool wireBigEndian = config.endianness == kBigEndian;
  // True when wire and host order differ: big-endian wire on a little-endian host gives true ==
  // true, little-endian wire on the same host gives false == true and so no swap.
  m_swap = wireBigEndian == (std::endian::native == std::endian::little);
}

// Defined here because destroying the unique_ptr needs the complete SampleAssembly type, which
// sampleAssembly.hpp provides.
Receiver::~Receiver() = default;

// Two sources add up: m_dropped counts samples abandoned by the packet-wise calls, the assembly
// counts those of the sample-wise calls.
std::size_t Receiver::DroppedSamples() const noexcept { return m_dropped + m_assembly->Dropped(); }
std::size_t Receiver::UnreportedSamples() const noexcept { return m_assembly->Unreported(); }

// Counts the error in the quilp receiver and returns it as an error_code, so a caller can count
// and return in one expression. It doesn't touch any slot.
std::error_code Receiver::Fail(RxErrc e) noexcept {
  m_quilp->Count(e);
  return make_error_code(e);
}

// Recognises packets of a sample that has already ended, by sample id and time. They are counted
// and skipped rather than reported, since they would otherwise begin the same sample anew.
bool Receiver::IgnoredAsDone(const wire::QuilpHeader& h) noexcept {
  if (!m_assembly->Done(SampleKey{h.sample_id, h.time})) return false;
  ++m_ignored;
  return true;
}

// Compares a packet with the configured format. Byte order is checked for every kind; unit size
// and padding are not checked for a trailer, which doesn't carry them. A configured unit size of 0
// accepts any size from the wire except 0.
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

// Checks one packet against its slot and the current target, then stores what it carries. Faults
// of the packet alone go through Fail and leave the slot as it was; faults that rule out the whole
// sample go through Condemn. The caller marks the frame as seen only after success.
std::error_code Receiver::Place(Slot& s, const quilp::Receiver::Frame& f, const wire::BroxHeader& b) noexcept {
  const Target& t = m_target;
  const std::uint16_t i = f.header.frame_index;
  const std::uint16_t frames = s.id.frameCount;
  const std::uint16_t last = static_cast<std::uint16_t>(frames - 1);
  // The frame index dictates the kind: of 5 frames, 0 must be the leader, 1 to 3 payload and 4 the
  // trailer.
  const std::uint8_t wanted = i == 0 ? wire::kBroxLeader : i == last ? wire::kBroxTrailer : wire::kBroxPayload;
  if (frames < 2 || b.kind != wanted) return Fail(RxErrc::kMalformedBrox);
  if (auto e = CheckFormat(b)) return m_assembly->Condemn(s, static_cast<RxErrc>(e.value()));
  // The first leader or payload packet to arrive fixes the unit size of the sample, in whatever
  // order they come; later ones must agree.
  if (b.kind != wire::kBroxTrailer && s.unitSize != 0 && b.data_unit_size != s.unitSize) {
    return Fail(RxErrc::kMalformedBrox);
  }
  const std::uint64_t capacity = t.payload.size();

  switch (b.kind) {
    case wire::kBroxLeader: {
      if (f.payload.size() != kB + b.ext_size || b.packet_count != frames) return Fail(RxErrc::kMalformedBrox);
      if (b.ext_size != m_config.leader_extended_info_size || b.ext_size > t.leader.size()) {
        return m_assembly->Condemn(s, RxErrc::kExtendedInfoSize);
      }
      // Widened before multiplying, because a 32-bit unit count times a unit size of up to 255
      // doesn't fit in 32 bits.
      const std::uint64_t bytes = std::uint64_t{b.data_size} * b.data_unit_size;
      if (bytes > capacity) return m_assembly->Condemn(s, RxErrc::kBufferTooSmall);
      // A smaller sample is acceptable only for ReceiveSampleUpTo; ReceiveSample requires the
      // payload buffer to match exactly.
      if (bytes < capacity && !t.upTo) return m_assembly->Condemn(s, RxErrc::kSizeMismatch);
      s.unitSize = b.data_unit_size;
      s.dataBytes = bytes;
      // Units per payload packet, rounded up, as the sender splits them: 10 units in 5 frames give
      // (10 + 5 - 3) / 3 = 4, so the packets carry 4, 4 and 2. Predict relies on this; Place
      // itself goes by each packet's own offset.
      s.perPacket = frames > 2 ? (std::uint64_t{b.data_size} + frames - 3) / (frames - 2u) : 0;
      if (b.ext_size != 0) std::memcpy(s.leaderExt.data(), f.payload.data() + kB, b.ext_size);
      // Complete reads the sizes from these saved headers after other frames have been received,
      // and the packets given to the caller are made from them.
      std::copy_n(f.datagram.data(), kHeaders, s.firstHeader.data());
      s.haveLeader = true;
      // The caller's buffer, when it may have it, so that the payload packets to come land there at once.
      if (m_assembly->ReserveCallerStore(s)) m_placing = s.serial;
      return {};
    }
    case wire::kBroxPayload: {
      const std::uint64_t bytes = std::uint64_t{b.data_units} * b.data_unit_size;
      // The data may be split off into f.landed, so both parts count towards the length. Offsets
      // start at 1; a 0 would wrap around in the subtraction below.
      if (f.payload.size() + f.landed.size() != kB + b.padding + bytes || b.data_offset == 0) {
        return Fail(RxErrc::kMalformedBrox);
      }
      // Byte position in the sample: offset 5 with 2-byte units starts at (5 - 1) * 2 = 8.
      const std::uint64_t start = std::uint64_t{b.data_offset - 1} * b.data_unit_size;
      if (start + bytes > capacity) return m_assembly->Condemn(s, RxErrc::kBufferTooSmall);
      // A payload packet may overtake the leader. Until the leader is in, only the buffer's
      // capacity limits it; Complete checks the total against the leader's size later.
      if (s.haveLeader && start + bytes > s.dataBytes) return m_assembly->Condemn(s, RxErrc::kCoverage);
      const std::uint64_t serial = s.serial;
      if (!m_assembly->GiveStore(s)) return m_assembly->Condemn(s, RxErrc::kSampleIncomplete);
      std::byte* const place = m_assembly->StoreOf(s).data() + start;
      if (f.landed.empty()) {
        CopyUnits(place, f.payload.data() + kB + b.padding, bytes, b.data_unit_size, m_swap);
      } else if (f.landed.data() == place && f.landed.size() == bytes) {
        if (m_swap) SwapUnitsInPlace(place, bytes, b.data_unit_size);  // received in place
      } else {
        return Fail(RxErrc::kMalformedBrox);  // landed elsewhere: Belongs admits no such packet
      }
      s.hasData = true;
      s.unitSize = b.data_unit_size;
      // Offset and length are kept per frame index, so Complete can check coverage in frame order
      // whatever the order of arrival.
      m_assembly->Offsets(s)[i] = b.data_offset;
      m_assembly->Lengths(s)[i] = b.data_units;
      // Predict starts looking for the next payload packet here, and m_placing tells it which
      // sample to predict for.
      s.nextIndex = static_cast<std::uint16_t>(i + 1);
      m_placing = serial;
      return {};
    }
    default: {  // trailer
      if (f.payload.size() != kB + b.ext_size) return Fail(RxErrc::kMalformedBrox);
      if (b.ext_size != m_config.trailer_extended_info_size || b.ext_size > t.trailer.size()) {
        return m_assembly->Condemn(s, RxErrc::kExtendedInfoSize);
      }
      if (b.ext_size != 0) std::memcpy(s.trailerExt.data(), f.payload.data() + kB, b.ext_size);
      std::copy_n(f.datagram.data(), kHeaders, s.lastHeader.data());
      s.haveTrailer = true;
      return {};
    }
  }
}

// Runs once all frames of the slot are in. It verifies that leader and trailer agree on the size
// and that the payload packets join up, then hands out the data, copies the extended information
// and wraps both headers in pool packets.
std::pair<std::error_code, Receiver::Sample> Receiver::Complete(Slot& s, quilp::Deadline now) noexcept {
  detail::SampleAssembly& a = *m_assembly;
  const std::uint32_t dataSize = wire::LoadBe32(&s.firstHeader[kQ + 4]);
  if (wire::LoadBe32(&s.lastHeader[kQ + 4]) != dataSize) return {a.Condemn(s, RxErrc::kMalformedBrox), Sample{}};
  const auto offsets = a.Offsets(s);
  const auto units = a.Lengths(s);
  std::uint64_t expected = 1;
  // Walks the payload frames, each of which must start where the previous one ended. Packets of 4,
  // 4 and 2 units need offsets 1, 5 and 9 and leave expected at 11, which stands for 10 units. A
  // gap or an overlap breaks the chain.
  for (std::uint16_t k = 1; k + 1 < s.id.frameCount; ++k) {
    if (offsets[k] != expected) return {a.Condemn(s, RxErrc::kCoverage), Sample{}};
    expected += units[k];
  }
  if (expected - 1 < dataSize) return {a.Condemn(s, RxErrc::kPayloadIncomplete), Sample{}};
  if (expected - 1 > dataSize) return {a.Condemn(s, RxErrc::kCoverage), Sample{}};
  if (!a.HandOut(s, s.dataBytes, now)) {
    // The loss is returned by this very call, so the pending report is taken here too.
    a.TakeUnreported();
    return {make_error_code(RxErrc::kSampleIncomplete), Sample{}};
  }
  const std::uint8_t leaderExt = std::to_integer<std::uint8_t>(s.firstHeader[kQ + 10]);
  const std::uint8_t trailerExt = std::to_integer<std::uint8_t>(s.lastHeader[kQ + 3]);
  // (Each fitted the buffers of the call that took it; the caller keeps to one size.)
  std::copy_n(s.leaderExt.data(), std::min<std::size_t>(leaderExt, m_target.leader.size()), m_target.leader.data());
  std::copy_n(s.trailerExt.data(), std::min<std::size_t>(trailerExt, m_target.trailer.size()), m_target.trailer.data());
  Sample out;
  out.leader = m_pool.Acquire(s.firstHeader, leaderExt);
  out.trailer = m_pool.Acquire(s.lastHeader, trailerExt);
  // The slot is ended last, since the copies and pool packets above still read from it.
  a.End(s);
  return {std::error_code{}, std::move(out)};
}

std::pair<std::error_code, Receiver::Sample> Receiver::ReceiveSample(std::span<std::byte> leaderExtendedInfo,
                                                                     std::span<std::byte> payload,
                                                                     std::span<std::byte> trailerExtendedInfo,
                                                                     std::chrono::nanoseconds timeout) noexcept {
  return Receive(Target{leaderExtendedInfo, payload, trailerExtendedInfo, false}, timeout);
}

std::pair<std::error_code, Receiver::Sample> Receiver::ReceiveSampleUpTo(std::span<std::byte> leaderExtendedInfo,
                                                                         std::span<std::byte> payload,
                                                                         std::span<std::byte> trailerExtendedInfo,
                                                                         std::chrono::nanoseconds timeout) noexcept {
  return Receive(Target{leaderExtendedInfo, payload, trailerExtendedInfo, true}, timeout);
}

// Common loop behind both sample calls. Each turn takes one frame, finds or begins its slot, lets
// Place store it and returns when a sample is whole or an error is to be reported. Samples still
// in progress stay in the assembly for later calls.
std::pair<std::error_code, Receiver::Sample> Receiver::Receive(const Target& target,
                                                               std::chrono::nanoseconds timeout) noexcept {
  const auto unreported = []() -> std::pair<std::error_code, Sample> {
    return {make_error_code(RxErrc::kSampleIncomplete), Sample{}};
  };
  // A finished sample needs two pool packets, for leader and trailer. Checking first avoids
  // assembling a sample that couldn't be delivered.
  if (m_pool.Available() < 2) return {Fail(RxErrc::kNoPacketBuffer), Sample{}};
  detail::SampleAssembly& a = *m_assembly;
  const quilp::Deadline start = std::chrono::steady_clock::now();
  // Must come before m_target is replaced, because it compares the new size rule with that of the
  // previous call.
  a.StartCall(target.payload, target.upTo == m_target.upTo, start);
  m_target = target;
  if (a.TakeUnreported()) return unreported();
  const quilp::Deadline deadline = quilp::DeadlineAfter(timeout, start);
  const std::uint16_t maxFrames = m_quilp->GetConfig().num_frames;

  for (;;) {
    quilp::Receiver::Frame f;
    const std::error_code e = m_quilp->ReceiveFrame(f, a.WakeBy(deadline), maxFrames, this);
    if (e) {
      if (e != std::errc::timed_out) return {e, Sample{}};
      // Woken for a sample whose time is up, or at the deadline.
      const quilp::Deadline now = std::chrono::steady_clock::now();
      a.Tick(m_quilp->LastReading(), now);
      if (a.TakeUnreported()) return unreported();
      // WakeBy can end the wait before the caller's deadline, so a timeout from ReceiveFrame is
      // passed on only once that deadline has really been reached.
      if (now >= deadline) return {e, Sample{}};
      continue;
    }
    const quilp::Deadline readAt = m_quilp->LastReading();
    a.Tick(readAt, readAt);
    const SampleIdentity id = SampleIdentity::Of(f.header);
    Slot* s = a.Find(id);
    if (s == nullptr && IgnoredAsDone(f.header)) continue;
    // A packet that landed in the place of a sample that has ended, or moved, since is late for it.
    if (!f.landed.empty() && (s == nullptr || s->serial != m_landedSerial || s->store != m_landedStore)) {
      ++m_ignored;
      continue;
    }
    wire::BroxHeader b;
    if (wire::DecodeBroxHeader(f.payload, b)) return {Fail(RxErrc::kMalformedBrox), Sample{}};
    if (s == nullptr) {
      s = a.Begin(id, readAt);
      if (s == nullptr) {  // refused a place: given up at once
        a.TakeUnreported();
        return unreported();
      }
    }
    a.Touch(*s);
    const std::uint16_t i = f.header.frame_index;
    auto seen = a.Seen(*s);
    // Checked before Place, so a repeated frame can neither overwrite data nor count twice towards
    // completion.
    if (seen[i] != 0) return {Fail(RxErrc::kDuplicateFrame), Sample{}};
    if (auto e = Place(*s, f, b)) return {e, Sample{}};
    // Set only after Place succeeded: a refused packet leaves its frame open, and a good copy can
    // still fill it.
    seen[i] = 1;
    if (++s->received == s->id.frameCount) return Complete(*s, readAt);
    if (a.TakeUnreported()) return unreported();
  }
}

// Names the place where the k-th upcoming packet's data should land, or returns an empty Landing
// for no prediction. k = 0 starts a round and fixes the sample, its store and the cursor; higher k
// go on from the cursor, so each prediction names a different frame.
Landing Receiver::Predict(std::size_t k) noexcept {
  Slot* s = m_assembly->BySerial(m_placing);
  if (k == 0) {
    m_landedSerial = s != nullptr ? s->serial : 0;
    m_landedStore = s != nullptr ? s->store : detail::kNoStore;
    m_cursor = s != nullptr ? s->nextIndex : 1;
  }
  // Only once the leader gave the sample's geometry and a store holds its data, and only the payload
  // packets not yet in.
  if (s == nullptr || s->serial != m_landedSerial || s->store == detail::kNoStore || !s->haveLeader ||
      s->perPacket == 0 || s->unitSize == 0 || k >= kMaxPredicted) {
    return {};
  }
  const auto seen = m_assembly->Seen(*s);
  const std::uint16_t lastPayload = static_cast<std::uint16_t>(s->id.frameCount - 2);
  while (m_cursor <= lastPayload && seen[m_cursor] != 0) ++m_cursor;
  if (m_cursor > lastPayload) return {};
  // With 4 units per packet and 10 in total, frame 3 starts at unit (3 - 1) * 4 = 8 and gets
  // min(4, 10 - 8) = 2 units.
  const std::uint64_t startUnit = std::uint64_t{m_cursor - 1u} * s->perPacket;
  const std::uint64_t totalUnits = s->dataBytes / s->unitSize;
  // Rounding up can leave the last packets empty: 4 units over 3 payload packets go 2, 2, 0, so
  // the third has nothing to land.
  if (startUnit >= totalUnits) return {};
  const std::uint64_t units = std::min(s->perPacket, totalUnits - startUnit);
  m_predicted[k] = m_cursor++;
  return Landing{kHeaders + m_config.leading_padding_size,
                 m_assembly->StoreOf(*s).subspan(startUnit * s->unitSize, units * s->unitSize)};
}

// Tells whether the packet that arrived is the one Predict named for k, by rebuilding the expected
// header values from the slot and the remembered frame index. It refuses when the slot of that
// round is gone.
bool Receiver::Belongs(std::size_t k, std::span<const std::byte> head, std::span<const std::byte> landed) noexcept {
  const Slot* s = m_assembly->BySerial(m_landedSerial);
  if (k >= kMaxPredicted || s == nullptr || s->unitSize == 0) return false;
  return IsExpectedPayload(head, landed,
                           ExpectedPayload{.key = s->id.key,
                                           .topic = s->id.topic,
                                           .frameCount = s->id.frameCount,
                                           .frameIndex = m_predicted[k],
                                           .padding = m_config.leading_padding_size,
                                           .unitSize = s->unitSize,
                                           .dataOffset = std::uint64_t{m_predicted[k] - 1u} * s->perPacket + 1});
}

bool IsExpectedPayload(std::span<const std::byte> head, std::span<const std::byte> landed,
                       const ExpectedPayload& expected) noexcept {
  wire::QuilpHeader h;
  // The checksum is not verified in this call. Success also means that head holds the whole quilp
  // header, which the subspan below depends on.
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
  // The length must match exactly, so a packet shorter or longer than the predicted place is not
  // accepted as landed.
  return b.data_offset == expected.dataOffset && std::uint64_t{b.data_units} * expected.unitSize == landed.size();
}

// Receives one packet of the wanted kind into the caller's pieces. m_packetSample links successive
// calls: a leader starts it, a trailer ends it, and a packet of another sample in between drops
// it.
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
    // Too small a buffer is the caller's error and not an RxErrc, so it is returned without being
    // counted by Fail.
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
  // A leader of a different sample replaces the current one, which counts as dropped if it was
  // still open. A leader that belongs to the open sample leaves the tracking alone.
  if (kind == wire::kBroxLeader && !(m_packetSample.active && m_packetSample.Holds(f.header))) {
    DropSample();
    m_packetSample = PacketSample{true, SampleIdentity::Of(f.header)};
  } else if (kind == wire::kBroxTrailer && m_packetSample.active) {
    // Marking the sample done lets IgnoredAsDone skip its late packets in later calls.
    m_assembly->MarkDone(m_packetSample.id.key);
    m_packetSample.active = false;
  }
  return {std::error_code{}, m_pool.Acquire(f.datagram.first(kHeaders), size)};
}

// Gives up the sample of the packet-wise calls, if one is open: it is counted, and its key is
// marked done so that stragglers are ignored.
void Receiver::DropSample() noexcept {
  if (!m_packetSample.active) return;
  ++m_dropped;
  m_assembly->MarkDone(m_packetSample.id.key);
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
  // SendSample divides by frame_size when no unit size is configured.
  if (config.frame_size == 0) throw std::runtime_error("brox::Sender: frame_size must not be 0");
  if (quilp.GetConfig().num_frames < 2) {
    throw std::runtime_error("brox::Sender: the quilp sender needs at least 2 frames per sample (leader and trailer)");
  }
  const bool wireBigEndian = config.endianness == kBigEndian;
  // A non-empty scratch buffer also serves as the sign that units must be swapped. Its full
  // datagram size means SendSample needn't allocate.
  if (wireBigEndian == (std::endian::native == std::endian::little)) m_scratch.resize(wire::kMaxDatagram);
}

// Sends one sample as leader, payload packets and trailer, all with the same time and sample id.
// Sizes are checked before anything goes out, so an argument error uses up no sample id.
std::error_code Sender::SendSample(std::span<const std::byte> leaderExt, std::span<const std::byte> payload,
                                   std::span<const std::byte> trailerExt, std::optional<hirlo::Hirlo::time_point> time,
                                   std::optional<std::uint16_t> userValue, std::optional<std::uint8_t> status) noexcept {
  const std::uint64_t n = m_config.frame_size;
  // With no configured unit size it follows from the payload: 6000 bytes for a frame_size of 3000
  // give 2. A remainder is caught below, where the payload must equal n * unit.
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
  // Fixed once for the whole sample, because receivers identify a sample by its id together with
  // its time.
  const hirlo::Hirlo::time_point t = time ? *time : m_quilp.Now();
  const std::uint16_t user = userValue.value_or(0);
  std::uint8_t flags = 0;
  if (m_config.source != kSourceReal) flags |= wire::kBroxFlagSimulated;
  if (m_config.endianness != kBigEndian) flags |= wire::kBroxFlagLittleEndian;

  std::array<std::byte, kB> header{};
  bool refused = false;
  auto send = [&](std::initializer_list<std::span<const std::byte>> pieces) {
    const std::error_code e = m_quilp.SendPacket({pieces.begin(), pieces.size()}, t, user);
    // A refused connection doesn't stop the sample: the remaining packets are still sent, and
    // finish returns the refusal at the end.
    if (e == std::errc::connection_refused) {
      refused = true;
      return std::error_code{};
    }
    return e;
  };
  // Every way out after the first send passes through here, so even a partly sent sample uses up
  // its id and the next one can't be mixed with it.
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
    // Once the units run out, the remaining packets are sent with 0 units, so that the frame count
    // announced in the leader is still met.
    const std::uint64_t units = std::min(perPacket, n - done);
    const std::uint64_t bytes = units * unit;
    std::span<const std::byte> data = payload.subspan(done * unit, bytes);
    // The caller's payload is read-only, so swapping goes through the scratch buffer. The size
    // check above ensures that a packet's data fits in it.
    if (!m_scratch.empty() && unit > 1) {
      CopyUnits(m_scratch.data(), data.data(), bytes, unit, true);
      data = {m_scratch.data(), bytes};
    }
    wire::BroxHeader p;
    p.kind = wire::kBroxPayload;
    p.padding = m_config.leading_padding_size;
    p.flags = flags;
    p.data_unit_size = static_cast<std::uint8_t>(unit);
    // Counted from 1: after 8 units sent, the next packet carries offset 9.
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
