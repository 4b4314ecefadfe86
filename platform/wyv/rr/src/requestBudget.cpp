#include "requestBudget.hpp"

#include "connection.hpp"

#include "wyv/rr/server.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace juv::wyv::rr::detail {

void RequestBudget::Recount(Share& share, std::size_t kept, std::size_t inProgress) noexcept {
  const std::size_t held = kept + inProgress;
  const std::size_t excess = held > Server::kRequestShareBytes ? held - Server::kRequestShareBytes : 0;
  m_excessTotal = m_excessTotal - share.m_excess + excess;
  m_heldTotal = m_heldTotal - share.Held() + held;
  share.m_kept = kept;
  share.m_inProgress = inProgress;
  share.m_excess = excess;
  m_heldSeen.store(m_heldTotal, std::memory_order_relaxed);
}

bool RequestBudget::Count(Connection& c, const HubLock& lock) {
  Share& share = c.Shared(lock).share;
  Recount(share, c.stream.Held() + c.waiting.Bytes(), share.m_inProgress);
  // Grown since the last count: requests that began meanwhile count twice until now (in progress, and
  // still among the bytes counted then), which is no growth.
  const bool grew = share.m_excess > share.m_counted;
  share.m_counted = share.m_excess;
  return grew && Over(lock);
}

void RequestBudget::Began(Share& share, std::size_t bytes, const HubLock&) noexcept {
  // Its bytes leave the waiting requests when the I/O thread counts the connection next.
  Recount(share, share.m_kept, share.m_inProgress + bytes);
}

void RequestBudget::Finished(Share& share, std::size_t bytes, const HubLock&) noexcept {
  Recount(share, share.m_kept, share.m_inProgress - std::min(bytes, share.m_inProgress));
  share.m_counted = std::min(share.m_counted, share.m_excess);
}

bool RequestBudget::Over(const HubLock&) const noexcept { return m_excessTotal > Server::kMaxHeldRequestBytes; }

std::size_t RequestBudget::Freed(const Share& share) noexcept { return std::min(share.m_excess, share.m_kept); }

std::vector<RequestBudget::GiveWay> RequestBudget::WhoGivesWay(
    const std::shared_ptr<Connection>& reader, const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections,
    const HubLock& lock) const {
  const std::string bound = fmt::format("the requests of all connections would take more than {} bytes (beyond {} of each)",
                                        Server::kMaxHeldRequestBytes, Server::kRequestShareBytes);
  std::vector<GiveWay> out;
  const std::size_t readerFrees = Freed(reader->Shared(lock).share);
  std::size_t total = m_excessTotal;
  while (total > Server::kMaxHeldRequestBytes) {
    std::shared_ptr<Connection> most;
    std::size_t mostFrees = readerFrees;
    for (const auto& [id, c] : connections) {
      if (c == reader) continue;
      const std::size_t frees = Freed(c->Shared(lock).share);
      if (frees > mostFrees && std::none_of(out.begin(), out.end(), [&](const GiveWay& g) { return g.who == c; })) {
        most = c;
        mostFrees = frees;
      }
    }
    if (!most) {
      out.push_back({reader, bound});
      break;
    }
    out.push_back({most, fmt::format("{}, and it held the most of them beyond its share ({} bytes)", bound,
                                     most->Shared(lock).share.m_excess)});
    total -= mostFrees;
  }
  return out;
}

}  // namespace juv::wyv::rr::detail
