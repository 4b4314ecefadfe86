#include "requestBudget.hpp"

#include "connection.hpp"

#include "wyv/rr/server.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace juv::wyv::rr::detail {

void RequestBudget::Recount(Share& share, std::size_t kept, std::size_t inProgress, std::size_t granted) noexcept {
  const std::size_t counted = kept + inProgress + granted;
  const std::size_t excess = counted > Server::kRequestShareBytes ? counted - Server::kRequestShareBytes : 0;
  m_excessTotal = m_excessTotal - share.m_excess + excess;
  m_heldTotal = m_heldTotal - share.Held() + kept + inProgress;
  m_inProgressTotal = m_inProgressTotal - share.m_inProgress + inProgress;
  m_grantedTotal = m_grantedTotal - share.m_granted + granted;
  share.m_kept = kept;
  share.m_inProgress = inProgress;
  share.m_granted = granted;
  share.m_excess = excess;
  m_heldSeen.store(m_heldTotal, std::memory_order_relaxed);
}

void RequestBudget::Grant(Share& share, std::uint64_t frame, std::size_t announced, Clock::time_point now) noexcept {
  share.m_grantedFrame = frame;
  share.m_grantedBytes = announced;
  share.m_grantedAt = now;
  Recount(share, share.m_kept, share.m_inProgress, announced);
}

bool RequestBudget::Coming(const Connection& c, std::size_t announced, const Unread& unread) {
  return unread(c) >= std::min(announced, Server::kReadChunkBytes);
}

std::size_t RequestBudget::Room() const noexcept {
  return m_excessTotal < Server::kMaxHeldRequestBytes ? Server::kMaxHeldRequestBytes - m_excessTotal : 0;
}

std::size_t RequestBudget::Growth(const Share& share, std::size_t more) noexcept {
  const std::size_t counted = share.Counted() + more;
  const std::size_t excess = counted > Server::kRequestShareBytes ? counted - Server::kRequestShareBytes : 0;
  return excess - share.m_excess;
}

std::size_t RequestBudget::Freed(const Share& share) noexcept {
  return std::min(share.m_excess, share.m_kept + share.m_granted);
}

bool RequestBudget::OwnBytesBeyondShare(const Share& share) noexcept {
  return share.m_kept + share.m_granted > Server::kRequestShareBytes;
}

bool RequestBudget::RoomIsItsOwn(Connection& c, const HubLock& lock) noexcept {
  const Share& share = c.Shared(lock).share;
  const std::size_t announced = c.stream.Announced();
  if (announced == 0) return false;
  const bool granted = share.m_granted > 0 && share.m_grantedFrame == c.stream.FramesRead() + 1;
  return granted || Growth(share, announced) == 0;
}

bool RequestBudget::Count(Connection& c, const HubLock& lock) noexcept {
  Share& share = c.Shared(lock).share;
  const std::size_t kept = c.stream.Held() + c.waiting.Bytes();
  const std::size_t announced = c.stream.Announced();
  // The room granted to a request lasts until the request is whole: what it still lacks.
  const bool granted = announced > 0 && share.m_grantedFrame == c.stream.FramesRead() + 1;
  if (!granted) share.m_grantedFrame = 0;
  Recount(share, kept, share.m_inProgress, granted ? announced : 0);
  return announced > 0 && !granted && share.m_need == 0 && Growth(share, announced) > 0;
}

std::size_t RequestBudget::Readable(Connection& c, const HubLock& lock, Clock::time_point now, const Unread& unread) {
  Share& share = c.Shared(lock).share;
  if (share.m_need > 0) return 0;
  const bool mayTakeRoom = m_waiting.empty() || share.m_admitted;
  const std::size_t announced = c.stream.Announced();
  const std::uint64_t frame = c.stream.FramesRead() + 1;
  if (announced > 0 && share.m_grantedFrame != frame) {
    // A request begun whose bytes come as a whole request's do: the room it still lacks beyond the
    // connection's share is granted whole, or it waits. One whose bytes trickle is granted nothing: it
    // is read as far as the room goes, what it received counted as it comes (a size announced and not
    // sent holds nothing).
    if (const std::size_t growth = Growth(share, announced); growth > 0 && Coming(c, announced, unread)) {
      if (!mayTakeRoom || growth > Room()) return 0;
      Grant(share, frame, announced, now);
    }
    share.m_admitted = false;  // a turn ahead of those that wait is for the request it was resumed for
  }
  const std::size_t counted = share.Counted();
  const std::size_t ownShare = counted < Server::kRequestShareBytes ? Server::kRequestShareBytes - counted : 0;
  return share.m_granted + ownShare + (mayTakeRoom ? Room() : 0);
}

