#include "wyv/rr/server.hpp"

#include "acceptor.hpp"
#include "arrivalDating.hpp"
#include "burstRelease.hpp"
#include "connection.hpp"
#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/serviceTable.hpp"
#include "wyv/rr/zmtp.hpp"
#include "zmqContext.hpp"

#include "skolt/descriptorLimit.hpp"
#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <poll.h>
#include <pthread.h>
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
#include <optional>
#include <thread>
#include <unordered_map>

namespace juv::wyv::rr {

namespace {

using detail::Cause;
using detail::Clock;
using detail::Connection;
using detail::ConnectionPtr;
using detail::HubLock;
using detail::Link;
using std::chrono::milliseconds;

// How long the destructor lets replies that were already sent leave for their callers.
constexpr milliseconds kReplyLinger{1000};
// How often the I/O thread looks at the connections' times when nothing else wakes it.
constexpr milliseconds kTick{100};
// The pause after a failed round of the I/O thread, doubled up to the longest while rounds fail.
constexpr milliseconds kFirstFailurePause{10};
constexpr milliseconds kLongestFailurePause{1000};
// How long a connection closed for a newcomer is read after its end was sent, for its peer to close
// its own end: a client closes its end as soon as it sees the server's, and what it wrote before that
// is read and counted.
constexpr milliseconds kLeavingLongest{5000};
// How many of the mapped buffers of closed connections a round gives back (each of their unmappings
// stops every CPU the process runs on).
constexpr std::size_t kReleasesPerRound = 8;

constexpr zmtp::Limits kLimits{Server::kMaxRequestBytes, 4096};

// The keys of the epoll set: the listening socket, the eventfd, then the connections' ids.
constexpr std::uint64_t kListenerKey = 0;
constexpr std::uint64_t kWakeKey = 1;

// A connection's number: its key in the epoll set and its RequestOrigin, unique in the process.
std::uint64_t NextConnectionId() {
  static std::atomic<std::uint64_t> next{kWakeKey + 1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

long long Ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// No byte waits unread in the socket.
bool NothingUnread(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

// The bytes that wait unread in the socket (0 when the kernel does not say).
std::size_t UnreadBytes(int fd) {
  int unread = 0;
  return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 ? static_cast<std::size_t>(unread) : 0;
}

}  // namespace

// The I/O thread: it accepts connections (making room at the bound), reads them (handing the
// requests they complete to the dispatcher), writes what their sockets take, and ten times a second
// applies the time limits. The rules live in their own homes: a connection's output and its bounds
// in Link, who gives way and when in Occupancy, what requests count and who gives way for them in
// RequestBudget, the requests in progress in Dispatcher, when the bytes it reads came in
// ArrivalDating, the log lines in ClientLog, the memory of a burst in BurstRelease.
class Server::Impl {
 public:
  Impl(const std::string& endpoint, bool serveNow, const Options& options)
      : m_endpoint(endpoint), m_address(ParseEndpoint(endpoint)), m_acceptor(endpoint, m_address), m_table(endpoint),
        m_options(options),
        m_bound(std::max<std::size_t>(1, std::min(options.maxConnections, vorn::common::RaiseDescriptorLimit() / 4))),
        m_hub(std::make_shared<detail::Hub>(endpoint)), m_occupancy(options),
        m_dispatcher(m_hub, m_table, m_bound, m_bad) {
    if (!m_address.path.empty() && m_address.path.back() != '/') m_address.path += '/';
    m_hub->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    m_hub->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_hub->epollFd < 0 || m_hub->wakeFd < 0) {
      CloseOwn();
      throw WyvException(fmt::format("Cannot serve '{}': {}", endpoint, std::strerror(errno)));
    }
    m_acceptor.Watch(m_hub->epollFd, kListenerKey);
    AddToEpoll(m_hub->wakeFd, kWakeKey, EPOLLIN);
    if (serveNow) StartServing();
  }

  void StartServing() {
    std::lock_guard lock(m_startMutex);
    if (m_thread.joinable()) return;
    m_thread = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "rr-io");  // as ps, top and tests see it
      Loop();
    });
    VORN_LOG_AT(detail::Logger(), log4cplus::DEBUG_LOG_LEVEL, "Serving request/reply endpoint {} at {}", m_endpoint,
                m_address.TcpAddress());
  }

