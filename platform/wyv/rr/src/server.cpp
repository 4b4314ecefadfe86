#include "wyv/rr/server.hpp"

#include "clientLog.hpp"
#include "connection.hpp"
#include "dispatcher.hpp"
#include "occupancy.hpp"
#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/serviceTable.hpp"
#include "wyv/rr/zmtp.hpp"
#include "zmqContext.hpp"

#include "skolt/descriptorLimit.hpp"
#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace juv::wyv::rr {

namespace {

using detail::Cause;
using detail::Clock;
using detail::Connection;
using detail::ConnectionPtr;
using std::chrono::milliseconds;

// How long the destructor lets replies that were already sent leave for their callers.
constexpr milliseconds kReplyLinger{1000};
// How long accepting pauses when no descriptor is left even for turning a connection away.
constexpr milliseconds kAcceptPause{100};
// How often the I/O thread looks at the connections' times when nothing else wakes it.
constexpr milliseconds kTick{100};
// The pause after a failed round of the I/O thread, doubled up to the longest while rounds fail.
constexpr milliseconds kFirstFailurePause{10};
constexpr milliseconds kLongestFailurePause{1000};

constexpr zmtp::Limits kLimits{Server::kMaxRequestBytes, 4096};

// The keys of the epoll set: the listening socket, the eventfd, then the connections' ids.
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;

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

// No byte waits unread in the socket.
bool NothingUnread(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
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

// A connection's socket options: no delay for small replies, and keep-alive probes after 30 s of
// silence (every 10 s, 3 times), so that a vanished host is found.
void TuneConnection(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const int idle = 30, interval = 10, probes = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

}  // namespace

// The I/O thread: it accepts connections (making room at the bound), reads them (handing the
// requests they complete to the dispatcher), writes what their sockets take, and ten times a second
// applies the time limits. The rules live in their own homes: a connection's buffers and bounds in
// Connection, who gives way and when in Occupancy, the requests in progress in Dispatcher, the log
// lines in ClientLog.
class Server::Impl {
 public:
  Impl(const std::string& endpoint, bool serveNow, const Options& options)
      : m_endpoint(endpoint), m_address(ParseEndpoint(endpoint)), m_table(endpoint), m_options(options),
        m_bound(std::max<std::size_t>(1, std::min(options.maxConnections, vorn::common::RaiseDescriptorLimit() / 4))),
        m_hub(std::make_shared<detail::Hub>()), m_log(endpoint), m_occupancy(options),
        m_dispatcher(m_hub, m_table, m_log, m_bound, m_bad, [this](Connection& c) { (void)CountHeld(c); }) {
    if (!m_address.path.empty() && m_address.path.back() != '/') m_address.path += '/';
    m_listenFd = Listen(endpoint, m_address);
    m_hub->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    m_hub->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (m_hub->epollFd < 0 || m_hub->wakeFd < 0) {
      CloseOwn();
      throw WyvException(fmt::format("Cannot serve '{}': {}", endpoint, std::strerror(errno)));
    }
    AddToEpoll(m_listenFd, kListenerKey, EPOLLIN);
    AddToEpoll(m_hub->wakeFd, kWakeKey, EPOLLIN);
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
    m_hub->Wake();
    if (m_thread.joinable()) m_thread.join();
    {
      std::lock_guard lock(m_hub->mutex);  // a reply being sent from another thread leaves first
      m_hub->open = false;                 // later completions are dropped
    }
    LetRepliesLeave();
    for (auto& [id, c] : m_connections) {
      std::lock_guard lock(m_hub->mutex);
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
  std::atomic<std::uint64_t> m_madeRoom{0};
  std::atomic<std::uint64_t> m_turnedAway{0};
  std::atomic<std::size_t> m_connectionCount{0};  // m_connections.size(), for other threads
  std::atomic<std::size_t> m_heldRequests{0};     // requests being read or waiting, all connections
  std::uint64_t Dropped() const noexcept { return m_hub->dropped.load(); }
  std::size_t Held() const noexcept { return m_heldRequests.load() + m_hub->outBytesSeen.load(); }

 private:
  void AddToEpoll(int fd, std::uint64_t key, std::uint32_t events) const {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    ::epoll_ctl(m_hub->epollFd, EPOLL_CTL_ADD, fd, &ev);
  }

  void CloseOwn() {
    for (int* fd : {&m_listenFd, &m_spareFd, &m_hub->epollFd, &m_hub->wakeFd}) {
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
        std::lock_guard lock(m_hub->mutex);
        c->FlushLocked(*m_hub);
        if (c->fd >= 0 && c->QueuedLocked() > 0) waiting.push_back({c->fd, POLLOUT, 0});
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      if (waiting.empty() || left <= 0) return;
      ::poll(waiting.data(), waiting.size(), static_cast<int>(left));
    }
  }

  // The rounds: wait for the sockets (at most until the next look at the times), handle what they
  // say, look at the times. A round that fails is logged (rate-limited) and followed by a pause, so
  // that a failure that lasts neither ends the server nor keeps a core busy.
  void Loop() {
    std::array<epoll_event, 64> events{};
    m_nextTick = Clock::now() + kTick;
    milliseconds pause = kFirstFailurePause;
    while (!m_stop.load()) {
      try {
        const auto now = Clock::now();
        const int timeout =
            now >= m_nextTick ? 0 : static_cast<int>(std::chrono::ceil<milliseconds>(m_nextTick - now).count());
        const int n = ::epoll_wait(m_hub->epollFd, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) throw WyvException(fmt::format("epoll_wait failed: {}", std::strerror(errno)));
        for (int i = 0; i < n; ++i) Handle(events[static_cast<std::size_t>(i)]);
        if (Clock::now() >= m_nextTick) {
          Tick();
          m_nextTick = Clock::now() + kTick;
        }
        pause = kFirstFailurePause;
      } catch (const std::exception& e) {
        m_log.Note(Cause::kLoopFailure, log4cplus::ERROR_LOG_LEVEL,
                   [&] { return fmt::format("{} (the next round follows a pause of {} ms)", e.what(), pause.count()); });
        PauseAfterFailure(pause);
        pause = std::min(pause * 2, kLongestFailurePause);
      }
    }
  }

  // Waits the pause, or until the destructor wakes the thread.
  void PauseAfterFailure(milliseconds pause) const {
    pollfd wake{m_hub->wakeFd, POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(pause.count()));
  }

  void Handle(const epoll_event& ev) {
    if (ev.data.u64 == kListenerKey) {
      Accept();
      return;
    }
    if (ev.data.u64 == kWakeKey) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(m_hub->wakeFd, &count, sizeof count);
      m_dispatcher.Resume();
      return;
    }
    const auto it = m_connections.find(ev.data.u64);
    if (it == m_connections.end()) return;  // closed earlier in this round
    const ConnectionPtr c = it->second;
    bool reading = false;
    {
      std::lock_guard lock(m_hub->mutex);
      if (ev.events & EPOLLOUT) c->FlushLocked(*m_hub);
      reading = c->ReadingLocked();
    }
    if (reading && (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
      Read(c);  // its bytes, its end or its error
    } else if (!reading && (ev.events & (EPOLLHUP | EPOLLERR)) != 0) {
      Close(*c, false);  // gone while it was not read
    }
  }

  // Takes the connections that wait in the listening socket, a batch per round. At the bound, an
  // idle connection gives its place to each; when none is idle, accepting pauses, and the newcomers
  // wait their turn in the listening socket until a connection closes or the next look at the
  // times finds one idle.
  void Accept() {
    for (int i = 0; i < 64; ++i) {
      if (i > 0 && !ConnectionWaits()) return;
      const auto now = Clock::now();
      if (m_connections.size() >= m_bound && !MakeRoom(now)) {
        m_log.Note(Cause::kNoRoom, log4cplus::WARN_LOG_LEVEL, [&] {
          return fmt::format("{} connections are open (at most {}), none of them idle: new connections wait in the "
                             "listening socket until one is",
                             m_connections.size(), m_bound);
        });
        PauseAccepting(now);
        return;
      }
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) NoDescriptor(errno);
        return;  // EAGAIN: none waits
      }
      TuneConnection(fd);
      auto c = std::make_shared<Connection>(m_nextId++, fd, AddressOf(from), now, kLimits);
      c->registeredEvents = EPOLLIN;
      AddToEpoll(fd, c->id, EPOLLIN);
      m_connections.emplace(c->id, c);
      m_connectionCount = m_connections.size();
      std::lock_guard lock(m_hub->mutex);
      c->WriteCommandLocked(*m_hub, zmtp::ServerHello(), now);
    }
  }

  // A connection waits in the listening socket.
  bool ConnectionWaits() const {
    pollfd listener{m_listenFd, POLLIN, 0};
    return ::poll(&listener, 1, 0) == 1;
  }

  // Stops asking for the listening socket until `until` (the next look at the times at the earliest)
  // or until a connection closes.
  void PauseAccepting(Clock::time_point until) {
    if (!m_acceptPaused) {
      epoll_event ev{};
      ev.data.u64 = kListenerKey;
      ::epoll_ctl(m_hub->epollFd, EPOLL_CTL_MOD, m_listenFd, &ev);
    }
    m_acceptPaused = true;
    m_acceptPausedUntil = until;
  }

  void ResumeAccepting() {
    if (!m_acceptPaused) return;
    m_acceptPaused = false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerKey;
    ::epoll_ctl(m_hub->epollFd, EPOLL_CTL_MOD, m_listenFd, &ev);
  }

  // Closes the idle connection that gives its place to a new one; false when none is idle.
  bool MakeRoom(Clock::time_point now) {
    ConnectionPtr idle;
    bool undrained = false;
    {
      std::lock_guard lock(m_hub->mutex);
      idle = m_occupancy.RoomForLocked(m_connections, now, [](const Connection& c) { return NothingUnread(c.fd); });
      if (idle) undrained = idle->QueuedLocked() > 0;
    }
    if (!idle) return false;
    m_madeRoom.fetch_add(1, std::memory_order_relaxed);
    const auto silent = std::chrono::duration_cast<milliseconds>(now - std::max(idle->lastHeard, idle->lastActive));
    m_log.Note(Cause::kMadeRoom, log4cplus::WARN_LOG_LEVEL, [&] {
      return fmt::format("{} connections are open (at most {}): closed the idle connection of peer {} ({}, silent "
                         "for {} ms) for a new one",
                         m_connections.size(), m_bound, idle->address,
                         !idle->stream.Ready() ? "in its handshake"
                         : undrained           ? "its replies not read"
                                               : "nothing in progress",
                         silent.count());
    });
    // A peer that is only idle loses nothing: what was sent to it still reaches it before the end.
    // One that never completed its handshake, or does not read, is reset.
    Close(*idle, !idle->stream.Ready() || undrained);
    return true;
  }

  // No descriptor left for a connection that waits: it is taken with the spare descriptor and
  // closed at once, so that the listening socket does not stay ready (a busy loop). Without even
  // that, accepting pauses a moment; the spare is made again at the next look at the times.
  void NoDescriptor(int error) {
    bool turnedAway = false;
    if (m_spareFd >= 0) {
      ::close(m_spareFd);
      const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        // Counted before it is closed: whoever sees the end sees the count.
        m_turnedAway.fetch_add(1, std::memory_order_relaxed);
        CloseAtOnce(fd);
        turnedAway = true;
      }
      m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (!turnedAway) PauseAccepting(Clock::now() + kAcceptPause);
    m_log.Note(Cause::kNoDescriptor, log4cplus::WARN_LOG_LEVEL, [&] {
      return fmt::format("no descriptor left for a new connection ({}; {} connections open): {}", std::strerror(error),
                         m_connections.size(),
                         turnedAway ? "new connections are closed at once" : "accepting pauses");
    });
  }

  // Reads one chunk of the connection and serves the requests it completes.
  void Read(const ConnectionPtr& c) {
    const ssize_t n = ::recv(c->fd, m_buffer.data(), m_buffer.size(), 0);
    if (n == 0) {
      Close(*c, false);
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close(*c, false);
      return;
    }
    const auto now = Clock::now();
    m_bodies.clear();
    const bool ok = c->stream.Feed(std::string_view(m_buffer.data(), static_cast<std::size_t>(n)), m_bodies);
    if (const std::string pong = c->stream.TakePong(); !pong.empty()) {
      std::lock_guard lock(m_hub->mutex);
      c->WriteCommandLocked(*m_hub, pong, now);
    }
    if (!ok) {
      Refuse(*c, c->stream.Refusal());
      return;
    }
    m_occupancy.HeardFrom(*c, now);
    for (auto& body : m_bodies) {
      c->waitingBytes += body.size();
      c->waiting.push_back(std::move(body));
    }
    m_requests.fetch_add(m_bodies.size(), std::memory_order_relaxed);
    if (CountHeld(*c) && !KeepHeldRequestsWithinBound(*c)) return;
    m_dispatcher.Admit(c);
  }

  // Counts what the connection holds of requests beyond its share in the total; true when the
  // total grew beyond its bound.
  bool CountHeld(Connection& c) {
    const std::size_t held = c.stream.Held() + c.waitingBytes;
    const std::size_t excess = held > kRequestShareBytes ? held - kRequestShareBytes : 0;
    const bool grew = excess > c.excess;
    m_excessTotal = m_excessTotal - c.excess + excess;
    m_heldTotal = m_heldTotal - c.held + held;
    c.excess = excess;
    c.held = held;
    m_heldRequests.store(m_heldTotal, std::memory_order_relaxed);
    return grew && m_excessTotal > kMaxHeldRequestBytes;
  }

  // The requests of all connections passed their bound through `reader`'s: the connection holding
  // the most bytes of a request not complete gives way, until they are back within it (the reader
  // itself when it holds the most, or when nobody holds an incomplete request). False when the
  // reader was closed.
  bool KeepHeldRequestsWithinBound(Connection& reader) {
    while (m_excessTotal > kMaxHeldRequestBytes) {
      ConnectionPtr most;  // none: the reader
      std::size_t mostHeld = reader.stream.Held();
      for (const auto& [id, c] : m_connections) {
        if (c->stream.Held() > mostHeld) {
          most = c;
          mostHeld = c->stream.Held();
        }
      }
      const std::string bound = fmt::format("the requests of all connections would take more than {} bytes (beyond {} of each)",
                                            kMaxHeldRequestBytes, kRequestShareBytes);
      if (!most || most.get() == &reader) {
        Refuse(reader, bound);
        return false;
      }
      Refuse(*most, fmt::format("{}, and it held the most of a request not complete ({} bytes)", bound,
                                most->stream.Held()));
    }
    return true;
  }

  // A connection that broke the protocol or a limit: counted, logged, closed at once.
  void Refuse(Connection& c, const std::string& why) {
    m_bad.fetch_add(1, std::memory_order_relaxed);
    m_refusedPeers.fetch_add(1, std::memory_order_relaxed);
    m_log.NoteRefusal(c.address, why);
    Close(c, true);
  }

  // Forgets the connection and closes its socket (at once, with a reset, when `reset`); replies
  // still to come for it are dropped.
  void Close(Connection& c, bool reset) {
    const std::uint64_t id = c.id;  // the table's entry may be the last owner of c
    {
      std::lock_guard lock(m_hub->mutex);
      if (c.fd >= 0) {
        ::epoll_ctl(m_hub->epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
        if (reset) {
          CloseAtOnce(c.fd);
        } else {
          ::close(c.fd);
        }
        c.fd = -1;
      }
      c.DiscardLocked(*m_hub);
      if (c.blocked) {
        auto& list = m_hub->blocked;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const ConnectionPtr& p) { return p.get() == &c; }),
                   list.end());
        c.blocked = false;
      }
    }
    c.waiting.clear();
    c.waitingBytes = 0;
    c.stream = zmtp::PeerStream(kLimits);
    (void)CountHeld(c);
    m_connections.erase(id);
    m_connectionCount = m_connections.size();
    ResumeAccepting();  // a place (and a descriptor) is free: the next connection that waits takes it
  }

