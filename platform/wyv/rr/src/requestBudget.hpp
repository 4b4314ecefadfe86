// What the requests a request/reply server holds count against their bounds.
//
// A connection holds the bytes its stream kept (a request being read, or the requests of a read not
// taken yet) and its waiting requests (their bodies and Server::kRequestOverheadBytes each, so that
// a request without a body is not free). What it holds beyond Server::kRequestShareBytes counts
// against Server::kMaxHeldRequestBytes over all connections. Past that bound, the connection whose
// stream holds the most gives way (Largest; the server closes it).
//
// Threads: the I/O thread; Held from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace juv::wyv::rr::detail {

struct Connection;

class RequestBudget {
 public:
  // What one connection's requests count, the budget's own.
  class Share {
   private:
    friend class RequestBudget;
    std::size_t m_held = 0;
    std::size_t m_excess = 0;  // of it, beyond the connection's share
  };

  // Counts what the connection holds now; true when the total grew past its bound by it.
  bool Count(Connection& c);
  // The total beyond the connections' shares is past its bound.
  bool Over() const noexcept;
  // The connection that gives way to bring the total back: the one whose stream holds the most,
  // when that is more than the reader's stream holds; null when it is the reader.
  std::shared_ptr<Connection> Largest(const Connection& reader,
                                      const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections) const;
  // What the connections' requests hold in all.
  std::size_t Held() const noexcept { return m_heldSeen.load(std::memory_order_relaxed); }

 private:
  std::size_t m_excessTotal = 0;
  std::size_t m_heldTotal = 0;
  std::atomic<std::size_t> m_heldSeen{0};  // m_heldTotal, for other threads
};

}  // namespace juv::wyv::rr::detail
