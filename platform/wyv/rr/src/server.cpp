#include "wyv/rr/server.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/serviceTable.hpp"
#include "wyv/rr/zmtp.hpp"
#include "zmqContext.hpp"

#include "skolt/logText.hpp"
#include "skolt/logger.hpp"

#include <fmt/format.h>
#include <zmq_addon.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace juv::wyv::rr {

namespace {

// How long the destructor lets replies that were already sent leave for their callers.
constexpr int kReplyLingerMs = 1000;

// A connection's bytes are read by the socket in chunks of up to 8 KiB; this many wait per
// connection before the socket stops reading it.
constexpr int kReceiveHighWater = 64;

constexpr zmtp::Limits kLimits{Server::kMaxRequestBytes, Server::kMaxRequestFrames, 4096};

// The peer (the stream socket's routing id of its connection) and the frames before the request's
// JSON (the empty delimiter of a DEALER or REQ socket, when it sent one): where the reply goes.
struct Route {
  std::string peer;
  std::vector<std::string> envelope;
};

// The stream socket as the I/O thread and the threads that complete replies share it, and the
// requests in progress. The I/O thread waits on the socket's descriptor and the eventfd without
// the mutex; every receive and send takes the mutex, so a reply completed in another thread (the
// event loop's) is sent from that thread without waking the I/O thread.
struct Router {
  std::mutex mutex;        // guards the socket's use, `open` and the counts of requests in progress
  zmq::socket_t* socket;   // the server's; used under the mutex only while open
  bool open = true;        // cleared by the destructor before the socket is closed
  int wakeFd = -1;         // eventfd the I/O thread waits on beside the socket
  std::unordered_map<std::string, std::uint32_t> inProgressOf;  // per peer, only peers with some
  std::uint32_t inProgress = 0;                                  // of all peers
  std::unordered_set<std::string> unread;  // peers whose queue was full at the last send to them
  std::atomic<std::uint64_t> dropped{0};

  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Under the mutex. Queues bytes for a peer; false (and counted) when the peer does not read
  // (its queue of kSendHighWater messages is full) or is gone.
  bool SendLocked(const std::string& peer, std::string_view bytes, bool countDrop = true) {
    try {
      if (!socket->send(zmq::buffer(peer), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
        if (countDrop) dropped.fetch_add(1, std::memory_order_relaxed);
        unread.insert(peer);
        return false;
      }
      // After a routing id that was taken the data is never refused.
      (void)socket->send(zmq::buffer(bytes.data(), bytes.size()), zmq::send_flags::dontwait);
      if (!unread.empty()) unread.erase(peer);
      return true;
    } catch (const zmq::error_t& e) {
      if (e.num() != EHOSTUNREACH) throw;
      if (countDrop) dropped.fetch_add(1, std::memory_order_relaxed);
      unread.erase(peer);
      return false;
    }
  }

  // Under the mutex: the reply framed as the request came (its delimiter first).
  void SendReplyLocked(const Route& route, const std::string& reply) {
    std::string bytes;
    bytes.reserve(reply.size() + 16);
    for (const auto& frame : route.envelope) zmtp::AppendFrame(bytes, frame, true);
    zmtp::AppendFrame(bytes, reply, false);
    (void)SendLocked(route.peer, bytes);
  }

  // Under the mutex: one request of the peer less in progress.
  void ReleaseLocked(const std::string& peer) {
    auto it = inProgressOf.find(peer);
    if (it == inProgressOf.end()) return;
    if (--it->second == 0) inProgressOf.erase(it);
    --inProgress;
  }

  // A request finished: releases it and sends its reply (none for a dropped request). From any
  // thread. Using the socket may take in the notice of a newly arrived request, which then no
  // longer shows on the descriptor the I/O thread waits on: such a request wakes it through the
  // eventfd.
  void Finish(const Route& route, const std::optional<std::string>& reply) {
    std::lock_guard lock(mutex);
    ReleaseLocked(route.peer);
    if (!open || !reply) return;  // the server is gone, or nothing to send
    try {
      SendReplyLocked(route, *reply);
      if (socket->get(zmq::sockopt::events) & ZMQ_POLLIN) Wake();
    } catch (const std::exception& e) {
      VORN_LOG_AT(detail::Logger(), log4cplus::ERROR_LOG_LEVEL, "Request/reply server: cannot send a reply: {}", e.what());
      Wake();  // let the I/O thread look at the socket itself
    }
  }
};

// The request's id, for a reply to a request that is not served (0 when none can be read).
std::uint64_t RequestId(std::string_view payload) {
  try {
    return envelope::DecodeRequest(payload).id;
  } catch (const envelope::EnvelopeError& e) {
    return e.Id();
  }
}

}  // namespace

class Server::Impl {
 public:
  Impl(const std::string& endpoint, bool serveNow)
      : m_endpoint(endpoint), m_address(ParseEndpoint(endpoint)), m_table(endpoint),
        m_context(1), m_stream(m_context, zmq::socket_type::stream), m_shared(std::make_shared<Router>()) {
    if (!m_address.path.empty() && m_address.path.back() != '/') m_address.path += '/';
    m_stream.set(zmq::sockopt::linger, kReplyLingerMs);
    m_stream.set(zmq::sockopt::rcvhwm, kReceiveHighWater);
    m_stream.set(zmq::sockopt::sndhwm, static_cast<int>(kSendHighWater));
    try {
      m_stream.bind(m_address.TcpAddress());
    } catch (const zmq::error_t& e) {
      throw WyvException(fmt::format("Cannot serve request/reply endpoint '{}' at {}: {}", endpoint,
                                     m_address.TcpAddress(), e.what()));
    }
    m_shared->socket = &m_stream;
    m_shared->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_shared->wakeFd < 0) throw WyvException(fmt::format("Cannot serve '{}': eventfd failed", endpoint));
    if (serveNow) StartServing();
  }

