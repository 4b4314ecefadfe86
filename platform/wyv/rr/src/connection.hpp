// One client connection of the request/reply server, and the hub its I/O thread shares with the
// threads that complete replies.
//
// Each part of a connection has one owner:
//   - Link: what the reply threads share with the I/O thread (its output queue, the requests in
//     progress and what they count, whether it is read); reached only through a HubLock, under the
//     hub's mutex;
//   - Dispatcher::Waiting: the requests read that wait their turn (the dispatcher's);
//   - Occupancy::Times: when it was heard from, when its request began, its heartbeat (the time
//     limits');
//   - the stream and its identity: the I/O thread's.
//
// Output: every byte queued for a connection (greeting, replies, PING, PONG) counts against its
// bound (Server::kMaxQueuedReplyBytes) and the bound over all connections
// (Server::kMaxQueuedReplyBytesTotal). A reply is written or queued whole, never cut:
//   - one of at most Server::kReplyShareBytes always fits a connection with nothing queued (a client
//     that reads gets its replies however much others leave unread);
//   - one larger than the connection's bound is answered instead with the envelope's error reply
//     "reply of <n> bytes exceeds the bound of 1048576";
//   - one that does not fit what the connection's own queue has left (it does not read) is answered
//     with an error reply of a few hundred bytes, queued beyond the bound, and the connection is not
//     read until its queue has drained: a peer that does not read stalls itself, and has at most the
//     requests it had begun answered that way;
//   - one that does not fit the total makes the connection whose queue would take longest to drain
//     give way (ReadRate, from the progress its peer's TCP makes): a peer that stands still first
//     (the one standing still longest first), then the slowest reader; its queue is dropped at once
//     and the I/O thread resets it (HubState::evicted), until the reply fits. A queue being read
//     that would drain within ReadRate::kDrainGrace never gives way, nor one too young to judge;
//     when no queue may give way, the reply is answered with a short error reply instead, queued
//     beyond the bound.
// The server's own commands (PING, PONG) wait in one slot behind the queue, a later one replacing one
// that waits; the greeting goes first into an empty queue.
//
// Threads: a Link is reached through a HubLock only. A connection is shared (shared_ptr) by the
// server's table and the replies still to come for it; its descriptor is closed under the hub's
// mutex (Link::Close), so that a late reply never writes to a descriptor the process has given to
// someone else.
#pragma once

#include "clientLog.hpp"
#include "dispatcher.hpp"
#include "occupancy.hpp"
#include "readRate.hpp"
#include "requestBudget.hpp"

#include "wyv/rr/byteBuffer.hpp"
#include "wyv/rr/zmtp.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace juv::wyv::rr::detail {

using Clock = std::chrono::steady_clock;

class Hub;
class Link;
struct Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// Holds the hub's mutex: the only way to the hub's shared state and to a connection's Link.
class HubLock {
 public:
  explicit HubLock(Hub& hub);
  HubLock(const HubLock&) = delete;
  HubLock& operator=(const HubLock&) = delete;

 private:
  std::unique_lock<std::mutex> m_lock;
};

// What the I/O thread and the reply threads share of all connections, under the hub's mutex.
struct HubState {
  bool open = true;                // cleared by the server's destructor: later replies are dropped
  std::size_t outBytes = 0;        // queued for all connections
  std::uint32_t inProgress = 0;    // requests of all connections handed to a service, reply not sent
  std::vector<ConnectionPtr> blocked;  // connections whose requests wait (Dispatcher)
  bool resumePosted = false;       // the eventfd was written for the blocked connections
  std::vector<Link*> queued;       // the links with output queued, for the one that gives way
  // Connections that gave way to another's reply (their output dropped, not written to any more),
  // with the reason: the I/O thread resets and forgets them.
  std::vector<std::pair<std::uint64_t, std::string>> evicted;
  // The mapped queues of connections closed or reset, unmapped by the I/O thread a few a round: an
  // unmapping stops every CPU the process runs on, and a burst of closes would hold one round long.
  std::vector<ByteBuffer> released;
};

