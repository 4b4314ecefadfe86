// What the requests a request/reply server holds count against their bounds, and who gives way when
// they pass them.
//
// A connection holds the bytes its stream kept (a request being read, or the requests of a read not
// taken yet), its waiting requests and its requests in progress (handed to a service, reply not sent
// yet), each waiting or in progress counted as its body and Server::kRequestOverheadBytes (so that a
// request without a body is not free) until its reply is sent or dropped. What a connection holds
// beyond Server::kRequestShareBytes counts against Server::kMaxHeldRequestBytes over all connections.
//
// Past that bound (WhoGivesWay), connections give way until the total is back within it: the one
// holding the most that closing it frees (its stream's and waiting requests' bytes beyond its share:
// its requests in progress stay until their services finish them) goes first; one that holds nothing
// beyond its share is never chosen. The reader whose bytes passed the bound gives way itself when
// nobody else frees more than it would.
//
// Threads: the hub's (Hub::budget), under its mutex (a HubLock): the I/O thread counts what it reads
// and takes, the threads that complete replies what finishes; Held from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace juv::wyv::rr::detail {

struct Connection;
class HubLock;

class RequestBudget {
 public:
  // What one connection's requests count, the budget's own (in the connection's Link).
  class Share {
   public:
    std::size_t Held() const noexcept { return m_kept + m_inProgress; }
    std::size_t InProgress() const noexcept { return m_inProgress; }

   private:
    friend class RequestBudget;
    std::size_t m_kept = 0;        // its stream's bytes and its waiting requests, as last counted
    std::size_t m_inProgress = 0;  // its requests in progress
    std::size_t m_excess = 0;      // of both, beyond the connection's share
    std::size_t m_counted = 0;     // m_excess when the I/O thread last counted it, or less since
  };

  // A connection that gives way, and the reason its refusal gives.
  struct GiveWay {
    std::shared_ptr<Connection> who;
    std::string why;
  };

  // Counts what the connection's stream and waiting requests hold now (the I/O thread); true when
  // the total grew past its bound by it.
  bool Count(Connection& c, const HubLock& lock);
  // A request of `bytes` (its body and overhead) went from waiting to its service, or finished.
  void Began(Share& share, std::size_t bytes, const HubLock& lock) noexcept;
  void Finished(Share& share, std::size_t bytes, const HubLock& lock) noexcept;
  // The total beyond the connections' shares is past its bound.
  bool Over(const HubLock& lock) const noexcept;
  // Those that give way, in order, for the total to come back within its bound after `reader`'s bytes
  // passed it; the reader last, when it must give way itself.
  std::vector<GiveWay> WhoGivesWay(const std::shared_ptr<Connection>& reader,
                                   const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections,
                                   const HubLock& lock) const;
  // What the connections' requests hold in all.
  std::size_t Held() const noexcept { return m_heldSeen.load(std::memory_order_relaxed); }

 private:
  void Recount(Share& share, std::size_t kept, std::size_t inProgress) noexcept;
  // What closing the connection frees of the total.
  static std::size_t Freed(const Share& share) noexcept;

  std::size_t m_excessTotal = 0;
  std::size_t m_heldTotal = 0;
  std::atomic<std::size_t> m_heldSeen{0};  // m_heldTotal, for other threads
};

}  // namespace juv::wyv::rr::detail