  void StartServing() {
    std::lock_guard lock(m_startMutex);
    if (m_thread.joinable()) return;
    m_thread = std::thread([this] { Loop(); });
    VORN_LOG_AT(detail::Logger(), log4cplus::DEBUG_LOG_LEVEL, "Serving request/reply endpoint {} at {}", m_endpoint,
                m_address.TcpAddress());
  }

  ~Impl() {
    m_stop.store(true);
    m_shared->Wake();
    if (m_thread.joinable()) m_thread.join();
    {
      std::lock_guard lock(m_shared->mutex);  // a reply being sent from another thread leaves first
      m_shared->open = false;                 // later completions are dropped
      ::close(m_shared->wakeFd);
    }
    // Sent replies may still wait in the socket's queue (an exit command's answer, with the
    // process ending right after): closing the socket and ending the server's own context waits
    // until they have left, for kReplyLingerMs at most.
    m_stream.close();
    m_context.close();
  }

  std::string PathOf(const std::string& name) const { return m_address.path + name; }

  const std::string m_endpoint;
  Endpoint m_address;
  ServiceTable m_table;
  std::atomic<std::uint64_t> m_requests{0};
  std::atomic<std::uint64_t> m_bad{0};
  std::atomic<std::uint64_t> m_busy{0};
  std::atomic<std::uint64_t> m_refusedPeers{0};
  std::atomic<std::size_t> m_connectionCount{0};  // m_connections.size(), for other threads
  std::uint64_t Dropped() const noexcept { return m_shared->dropped.load(); }

 private:
  // One connection, as the I/O thread reads it. A refused one is forgotten once its closing is
  // queued (the socket gives no notice of a connection it closed itself); until then, while the
  // peer's queue is full, nothing more of it is read and each chunk of it tries the closing again.
  struct Connection {
    zmtp::PeerStream stream{kLimits};
    std::string address;  // the peer's address, for logs
    bool refused = false;  // nothing more of it is read
  };

