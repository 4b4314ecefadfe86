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
  share.m_kept = kept;
  share.m_inProgress = inProgress;
  share.m_granted = granted;
  share.m_excess = excess;
  m_heldSeen.store(m_heldTotal, std::memory_order_relaxed);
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

bool RequestBudget::Count(Connection& c, const HubLock& lock) {
  Share& share = c.Shared(lock).share;
  const std::size_t kept = c.stream.Held() + c.waiting.Bytes();
  const std::size_t announced = c.stream.Announced();
  const std::uint64_t frame = c.stream.FramesRead() + 1;
  if (share.m_need > 0) {
    Recount(share, kept, share.m_inProgress, 0);  // it waits already: Resume grants its room
    return true;
  }
  if (announced == 0) {
    share.m_grantedFrame = 0;
    Recount(share, kept, share.m_inProgress, 0);
    return true;
  }
  if (share.m_grantedFrame == frame) {
    Recount(share, kept, share.m_inProgress, announced);  // its room is granted: it fills it
    return true;
  }
  // A request whose header came in this read: its room is granted when it fits, and nobody waits
  // before it.
  Recount(share, kept, share.m_inProgress, 0);
  const std::size_t growth = Growth(share, announced);
  if (growth == 0 || ((m_waiting.empty() || share.m_admitted) && growth <= Room())) {
    share.m_grantedFrame = frame;
    share.m_admitted = false;
    Recount(share, kept, share.m_inProgress, announced);
    return true;
  }
  share.m_need = growth;
  return false;
}

std::size_t RequestBudget::Readable(Connection& c, const HubLock& lock) const noexcept {
  const Share& share = c.Shared(lock).share;
  if (share.m_need > 0) return 0;
  const std::size_t counted = share.Counted();
  const std::size_t ownShare = counted < Server::kRequestShareBytes ? Server::kRequestShareBytes - counted : 0;
  return share.m_granted + ownShare + (m_waiting.empty() || share.m_admitted ? Room() : 0);
}

void RequestBudget::Wait(const std::shared_ptr<Connection>& c, const HubLock& lock) {
  Share& share = c->Shared(lock).share;
  share.m_need = std::max<std::size_t>(share.m_need, 1);
  share.m_admitted = false;
  if (share.m_listed) return;
  share.m_listed = true;
  m_waiting.push_back(c);
}

std::vector<std::shared_ptr<Connection>> RequestBudget::Resume(const HubLock& lock) {
  m_resumePosted = false;
  std::vector<std::shared_ptr<Connection>> resumed;
  while (!m_waiting.empty()) {
    const std::shared_ptr<Connection>& c = m_waiting.front();
    Share& share = c->Shared(lock).share;
    // What it waits for now: its requests in progress may have finished meanwhile.
    const std::size_t announced = c->stream.Announced();
    const std::size_t growth = Growth(share, announced);
    if (announced > 0 ? growth > Room() : Room() == 0 && share.Counted() >= Server::kRequestShareBytes) {
      share.m_need = std::max<std::size_t>(growth, 1);  // what Finished waits for to wake the I/O thread
      break;
    }
    if (announced > 0) {
      share.m_grantedFrame = c->stream.FramesRead() + 1;
      Recount(share, share.m_kept, share.m_inProgress, announced);
    }
    share.m_need = 0;
    share.m_listed = false;
    share.m_admitted = announced == 0;  // its next read may take room before those still waiting
    resumed.push_back(c);
    m_waiting.pop_front();
  }
  return resumed;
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

void RequestBudget::Began(Share& share, std::size_t bytes, const HubLock&) noexcept {
  // Its bytes leave the waiting requests when the I/O thread counts the connection next.
  Recount(share, share.m_kept, share.m_inProgress + bytes, share.m_granted);
}

bool RequestBudget::Finished(Share& share, std::size_t bytes, const HubLock& lock) noexcept {
  Recount(share, share.m_kept, share.m_inProgress - std::min(bytes, share.m_inProgress), share.m_granted);
  if (m_waiting.empty() || m_resumePosted || Room() < m_waiting.front()->Shared(lock).share.m_need) return false;
  m_resumePosted = true;
  return true;
}

std::vector<RequestBudget::GiveWay> RequestBudget::WhoGivesWay(
    const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections, const HubLock& lock,
    const std::function<std::string(Connection&)>& noProgress) const {
  std::vector<GiveWay> out;
  if (m_waiting.empty()) return out;
  const std::size_t need = m_waiting.front()->Shared(lock).share.m_need;
  std::size_t room = Room();
  if (room >= need) return out;
  // Those that would free something, the most first; those that wait for room hold nothing beyond
  // their shares that is not in progress.
  std::vector<std::pair<std::size_t, std::shared_ptr<Connection>>> frees;
  for (const auto& [id, c] : connections) {
    const Share& share = c->Shared(lock).share;
    if (share.m_need == 0 && Freed(share) > 0) frees.emplace_back(Freed(share), c);
  }
  std::sort(frees.begin(), frees.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::size_t stuck = 0;  // what those that make no progress would free between them
  for (const auto& [freed, c] : frees) {
    std::string why = noProgress(*c);
    if (why.empty()) continue;
    stuck += freed;
    out.push_back({c, fmt::format("the requests of all connections are at their bound of {} bytes (beyond {} of each) "
                                  "and others wait for room: it held {} of them beyond its share, and {}",
                                  Server::kMaxHeldRequestBytes, Server::kRequestShareBytes,
                                  c->Shared(lock).share.m_excess, why)});
    if (room + stuck >= need) return out;
  }
  // Too little between them to make the room: the connection that waits waits for requests in
  // progress to finish, and those that make no progress end by their time limits.
  return {};
}

}  // namespace juv::wyv::rr::detail
