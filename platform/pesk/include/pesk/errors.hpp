// What a pesk client throws, and what it counts of its database's failures.
//
//  - PykPeskException: the caller's request cannot be done as asked (a malformed point URI, a point
//    that does not exist, a stored value that is no value of its type, a value the database refuses).
//  - PykPeskTypeError: a point exists with another type than the one asked for.
//  - PykPeskUnavailable: the database itself could not do the operation (unreachable, locked,
//    read-only, full, damaged, refusing, too slow); trying again later may succeed. Its text names
//    the database, its address masked, and the reason.
//  - PykPeskFailures: the failures of one database address in a process, shared by its clients.
//  - IsLogCount: the counts at which a failure that repeats is logged again (1, 10, 100 ...), the pace
//    of the client's outage lines and of its users' own.
#pragma once

#include <cstdint>
#include <stdexcept>

namespace juv::pesk {

class PykPeskException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A point exists with another type than the one asked for.
class PykPeskTypeError : public PykPeskException {
 public:
  using PykPeskException::PykPeskException;
};

// The database could not do the operation: unreachable, locked, read-only, full, damaged or
// refusing. Trying again later may succeed.
class PykPeskUnavailable : public PykPeskException {
 public:
  using PykPeskException::PykPeskException;
};

// The failures of one database address in this process (shared by all its clients).
struct PykPeskFailures {
  bool failing = false;             // the last operation that reached the database failed
  std::uint64_t failed = 0;         // operations failed since the process started
  std::uint64_t failedNow = 0;      // operations failed since the database last worked
  std::uint64_t outages = 0;        // times the database started failing
};

namespace detail {
// The counts at which a failure that repeats is logged again: 1, 10, 100, ...
constexpr bool IsLogCount(std::uint64_t n) noexcept {
  while (n >= 10 && n % 10 == 0) n /= 10;
  return n == 1;
}
}  // namespace detail

}  // namespace juv::pesk
