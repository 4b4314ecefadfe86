// One client connection of the request/reply server, and the hub its I/O thread shares with the
// threads that complete replies: what the connection sent that is not served yet, what is queued
// for it, and the bounds on both.
//
// Output: every byte queued for a connection (greeting, replies, PING, PONG) counts against its
// bound (Server::kMaxQueuedReplyBytes) and the bound over all connections
// (Server::kMaxQueuedReplyBytesTotal). A reply is written or queued whole, or dropped whole: it must
// fit both bounds, except that one of at most Server::kReplyShareBytes always fits a connection with
// nothing queued (so a client that reads gets its replies however much others leave unread). The
// server's own commands (PING, PONG) wait in one slot behind the queue, a later one replacing one
// that waits; the greeting goes first into an empty queue. A connection that has a reply dropped while
// some of its output is still queued is not read until its queue has drained: a peer that does not
// read stalls itself.
//
// Input: the connection's stream (zmtp.hpp) holds the request being read; the requests read wait
// their turn (Dispatcher) in `waiting`.
//
// Threads: fields marked "hub" are under Hub::mutex, shared with the threads that complete replies;
// the others are the I/O thread's own. A connection is shared (shared_ptr) by the server's table and
// the replies still to come for it; its descriptor is closed under the mutex, so that a late reply
// never writes to a descriptor the process has given to someone else.
#pragma once

#include "wyv/rr/zmtp.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace juv::wyv::rr::detail {

using Clock = std::chrono::steady_clock;

struct Connection;

// What the I/O thread shares with the threads that complete replies.
struct Hub {
  std::mutex mutex;  // guards the fields marked "hub" of every connection, and the fields below
  int epollFd = -1;
  int wakeFd = -1;
  bool open = true;                // cleared by the server's destructor: later replies are dropped
  std::size_t outBytes = 0;        // queued for all connections
  std::uint32_t inProgress = 0;    // requests of all connections handed to a service, reply not sent
  std::vector<std::shared_ptr<Connection>> blocked;  // connections whose requests wait (Dispatcher)
  bool resumePosted = false;       // the eventfd was written for the blocked connections
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::size_t> outBytesSeen{0};  // outBytes, for other threads

  // Wakes the I/O thread (the eventfd).
  void Wake() const;
  // Under the mutex: asks epoll for what the connection waits for now (input while it is read,
  // output while some is queued), when that changed.
  void UpdateEventsLocked(Connection& c) const;
  void AddOutput(std::size_t bytes);
  void RemoveOutput(std::size_t bytes);
};

struct Connection {
  Connection(std::uint64_t key, int descriptor, std::string peer, Clock::time_point now, const zmtp::Limits& limits)
      : id(key), fd(descriptor), lastActive(now), stream(limits), address(std::move(peer)), accepted(now), lastHeard(now) {}

  const std::uint64_t id;

  // --- hub
  int fd;                          // -1 once closed
  std::uint32_t inProgress = 0;    // requests handed to a service, reply not sent yet
  bool blocked = false;            // requests wait for one in progress to finish (not read meanwhile)
  bool outputFull = false;         // a reply was dropped for want of room: not read until its queue drained
  Clock::time_point queuedSince;   // when its queue last went from empty to not empty
  Clock::time_point lastActive;    // the last bytes read from it, or the last reply to it

  // Writes what the socket takes and queues the rest of a reply; false (counted) when the reply is
  // dropped: beyond the bounds, or the connection closed or gone.
  bool WriteReplyLocked(Hub& hub, std::string_view head, std::string_view body, Clock::time_point now);
  // Writes or queues one command frame of the server's own (greeting, PING, PONG): into an empty
  // queue at once, else into the slot behind the queue, replacing the one that waits there.
  void WriteCommandLocked(Hub& hub, std::string_view frame, Clock::time_point now);
  // Sends what is queued as far as the socket takes it.
  void FlushLocked(Hub& hub);
  // Drops everything queued (the connection is closed).
  void DiscardLocked(Hub& hub);
  // Bytes queued: the queue and the command slot.
  std::size_t QueuedLocked() const noexcept { return m_out.size() - m_outPos + m_command.size(); }
  // Its input is read: no request waits for its turn, and its queue is not full.
  bool ReadingLocked() const noexcept { return !blocked && !outputFull; }
  // The epoll events it asks for now.
  std::uint32_t EventsLocked() const noexcept;
  std::uint32_t registeredEvents = 0;  // hub: what epoll was last asked for

  // --- the I/O thread's own
  zmtp::PeerStream stream;
  std::string address;              // "127.0.0.1:40212"
  std::deque<std::string> waiting;  // requests read, not handed to their service yet
  std::size_t waitingBytes = 0;
  std::size_t held = 0;             // its requests' bytes (being read and waiting)
  std::size_t excess = 0;           // of them, those beyond its share, counted in the server's total
  Clock::time_point accepted;
  Clock::time_point lastHeard;      // the last bytes read from it
  Clock::time_point requestSince;   // while it is read, since when the request begun has been
  bool requestBegun = false;
  std::uint64_t framesAtBegin = 0;  // the stream's frames read whole when that request began
  Clock::time_point pingSent;
  bool pinged = false;

 private:
  void Queued(Hub& hub, std::size_t bytes, Clock::time_point now);

  std::string m_out;       // hub: bytes the socket did not take yet, from m_outPos
  std::size_t m_outPos = 0;
  std::string m_command;   // hub: a command frame of the server's, waiting behind m_out
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace juv::wyv::rr::detail
