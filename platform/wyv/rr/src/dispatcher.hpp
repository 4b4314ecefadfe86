// The dispatch of a request/reply server's requests to its services, and the bounds on the requests
// that wait and those in progress (handed to a service, reply not sent yet).
//
// The requests a connection sent wait in its Waiting queue (at most Server::kMaxWaitingPerPeer, the
// stream keeping the bytes of the next ones until there is room) until they are admitted: while a
// connection has Server::kMaxInProgressPerPeer in progress, or all connections together
// Server::kMaxInProgress, its next requests wait and it is not read (it is "blocked", in
// HubState::blocked). A connection with none in progress is always admitted, up to kMaxInProgress
// plus the bound on connections, so that a client sending one request at a time is never starved by
// pipelining ones. When a request finishes (Finish, from the thread that completes it) its reply is
// written and, when a blocked connection may go on, the I/O thread is woken once for a batch of them
// (Resume).
//
// A request counts its body and kRequestOverhead bytes (what its entry costs) against the bounds on
// requests held (RequestBudget) while it waits and while it is in progress, until its reply is sent
// or dropped, so that requests without a body are not free and what a service holds is bounded too.
//
// While a handler runs, the lines it causes are its connection's (vorn::common::LineClientScope:
// bounded per client too), RequestOrigin names the connection its request came on and
// WatchRequestOrigin watches it, so that a framework can take the requests of its connections in
// turn and drop the queries of a connection that closed before their turn (sek::ClientTurns). A
// request of a closed connection that ends without a reply (its work dropped), or whose reply has
// nowhere to go, is counted among the dropped replies, without a line of the server's: nobody waits
// for it.
//
// A request refused unrun for its caller's wait, when its turn came (ServiceTable) or when the work
// its handler queued was to begin (the handler's future failed with an ExpiredException), is
// counted among the expired requests (Hub::expired) and logged at WARN as one repeating condition.
//
// Threads: Take, Resume and Forget from the I/O thread; Finish from any thread.
#pragma once

#include "wyv/rr/server.hpp"
#include "wyv/rr/serviceTable.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace juv::wyv::rr::detail {

class Hub;
class HubLock;
struct HubState;
struct Connection;

class Dispatcher {
 public:
  static constexpr std::size_t kMaxWaiting = Server::kMaxWaitingPerPeer;
  static constexpr std::size_t kRequestOverhead = Server::kRequestOverheadBytes;

  // The requests of one connection read and waiting their turn, the dispatcher's own: at most
  // kMaxWaiting.
  class Waiting {
   public:
    std::size_t Count() const noexcept { return m_count; }
    std::size_t Room() const noexcept { return kMaxWaiting - m_count; }
    // Their bodies and kRequestOverhead for each.
    std::size_t Bytes() const noexcept { return m_bytes; }
    // What the i-th request counts (i < Count()).
    std::size_t CostAt(std::size_t i) const noexcept { return m_ring[(m_head + i) % kMaxWaiting].size() + kRequestOverhead; }

   private:
    friend class Dispatcher;
    void Push(std::string&& body, ServiceTable::Arrival arrived);
    // The first request and when it reached the host.
    std::string Pop(ServiceTable::Arrival* arrived = nullptr);
    void Clear();

    std::array<std::string, kMaxWaiting> m_ring;
    std::array<ServiceTable::Arrival, kMaxWaiting> m_arrived{};
    std::size_t m_head = 0;
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
  };

  // bad: the server's count of bad requests.
  Dispatcher(std::shared_ptr<Hub> hub, const ServiceTable& table, std::size_t connectionBound,
             std::atomic<std::uint64_t>& bad)
      : m_hub(std::move(hub)), m_table(table), m_connectionBound(connectionBound), m_bad(bad) {}

  // Takes the requests its stream completed (at most c's Waiting::Room()), which reached the host at
  // `arrived`, and hands the connection's waiting requests to their services as far as the bounds
  // let it.
  void Take(const std::shared_ptr<Connection>& c, std::vector<std::string>& bodies, ServiceTable::Arrival arrived);
  // Connections blocked on requests in progress: some finished, so they are looked at again, in
  // turn from where the last look began. Returns those that had requests admitted.
  const std::vector<std::shared_ptr<Connection>>& Resume();
  // The connection is closed: its waiting requests go (moved into `unrun`, for NoteUnrun after the
  // lock), and it leaves the blocked ones.
  static void Forget(Connection& c, HubState& state, const HubLock& lock, std::vector<std::string>& unrun);
  // Counts the requests a closed connection left waiting (among the dropped replies and the hub's
  // `unrun`) and logs them by the decade rule with their names; empties `unrun`.
  static void NoteUnrun(Hub& hub, std::vector<std::string>& unrun);
  // A request of `cost` bytes finished: releases it and sends its reply (none for a request dropped by
  // its service). `connectionBound` is the server's bound on connections (the requests in progress
  // beyond which a connection with none in progress waits too).
  static void Finish(Hub& hub, std::size_t connectionBound, Connection& c, std::uint64_t id, const std::string& label,
                     std::size_t cost, const std::optional<std::string>& reply);

 private:
  std::size_t Admit(const std::shared_ptr<Connection>& c, HubState& state, const HubLock& lock);
  void DispatchWaiting(const std::shared_ptr<Connection>& c, std::size_t admitted);
  void Dispatch(const std::shared_ptr<Connection>& c, std::string_view payload, std::size_t cost,
                ServiceTable::Arrival arrived);

  std::shared_ptr<Hub> m_hub;  // shared with the continuations of pending replies
  const ServiceTable& m_table;
  const std::size_t m_connectionBound;
  std::atomic<std::uint64_t>& m_bad;
  std::size_t m_resumeFrom = 0;
  std::vector<std::pair<std::shared_ptr<Connection>, std::size_t>> m_admitted;  // Resume's, dispatched after the lock
  std::vector<std::shared_ptr<Connection>> m_resumed;
};

}  // namespace juv::wyv::rr::detail