class Hub {
 public:
  explicit Hub(std::string endpoint) : log(std::move(endpoint)) {}

  HubState& State(const HubLock&) noexcept { return m_state; }
  // Wakes the I/O thread (the eventfd).
  void Wake() const;

  int epollFd = -1;  // set before the I/O thread starts, closed after it ended
  int wakeFd = -1;
  ClientLog log;     // the lines the clients cause, from any thread
  RequestBudget budget;  // what the requests of all connections hold: changed under a HubLock, Held() from any thread
  std::atomic<std::uint64_t> dropped{0};     // replies dropped (also those answered with an error instead)
  std::atomic<std::uint64_t> unrun{0};       // requests of clients that left dropped before they were taken
  std::atomic<std::uint64_t> expired{0};     // requests refused unrun: their turn came after their deadline
  std::atomic<std::size_t> outBytesSeen{0};  // HubState::outBytes, for other threads

 private:
  friend class HubLock;
  std::mutex m_mutex;
  HubState m_state;
};

// What became of a reply offered to a connection.
struct ReplyFate {
  enum Kind { kWritten, kTooLarge, kNotRead, kNoRoom, kDropped };
  Kind kind = kWritten;
  std::size_t bytes = 0;   // the reply's frames
  std::size_t queued = 0;  // kNotRead: what its connection had queued
};

// The part of a connection that the reply threads share (under the hub's mutex).
class Link {
 public:
  Link(std::uint64_t id, int fd, Clock::time_point now);

  std::uint32_t inProgress = 0;    // requests handed to a service, reply not sent yet (Dispatcher)
  RequestBudget::Share share;      // what its requests count (Hub::budget)
  bool blocked = false;            // requests wait for one in progress to finish (not read meanwhile)
  bool roomWait = false;           // waits for room among the requests of all connections (not read meanwhile)
  Clock::time_point lastActive;    // the last reply to it
  std::uint32_t registeredEvents = 0;  // what epoll was last asked for

  // Writes what the socket takes of a reply (to request `id`) and queues the rest, or answers it as
  // the contract says.
  ReplyFate WriteReply(Hub& hub, HubState& state, std::uint64_t id, std::string_view body, Clock::time_point now);
  // Writes or queues one command frame of the server's own (greeting, PING, PONG): into an empty
  // queue at once, else into the slot behind the queue, replacing the one that waits there.
  void WriteCommand(Hub& hub, HubState& state, std::string_view frame, Clock::time_point now);
  // Sends what is queued as far as the socket takes it.
  void Flush(Hub& hub, HubState& state, Clock::time_point now);
  // Closes the descriptor (at once, with a reset, when `reset`) and drops what is queued.
  void Close(Hub& hub, HubState& state, bool reset);
  // Ends the connection on the server's side while its peer may still be writing: the socket is shut
  // for writing (the peer sees the end once what the kernel holds for it has gone), nothing more is
  // written to it, and it is read until Close (epoll asks for input only).
  void Leave(Hub& hub, HubState& state);
  // Asks epoll for what the connection waits for now (input while it is read, output while some is
  // queued), when that changed.
  void UpdateEvents(const Hub& hub);

