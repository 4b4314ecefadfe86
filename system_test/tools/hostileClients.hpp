// Clients that try to take a command endpoint away from everyone else, as a careless script or a
// hostile local user would: connections that hold every slot (idle ZeroMQ clients, silent peers,
// sockets that never greet and reconnect at once), peers that send and never read (pipelined
// requests, PING floods), and peers that begin requests and never end them. Each kind runs on a
// thread of its own from construction until destruction; a fresh client's tries (FreshTries) say
// whether the endpoint still serves someone else. Every wait is bounded.
#pragma once

#include "stdif/stdCmds.hpp"
#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/zmtpPeer.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/qos.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace systemtest {

// A GetStatus request of the service at the endpoint's path, as a DEALER sends it (delimiter first).
inline std::string GetStatusRequest(const std::string& servicePath, std::uint64_t id = 1) {
  return vorn::testing::ZmtpPeer::Request(
      juv::wyv::rr::envelope::EncodeRequest(id, servicePath, "GetStatus", nlohmann::json::array()));
}

// Raw TCP peers of a port on 127.0.0.1, each sending `hello` once connected and then nothing but
// what it sends when writable (`flood`, again and again, when given) or every `beatEvery` (plus up
// to `beatJitter`, different for each peer: `beat`), never reading what it is sent unless `drain`;
// a peer the server closes connects again at once when `reconnect`.
class RawPeers {
 public:
  struct Behaviour {
    std::string hello;     // sent once connected (empty: nothing, a peer that never greets)
    std::string flood;     // sent whenever the socket takes more (empty: nothing more)
    bool drain = true;     // reads and drops what the server sends (to see it close)
    bool reconnect = true;
    int receiveBuffer = 0; // SO_RCVBUF before connecting (0: the system's)
    std::string beat;      // sent every beatEvery (+ up to beatJitter) after the hello
    std::chrono::milliseconds beatEvery{0};
    std::chrono::milliseconds beatJitter{0};
  };

  RawPeers(int port, std::size_t count, Behaviour behaviour)
      : m_port(port), m_behaviour(std::move(behaviour)), m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {
    for (std::size_t i = 0; i < count; ++i) Connect();
    m_thread = std::thread([this] { Run(); });
  }
  ~RawPeers() {
    m_running = false;
    m_thread.join();
    for (const auto& [fd, peer] : m_peers) ::close(fd);
    ::close(m_epoll);
  }
  RawPeers(const RawPeers&) = delete;
  RawPeers& operator=(const RawPeers&) = delete;

  std::uint64_t Connects() const { return m_connects.load(); }  // reconnections included
  // The local ports of the connections made so far, in their order (reconnections included).
  std::vector<int> LocalPorts() const {
    std::lock_guard lock(m_portsMutex);
    return m_localPorts;
  }
  std::uint64_t Closed() const { return m_closed.load(); }      // closed by the server
  std::uint64_t BytesSent() const { return m_sent.load(); }
  std::size_t Open() const { return m_open.load(); }            // connected now
  // The longest time a peer was open after the server's first bytes (its greeting) came, among those
  // closed (with drain).
  std::chrono::milliseconds LongestLife() const { return std::chrono::milliseconds(m_longestLife.load()); }

 private:
  struct Peer {
    bool connected = false;
    std::size_t helloSent = 0;
    std::size_t floodAt = 0;
    std::chrono::steady_clock::time_point greeted{};  // the server's first bytes came (epoch: not yet)
    std::chrono::steady_clock::time_point nextBeat{};
  };

