// The dispatch of a request/reply server's requests to its services, and the bounds on the requests
// in progress (handed to a service, reply not sent yet).
//
// The requests a connection sent wait in its `waiting` queue until they are admitted: while a
// connection has Server::kMaxInProgressPerPeer in progress, or all connections together
// Server::kMaxInProgress, its next requests wait and it is not read (it is "blocked", in
// Hub::blocked). A connection with none in progress is always admitted, up to kMaxInProgress plus the
// bound on connections, so that a client sending one request at a time is never starved by
// pipelining ones. When a request finishes (Finish, from the thread that completes it) its reply is
// written and, when a blocked connection may go on, the I/O thread is woken once for a batch of them
// (Resume).
//
// Threads: Admit, Resume and Dispatch from the I/O thread; Finish from any thread.
#pragma once

#include "clientLog.hpp"
#include "connection.hpp"

#include "wyv/rr/serviceTable.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace juv::wyv::rr::detail {

class Dispatcher {
 public:
  // bad: the server's count of bad requests; dispatched: called for a connection whose waiting
  // requests went to their services (what it holds changed).
  Dispatcher(std::shared_ptr<Hub> hub, const ServiceTable& table, ClientLog& log, std::size_t connectionBound,
             std::atomic<std::uint64_t>& bad, std::function<void(Connection&)> dispatched)
      : m_hub(std::move(hub)), m_table(table), m_log(log), m_connectionBound(connectionBound), m_bad(bad),
        m_dispatched(std::move(dispatched)) {}

  // Hands the connection's waiting requests to their services as far as the bounds let it.
  void Admit(const ConnectionPtr& c);
  // Connections blocked on requests in progress: some finished, so they are looked at again, in
  // turn from where the last look began.
  void Resume();
  // A request finished: releases it and sends its reply (none for a request dropped by its service).
  static void Finish(Hub& hub, Connection& c, const std::optional<std::string>& reply);

 private:
  std::size_t AdmitLocked(const ConnectionPtr& c);
  void DispatchWaiting(const ConnectionPtr& c, std::size_t admitted);
  void Dispatch(const ConnectionPtr& c, std::string_view payload);

  std::shared_ptr<Hub> m_hub;  // shared with the continuations of pending replies
  const ServiceTable& m_table;
  ClientLog& m_log;
  const std::size_t m_connectionBound;
  std::atomic<std::uint64_t>& m_bad;
  const std::function<void(Connection&)> m_dispatched;
  std::size_t m_resumeFrom = 0;
  std::vector<std::pair<ConnectionPtr, std::size_t>> m_resumed;  // Resume's admissions, dispatched after the lock
};

}  // namespace juv::wyv::rr::detail