  // Bytes queued: the queue and the command slot.
  std::size_t Queued() const noexcept { return m_out.Size() + m_command.size(); }
  // Since when its queue has not shrunk (valid while something is queued).
  Clock::time_point LastShrank() const noexcept { return m_lastShrank; }
  // How what it owes its peer (its queue and what its socket holds) drains at the rate its peer reads.
  using Drain = ReadRate::Drain;
  Drain Draining(Clock::time_point now) const noexcept { return m_rate.Draining(Queued() + m_unsent, now); }
  // Notes what its peer has taken so far (one call to the kernel): after the socket took bytes, and
  // ten times a second while something is queued (the I/O thread's look at the times).
  void Sample(Clock::time_point now) noexcept;
  // Its input is read: no request waits for its turn or for room, and its queue is not full.
  bool Reading() const noexcept { return !blocked && !roomWait && !m_outputFull && !m_gone; }
  // It is not read because it waits on the server: for one of its requests in progress to finish, or
  // for room among the requests of all connections.
  bool WaitsOnServer() const noexcept { return blocked || roomWait; }
  // It is not read because a reply did not fit its queue, until its queue has drained.
  bool OutputFull() const noexcept { return m_outputFull; }
  // Nothing more is written to it: closed, or it gave way to another's reply.
  bool Gone() const noexcept { return m_gone; }
  // Since when epoll watches it for input without a break (set when it is watched again, after the
  // change): a look at the sockets that began later saw its input (ArrivalDating::EmptySince).
  Clock::time_point InputSince() const noexcept { return m_inputSince; }

 private:
  std::uint32_t Events() const noexcept;
  void Enqueued(Hub& hub, HubState& state, std::size_t bytes, Clock::time_point now);
  void Unqueued(Hub& hub, HubState& state, std::size_t bytes);
  void Discard(Hub& hub, HubState& state);
  enum class Room { kMade, kGaveWay, kNone };
  // Makes room in the total for `bytes`: the queues that would take longest to drain give way. kGaveWay
  // when this one was that queue and gave way itself; kNone when no queue may give way.
  Room MakeRoomInTotal(Hub& hub, HubState& state, std::size_t bytes, Clock::time_point now);
  void GiveWay(Hub& hub, HubState& state, const Drain& drain);

  const std::uint64_t m_id;
  const int m_fd;
  Clock::time_point m_inputSince;  // InputSince
  bool m_closed = false;           // the descriptor was closed
  bool m_gone = false;
  bool m_leaving = false;          // shut for writing, read until it is closed
  bool m_outputFull = false;       // a reply did not fit its queue: not read until the queue drained
  Clock::time_point m_lastShrank;
  const bool m_tcp;                // its peer's progress is what it acknowledged (else: what the socket took)
  std::uint64_t m_written = 0;     // bytes the socket took, since it was made
  std::size_t m_unsent = 0;        // of those, what the socket held at the last sample
  ReadRate m_rate;
  ByteBuffer m_out;                // bytes the socket did not take yet
  std::string m_command;           // a command frame of the server's, waiting behind m_out
  std::size_t m_queuedIndex = kNotQueued;  // in HubState::queued
  static constexpr std::size_t kNotQueued = ~std::size_t{0};
};

struct Connection {
  Connection(std::uint64_t key, int descriptor, std::string peer, Clock::time_point now, const zmtp::Limits& limits)
      : id(key), fd(descriptor), address(std::move(peer)), accepted(now), stream(limits), times(now),
        m_link(key, descriptor, now) {}

  const std::uint64_t id;
  const int fd;                     // the I/O thread's until it closes it (Link::Close)
  const std::string address;        // "127.0.0.1:40212"
  const Clock::time_point accepted;
  zmtp::PeerStream stream;          // the I/O thread's
  Dispatcher::Waiting waiting;      // the dispatcher's
  Occupancy::Times times;           // the time limits'
  bool turnDue = false;             // the I/O thread's: its stream kept requests, it takes a turn in the next round
  bool readDue = false;             // the I/O thread's: its bytes are read in its turn (ReadInTurn)
  ServiceTable::Arrival keptArrival{};  // the I/O thread's: when the bytes its stream kept reached the host
  // The I/O thread's: the last moment its socket was known to hold nothing unread, so that its unread
  // bytes came after it (ArrivalDating).
  Clock::time_point unreadSince{};
  bool bytesLeft = false;            // the I/O thread's: its last read left bytes in its socket
  std::atomic<bool> closed{false};  // set once by the I/O thread when it closes it; read by OriginWatch

  Link& Shared(const HubLock&) noexcept { return m_link; }

 private:
  Link m_link;
};

}  // namespace juv::wyv::rr::detail
