// A TCP proxy of the test's own on a free loopback port, in front of a server on another (a
// redis-server of the test's): what a client sends goes on to the server at once; what the server
// answers goes back at once, or, while Trickle is on, one byte every interval, to every client: a
// link that holds each reply for as long as it is long, without ever breaking. A byte is due an
// interval after the client's previous byte: the first byte of a reply after a quiet interval goes
// at once (a reply of n bytes is whole after n - 1 intervals), one that follows closely on another
// reply waits its turn (n intervals). While Delay is on, each piece of a reply goes on a delay after
// the proxy read it (then byte by byte while Trickle is on too). Each client gets a
// connection of its own to the server; a thread of the proxy serves them all, and the connection
// of a client that closes is closed with it.
//
// Threads: Trickle and the queries from any thread. Lifetime: the destructor closes every
// connection and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace vorn::testing {

class TrickleProxy {
 public:
  // Throws std::runtime_error when it cannot listen.
  explicit TrickleProxy(int serverPort);
  ~TrickleProxy();
  TrickleProxy(const TrickleProxy&) = delete;
  TrickleProxy& operator=(const TrickleProxy&) = delete;

  int Port() const noexcept { return m_port; }
  // The address of a Redis server behind the proxy.
  std::string RedisAddress() const { return "redis://127.0.0.1:" + std::to_string(m_port); }

  // One byte of the server's replies every `interval` from now on; 0: every byte at once again.
  void Trickle(std::chrono::milliseconds interval) { m_interval = interval.count(); }
  // Each piece of the server's replies, as the proxy reads it, goes on `delay` after it came (a
  // link of that latency, whatever the bytes' number); 0: at once again.
  void Delay(std::chrono::milliseconds delay) { m_delay = delay.count(); }
  // The clients accepted so far.
  std::size_t Connections() const noexcept { return m_accepted.load(); }

 private:
  void Run();

  const int m_serverPort;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<long long> m_interval{0};  // ms
  std::atomic<long long> m_delay{0};     // ms
  std::atomic<std::size_t> m_accepted{0};
  std::atomic<bool> m_running{true};
  std::thread m_thread;  // last: starts once the members above are made
};

}  // namespace vorn::testing
