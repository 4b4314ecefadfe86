// The services of one server and the dispatch of one request to them.
//
// Dispatch decodes a request, finds its service and command, checks the arguments and calls the
// service. A request whose caller no longer waits, or may no longer wait, is refused before anything
// else, with an error of kind "expired": no service sees it (RequestWait::Refusal,
// wyv/rr/requestWait.hpp: its "timeout" judged from the time it reached this host, `Arrival` on the
// steady clock, so that no clock difference between the caller's host and this one refuses it; an
// older caller's "deadline" on the TAI clock of this host). While the handler runs,
// CurrentRequestWait gives its request's wait, so that a framework that queues the handler's work
// can judge it again when the work begins, and a call made on the request's behalf can pass the
// wait on. Everything that goes wrong on the way becomes an error reply: Dispatch never throws for
// any input, and a service that throws is answered with an error too (of kind "expired" for an
// ExpiredException: work refused when it was to begin).
//
// Threads: Add and Remove may be called from any thread while another thread dispatches; a
// service's handler runs in the dispatching thread.
#pragma once

#include "wyv/rr/interface.hpp"
#include "wyv/rr/requestWait.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace juv::wyv::rr {

class ServiceTable {
 public:
  // When a request reached this host (wyv/rr/requestWait.hpp).
  using Arrival = rr::Arrival;

  struct Outcome {
    std::uint64_t id = 0;
    std::string label;                   // "/ZarnCmds.SetCRef", for logs
    std::optional<std::string> reply;    // an encoded reply to send now
    std::optional<future<std::string>> pending;  // or the handler's future, not ready yet
    bool badRequest = false;             // refused before any service was called
    bool expired = false;                // its turn came after its caller's wait: refused, not carried out
    std::string refusal;                 // why, when badRequest or expired
  };

  explicit ServiceTable(std::string endpoint);

  void Add(const std::string& path, std::shared_ptr<RrEntity> service);
  void Remove(const std::string& path);
  std::vector<std::string> Paths() const;

  Outcome Dispatch(std::string_view payload, Arrival arrived = Arrival::At(std::chrono::steady_clock::now())) const;

  // The encoded reply for a completed handler future: its value, or an error reply for the
  // exception it holds; empty when the request was dropped without a reply (a broken promise). An
  // ExpiredException (the work refused when it was to begin, its caller's wait past) is an error of
  // kind "expired", and its message goes to `refusal` when given.
  static std::optional<std::string> ReplyFor(std::uint64_t id, future<std::string>& done,
                                             std::string* refusal = nullptr);

 private:
  // A service's name beside the endpoint ("ZarnCmds" for "/ZarnCmds"); a path outside the endpoint's
  // as it is.
  std::string NameOf(const std::string& path) const;

  std::string m_endpoint;
  std::string m_path;  // the endpoint's path, ending in "/"
  mutable std::mutex m_mutex;  // guards m_services
  std::map<std::string, std::shared_ptr<RrEntity>> m_services;
};

}  // namespace juv::wyv::rr
