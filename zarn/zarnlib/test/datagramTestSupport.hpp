// The raw far ends of the AO and M4 stream tests (beside telescopeStreamsSupport.hpp): a loopback
// sink that keeps every datagram with its arrival time, the brox samples put together again from
// those datagrams, a send socket that fails the sends its script names, and the instrument that
// sends wavefront commands, with the configuration of the AO units.
#pragma once

#include "fenwa/brox.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "fenwa/wire.hpp"
#include "hirlo/hirlo.hpp"
#include "telescopeStreamsSupport.hpp"
#include "vorn/defs/aoStreamTypes.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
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

// The instrument's command topic, and the AO output's four stream topics in stream order.
inline constexpr std::int32_t kInsTopic = 900;
inline constexpr std::int32_t kTopics[4] = {901, 902, 903, 904};

// The instrument command input on a port of 127.0.0.1.
inline std::string AoInputYaml(int port) {
  return fmt::format("  busy: false\n  quilp_topic: {}\n", kInsTopic) + ListenKeys(port);
}

// A bound on the send times wide enough for the tests that schedule their commands well ahead.
inline constexpr const char* kWideBound = "  send_time_bound: 120000 ms\n";

// The AO output with its four streams to one port, told apart by their topics; top: further keys
// of the entry.
inline std::string AoOutputYaml(std::uint16_t port, const int (&delaysUs)[4], const std::string& extraPerStream = "",
                                const std::string& top = "") {
  std::string yaml = "  busy: false\n  default_ip_src: 127.0.0.1\n" + top;
  const char* subNodes[] = {"m5_ptt_act", "fs_u4", "m4_setpoint_applied", "m4_cap_sens_act"};
  for (std::size_t i = 0; i < 4; ++i) {
    yaml += fmt::format(
        "  {}:\n    ip_dest: 127.0.0.1\n    udp_dest: {}\n    quilp_topic: {}\n    send_delay: {} us\n{}", subNodes[i],
        port, kTopics[i], delaysUs[i], extraPerStream);
  }
  return yaml;
}

// The instrument: sends wavefront commands as brox samples of 4868 floats.
class Instrument {
 public:
  explicit Instrument(std::uint16_t port)
      : m_socket(Tx(port), nullptr), m_quilp(Quilp(), m_socket, nullptr), m_brox(Brox(), m_quilp) {}

  void Send(vorn::defs::sample_id_t id, Hirlo::time_point commandTime, std::uint8_t flags, float base) {
    auto payload = std::make_unique<vorn::defs::AoWavefrontCmdStream::Payload>();
    for (std::size_t i = 0; i < payload->values.size(); ++i) payload->values[i] = base + static_cast<float>(i);
    vorn::defs::AoWavefrontCmdStream::ExtInfo::Header header;
    header.flags = flags;
    m_brox.SetSampleId(id);
    ASSERT_FALSE(m_brox.SendSample(std::as_bytes(std::span(&header, 1)), std::as_bytes(std::span(payload.get(), 1)), {},
                                   commandTime));
  }

 private:
  static fv::UdpTxSocket::Config Tx(std::uint16_t port) {
    fv::UdpTxSocket::Config c;
    c.ip.dst = fv::Ipv4("127.0.0.1");
    c.udp.dst = port;
    return c;
  }
  static fv::quilp::Sender::Config Quilp() {
    fv::quilp::Sender::Config c;
    c.topic_id = kInsTopic;
    c.num_frames = 5;
    return c;
  }
  static fv::brox::Sender::Config Brox() {
    fv::brox::Sender::Config c;
    c.endianness = fv::brox::kLittleEndian;
    c.leader_extended_info_size = 4;
    c.frame_size = vorn::defs::kInsCmdSize;
    c.data_unit_size = 4;
    return c;
  }
  fv::UdpTxSocket m_socket;
  fv::quilp::Sender m_quilp;
  fv::brox::Sender m_brox;
};

}  // namespace vorn::testing::telescope