  void Connect() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (m_behaviour.receiveBuffer > 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_behaviour.receiveBuffer, sizeof m_behaviour.receiveBuffer);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(m_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      m_failedConnects.fetch_add(1);
      return;
    }
    m_connects.fetch_add(1);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
      std::lock_guard lock(m_portsMutex);
      m_localPorts.push_back(ntohs(local.sin_port));
    }
    Peer peer;
    // Spread over the jitter by the count of connections, the same for every run.
    peer.nextBeat = std::chrono::steady_clock::now() + m_behaviour.beatEvery +
                    (m_behaviour.beatJitter.count() > 0
                         ? std::chrono::milliseconds(static_cast<std::int64_t>(m_connects.load() * 7919) %
                                                     m_behaviour.beatJitter.count())
                         : std::chrono::milliseconds(0));
    m_peers.emplace(fd, peer);
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
  }

  void Lost(int fd) {
    const bool wasOpen = m_peers[fd].connected;
    if (const auto greeted = m_peers[fd].greeted; greeted != std::chrono::steady_clock::time_point{}) {
      const auto life = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - greeted);
      if (life.count() > m_longestLife.load()) m_longestLife.store(life.count());
    }
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    m_peers.erase(fd);
    m_closed.fetch_add(1);
    if (wasOpen) m_open.fetch_sub(1);
    if (m_behaviour.reconnect && m_running) Connect();
  }

  // Sends what the peer still has to send; false when the server is gone.
  bool Send(int fd, Peer& peer) {
    const std::string& hello = m_behaviour.hello;
    while (peer.helloSent < hello.size()) {
      const ssize_t n = ::send(fd, hello.data() + peer.helloSent, hello.size() - peer.helloSent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      peer.helloSent += static_cast<std::size_t>(n);
      m_sent.fetch_add(static_cast<std::size_t>(n));
    }
    const std::string& flood = m_behaviour.flood;
    for (int round = 0; !flood.empty() && round < 16; ++round) {
      const ssize_t n = ::send(fd, flood.data() + peer.floodAt, flood.size() - peer.floodAt, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      peer.floodAt = (peer.floodAt + static_cast<std::size_t>(n)) % flood.size();
      m_sent.fetch_add(static_cast<std::size_t>(n));
    }
    return true;
  }

  void Run() {
    std::vector<epoll_event> events(256);
    std::vector<char> scratch(65536);
    while (m_running) {
      // Peers whose connect failed at once (the server's backlog full) are made again.
      while (m_behaviour.reconnect && m_failedConnects.load() > 0 && m_running) {
        m_failedConnects.fetch_sub(1);
        Connect();
      }
      const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<std::size_t>(i)].data.fd;
        const std::uint32_t what = events[static_cast<std::size_t>(i)].events;
        const auto it = m_peers.find(fd);
        if (it == m_peers.end()) continue;
        Peer& peer = it->second;
        if (what & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
          Lost(fd);
          continue;
        }
        if ((what & EPOLLOUT) && !peer.connected) {
          peer.connected = true;
          m_open.fetch_add(1);
        }
        if ((what & EPOLLIN) && m_behaviour.drain) {
          const ssize_t got = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            Lost(fd);
            continue;
          }
          if (got > 0 && peer.greeted == std::chrono::steady_clock::time_point{}) {
            peer.greeted = std::chrono::steady_clock::now();
          }
        }
        if (what & EPOLLOUT) {
          if (!Send(fd, peer)) {
            Lost(fd);
            continue;
          }
          // Done with what it had to say: it waits for the server, reading or not.
          const bool more = !m_behaviour.flood.empty() || peer.helloSent < m_behaviour.hello.size();
          epoll_event ev{};
          ev.events = (more ? EPOLLOUT : 0u) | (m_behaviour.drain ? EPOLLIN : 0u) | EPOLLRDHUP;
          ev.data.fd = fd;
          ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
        }
      }
      Beat();
      if (m_failedConnects.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The beats that are due.
  void Beat() {
    if (m_behaviour.beat.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<int> lost;
    for (auto& [fd, peer] : m_peers) {
      if (!peer.connected || peer.helloSent < m_behaviour.hello.size() || now < peer.nextBeat) continue;
      peer.nextBeat = now + m_behaviour.beatEvery;
      const ssize_t n = ::send(fd, m_behaviour.beat.data(), m_behaviour.beat.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) lost.push_back(fd);
      if (n > 0) m_sent.fetch_add(static_cast<std::size_t>(n));
    }
    for (int fd : lost) Lost(fd);
  }

  const int m_port;
  const Behaviour m_behaviour;
  const int m_epoll;
  std::unordered_map<int, Peer> m_peers;  // the thread's own once it runs
  std::atomic<bool> m_running{true};
  std::atomic<std::uint64_t> m_connects{0}, m_closed{0}, m_sent{0}, m_failedConnects{0};
  mutable std::mutex m_portsMutex;
  std::vector<int> m_localPorts;  // guarded by m_portsMutex
  std::atomic<std::size_t> m_open{0};
  std::atomic<std::int64_t> m_longestLife{0};  // ms
  std::thread m_thread;
};

// ZeroMQ DEALER sockets of a context of their own, each sending one GetStatus and taking its reply,
// then idle: libzmq answers the server's PINGs and, when the server closes a connection, reconnects
// by itself. Each socket's request is queued as the socket connects, before its handshake can end,
// so that it leaves as the handshake ends, as a client's first request after its connect does: a
// request sent later, from a connection the server has already found idle, can cross the end the
// server gives that connection for a newcomer, and libzmq does not send it again (the server counts
// and logs it, but cannot answer it). A socket whose connection ends before its request left keeps
// the request for its next connection. The context has four I/O threads: on one, a thousand
// sockets' handshakes and requests wait on each other (clients that are processes of their own do
// not).
class IdleZeroMqClients {
 public:
  IdleZeroMqClients(const std::string& tcpAddress, const std::string& servicePath, std::size_t count)
      : m_served(count, false) {
    m_context.set(zmq::ctxopt::max_sockets, static_cast<int>(count + 16));
    const std::string request = juv::wyv::rr::envelope::EncodeRequest(1, servicePath, "GetStatus", nlohmann::json::array());
    for (std::size_t i = 0; i < count; ++i) {
      m_sockets.emplace_back(m_context, zmq::socket_type::dealer);
      auto& socket = m_sockets.back();
      socket.set(zmq::sockopt::linger, 0);
      socket.connect(tcpAddress);
      socket.send(zmq::message_t(), zmq::send_flags::sndmore);
      socket.send(zmq::buffer(request), zmq::send_flags::none);
    }
  }
  // Takes the replies that came, without waiting; true when any came.
  bool TakeReplies() {
    bool any = false;
    for (std::size_t i = 0; i < m_sockets.size(); ++i) {
      zmq::message_t part;
      while (m_sockets[i].recv(part, zmq::recv_flags::dontwait)) {
        any = true;
        if (!part.more() && !m_served[i]) {
          m_served[i] = true;
          ++m_count;
        }
      }
    }
    return any;
  }
  // Takes the replies that came, until every client has had its reply (true) or the time-out.
  bool WaitServed(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!AllServed() && std::chrono::steady_clock::now() < until) {
      if (!TakeReplies()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return AllServed();
  }
  std::size_t Served() const { return m_count; }
  std::size_t Count() const { return m_sockets.size(); }
  bool AllServed() const { return m_count == m_sockets.size(); }

 private:
  zmq::context_t m_context{4};
  std::vector<zmq::socket_t> m_sockets;
  std::vector<bool> m_served;
  std::size_t m_count = 0;
};

// A fresh client's tries: one every `spacing`, each a new connection asking GetStatus, to be answered
// within kFreshBound (it waits up to kFreshLongest for the reply). A try that took longer is excused
// only when the witness, or the kernel's count of the time the program's request/reply thread
// (`program`, its thread "rr-io") waited for a CPU, covers its overrun: it is made again, 3 times at
// most in all, and said so (`stalled`, for the test's notes); otherwise it is a failure, as a text
// ("try 3: <what the client raised> after 5002 ms (...)"). The longest time a try took.
inline constexpr std::chrono::milliseconds kFreshBound{5000};
inline constexpr std::chrono::milliseconds kFreshLongest{30000};
struct FreshTries {
  std::vector<std::string> failures;
  std::vector<std::string> stalled;
  std::chrono::milliseconds longest{0};
  int answered = 0;
};

inline FreshTries TryFreshClients(const std::string& endpoint, int tries, std::chrono::milliseconds spacing,
                                  const vorn::testing::StallWitness& witness, pid_t program) {
  using Clock = std::chrono::steady_clock;
  FreshTries result;
  const auto start = Clock::now();
  for (int i = 0; i < tries; ++i) {
    std::this_thread::sleep_until(start + i * spacing);  // the tries' schedule, not a synchronisation
    const auto waits = vorn::testing::CpuWaits::Of(program, "rr-io");
    const auto begun = Clock::now();
    std::string failure;
    try {
      stdif::StdCmdsSync client(endpoint + "StdCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(kFreshLongest)});
      (void)client.GetStatus();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const auto took = Clock::now() - begun;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took);
    result.longest = std::max(result.longest, ms);
    if (failure.empty() && took <= kFreshBound) {
      ++result.answered;
      continue;
    }
    const auto judged = witness.Judge({begun, begun + took, took, kFreshBound});
    const auto waited = vorn::testing::CpuWaits::Of(program, "rr-io").LongestSince(waits);
    const std::string text =
        fmt::format("try {}: {} after {} ms ({}; the program's request/reply thread waited {} ms for a CPU)", i + 1,
                    failure.empty() ? "answered" : failure, ms.count(), judged.text, waited.count());
    if ((judged.hostStalled || waited >= took - kFreshBound) && result.stalled.size() < 3) {
      result.stalled.push_back(text);
      --i;  // made again
      continue;
    }
    result.failures.push_back(text);
  }
  return result;
}

}  // namespace systemtest
