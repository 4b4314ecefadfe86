#include "wyv/rr/client.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "zmqContext.hpp"

#include "skolt/logText.hpp"
#include "skolt/logger.hpp"

#include <fmt/format.h>
#include <zmq_addon.hpp>

#include <atomic>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

namespace juv::wyv::rr {

namespace env = envelope;

class ClientBase::Impl {
 public:
  Impl(const std::string& uri, const qos::QosList& qos, const InterfaceDesc& iface, InterfaceErrorRaiser raiser)
      : m_uri(uri), m_address(ParseEndpoint(uri)), m_replyTime(qos::ReplyTimeOf(qos)), m_carryOutTime(qos::CarryOutTimeOf(qos)), m_iface(iface),
        m_raise(std::move(raiser)), m_socket(detail::Context(), zmq::socket_type::dealer) {
    if (m_address.path.size() < 2 || m_address.path.back() == '/') {
      throw WyvException(fmt::format("Request/reply URI '{}' names no service (endpoint followed by the service name)", uri));
    }
    if (m_address.host == "*") throw WyvException(fmt::format("Request/reply URI '{}' names no host to connect to", uri));
    m_socket.set(zmq::sockopt::linger, 0);
    // The connection's events (its handshake done, its end) on a pair socket of their own, read by
    // Linked: whether a call that got no reply had a connection to wait on.
    static std::atomic<std::uint64_t> monitors{0};
    const std::string monitorAddress = fmt::format("inproc://wyv-rr-client-link-{}", ++monitors);
    if (zmq_socket_monitor(m_socket.handle(), monitorAddress.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED) != 0) {
      throw WyvException(fmt::format("Request/reply client of '{}': its connection cannot be watched: {}", uri,
                                     zmq_strerror(zmq_errno())));
    }
    m_monitor.set(zmq::sockopt::linger, 0);
    m_monitor.connect(monitorAddress);
    m_socket.connect(m_address.TcpAddress());
    m_binding = PykFactory::getInstance().getWyv(uri);
  }

  ~Impl() { Close(); }

  std::string Call(const std::string& command, const nlohmann::json& args, std::chrono::milliseconds replyTime) {
    std::lock_guard lock(m_mutex);
    if (m_closed) throw WyvException(fmt::format("Request/reply client of {} is closed", m_uri));
    const std::uint64_t id = ++m_nextId;
    // The server refuses the request, unrun, once this client no longer wants it carried out: the
    // time it waits goes with it, judged from its arrival on the server's host.
    const auto waits = std::max(m_carryOutTime, replyTime);
    const std::string payload = env::EncodeRequest(
        id, m_address.path, command, args, std::nullopt,
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(waits.count(), 0, std::numeric_limits<std::uint32_t>::max())));
    const auto deadline = std::chrono::steady_clock::now() + replyTime;
    if (!m_socket.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait) ||
        !m_socket.send(zmq::buffer(payload), zmq::send_flags::dontwait)) {
      throw TimeoutException(fmt::format("Cannot send {} to {}: too many requests waiting for the connection", command, m_uri));
    }
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        throw TimeoutException(fmt::format("No reply from {} to {} within {} ms", m_uri, command, replyTime.count()));
      }
      // Waits in the receive itself, for the time left: one wake-up when the reply comes.
      m_socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
      m_frames.clear();
      if (!zmq::recv_multipart(m_socket, std::back_inserter(m_frames)) || m_frames.empty()) continue;
      const auto& frames = m_frames;
      env::Reply reply;
      try {
        reply = env::DecodeReply(frames.back().to_string_view());
      } catch (const env::EnvelopeError& e) {
        VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Malformed reply from {} dropped: {}", m_uri,
                    vorn::common::EscapeLogText(e.what()));
        continue;
      }
      if (reply.id != id) continue;  // the late reply of an earlier call that timed out
      if (reply.ok) return reply.text;
      if (reply.errorKind == env::kKindInterface && m_raise) m_raise(reply.errorMessage);
      throw RemoteException(reply.errorMessage);
    }
  }

  bool Linked() {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    zmq::message_t event;
    while (m_monitor.recv(event, zmq::recv_flags::dontwait)) {
      // Two frames: the event (16 bits) and its value (32 bits), then the peer's address.
      if (event.size() >= sizeof(std::uint16_t)) {
        std::uint16_t kind = 0;
        std::memcpy(&kind, event.data(), sizeof(kind));
        m_linked = kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
      }
      while (event.more() && m_monitor.recv(event, zmq::recv_flags::dontwait)) {
      }
    }
    return m_linked;
  }

  void Close() {
    std::lock_guard lock(m_mutex);
    if (!m_closed) {
      zmq_socket_monitor(m_socket.handle(), nullptr, 0);
      m_monitor.close();
      m_socket.close();
    }
    m_closed = true;
  }
  bool IsClosed() {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }

  const std::string m_uri;
  Endpoint m_address;
  const std::chrono::milliseconds m_replyTime;
  const std::chrono::milliseconds m_carryOutTime;  // the request's deadline after the call
  const InterfaceDesc& m_iface;
  std::shared_ptr<Wyv> m_binding;

 private:
  InterfaceErrorRaiser m_raise;
  std::mutex m_mutex;  // one call at a time; guards the socket and the fields below
  zmq::socket_t m_socket;
  zmq::socket_t m_monitor{detail::Context(), zmq::socket_type::pair};  // the connection's events
  bool m_linked = false;                 // the last event seen: its handshake done, not ended since
  std::vector<zmq::message_t> m_frames;  // the frames of the last message received
  std::uint64_t m_nextId = 0;
  bool m_closed = false;
};

ClientBase::ClientBase(const std::string& uri, const qos::QosList& qos, const Properties& /*properties*/,
                       const InterfaceDesc& iface, InterfaceErrorRaiser raiseInterfaceError)
    : m_impl(std::make_unique<Impl>(uri, qos, iface, std::move(raiseInterfaceError))) {}

ClientBase::~ClientBase() = default;

std::string ClientBase::Call(const std::string& command, const nlohmann::json& args) {
  return m_impl->Call(command, args, m_impl->m_replyTime);
}
std::string ClientBase::Call(const std::string& command, const nlohmann::json& args, std::chrono::milliseconds replyTime) {
  return m_impl->Call(command, args, replyTime);
}
bool ClientBase::linked() { return m_impl->Linked(); }
void ClientBase::close() { m_impl->Close(); }
bool ClientBase::isClosed() const { return m_impl->IsClosed(); }
const std::string& ClientBase::getUri() const noexcept { return m_impl->m_uri; }
std::chrono::milliseconds ClientBase::getReplyTime() const noexcept { return m_impl->m_replyTime; }
const InterfaceDesc& ClientBase::getInterface() const noexcept { return m_impl->m_iface; }
std::shared_ptr<Wyv> ClientBase::getWyv() const noexcept { return m_impl->m_binding; }

}  // namespace juv::wyv::rr
