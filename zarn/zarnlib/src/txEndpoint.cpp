/*
 * Builds sending endpoints in three layers: a UDP socket, a QUILP sender on top of it and a BROX
 * sender on top of that. Each constructor copies the caller's defaults, lets the keys found in the
 * configuration node replace single fields, checks the field or fields it cannot do without and
 * then makes its own layer. Base classes are built first, so a layer finds the one below it ready,
 * and one flat node serves the whole stack. A std::runtime_error from making a layer is logged and
 * goes on to the caller.
 */
#include "zarnlib/txEndpoint.hpp"

#include "endpointKeys.hpp"
#include "skolt/logger.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <fmt/format.h>

namespace vorn::zarn {

using detail::FailConfiguration;
using detail::ReadInt32;
using detail::ReadUnsigned;

// A missing key, or a node that is not a map, leaves the value from udpDefaults in place. With a
// default udp_dest of 5000 and a node that holds only udp_dest: 6000, the socket gets port 6000
// and the defaults for the rest.
Tx::Tx(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpTxSocket::Config& udpDefaults,
       std::pmr::memory_resource* mr)
    : m_udp_cfg(udpDefaults) {
  if (node.IsMap()) {
    if (node.Has("ip_dest")) m_udp_cfg.ip.dst = fenwa::v1::Ipv4(GetParam<std::string>(node, "ip_dest"));
    if (node.Has("ip_src")) m_udp_cfg.ip.src = fenwa::v1::Ipv4(GetParam<std::string>(node, "ip_src"));
    if (node.Has("ip_time_to_live")) m_udp_cfg.ip.time_to_live = ReadUnsigned<std::uint8_t>(node, "ip_time_to_live");
    if (node.Has("udp_dest")) m_udp_cfg.udp.dst = ReadUnsigned<std::uint16_t>(node, "udp_dest");
    if (node.Has("udp_src")) m_udp_cfg.udp.src = ReadUnsigned<std::uint16_t>(node, "udp_src");
    if (node.Has("udp_checksum_enable")) m_udp_cfg.udp.checksum_enable = node["udp_checksum_enable"].As<bool>();
    if (node.Has("txbuf_size")) m_udp_cfg.txbuf_size = ReadUnsigned<std::uint64_t>(node, "txbuf_size");
  }
  // Checked after the merge, so the destination may come from the node or from the defaults.
  if (m_udp_cfg.ip.dst.ToString().empty()) FailConfiguration("Tx::Tx: udp_cfg.ip.dst is required");
  // Zero means "not set", so port 0 is refused even when the node names it explicitly.
  if (m_udp_cfg.udp.dst == 0) FailConfiguration("Tx::Tx: udp_cfg.udp.dst is required");
  try {
    m_socket = std::make_unique<fenwa::v1::UdpTxSocket>(m_udp_cfg, mr);
  } catch (const std::runtime_error& e) {
    // Logs the merged settings, because the value that made the socket fail may have come from
    // either source. Exceptions that are not a std::runtime_error pass by without this line.
    VORN_LOG_ERROR(
        "Tx::Tx could not construct fenwa::UdpTxSocket, details = {}, m_udp_cfg.ip.dst = {}, m_udp_cfg.ip.src = {}, "
        "m_udp_cfg.ip.time_to_live = {}, m_udp_cfg.udp.checksum_enable = {}, m_udp_cfg.udp.dst = {}, "
        "m_udp_cfg.udp.src = {}, m_udp_cfg.txbuf_size = {}",
        e.what(), m_udp_cfg.ip.dst.ToString(), m_udp_cfg.ip.src ? m_udp_cfg.ip.src->ToString() : std::string(),
        static_cast<unsigned>(m_udp_cfg.ip.time_to_live), m_udp_cfg.udp.checksum_enable ? 1 : 0, m_udp_cfg.udp.dst,
        m_udp_cfg.udp.src, m_udp_cfg.txbuf_size);
    throw;
  }
}

Tx::~Tx() = default;

// The Tx base has already opened the socket when this body runs. If a step here throws, C++
// destroys that base again, and the socket goes with it.
TxQuilp::TxQuilp(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpTxSocket::Config& udpDefaults,
                 const fenwa::v1::quilp::Sender::Config& quilpDefaults, std::pmr::memory_resource* mr,
                 DescriptionTarget description)
    : Tx(node, udpDefaults, mr), m_quilp_cfg(quilpDefaults) {
  if (node.IsMap()) {
    if (node.Has("quilp_topic")) m_quilp_cfg.topic_id = ReadInt32(node, "quilp_topic");
    if (node.Has("component_id")) m_quilp_cfg.component_id = ReadUnsigned<std::uint16_t>(node, "component_id");
    if (node.Has("num_frames")) m_quilp_cfg.num_frames = ReadUnsigned<std::uint16_t>(node, "num_frames");
    if (node.Has("quilp_checksum_enable")) m_quilp_cfg.checksum_enable = node["quilp_checksum_enable"].As<bool>();
    if (node.Has("sample_size")) m_quilp_cfg.sample_size = ReadUnsigned<std::uint64_t>(node, "sample_size");
    if (node.Has("niovs")) m_quilp_cfg.niovs = ReadUnsigned<std::uint64_t>(node, "niovs");
  }
  if (m_quilp_cfg.num_frames == 0) FailConfiguration("TxQuilp::TxQuilp: quilp_cfg.num_frames is required");
  try {
    m_quilp_sender = std::make_unique<fenwa::v1::quilp::Sender>(m_quilp_cfg, *m_socket, mr);
  } catch (const std::runtime_error& e) {
    VORN_LOG_ERROR("TxQuilp::TxQuilp could not construct fenwa::quilp::Sender, details = {}", e.what());
    throw;
  }
  // Filled in only once the sender exists, so a failed construction leaves the caller's string as
  // it was.
  if (description) {
    description->get() = fmt::format("QUILP sender to: {}:{}, topic ID: {}", GetParam<std::string>(node, "ip_dest"),
                                     m_udp_cfg.udp.dst, m_quilp_cfg.topic_id);
  }
}

// The quilp sender goes before its settings (and the callable in them).
TxQuilp::~TxQuilp() = default;

// Hands the description target down to TxQuilp too, so if the BROX layer throws later, the
// caller's string already holds the QUILP text.
TxBrox::TxBrox(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpTxSocket::Config& udpDefaults,
               const fenwa::v1::quilp::Sender::Config& quilpDefaults, const fenwa::v1::brox::Sender::Config& broxDefaults,
               std::pmr::memory_resource* mr, DescriptionTarget description)
    : TxQuilp(node, udpDefaults, quilpDefaults, mr, description), m_brox_cfg(broxDefaults) {
  if (node.IsMap()) {
    if (node.Has("source")) m_brox_cfg.source = detail::SourceCode(GetParam<std::string>(node, "source"));
    if (node.Has("endianness")) m_brox_cfg.endianness = detail::EndiannessCode(GetParam<std::string>(node, "endianness"));
    if (node.Has("leader_extended_info_size")) {
      m_brox_cfg.leader_extended_info_size = ReadUnsigned<std::uint8_t>(node, "leader_extended_info_size");
    }
    if (node.Has("trailer_extended_info_size")) {
      m_brox_cfg.trailer_extended_info_size = ReadUnsigned<std::uint8_t>(node, "trailer_extended_info_size");
    }
    if (node.Has("frame_size")) m_brox_cfg.frame_size = ReadUnsigned<std::uint32_t>(node, "frame_size");
    if (node.Has("leading_padding_size")) {
      m_brox_cfg.leading_padding_size = ReadUnsigned<std::uint8_t>(node, "leading_padding_size");
    }
  }
  // As with num_frames, zero counts as missing. The socket and the QUILP sender exist by now and
  // are released if construction ends here.
  if (m_brox_cfg.frame_size == 0) FailConfiguration("TxBrox::TxBrox: brox_cfg.frame_size is required");
  try {
    m_brox_sender = std::make_unique<fenwa::v1::brox::Sender>(m_brox_cfg, *m_quilp_sender);
  } catch (const std::runtime_error& e) {
    VORN_LOG_ERROR("TxBrox::TxBrox could not construct fenwa::brox::Sender, details = {}", e.what());
    throw;
  }
  if (description) {
    // Replaces the QUILP text that the base constructor wrote into the same string.
    description->get() = fmt::format("BROX sender to: {}:{}, topic ID: {}", GetParam<std::string>(node, "ip_dest"),
                                     m_udp_cfg.udp.dst, m_quilp_cfg.topic_id);
  }
}

// The brox sender goes before the quilp sender it uses.
TxBrox::~TxBrox() = default;

}  // namespace vorn::zarn