  void Loop() {
    const int socketFd = m_stream.get(zmq::sockopt::fd);
    pollfd fds[] = {{socketFd, POLLIN, 0}, {m_shared->wakeFd, POLLIN, 0}};
    while (!m_stop.load()) {
      try {
        if (ReceiveOne()) continue;  // one chunk of one connection at a time: connections take turns
        // Nothing left to read: the socket's descriptor signals a change of its state (and is
        // cleared by any use of the socket), the eventfd a stop or a request noticed by another thread.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
          throw WyvException(fmt::format("poll failed: {}", std::strerror(errno)));
        }
        if (fds[1].revents & POLLIN) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto n = ::read(m_shared->wakeFd, &count, sizeof count);
        }
      } catch (const std::exception& e) {
        // A socket error must not end the server: log it and go on serving.
        VORN_LOG_AT(detail::Logger(), log4cplus::ERROR_LOG_LEVEL, "Request/reply server {}: {}", m_endpoint, e.what());
      }
    }
  }

  // Takes the next chunk waiting in the socket (a connection's bytes, or the notice that a
  // connection came or went) and serves the requests it completes. False when none waits.
  bool ReceiveOne() {
    m_frames.clear();
    {
      std::lock_guard lock(m_shared->mutex);
      if (!(m_stream.get(zmq::sockopt::events) & ZMQ_POLLIN)) return false;
      if (!zmq::recv_multipart(m_stream, std::back_inserter(m_frames), zmq::recv_flags::dontwait)) return false;
    }
    if (m_frames.size() != 2) return true;  // a stream socket delivers the routing id and the bytes
    const std::string peer = m_frames[0].to_string();
    zmq::message_t& bytes = m_frames[1];
    auto it = m_connections.find(peer);
    if (bytes.size() == 0) {  // a connection came, or went
      if (it != m_connections.end()) {
        m_connections.erase(it);  // replies still to come for it are dropped
        m_connectionCount = m_connections.size();
        std::lock_guard lock(m_shared->mutex);
        m_shared->unread.erase(peer);
      } else {
        m_connections.emplace(peer, Connection{});
        m_connectionCount = m_connections.size();
        std::lock_guard lock(m_shared->mutex);
        (void)m_shared->SendLocked(peer, zmtp::ServerHello());
      }
      return true;
    }
    if (it == m_connections.end()) return true;  // the rest of a connection that was closed
    Connection& c = it->second;
    if (c.refused) {
      Close(it);  // its queue was full the last time
      return true;
    }
    if (c.address.empty()) {
      try {
        c.address = bytes.gets("Peer-Address");
      } catch (const zmq::error_t&) {
        c.address = "(address unknown)";
      }
    }
    m_messages.clear();
    std::string answer;
    const bool ok = c.stream.Feed(bytes.to_string_view(), m_messages, answer);
    if (!answer.empty()) {
      std::lock_guard lock(m_shared->mutex);
      (void)m_shared->SendLocked(peer, answer);
    }
    if (!m_messages.empty()) Serve(peer, m_messages);
    if (!ok) Refuse(it);
    return true;
  }

  // A connection that broke the protocol or a limit: counted, logged, closed; nothing more of it is
  // read, and what it sent is dropped as it comes.
  void Refuse(std::unordered_map<std::string, Connection>::iterator it) {
    Connection& c = it->second;
    c.refused = true;
    m_bad.fetch_add(1, std::memory_order_relaxed);
    m_refusedPeers.fetch_add(1, std::memory_order_relaxed);
    VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request/reply server {}: peer {} disconnected: {}",
                m_endpoint, c.address, c.stream.Refusal());
    Close(it);
  }

  void Close(std::unordered_map<std::string, Connection>::iterator it) {
    bool queued = false;
    {
      std::lock_guard lock(m_shared->mutex);
      // An empty message closes the connection (and drops the replies it has not read yet).
      queued = m_shared->SendLocked(it->first, std::string_view(), false);
      if (queued) m_shared->unread.erase(it->first);
    }
    if (!queued) return;
    m_connections.erase(it);
    m_connectionCount = m_connections.size();
  }

  // Serves the requests one chunk of a connection completed. Which of them are admitted (a peer may
  // have kMaxInProgressPerPeer requests in progress, the server kMaxInProgress) is decided under one
  // taking of the mutex; the others are answered "busy" together, in one message to the peer, so that
  // a connection that floods the server costs the threads that send replies no more than a few
  // takings of the mutex per chunk. Admitted requests are dispatched outside the mutex: a reply ready
  // at once is sent now, a pending one from the thread that completes it.
  void Serve(const std::string& peer, std::vector<std::vector<std::string>>& messages) {
    m_requests.fetch_add(messages.size(), std::memory_order_relaxed);
    m_admitted.assign(messages.size(), false);
    bool anyBusy = false;
    bool peerFull = false;
    bool unread = false;
    {
      std::lock_guard lock(m_shared->mutex);
      unread = m_shared->unread.count(peer) != 0;
      std::uint32_t& mine = m_shared->inProgressOf[peer];
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (mine >= kMaxInProgressPerPeer || m_shared->inProgress >= kMaxInProgress) {
          anyBusy = true;
          peerFull = peerFull || mine >= kMaxInProgressPerPeer;
          continue;
        }
        ++mine;
        ++m_shared->inProgress;
        m_admitted[i] = true;
      }
      if (mine == 0) m_shared->inProgressOf.erase(peer);
    }
    if (anyBusy && unread) {
      // The peer does not read what it is sent: its busy replies are dropped unwritten, until a
      // send to it succeeds again (a reply of one of its requests in progress).
      const auto busy = static_cast<std::uint64_t>(std::count(m_admitted.begin(), m_admitted.end(), false));
      m_busy.fetch_add(busy, std::memory_order_relaxed);
      m_shared->dropped.fetch_add(busy, std::memory_order_relaxed);
    } else if (anyBusy) {
      std::string bytes;
      std::uint64_t busy = 0;
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (m_admitted[i]) continue;
        const auto& frames = messages[i];
        for (std::size_t f = 0; f + 1 < frames.size(); ++f) zmtp::AppendFrame(bytes, frames[f], true);
        zmtp::AppendFrame(bytes, BusyReply(RequestId(frames.back()), peerFull), false);
        ++busy;
      }
      m_busy.fetch_add(busy, std::memory_order_relaxed);
      std::lock_guard lock(m_shared->mutex);
      if (!m_shared->SendLocked(peer, bytes, false)) m_shared->dropped.fetch_add(busy, std::memory_order_relaxed);
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (m_admitted[i]) Dispatch(peer, messages[i]);
    }
  }

  // The "busy" error reply of a request, written around its id (the texts are fixed).
  static std::string BusyReply(std::uint64_t id, bool ofPeer) {
    static const auto split = [](const std::string& text) {
      const std::string whole = envelope::EncodeError(0, envelope::kKindServer, text);
      const std::string marker = R"("id":0)";
      const auto at = whole.find(marker);
      return std::pair(whole.substr(0, at + marker.size() - 1), whole.substr(at + marker.size()));
    };
    static const auto peerReply = split(fmt::format(
        "Server busy: {} requests of this connection are in progress (at most {}); the request was not served",
        kMaxInProgressPerPeer, kMaxInProgressPerPeer));
    static const auto serverReply = split(fmt::format(
        "Server busy: {} requests are in progress (at most {}); the request was not served", kMaxInProgress,
        kMaxInProgress));
    const auto& [head, tail] = ofPeer ? peerReply : serverReply;
    return head + std::to_string(id) + tail;
  }

  // Hands one admitted request to its service.
  void Dispatch(const std::string& peer, std::vector<std::string>& frames) {
    Route route{peer, {}};
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) route.envelope.push_back(std::move(frames[i]));
    auto outcome = m_table.Dispatch(frames.back());
    if (outcome.badRequest) {
      m_bad.fetch_add(1, std::memory_order_relaxed);
      VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request/reply server {}: request refused: {}",
                  m_endpoint, vorn::common::EscapeLogText(outcome.refusal));
    }
    if (outcome.pending) {
      (void)outcome.pending->then(boost::launch::sync, [shared = m_shared, route = std::move(route), id = outcome.id,
                                                        label = outcome.label](future<std::string> done) {
        auto reply = ServiceTable::ReplyFor(id, done);
        if (!reply) {
          VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply",
                      vorn::common::EscapeLogText(label));
        }
        shared->Finish(route, reply);
      });
      return;
    }
    if (!outcome.reply) {
      VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply",
                  vorn::common::EscapeLogText(outcome.label));
    }
    m_shared->Finish(route, outcome.reply);
  }

  zmq::context_t m_context;  // the server's own: ending it waits for the replies still queued
  zmq::socket_t m_stream;    // used only by the I/O thread once it runs, closed by the destructor
  std::shared_ptr<Router> m_shared;  // shared with the continuations of pending replies
  std::atomic<bool> m_stop{false};
  std::mutex m_startMutex;
  std::thread m_thread;
  // The I/O thread's own.
  std::unordered_map<std::string, Connection> m_connections;
  std::vector<zmq::message_t> m_frames;
  std::vector<std::vector<std::string>> m_messages;
  std::vector<bool> m_admitted;
};

