// The event loop's work that clients' requests bring, taken in turn client by client.
//
// Each request/reply client (a connection of the request/reply server, juv::wyv::rr::RequestOrigin)
// has a queue of its own; the loop takes the next piece of work when it is free, round-robin over
// the clients that have one, so that one client's backlog (a pipelining client's requests, or a
// series of costly ones) never sits in front of another client's request: a fresh request waits for
// at most one piece of work of each other client, not for everything sent before it. A client's own
// work runs in the order it came.
//
// Post puts the work in its client's queue and posts one turn to the loop; each turn runs the next
// client's first piece of work, so every piece posted runs once, in the loop's thread, as a plain
// post to the loop would. Work that no client brings (client 0: timers, the chart's own events, the
// framework's) is posted to the loop at once, as before, beside the turns.
//
// A client that left is owed its commands, not its replies: when its turn comes and its connection
// has closed (the OriginWatch given with its work), the work whose reply is its one effect (a query:
// GetConfig, Ping, ListActions ..., Kind::replyOnly) is dropped, not run, all of it at once, and the
// rest runs in its turns as if the client were there: a client that sent Stop or Disable whole and
// closed (a script that does not wait, an interrupted vornctl) has its command carried out, its
// reply going nowhere. Each drop is counted (Dropped) and logged with the work's name at the 1st,
// 10th, 100th ... drop, at INFO on the program's logger: "Request VornEvents.GetConfig of a client
// that left before its turn was dropped, not run: its reply was its one effect (10 such requests
// dropped so far)". Dropped work is destroyed in the loop's thread, outside the lock: a request it
// held is left unanswered (its promise broken), which the server counts for a closed connection
// without a line of its own.
//
// A request's work is judged against its caller's wait again when its turn comes, as the server
// judged the request when it took it up: work whose caller no longer waits, or may no longer wait
// (juv::wyv::rr::RequestWait::Refusal, the wait given with the work: the handler's
// CurrentRequestWait), is refused, not run: its `refuse` answers its request with the refusal
// ("ZarnCmds.SetMode not carried out: its turn came 7012 ms after it reached this host, past the
// 5000 ms its caller waits for the reply (its caller no longer waits for the reply)"), which the
// server sends as an error of kind "expired", counts and logs as its own refusals. Work given
// without a `refuse` runs whatever its wait. A request taken up before its caller's wait passed is
// carried out whole, though its reply may come after its caller gave up (a command that waits on a
// peer past it).
//
// While a client's work runs, the lines it causes are that client's (vorn::common::LineClientScope,
// skolt/boundedLine.hpp): bounded per client too; and it serves its request
// (juv::wyv::rr::ServingRequest): a call it makes on the request's behalf (juv::wyv::rr::OnBehalfOf)
// passes on the time the caller still waits.
//
// Threads: Post from any thread; the turns run in the loop's thread. Lifetime: work still queued
// when the object goes (the loop stopped for good) is destroyed without running, as a post to a
// loop that never runs again is.
#pragma once

#include "wyv/rr/requestWait.hpp"
#include "wyv/rr/server.hpp"

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace sek {

// What a piece of work is to a client that left: its name, for the log (a command's event,
// "VornEvents.GetConfig"; a text of static storage), and whether its reply is its one effect.
struct WorkKind {
  const char* name = "work";
  bool replyOnly = false;
};

class ClientTurns {
 public:
  explicit ClientTurns(boost::asio::io_context& io);
  ~ClientTurns();
  ClientTurns(const ClientTurns&) = delete;
  ClientTurns& operator=(const ClientTurns&) = delete;

  using Kind = WorkKind;

  // How a request's work is refused at its turn: answers the request with the refusal's text.
  using Refuse = std::function<void(const std::string& refusal)>;

  // Runs the work in the loop's thread, in its client's turn (client 0: posted at once, judged by
  // nothing), unless it is reply-only and the client's connection (`left`, the same for all the work
  // of one client) has closed by then, or its caller's `wait` has passed by then and `refuse` is
  // given (then called instead).
  void Post(std::uint64_t client, std::function<void()> work, juv::wyv::rr::OriginWatch left = {}, Kind kind = {},
            juv::wyv::rr::RequestWait wait = {}, Refuse refuse = {});
  // Pieces of work queued and not run yet, over all clients.
  std::size_t Queued() const;
  // Reply-only pieces of work dropped unrun because their client had left.
  std::uint64_t Dropped() const;
  // Pieces of work refused at their turn, their caller's wait past.
  std::uint64_t Refused() const;

 private:
  struct Piece {
    std::function<void()> run;
    Kind kind;
    juv::wyv::rr::RequestWait wait;
    Refuse refuse;
  };
  struct Queue {
    std::deque<Piece> work;
    std::list<std::uint64_t>::iterator place;  // in the rotation
    juv::wyv::rr::OriginWatch left;            // its client's connection
  };
  // Shared with the turns posted to the loop, which may outlive this object in the loop's queue.
  struct State {
    std::mutex mutex;
    bool alive = true;                                // cleared by the destructor: later turns do nothing
    std::unordered_map<std::uint64_t, Queue> queues;  // the clients with work queued
    std::list<std::uint64_t> rotation;                // the same clients, the next turn's first
    std::size_t queued = 0;
    std::uint64_t dropped = 0;
    std::uint64_t refused = 0;
  };
  static void RunNext(State& state);

  boost::asio::io_context& m_io;
  std::shared_ptr<State> m_state;
};

}  // namespace sek
