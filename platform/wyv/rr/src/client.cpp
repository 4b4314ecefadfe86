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
#include <optional>

namespace juv::wyv::rr {

namespace env = envelope;

namespace {

// The wait of the request on whose behalf this thread calls (OnBehalfOf), or none.
thread_local const RequestWait* t_onBehalf = nullptr;

// How often a call that waits for its reply looks whether its connection ended: well within
// ZeroMQ's first reconnection (100 ms and more after an end).
constexpr std::chrono::milliseconds kLinkLook{50};

}  // namespace

OnBehalfOf::OnBehalfOf(const RequestWait& wait) : m_wait(wait), m_before(t_onBehalf) { t_onBehalf = &m_wait; }
OnBehalfOf::~OnBehalfOf() { t_onBehalf = m_before; }

class ClientBase::Impl {
 public:
  Impl(const std::string& uri, const qos::QosList& qos, const InterfaceDesc& iface, InterfaceErrorRaiser raiser)
      : m_uri(uri), m_address(ParseEndpoint(uri)), m_replyTime(qos::ReplyTimeOf(qos)), m_iface(iface),
        m_raise(std::move(raiser)) {
    if (m_address.path.size() < 2 || m_address.path.back() == '/') {
      throw WyvException(fmt::format("Request/reply URI '{}' names no service (endpoint followed by the service name)", uri));
    }
    if (m_address.host == "*") throw WyvException(fmt::format("Request/reply URI '{}' names no host to connect to", uri));
    for (const auto& q : qos) {
      if (const auto* c = dynamic_cast<const qos::CarryOutTime*>(q.get())) m_carryOutTime = c->getTime();
    }
    Open();
    m_binding = PykFactory::getInstance().getWyv(uri);
  }

  ~Impl() { Close(); }

