// The listening socket of a request/reply server: it takes the connections that wait in it, turns
// one away at once when no descriptor is left (with a spare descriptor it keeps for that, so that a
// connection that waits does not keep the socket ready: a busy loop), and pauses while the server is
// full, so that newcomers wait in it, first come first served, until a place frees.
//
// A connection taken has its socket options set: no delay for small replies, keep-alive probes
// after 30 s of silence (every 10 s, 3 times), so that a vanished host is found, and a send buffer
// of Server::kSendBufferBytes, so that what the kernel holds for a client that does not read is
// bounded too.
//
// Threads: the I/O thread; TurnedAway from any thread.
#pragma once

#include "clientLog.hpp"

#include "wyv/rr/endpoint.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace juv::wyv::rr::detail {

class Acceptor {
 public:
  using Clock = std::chrono::steady_clock;

  struct Accepted {
    int fd;
    std::string address;  // "127.0.0.1:40212"
  };

  // Binds the endpoint's tcp address; WyvException naming the endpoint when it cannot be bound.
  Acceptor(const std::string& endpoint, const Endpoint& address);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // Makes the spare descriptor and asks the epoll set for the connections that wait, under the key.
  void Watch(int epollFd, std::uint64_t key);
  // A connection waits.
  bool Waiting() const;
  // The next connection that waits; none when none waits, or when none could be taken for want of a
  // descriptor (it was turned away, or accepting pauses a moment; logged). `open`: the connections
  // open now, for the log.
  std::optional<Accepted> Take(ClientLog& log, std::size_t open);
  // Stops taking connections until `until` or until Resume.
  void Pause(Clock::time_point until);
  void Resume();
  // At each look at the times: taking again once a pause is over, the spare descriptor made again.
  void Tick(Clock::time_point now);
  // Connections closed at once for want of a descriptor.
  std::uint64_t TurnedAway() const noexcept { return m_turnedAway.load(std::memory_order_relaxed); }

 private:
  void NoDescriptor(int error, ClientLog& log, std::size_t open);

  int m_fd = -1;
  int m_spare = -1;  // held for turning a connection away when no other descriptor is left
  int m_epoll = -1;
  std::uint64_t m_key = 0;
  bool m_paused = false;
  Clock::time_point m_pausedUntil;
  std::atomic<std::uint64_t> m_turnedAway{0};
};

}  // namespace juv::wyv::rr::detail
