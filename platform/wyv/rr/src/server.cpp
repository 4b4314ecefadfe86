#include "wyv/rr/server.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/serviceTable.hpp"
#include "wyv/rr/zmtp.hpp"
#include "zmqContext.hpp"

#include "skolt/logText.hpp"
#include "skolt/logger.hpp"
#include "skolt/repeatingCondition.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace juv::wyv::rr {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the destructor lets replies that were already sent leave for their callers.
constexpr milliseconds kReplyLinger{1000};
// How long accepting pauses when no descriptor is left even for turning a connection away.
constexpr milliseconds kAcceptPause{100};
// How often the I/O thread looks at the connections' times when nothing else wakes it.
constexpr milliseconds kTick{100};
// Connections blocked by the bound on all requests in progress are looked at again once this many
// of those have finished: one wake-up of the I/O thread for a batch.
constexpr std::uint32_t kResumeBatch = 8;
// A connection keeps this much room of its output once its replies have left.
constexpr std::size_t kKeptOutputRoom = 64 * 1024;

constexpr zmtp::Limits kLimits{Server::kMaxRequestBytes, 4096};

// The keys of the epoll set: the listening socket, the eventfd, then the connections' ids.
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;

// What the descriptor limit lets the servers of this process hold: the soft limit is raised to the
// hard one once, so that the service's own work keeps descriptors beside the connections.
std::size_t DescriptorLimit() {
  static const std::size_t limit = [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return std::size_t{1024};
    if (r.rlim_cur < r.rlim_max) {
      rlimit raised = r;
      raised.rlim_cur = r.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    return r.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(r.rlim_cur);
  }();
  return limit;
}

// One connection. The fields marked "under the mutex" are shared with the threads that complete
// replies; the others are the I/O thread's own.
struct Conn {
  explicit Conn(std::uint64_t key, int descriptor) : id(key), fd(descriptor) {}

  const std::uint64_t id;
  // Under the mutex.
  int fd;                        // -1 once closed; closed under the mutex, so never written after reuse
  std::string out;               // bytes the socket did not take yet, from outPos
  std::size_t outPos = 0;
  std::uint32_t inProgress = 0;  // requests handed to a service, reply not sent yet
  bool reading = true;           // the I/O thread asks for its input
  bool blocked = false;          // requests wait for one in progress to finish
  // The I/O thread's own.
  zmtp::PeerStream stream{kLimits};
  std::string address;
  std::deque<std::string> waiting;  // requests read, not admitted yet
  std::size_t waitingBytes = 0;
  std::size_t held = 0;             // its requests' bytes (being assembled and waiting)
  std::size_t excess = 0;           // of them, those beyond its share, counted in the total
  Clock::time_point accepted;
  Clock::time_point lastHeard;
  Clock::time_point pingSent;
  bool pinged = false;

  std::size_t Pending() const { return out.size() - outPos; }
};

// The state the I/O thread shares with the threads that complete replies.
struct Shared {
  std::mutex mutex;  // guards every connection's fields marked so, and the fields below
  int epollFd = -1;
  int wakeFd = -1;
  bool open = true;               // cleared by the destructor: later replies are dropped
  std::uint32_t inProgress = 0;   // of all connections
  std::size_t outBytes = 0;       // replies queued over all connections
  std::vector<std::shared_ptr<Conn>> blocked;
  bool resumePosted = false;      // the eventfd was written for the blocked connections
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::size_t> outBytesSeen{0};  // outBytes, for other threads

  void Wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
  }

  // Under the mutex: asks epoll for what the connection waits for.
  void UpdateEventsLocked(Conn& c) const {
    if (c.fd < 0) return;
    epoll_event ev{};
    ev.events = (c.reading ? EPOLLIN : 0u) | (c.Pending() > 0 ? EPOLLOUT : 0u);
    ev.data.u64 = c.id;
    ::epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
  }

  // Under the mutex: writes what the socket takes and queues the rest. A reply beyond the bounds of
  // what is queued is dropped (false), as is anything for a closed connection; what the server
  // itself sends (greeting, PONG, PING) is small and always queued.
  bool WriteLocked(Conn& c, std::string_view head, std::string_view body, bool reply) {
    const std::size_t total = head.size() + body.size();
    if (c.fd < 0) {
      if (reply) dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (c.Pending() > 0) {
      if (reply && (c.Pending() + total > Server::kMaxQueuedReplyBytes ||
                    outBytes + total > Server::kMaxQueuedReplyBytesTotal)) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      c.out.append(head);
      c.out.append(body);
      Queued(total);
      return true;
    }
    std::array<iovec, 2> parts{iovec{const_cast<char*>(head.data()), head.size()},
                               iovec{const_cast<char*>(body.data()), body.size()}};
    msghdr msg{};
    msg.msg_iov = parts.data();
    msg.msg_iovlen = body.empty() ? 1 : 2;
    ssize_t n = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        // The peer is gone; the I/O thread sees it on the socket and closes it.
        if (reply) dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      n = 0;
    }
    const auto sent = static_cast<std::size_t>(n);
    if (sent == total) return true;
    c.out.clear();
    c.outPos = 0;
    if (sent < head.size()) c.out.append(head.substr(sent));
    c.out.append(body.substr(sent > head.size() ? sent - head.size() : 0));
    Queued(total - sent);
    UpdateEventsLocked(c);
    return true;
  }

  void Queued(std::size_t bytes) {
    outBytes += bytes;
    outBytesSeen.store(outBytes, std::memory_order_relaxed);
  }

  // Under the mutex: sends what is queued as far as the socket takes it.
  void FlushLocked(Conn& c) {
    while (c.fd >= 0 && c.Pending() > 0) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.outPos, c.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // full, or the peer is gone (the read side sees it)
      }
      c.outPos += static_cast<std::size_t>(n);
      outBytes -= static_cast<std::size_t>(n);
      outBytesSeen.store(outBytes, std::memory_order_relaxed);
    }
    if (c.outPos > 0 && c.outPos >= c.Pending()) {
      // What has left goes, so that a reader that keeps its queue from ever emptying does not make
      // the buffer grow; moved at most once per byte queued.
      c.out.erase(0, c.outPos);
      c.outPos = 0;
    }
    if (c.Pending() == 0) {
      c.out.clear();
      c.outPos = 0;
      if (c.out.capacity() > kKeptOutputRoom) c.out.shrink_to_fit();
      UpdateEventsLocked(c);
    }
  }

  // A request finished: releases it and sends its reply (none for a dropped request). From any
  // thread. Connections that wait for a request to finish are looked at again by the I/O thread.
  void Finish(Conn& c, const std::optional<std::string>& reply) {
    std::lock_guard lock(mutex);
    --c.inProgress;
    --inProgress;
    if (reply) {
      if (open) {
        (void)WriteLocked(c, zmtp::ReplyHead(reply->size()), *reply, true);
      } else {
        dropped.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // A blocked connection may go on when one of its own requests finished, or when the requests
    // of all connections came back under their bound; one wake-up serves a burst of them.
    if (open && !resumePosted && !blocked.empty() && (c.blocked || inProgress + kResumeBatch == Server::kMaxInProgress)) {
      resumePosted = true;
      Wake();
    }
  }
};

// The causes of the lines a client makes the server write: each is written when it starts, then
// once a minute with its count while it lasts, and once when it ends.
enum class Cause { kRefused, kBadRequest, kHandshake, kDeadPeer, kTurnedAway, kNoDescriptor, kCount };

constexpr const char* kCauseEnds[] = {
    "peers disconnected for the protocol or a limit",
    "requests refused",
    "peers disconnected without a handshake",
    "peers disconnected as dead",
    "connections turned away at the bound",
    "connections turned away without a descriptor",
};

// The peer's address ("127.0.0.1:40212").
std::string AddressOf(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(v4.sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(v6.sin6_port));
  }
  return "(address unknown)";
}

