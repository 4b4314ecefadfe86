/*
 * Builds UDP receive endpoints in three constructor layers, each resting on the one before: a
 * socket, a QUILP receiver reading from it, and a BROX receiver that takes over the QUILP one.
 * Each layer copies the caller's defaults, lets keys present in the configuration node replace
 * single fields, and then constructs its transport object from the merged result. The order is
 * fixed by base-class construction, so the socket exists before either receiver. A failure in any
 * layer leaves as an exception, and no partly built endpoint remains.
 */
#include "zarnlib/rxEndpoint.hpp"

#include "endpointKeys.hpp"
#include "skolt/logger.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <fmt/format.h>

namespace vorn::zarn {

using detail::FailConfiguration;
using detail::ReadInt32;
using detail::ReadUnsigned;

namespace {

// Lets the error line below print settings that may be unset: an empty optional becomes empty
// text, where dereferencing it would be undefined.
template <class T>
std::string OptionalText(const std::optional<T>& v) {
  return v ? fmt::format("{}", *v) : std::string();
}

}  // namespace

Rx::Rx(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpRxSocket::Config& udpDefaults,
       std::pmr::memory_resource* mr)
    : m_udp_cfg(udpDefaults) {
  // A node that is not a map leaves the defaults as they are. In a map each key counts by itself:
  // with a default port of 5000, listen_udp = 6000 gives 6000, and a missing listen_udp keeps
  // 5000.
  if (node.IsMap()) {
    if (node.Has("listen_udp")) m_udp_cfg.udp.listen = ReadUnsigned<std::uint16_t>(node, "listen_udp");
    if (node.Has("listen_ip")) m_udp_cfg.ip.listen = fenwa::v1::Ipv4(GetParam<std::string>(node, "listen_ip"));
    if (node.Has("iface_name")) m_udp_cfg.iface_name = GetParam<std::string>(node, "iface_name");
    if (node.Has("cpu")) m_udp_cfg.incoming_cpu = ReadInt32(node, "cpu");
    if (node.Has("rxbuf_size")) m_udp_cfg.rxbuf_size = ReadUnsigned<std::uint64_t>(node, "rxbuf_size");
    if (node.Has("sender")) m_udp_cfg.sender = detail::ParseSender("sender", GetParam<std::string>(node, "sender"));
  }
  // Checked on the merged configuration, so a required value may come from the node or from the
  // defaults. Port 0 counts as not given.
  if (m_udp_cfg.udp.listen == 0) FailConfiguration("Rx::Rx: udp_cfg.udp.listen is required");
  if (m_udp_cfg.ip.listen && m_udp_cfg.ip.listen->ToString().empty()) {
    FailConfiguration("Rx::Rx: udp_cfg.ip.listen is required");
  }
  if (m_udp_cfg.iface_name.empty()) FailConfiguration("Rx::Rx: udp_cfg.iface_name is required");
  try {
    m_socket = std::make_unique<fenwa::v1::UdpRxSocket>(m_udp_cfg, mr);
  } catch (const std::runtime_error& e) {
    // Logged here because the merged settings are known only at this point; the exception text
    // alone would not tell which port or interface was tried.
    VORN_LOG_ERROR(
        "Rx::Rx could not construct fenwa::UdpRxSocket, details = {}, m_udp_cfg.ip.listen = {}, "
        "m_udp_cfg.udp.listen = {}, m_udp_cfg.iface_name = {}, m_udp_cfg.rxbuf_size = {}, "
        "m_udp_cfg.incoming_cpu = {}, m_udp_cfg.busy_poll = {}",
        e.what(), m_udp_cfg.ip.listen ? m_udp_cfg.ip.listen->ToString() : std::string(), m_udp_cfg.udp.listen,
        m_udp_cfg.iface_name, m_udp_cfg.rxbuf_size, OptionalText(m_udp_cfg.incoming_cpu),
        OptionalText(m_udp_cfg.busy_poll));
    // Rethrown so that construction fails: the derived constructors dereference m_socket without
    // checking it.
    throw;
  }
}

Rx::~Rx() = default;

RxQuilp::RxQuilp(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpRxSocket::Config& udpDefaults,
                 const fenwa::v1::quilp::Receiver::Config& quilpDefaults, std::pmr::memory_resource* mr,
                 DescriptionTarget description)
    : Rx(node, udpDefaults, mr), m_quilp_cfg(quilpDefaults) {
  // The base constructor has finished by now, so the socket is already open while these keys are
  // read; an exception from here on destroys it again.
  if (node.IsMap()) {
    if (node.Has("quilp_topic")) m_quilp_cfg.topic_id = ReadInt32(node, "quilp_topic");
    if (node.Has("num_frames")) m_quilp_cfg.num_frames = ReadUnsigned<std::uint16_t>(node, "num_frames");
    if (node.Has("buf_packets")) m_quilp_cfg.buf_packets = ReadUnsigned<std::uint64_t>(node, "buf_packets");
    if (node.Has("checksum_force_ignore")) m_quilp_cfg.checksum_force_ignore = node["checksum_force_ignore"].As<bool>();
  }
  // Zero stands for a frame count that neither the node nor the defaults supplied.
  if (m_quilp_cfg.num_frames == 0) FailConfiguration("RxQuilp::RxQuilp: quilp_cfg.num_frames is required");
  try {
    // The receiver gets the socket by reference, while m_socket keeps the ownership.
    m_quilp_receiver = std::make_unique<fenwa::v1::quilp::Receiver>(m_quilp_cfg, *m_socket, mr);
  } catch (const std::runtime_error& e) {
    VORN_LOG_ERROR("RxQuilp::RxQuilp could not construct fenwa::quilp::Receiver, details = {}", e.what());
    throw;
  }
  if (description) {
    description->get() = fmt::format("QUILP receiver listening on: {}:{}, topic ID: {}",
                                     GetParam<std::string>(node, "listen_ip"), m_udp_cfg.udp.listen,
                                     m_quilp_cfg.topic_id);
  }
}

RxBrox::RxBrox(const juv::configng::PykConfigInstanceNode& node, const fenwa::v1::UdpRxSocket::Config& udpDefaults,
               const fenwa::v1::quilp::Receiver::Config& quilpDefaults,
               const fenwa::v1::brox::Receiver::Config& broxDefaults, std::pmr::memory_resource* mr,
               DescriptionTarget description)
    : RxQuilp(node, udpDefaults, quilpDefaults, mr, description), m_brox_cfg(broxDefaults) {
  if (node.IsMap()) {
    if (node.Has("endianness")) m_brox_cfg.endianness = detail::EndiannessCode(GetParam<std::string>(node, "endianness"));
    if (node.Has("leader_extended_info_size")) {
      m_brox_cfg.leader_extended_info_size = ReadUnsigned<std::uint8_t>(node, "leader_extended_info_size");
    }
    if (node.Has("trailer_extended_info_size")) {
      m_brox_cfg.trailer_extended_info_size = ReadUnsigned<std::uint8_t>(node, "trailer_extended_info_size");
    }
    if (node.Has("leading_padding_size")) {
      m_brox_cfg.leading_padding_size = ReadUnsigned<std::uint8_t>(node, "leading_padding_size");
    }
    if (node.Has("data_unit_size")) m_brox_cfg.data_unit_size = ReadUnsigned<std::uint8_t>(node, "data_unit_size");
    if (node.Has("buf_samples")) m_brox_cfg.buf_samples = ReadUnsigned<std::uint64_t>(node, "buf_samples");
  }
  try {
    // Ownership moves from m_quilp_receiver, which is null from here on, into a pointer type with
    // its own deleter. The lambda deletes with plain delete, matching the make_unique that created
    // the object. Should the BROX constructor throw, that deleter still frees the receiver.
    fenwa::v1::brox::Receiver::QuilpReceiverPtr quilp(m_quilp_receiver.release(),
                                                      [](fenwa::v1::quilp::Receiver* r) { delete r; });
    m_brox_receiver = std::make_unique<fenwa::v1::brox::Receiver>(m_brox_cfg, std::move(quilp), mr);
  } catch (const std::runtime_error& e) {
    VORN_LOG_ERROR("RxBrox::RxBrox could not construct fenwa::brox::Receiver, details = {}", e.what());
    throw;
  }
  // RxQuilp's constructor has already written its QUILP text to the same target; this replaces it,
  // so the caller sees only the outermost protocol.
  if (description) {
    description->get() = fmt::format("BROX receiver listening on: {}:{}, topic ID: {}",
                                     GetParam<std::string>(node, "listen_ip"), m_udp_cfg.udp.listen,
                                     m_quilp_cfg.topic_id);
  }
}

}  // namespace vorn::zarn
