// What the requests a request/reply server holds count against their bound, how far a connection is
// read against it, who waits for room, and who gives way.
//
// A connection holds the bytes its stream kept (a request being read, or the requests of a read not
// taken yet), its waiting requests and its requests in progress (handed to a service, reply not sent
// yet), each waiting or in progress counted as its body and Server::kRequestOverheadBytes (so that a
// request without a body is not free) until its reply is sent or dropped. What a connection counts
// beyond Server::kRequestShareBytes counts against Server::kMaxHeldRequestBytes over all connections.
// Room is held by bytes received, never by a size announced: a request whose header announces a
// megabyte and whose sender then sends nothing, or a byte now and then, holds what it sent (within
// its share, nothing of the total).
//
// Back-pressure, as a high-water mark: a connection is read only as far as the bound leaves room
// (Readable): within its share always, a request whose room was granted to its end, and beyond that
// as far as the room over all connections goes while nobody waits for it. A request whose bytes
// come as a whole request's do (its socket holds the rest of it, or a read's worth: Coming) and that
// would pass its connection's share is granted its room, all it still lacks: at once when the room
// is there and nobody waits before it; else the connection waits, unread, for room (Wait). One whose
// bytes trickle is granted nothing: it is read as far as the room goes, each read counting what it
// received, and beyond its share it waits for room behind the requests whose bytes came, as does any
// connection beyond its share when there is no room. Its bytes wait in its own socket; the time limits
// do not run against it meanwhile. As requests finish or connections close, the room goes to the
// waiting connections first come first served (Resume), a request whose bytes came getting its room
// whole, so that requests begun are never stuck half read for want of room that other half-read
// requests hold. While connections wait, a request granted its room whose bytes then stop coming (its
// socket empty, and less of it received than its room's share of the time since the grant, the whole
// taking kGrantTime) gives back what it was granted and did not receive (TakeBack): it holds what it
// received and is read on as the room goes, like a request that trickles.
//
// Give way (WhoGivesWay): only bytes that make no progress make a connection give way, while a
// connection waits for room: a request begun whose sender sent nothing more for a while, or a
// connection that reads none of its replies (the server's caller judges which), and only when its own
// bytes pass its share (its requests in progress are the services' to finish: a request begun within
// the share keeps its place beside them, and ends by its time limits); the one that frees
// the most first (its stream's and waiting requests' bytes and the room granted to it, beyond its
// share: its requests in progress stay counted until their services finish them), until the first
// waiting connection's request fits; none when they would not free enough between them (it then waits
// for requests in progress to finish, and they end by their time limits). When nothing is in progress
// and no room is granted, so that no room would ever free (the bytes beyond their shares are those of
// requests begun whose connections wait for room), the connections that wait behind the first give
// way in its stead, the one that frees the most first, once the first has waited kStuckGrace. A
// client that sends whole requests and reads its replies never gives way for the bound: it waits.
//
// Threads: the hub's (Hub::budget), under its mutex (a HubLock): the I/O thread counts what it reads
// and takes, lets connections wait and resumes them, the threads that complete replies what
// finishes; Held from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace juv::wyv::rr::detail {

struct Connection;
class HubLock;

class RequestBudget {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the first connection that waits waits, with nothing in progress and no room granted,
  // before those behind it give way.
  static constexpr std::chrono::milliseconds kStuckGrace{1000};
  // The time in which the bytes of a request granted its room are to come, at an even pace, while
  // others wait for room: a whole request takes milliseconds.
  static constexpr std::chrono::milliseconds kGrantTime{1000};
  // The bytes that wait unread in a connection's socket.
  using Unread = std::function<std::size_t(const Connection&)>;

  // What one connection's requests count, the budget's own (in the connection's Link).
  class Share {
   public:
    // What it holds: its stream's bytes, its waiting requests and its requests in progress.
    std::size_t Held() const noexcept { return m_kept + m_inProgress; }
    std::size_t InProgress() const noexcept { return m_inProgress; }

   private:
    friend class RequestBudget;
    std::size_t Counted() const noexcept { return m_kept + m_inProgress + m_granted; }

    std::size_t m_kept = 0;        // its stream's bytes and its waiting requests, as last counted
    std::size_t m_inProgress = 0;  // its requests in progress
    std::size_t m_granted = 0;     // what the request being read still lacks, its room granted
    std::uint64_t m_grantedFrame = 0;  // the stream's frame the room was granted for
    std::size_t m_grantedBytes = 0;    // what it lacked when it was granted
    Clock::time_point m_grantedAt;     // when
    std::size_t m_excess = 0;      // what it counts beyond its share
    std::size_t m_need = 0;        // it waits for this much room (0: it does not wait)
    Clock::time_point m_waitSince; // since when it waits
    bool m_listed = false;         // among those that wait
    bool m_admitted = false;       // resumed: its next read may take the room ahead of those waiting
  };

  // A connection that gives way, and the reason its refusal gives.
  struct GiveWay {
    std::shared_ptr<Connection> who;
    std::string why;
  };