  // anyTime: the request carries no wait (Query).
  std::string Call(const std::string& command, const nlohmann::json& args, std::chrono::milliseconds replyTime,
                   bool anyTime) {
    std::lock_guard lock(m_mutex);
    if (m_closed) throw WyvException(fmt::format("Request/reply client of {} is closed", m_uri));
    const auto start = std::chrono::steady_clock::now();
    // How long the call waits for its reply, and how long after the call the server may still carry
    // the request out (the request's timeout): its reply time, or the carry-out time when longer.
    auto wait = replyTime;
    std::optional<std::chrono::milliseconds> carryOut;
    if (!anyTime) carryOut = m_carryOutTime ? std::max(*m_carryOutTime, replyTime) : replyTime;
    // Made on behalf of a request whose caller waits less: no longer than that caller, and not at all
    // once it no longer waits.
    if (t_onBehalf != nullptr) {
      if (const auto left = t_onBehalf->Left(start)) {
        if (left->count() <= 0) {
          throw TimeoutException(
              fmt::format("{} not sent to {}: its caller no longer waits for the reply", command, m_uri));
        }
        wait = std::min(wait, *left);
        carryOut = carryOut ? std::min(*carryOut, *left) : *left;
      }
    }
    const auto deadline = start + wait;
    const auto noReply = [&] {
      return TimeoutException(fmt::format("No reply from {} to {} within {} ms", m_uri, command, wait.count()));
    };
    // Handed to ZeroMQ only on a connection: queued without one, it would leave whenever one is made,
    // after the call gave up, with the wait it was given.
    if (!WaitLinked(deadline)) throw noReply();
    const std::uint64_t id = ++m_nextId;
    // The server refuses the request, unrun, once this client no longer wants it carried out: the
    // time it still waits goes with it, judged from its arrival on the server's host.
    std::optional<std::uint32_t> timeout;
    if (carryOut) {
      const auto left = *carryOut - std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      timeout = static_cast<std::uint32_t>(
          std::clamp<std::int64_t>(left.count(), 1, std::numeric_limits<std::uint32_t>::max()));
    }
    const std::string payload = env::EncodeRequest(id, m_address.path, command, args, std::nullopt, timeout);
    m_endedSinceSend = false;
    if (!m_socket.send(zmq::message_t(), zmq::send_flags::sndmore | zmq::send_flags::dontwait) ||
        !m_socket.send(zmq::buffer(payload), zmq::send_flags::dontwait)) {
      throw TimeoutException(fmt::format("Cannot send {} to {}: too many requests waiting for the connection", command, m_uri));
    }
    // The next reply to this request, waiting `flags` allow (a slice of rcvtimeo, or not at all);
    // malformed replies and late replies of earlier calls are dropped.
    const auto take = [&](zmq::recv_flags flags) -> std::optional<env::Reply> {
      for (;;) {
        m_frames.clear();
        if (!zmq::recv_multipart(m_socket, std::back_inserter(m_frames), flags) || m_frames.empty()) return std::nullopt;
        env::Reply reply;
        try {
          reply = env::DecodeReply(m_frames.back().to_string_view());
        } catch (const env::EnvelopeError& e) {
          VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Malformed reply from {} dropped: {}", m_uri,
                      vorn::common::EscapeLogText(e.what()));
          continue;
        }
        if (reply.id == id) return reply;  // else the late reply of an earlier call that timed out
      }
    };
    const auto answer = [&](const env::Reply& reply) -> std::string {
      if (reply.ok) return reply.text;
      if (reply.errorKind == env::kKindInterface && m_raise) m_raise(reply.errorMessage);
      throw RemoteException(reply.errorMessage);
    };
    bool forgotten = false;  // the socket was made anew: no reply can come any more
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        if (!forgotten) ForgetIfQueued();
        throw noReply();
      }
      // Waits in the receive itself, a slice at a time: one wake-up when the reply comes.
      const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kLinkLook);
      m_socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (const auto reply = take(zmq::recv_flags::none)) return answer(*reply);
      if (forgotten) continue;
      // The connection the request went on ended: no reply can come on another, and a request still
      // in ZeroMQ's queue would leave on the next connection (made kLinkLook and more later), after
      // this call may have given up. A reply that came before the end is taken first.
      ReadLinkEvents();
      if (!m_endedSinceSend) continue;
      if (const auto reply = take(zmq::recv_flags::dontwait)) return answer(*reply);
      Shut();
      Open();
      forgotten = true;
    }
  }

  bool Linked() {
    std::lock_guard lock(m_mutex);
    if (m_closed) return false;
    ReadLinkEvents();
    return m_linked;
  }

  void Close() {
    std::lock_guard lock(m_mutex);
    if (!m_closed) Shut();
    m_closed = true;
  }
  bool IsClosed() {
    std::lock_guard lock(m_mutex);
    return m_closed;
  }

  const std::string m_uri;
  Endpoint m_address;
  const std::chrono::milliseconds m_replyTime;
  const InterfaceDesc& m_iface;
  std::shared_ptr<Wyv> m_binding;

 private:
  // Makes the socket and the watch of its connection and connects it (in the background).
  void Open() {
    m_socket = zmq::socket_t(detail::Context(), zmq::socket_type::dealer);
    m_socket.set(zmq::sockopt::linger, 0);
    // The connection's events (its handshake done, its end) on a pair socket of their own, read by
    // ReadLinkEvents: whether the client has a connection to send on, or had one to wait on.
    static std::atomic<std::uint64_t> monitors{0};
    const std::string monitorAddress = fmt::format("inproc://wyv-rr-client-link-{}", ++monitors);
    if (zmq_socket_monitor(m_socket.handle(), monitorAddress.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED) != 0) {
      throw WyvException(fmt::format("Request/reply client of '{}': its connection cannot be watched: {}", m_uri,
                                     zmq_strerror(zmq_errno())));
    }
    m_monitor = zmq::socket_t(detail::Context(), zmq::socket_type::pair);
    m_monitor.set(zmq::sockopt::linger, 0);
    m_monitor.connect(monitorAddress);
    m_socket.connect(m_address.TcpAddress());
    m_linked = false;
  }

  // Closes the socket: whatever it still holds (requests not sent, replies not read) goes.
  void Shut() {
    zmq_socket_monitor(m_socket.handle(), nullptr, 0);
    m_monitor.close();
    m_socket.close();
  }

  // The connection's events so far: m_linked, the last of them; m_endedSinceSend, a connection ended.
  void ReadLinkEvents() {
    zmq::message_t event;
    while (m_monitor.recv(event, zmq::recv_flags::dontwait)) {
      // Two frames: the event (16 bits) and its value (32 bits), then the peer's address.
      if (event.size() >= sizeof(std::uint16_t)) {
        std::uint16_t kind = 0;
        std::memcpy(&kind, event.data(), sizeof(kind));
        m_linked = kind == ZMQ_EVENT_HANDSHAKE_SUCCEEDED;
        if (!m_linked) m_endedSinceSend = true;
      }
      while (event.more() && m_monitor.recv(event, zmq::recv_flags::dontwait)) {
      }
    }
  }

  // Waits until the client has a connection (its handshake done), or until `deadline`.
  bool WaitLinked(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      ReadLinkEvents();
      if (m_linked) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      zmq::pollitem_t item{m_monitor.handle(), 0, ZMQ_POLLIN, 0};
      zmq::poll(&item, 1, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
  }

  // A call gave up: when its connection ended after the request was handed to ZeroMQ, the request may
  // still wait in ZeroMQ's queue for the next connection, and would leave then, after its caller gave
  // up: the socket is made anew, and the request goes with the old one.
  void ForgetIfQueued() {
    ReadLinkEvents();
    if (!m_endedSinceSend) return;
    Shut();
    Open();
  }

  std::optional<std::chrono::milliseconds> m_carryOutTime;  // given in the quality of service
  InterfaceErrorRaiser m_raise;
  std::mutex m_mutex;  // one call at a time; guards the sockets and the fields below
  zmq::socket_t m_socket;
  zmq::socket_t m_monitor;                // the connection's events
  bool m_linked = false;                  // the last event seen: its handshake done, not ended since
  bool m_endedSinceSend = false;          // a connection ended since the last request was handed over
  std::vector<zmq::message_t> m_frames;   // the frames of the last message received
  std::uint64_t m_nextId = 0;
  bool m_closed = false;
};

