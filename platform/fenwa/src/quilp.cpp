#include "fenwa/quilp.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace fenwa::v1::quilp {
namespace {

constexpr std::size_t kDefaultPackets = 4;
constexpr std::size_t kDefaultPieces = 8;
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
      m_pool(config.buf_packets != 0 ? config.buf_packets : kDefaultPackets, OrDefault(mr)),
      m_seen(OrDefault(mr)),
      m_offsets(OrDefault(mr)),
      m_lengths(OrDefault(mr)) {
  if (config.num_frames == 0) throw std::runtime_error("quilp::Receiver: num_frames must not be 0");
  m_seen.resize(config.num_frames);
  m_offsets.resize(config.num_frames);
  m_lengths.resize(config.num_frames);
}

std::error_code Receiver::ReceiveFrame(Frame& frame, Deadline deadline, std::uint16_t maxFrames,
                                       Lander* lander) noexcept {
  if (m_putBack) {
    m_putBack = false;
    frame = m_last;
    return {};
  }
  const auto remaining = std::max(deadline - std::chrono::steady_clock::now(), Deadline::duration::zero());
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

void Receiver::Finish() noexcept {
  m_done.Add(m_key);
  m_active = false;
}

void Receiver::Drop() noexcept {
  if (m_active) {
    ++m_dropped;
    m_done.Add(m_key);
  }
  m_active = false;
}

std::error_code Receiver::Condemn(RxErrc e) noexcept {
  Count(e);
  Drop();
  return make_error_code(e);
}

std::pair<std::error_code, PacketPtr> Receiver::ReceiveSample(std::span<std::byte> buffer,
                                                              std::chrono::nanoseconds timeout) noexcept {
  if (m_pool.Available() == 0) {
    Count(RxErrc::kNoPacketBuffer);
    return {make_error_code(RxErrc::kNoPacketBuffer), nullptr};
  }
  if (m_active && (buffer.data() != m_target || buffer.size() != m_targetSize)) Drop();
  const Deadline deadline = DeadlineAfter(timeout);

  for (;;) {
    Frame f;
    if (auto e = ReceiveFrame(f, deadline, m_config.num_frames)) return {e, nullptr};
    const wire::QuilpHeader& h = f.header;
    const Key key{h.sample_id, h.time};
    if (m_done.Contains(key)) {  // late or repeated frame of a sample already dealt with
      ++m_ignored;
      continue;
    }
    if (m_active && key != m_key) {
      // A newer sample began before this one was whole: drop it, keep the new frame for next time.
      PutBack();
      Drop();
      Count(RxErrc::kSampleIncomplete);
      return {make_error_code(RxErrc::kSampleIncomplete), nullptr};
    }
    if (!m_active) {
      m_active = true;
      m_key = key;
      m_frameCount = h.frame_count;
      m_received = 0;
      std::fill_n(m_seen.begin(), m_frameCount, std::uint8_t{0});
      m_target = buffer.data();
      m_targetSize = buffer.size();
      std::copy_n(f.datagram.data(), wire::kQuilpHeaderSize, m_firstHeader.data());
    }
    if (h.frame_count != m_frameCount) {
      Count(RxErrc::kFrameCount);
      return {make_error_code(RxErrc::kFrameCount), nullptr};
    }
    const std::uint16_t i = h.frame_index;
    if (m_seen[i] != 0) {
      Count(RxErrc::kDuplicateFrame);
      return {make_error_code(RxErrc::kDuplicateFrame), nullptr};
    }
    if (std::uint64_t{h.payload_offset} + h.payload_length > buffer.size()) {
      return {Condemn(RxErrc::kBufferTooSmall), nullptr};
    }
    if (h.payload_length != 0) std::memcpy(buffer.data() + h.payload_offset, f.payload.data(), h.payload_length);
    m_seen[i] = 1;
    m_offsets[i] = h.payload_offset;
    m_lengths[i] = h.payload_length;
    if (i == 0) std::copy_n(f.datagram.data(), wire::kQuilpHeaderSize, m_firstHeader.data());
    if (++m_received < m_frameCount) continue;

    // Every frame is there: they must tile the buffer from its first byte to its last.
    std::uint64_t expected = 0;
    for (std::uint16_t k = 0; k < m_frameCount; ++k) {
      if (m_offsets[k] != expected) return {Condemn(RxErrc::kCoverage), nullptr};
      expected += m_lengths[k];
    }
    if (expected != buffer.size()) return {Condemn(RxErrc::kSizeMismatch), nullptr};
    Finish();
    return {std::error_code{}, m_pool.Acquire(m_firstHeader, expected)};
  }
}

// ---------------------------------------------------------------- Sender

Sender::Sender(const Config& config, TxSocket& socket, std::pmr::memory_resource* mr)
    : m_config(config),
      m_socket(socket),
      m_maxPieces(config.niovs != 0 ? static_cast<std::size_t>(config.niovs) : kDefaultPieces),
      m_iovs(OrDefault(mr)) {
  if (config.num_frames == 0) throw std::runtime_error("quilp::Sender: num_frames must not be 0");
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
  if (h.has_checksum) wire::StoreBe32(&m_header[wire::kOffChecksum], wire::QuilpChecksum(m_header.data(), pieces));

  m_iovs[0] = ::iovec{m_header.data(), m_header.size()};
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    m_iovs[k + 1] = ::iovec{const_cast<std::byte*>(pieces[k].data()), pieces[k].size()};
  }
  const std::error_code e = m_socket.Send({m_iovs.data(), pieces.size() + 1});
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
    const std::size_t start = std::min(i * chunk, payload.size());
    const std::size_t length = std::min(chunk, payload.size() - start);
    const std::span<const std::byte> piece = payload.subspan(start, length);
    const std::error_code e = SendFrame({&piece, 1}, length, t, userValue.value_or(0));
    if (IsRefused(e)) {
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

std::error_code Sender::SendPacket(TxIovs pieces, hirlo::Hirlo::time_point time, std::uint16_t userValue) noexcept {
  if (pieces.size() > m_maxPieces) return std::make_error_code(std::errc::invalid_argument);
  const std::size_t length = IovsSize(pieces);
  if (length > kMaxFramePayload || std::uint64_t{m_offset} + length > std::numeric_limits<std::uint32_t>::max()) {
    return std::make_error_code(std::errc::message_size);
  }
  return SendFrame(pieces, length, time, userValue);
}

}  // namespace fenwa::v1::quilp
