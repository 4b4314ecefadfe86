#include "acceptor.hpp"

#include "wyv/rr/server.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace juv::wyv::rr::detail {

namespace {

// How long accepting pauses when no descriptor is left even for turning a connection away.
constexpr std::chrono::milliseconds kAcceptPause{100};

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

void TuneConnection(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &Server::kSendBufferBytes, sizeof Server::kSendBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  const int idle = 30, interval = 10, probes = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // Each read says when its bytes reached the host (a request's wait is judged from then).
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

int OpenSpare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Acceptor::Acceptor(const std::string& endpoint, const Endpoint& address) {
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
  // The kernel stamps what it receives only while a socket asks for stamps, and begins to a moment
  // after the first asks (a deferred switch): asked for by the listening socket, from the server's
  // start, the stamps are there for every connection's first bytes, also where this server's
  // connections were the only ones to ask and all of them had closed.
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    throw fail(std::strerror(error));
  }
  m_fd = fd;
}

Acceptor::~Acceptor() {
  if (m_fd >= 0) ::close(m_fd);
  if (m_spare >= 0) ::close(m_spare);
}

void Acceptor::Watch(int epollFd, std::uint64_t key) {
  m_spare = OpenSpare();  // the last of the server's descriptors: it is the one it can do without
  m_epoll = epollFd;
  m_key = key;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = key;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_fd, &ev);
}

bool Acceptor::Waiting() const {
  pollfd listener{m_fd, POLLIN, 0};
  return ::poll(&listener, 1, 0) == 1;
}

std::optional<Acceptor::Accepted> Acceptor::Take(ClientLog& log, std::size_t open) {
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&from), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      TuneConnection(fd);
      return Accepted{fd, AddressOf(from)};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) NoDescriptor(errno, log, open);
    return std::nullopt;  // EAGAIN: none waits
  }
}

void Acceptor::Pause(Clock::time_point until) {
  if (!m_paused) {
    epoll_event ev{};
    ev.data.u64 = m_key;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_fd, &ev);
  }
  m_paused = true;
  m_pausedUntil = until;
}

void Acceptor::Resume() {
  if (!m_paused) return;
  m_paused = false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = m_key;
  ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_fd, &ev);
}

void Acceptor::Tick(Clock::time_point now) {
  if (m_paused && now >= m_pausedUntil) Resume();
  if (m_spare < 0) m_spare = OpenSpare();
}

// No descriptor left for a connection that waits: it is taken with the spare descriptor and closed
// at once, so that the listening socket does not stay ready (a busy loop). Without even that,
// accepting pauses a moment; the spare is made again at the next look at the times.
void Acceptor::NoDescriptor(int error, ClientLog& log, std::size_t open) {
  bool turnedAway = false;
  if (m_spare >= 0) {
    ::close(m_spare);
    const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // Counted before it is closed: whoever sees the end sees the count.
      m_turnedAway.fetch_add(1, std::memory_order_relaxed);
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      ::close(fd);
      turnedAway = true;
    }
    m_spare = OpenSpare();
  }
  if (!turnedAway) Pause(Clock::now() + kAcceptPause);
  log.Note(Cause::kNoDescriptor, log4cplus::WARN_LOG_LEVEL, [&] {
    return fmt::format("no descriptor left for a new connection ({}; {} connections open): {}", std::strerror(error),
                       open, turnedAway ? "new connections are closed at once" : "accepting pauses");
  });
}

}  // namespace juv::wyv::rr::detail