  ~Impl() {
    m_stop.store(true);
    m_hub->Wake();
    if (m_thread.joinable()) m_thread.join();
    {
      HubLock lock(*m_hub);               // a reply being sent from another thread leaves first
      m_hub->State(lock).open = false;    // later completions are dropped
    }
    LetRepliesLeave();
    for (auto& [id, c] : m_connections) {
      HubLock lock(*m_hub);
      c->Shared(lock).Close(*m_hub, m_hub->State(lock), false);
    }
    for (auto& [id, leaving] : m_leaving) {
      HubLock lock(*m_hub);
      leaving.c->Shared(lock).Close(*m_hub, m_hub->State(lock), false);
    }
    CloseOwn();
  }

  std::string PathOf(const std::string& name) const { return m_address.path + name; }

  const std::string m_endpoint;
  Endpoint m_address;
  detail::Acceptor m_acceptor;
  ServiceTable m_table;
  const Options m_options;
  const std::size_t m_bound;
  std::atomic<std::uint64_t> m_requests{0};
  std::atomic<std::uint64_t> m_bad{0};
  std::atomic<std::uint64_t> m_refusedPeers{0};
  std::atomic<std::uint64_t> m_timedOut{0};
  std::atomic<std::uint64_t> m_madeRoom{0};
  std::atomic<std::uint64_t> m_lateRequests{0};
  std::atomic<std::size_t> m_connectionCount{0};  // m_connections.size(), for other threads
  std::uint64_t Dropped() const noexcept { return m_hub->dropped.load(); }
  std::uint64_t Expired() const noexcept { return m_hub->expired.load(); }
  std::size_t Held() const noexcept { return m_hub->budget.Held() + m_hub->outBytesSeen.load(); }

 private:
  // A connection closed for a newcomer, read until its peer closes its end.
  struct Leaving {
    ConnectionPtr c;
    Clock::time_point since;  // closed
    milliseconds silent;      // how long it had been silent then
  };

  void AddToEpoll(int fd, std::uint64_t key, std::uint32_t events) const {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key;
    ::epoll_ctl(m_hub->epollFd, EPOLL_CTL_ADD, fd, &ev);
  }

