// The supervisor's claim on the points of its online database: one system's supervisor to the
// points under a data-point prefix. The supervisor writes its heartbeat and the launch points of the
// service it launched; a second supervisor on the same points (another system's, started with the
// first's database) would write over them (the first's running service shown as ended, two
// heartbeats). The text point "mon/supervisor" names the supervisor that writes them:
//
//   pid=4242 start=123456 boot=<boot id> pidns=4026531836 host=<host name> since=<UTC> endpoint=<its endpoint>
//
// (`start`: the process's start in clock ticks after the host's boot, field 22 of /proc/<pid>/stat;
// `boot`: /proc/sys/kernel/random/boot_id; `pidns`: the inode of its pid name space), or is empty
// when no supervisor holds the points (its clean end frees them).
//
// Claim reads the point and takes it when it is missing, empty or unreadable, or names a supervisor
// that has certainly ended: on this host and in this pid name space, no process of that pid with
// that start time (killed with signal 9, a reused pid, a zombie); of this host's name, a boot
// before this one. It is kept when it names this process. A supervisor that may still run (alive
// here, or on another host or in another pid name space, where its life cannot be judged) holds it:
// Claim answers kHeld naming it, and takes nothing. A point taken is read back: a supervisor that
// took it at the same moment is found so (the later write wins; the one that finds the other's name
// holds nothing). A database that fails answers kUnavailable.
//
// Threads: Claim and Release from any thread, one at a time (the caller's lock); every database
// operation waits at most the client's time-out, or what the calling thread's wait budget leaves.
#pragma once

#include "pesk/pykPesk.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorn::app {

class DatabaseClaim {
 public:
  // The point's leaf, below the supervisor's data-point prefix.
  static constexpr const char* kLeaf = "mon/supervisor";

  // A supervisor as the point names it.
  struct Holder {
    std::uint32_t pid = 0;
    std::uint64_t start = 0;
    std::string boot;
    std::uint64_t pidNs = 0;
    std::string host;
    std::string since;     // when it claimed the points, UTC ("2026-12-18T02:50:35Z")
    std::string endpoint;  // its request/reply endpoint

    // This process, claiming now.
    static Holder Self(const std::string& endpoint);
    // The point's value; Parse gives it back (empty for a text that names no process).
    std::string Text() const;
    static std::optional<Holder> Parse(const std::string& text);
    // Same process: pid, start, boot and pid name space.
    bool SameProcess(const Holder& other) const;
    // "vornsup (pid 4242 on host1, serving hmq.rr://127.0.0.1:14001/vornsup/, since 2026-12-18T02:50:35Z)"
    std::string Shown() const;
  };

  // Whether a named supervisor still runs, as this process can tell; `why` says how it knows.
  enum class Life { kEnded, kAlive, kUnknown };
  static Life Judge(const Holder& other, const Holder& self, std::string* why);

  enum class Outcome {
    kClaimed,      // the point was missing, empty or unreadable: it names this process now
    kKept,         // it named this process already
    kTakenOver,    // it named a supervisor that has ended (`other`, `why`): it names this process now
    kHeld,         // it names a supervisor that runs or may run (`other`, `why`): nothing taken
    kUnavailable,  // the database failed (`why`): nothing known
  };
  struct Result {
    Outcome outcome = Outcome::kUnavailable;
    std::optional<Holder> other;  // kTakenOver, kHeld; empty when the point held an unreadable text
    std::string previous;         // the point's value before (kTakenOver)
    std::string why;
  };

  // Reads the point at `uri` through the client, and takes it for `self` where it may (above).
  static Result Claim(juv::pesk::PykPesk& client, const network::uri& uri, const Holder& self);
  // Empties the point while it names `self` (the clean end); false when it did not or the database
  // failed.
  static bool Release(juv::pesk::PykPesk& client, const network::uri& uri, const Holder& self);
};

}  // namespace vorn::app
