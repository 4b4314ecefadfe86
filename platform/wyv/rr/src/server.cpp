#include "wyv/rr/server.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/serviceTable.hpp"
#include "zmqContext.hpp"

#include "skolt/logger.hpp"

#include <fmt/format.h>
#include <zmq_addon.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace juv::wyv::rr {

namespace {

constexpr std::int64_t kMaxMessageBytes = 1 << 20;  // a larger request disconnects its sender
// How long the destructor lets replies that were already sent leave for their callers.
constexpr int kReplyLingerMs = 1000;

using Route = std::vector<std::string>;  // the ROUTER's identity frame and any delimiter

// Replies completed outside the I/O thread, handed over under a mutex with an eventfd wake-up.
struct Completions {
  std::mutex mutex;
  std::vector<std::pair<Route, std::string>> queue;
  int fd = -1;

  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

}  // namespace

class Server::Impl {
 public:
  explicit Impl(const std::string& endpoint)
      : m_endpoint(endpoint), m_address(ParseEndpoint(endpoint)), m_table(endpoint),
        m_context(1), m_router(m_context, zmq::socket_type::router), m_completions(std::make_shared<Completions>()) {
    if (!m_address.path.empty() && m_address.path.back() != '/') m_address.path += '/';
    m_router.set(zmq::sockopt::linger, kReplyLingerMs);
    m_router.set(zmq::sockopt::maxmsgsize, kMaxMessageBytes);
    try {
      m_router.bind(m_address.TcpAddress());
    } catch (const zmq::error_t& e) {
      throw WyvException(fmt::format("Cannot serve request/reply endpoint '{}' at {}: {}", endpoint,
                                     m_address.TcpAddress(), e.what()));
    }
    m_completions->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_completions->fd < 0) throw WyvException(fmt::format("Cannot serve '{}': eventfd failed", endpoint));
    m_thread = std::thread([this] { Loop(); });
    VORN_LOG_AT(detail::Logger(), log4cplus::DEBUG_LOG_LEVEL, "Serving request/reply endpoint {} at {}", endpoint,
                m_address.TcpAddress());
  }

  ~Impl() {
    m_stop.store(true);
    m_completions->Wake();
    m_thread.join();  // the loop has sent every reply completed until now
    {
      std::lock_guard lock(m_completions->mutex);
      ::close(m_completions->fd);
      m_completions->fd = -1;  // later completions find no queue to wake
      m_completions->queue.clear();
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
  void Loop() {
    zmq::pollitem_t items[] = {{m_router.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, m_completions->fd, ZMQ_POLLIN, 0}};
    while (!m_stop.load()) {
      try {
        zmq::poll(items, 2, std::chrono::milliseconds(-1));
        if (items[1].revents & ZMQ_POLLIN) SendCompleted();
        if (items[0].revents & ZMQ_POLLIN) ReceiveAll();
      } catch (const std::exception& e) {
        // A socket error must not end the server: log it and go on serving.
        VORN_LOG_AT(detail::Logger(), log4cplus::ERROR_LOG_LEVEL, "Request/reply server {}: {}", m_endpoint, e.what());
      }
    }
    // Replies completed before the stop was asked for, whose wake-up this loop did not see.
    try {
      SendCompleted();
    } catch (const std::exception& e) {
      VORN_LOG_AT(detail::Logger(), log4cplus::ERROR_LOG_LEVEL, "Request/reply server {}: {}", m_endpoint, e.what());
    }
  }

  void SendCompleted() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(m_completions->fd, &count, sizeof count);
    std::vector<std::pair<Route, std::string>> ready;
    {
      std::lock_guard lock(m_completions->mutex);
      ready.swap(m_completions->queue);
    }
    for (auto& [route, reply] : ready) Send(route, reply);
  }

  void ReceiveAll() {
    for (;;) {
      std::vector<zmq::message_t> frames;
      if (!zmq::recv_multipart(m_router, std::back_inserter(frames), zmq::recv_flags::dontwait)) return;
      m_requests.fetch_add(1, std::memory_order_relaxed);
      if (frames.size() < 2) {  // an identity and at least the payload
        m_bad.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      Route route;
      for (std::size_t i = 0; i + 1 < frames.size(); ++i) route.push_back(frames[i].to_string());
      const auto& payload = frames.back();
      auto outcome = m_table.Dispatch(std::string_view(static_cast<const char*>(payload.data()), payload.size()));
      if (outcome.badRequest) {
        m_bad.fetch_add(1, std::memory_order_relaxed);
        VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request/reply server {}: request refused: {}",
                    m_endpoint, outcome.refusal);
      }
      if (outcome.reply) {
        Send(route, *outcome.reply);
      } else if (outcome.pending) {
        auto completions = m_completions;
        (void)outcome.pending->then(boost::launch::sync, [completions, route = std::move(route), id = outcome.id,
                                                          label = outcome.label](future<std::string> done) mutable {
          auto reply = ServiceTable::ReplyFor(id, done);
          if (!reply) {
            VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply", label);
            return;
          }
          std::lock_guard lock(completions->mutex);
          if (completions->fd < 0) return;  // the server is gone
          completions->queue.emplace_back(std::move(route), std::move(*reply));
          completions->Wake();
        });
      } else {
        VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply", outcome.label);
      }
    }
  }

  void Send(const Route& route, const std::string& reply) {
    for (const auto& frame : route) {
      if (!m_router.send(zmq::buffer(frame), zmq::send_flags::sndmore | zmq::send_flags::dontwait)) return;
    }
    (void)m_router.send(zmq::buffer(reply), zmq::send_flags::dontwait);
  }

  zmq::context_t m_context;  // the server's own: ending it waits for the replies still queued
  zmq::socket_t m_router;    // used only by the I/O thread once it runs, closed by the destructor
  std::shared_ptr<Completions> m_completions;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

Server::Server(const std::string& endpoint) : m_impl(std::make_unique<Impl>(endpoint)) {}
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