  void CloseOwn() {
    for (int* fd : {&m_hub->epollFd, &m_hub->wakeFd}) {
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
        HubLock lock(*m_hub);
        Link& link = c->Shared(lock);
        link.Flush(*m_hub, m_hub->State(lock), Clock::now());
        if (!link.Gone() && link.Queued() > 0) waiting.push_back({c->fd, POLLOUT, 0});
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
    std::array<epoll_event, 256> events{};
    m_nextTick = Clock::now() + kTick;
    milliseconds pause = kFirstFailurePause;
    while (!m_stop.load()) {
      try {
        const auto now = Clock::now();
        const bool due = !m_turns.empty() || !m_light.empty() || !m_fresh.empty() || !m_begun.empty() || m_releasing;
        const int timeout = now >= m_nextTick || due
                                ? 0
                                : static_cast<int>(std::chrono::ceil<milliseconds>(m_nextTick - now).count());
        const int n = ::epoll_wait(m_hub->epollFd, events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) throw WyvException(fmt::format("epoll_wait failed: {}", std::strerror(errno)));
        // A wait cut short by a signal (the process stopped and continued) looked at nothing; one that
        // filled its list may have left ready sockets out.
        if (n >= 0) m_dating.Looked(now, Clock::now(), static_cast<std::size_t>(n) < events.size());
        m_roundBytes = 0;
        m_roundRequests = 0;
        for (int i = 0; i < n; ++i) Handle(events[static_cast<std::size_t>(i)]);
        ReadInTurn(m_light, kLightReadBytes);
        TakeTurns();
        ReadInTurn(m_fresh);
        ReadInTurn(m_begun);
        ReleaseClosed();
        if (Clock::now() >= m_nextTick) {
          Tick();
          m_nextTick = Clock::now() + kTick;
        }
        pause = kFirstFailurePause;
      } catch (const std::exception& e) {
        m_hub->log.Note(Cause::kLoopFailure, log4cplus::ERROR_LOG_LEVEL,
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
      CloseEvicted();
      for (const ConnectionPtr& c : m_dispatcher.Resume()) GoOn(c);
      ResumeWaitingForRoom();
      return;
    }
    const auto it = m_connections.find(ev.data.u64);
    if (it == m_connections.end()) {
      if (const auto leaving = m_leaving.find(ev.data.u64); leaving != m_leaving.end()) ReadLeaving(leaving->second);
      return;  // or closed earlier in this round
    }
    const ConnectionPtr c = it->second;
    if ((ev.events & (EPOLLHUP | EPOLLERR)) != 0) {
      // Reset, or closed both ways: nothing more reaches it, and what it sent is not served.
      Close(*c, false);
      return;
    }
    bool reading = false;
    Clock::time_point watched{};
    {
      HubLock lock(*m_hub);
      Link& link = c->Shared(lock);
      if (link.Gone()) return;  // it gave way to another's reply: closed when the wake-up is read
      if (ev.events & EPOLLOUT) link.Flush(*m_hub, m_hub->State(lock), Clock::now());
      reading = link.Reading();
      watched = link.InputSince();
    }
    if (!reading) return;
    if (c->stream.MoreToTake()) {
      GoOn(c);  // its queue drained: the requests its stream kept go before its socket is read
      return;
    }
    if ((ev.events & EPOLLIN) == 0) return;
    // Its bytes or its end, read in its turn this round or the next (ReadInTurn): a connection with
    // nothing begun whose socket holds little (a handshake, a request of an operator's size) first.
    if (c->readDue) return;
    c->readDue = true;
    // Its new bytes came after its last read that left nothing, or after the server's last look before
    // this one when that look watched it; bytes a read left came earlier.
    if (!c->bytesLeft) c->unreadSince = m_dating.EmptySince(c->unreadSince, watched);
    std::vector<ConnectionPtr>& due = c->stream.InMessage()                   ? m_begun
                                      : UnreadBytes(c->fd) <= kLightReadBytes ? m_light
                                                                              : m_fresh;
    due.push_back(c);
  }

  // The round's work passed its bound: the bytes read and the requests' bytes completed, or the
  // requests taken (each costs its parse and its reply, however small).
  bool RoundDone() const { return m_roundBytes >= kRoundBytes || m_roundRequests >= kRoundRequests; }

  // The connections of one kind whose bytes are there, one chunk each (of at most `most` bytes), in
  // the order they became ready (those left from the last round first), until the round's work is
  // done, one of them at least; the others are read first in the next round. The round takes those
  // with nothing begun whose sockets hold little first (a handshake, a request of an operator's
  // size), then the turns of the requests the streams kept, then the other connections with nothing
  // begun, then those with a request begun: a small request waits for about one round, however much
  // the others send.
  void ReadInTurn(std::vector<ConnectionPtr>& due, std::size_t most = kReadChunkBytes) {
    std::size_t next = 0;
    for (; next < due.size() && (next == 0 || !RoundDone()); ++next) ReadDue(due[next], most);
    due.erase(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(next));
  }

  void ReadDue(const ConnectionPtr& c, std::size_t most) {
    c->readDue = false;
    const auto it = m_connections.find(c->id);
    if (it == m_connections.end() || it->second != c) return;  // closed meanwhile
    {
      HubLock lock(*m_hub);
      if (!c->Shared(lock).Reading()) return;  // epoll says when it is read again
    }
    if (c->stream.MoreToTake()) {
      GoOn(c);
      return;
    }
    Read(c, most);
  }

  // Takes the connections that wait in the listening socket, a batch per round. At the bound, an
  // idle connection gives its place to each; when none is idle, accepting pauses, and the newcomers
  // wait their turn in the listening socket until a connection closes or the next look at the
  // times finds one idle.
  void Accept() {
    for (int i = 0; i < 64; ++i) {
      if (i > 0 && !m_acceptor.Waiting()) return;
      const auto now = Clock::now();
      if (m_connections.size() >= m_bound && !MakeRoom(now)) {
        m_hub->log.Note(Cause::kNoRoom, log4cplus::WARN_LOG_LEVEL, [&] {
          return fmt::format("{} connections are open (at most {}), none of them idle: new connections wait in the "
                             "listening socket until one is",
                             m_connections.size(), m_bound);
        });
        m_acceptor.Pause(now);
        return;
      }
      auto accepted = m_acceptor.Take(m_hub->log, m_connections.size());
      if (!accepted) return;
      auto c = std::make_shared<Connection>(NextConnectionId(), accepted->fd, std::move(accepted->address), now, kLimits);
      c->unreadSince = m_dating.LookedAt();  // its requests come after the greeting it is sent now
      m_connections.emplace(c->id, c);
      m_connectionCount = m_connections.size();
      m_burst.Connected(m_connections.size());
      HubLock lock(*m_hub);
      Link& link = c->Shared(lock);
      link.registeredEvents = EPOLLIN;
      AddToEpoll(c->fd, c->id, EPOLLIN);
      link.WriteCommand(*m_hub, m_hub->State(lock), zmtp::ServerHello(), now);
    }
  }

  // Closes the idle connection that gives its place to a new one; false when none is idle.
  bool MakeRoom(Clock::time_point now) {
    ConnectionPtr idle;
    bool undrained = false;
    milliseconds silent{0};
    {
      HubLock lock(*m_hub);
      idle = m_occupancy.RoomFor(m_connections, now, lock, [](const Connection& c) { return NothingUnread(c.fd); });
      if (!idle) return false;
      undrained = idle->Shared(lock).Queued() > 0;
      silent = m_occupancy.Silence(*idle, now, lock);
    }
    m_madeRoom.fetch_add(1, std::memory_order_relaxed);
    m_hub->log.Note(Cause::kMadeRoom, log4cplus::WARN_LOG_LEVEL, [&] {
      return fmt::format("{} connections are open (at most {}): closed the idle connection of peer {} ({}, silent "
                         "for {} ms) for a new one",
                         m_connections.size(), m_bound, idle->address,
                         !idle->stream.Ready()    ? "in its handshake"
                         : undrained              ? "its replies not read"
                         : idle->stream.InMessage() ? "a request begun and not complete"
                                                  : "nothing in progress",
                         silent.count());
    });
    // A peer that is only idle loses nothing: what was sent to it still reaches it before the end,
    // and a request its client writes before it sees the end is read and counted (ReadLeaving). One
    // that never completed its handshake, does not read, or stalls a request is reset.
    if (!idle->stream.Ready() || undrained || idle->stream.InMessage()) {
      Close(*idle, true);
    } else {
      Close(*idle, false, silent);
    }
    return true;
  }

  // A connection closed for a newcomer, read until its peer closes its end (at most kLeavingLongest).
  // Its client may have written a request as the server closed it, before it saw the end: the
  // request is not served (no reply can reach the client any more, which sees its connection end
  // and must send it again), but it is counted (LateRequestCount) and logged, not dropped by the
  // kernel unseen. Heartbeats are not requests.
  void ReadLeaving(Leaving& leaving) {
    Connection& c = *leaving.c;
    const ssize_t n = ::recv(c.fd, m_buffer.data(), m_buffer.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      EndLeaving(c.id, false);  // its end, or a reset: nothing came
      return;
    }
    m_bodies.clear();
    const bool ok = c.stream.Feed(std::string_view(m_buffer.data(), static_cast<std::size_t>(n)), m_bodies);
    const std::size_t requests = m_bodies.size() + (ok && c.stream.InRequest() ? 1 : 0);
    m_bodies.clear();
    if (requests > 0) {
      m_lateRequests.fetch_add(requests, std::memory_order_relaxed);
      const auto after = Clock::now() - leaving.since;
      m_hub->log.Note(Cause::kLateRequest, log4cplus::WARN_LOG_LEVEL, [&] {
        return fmt::format("{} request{} of peer {} came {} ms after its idle connection (silent for {} ms) was "
                           "closed for a new one: not served; the peer sees its connection end and is to send {} "
                           "again",
                           requests, requests == 1 ? "" : "s", c.address, Ms(after), leaving.silent.count(),
                           requests == 1 ? "it" : "them");
      });
    }
    // What it sends after a request, or against the protocol, is not read.
    if (requests > 0 || !ok) EndLeaving(c.id, true);
  }

  // Closes a connection that was leaving.
  void EndLeaving(std::uint64_t id, bool reset) {
    const auto it = m_leaving.find(id);
    if (it == m_leaving.end()) return;
    {
      HubLock lock(*m_hub);
      it->second.c->Shared(lock).Close(*m_hub, m_hub->State(lock), reset);
    }
    m_leaving.erase(it);
  }

  // The leaving connections whose peers did not close their end in time are reset.
  void EndLeavingPastTheirTime(Clock::time_point now) {
    m_over.clear();
    for (const auto& [id, leaving] : m_leaving) {
      if (now - leaving.since >= kLeavingLongest) m_over.push_back(id);
    }
    for (const std::uint64_t id : m_over) EndLeaving(id, true);
  }

  // Reads one chunk of the connection, as far as the room for requests goes, and serves the requests
  // it completes; a connection that may not be read waits for room.
  void Read(const ConnectionPtr& c, std::size_t most) {
    most = std::min(most, m_buffer.size());
    {
      HubLock lock(*m_hub);
      most = std::min(most, m_hub->budget.Readable(*c, lock, Clock::now(), m_unreadBytes));
      if (most == 0) {
        WaitForRoom(c, lock);
        return;
      }
      // The room of the whole request body being read is its own: it is assembled in one block of
      // the size its header announced.
      if (m_hub->budget.RoomIsItsOwn(*c, lock)) c->stream.ReserveBody();
    }
    iovec io{m_buffer.data(), most};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(c->fd, &message, 0);
    if (n == 0) {
      Close(*c, false);
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) Close(*c, false);
      return;
    }
    m_roundBytes += static_cast<std::size_t>(n);
    const auto now = Clock::now();
    const auto dated = m_dating.Date(message, c->unreadSince, now);
    c->bytesLeft = static_cast<std::size_t>(n) == most && !NothingUnread(c->fd);
    // Read to the end: what comes next came after the read, so after this round's look.
    if (!c->bytesLeft) c->unreadSince = m_dating.LookedAt();
    if (Take(c, std::string_view(m_buffer.data(), static_cast<std::size_t>(n)), now, dated)) {
      m_occupancy.HeardFrom(*c, now);
    }
  }

  // The connection may be read again (its requests went to their services, or its queue drained):
  // when its stream kept requests, it takes its next turn.
  void GoOn(const ConnectionPtr& c) {
    HubLock lock(*m_hub);
    // Its waiting requests went to their services. A request begun beyond its share whose bytes are
    // coming has its room granted, or waits for it, at once; one whose sender sends nothing holds what
    // it sent.
    if (m_hub->budget.Count(*c, lock) && !NothingUnread(c->fd) &&
        m_hub->budget.Readable(*c, lock, Clock::now(), m_unreadBytes) == 0) {
      WaitForRoom(c, lock);
    }
    if (!c->stream.MoreToTake() || c->turnDue) return;
    if (!c->Shared(lock).Reading()) return;  // its requests or its queue hold it still
    c->turnDue = true;
    m_turns.push_back(c);
  }

  // The connections whose streams kept requests take a turn each, as a read would be: at most
  // kMaxWaitingPerPeer requests, so that a read of thousands of tiny requests is served in turn with
  // the other connections, not in one go; until the round's work is done (one of them at least), the
  // others taking theirs first in the next round.
  void TakeTurns() {
    m_turnsNow.swap(m_turns);
    const auto now = Clock::now();
    std::size_t next = 0;
    for (; next < m_turnsNow.size() && (next == 0 || !RoundDone()); ++next) {
      const ConnectionPtr c = m_turnsNow[next];
      c->turnDue = false;
      const auto it = m_connections.find(c->id);
      if (it == m_connections.end() || it->second != c) continue;  // closed meanwhile
      if (Take(c, {}, now, {c->keptArrival, c->keptArrival})) m_occupancy.Took(*c, now);
    }
    // Those left keep their places ahead of the turns this round gave.
    m_turns.insert(m_turns.begin(), m_turnsNow.begin() + static_cast<std::ptrdiff_t>(next), m_turnsNow.end());
    m_turnsNow.clear();
  }

  // Takes the requests of the bytes and of those the stream kept, as many as may wait, and hands
  // them to the dispatcher; when the stream kept more, the connection takes its next turn in the
  // next round. False when the connection was closed.
  // `dated`: when the bytes reached the host (ArrivalDating): the newest of them by the kernel's
  // stamp, any of them from the last moment the connection's socket was known to hold nothing to
  // that stamp; for those the stream kept, the span of their read.
  //
  // A read that completes one request and holds nothing after it is dated by the stamp. The
  // requests of a read that holds more waited together in the socket (the server busy, held or
  // stopped meanwhile, or not reading the connection while it waited on its requests in progress;
  // their client sent on), and the kernel dated them all by the newest: each came somewhere in the
  // span, which the service table judges (a request its caller may have given up on is refused,
  // saying so), whatever its client sent after it. A request sent behind others on a connection the
  // server watched has a span of at most two of its looks (a look waits at most kTick when idle).
  bool Take(const ConnectionPtr& c, std::string_view bytes, Clock::time_point now, const detail::ArrivalDating::Dated& dated) {
    m_bodies.clear();
    const bool ok = c->stream.Feed(bytes, m_bodies, c->waiting.Room());
    const bool alone = m_bodies.size() == 1 && !c->stream.InMessage() && !c->stream.MoreToTake();
    const ServiceTable::Arrival arrived = !bytes.empty() && alone ? dated.newest : dated.all;
    if (!bytes.empty() && c->stream.MoreToTake()) c->keptArrival = arrived;
    if (const std::string pong = c->stream.TakePong(); !pong.empty()) {
      HubLock lock(*m_hub);
      c->Shared(lock).WriteCommand(*m_hub, m_hub->State(lock), pong, now);
    }
    if (!ok) {
      Refuse(*c, c->stream.Refusal());
      return false;
    }
    m_requests.fetch_add(m_bodies.size(), std::memory_order_relaxed);
    m_roundRequests += m_bodies.size();
    for (const std::string& body : m_bodies) m_roundBytes += body.size();
    m_dispatcher.Take(c, m_bodies, arrived);
    GoOn(c);  // counted, and its next turn
    return true;
  }

  // The connection is not read until the room among the requests of all connections is there for it.
  void WaitForRoom(const ConnectionPtr& c, const HubLock& lock) {
    m_hub->budget.Wait(c, lock, Clock::now());
    Link& link = c->Shared(lock);
    link.roomWait = true;
    link.UpdateEvents(*m_hub);
  }

  // The connections that waited for room and have it now are read again (their bytes waited in their
  // sockets).
  void ResumeWaitingForRoom() {
    HubLock lock(*m_hub);
    for (const ConnectionPtr& c : m_hub->budget.Resume(lock, Clock::now(), m_unreadBytes)) {
      Link& link = c->Shared(lock);
      link.roomWait = false;
      link.UpdateEvents(*m_hub);
    }
  }

  // While connections wait for room, requests granted their room whose bytes stopped coming give back
  // what they lack, and those whose bytes make no progress give way: a request begun whose sender sent
  // nothing more for a second (nothing in its socket either), or a connection that reads none of its
  // replies.
  void MakeRoomForRequests(Clock::time_point now) {
    std::vector<detail::RequestBudget::GiveWay> giveWay;
    {
      HubLock lock(*m_hub);
      if (!m_hub->budget.Waiting(lock)) return;
      // They hold what they received, and read on behind those that wait: a body assembled in the
      // block of its size gives it back.
      if (m_hub->budget.TakeBack(m_connections, lock, now, m_unreadBytes)) {
        for (auto& [id, c] : m_connections) {
          if (c->stream.BodyCapacity() > 0 && !m_hub->budget.RoomIsItsOwn(*c, lock)) c->stream.GiveBackBody();
        }
      }
      giveWay = m_hub->budget.WhoGivesWay(m_connections, lock, [&](Connection& c) -> std::string {
        const Link& link = c.Shared(lock);
        if (link.Queued() > 0) {
          if (const auto drain = link.Draining(now); drain.stalled > Clock::duration::zero()) {
            return fmt::format("it read none of its replies for {} ms", Ms(drain.stalled));
          }
        }
        const auto still = m_occupancy.NotGrowing(c, now, lock);
        if (still >= detail::Occupancy::kIdleGrace && NothingUnread(c.fd)) {
          return fmt::format("its request begun did not grow for {} ms", Ms(still));
        }
        return {};
      }, now);
    }
    for (const auto& [who, why] : giveWay) Refuse(*who, why);
  }

  // A connection that broke the protocol or a limit: counted, logged, closed at once.
  void Refuse(Connection& c, const std::string& why) {
    m_bad.fetch_add(1, std::memory_order_relaxed);
    m_refusedPeers.fetch_add(1, std::memory_order_relaxed);
    m_hub->log.NoteRefusal(c.address, why);
    Close(c, true);
  }

  // The connections that gave way to another's reply (their output already dropped): counted,
  // logged, reset.
  void CloseEvicted() {
    {
      HubLock lock(*m_hub);
      m_evicted.swap(m_hub->State(lock).evicted);
    }
    for (const auto& [id, why] : m_evicted) {
      const auto it = m_connections.find(id);
      if (it == m_connections.end()) continue;
      const ConnectionPtr c = it->second;
      m_refusedPeers.fetch_add(1, std::memory_order_relaxed);
      m_hub->log.NoteRefusal(c->address, why);
      Close(*c, true);
    }
    m_evicted.clear();
  }

  // Forgets the connection and closes its socket (at once, with a reset, when `reset`); replies
  // still to come for it are dropped, the queries its services queue are dropped unrun (OriginWatch),
  // and the requests that waited beyond the bound of requests in progress are dropped unrun, counted
  // and logged by the decade rule (Dispatcher::NoteUnrun). `leaving` (an idle connection closed for a
  // newcomer, silent that long): its socket is only shut for writing and read until its peer closes
  // its end (ReadLeaving); its place is free at once.
  void Close(Connection& c, bool reset, std::optional<milliseconds> leaving = std::nullopt) {
    const std::uint64_t id = c.id;  // the table's entry may be the last owner of c
    c.closed.store(true, std::memory_order_release);
    {
      HubLock lock(*m_hub);
      detail::HubState& state = m_hub->State(lock);
      if (leaving) {
        c.Shared(lock).Leave(*m_hub, state);
      } else {
        c.Shared(lock).Close(*m_hub, state, reset);
      }
      detail::Dispatcher::Forget(c, state, lock, m_unrun);
      m_hub->budget.Forget(c, lock);
    }
    detail::Dispatcher::NoteUnrun(*m_hub, m_unrun);
    if (!leaving) {
      // A stream that holds a mapping gives it back in a later round (ReleaseClosed).
      if (c.stream.Held() > ByteBuffer::kHeapBytes) m_releasedStreams.push_back(std::move(c.stream));
      c.stream = zmtp::PeerStream(kLimits);
    }
    {
      HubLock lock(*m_hub);
      (void)m_hub->budget.Count(c, lock);  // its requests in progress count until their services finish them
    }
    if (leaving) {
      // At most as many leave at a time as the bound lets in: the one that left first goes first.
      if (m_leaving.size() >= m_bound) {
        const auto first = std::min_element(m_leaving.begin(), m_leaving.end(), [](const auto& a, const auto& b) {
          return a.second.since < b.second.since;
        });
        EndLeaving(first->first, true);
      }
      m_leaving.emplace(id, Leaving{m_connections.at(id), Clock::now(), *leaving});
    }
    m_connections.erase(id);
    ResumeWaitingForRoom();  // what it held may be the room another connection waits for
    m_connectionCount = m_connections.size();
    m_acceptor.Resume();  // a place (and a descriptor) is free: the next connection that waits takes it
  }

  // Gives back kReleasesPerRound of the mapped buffers of closed connections (their queues, and their
  // streams' kept bytes), so that a burst of closes costs many rounds a little each rather than one
  // round the unmapping of all of them.
  void ReleaseClosed() {
    {
      HubLock lock(*m_hub);
      auto& released = m_hub->State(lock).released;
      const std::size_t n = std::min(released.size(), kReleasesPerRound);
      for (std::size_t i = 0; i < n; ++i) m_unmapping.push_back(std::move(released[released.size() - 1 - i]));
      released.resize(released.size() - n);
      m_releasing = !released.empty();
    }
    m_unmapping.clear();  // outside the lock
    const std::size_t n = std::min(m_releasedStreams.size(), kReleasesPerRound);
    m_releasedStreams.erase(m_releasedStreams.end() - static_cast<std::ptrdiff_t>(n), m_releasedStreams.end());
    m_releasing = m_releasing || !m_releasedStreams.empty();
  }

  // The connections' times (Occupancy: a PING to a silent peer; a handshake, request or heartbeat
  // not completed in time closes it), the end of the log's spells, accepting again, the spare
  // descriptor made again, the memory of a burst given back.
  void Tick() {
    const auto now = Clock::now();
    m_acceptor.Tick(now);
    m_ended.clear();
    {
      HubLock lock(*m_hub);
      // What the peers with output queued have taken since the last look (their rates' steps).
      for (Link* link : m_hub->State(lock).queued) link->Sample(now);
      for (auto& [id, c] : m_connections) {
        switch (const auto verdict = m_occupancy.Look(*c, now, lock, m_unread)) {
          case detail::Occupancy::Verdict::kNone:
            break;
          case detail::Occupancy::Verdict::kPing:
            c->Shared(lock).WriteCommand(*m_hub, m_hub->State(lock), zmtp::PingCommand(), now);
            break;
          default:
            m_ended.emplace_back(c, verdict);
        }
      }
    }
    for (const auto& [c, verdict] : m_ended) {
      m_timedOut.fetch_add(1, std::memory_order_relaxed);
      using Verdict = detail::Occupancy::Verdict;
      const Cause cause = verdict == Verdict::kNoHandshake ? Cause::kHandshake
                          : verdict == Verdict::kDead      ? Cause::kDeadPeer
                                                           : Cause::kSlowRequest;
      m_hub->log.Note(cause, log4cplus::WARN_LOG_LEVEL, [&, &c = c, verdict = verdict] {
        return fmt::format("peer {} disconnected: {}", c->address, m_occupancy.Reason(verdict));
      });
      Close(*c, true);
    }
    EndLeavingPastTheirTime(now);
    MakeRoomForRequests(now);
    ResumeWaitingForRoom();
    m_hub->log.Tick();
    m_burst.Look(Held(), m_connections.size(), now);
  }

  std::shared_ptr<detail::Hub> m_hub;  // shared with the continuations of pending replies
  detail::Occupancy m_occupancy;
  const std::function<bool(const Connection&)> m_unread = [](const Connection& c) { return !NothingUnread(c.fd); };
  const detail::RequestBudget::Unread m_unreadBytes = [](const Connection& c) { return UnreadBytes(c.fd); };
  detail::Dispatcher m_dispatcher;
  std::atomic<bool> m_stop{false};
  std::mutex m_startMutex;
  std::thread m_thread;
  // The I/O thread's own.
  std::unordered_map<std::uint64_t, ConnectionPtr> m_connections;
  // The connections closed for newcomers that are read until their peers close their end.
  std::unordered_map<std::uint64_t, Leaving> m_leaving;
  std::vector<std::uint64_t> m_over;  // EndLeavingPastTheirTime's
  Clock::time_point m_nextTick;
  detail::ArrivalDating m_dating;  // when the bytes of its reads came
  detail::BurstRelease m_burst;
  std::vector<std::pair<ConnectionPtr, detail::Occupancy::Verdict>> m_ended;  // Tick's, closed after the lock
  std::vector<std::string> m_unrun;  // Close's: the requests a closed connection left waiting
  std::vector<std::pair<std::uint64_t, std::string>> m_evicted;              // CloseEvicted's
  std::vector<ConnectionPtr> m_turns;     // connections whose streams kept requests, for the next round
  std::vector<ConnectionPtr> m_turnsNow;  // TakeTurns'
  std::vector<ConnectionPtr> m_light;     // connections with nothing begun and little to read, in turn
  std::vector<ConnectionPtr> m_fresh;     // connections with nothing begun and more to read
  std::vector<ConnectionPtr> m_begun;     // those with a request begun
  std::size_t m_roundBytes = 0;           // the bytes read and the requests' bytes completed this round
  std::size_t m_roundRequests = 0;        // the requests taken this round
  std::vector<zmtp::PeerStream> m_releasedStreams;  // of closed connections, holding mappings (ReleaseClosed)
  std::vector<ByteBuffer> m_unmapping;    // ReleaseClosed's
  bool m_releasing = false;               // mapped buffers of closed connections wait to be given back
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
std::uint64_t Server::ExpiredRequestCount() const noexcept { return m_impl->Expired(); }
std::uint64_t Server::DroppedReplyCount() const noexcept { return m_impl->Dropped(); }
std::uint64_t Server::RefusedPeerCount() const noexcept { return m_impl->m_refusedPeers.load(); }
std::uint64_t Server::TimedOutCount() const noexcept { return m_impl->m_timedOut.load(); }
std::uint64_t Server::MadeRoomCount() const noexcept { return m_impl->m_madeRoom.load(); }
std::uint64_t Server::LateRequestCount() const noexcept { return m_impl->m_lateRequests.load(); }
std::uint64_t Server::TurnedAwayCount() const noexcept { return m_impl->m_acceptor.TurnedAway(); }
std::size_t Server::ConnectionCount() const noexcept { return m_impl->m_connectionCount.load(); }
std::size_t Server::ConnectionBound() const noexcept { return m_impl->m_bound; }
std::size_t Server::HeldBytes() const noexcept { return m_impl->Held(); }

}  // namespace juv::wyv::rr
