#include "occupancy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

namespace juv::wyv::rr::detail {

bool Occupancy::IdleLocked(const Connection& c, Clock::time_point now) const {
  if (c.fd < 0 || c.inProgress > 0 || !c.waiting.empty()) return false;
  // A peer that does not read its replies is not read either: the request it has begun waits on it.
  if (c.QueuedLocked() > 0) return now - c.queuedSince >= m_options.undrainedOutputTime;
  return !c.stream.InMessage() && now - std::max(c.lastHeard, c.lastActive) >= kIdleGrace;
}

ConnectionPtr Occupancy::RoomForLocked(const std::unordered_map<std::uint64_t, ConnectionPtr>& connections,
                                       Clock::time_point now,
                                       const std::function<bool(const Connection&)>& quiet) const {
  // Smallest first: those still in their handshake, then the longest silence.
  auto rank = [](const Connection& c) {
    return std::make_pair(c.stream.Ready() ? 1 : 0, std::max(c.lastHeard, c.lastActive));
  };
  std::unordered_set<const Connection*> busy;  // chosen, then found with bytes waiting in its socket
  for (;;) {
    ConnectionPtr best;
    std::pair<int, Clock::time_point> bestRank{};
    for (const auto& [id, c] : connections) {
      if (!IdleLocked(*c, now) || busy.count(c.get()) > 0) continue;
      const auto r = rank(*c);
      if (!best || r < bestRank) {
        best = c;
        bestRank = r;
      }
    }
    // Output that does not drain says enough: what such a peer sends next is not read anyway.
    if (!best || best->QueuedLocked() > 0 || quiet(*best)) return best;
    busy.insert(best.get());
  }
}

void Occupancy::HeardFrom(Connection& c, Clock::time_point now) const {
  c.lastHeard = now;
  c.pinged = false;
  // A request's time runs from where it began: a frame read whole in between ends the one before.
  if (!c.stream.InMessage()) {
    c.requestBegun = false;
  } else if (!c.requestBegun || c.stream.FramesRead() != c.framesAtBegin) {
    c.requestBegun = true;
    c.requestSince = now;
    c.framesAtBegin = c.stream.FramesRead();
  }
}

Occupancy::Verdict Occupancy::LookLocked(Connection& c, Clock::time_point now) const {
  if (!c.stream.Ready()) {
    return now - c.accepted >= m_options.handshakeTimeout ? Verdict::kNoHandshake : Verdict::kNone;
  }
  if (c.requestBegun) {
    // A request's time runs while the server reads the connection.
    if (!c.ReadingLocked()) {
      c.requestSince = now;
    } else if (now - c.requestSince >= m_options.requestTimeout) {
      return Verdict::kRequestNotComplete;
    }
  }
  // The server owes a peer with requests in progress their replies, and one that does not read its
  // queue would not read a PING either: neither is asked to speak.
  if (c.inProgress > 0 || !c.waiting.empty() || c.QueuedLocked() > 0 || !c.stream.KnowsHeartbeats()) {
    return Verdict::kNone;
  }
  if (c.pinged) return now - c.pingSent >= m_options.heartbeatTimeout ? Verdict::kDead : Verdict::kNone;
  return now - c.lastHeard >= m_options.heartbeatInterval ? Verdict::kPing : Verdict::kNone;
}

std::string Occupancy::Reason(Verdict verdict) const {
  switch (verdict) {
    case Verdict::kNoHandshake:
      return fmt::format("no handshake within {} ms", m_options.handshakeTimeout.count());
    case Verdict::kRequestNotComplete:
      return fmt::format("a request not complete within {} ms", m_options.requestTimeout.count());
    case Verdict::kDead:
      return fmt::format("no answer to a heartbeat within {} ms", m_options.heartbeatTimeout.count());
    case Verdict::kNone:
    case Verdict::kPing:
      break;
  }
  return {};
}

}  // namespace juv::wyv::rr::detail