ClientBase::ClientBase(const std::string& uri, const qos::QosList& qos, const Properties& /*properties*/,
                       const InterfaceDesc& iface, InterfaceErrorRaiser raiseInterfaceError)
    : m_impl(std::make_unique<Impl>(uri, qos, iface, std::move(raiseInterfaceError))) {}

ClientBase::~ClientBase() = default;

std::string ClientBase::Call(const std::string& command, const nlohmann::json& args) {
  return m_impl->Call(command, args, m_impl->m_replyTime, false);
}
std::string ClientBase::Call(const std::string& command, const nlohmann::json& args, std::chrono::milliseconds replyTime) {
  return m_impl->Call(command, args, replyTime, false);
}
std::string ClientBase::Query(const std::string& command, std::chrono::milliseconds replyTime) {
  return m_impl->Call(command, nlohmann::json::array(), replyTime, true);
}
bool ClientBase::linked() { return m_impl->Linked(); }
void ClientBase::close() { m_impl->Close(); }
bool ClientBase::isClosed() const { return m_impl->IsClosed(); }
const std::string& ClientBase::getUri() const noexcept { return m_impl->m_uri; }
std::chrono::milliseconds ClientBase::getReplyTime() const noexcept { return m_impl->m_replyTime; }
const InterfaceDesc& ClientBase::getInterface() const noexcept { return m_impl->m_iface; }
std::shared_ptr<Wyv> ClientBase::getWyv() const noexcept { return m_impl->m_binding; }

}  // namespace juv::wyv::rr
