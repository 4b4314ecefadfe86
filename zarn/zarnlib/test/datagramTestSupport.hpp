// The raw far ends of the AO and M4 stream tests (beside telescopeStreamsSupport.hpp): a loopback
// sink that keeps every datagram with its arrival time, the brox samples put together again from
// those datagrams, and a send socket that fails the sends its script names.
#pragma once

#include "fenwa/udpSocket.hpp"
#include "fenwa/wire.hpp"
#include "hirlo/hirlo.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace vorn::testing::telescope {

using namespace std::chrono_literals;
using hirlo::Hirlo;

struct Datagram {
  std::vector<std::byte> bytes;
  Hirlo::time_point arrival;
  fenwa::v1::wire::QuilpHeader quilp;

  std::span<const std::byte> Payload() const { return std::span(bytes).subspan(fenwa::v1::wire::kQuilpHeaderSize); }
};

// A receive socket on 127.0.0.1 with a port of its own.
class DatagramSink {
 public:
  DatagramSink() : m_socket(Config(), nullptr) {}
  std::uint16_t Port() const { return m_socket.LocalPort(); }

  // The next datagram, or none within the time-out.
  std::optional<Datagram> Next(std::chrono::milliseconds timeout) {
    std::span<const std::byte> bytes;
    if (m_socket.Receive(bytes, timeout)) return std::nullopt;
    Datagram d{{bytes.begin(), bytes.end()}, Hirlo::now(), {}};
    EXPECT_FALSE(fenwa::v1::wire::DecodeQuilpHeader(d.bytes, d.quilp, false)) << "not a quilp datagram";
    return d;
  }

 private:
  static fenwa::v1::UdpRxSocket::Config Config() {
    fenwa::v1::UdpRxSocket::Config c;
    c.ip.listen = fenwa::v1::Ipv4("127.0.0.1");
    c.rxbuf_size = 4 << 20;
    return c;
  }
  fenwa::v1::UdpRxSocket m_socket;
};

// A send socket to 127.0.0.1 that fails the sends its script names (numbered from 0) with the
// script's error, without sending them, and sends the others.
class ScriptedTxSocket final : public fenwa::v1::TxSocket {
 public:
  using Script = std::function<std::optional<std::errc>(std::size_t send)>;
  ScriptedTxSocket(std::uint16_t port, Script script) : m_real(Config(port), nullptr), m_script(std::move(script)) {}

  std::error_code Send(std::span<const ::iovec> pieces) noexcept override {
    if (const auto error = m_script(m_sends++)) return std::make_error_code(*error);
    return m_real.Send(pieces);
  }

 private:
  static fenwa::v1::UdpTxSocket::Config Config(std::uint16_t port) {
    fenwa::v1::UdpTxSocket::Config c;
    c.ip.dst = fenwa::v1::Ipv4("127.0.0.1");
    c.udp.dst = port;
    return c;
  }
  fenwa::v1::UdpTxSocket m_real;
  Script m_script;
  std::size_t m_sends = 0;
};

// One brox sample as it arrived: the quilp header fields of its leader, the brox flags, the
// leader's extended information and the data of its payload packets in data-offset order.
struct BroxSample {
  std::int32_t topic = 0;
  std::uint32_t sample_id = 0;
  Hirlo::time_point time;
  Hirlo::time_point arrival;  // of the leader
  std::uint8_t flags = 0;
  std::uint8_t data_unit_size = 0;
  std::uint16_t packets = 0;
  std::vector<std::byte> leader_info;
  std::vector<std::byte> data;
};

// Reads datagrams until n samples are whole (trailer seen) or the time-out passes; the samples in
// the order their trailers arrived.
inline std::vector<BroxSample> ReceiveBroxSamples(DatagramSink& sink, std::size_t n, std::chrono::milliseconds timeout) {
  namespace wire = fenwa::v1::wire;
  std::vector<BroxSample> done;
  std::map<std::int32_t, BroxSample> open;
  std::map<std::int32_t, std::map<std::uint32_t, std::vector<std::byte>>> pieces;  // topic -> offset -> data
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (done.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    auto d = sink.Next(left);
    if (!d) break;
    wire::BroxHeader b;
    if (wire::DecodeBroxHeader(d->Payload(), b)) {
      ADD_FAILURE() << "not a brox packet";
      continue;
    }
    const auto body = d->Payload().subspan(wire::kBroxHeaderSize);
    BroxSample& s = open[d->quilp.topic_id];
    if (b.kind == wire::kBroxLeader) {
      s.topic = d->quilp.topic_id;
      s.sample_id = d->quilp.sample_id;
      s.time = d->quilp.time.ToTimePoint();
      s.arrival = d->arrival;
      s.flags = b.flags;
      s.data_unit_size = b.data_unit_size;
      s.packets = b.packet_count;
      s.leader_info.assign(body.begin(), body.begin() + b.ext_size);
    } else if (b.kind == wire::kBroxPayload) {
      const auto data = body.subspan(b.padding, std::size_t{b.data_units} * b.data_unit_size);
      pieces[d->quilp.topic_id][b.data_offset].assign(data.begin(), data.end());
    } else {
      for (auto& [offset, bytes] : pieces[d->quilp.topic_id]) s.data.insert(s.data.end(), bytes.begin(), bytes.end());
      pieces.erase(d->quilp.topic_id);
      done.push_back(s);
      open.erase(d->quilp.topic_id);
    }
  }
  return done;
}

}  // namespace vorn::testing::telescope
