#include "requestBudget.hpp"

#include "connection.hpp"

#include "wyv/rr/server.hpp"

namespace juv::wyv::rr::detail {

bool RequestBudget::Count(Connection& c) {
  Share& share = c.share;
  const std::size_t held = c.stream.Held() + c.waiting.Bytes();
  const std::size_t excess = held > Server::kRequestShareBytes ? held - Server::kRequestShareBytes : 0;
  const bool grew = excess > share.m_excess;
  m_excessTotal = m_excessTotal - share.m_excess + excess;
  m_heldTotal = m_heldTotal - share.m_held + held;
  share.m_excess = excess;
  share.m_held = held;
  m_heldSeen.store(m_heldTotal, std::memory_order_relaxed);
  return grew && Over();
}

bool RequestBudget::Over() const noexcept { return m_excessTotal > Server::kMaxHeldRequestBytes; }

std::shared_ptr<Connection> RequestBudget::Largest(
    const Connection& reader, const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections) const {
  std::shared_ptr<Connection> most;
  std::size_t mostHeld = reader.stream.Held();
  for (const auto& [id, c] : connections) {
    if (c->stream.Held() > mostHeld) {
      most = c;
      mostHeld = c->stream.Held();
    }
  }
  return most.get() == &reader ? nullptr : most;
}

}  // namespace juv::wyv::rr::detail