  // Counts what the connection's stream and waiting requests hold now (the I/O thread, after a read or
  // a turn); the room granted to a request ends with it. True when its request begun would pass its
  // share and has no room granted: when its bytes are coming (its socket holds some), the caller has
  // it granted, read on or waiting at once (Readable, Wait); when not, it holds what it sent and
  // nothing more.
  bool Count(Connection& c, const HubLock& lock) noexcept;
  // The most of the connection's bytes that may be read now, its bytes being there to read: a request
  // begun that would pass its share and whose bytes come is granted its room first, when it fits and
  // nobody waits before it; 0: it must wait for room (Wait).
  std::size_t Readable(Connection& c, const HubLock& lock, Clock::time_point now, const Unread& unread);
  // The connection waits for room, unread, after those that wait already.
  void Wait(const std::shared_ptr<Connection>& c, const HubLock& lock, Clock::time_point now);
  // The connections that wait and that the room now takes, in the order they came, each with the
  // room it waited for granted (a request whose bytes came: all it lacks; one that trickles: what its
  // next read takes); the I/O thread reads them again.
  std::vector<std::shared_ptr<Connection>> Resume(const HubLock& lock, Clock::time_point now, const Unread& unread);
  // While connections wait for room and the first of them finds none: the requests granted their room
  // whose bytes do not come give back what they lack (their sockets empty, or their connections not
  // read for their own queues, and less of them received than the grant's share of the time since,
  // the whole taking kGrantTime), the furthest behind first, until the first's room is there. True when
  // any did.
  bool TakeBack(const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections,
                const HubLock& lock, Clock::time_point now, const Unread& unread);
  // The connection is closed: it waits no more.
  void Forget(Connection& c, const HubLock& lock);
  // Requests of `bytes` in all (their bodies and overhead) went from waiting to their services: they
  // count in progress, and what the connection keeps is counted anew without them (its stream's and
  // waiting requests' bytes once they are gone), in one step, so that no request counts twice.
  void Began(Connection& c, std::size_t bytes, const HubLock& lock) noexcept;
  // A request of `bytes` finished: true when the first connection that waits may now have its room
  // and the I/O thread is to be woken for it (once, until Resume).
  bool Finished(Share& share, std::size_t bytes, const HubLock& lock) noexcept;
  // The room of the whole request the connection is reading is its own: granted to it, or within its
  // share; its stream may take the block of the size announced (PeerStream::ReserveBody).
  bool RoomIsItsOwn(Connection& c, const HubLock& lock) noexcept;
  // Connections wait for room.
  bool Waiting(const HubLock&) const noexcept { return !m_waiting.empty(); }
  // Those that give way, in order, for the first connection that waits: connections whose bytes make
  // no progress (noProgress(c) gives why, empty when it makes progress), the one that frees the most
  // first, until its room is there; none when they cannot make it between them.
  std::vector<GiveWay> WhoGivesWay(const std::unordered_map<std::uint64_t, std::shared_ptr<Connection>>& connections,
                                   const HubLock& lock, const std::function<std::string(Connection&)>& noProgress,
                                   Clock::time_point now) const;
  // What the connections' requests hold in all (without the room granted and not filled yet).
  std::size_t Held() const noexcept { return m_heldSeen.load(std::memory_order_relaxed); }

 private:
  void Recount(Share& share, std::size_t kept, std::size_t inProgress, std::size_t granted) noexcept;
  // Grants the request being read all it still lacks (`announced`), for the frame `frame`.
  void Grant(Share& share, std::uint64_t frame, std::size_t announced, Clock::time_point now) noexcept;
  // The bytes of the connection's request begun, which still lacks `announced`, come as a whole
  // request's do: its socket holds the rest of it, or a read's worth.
  static bool Coming(const Connection& c, std::size_t announced, const Unread& unread);
  // The room a connection that waits needs now: a request whose bytes came, all it lacks (whole); any
  // other, room for its next read (none within its share).
  struct Needed {
    std::size_t bytes = 0;
    bool whole = false;
  };
  static Needed Need(const Connection& c, const Share& share, const Unread& unread);
  // The reason a connection gives way, with the bytes it held beyond its share.
  static std::string Reason(std::size_t held, const std::string& why);
  // The room left over all connections.
  std::size_t Room() const noexcept;
  // What counting `more` besides what the share counts adds to the total.
  static std::size_t Growth(const Share& share, std::size_t more) noexcept;
  // What closing the connection frees of the total.
  static std::size_t Freed(const Share& share) noexcept;
  // Its own bytes (its stream's, its waiting requests' and the room granted to it), without its
  // requests in progress, pass its share.
  static bool OwnBytesBeyondShare(const Share& share) noexcept;

  std::size_t m_excessTotal = 0;
  std::size_t m_heldTotal = 0;
  std::size_t m_inProgressTotal = 0;
  std::size_t m_grantedTotal = 0;
  std::atomic<std::size_t> m_heldSeen{0};  // m_heldTotal, for other threads
  std::deque<std::shared_ptr<Connection>> m_waiting;  // waiting for room, first come first
  bool m_resumePosted = false;  // Finished woke the I/O thread for those that wait
};

}  // namespace juv::wyv::rr::detail
