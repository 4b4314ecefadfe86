#include "wyv/rr/server.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/serviceTable.hpp"
#include "zmqContext.hpp"

#include "skolt/logger.hpp"

#include <fmt/format.h>
#include <zmq_addon.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <mutex>
#include <thread>

namespace juv::wyv::rr {

namespace {

constexpr std::int64_t kMaxMessageBytes = 1 << 20;  // a larger request disconnects its sender
// How long the destructor lets replies that were already sent leave for their callers.
constexpr int kReplyLingerMs = 1000;

using Route = std::vector<std::string>;  // the ROUTER's identity frame and any delimiter

// The ROUTER socket as the I/O thread and the threads that complete replies share it. The I/O
// thread waits on the socket's descriptor and the eventfd without the mutex; every receive and
// send takes the mutex, so a reply completed in another thread (the event loop's) is sent from that
// thread without waking the I/O thread.
struct Router {
  std::mutex mutex;        // guards the socket's use and `open`
  zmq::socket_t* socket;   // the server's; used under the mutex only while open
  bool open = true;        // cleared by the destructor before the socket is closed
  int wakeFd = -1;         // eventfd the I/O thread waits on beside the socket

  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Under the mutex. A send dropped (peer gone, queue full) is the caller's time-out to see.
  void SendLocked(const Route& route, const std::string& reply) {
    for (const auto& frame : route) {
      if (!socket->send(zmq::buffer(frame), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) return;
    }
    (void)socket->send(zmq::buffer(reply), zmq::send_flags::dontwait);
  }

  // A reply completed outside the I/O thread. Using the socket may take in the notice of a newly
  // arrived request, which then no longer shows on the descriptor the I/O thread waits on: such a
  // request wakes it through the eventfd.
  void SendFromOtherThread(const Route& route, const std::string& reply) {
    std::lock_guard lock(mutex);
    if (!open) return;  // the server is gone
    try {
      SendLocked(route, reply);
      if (socket->get(zmq::sockopt::events) & ZMQ_POLLIN) Wake();
    } catch (const std::exception& e) {
      VORN_LOG_AT(detail::Logger(), log4cplus::ERROR_LOG_LEVEL, "Request/reply server: cannot send a reply: {}", e.what());
      Wake();  // let the I/O thread look at the socket itself
    }
  }
};

}  // namespace

class Server::Impl {
 public:
  Impl(const std::string& endpoint, bool serveNow)
      : m_endpoint(endpoint), m_address(ParseEndpoint(endpoint)), m_table(endpoint),
        m_context(1), m_router(m_context, zmq::socket_type::router), m_shared(std::make_shared<Router>()) {
    if (!m_address.path.empty() && m_address.path.back() != '/') m_address.path += '/';
    m_router.set(zmq::sockopt::linger, kReplyLingerMs);
    m_router.set(zmq::sockopt::maxmsgsize, kMaxMessageBytes);
    try {
      m_router.bind(m_address.TcpAddress());
    } catch (const zmq::error_t& e) {
      throw WyvException(fmt::format("Cannot serve request/reply endpoint '{}' at {}: {}", endpoint,
                                     m_address.TcpAddress(), e.what()));
    }
    m_shared->socket = &m_router;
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
    m_router.close();
    m_context.close();
  }

  std::string PathOf(const std::string& name) const { return m_address.path + name; }

  const std::string m_endpoint;
  Endpoint m_address;
  ServiceTable m_table;
  std::atomic<std::uint64_t> m_requests{0};
  std::atomic<std::uint64_t> m_bad{0};

 private:
  // One request as received: the route its reply goes back by and the payload.
  struct Received {
    Route route;
    zmq::message_t payload;
  };

  void Loop() {
    const int socketFd = m_router.get(zmq::sockopt::fd);
    pollfd fds[] = {{socketFd, POLLIN, 0}, {m_shared->wakeFd, POLLIN, 0}};
    std::vector<Received> batch;
    while (!m_stop.load()) {
      try {
        batch.clear();
        ReceiveAvailable(batch);
        for (auto& r : batch) Serve(r);
        if (!batch.empty()) continue;  // more may have come meanwhile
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

  // Every request waiting in the socket, taken under the mutex; malformed messages are counted.
  void ReceiveAvailable(std::vector<Received>& batch) {
    std::lock_guard lock(m_shared->mutex);
    while (m_router.get(zmq::sockopt::events) & ZMQ_POLLIN) {
      std::vector<zmq::message_t> frames;
      if (!zmq::recv_multipart(m_router, std::back_inserter(frames), zmq::recv_flags::dontwait)) return;
      m_requests.fetch_add(1, std::memory_order_relaxed);
      if (frames.size() < 2) {  // an identity and at least the payload
        m_bad.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      Received r;
      r.route.reserve(frames.size() - 1);
      for (std::size_t i = 0; i + 1 < frames.size(); ++i) r.route.push_back(frames[i].to_string());
      r.payload = std::move(frames.back());
      batch.push_back(std::move(r));
    }
  }

  // Dispatches one request outside the mutex: a reply ready at once is sent now, a pending one
  // from the thread that completes it.
  void Serve(Received& request) {
    auto outcome = m_table.Dispatch(request.payload.to_string_view());
    if (outcome.badRequest) {
      m_bad.fetch_add(1, std::memory_order_relaxed);
      VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request/reply server {}: request refused: {}",
                  m_endpoint, outcome.refusal);
    }
    if (outcome.reply) {
      std::lock_guard lock(m_shared->mutex);
      m_shared->SendLocked(request.route, *outcome.reply);
    } else if (outcome.pending) {
      (void)outcome.pending->then(boost::launch::sync, [shared = m_shared, route = std::move(request.route),
                                                        id = outcome.id, label = outcome.label](future<std::string> done) {
        auto reply = ServiceTable::ReplyFor(id, done);
        if (!reply) {
          VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply", label);
          return;
        }
        shared->SendFromOtherThread(route, *reply);
      });
    } else {
      VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply", outcome.label);
    }
  }

  zmq::context_t m_context;  // the server's own: ending it waits for the replies still queued
  zmq::socket_t m_router;    // used only by the I/O thread once it runs, closed by the destructor
  std::shared_ptr<Router> m_shared;  // shared with the continuations of pending replies
  std::atomic<bool> m_stop{false};
  std::mutex m_startMutex;
  std::thread m_thread;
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

}  // namespace juv::wyv::rr
