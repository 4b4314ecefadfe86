/*
 * Feeds one fuzz input to the receivers and traps when a result breaks their rules. The first
 * bytes of the input choose the receiver settings, and the rest is cut into datagrams, each behind
 * a two-byte length. Four passes then replay the same datagrams, each through its own socket and a
 * fresh receiver: whole quilp samples, whole brox samples, single brox packets into uneven pieces,
 * and payload packets with a lander. MakeSeedInputs produces inputs in the same format by running
 * the real senders into a capturing socket.
 */
#include "rxFuzzTarget.hpp"

#include "fenwa/brox.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/wire.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace fenwa_fuzz {
namespace {

using namespace fenwa::v1;
namespace brox = fenwa::v1::brox;
namespace quilp = fenwa::v1::quilp;

// Decode reads bytes 0 to 8 without a check of its own, so FuzzReceivers turns shorter inputs away
// first.
constexpr std::size_t kConfigBytes = 9;

struct Params {
  bool fixHeaders = false;
  bool keepChecksum = false;
  std::uint16_t quilpFrames = 1;
  std::size_t quilpSize = 0;
  std::uint16_t broxPackets = 2;
  std::uint8_t unit = 1;
  bool bigEndian = false;
  std::uint8_t padding = 0;
  std::uint8_t leaderExt = 0;
  std::uint8_t trailerExt = 0;
  std::size_t broxBytes = 0;
};

// Any byte values give usable settings, since each field is reduced to a small range: 1 to 8 quilp
// frames, 2 to 9 brox packets, units of 1, 2, 4 or 8 bytes. One byte can hold several fields: in
// d[5] = 0x05 the low two bits give a unit of 2, the next bit big-endian, and the two above it no
// padding.
Params Decode(const std::uint8_t* d) {
  Params p;
  p.fixHeaders = (d[0] & 1) != 0;
  p.keepChecksum = (d[0] & 2) != 0;
  p.quilpFrames = static_cast<std::uint16_t>(1 + d[1] % 8);
  p.quilpSize = ((std::size_t{d[2]} << 8) | d[3]) % 4096;
  p.broxPackets = static_cast<std::uint16_t>(2 + d[4] % 8);
  p.unit = static_cast<std::uint8_t>(1u << (d[5] & 3));
  p.bigEndian = (d[5] & 4) != 0;
  p.padding = static_cast<std::uint8_t>((d[5] >> 3) & 3);
  p.leaderExt = d[6] & 0x0f;
  p.trailerExt = d[6] >> 4;
  p.broxBytes = ((std::size_t{d[7]} << 8) | d[8]) % 8192;
  return p;
}

// Hands out the input's datagrams in order, then times out.
class MemoryRxSocket final : public RxSocket {
 public:
  // The spans only view the bytes that FuzzReceivers holds, so that buffer must outlive the socket
  // and must not be resized.
  explicit MemoryRxSocket(std::vector<std::span<const std::byte>> datagrams) : m_datagrams(std::move(datagrams)) {}
  std::error_code Receive(std::span<const std::byte>& d, std::chrono::nanoseconds) noexcept override {
    if (m_next == m_datagrams.size()) return std::make_error_code(std::errc::timed_out);
    d = m_datagrams[m_next++];
    return {};
  }

 private:
  std::vector<std::span<const std::byte>> m_datagrams;
  std::size_t m_next = 0;
};

// Keeps what a sender sends, in the input format.
class CaptureTxSocket final : public TxSocket {
 public:
  std::error_code Send(std::span<const ::iovec> pieces) noexcept override {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.iov_len;
    // The length goes in front, high byte first, as FuzzReceivers reads it back: 300 bytes become
    // 0x01 0x2C. Two bytes hold at most 65535, so a datagram must not be longer.
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xff));
    for (const auto& p : pieces) {
      const auto* b = static_cast<const std::uint8_t*>(p.iov_base);
      out.insert(out.end(), b, b + p.iov_len);
    }
    return {};
  }
  std::vector<std::uint8_t> out;
};

[[noreturn]] void Fail() { __builtin_trap(); }

