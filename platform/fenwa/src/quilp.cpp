/*
 * Carries samples as num_frames datagrams each, with a header in front of each payload.
 * ReceiveSample takes checked frames from ReceiveFrame, places them through SampleAssembly, which
 * may hold several samples in progress, and returns once one sample is whole or there is an error
 * to report. On the other side, SendSample cuts a payload into frames and SendPacket sends one
 * frame the caller has gathered; both go through SendFrame, which alone moves the sender on to the
 * next frame, offset and sample id after a send. Sender and receiver must agree on the frame
 * limit, since larger frame counts are refused.
 */
#include "fenwa/quilp.hpp"

#include "sampleAssembly.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace fenwa::v1::quilp {
namespace {

constexpr std::size_t kDefaultPackets = 4;
constexpr std::size_t kDefaultPieces = 8;
// The largest payload that still fits in one datagram beside its header.
constexpr std::size_t kMaxFramePayload = wire::kMaxDatagram - wire::kQuilpHeaderSize;

std::pmr::memory_resource* OrDefault(std::pmr::memory_resource* mr) {
  return mr != nullptr ? mr : std::pmr::get_default_resource();
}

bool IsRefused(const std::error_code& e) noexcept { return e == std::errc::connection_refused; }

}  // namespace

// ---------------------------------------------------------------- Receiver

Receiver::Receiver(const Config& config, RxSocket& socket, std::pmr::memory_resource* mr)
    : m_config(config),
      m_socket(socket),
      m_pool(config.buf_packets != 0 ? config.buf_packets : kDefaultPackets, OrDefault(mr)) {
  if (config.num_frames == 0) throw std::runtime_error("quilp::Receiver: num_frames must not be 0");
  if (config.give_up_after <= std::chrono::nanoseconds::zero()) {
    throw std::runtime_error("quilp::Receiver: give_up_after must be above 0");
  }
  // The assembly keeps a reference to this receiver and counts the samples it gives up or condemns
  // through it.
  m_assembly = std::make_unique<detail::SampleAssembly>(
      detail::SampleTable::Config{
          .slots = static_cast<std::size_t>(std::max<std::uint64_t>(config.samples_in_progress, 1)),
          .frames = config.num_frames,
          .spares = static_cast<std::size_t>(config.spare_payloads),
          .spareBytes = static_cast<std::size_t>(config.spare_payload_size),
          .giveUpAfter = config.give_up_after},
      *this, OrDefault(mr));
}

Receiver::~Receiver() = default;

std::size_t Receiver::DroppedSamples() const noexcept { return m_assembly->Dropped(); }
std::size_t Receiver::UnreportedSamples() const noexcept { return m_assembly->Unreported(); }

// A frame that was put back is returned first, without reading the socket or the clock. Otherwise
// one datagram is read and checked. Errors of RxCategory are counted here; others, such as a
// time-out, are passed on uncounted.
std::error_code Receiver::ReceiveFrame(Frame& frame, Deadline deadline, std::uint16_t maxFrames,
                                       Lander* lander) noexcept {
  if (m_putBack) {
    m_putBack = false;
    frame = m_last;
    return {};
  }
  m_readAt = std::chrono::steady_clock::now();
  // A deadline already past becomes a wait of zero, not a negative one.
  const auto remaining = std::max(deadline - m_readAt, Deadline::duration::zero());
  std::span<const std::byte> datagram, landed;
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining);
  if (auto e = lander != nullptr ? m_socket.Receive(datagram, landed, timeout, *lander)
                                 : m_socket.Receive(datagram, timeout)) {
    if (e.category() == RxCategory()) Count(static_cast<RxErrc>(e.value()));
    return e;
  }
  wire::QuilpHeader h;
  if (auto e = wire::DecodeQuilpHeader(datagram, landed, h, !m_config.checksum_force_ignore)) {
    Count(static_cast<RxErrc>(e.value()));
    return e;
  }
  // A configured topic of 0 accepts frames of any topic; likewise a maxFrames of 0 below sets no
  // limit.
  if (m_config.topic_id != 0 && h.topic_id != m_config.topic_id) {
    Count(RxErrc::kTopicMismatch);
    return make_error_code(RxErrc::kTopicMismatch);
  }
  if (maxFrames != 0 && h.frame_count > maxFrames) {
    Count(RxErrc::kFrameCount);
    return make_error_code(RxErrc::kFrameCount);
  }
  m_last = Frame{h, datagram, datagram.subspan(wire::kQuilpHeaderSize), landed};
  frame = m_last;
  return {};
}

