// The network inputs of the receiving stream units: Rx (a UDP receive socket), RxQuilp (plus a quilp
// receiver over it) and RxBrox (plus a brox receiver that owns the quilp receiver).
//
// An endpoint reads its settings from the unit's configuration node over the defaults the unit
// passes, checks the settings that cannot be missing, builds the network library's objects on the
// unit thread's memory resource (null: the default resource) and, when asked, writes a one-line
// description of itself. Keys (each optional; absent keys keep the unit's default):
//   socket: listen_udp (uint16), listen_ip (text), iface_name (text), cpu (int32: the incoming-
//           packet CPU, the same key that pins the unit's thread), rxbuf_size (uint64 bytes),
//           sender (text "a.b.c.d" or "a.b.c.d:port": the only sender whose datagrams are taken)
//   quilp:  quilp_topic (int32), num_frames (uint16), buf_packets (uint64), checksum_force_ignore
//   brox:   endianness ("BE" in any case: big-endian, anything else: little-endian),
//           leader_extended_info_size, trailer_extended_info_size, leading_padding_size,
//           data_unit_size (uint8 each), buf_samples (uint64)
// A node that is not a map reads no key. Without "sender" the socket takes datagrams from any sender
// on its port; with it, a datagram from any other address or port is dropped before it is read and
// reported as a receive error (fenwa::v1::RxErrc::kForeignSender), counted like any refused datagram.
//
// Errors: a missing port, address or interface, num_frames 0, or a "sender" that is not one host's
// address with an optional port, is logged at ERROR and thrown as std::runtime_error with the same
// text ("Rx::Rx: udp_cfg.udp.listen is required", "Rx::Rx: sender '10.0.0' is not the address of
// one host with an optional port (a.b.c.d or a.b.c.d:port, port 1 to 65535)", ...); a library
// object that cannot be built is logged at ERROR with its settings and its std::runtime_error is
// thrown on; configuration-node errors and address texts that do not parse pass unlogged. A
// quilp or brox endpoint that writes a description needs listen_ip (PykConfigNotFoundError).
// Threads: built and destroyed by the thread that builds the units; used only by the unit's thread.
// Hot path: nothing is allocated after construction.
#pragma once

#include "configng/configNode.hpp"
#include "fenwa/brox.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"

#include <functional>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>

namespace vorn::zarn {

using DescriptionTarget = std::optional<std::reference_wrapper<std::string>>;

class Rx {
 public:
  Rx(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpRxSocket::Config& udpDefaults,
     std::pmr::memory_resource* mr);
  virtual ~Rx();
  Rx(const Rx&) = delete;
  Rx& operator=(const Rx&) = delete;

  fenwa::v1::UdpRxSocket::Config m_udp_cfg;
  std::unique_ptr<fenwa::v1::RxSocket> m_socket;
};

class RxQuilp : public Rx {
 public:
  RxQuilp(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpRxSocket::Config& udpDefaults,
          const fenwa::v1::quilp::Receiver::Config& quilpDefaults, std::pmr::memory_resource* mr,
          DescriptionTarget description);

  fenwa::v1::quilp::Receiver::Config m_quilp_cfg;
  std::unique_ptr<fenwa::v1::quilp::Receiver> m_quilp_receiver;  // empty in an RxBrox once built
};

class RxBrox : public RxQuilp {
 public:
  RxBrox(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpRxSocket::Config& udpDefaults,
         const fenwa::v1::quilp::Receiver::Config& quilpDefaults, const fenwa::v1::brox::Receiver::Config& broxDefaults,
         std::pmr::memory_resource* mr, DescriptionTarget description);

  fenwa::v1::brox::Receiver::Config m_brox_cfg;
  std::unique_ptr<fenwa::v1::brox::Receiver> m_brox_receiver;  // owns the quilp receiver
};

}  // namespace vorn::zarn
