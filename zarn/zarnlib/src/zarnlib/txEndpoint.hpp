// The network outputs of the sending stream units: Tx (a UDP send socket), TxQuilp (plus a quilp
// sender over it) and TxBrox (plus a brox sender that uses the quilp sender without owning it).
//
// An endpoint reads its settings from a configuration node over the defaults its owner passes,
// checks the settings that cannot be missing, builds the network library's objects (the socket and
// the quilp sender on the owner thread's memory resource; null: the default resource) and, when
// asked, writes a one-line description of itself. Keys (each optional; absent keys keep the owner's
// default):
//   socket: ip_dest, ip_src (text), ip_time_to_live (uint8), udp_dest, udp_src (uint16),
//           udp_checksum_enable (bool), txbuf_size (uint64 bytes)
//   quilp:  quilp_topic (int32), component_id (uint16), num_frames (uint16),
//           quilp_checksum_enable (bool), sample_size (uint64 bytes), niovs (uint64)
//   brox:   source ("REAL" in any case: real, anything else: simulated), endianness ("BE" in any
//           case: big-endian, anything else: little-endian), leader_extended_info_size,
//           trailer_extended_info_size (uint8), frame_size (uint32 data units),
//           leading_padding_size (uint8)
// A node that is not a map reads no key.
//
// Errors: a missing destination address or port, num_frames 0 or frame_size 0 is logged at ERROR
// and thrown as std::runtime_error with the same text ("Tx::Tx: udp_cfg.ip.dst is required", ...);
// a library object that cannot be built is logged at ERROR with its settings and its
// std::runtime_error is thrown on; configuration-node errors and address texts that do not parse
// pass unlogged.
// Threads: built and destroyed by the thread that builds the units; used only by the owner's thread.
// Hot path: nothing is allocated after construction.
#pragma once

#include "configng/configNode.hpp"
#include "fenwa/brox.hpp"
#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "zarnlib/rxEndpoint.hpp"

#include <memory>
#include <memory_resource>
#include <string>

namespace vorn::zarn {

class Tx {
 public:
  Tx(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpTxSocket::Config& udpDefaults,
     std::pmr::memory_resource* mr);
  virtual ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  fenwa::v1::UdpTxSocket::Config m_udp_cfg;
  std::unique_ptr<fenwa::v1::TxSocket> m_socket;
};

class TxQuilp : public Tx {
 public:
  TxQuilp(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpTxSocket::Config& udpDefaults,
          const fenwa::v1::quilp::Sender::Config& quilpDefaults, std::pmr::memory_resource* mr,
          DescriptionTarget description);
  ~TxQuilp() override;

  fenwa::v1::quilp::Sender::Config m_quilp_cfg;
  std::unique_ptr<fenwa::v1::quilp::Sender> m_quilp_sender;
};

class TxBrox : public TxQuilp {
 public:
  TxBrox(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpTxSocket::Config& udpDefaults,
         const fenwa::v1::quilp::Sender::Config& quilpDefaults, const fenwa::v1::brox::Sender::Config& broxDefaults,
         std::pmr::memory_resource* mr, DescriptionTarget description);
  ~TxBrox() override;

  fenwa::v1::brox::Sender::Config m_brox_cfg;
  std::unique_ptr<fenwa::v1::brox::Sender> m_brox_sender;  // uses m_quilp_sender
};

}  // namespace vorn::zarn