// Closes a descriptor so that the peer sees a reset at once, whatever is queued for it.
void CloseAtOnce(int fd) {
  const linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

// The listening socket of the endpoint's address; WyvException naming the endpoint when it cannot
// be made.
int Listen(const std::string& endpoint, const Endpoint& address) {
  auto fail = [&](const std::string& why) {
    return WyvException(fmt::format("Cannot serve request/reply endpoint '{}' at {}: {}", endpoint,
                                    address.TcpAddress(), why));
  };
  std::string host = address.host == "*" ? std::string("0.0.0.0") : address.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(address.port).c_str(), &hints, &found); rc != 0) {
    throw fail(::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw fail(std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    throw fail(std::strerror(error));
  }
  return fd;
}

}  // namespace

class Server::Impl {
 public:
  Impl(const std::string& endpoint, bool serveNow, const Options& options)
      : m_endpoint(endpoint), m_address(ParseEndpoint(endpoint)), m_table(endpoint), m_options(options),
        m_bound(std::max<std::size_t>(1, std::min(options.maxConnections, DescriptorLimit() / 4))),
        m_shared(std::make_shared<Shared>()) {
    if (!m_address.path.empty() && m_address.path.back() != '/') m_address.path += '/';
    m_listenFd = Listen(endpoint, m_address);
    m_shared->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    m_shared->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (m_shared->epollFd < 0 || m_shared->wakeFd < 0) {
      CloseOwn();
      throw WyvException(fmt::format("Cannot serve '{}': {}", endpoint, std::strerror(errno)));
    }
    AddToEpoll(m_listenFd, kListenerKey, EPOLLIN);
    AddToEpoll(m_shared->wakeFd, kWakeKey, EPOLLIN);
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
    }
    LetRepliesLeave();
    for (auto& [id, c] : m_connections) {
      std::lock_guard lock(m_shared->mutex);
      if (c->fd >= 0) ::close(c->fd);
      c->fd = -1;
    }
    CloseOwn();
  }

  std::string PathOf(const std::string& name) const { return m_address.path + name; }

  const std::string m_endpoint;
  Endpoint m_address;
  ServiceTable m_table;
  const Options m_options;
  const std::size_t m_bound;
  std::atomic<std::uint64_t> m_requests{0};
  std::atomic<std::uint64_t> m_bad{0};
  std::atomic<std::uint64_t> m_refusedPeers{0};
  std::atomic<std::uint64_t> m_timedOut{0};
  std::atomic<std::uint64_t> m_turnedAway{0};
  std::atomic<std::size_t> m_connectionCount{0};  // m_connections.size(), for other threads
  std::atomic<std::size_t> m_heldRequests{0};     // requests being assembled or waiting, all connections
  std::uint64_t Dropped() const noexcept { return m_shared->dropped.load(); }
  std::size_t Held() const noexcept { return m_heldRequests.load() + m_shared->outBytesSeen.load(); }

 private:
  using ConnPtr = std::shared_ptr<Conn>;

  void AddToEpoll(int fd, std::uint64_t key, std::uint32_t events) const {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    ::epoll_ctl(m_shared->epollFd, EPOLL_CTL_ADD, fd, &ev);
  }

  void CloseOwn() {
    for (int* fd : {&m_listenFd, &m_spareFd, &m_shared->epollFd, &m_shared->wakeFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // Sends what the connections still have queued, for kReplyLinger at most.
  void LetRepliesLeave() {
    const auto deadline = Clock::now() + kReplyLinger;
    for (;;) {
      std::vector<pollfd> waiting;
      for (auto& [id, c] : m_connections) {
        std::lock_guard lock(m_shared->mutex);
        m_shared->FlushLocked(*c);
        if (c->fd >= 0 && c->Pending() > 0) waiting.push_back({c->fd, POLLOUT, 0});
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (waiting.empty() || left <= 0) return;
      ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
    }
  }

  void Loop() {
    std::array<epoll_event, 64> events{};
    m_nextTick = Clock::now() + kTick;
    while (!m_stop.load()) {
      try {
        const auto now = Clock::now();
        const int timeout =
            now >= m_nextTick ? 0 : static_cast<int>(std::chrono::ceil<milliseconds>(m_nextTick - now).count());
        const int n = ::epoll_wait(m_shared->epollFd, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) throw WyvException(fmt::format("epoll_wait failed: {}", std::strerror(errno)));
        for (int i = 0; i < n; ++i) Handle(events[static_cast<std::size_t>(i)]);
        if (Clock::now() >= m_nextTick) {
          Tick();
          m_nextTick = Clock::now() + kTick;
        }
      } catch (const std::exception& e) {
        // A failure of one round must not end the server: log it and go on serving.
        VORN_LOG_AT(detail::Logger(), log4cplus::ERROR_LOG_LEVEL, "Request/reply server {}: {}", m_endpoint, e.what());
      }
    }
  }

  void Handle(const epoll_event& ev) {
    if (ev.data.u64 == kListenerKey) {
      Accept();
      return;
    }
    if (ev.data.u64 == kWakeKey) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(m_shared->wakeFd, &count, sizeof count);
      Resume();
      return;
    }
    const auto it = m_connections.find(ev.data.u64);
    if (it == m_connections.end()) return;  // closed earlier in this round
    const ConnPtr c = it->second;
    if (ev.events & EPOLLOUT) {
      std::lock_guard lock(m_shared->mutex);
      m_shared->FlushLocked(*c);
    }
    if ((ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
    if (c->reading) {
      Read(c);  // its bytes, its end or its error
    } else {
      Close(*c, false);  // gone while it was not read
    }
  }

  // Takes the connections that wait in the listening socket, a batch per round.
  void Accept() {
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) NoDescriptor(errno);
        return;  // EAGAIN: none waits
      }
      if (m_connections.size() >= m_bound) {
        // Counted and told before it is closed: whoever sees the end sees the count.
        m_turnedAway.fetch_add(1, std::memory_order_relaxed);
        Note(Cause::kTurnedAway, log4cplus::WARN_LOG_LEVEL, [&] {
          return fmt::format("{} connections are open (at most {}): new connections are closed at once",
                             m_connections.size(), m_bound);
        });
        CloseAtOnce(fd);
        continue;
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      const int idle = 30, interval = 10, probes = 3;
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
      auto c = std::make_shared<Conn>(m_nextId++, fd);
      c->address = AddressOf(from);
      c->accepted = c->lastHeard = Clock::now();
      AddToEpoll(fd, c->id, EPOLLIN);
      m_connections.emplace(c->id, c);
      m_connectionCount = m_connections.size();
      std::lock_guard lock(m_shared->mutex);
      (void)m_shared->WriteLocked(*c, zmtp::ServerHello(), {}, false);
    }
  }

  // No descriptor left for a connection that waits: it is taken with the spare descriptor and
  // closed at once, so that the listening socket does not stay ready (a busy loop). Without even
  // that, accepting pauses a moment.
  void NoDescriptor(int error) {
    bool turnedAway = false;
    if (m_spareFd >= 0) {
      ::close(m_spareFd);
      const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        CloseAtOnce(fd);
        turnedAway = true;
      }
      m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (!turnedAway) {
      epoll_event ev{};
      ev.data.u64 = kListenerKey;
      ::epoll_ctl(m_shared->epollFd, EPOLL_CTL_MOD, m_listenFd, &ev);
      m_acceptPausedUntil = Clock::now() + kAcceptPause;
      m_acceptPaused = true;
    }
    m_turnedAway.fetch_add(1, std::memory_order_relaxed);
    Note(Cause::kNoDescriptor, log4cplus::WARN_LOG_LEVEL, [&] {
      return fmt::format("no descriptor left for a new connection ({}; {} connections open): new connections are "
                         "closed at once",
                         std::strerror(error), m_connections.size());
    });
  }

  // Reads one chunk of the connection and serves the requests it completes.
  void Read(const ConnPtr& c) {
    const ssize_t n = ::recv(c->fd, m_buffer.data(), m_buffer.size(), 0);
    if (n == 0) {
      Close(*c, false);
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close(*c, false);
      return;
    }
    c->lastHeard = Clock::now();
    c->pinged = false;
    m_bodies.clear();
    m_answer.clear();
    const bool ok = c->stream.Feed(std::string_view(m_buffer.data(), static_cast<std::size_t>(n)), m_bodies, m_answer);
    if (!m_answer.empty()) {
      std::lock_guard lock(m_shared->mutex);
      (void)m_shared->WriteLocked(*c, m_answer, {}, false);
    }
    if (!ok) {
      Refuse(*c, c->stream.Refusal());
      return;
    }
    for (auto& body : m_bodies) {
      c->waitingBytes += body.size();
      c->waiting.push_back(std::move(body));
    }
    if (!CountHeld(*c)) {
      Refuse(*c, fmt::format("the requests of all connections would take more than {} bytes (beyond {} of each)",
                             kMaxHeldRequestBytes, kRequestShareBytes));
      return;
    }
    m_requests.fetch_add(m_bodies.size(), std::memory_order_relaxed);
    Admit(c);
  }

  // Counts what the connection holds of requests beyond its share in the total; false when that
  // takes the total beyond its bound.
  bool CountHeld(Conn& c) {
    const std::size_t held = c.stream.Held() + c.waitingBytes;
    const std::size_t excess = held > kRequestShareBytes ? held - kRequestShareBytes : 0;
    const bool grew = excess > c.excess;
    m_excessTotal = m_excessTotal - c.excess + excess;
    m_heldTotal = m_heldTotal - c.held + held;
    c.excess = excess;
    c.held = held;
    m_heldRequests.store(m_heldTotal, std::memory_order_relaxed);
    return !(grew && m_excessTotal > kMaxHeldRequestBytes);
  }

  // Hands the connection's waiting requests to their services as far as the bounds on requests in
  // progress let it; while some still wait, the connection is not read.
  void Admit(const ConnPtr& c) {
    std::size_t admitted = 0;
    {
      std::lock_guard lock(m_shared->mutex);
      admitted = AdmitLocked(c);
    }
    DispatchWaiting(c, admitted);
  }

  // Under the mutex: how many of the connection's waiting requests go to their services now; marks
  // the connection blocked (not read) when some must still wait.
  std::size_t AdmitLocked(const ConnPtr& c) {
    if (c->fd < 0) return 0;
    Shared& s = *m_shared;
    std::size_t admitted = 0;
    while (admitted < c->waiting.size()) {
      const bool idle = c->inProgress == 0 && s.inProgress < kMaxInProgress + m_bound;
      const bool withinBounds = c->inProgress < kMaxInProgressPerPeer && s.inProgress < kMaxInProgress;
      if (!idle && !withinBounds) break;
      ++c->inProgress;
      ++s.inProgress;
      ++admitted;
    }
    const bool blocked = admitted < c->waiting.size();
    if (blocked != c->blocked) {
      c->blocked = blocked;
      if (blocked) {
        s.blocked.push_back(c);
      } else {
        s.blocked.erase(std::find(s.blocked.begin(), s.blocked.end(), c));
      }
    }
    if (c->reading == blocked) {
      c->reading = !blocked;
      s.UpdateEventsLocked(*c);
    }
    return admitted;
  }

  // Dispatches the first `admitted` waiting requests of the connection.
  void DispatchWaiting(const ConnPtr& c, std::size_t admitted) {
    for (std::size_t i = 0; i < admitted; ++i) {
      std::string body = std::move(c->waiting.front());
      c->waiting.pop_front();
      c->waitingBytes -= body.size();
      Dispatch(c, body);
    }
    if (admitted > 0) (void)CountHeld(*c);
  }

  // Connections blocked on requests in progress: some finished, so they are looked at again, in
  // turn from where the last look began, all under one taking of the mutex.
  void Resume() {
    m_resumed.clear();
    {
      std::lock_guard lock(m_shared->mutex);
      m_shared->resumePosted = false;
      const std::vector<ConnPtr> blocked = m_shared->blocked;
      if (blocked.empty()) return;
      const std::size_t start = m_resumeFrom++ % blocked.size();
      for (std::size_t i = 0; i < blocked.size(); ++i) {
        const ConnPtr& c = blocked[(start + i) % blocked.size()];
        if (const std::size_t admitted = AdmitLocked(c); admitted > 0) m_resumed.emplace_back(c, admitted);
      }
    }
    for (const auto& [c, admitted] : m_resumed) DispatchWaiting(c, admitted);
  }

  // Hands one admitted request to its service.
  void Dispatch(const ConnPtr& c, std::string_view payload) {
    auto outcome = m_table.Dispatch(payload);
    if (outcome.badRequest) {
      m_bad.fetch_add(1, std::memory_order_relaxed);
      Note(Cause::kBadRequest, log4cplus::WARN_LOG_LEVEL,
           [&] { return fmt::format("request refused: {}", vorn::common::EscapeLogText(outcome.refusal)); });
    }
    if (outcome.pending) {
      (void)outcome.pending->then(boost::launch::sync, [shared = m_shared, c, id = outcome.id,
                                                        label = outcome.label](future<std::string> done) {
        auto reply = ServiceTable::ReplyFor(id, done);
        if (!reply) {
          VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply",
                      vorn::common::EscapeLogText(label));
        }
        shared->Finish(*c, reply);
      });
      return;
    }
    if (!outcome.reply) {
      VORN_LOG_AT(detail::Logger(), log4cplus::WARN_LOG_LEVEL, "Request {} was dropped without a reply",
                  vorn::common::EscapeLogText(outcome.label));
    }
    m_shared->Finish(*c, outcome.reply);
  }

  // A connection that broke the protocol or a limit: counted, logged, closed at once.
  void Refuse(Conn& c, const std::string& why) {
    m_bad.fetch_add(1, std::memory_order_relaxed);
    m_refusedPeers.fetch_add(1, std::memory_order_relaxed);
    Note(Cause::kRefused, log4cplus::WARN_LOG_LEVEL,
         [&] { return fmt::format("peer {} disconnected: {}", c.address, why); });
    Close(c, true);
  }

  // Forgets the connection and closes its socket (at once, with a reset, when `reset`); replies
  // still to come for it are dropped.
  void Close(Conn& c, bool reset) {
    {
      std::lock_guard lock(m_shared->mutex);
      if (c.fd >= 0) {
        ::epoll_ctl(m_shared->epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
        if (reset) {
          CloseAtOnce(c.fd);
        } else {
          ::close(c.fd);
        }
        c.fd = -1;
      }
      m_shared->outBytes -= c.Pending();
      m_shared->outBytesSeen.store(m_shared->outBytes, std::memory_order_relaxed);
      std::string().swap(c.out);
      c.outPos = 0;
      if (c.blocked) {
        auto& list = m_shared->blocked;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const ConnPtr& p) { return p.get() == &c; }), list.end());
        c.blocked = false;
      }
    }
    c.waiting.clear();
    c.waitingBytes = 0;
    c.stream = zmtp::PeerStream(kLimits);
    (void)CountHeld(c);
    m_connections.erase(c.id);
    m_connectionCount = m_connections.size();
  }

  // The connections' times: handshakes not completed, silent peers (a PING, then closing); the end
  // of the spells of the log's causes; accepting again. A peer that sends is alive, whether or not
  // it reads its replies (those are bounded).
  void Tick() {
    const auto now = Clock::now();
    if (m_acceptPaused && now >= m_acceptPausedUntil) {
      m_acceptPaused = false;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenerKey;
      ::epoll_ctl(m_shared->epollFd, EPOLL_CTL_MOD, m_listenFd, &ev);
    }
    std::vector<std::pair<ConnPtr, std::string>> dead;
    {
      std::lock_guard lock(m_shared->mutex);
      for (auto& [id, c] : m_connections) {
        if (!c->stream.Ready()) {
          if (now - c->accepted >= m_options.handshakeTimeout) {
            dead.emplace_back(c, fmt::format("no handshake within {} ms", m_options.handshakeTimeout.count()));
          }
          continue;
        }
        // The server owes a peer with requests in progress their replies: it is not asked to speak.
        if (c->inProgress > 0 || !c->waiting.empty() || !c->stream.KnowsHeartbeats()) continue;
        if (c->pinged) {
          if (now - c->pingSent >= m_options.heartbeatTimeout) {
            dead.emplace_back(c, fmt::format("no answer to a heartbeat within {} ms", m_options.heartbeatTimeout.count()));
          }
        } else if (now - c->lastHeard >= m_options.heartbeatInterval) {
          (void)m_shared->WriteLocked(*c, zmtp::PingCommand(), {}, false);
          c->pinged = true;
          c->pingSent = now;
        }
      }
    }
    for (const auto& entry : dead) {
      Conn& c = *entry.first;
      m_timedOut.fetch_add(1, std::memory_order_relaxed);
      Note(c.stream.Ready() ? Cause::kDeadPeer : Cause::kHandshake, log4cplus::WARN_LOG_LEVEL,
           [&] { return fmt::format("peer {} disconnected: {}", c.address, entry.second); });
      Close(c, true);
    }
    for (std::size_t i = 0; i < m_causes.size(); ++i) {
      if (const auto r = m_causes[i].Cleared(); r.line == vorn::common::RepeatingCondition::Line::kEnded) {
        VORN_LOG_AT(detail::Logger(), log4cplus::INFO_LOG_LEVEL, "Request/reply server {}: no more {} ({})",
                    m_endpoint, kCauseEnds[i], vorn::common::EndNote(r));
      }
    }
  }

  // A line of a cause a client made: written when its spell starts and once a minute while it lasts.
  template <typename Text>
  void Note(Cause cause, log4cplus::LogLevel level, Text&& text) {
    const auto r = m_causes[static_cast<std::size_t>(cause)].Seen();
    if (r.line == vorn::common::RepeatingCondition::Line::kNone) return;
    VORN_LOG_AT(detail::Logger(), level, "Request/reply server {}: {}{}", m_endpoint, text(),
                vorn::common::RepeatNote(r));
  }

  int m_listenFd = -1;
  int m_spareFd = -1;  // held for turning a connection away when no other descriptor is left
  std::shared_ptr<Shared> m_shared;  // shared with the continuations of pending replies
  std::atomic<bool> m_stop{false};
  std::mutex m_startMutex;
  std::thread m_thread;
  // The I/O thread's own.
  std::unordered_map<std::uint64_t, ConnPtr> m_connections;
  std::uint64_t m_nextId = 2;
  std::size_t m_excessTotal = 0;
  std::size_t m_heldTotal = 0;
  std::size_t m_resumeFrom = 0;
  std::vector<std::pair<ConnPtr, std::size_t>> m_resumed;  // Resume's admissions, dispatched after the lock
  bool m_acceptPaused = false;
  Clock::time_point m_acceptPausedUntil;
  Clock::time_point m_nextTick;
  std::array<vorn::common::RepeatingCondition, static_cast<std::size_t>(Cause::kCount)> m_causes;
  std::vector<char> m_buffer = std::vector<char>(kReadChunkBytes);
  std::vector<std::string> m_bodies;
  std::string m_answer;
};

Server::Server(const std::string& endpoint, bool serveNow) : Server(endpoint, serveNow, Options{}) {}
Server::Server(const std::string& endpoint, bool serveNow, const Options& options)
    : m_impl(std::make_unique<Impl>(endpoint, serveNow, options)) {}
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
std::uint64_t Server::DroppedReplyCount() const noexcept { return m_impl->Dropped(); }
std::uint64_t Server::RefusedPeerCount() const noexcept { return m_impl->m_refusedPeers.load(); }
std::uint64_t Server::TimedOutCount() const noexcept { return m_impl->m_timedOut.load(); }
std::uint64_t Server::TurnedAwayCount() const noexcept { return m_impl->m_turnedAway.load(); }
std::size_t Server::ConnectionCount() const noexcept { return m_impl->m_connectionCount.load(); }
std::size_t Server::ConnectionBound() const noexcept { return m_impl->m_bound; }
std::size_t Server::HeldBytes() const noexcept { return m_impl->Held(); }

}  // namespace juv::wyv::rr
