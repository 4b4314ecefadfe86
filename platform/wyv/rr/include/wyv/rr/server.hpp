// A request/reply server: one TCP socket listening at an endpoint's address, speaking ZMTP to the
// clients' DEALER (or REQ) sockets as a ROUTER socket does (zmtp.hpp), serving several services
// from one I/O thread that reads every connection itself.
//
// The I/O thread reads each connection's bytes, decodes each request and calls the service's
// handler, which returns a future of the reply text; a reply that is ready at once is sent at once,
// any other is sent when its future completes, by the thread that completes it (under the server's
// lock, without waking the I/O thread: the event loop's answer leaves with one thread hand-off
// fewer). Each request is answered as soon as its own future completes, so concurrent callers each
// get their own reply.
//
// Bad input (not an envelope, unknown service or command, arguments of the wrong type) is answered
// with an error reply and counted (BadRequestCount); the server goes on serving. A request whose
// turn comes after its caller's wait (envelope.hpp: its "timeout" from its arrival on this host) is
// answered with an error of kind "expired" and counted (ExpiredRequestCount), no service called: its
// caller has given up on it, or may have (when it came is known only within a span, serviceTable.hpp;
// the arrival's dating, src/arrivalDating.hpp); so is one whose handler's future fails with an
// ExpiredException (a framework that refused the work when it was to begin, errors.hpp). While a
// handler runs, CurrentRequestWait gives its request's wait (requestWait.hpp). A request whose
// promise is dropped without a reply is logged at WARN and left unanswered (the caller's reply
// time ends its wait).
//
// What one client can make the server hold or write is bounded, in bytes, in counts and in lines
// (docs/request-reply.md gives the figures):
//   - a request is the empty delimiter and one frame of at most kMaxRequestBytes; traffic is commands
//     and whole requests (a command frame inside a request is refused); a connection that sends
//     anything else, or breaks the protocol, is disconnected as soon as a frame header shows it
//     (RefusedPeerCount), before the frame's body is kept;
//   - a connection is read a chunk of kReadChunkBytes at a time, in turn with the others, and the I/O
//     thread's round of work is bounded: the connections with nothing begun whose sockets hold at
//     most kLightReadBytes (a handshake, a request of an operator's size) are read first, then the
//     connections whose streams kept requests take their turns, then the other connections with
//     nothing begun are read, then those with a request begun, each in the order they became ready,
//     until the bytes read and the requests completed in the round pass kRoundBytes, or the requests
//     taken pass kRoundRequests (one of each kind at least); the rest go first in the next round,
//     so that a small request waits for about one round however much others send; at most
//     kMaxWaitingPerPeer of its requests wait their turn, the bytes of the next ones kept as they
//     came until there is room; while it has kMaxInProgressPerPeer requests in progress (handed to a
//     service, reply not sent yet) the requests it sent next wait and it is not read further, so a
//     client that pipelines gets every reply, later, and holds at most a few requests ahead of
//     another client's;
//   - at most kMaxInProgress requests of all connections are in progress, except that a connection
//     with none in progress is always served (up to kMaxInProgress + the bound on connections);
//   - requests held (the bytes received of the one being read, and the room it was granted when its
//     bytes came as a whole request's do beyond its connection's share: all it still lacks, while they
//     keep coming; kept; waiting or in progress, each counting kRequestOverheadBytes beside its body)
//     beyond kRequestShareBytes of each connection are at most kMaxHeldRequestBytes over all
//     connections; a size announced and not sent holds nothing, nor does one sent a byte at a time.
//     At that bound reading pauses, as at a high-water mark (a connection whose request finds no room
//     waits, unread, its bytes in its own socket, and the room goes to those that wait in turn as
//     requests finish, a slow sender behind the requests whose bytes came; a request granted its room
//     whose bytes stop coming gives back what it lacks while others wait), and only a connection whose
//     bytes make no progress gives way (a request begun
//     that did not grow for a second, or replies not read, its own bytes beyond its share: its
//     requests in progress are the services' to finish; with nothing in progress and no room
//     granted, those waiting behind the first): a client that sends whole requests and reads its
//     replies is never refused for the bound;
//   - a request (or command) begun must be complete within Options::requestTimeout of the time it is
//     read, from its first byte to its final frame, and within Options::requestWallTimeout of its
//     first byte, read or not; both clocks stand while the connection waits on the server (its
//     requests in progress, or room among all requests), whole requests kept until their turn begin
//     nothing, and a request sent behind a full queue (not read) begins when its bytes are seen
//     waiting in the socket;
//   - every byte queued for a connection (replies, and the server's greeting, PING and PONG) counts
//     against kMaxQueuedReplyBytes of it and kMaxQueuedReplyBytesTotal of all, and the kernel holds
//     at most its send buffer (kSendBufferBytes, doubled by the kernel) for it; a reply is written
//     whole or answered with an error reply, never cut nor dropped without a word: one larger than
//     kMaxQueuedReplyBytes gets the error "reply of <n> bytes exceeds the bound of 1048576"; one that
//     does not fit what its connection has left unread gets a short error (queued beyond the bound)
//     and the connection is not read until its queue has drained; one that does not fit the total
//     makes the connection whose queue would take longest to drain give way, at the rate its peer's
//     TCP takes it (one standing still first; one that drains within a few seconds never) (reset,
//     RefusedPeerCount); one of at most kReplyShareBytes always fits a connection with nothing queued
//     (DroppedReplyCount counts the replies dropped or answered with an error); a PING is owed one
//     PONG of at most a few bytes, a later PING replacing it;
//   - connections are at most Options::maxConnections (and a quarter of the process's descriptor
//     limit, whose soft value the first server raises to the hard one: skolt/descriptorLimit.hpp);
//     at the bound, a new connection takes the place of the idle one silent longest (MadeRoomCount;
//     idle: nothing in progress, waiting or begun, nothing queued and no request read nor reply
//     sent for a second (heartbeats do not count), or a queue that has not shrunk for
//     Options::undrainedOutputTime; those still in their handshake first); an idle connection so
//     closed is read until its peer closes its end (5 s at most), and a request its client wrote
//     before it saw the end, which cannot be answered any more, is counted (LateRequestCount) and
//     logged, not dropped unseen; when none is idle, new
//     connections wait in the listening socket (the server does not accept) until one is or a
//     connection closes; one that comes when no descriptor is left is closed at once
//     (TurnedAwayCount); neither makes a busy loop;
//   - a connection that has not completed its greeting and READY within Options::handshakeTimeout
//     is closed; a peer of ZMTP 3.1 silent for Options::heartbeatInterval is sent a PING and closed
//     when nothing comes within Options::heartbeatTimeout after it (TimedOutCount, with the
//     requests not complete in time).
// A refused or timed-out connection is closed at once (reset), whatever its queue holds. Every log
// line a client causes is rate-limited per cause, and a refusal per reason (a line when it starts,
// then one a minute with the count, and one when it ends); names from a request that reach the log
// are escaped and cut, and a name a peer invents makes no reason of its own. A failure of the I/O
// thread's round is logged the same way, and the thread pauses before its next round. After a burst
// the memory the server freed is given back to the system.
//
// Threads: RegisterService and UnregisterService from any thread; the counts from any thread.
// Lifetime: the destructor stops the I/O thread and waits up to 1 s for the replies already sent to
// leave (so an application may answer its exit command and end at once); replies completed after
// it began are dropped.
#pragma once