void RequestBudget::Wait(const std::shared_ptr<Connection>& c, const HubLock& lock, Clock::time_point now) {
  Share& share = c->Shared(lock).share;
  share.m_need = std::max<std::size_t>(share.m_need, 1);
  share.m_admitted = false;
  if (share.m_listed) return;
  share.m_listed = true;
  share.m_waitSince = now;
  m_waiting.push_back(c);
}

RequestBudget::Needed RequestBudget::Need(const Connection& c, const Share& share, const Unread& unread) {
  // Its requests in progress may have finished since it began to wait.
  const std::size_t announced = c.stream.Announced();
  const std::size_t growth = Growth(share, announced);
  if (growth > 0 && Coming(c, announced, unread)) return {growth, true};
  return {share.Counted() >= Server::kRequestShareBytes ? std::size_t{1} : std::size_t{0}, false};
}

std::vector<std::shared_ptr<Connection>> RequestBudget::Resume(const HubLock& lock, Clock::time_point now,
                                                              const Unread& unread) {
  m_resumePosted = false;
  std::vector<std::shared_ptr<Connection>> resumed;
  while (!m_waiting.empty()) {
    const std::shared_ptr<Connection>& c = m_waiting.front();
    Share& share = c->Shared(lock).share;
    const Needed need = Need(*c, share, unread);
    if (need.bytes > Room()) {
      share.m_need = need.bytes;  // what Finished waits for to wake the I/O thread
      break;
    }
    if (need.whole) Grant(share, c->stream.FramesRead() + 1, c->stream.Announced(), now);
    share.m_need = 0;
    share.m_listed = false;
    share.m_admitted = !need.whole;  // its next read may take room before those still waiting
    resumed.push_back(c);
    m_waiting.pop_front();
  }
  return resumed;
}

bool RequestBudget::TakeBack(const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections,
                             const HubLock& lock, Clock::time_point now, const Unread& unread) {
  if (m_waiting.empty() || m_grantedTotal == 0) return false;
  const std::shared_ptr<Connection>& first = m_waiting.front();
  const std::size_t need = Need(*first, first->Shared(lock).share, unread).bytes;
  if (Room() >= need) return false;
  // The requests behind their pace (what came of their room, against the room's share of the time
  // since it was granted), the furthest behind first.
  std::vector<std::pair<double, Share*>> late;
  for (const auto& [id, c] : connections) {
    Link& link = c->Shared(lock);
    Share& share = link.share;
    if (share.m_granted == 0) continue;
    const std::size_t got = share.m_grantedBytes - std::min(share.m_granted, share.m_grantedBytes);
    const double part = std::min(1.0, std::chrono::duration<double>(now - share.m_grantedAt) / kGrantTime);
    const double due = part * static_cast<double>(share.m_grantedBytes);
    if (static_cast<double>(got) >= due) continue;
    // Bytes in its socket wait for the server to read them, unless its own queue keeps it unread.
    if (!link.OutputFull() && unread(*c) > 0) continue;
    late.emplace_back(static_cast<double>(got) / due, &share);
  }
  std::sort(late.begin(), late.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [pace, share] : late) {
    share->m_grantedFrame = 0;
    Recount(*share, share->m_kept, share->m_inProgress, 0);
    if (Room() >= need) break;
  }
  return !late.empty();
}

