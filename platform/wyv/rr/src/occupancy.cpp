#include "occupancy.hpp"

#include "connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace juv::wyv::rr::detail {

bool Occupancy::Idle(Connection& c, Clock::time_point now, const HubLock& lock) const {
  const Link& link = c.Shared(lock);
  if (link.Gone() || link.inProgress > 0 || c.waiting.Count() > 0) return false;
  // A peer that does not read its replies is not read either: the request it has begun waits on it.
  if (link.Queued() > 0) return now - link.LastShrank() >= m_options.undrainedOutputTime;
  // A request (or command) begun a second ago and not complete is one a client stalls or trickles:
  // a whole request takes milliseconds.
  if (c.stream.InMessage()) return c.times.m_unitBegun && c.times.m_unitRead.Elapsed(now) >= kIdleGrace;
  return Silence(c, now, lock) >= kIdleGrace;
}

void Occupancy::UnitClock::Stand(bool stands, Clock::time_point now) noexcept {
  if (stands == m_standing) return;
  if (stands) {
    m_stoodAt = now;
  } else {
    m_since += now - m_stoodAt;
  }
  m_standing = stands;
}

void Occupancy::BeginUnit(Times& t, std::uint64_t unitsRead, Clock::time_point now) {
  t.m_unitBegun = true;
  t.m_unitRead.Start(now);
  t.m_unitWall.Start(now);
  t.m_unitsAtBegin = unitsRead;
}

std::chrono::milliseconds Occupancy::Silence(Connection& c, Clock::time_point now, const HubLock& lock) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - std::max(c.times.m_spoke, c.Shared(lock).lastActive));
}

std::shared_ptr<Connection> Occupancy::RoomFor(
    const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections, Clock::time_point now,
    const HubLock& lock, const std::function<bool(const Connection&)>& quiet) const {
  // Smallest first: those still in their handshake, then those with nothing begun, then those with a
  // request begun and not complete; among them, the longest silence.
  auto rank = [&](Connection& c) {
    return std::make_pair(!c.stream.Ready() ? 0 : c.stream.InMessage() ? 2 : 1,
                          std::max(c.times.m_spoke, c.Shared(lock).lastActive));
  };
  std::unordered_set<const Connection*> busy;  // chosen, then found with bytes waiting in its socket
  for (;;) {
    std::shared_ptr<Connection> best;
    std::pair<int, Clock::time_point> bestRank{};
    for (const auto& [id, c] : connections) {
      if (!Idle(*c, now, lock) || busy.count(c.get()) > 0) continue;
      const auto r = rank(*c);
      if (!best || r < bestRank) {
        best = c;
        bestRank = r;
      }
    }
    // Output that does not drain says enough: what such a peer sends next is not read anyway.
    if (!best || best->Shared(lock).Queued() > 0 || quiet(*best)) return best;
    busy.insert(best.get());
  }
}

Clock::duration Occupancy::NotGrowing(Connection& c, Clock::time_point now, const HubLock& lock) const {
  if (!c.stream.AwaitsBytes() || c.Shared(lock).WaitsOnServer()) return Clock::duration::zero();
  return now - c.times.m_heard;
}

void Occupancy::HeardFrom(Connection& c, Clock::time_point now) const {
  c.times.m_heard = now;
  c.times.m_pinged = false;
  Took(c, now);
}

void Occupancy::Took(Connection& c, Clock::time_point now) const {
  Times& t = c.times;
  // A request's bytes make the peer busy; heartbeats and other commands between requests do not. The
  // end of its handshake does: a client sends its first request the moment it has the server's READY,
  // and a handshake that took a second must not leave it idle while that request is on its way.
  if (!t.m_greeted && c.stream.Ready()) {
    t.m_greeted = true;
    t.m_spoke = now;
  }
  if (c.stream.InRequest() || c.stream.RequestFramesRead() != t.m_requestFrames) {
    t.m_spoke = now;
    t.m_requestFrames = c.stream.RequestFramesRead();
  }
  // A unit's time runs from its first byte: one begun in this read starts its clocks now, one that
  // went on keeps the clocks it had. Whole requests kept until their turn wait on the server, not on
  // the peer: they begin nothing.
  if (!c.stream.AwaitsBytes()) {
    t.m_unitBegun = false;
  } else if (!t.m_unitBegun || c.stream.UnitsRead() != t.m_unitsAtBegin) {
    BeginUnit(t, c.stream.UnitsRead(), now);
  }
}

Occupancy::Verdict Occupancy::Look(Connection& c, Clock::time_point now, const HubLock& lock,
                                   const std::function<bool(const Connection&)>& unread) const {
  Times& t = c.times;
  const Link& link = c.Shared(lock);
  if (!c.stream.Ready()) {
    return now - c.accepted >= m_options.handshakeTimeout ? Verdict::kNoHandshake : Verdict::kNone;
  }
  if (!t.m_unitBegun && link.OutputFull() && !link.WaitsOnServer() && !c.stream.InMessage() && unread(c)) {
    // Not read for its queue, and bytes wait in its socket: a request begun as far as the time
    // limits go (the server does not read it, so its clock of read time stands).
    BeginUnit(t, c.stream.UnitsRead(), now);
  }
  if (t.m_unitBegun) {
    // Its time of its own runs while it does not wait on the server; its time of being read, while
    // the server reads it.
    t.m_unitWall.Stand(link.WaitsOnServer(), now);
    if (t.m_unitWall.Elapsed(now) >= m_options.requestWallTimeout) return Verdict::kRequestOverdue;
    t.m_unitRead.Stand(!link.Reading() || unread(c), now);
    if (t.m_unitRead.Elapsed(now) >= m_options.requestTimeout) return Verdict::kRequestNotComplete;
  }
  // The server owes a peer with requests in progress their replies, and one that does not read its
  // queue would not read a PING either: neither is asked to speak.
  if (link.inProgress > 0 || c.waiting.Count() > 0 || link.Queued() > 0 || !c.stream.KnowsHeartbeats()) {
    return Verdict::kNone;
  }
  if (t.m_pinged) return now - t.m_pingSent >= m_options.heartbeatTimeout ? Verdict::kDead : Verdict::kNone;
  if (now - t.m_heard < m_options.heartbeatInterval) return Verdict::kNone;
  t.m_pinged = true;
  t.m_pingSent = now;
  return Verdict::kPing;
}

std::string Occupancy::Reason(Verdict verdict) const {
  switch (verdict) {
    case Verdict::kNoHandshake:
      return fmt::format("no handshake within {} ms", m_options.handshakeTimeout.count());
    case Verdict::kRequestNotComplete:
      return fmt::format("a request not complete within {} ms", m_options.requestTimeout.count());
    case Verdict::kRequestOverdue:
      return fmt::format("a request not complete within {} ms of its first byte", m_options.requestWallTimeout.count());
    case Verdict::kDead:
      return fmt::format("no answer to a heartbeat within {} ms", m_options.heartbeatTimeout.count());
    case Verdict::kNone:
    case Verdict::kPing:
      break;
  }
  return {};
}

}  // namespace juv::wyv::rr::detail