#include "wyv/rr/interface.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace juv::wyv::rr {

class Server {
 public:
  static constexpr std::size_t kMaxRequestBytes = 1 << 20;
  static constexpr std::size_t kMaxRequestFrames = 2;
  static constexpr std::uint32_t kMaxInProgressPerPeer = 8;
  static constexpr std::size_t kMaxWaitingPerPeer = 8;
  static constexpr std::size_t kRequestOverheadBytes = 64;
  static constexpr std::uint32_t kMaxInProgress = 256;
  static constexpr std::size_t kReadChunkBytes = 64 * 1024;
  static constexpr std::size_t kRoundBytes = 4 * kReadChunkBytes;
  static constexpr std::size_t kRoundRequests = 64;
  static constexpr std::size_t kLightReadBytes = 4096;
  static constexpr std::size_t kRequestShareBytes = 16 * 1024;
  static constexpr std::size_t kMaxHeldRequestBytes = 32 << 20;
  static constexpr std::size_t kMaxQueuedReplyBytes = 1 << 20;
  static constexpr std::size_t kMaxQueuedReplyBytesTotal = 32 << 20;
  static constexpr std::size_t kReplyShareBytes = 16 * 1024;
  static constexpr int kSendBufferBytes = 64 * 1024;
  static constexpr std::size_t kMaxConnections = 1024;