void RequestBudget::Forget(Connection& c, const HubLock& lock) {
  Share& share = c.Shared(lock).share;
  share.m_need = 0;
  if (!share.m_listed) return;
  share.m_listed = false;
  m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                 [&](const std::shared_ptr<Connection>& w) { return w.get() == &c; }),
                  m_waiting.end());
}

void RequestBudget::Began(Connection& c, std::size_t bytes, const HubLock& lock) noexcept {
  Share& share = c.Shared(lock).share;
  // The requests are still in the waiting ring, which the dispatcher empties once the lock is let go.
  const std::size_t kept = c.stream.Held() + c.waiting.Bytes();
  Recount(share, kept - std::min(bytes, kept), share.m_inProgress + bytes, share.m_granted);
}

bool RequestBudget::Finished(Share& share, std::size_t bytes, const HubLock& lock) noexcept {
  Recount(share, share.m_kept, share.m_inProgress - std::min(bytes, share.m_inProgress), share.m_granted);
  if (m_waiting.empty() || m_resumePosted || Room() < m_waiting.front()->Shared(lock).share.m_need) return false;
  m_resumePosted = true;
  return true;
}

std::string RequestBudget::Reason(std::size_t held, const std::string& why) {
  return fmt::format("the requests of all connections are at their bound of {} bytes (beyond {} of each) and others "
                     "wait for room: it held {} of them beyond its share, and {}",
                     Server::kMaxHeldRequestBytes, Server::kRequestShareBytes, held, why);
}

std::vector<RequestBudget::GiveWay> RequestBudget::WhoGivesWay(
    const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections, const HubLock& lock,
    const std::function<std::string(Connection&)>& noProgress, Clock::time_point now) const {
  std::vector<GiveWay> out;
  if (m_waiting.empty()) return out;
  const Share& first = m_waiting.front()->Shared(lock).share;
  const std::size_t need = first.m_need;
  const std::size_t room = Room();
  if (room >= need) return out;
  // Those that would free something, the most first; those that wait for room hold nothing beyond
  // their shares but the bytes of the request they began.
  std::vector<std::pair<std::size_t, std::shared_ptr<Connection>>> frees, waiters;
  for (const auto& [id, c] : connections) {
    const Share& share = c->Shared(lock).share;
    if (Freed(share) == 0) continue;
    if (share.m_need == 0) {
      // Its requests in progress are the services' to finish, not bytes that make no progress: a
      // connection whose own bytes (its request begun, its waiting requests) are within its share
      // keeps its place, however far those requests take it beyond the share.
      if (!OwnBytesBeyondShare(share)) continue;
      frees.emplace_back(Freed(share), c);
    } else if (c != m_waiting.front()) {
      waiters.emplace_back(Freed(share), c);
    }
  }
  const auto most = [](const auto& a, const auto& b) { return a.first > b.first; };
  std::sort(frees.begin(), frees.end(), most);
  std::size_t stuck = 0;  // what those that make no progress would free between them
  for (const auto& [freed, c] : frees) {
    std::string why = noProgress(*c);
    if (why.empty()) continue;
    stuck += freed;
    out.push_back({c, Reason(c->Shared(lock).share.m_excess, why)});
    if (room + stuck >= need) return out;
  }
  // Too little between them to make the room: the connection that waits waits for requests in
  // progress to finish, and those that make no progress end by their time limits. With nothing in
  // progress and no room granted, no room would ever free: those waiting behind the first give way.
  if (m_inProgressTotal > 0 || m_grantedTotal > 0 || now - first.m_waitSince < kStuckGrace) return {};
  std::sort(waiters.begin(), waiters.end(), most);
  for (const auto& [freed, c] : waiters) {
    stuck += freed;
    out.push_back({c, Reason(c->Shared(lock).share.m_excess,
                             fmt::format("its request begun waited for room that no request in progress would free "
                                         "(the first of those waiting waited {} ms)",
                                         std::chrono::duration_cast<std::chrono::milliseconds>(now - first.m_waitSince)
                                             .count()))});
    if (room + stuck >= need) return out;
  }
  return {};
}

}  // namespace juv::wyv::rr::detail
