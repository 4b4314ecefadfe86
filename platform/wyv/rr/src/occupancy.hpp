// Who holds a request/reply server's connections: which connection gives way when the server is
// full, and the time limits that end a connection on their own.
//
// Full server: a new connection takes the place of the idle connection that has been silent
// longest, those still in their handshake before the others. Idle: nothing in progress, no request
// waiting or begun, nothing queued for it, and silent (nothing read from it, no reply sent to it)
// for kIdleGrace at least — or output queued that has not drained for Options::undrainedOutputTime
// (a peer that does not read is as idle as one that says nothing). One whose socket holds bytes not
// read yet is not idle. The grace keeps a connection that has just completed its handshake or had
// its reply from being closed while its next request is on its way (which its client would never
// send again): a ZeroMQ client that loses an idle connection reconnects by itself and loses
// nothing, as it had no request in progress and none on its way. When no connection is idle, the
// newcomer waits in the listening socket, first come first served, until one is (the server does
// not accept meanwhile), so that a peer that reconnects at once cannot take every place that frees
// before a client that reconnects after a pause.
//
// Time limits (Look, ten times a second):
//   - the greeting and READY within Options::handshakeTimeout;
//   - a request (or command) begun, complete within Options::requestTimeout while it is read (the
//     clock starts again when the server reads a connection again after a pause of its own);
//   - a peer of ZMTP 3.1 or later that is silent for Options::heartbeatInterval, with nothing in
//     progress and nothing queued, is sent a PING, and is dead when nothing came within
//     Options::heartbeatTimeout after it.
//
// Threads: the I/O thread, under the hub's mutex (the fields it reads are shared with the threads
// that complete replies).
#pragma once

#include "connection.hpp"

#include "wyv/rr/server.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace juv::wyv::rr::detail {

class Occupancy {
 public:
  // How long a connection must have been silent to be idle.
  static constexpr std::chrono::milliseconds kIdleGrace{1000};

  explicit Occupancy(const Server::Options& options) : m_options(options) {}

  // Idle: may be closed for a new connection.
  bool IdleLocked(const Connection& c, Clock::time_point now) const;

  // The connection to close for a new one, null when none is idle. quiet(c): no byte waits unread
  // in the connection's socket (asked only of a connection with nothing queued, the one chosen).
  ConnectionPtr RoomForLocked(const std::unordered_map<std::uint64_t, ConnectionPtr>& connections,
                              Clock::time_point now, const std::function<bool(const Connection&)>& quiet) const;

  // Bytes were read from the connection (and taken by its stream): its silence, heartbeat and
  // request times start again as they say.
  void HeardFrom(Connection& c, Clock::time_point now) const;

  enum class Verdict { kNone, kPing, kNoHandshake, kRequestNotComplete, kDead };
  // What the time limits ask of the connection now.
  Verdict LookLocked(Connection& c, Clock::time_point now) const;
  // The reason a verdict closes a connection for, as the log gives it.
  std::string Reason(Verdict verdict) const;

 private:
  Server::Options m_options;
};

}  // namespace juv::wyv::rr::detail