// Lands the payload packets of a brox sample in order from byte `next` of the buffer on, each of
// `chunk` bytes (the sender's cut), when their headers say so.
class InOrderLander final : public Lander {
 public:
  InOrderLander(std::span<std::byte> buffer, std::size_t chunk, std::size_t unit, std::size_t padding)
      : m_buffer(buffer), m_chunk(chunk), m_unit(unit), m_padding(padding) {}
  std::size_t next = 0;

  // With a chunk of 334 in a buffer of 1000 and next at 334, packet 1 is predicted at 668 with the
  // remaining 332 bytes. An empty result means no prediction: too many packets ahead, no chunk
  // size, or a place past the end.
  Landing Predict(std::size_t k) noexcept override {
    const std::size_t at = next + k * m_chunk;
    if (k >= m_at.size() || m_chunk == 0 || at >= m_buffer.size()) return {};
    // Remembered so that Belongs compares the header with the place actually given out, even if
    // next has moved since.
    m_at[k] = at;
    return {wire::kQuilpHeaderSize + wire::kBroxHeaderSize + m_padding,
            m_buffer.subspan(at, std::min(m_chunk, m_buffer.size() - at))};
  }
  bool Belongs(std::size_t k, std::span<const std::byte> head, std::span<const std::byte> landed) noexcept override {
    wire::QuilpHeader q;
    wire::BroxHeader b;
    if (k >= m_at.size() || wire::DecodeQuilpHeader(head, landed, q, false) ||
        wire::DecodeBroxHeader(head.subspan(wire::kQuilpHeaderSize), b)) {
      return false;
    }
    // data_offset counts units from 1: byte 668 in units of 2 is offset 335. The product is taken
    // in 64 bits so that a hostile unit count cannot wrap round to the landed size.
    return b.kind == wire::kBroxPayload && b.padding == m_padding && b.data_unit_size == m_unit &&
           b.data_offset == 1 + m_at[k] / m_unit && std::uint64_t{b.data_units} * m_unit == landed.size();
  }

 private:
  std::span<std::byte> m_buffer;
  std::size_t m_chunk, m_unit, m_padding;
  std::array<std::size_t, 64> m_at{};
};

brox::Receiver::QuilpReceiverPtr MakeQuilp(const Params& p, RxSocket& s) {
  quilp::Receiver::Config q;
  // One quilp frame for each brox packet. The brox receiver owns the returned one, which reads
  // from the socket passed in, so each pass declares its socket first.
  q.num_frames = p.broxPackets;
  return brox::Receiver::QuilpReceiverPtr(new quilp::Receiver(q, s, nullptr), [](quilp::Receiver* r) { delete r; });
}

brox::Receiver::Config BroxConfig(const Params& p) {
  brox::Receiver::Config c;
  c.endianness = p.bigEndian ? brox::kBigEndian : brox::kLittleEndian;
  c.leader_extended_info_size = p.leaderExt;
  c.trailer_extended_info_size = p.trailerExt;
  c.leading_padding_size = p.padding;
  c.data_unit_size = p.unit;
  c.buf_samples = 1;
  return c;
}

}  // namespace

