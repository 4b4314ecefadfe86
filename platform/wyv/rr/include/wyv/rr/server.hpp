// A request/reply server: one ZeroMQ stream socket bound at an endpoint's tcp address, speaking
// ZMTP to the clients' DEALER (or REQ) sockets as a ROUTER socket does (zmtp.hpp), serving several
// services from one I/O thread.
//
// The I/O thread reads each connection's bytes, decodes each request and calls the service's
// handler, which returns a future of the reply text; a reply that is ready at once is sent at once,
// any other is sent when its future completes, by the thread that completes it (under the socket's
// lock, without waking the I/O thread: the event loop's answer leaves with one thread hand-off
// fewer). Requests are never answered out of order for one client connection beyond what the
// handlers do: each is answered as soon as its own future completes, so concurrent callers each
// get their own reply.
//
// Bad input (not an envelope, unknown service or command, arguments of the wrong type) is answered
// with an error reply and counted (BadRequestCount); the server goes on serving. A request whose
// promise is dropped without a reply is logged at WARN and left unanswered (the caller's reply
// time ends its wait).
//
// What one client can make the server hold is bounded (docs/request-reply.md):
//   - a request is at most kMaxRequestBytes in all its frames and at most kMaxRequestFrames frames
//     (the empty delimiter and the JSON); a connection that sends more, or breaks the protocol, is
//     disconnected as soon as a frame header shows it (counted in BadRequestCount and
//     RefusedPeerCount, one WARN), before the frame's body is kept;
//   - a connection's bytes wait in the socket up to 64 chunks of 8 KiB, then the socket stops
//     reading it (the client's sends wait);
//   - at most kMaxInProgressPerPeer requests of one connection and kMaxInProgress of all are in
//     progress (handed to a service, reply not sent yet); a request beyond them is answered at once
//     with a "server" error "Server busy: ..." (BusyCount) and not served, so a client that floods
//     the server keeps at most a few requests ahead of another client's;
//   - at most kSendHighWater replies wait for a connection that does not read them; further replies
//     to it are dropped (DroppedReplyCount), as are replies to a connection that is gone; while a
//     connection does not read, its busy replies are dropped without being written.
// Names from a request that reach the log (an unknown service or command) are escaped and cut.
//
// Threads: RegisterService and UnregisterService from any thread. Lifetime: the destructor stops
// the I/O thread and waits up to 1 s for the replies already sent to leave (so an application may
// answer its exit command and end at once); replies completed after it began are dropped. Each
// server has its own ZeroMQ context.
#pragma once

#include "wyv/rr/interface.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace juv::wyv::rr {

class Server {
 public:
  // Binds the endpoint's tcp address; WyvException naming the endpoint when the endpoint is
  // malformed or the address cannot be bound (in use, not an address of this host). With
  // serveNow false the requests wait in the bound socket until StartServing: a program registers
  // all its services first, so an early client is served, not told a service is unknown.
  explicit Server(const std::string& endpoint, bool serveNow = true);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the service at the endpoint's path followed by the name (replacing one of that name).
  void RegisterService(const std::string& name, std::shared_ptr<RrEntity> service);
  void UnregisterService(const std::string& name);
  // Starts answering (once; later calls do nothing).
  void StartServing();
  std::vector<std::string> ServicePaths() const;

  const std::string& GetEndpoint() const noexcept;
  std::uint64_t RequestCount() const noexcept;
  std::uint64_t BadRequestCount() const noexcept;
  std::uint64_t BusyCount() const noexcept;          // requests answered "Server busy"
  std::uint64_t DroppedReplyCount() const noexcept;  // replies to connections that do not read or are gone
  std::uint64_t RefusedPeerCount() const noexcept;   // connections disconnected for a limit or the protocol
  std::size_t ConnectionCount() const noexcept;       // connections the server reads now

  static constexpr std::size_t kMaxRequestBytes = 1 << 20;
  static constexpr std::size_t kMaxRequestFrames = 2;
  static constexpr std::uint32_t kMaxInProgressPerPeer = 8;
  static constexpr std::uint32_t kMaxInProgress = 256;
  static constexpr std::uint32_t kSendHighWater = 256;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace juv::wyv::rr