  // The connections' times (Occupancy: a PING to a silent peer; a handshake, request or heartbeat
  // not completed in time closes it), the end of the log's spells, accepting again, the spare
  // descriptor made again.
  void Tick() {
    const auto now = Clock::now();
    if (m_acceptPaused && now >= m_acceptPausedUntil) ResumeAccepting();
    if (m_spareFd < 0) m_spareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    m_ended.clear();
    {
      std::lock_guard lock(m_hub->mutex);
      for (auto& [id, c] : m_connections) {
        switch (const auto verdict = m_occupancy.LookLocked(*c, now)) {
          case detail::Occupancy::Verdict::kNone:
            break;
          case detail::Occupancy::Verdict::kPing:
            c->WriteCommandLocked(*m_hub, zmtp::PingCommand(), now);
            c->pinged = true;
            c->pingSent = now;
            break;
          default:
            m_ended.emplace_back(c, verdict);
        }
      }
    }
    for (const auto& [c, verdict] : m_ended) {
      m_timedOut.fetch_add(1, std::memory_order_relaxed);
      const Cause cause = verdict == detail::Occupancy::Verdict::kNoHandshake          ? Cause::kHandshake
                          : verdict == detail::Occupancy::Verdict::kRequestNotComplete ? Cause::kSlowRequest
                                                                                       : Cause::kDeadPeer;
      m_log.Note(cause, log4cplus::WARN_LOG_LEVEL, [&, &c = c, verdict = verdict] {
        return fmt::format("peer {} disconnected: {}", c->address, m_occupancy.Reason(verdict));
      });
      Close(*c, true);
    }
    m_log.Tick();
  }