int FuzzReceivers(const std::uint8_t* data, std::size_t size) {
  if (size < kConfigBytes) return 0;
  const Params p = Decode(data);

  // Cut the rest into datagrams (a copy, so that headers may be made right).
  std::vector<std::byte> bytes(reinterpret_cast<const std::byte*>(data + kConfigBytes),
                               reinterpret_cast<const std::byte*>(data + size));
  std::vector<std::span<const std::byte>> datagrams;
  for (std::size_t at = 0; at + 2 <= bytes.size();) {
    // A length beyond the end of the input is cut to what is left, and the loop condition keeps
    // that subtraction from wrapping. Each round moves on by at least two bytes, so even zero
    // lengths come to an end.
    const std::size_t len = std::min<std::size_t>((std::to_integer<std::size_t>(bytes[at]) << 8) |
                                                      std::to_integer<std::size_t>(bytes[at + 1]),
                                                  bytes.size() - at - 2);
    std::byte* d = bytes.data() + at + 2;
    // Makes the header agree with its datagram. The size test keeps the writes inside the datagram
    // and the payload length from going below zero.
    if (p.fixHeaders && len >= wire::kQuilpHeaderSize) {
      wire::StoreBe16(d + wire::kOffMagic, wire::kQuilpMagic);
      d[wire::kOffVersion] = std::byte{wire::kQuilpVersion};
      wire::StoreBe32(d + wire::kOffPayloadLength, static_cast<std::uint32_t>(len - wire::kQuilpHeaderSize));
      if (!p.keepChecksum) d[wire::kOffFlags] = std::byte{0};
    }
    datagrams.emplace_back(d, len);
    at += 2 + len;
  }
  const std::size_t bound = 2 * datagrams.size() + 4;  // calls needed to eat every datagram

  {  // quilp samples
    MemoryRxSocket socket(datagrams);
    quilp::Receiver::Config c;
    c.num_frames = p.quilpFrames;
    quilp::Receiver r(c, socket, nullptr);
    std::vector<std::byte> buffer(p.quilpSize);
    for (std::size_t calls = 0;; ++calls) {
      // Turns a receiver that keeps returning without using up datagrams into a failure instead of
      // an endless loop.
      if (calls > bound) Fail();
      auto [e, packet] = r.ReceiveSample(buffer, std::chrono::nanoseconds(0));
      if (e == std::errc::timed_out) break;
      // Success must bring a packet that fills the buffer exactly, and an error must bring none.
      // The timeout has left the loop before these checks.
      if (!e && (!packet || packet->Size() != buffer.size())) Fail();
      if (e && packet) Fail();
    }
  }
  {  // brox samples
    MemoryRxSocket socket(datagrams);
    brox::Receiver r(BroxConfig(p), MakeQuilp(p, socket), nullptr);
    std::vector<std::byte> leader(p.leaderExt), payload(p.broxBytes), trailer(p.trailerExt);
    for (std::size_t calls = 0;; ++calls) {
      if (calls > bound) Fail();
      auto [e, s] = r.ReceiveSample(leader, payload, trailer, std::chrono::nanoseconds(0));
      if (e == std::errc::timed_out) break;
      if (!e && (!s.leader || !s.trailer ||
                 std::uint64_t{s.leader->DataSize()} * s.leader->DataUnitSize() != payload.size())) {
        Fail();
      }
      if (e && (s.leader || s.trailer)) Fail();
    }
  }
  {  // brox packets one by one, cycling through the three kinds, into a list of uneven pieces
    MemoryRxSocket socket(datagrams);
    brox::Receiver r(BroxConfig(p), MakeQuilp(p, socket), nullptr);
    std::vector<std::byte> room(64);
    for (std::size_t calls = 0;; ++calls) {
      if (calls > bound) Fail();
      auto list = MakeRxIovsBuilder();
      const std::size_t cut = calls % room.size();
      // The first piece grows with each call, and the second starts where it ends. The modulus
      // keeps the second inside the room: call 3 gives 3 bytes and then 21 % 62 = 21. Call 0
      // offers two empty pieces.
      list.Add(std::span(room).first(cut)).Add(std::span(room).subspan(cut, (calls * 7) % (room.size() - cut + 1)));
      const auto [e, packet] = calls % 3 == 0   ? r.ReceiveLeaderPacket(list, std::chrono::nanoseconds(0))
                               : calls % 3 == 1 ? r.ReceivePayloadPacket(list, std::chrono::nanoseconds(0))
                                                : r.ReceiveTrailerPacket(list, std::chrono::nanoseconds(0));
      if (e == std::errc::timed_out) break;
      if (!e && (!packet || packet->Size() > IovsSize(RxIovs(list)))) Fail();
    }
  }
  {  // brox payload packets one by one with a lander, into their places in the payload buffer
    MemoryRxSocket socket(datagrams);
    brox::Receiver r(BroxConfig(p), MakeQuilp(p, socket), nullptr);
    std::vector<std::byte> payload(p.broxBytes);
    const std::size_t units = p.broxBytes / p.unit;
    // Two of the packets are the leader and the trailer, so the payload's units are shared among
    // the others, rounded up: 500 units over 3 packets give 502 / 3 = 167 units, or 334 bytes.
    // With only two packets there is no payload packet and the chunk is 0.
    const std::size_t chunk = p.broxPackets > 2 ? (units + p.broxPackets - 3) / (p.broxPackets - 2) * p.unit : 0;
    InOrderLander lander(payload, chunk, p.unit, p.padding);
    for (std::size_t calls = 0;; ++calls) {
      if (calls > bound) Fail();
      // Starts again at the front once the buffer is full, so datagrams of later samples are read
      // too.
      if (lander.next >= payload.size() || chunk == 0) lander.next = 0;
      const std::size_t size = std::min(chunk, payload.size() - lander.next);
      auto list = MakeRxIovsBuilder();
      list.Add(std::span(payload).subspan(lander.next, size));
      const auto [e, packet] = r.ReceivePayloadPacket(list, std::chrono::nanoseconds(0), &lander);
      if (e == std::errc::timed_out) break;
      if (!e && (!packet || packet->Size() != size)) Fail();
      // Moves on only after a success, so after an error the same place is offered again and the
      // lander's predictions start there too.
      if (!e) lander.next += size;
    }
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> MakeSeedInputs() {
  std::vector<std::vector<std::uint8_t>> seeds;
  // config: quilp 3 frames of a 300-byte sample; brox 5 packets, units of 2, big-endian, leader
  // information 8, trailer 4, 1000 payload bytes.
  const std::uint8_t config[kConfigBytes] = {0, 2, 0x01, 0x2C, 3, 0x05, 0x48, 0x03, 0xE8};
  std::vector<std::byte> sample(300), payload(1000), leader(8), trailer(4);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = std::byte(i * 7);
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = std::byte(i * 3);

  // Variant 0 is plain, variant 1 turns on the quilp checksum and variant 2 loses a datagram.
  for (int variant = 0; variant < 3; ++variant) {
    CaptureTxSocket capture;
    capture.out.assign(config, config + kConfigBytes);
    quilp::Sender::Config qc;
    qc.num_frames = 3;
    qc.checksum_enable = variant == 1;
    quilp::Sender q(qc, capture, nullptr);
    for (std::uint32_t id = 0; id < 2; ++id) {
      q.SetSampleId(id);
      (void)q.SendSample(sample, hirlo::Hirlo::time_point(hirlo::Hirlo::duration(id)));
    }
    quilp::Sender::Config bq;
    // Matches the five packets in config, which the receiver side takes as its frame count.
    bq.num_frames = 5;
    quilp::Sender qb(bq, capture, nullptr);
    brox::Sender::Config bc;
    bc.endianness = brox::kBigEndian;
    bc.leader_extended_info_size = 8;
    bc.trailer_extended_info_size = 4;
    bc.frame_size = 500;
    brox::Sender b(bc, qb);
    for (std::uint32_t id = 0; id < 2; ++id) {
      b.SetSampleId(id);
      (void)b.SendSample(leader, payload, trailer, hirlo::Hirlo::time_point(hirlo::Hirlo::duration(id)));
    }
    if (variant == 2) {
      // Drop the second datagram: an incomplete sample in front of a whole one.
      const std::size_t first = kConfigBytes + 2 + ((std::size_t{capture.out[kConfigBytes]} << 8) | capture.out[kConfigBytes + 1]);
      const std::size_t len = (std::size_t{capture.out[first]} << 8) | capture.out[first + 1];
      // The two length bytes go with the datagram; left behind, they would shift the cut of all
      // that follows.
      capture.out.erase(capture.out.begin() + static_cast<std::ptrdiff_t>(first),
                        capture.out.begin() + static_cast<std::ptrdiff_t>(first + 2 + len));
    }
    seeds.push_back(std::move(capture.out));
  }
  return seeds;
}

}  // namespace fenwa_fuzz