// Returns one whole sample in `buffer` with a handle holding its first frame's header, or an error
// and a null handle. Many errors concern a single frame or sample, and the others in progress are
// kept for the next call.
std::pair<std::error_code, PacketPtr> Receiver::ReceiveSample(std::span<std::byte> buffer,
                                                              std::chrono::nanoseconds timeout) noexcept {
  const auto unreported = []() -> std::pair<std::error_code, PacketPtr> {
    return {make_error_code(RxErrc::kSampleIncomplete), nullptr};
  };
  // Tested before anything is read, so that a sample is not assembled only to find no handle for
  // it at the end.
  if (m_pool.Available() == 0) {
    Count(RxErrc::kNoPacketBuffer);
    return {make_error_code(RxErrc::kNoPacketBuffer), nullptr};
  }
  detail::SampleAssembly& a = *m_assembly;
  const Deadline start = std::chrono::steady_clock::now();
  a.StartCall(buffer, true, start);
  // Samples given up are reported one per call, before new frames are read.
  if (a.TakeUnreported()) return unreported();
  const Deadline deadline = DeadlineAfter(timeout, start);

  for (;;) {
    Frame f;
    // The wait ends at the deadline or when a sample's time is up, whichever is first. num_frames
    // is the limit because the per-frame tables have that many entries for each slot.
    const std::error_code e = ReceiveFrame(f, a.WakeBy(deadline), m_config.num_frames);
    if (e) {
      if (e != std::errc::timed_out) return {e, nullptr};
      // Woken for a sample whose time is up, or at the deadline.
      const Deadline now = std::chrono::steady_clock::now();
      // m_readAt was read before the wait, so it dates the last packet; `now`, read after it,
      // decides whose time is up. Using `now` for both would make a silent sample look fresh.
      a.Tick(m_readAt, now);
      if (a.TakeUnreported()) return unreported();
      if (now >= deadline) return {e, nullptr};
      continue;
    }
    a.Tick(m_readAt, m_readAt);
    const wire::QuilpHeader& h = f.header;
    const SampleIdentity id = SampleIdentity::Of(h);
    detail::SampleSlot* s = a.Find(id);
    if (s == nullptr) {
      if (a.Done(id.key)) {  // late or repeated frame of a sample already dealt with
        ++m_ignored;
        continue;
      }
      s = a.Begin(id, m_readAt);
      if (s == nullptr) {  // refused a place: given up at once
        // Begin has already added the refused sample to the unreported ones. This call reports it,
        // so it is taken off again, or a later call would report it twice.
        a.TakeUnreported();
        return unreported();
      }
    }
    a.Touch(*s);
    const std::uint16_t i = h.frame_index;
    const auto seen = a.Seen(*s);
    if (seen[i] != 0) {
      // The first copy stays in place and the sample stays in progress; only this call ends with
      // an error.
      Count(RxErrc::kDuplicateFrame);
      return {make_error_code(RxErrc::kDuplicateFrame), nullptr};
    }
    // Added in 64 bits because the sum of two 32-bit values could wrap to a small number and pass
    // the test.
    if (std::uint64_t{h.payload_offset} + h.payload_length > buffer.size()) {
      return {a.Condemn(*s, RxErrc::kBufferTooSmall), nullptr};
    }
    if (!a.GiveStore(*s)) return {a.Condemn(*s, RxErrc::kSampleIncomplete), nullptr};
    if (h.payload_length != 0) std::memcpy(a.StoreOf(*s).data() + h.payload_offset, f.payload.data(), h.payload_length);
    s->hasData = true;
    seen[i] = 1;
    a.Offsets(*s)[i] = h.payload_offset;
    a.Lengths(*s)[i] = h.payload_length;
    // Until frame 0 comes, the header of the first frame to arrive stands in. Once the sample is
    // whole it is frame 0's, whatever the order of arrival.
    if (i == 0 || s->received == 0) std::copy_n(f.datagram.data(), wire::kQuilpHeaderSize, s->firstHeader.data());
    if (++s->received < s->id.frameCount) {
      // Finding a place or a store for this frame may have given up another sample, which is
      // reported now; the frame just placed is kept.
      if (a.TakeUnreported()) return unreported();
      continue;
    }

    // Every frame is there: they must tile the buffer from its first byte to its last.
    const auto offsets = a.Offsets(*s);
    const auto lengths = a.Lengths(*s);
    // With lengths 4, 4 and 2 the offsets must be 0, 4 and 8, and the sum must equal a buffer of
    // 10 bytes. A gap or an overlap shows as an offset other than the running sum.
    std::uint64_t expected = 0;
    for (std::uint16_t k = 0; k < s->id.frameCount; ++k) {
      if (offsets[k] != expected) return {a.Condemn(*s, RxErrc::kCoverage), nullptr};
      expected += lengths[k];
    }
    if (expected != buffer.size()) return {a.Condemn(*s, RxErrc::kSizeMismatch), nullptr};
    // On false the sample was given up and ended in HandOut, so `s` must not be used further.
    if (!a.HandOut(*s, expected, m_readAt)) {
      a.TakeUnreported();
      return unreported();
    }
    // The header is copied out of the slot before End frees it.
    PacketPtr first = m_pool.Acquire(s->firstHeader, expected);
    a.End(*s);
    return {std::error_code{}, std::move(first)};
  }
}

// ---------------------------------------------------------------- Sender