  int m_listenFd = -1;
  int m_spareFd = -1;  // held for turning a connection away when no other descriptor is left
  std::shared_ptr<detail::Hub> m_hub;  // shared with the continuations of pending replies
  detail::ClientLog m_log;
  detail::Occupancy m_occupancy;
  detail::Dispatcher m_dispatcher;
  std::atomic<bool> m_stop{false};
  std::mutex m_startMutex;
  std::thread m_thread;
  // The I/O thread's own.
  std::unordered_map<std::uint64_t, ConnectionPtr> m_connections;
  std::uint64_t m_nextId = 2;
  std::size_t m_excessTotal = 0;
  std::size_t m_heldTotal = 0;
  bool m_acceptPaused = false;
  Clock::time_point m_acceptPausedUntil;
  Clock::time_point m_nextTick;
  std::vector<std::pair<ConnectionPtr, detail::Occupancy::Verdict>> m_ended;  // Tick's, closed after the lock
  std::vector<char> m_buffer = std::vector<char>(kReadChunkBytes);
  std::vector<std::string> m_bodies;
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
std::uint64_t Server::MadeRoomCount() const noexcept { return m_impl->m_madeRoom.load(); }
std::uint64_t Server::TurnedAwayCount() const noexcept { return m_impl->m_turnedAway.load(); }
std::size_t Server::ConnectionCount() const noexcept { return m_impl->m_connectionCount.load(); }
std::size_t Server::ConnectionBound() const noexcept { return m_impl->m_bound; }
std::size_t Server::HeldBytes() const noexcept { return m_impl->Held(); }

}  // namespace juv::wyv::rr