  struct Options {
    std::chrono::milliseconds handshakeTimeout{5000};
    std::chrono::milliseconds requestTimeout{10000};
    std::chrono::milliseconds requestWallTimeout{30000};
    std::chrono::milliseconds heartbeatInterval{10000};
    std::chrono::milliseconds heartbeatTimeout{10000};
    std::chrono::milliseconds undrainedOutputTime{5000};
    std::size_t maxConnections = kMaxConnections;
  };

  // Binds the endpoint's tcp address; WyvException naming the endpoint when the endpoint is
  // malformed or the address cannot be bound (in use, not an address of this host). With
  // serveNow false the connections wait in the listening socket until StartServing: a program
  // registers all its services first, so an early client is served, not told a service is unknown.
  explicit Server(const std::string& endpoint, bool serveNow = true);
  Server(const std::string& endpoint, bool serveNow, const Options& options);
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
  std::uint64_t ExpiredRequestCount() const noexcept;  // refused unrun: their turn came after their deadline
  std::uint64_t DroppedReplyCount() const noexcept;  // replies dropped or answered with an error: too large, not read, gone, or never run for a client that left
  std::uint64_t RefusedPeerCount() const noexcept;   // connections disconnected for a limit or the protocol, or to make room for replies
  std::uint64_t TimedOutCount() const noexcept;      // closed for a handshake, request or heartbeat not completed in time
  std::uint64_t MadeRoomCount() const noexcept;      // idle connections closed for new ones at the bound
  std::uint64_t LateRequestCount() const noexcept;   // requests that came on those after they were closed: not served
  std::uint64_t TurnedAwayCount() const noexcept;    // closed at once: no descriptor left
  std::size_t ConnectionCount() const noexcept;      // connections open now
  std::size_t ConnectionBound() const noexcept;      // the bound in effect
  std::size_t HeldBytes() const noexcept;            // requests and replies held now, over all connections

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

// The connection whose request the calling thread's service handler serves: a number no other
// connection of the process has had, 0 outside a handler the server calls. A framework that queues
// the work its handlers post can take it connection by connection with it (sek::ClientTurns).
std::uint64_t RequestOrigin() noexcept;

// Tells whether a request's connection has closed since: its peer left (or reset it), or the server
// closed it (refused, timed out, gave way). A framework that queues the work its handlers post drops
// the work of a connection that closed before the work's turn came, as nobody waits for its reply
// any more (sek::ClientTurns). Copies share one flag; an empty watch never closes.
//
// Threads: made in a handler (WatchRequestOrigin), read from any thread; Closed() is one atomic
// load. Lifetime: a watch holds the connection's record, as the replies still to come for it do.
class OriginWatch {
 public:
  OriginWatch() noexcept = default;
  explicit OriginWatch(std::shared_ptr<const std::atomic<bool>> closed) noexcept : m_closed(std::move(closed)) {}
  bool Closed() const noexcept { return m_closed && m_closed->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<const std::atomic<bool>> m_closed;
};

// A watch on RequestOrigin's connection; an empty one outside a handler the server calls.
OriginWatch WatchRequestOrigin() noexcept;

}  // namespace juv::wyv::rr