Sender::Sender(const Config& config, TxSocket& socket, std::pmr::memory_resource* mr)
    : m_config(config),
      m_socket(socket),
      m_maxPieces(config.niovs != 0 ? static_cast<std::size_t>(config.niovs) : kDefaultPieces),
      m_iovs(OrDefault(mr)) {
  if (config.num_frames == 0) throw std::runtime_error("quilp::Sender: num_frames must not be 0");
  // One entry more than the pieces allowed, for the header that goes first.
  m_iovs.resize(m_maxPieces + 1);
}

void Sender::SetSampleId(std::uint32_t id) noexcept {
  m_sampleId = id;
  m_frameIndex = 0;
  m_offset = 0;
}

hirlo::Hirlo::time_point Sender::Now() const { return m_config.clock ? m_config.clock() : hirlo::Hirlo::now(); }

std::error_code Sender::SendFrame(TxIovs pieces, std::size_t length, hirlo::Hirlo::time_point time,
                                  std::uint16_t userValue) noexcept {
  wire::QuilpHeader h;
  h.topic_id = m_config.topic_id;
  h.component_id = m_config.component_id;
  h.user_value = userValue;
  h.frame_index = m_frameIndex;
  h.frame_count = m_config.num_frames;
  h.sample_id = m_sampleId;
  h.time = time;
  h.payload_offset = m_offset;
  h.payload_length = static_cast<std::uint32_t>(length);
  h.has_checksum = m_config.checksum_enable;
  wire::EncodeQuilpHeader(h, m_header.data());
  // The checksum is computed over the encoded header and the payload, so it can only be stored
  // after encoding.
  if (h.has_checksum) wire::StoreBe32(&m_header[wire::kOffChecksum], wire::QuilpChecksum(m_header.data(), pieces));

  m_iovs[0] = ::iovec{m_header.data(), m_header.size()};
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    m_iovs[k + 1] = ::iovec{const_cast<std::byte*>(pieces[k].data()), pieces[k].size()};
  }
  const std::error_code e = m_socket.Send({m_iovs.data(), pieces.size() + 1});
  // A refused datagram counts as sent, so the numbering goes on. After another error the index,
  // offset and id stay as they were, and the caller may send the same frame again.
  if (!e || IsRefused(e)) {
    m_offset += static_cast<std::uint32_t>(length);
    if (++m_frameIndex == m_config.num_frames) {
      m_frameIndex = 0;
      m_offset = 0;
      ++m_sampleId;
    }
  }
  return e;
}

std::error_code Sender::SendSample(std::span<const std::byte> payload, std::optional<hirlo::Hirlo::time_point> time,
                                   std::optional<std::uint16_t> userValue) noexcept {
  const std::size_t frames = m_config.num_frames;
  // Rounded up: 10 bytes in 4 frames give a chunk of 3 and lengths 3, 3, 3 and 1.
  const std::size_t chunk = (payload.size() + frames - 1) / frames;
  if ((m_config.sample_size != 0 && payload.size() > m_config.sample_size) || chunk > kMaxFramePayload ||
      payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::make_error_code(std::errc::message_size);
  }
  const hirlo::Hirlo::time_point t = time ? *time : Now();
  m_frameIndex = 0;
  m_offset = 0;
  bool refused = false;
  for (std::size_t i = 0; i < frames; ++i) {
    // Clamped because short payloads run out early: 5 bytes in 4 frames have a chunk of 2, and the
    // last start, 6, becomes 5 with length 0. That empty frame is still sent, as the receiver
    // waits for the full frame count.
    const std::size_t start = std::min(i * chunk, payload.size());
    const std::size_t length = std::min(chunk, payload.size() - start);
    const std::span<const std::byte> piece = payload.subspan(start, length);
    const std::error_code e = SendFrame({&piece, 1}, length, t, userValue.value_or(0));
    if (IsRefused(e)) {
      // The remaining frames are still sent, and the refusal is returned after the last.
      refused = true;
    } else if (e) {
      // Abandon the sample; the next one starts afresh under the next id.
      m_frameIndex = 0;
      m_offset = 0;
      ++m_sampleId;
      return e;
    }
  }
  return refused ? std::error_code(ECONNREFUSED, std::system_category()) : std::error_code{};
}

// Sends the next frame of the current sample, its offset following from the frames before it. The
// sample is complete after num_frames successful or refused calls. The limit on pieces keeps
// SendFrame within m_iovs.
std::error_code Sender::SendPacket(TxIovs pieces, hirlo::Hirlo::time_point time, std::uint16_t userValue) noexcept {
  if (pieces.size() > m_maxPieces) return std::make_error_code(std::errc::invalid_argument);
  const std::size_t length = IovsSize(pieces);
  if (length > kMaxFramePayload || std::uint64_t{m_offset} + length > std::numeric_limits<std::uint32_t>::max()) {
    return std::make_error_code(std::errc::message_size);
  }
  return SendFrame(pieces, length, time, userValue);
}

}  // namespace fenwa::v1::quilp
