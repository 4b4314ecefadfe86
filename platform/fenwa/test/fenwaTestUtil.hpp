// Helpers of the network library's tests: loopback sockets and hand-made packets.
#pragma once

#include "fenwa/brox.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "fenwa/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fenwa_test {

using namespace fenwa::v1;
using namespace std::chrono_literals;

inline UdpRxSocket::Config RxConfig(std::uint64_t rxbuf = 0) {
  UdpRxSocket::Config c;
  c.ip.listen = Ipv4("127.0.0.1");
  c.udp.listen = 0;  // the system picks a free port
  c.recv_batch = 10;
  c.rxbuf_size = rxbuf;
  return c;
}

inline UdpTxSocket::Config TxConfig(std::uint16_t port) {
  UdpTxSocket::Config c;
  c.ip.dst = Ipv4("127.0.0.1");
  c.udp.dst = port;
  return c;
}

// A receive socket and a send socket connected to it.
struct Loopback {
  explicit Loopback(std::uint64_t rxbuf = 0) : rx(RxConfig(rxbuf), nullptr), tx(TxConfig(rx.LocalPort()), nullptr) {}
  // Sends raw datagram bytes.
  void SendRaw(std::span<const std::byte> bytes) {
    ::iovec v{const_cast<std::byte*>(bytes.data()), bytes.size()};
    (void)tx.Send({&v, 1});
  }
  UdpRxSocket rx;
  UdpTxSocket tx;
};

// Bytes with a pattern that depends on the seed, so that two samples never look alike.
inline std::vector<std::byte> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = std::byte(x >> 24);
  }
  return v;
}

// The payloads of `count` samples of `bytes` bytes each, Patterns of the seeds from `firstSeed` on.
inline std::vector<std::vector<std::byte>> Payloads(std::size_t count, std::size_t bytes, unsigned firstSeed) {
  std::vector<std::vector<std::byte>> payloads;
  for (std::size_t k = 0; k < count; ++k) payloads.push_back(Pattern(bytes, firstSeed + static_cast<unsigned>(k)));
  return payloads;
}

inline hirlo::Hirlo::time_point Tp(std::int64_t ns) { return hirlo::Hirlo::time_point(hirlo::Hirlo::duration(ns)); }

// One quilp datagram; payload_length is filled in, the checksum when h.has_checksum.
inline std::vector<std::byte> QuilpDatagram(wire::QuilpHeader h, std::span<const std::byte> payload) {
  std::vector<std::byte> d(wire::kQuilpHeaderSize + payload.size());
  h.payload_length = static_cast<std::uint32_t>(payload.size());
  wire::EncodeQuilpHeader(h, d.data());
  std::copy(payload.begin(), payload.end(), d.begin() + wire::kQuilpHeaderSize);
  if (h.has_checksum) {
    const std::span<const std::byte> p(d.data() + wire::kQuilpHeaderSize, payload.size());
    wire::StoreBe32(&d[wire::kOffChecksum], wire::QuilpChecksum(d.data(), {&p, 1}));
  }
  return d;
}

// The frames of a quilp sample cut at the given lengths.
inline std::vector<std::vector<std::byte>> QuilpFrames(std::uint32_t id, std::int64_t timeNs,
                                                       std::span<const std::byte> sample,
                                                       const std::vector<std::size_t>& lengths, std::int32_t topic = 0) {
  std::vector<std::vector<std::byte>> out;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    wire::QuilpHeader h;
    h.topic_id = topic;
    h.frame_index = static_cast<std::uint16_t>(i);
    h.frame_count = static_cast<std::uint16_t>(lengths.size());
    h.sample_id = id;
    h.time = Tp(timeNs);
    h.payload_offset = static_cast<std::uint32_t>(offset);
    out.push_back(QuilpDatagram(h, sample.subspan(offset, lengths[i])));
    offset += lengths[i];
  }
  return out;
}

// A quilp datagram whose payload is a brox header and the given bytes.
inline std::vector<std::byte> BroxDatagram(wire::QuilpHeader q, const wire::BroxHeader& b,
                                           std::span<const std::byte> rest) {
  std::vector<std::byte> p(wire::kBroxHeaderSize + rest.size());
  wire::EncodeBroxHeader(b, p.data());
  std::copy(rest.begin(), rest.end(), p.begin() + wire::kBroxHeaderSize);
  return QuilpDatagram(q, p);
}

}  // namespace fenwa_test
