// How long the caller of a request still waits for its reply, as the server that took the request
// up measured it: the request's arrival on this host (steady clock) and the wait its caller gave it
// (the envelope's "timeout", or an older caller's "deadline": envelope.hpp).
//
// The server judges a request by it when its turn comes (ServiceTable::Dispatch) and hands it to the
// handler (CurrentRequestWait, while the handler runs); a framework that queues a handler's work
// judges it again when the work begins (sek::ClientTurns) and serves the work within a
// ServingRequest of it, so that a call the work makes on the request's behalf sends on the time the
// caller still waits (client.hpp, OnBehalfOf). A request its caller no longer waits for, or may no
// longer wait for (when it came is known only within a span: its bytes waited unread with later
// ones), is refused, never carried out: Refusal says why, in the words the error reply and the log
// line use ("ZarnCmds.SetMode not carried out: its turn came 7012 ms after it reached this host, past
// the 5000 ms its caller waits for the reply (its caller no longer waits for the reply)").
//
// Left is the time the caller still waits counted from the earliest moment the request can have
// come, so that a call passed on never outlives the caller: a relay sends at most that.
//
// Threads: a RequestWait is a value; CurrentRequestWait and ServingRequest are per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace juv::wyv::rr {

// When a request reached this host: not before `earliest`, not after `latest` (steady clock). A
// request whose bytes came alone is dated by the kernel's stamp on them; the requests of bytes that
// waited unread together are known only to have come after the server last knew the socket empty
// and by the stamp of the newest (see the server's arrival dating).
struct Arrival {
  std::chrono::steady_clock::time_point earliest;
  std::chrono::steady_clock::time_point latest;
  static Arrival At(std::chrono::steady_clock::time_point at) { return {at, at}; }
};

class RequestWait {
 public:
  using Clock = std::chrono::steady_clock;

  // No bound: its caller waits as long as it takes (a request without "timeout" or "deadline", or
  // work that serves no request).
  RequestWait() = default;
  // label: the request's service and command as the refusal names them ("ZarnCmds.SetMode").
  // timeout: how long its caller still waited when it sent it, judged from `arrived`.
  RequestWait(std::string label, Arrival arrived, std::chrono::milliseconds timeout);
  // An older caller's end of wait: TAI nanoseconds since 1970 (hirlo), judged on this host's TAI
  // clock, the caller's assumed to agree.
  static RequestWait Until(std::string label, std::int64_t taiDeadline);

  bool Bounded() const noexcept { return m_kind != Kind::kNone; }
  // The request's service and command; empty without a bound.
  const std::string& Label() const noexcept { return m_label; }

  // Why its work may not begin at `now`: its caller no longer waits, or may no longer wait; empty
  // while its caller surely waits.
  std::string Refusal(Clock::time_point now = Clock::now()) const;
  // How long its caller still waits at `now`, counted from the earliest it can have come (0 once
  // that has passed); nullopt without a bound.
  std::optional<std::chrono::milliseconds> Left(Clock::time_point now = Clock::now()) const;

 private:
  enum class Kind : std::uint8_t { kNone, kTimeout, kDeadline };
  Kind m_kind = Kind::kNone;
  std::string m_label;
  Arrival m_arrived{};
  std::chrono::milliseconds m_timeout{0};
  std::int64_t m_deadline = 0;  // kDeadline: TAI nanoseconds
};

// The wait of the request the calling thread serves: the one whose handler the server runs, or whose
// work a framework runs within a ServingRequest; an unbounded one elsewhere.
const RequestWait& CurrentRequestWait() noexcept;

// While it lives, the calling thread serves the request of `wait` (CurrentRequestWait); the one
// served before comes back at its end.
class ServingRequest {
 public:
  explicit ServingRequest(const RequestWait& wait) noexcept;
  ~ServingRequest();
  ServingRequest(const ServingRequest&) = delete;
  ServingRequest& operator=(const ServingRequest&) = delete;

 private:
  const RequestWait* m_before;
};

}  // namespace juv::wyv::rr
