// The services of one server and the dispatch of one request to them.
//
// Dispatch decodes a request, finds its service and command, checks the arguments and calls the
// service. A request whose caller no longer waits is refused before anything else, with an error of
// kind "expired": no service sees it. Its "timeout" is judged from the time the request reached this
// host (`Arrival`, on the steady clock), so that no clock difference between the caller's host and
// this one refuses it; when that time is known only within a span (its bytes waited unread with
// later ones), a request its caller may have given up on is refused too, and the refusal says so; a request with only a "deadline" (an older caller's) has it read on the TAI
// clock of this host (hirlo::Hirlo), the caller's clock assumed to agree with it. Everything that goes wrong on the way becomes an error reply: Dispatch never throws
// for any input, and a service that throws is answered with an error too.
//
// Threads: Add and Remove may be called from any thread while another thread dispatches; a
// service's handler runs in the dispatching thread.
#pragma once

#include "wyv/rr/interface.hpp"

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
  // When a request reached this host: not before `earliest`, not after `latest`. A request whose
  // bytes came alone is dated exactly (both are the kernel's stamp); the requests of bytes that
  // waited unread together are known only to have come after the server's last look before them and
  // by the stamp of the newest.
  struct Arrival {
    std::chrono::steady_clock::time_point earliest;
    std::chrono::steady_clock::time_point latest;
    static Arrival At(std::chrono::steady_clock::time_point at) { return {at, at}; }
  };

  struct Outcome {
    std::uint64_t id = 0;
    std::string label;                   // "/ZarnCmds.SetCRef", for logs
    std::optional<std::string> reply;    // an encoded reply to send now
    std::optional<future<std::string>> pending;  // or the handler's future, not ready yet
    bool badRequest = false;             // refused before any service was called
    bool expired = false;                // its turn came after its deadline: refused, no service called
    std::string refusal;                 // why, when badRequest or expired
  };

  explicit ServiceTable(std::string endpoint);

  void Add(const std::string& path, std::shared_ptr<RrEntity> service);
  void Remove(const std::string& path);
  std::vector<std::string> Paths() const;

  Outcome Dispatch(std::string_view payload, Arrival arrived = Arrival::At(std::chrono::steady_clock::now())) const;

  // The encoded reply for a completed handler future: its value, or an error reply for the
  // exception it holds; empty when the request was dropped without a reply (a broken promise).
  static std::optional<std::string> ReplyFor(std::uint64_t id, future<std::string>& done);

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
