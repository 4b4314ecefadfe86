// Who holds a request/reply server's connections: which connection gives way when the server is
// full, and the time limits that end a connection on their own.
//
// Full server: a new connection takes the place of the idle connection that has been silent
// longest, those still in their handshake before the others, and those with a request begun after
// all others. Idle: nothing in progress, no request waiting, nothing queued for it, and either
// nothing begun and silent (no request read from it, no reply sent to it, since the end of its
// handshake; one still in its handshake, since it came) for kIdleGrace at least, or a request (or
// command) begun kIdleGrace ago or longer (of the time the server read it) and not complete (a
// whole request takes milliseconds: one that does not come whole within a second is stalled or
// trickled, and its sender would keep its place up to the request time) — or output queued that has
// not shrunk for Options::undrainedOutputTime (a peer that does not read is as idle as one that
// says nothing; one that reads, however slowly, is not). One whose socket holds bytes not read yet
// is not idle. Heartbeats (PING, PONG and other commands between requests) keep a connection open
// but are not requests: a peer that only sends them is as silent as one that sends nothing. The
// grace keeps a connection that has just completed its handshake or had its reply from being closed
// while its next request is on its way (which its client would never send again): a ZeroMQ client
// that loses an idle connection reconnects by itself and loses nothing, as it had no request in
// progress and none on its way (one whose request crosses the server's end is the rare exception:
// the server reads it, counts it and says so, Server::LateRequestCount). When no connection is idle,
// the newcomer waits in the listening
// socket, first come first served, until one is (the server does not accept meanwhile), so that a
// peer that reconnects at once cannot take every place that frees before a client that reconnects
// after a pause.
//
// Time limits (Look, ten times a second):
//   - the greeting and READY within Options::handshakeTimeout;
//   - a unit begun (a request from its first byte to its final frame, or a command) complete within
//     Options::requestTimeout of the time the server waits for the connection's bytes (the clock stops
//     while the server does not read it, and while bytes the peer sent wait in its socket, the server
//     not having read them yet: a server busy with others does not count against the peer; it goes
//     on when the server reads it again and finds nothing more), and within
//     Options::requestWallTimeout of its first byte whether the server reads it or not, except while
//     the connection waits on the server (its requests in progress, or room among all requests for
//     its own): a peer that keeps itself unread by draining its queue slowly cannot keep a request
//     begun for ever. A unit begun is one that waits for more of the peer's bytes: whole requests the
//     server keeps until their turn are none. The first byte of a request sent behind a queue that
//     is full (so that the server does not read it) is the time its bytes are seen waiting in the
//     socket;
//   - a peer of ZMTP 3.1 or later that sends nothing for Options::heartbeatInterval, with nothing in
//     progress and nothing queued, is sent a PING, and is dead when nothing came within
//     Options::heartbeatTimeout after it.
//
// Threads: the I/O thread; the methods that read a connection's Link take the hub's lock.
#pragma once

#include "wyv/rr/server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace juv::wyv::rr::detail {

using Clock = std::chrono::steady_clock;

class HubLock;
struct Connection;

class Occupancy {
 public:
  // How long a connection must have been silent to be idle.
  static constexpr std::chrono::milliseconds kIdleGrace{1000};

  // A clock that runs from a start, less the spans it stood still.
  class UnitClock {
   public:
    void Start(Clock::time_point now) noexcept {
      m_since = now;
      m_standing = false;
    }
    // Stands still from `now` (stands), or goes on from `now` (!stands).
    void Stand(bool stands, Clock::time_point now) noexcept;
    Clock::duration Elapsed(Clock::time_point now) const noexcept { return (m_standing ? m_stoodAt : now) - m_since; }

   private:
    Clock::time_point m_since;
    bool m_standing = false;
    Clock::time_point m_stoodAt;
  };

  // A connection's times, the time limits' own.
  class Times {
   public:
    explicit Times(Clock::time_point now) : m_heard(now), m_spoke(now) {}

   private:
    friend class Occupancy;
    Clock::time_point m_heard;         // the last bytes read from it
    Clock::time_point m_spoke;         // the end of its handshake, or the last bytes of a request read from it
    bool m_greeted = false;            // its handshake was complete at the last look
    std::uint64_t m_requestFrames = 0; // the stream's request frames read whole then
    bool m_unitBegun = false;          // a request or command begun, waiting for more of its bytes
    UnitClock m_unitRead;              // its time, less the time the server did not read it
    UnitClock m_unitWall;              // its time, less the time the connection waited on the server
    std::uint64_t m_unitsAtBegin = 0;  // the stream's units read whole when it began
    bool m_pinged = false;
    Clock::time_point m_pingSent;
  };

  explicit Occupancy(const Server::Options& options) : m_options(options) {}

  // Idle: may be closed for a new connection.
  bool Idle(Connection& c, Clock::time_point now, const HubLock& lock) const;

  // The connection to close for a new one, null when none is idle. quiet(c): no byte waits unread
  // in the connection's socket (asked only of a connection with nothing queued, the one chosen).
  std::shared_ptr<Connection> RoomFor(const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections,
                                      Clock::time_point now, const HubLock& lock,
                                      const std::function<bool(const Connection&)>& quiet) const;
  // How long the connection has been silent (no request read, no reply sent, since its handshake).
  std::chrono::milliseconds Silence(Connection& c, Clock::time_point now, const HubLock& lock) const;

  // How long the request (or command) begun has not grown, while the server reads the connection:
  // zero when nothing is begun, or the connection waits on the server.
  Clock::duration NotGrowing(Connection& c, Clock::time_point now, const HubLock& lock) const;

  // Bytes were read from the connection and taken by its stream: its heartbeat, silence and unit
  // times go on as they say.
  void HeardFrom(Connection& c, Clock::time_point now) const;
  // Its stream took bytes it had kept: its silence and unit times go on as they say.
  void Took(Connection& c, Clock::time_point now) const;

  enum class Verdict { kNone, kPing, kNoHandshake, kRequestNotComplete, kRequestOverdue, kDead };
  // What the time limits ask of the connection now (kPing: a PING is due, and counted as sent).
  // unread(c): bytes wait unread in the connection's socket (asked of a connection not read because
  // its queue is full, with nothing begun, and of one read with a unit begun).
  Verdict Look(Connection& c, Clock::time_point now, const HubLock& lock,
               const std::function<bool(const Connection&)>& unread) const;
  // The reason a verdict closes a connection for, as the log gives it.
  std::string Reason(Verdict verdict) const;

 private:
  static void BeginUnit(Times& t, std::uint64_t unitsRead, Clock::time_point now);

  Server::Options m_options;
};

}  // namespace juv::wyv::rr::detail