Server::Server(const std::string& endpoint, bool serveNow) : m_impl(std::make_unique<Impl>(endpoint, serveNow)) {}
void Server::StartServing() { m_impl->StartServing(); }
Server::~Server() = default;

void Server::RegisterService(const std::string& name, std::shared_ptr<RrEntity> service) {
  if (name.empty() || name.find('/') != std::string::npos) {
    throw WyvException(fmt::format("Service name '{}' must be non-empty and without '/'", name));
  }
  if (!service) throw WyvException(fmt::format("Service '{}' has no implementation", name));
  m_impl->m_table.Add(m_impl->PathOf(name), std::move(service));
}

void Server::UnregisterService(const std::string& name) { m_impl->m_table.Remove(m_impl->PathOf(name)); }
std::vector<std::string> Server::ServicePaths() const { return m_impl->m_table.Paths(); }
const std::string& Server::GetEndpoint() const noexcept { return m_impl->m_endpoint; }
std::uint64_t Server::RequestCount() const noexcept { return m_impl->m_requests.load(); }
std::uint64_t Server::BadRequestCount() const noexcept { return m_impl->m_bad.load(); }
std::uint64_t Server::BusyCount() const noexcept { return m_impl->m_busy.load(); }
std::uint64_t Server::DroppedReplyCount() const noexcept { return m_impl->Dropped(); }
std::uint64_t Server::RefusedPeerCount() const noexcept { return m_impl->m_refusedPeers.load(); }
std::size_t Server::ConnectionCount() const noexcept { return m_impl->m_connectionCount.load(); }

}  // namespace juv::wyv::rr
