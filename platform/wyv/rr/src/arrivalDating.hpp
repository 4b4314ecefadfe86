// When the bytes a request/reply server reads reached this host: the arrival its requests are judged
// from (a request's "timeout" runs from it, wyv/rr/requestWait.hpp), on the steady clock.
//
// Two things date a read:
//   - the kernel's stamp on its bytes (SO_TIMESTAMPNS), on the system clock: the stamp of the
//     newest of them, since segments that waited unread together carry the newest one's;
//   - the last moment the connection's socket was known to hold nothing unread: a read that took all
//     it held (its round's look, which came before it), or a look at the sockets (epoll_wait) at which
//     the connection was watched for input and not reported. A connection not watched for input (it
//     waits on the server: for its requests in progress, for room, for its queue to drain) is not
//     looked at, so its last known empty moment stays that of its last read, however long it was not
//     read and whatever the server did meanwhile (the process stopped and continued among it); only
//     a look that reported every ready socket counts (one that filled its list of events may have
//     left some out).
// The newest bytes of a read are dated by the stamp; any of them, from the last known empty moment to
// the stamp (Dated::newest, Dated::all): a read that completes one request and holds nothing after it
// dates the request by the first, the requests of a read that holds more by the second.
//
// The stamp is taken to the steady clock by the offset between the two clocks, which changes only
// when the system clock steps (set by hand, by a time daemon, a leap second). The offset is read at
// every look and after every read (the steady clock read on both sides of the system clock's, a
// reading that took longer than kReadingSpan given up), and a change beyond kStep is a step that
// happened between two readings, a stamp on either side of it. The stamp is converted with each
// offset of the readings kept (the last kSteps steps), and a conversion counts when it falls where
// its offset was in force (after the last reading of the offset before it, before the first reading
// of the one after it, within kTolerance), not after the read and not more than kOldest before it.
// One conversion that counts dates the bytes exactly; two (a step longer than the gap between two
// readings that fell between the bytes' arrival and their read: the server's thread held, or the
// process stopped, around the step) date them within the span of both, so that a request whose
// caller may have given up is refused rather than run; none (no stamp, or one on an offset not kept)
// dates them by the span from the last known empty moment to the read. So a step of the host's clock
// between a request's arrival and its read neither makes an expired request look fresh nor a fresh
// one look expired while the server's thread reads the clocks at least once between them.
//
// Threads: the I/O thread's.
#pragma once

#include "wyv/rr/requestWait.hpp"

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace juv::wyv::rr::detail {

class ArrivalDating {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::nanoseconds kStep = std::chrono::milliseconds(1);
  static constexpr std::chrono::nanoseconds kTolerance = std::chrono::milliseconds(1);
  static constexpr std::chrono::nanoseconds kReadingSpan = std::chrono::microseconds(50);
  static constexpr std::chrono::nanoseconds kOldest = std::chrono::hours(1);
  static constexpr std::size_t kSteps = 16;

  // A look at the sockets: epoll_wait called at `called`, returned at `returned`; `whole` when it
  // reported every socket that was ready (it did not fill its list of events). Reads the clocks.
  void Looked(Clock::time_point called, Clock::time_point returned, bool whole);
  // When this round's look returned: a read in the round that leaves its socket empty leaves nothing
  // unread that came before it.
  Clock::time_point LookedAt() const noexcept { return m_returned; }
  // The last moment the socket of a connection this round's look reported readable held nothing
  // unread: `lastEmpty` (what its reads left), or later, the call of the whole look before this one
  // when the connection was watched for input from before it (not reported then, it held nothing).
  // `watchedSince`: when it was last made watched for input.
  Clock::time_point EmptySince(Clock::time_point lastEmpty, Clock::time_point watchedSince) const noexcept;

  struct Dated {
    Arrival newest;  // its newest bytes
    Arrival all;     // any of its bytes
  };
  // Dates the bytes of a read (the kernel's stamp in its message, or none) that returned at `readAt`,
  // whose socket held nothing unread at `emptySince`. Reads the clocks.
  Dated Date(const msghdr& message, Clock::time_point emptySince, Clock::time_point readAt);
  // The same for a stamp given (system clock, nanoseconds since 1970; nullopt: none), on the
  // readings noted so far.
  Dated Date(std::optional<std::int64_t> stampNs, Clock::time_point emptySince, Clock::time_point readAt) const;

  // One reading of the clocks: the steady clock, and the system clock's lead over it.
  struct Reading {
    Clock::time_point steady;
    std::int64_t offsetNs = 0;
  };
  // The clocks now; nullopt when no reading came within kReadingSpan (the thread kept from a CPU
  // between the steady clock's readings, three times over).
  static std::optional<Reading> ReadClocks() noexcept;
  void Note(const Reading& reading) noexcept;
  // The steps noted so far (a test's view).
  std::size_t StepCount() const noexcept { return m_stepCount; }

  // Tests only: from the next reading on, this process reads the system clock moved by `shift` (the
  // shifts add up), as after a step of the host's clock; the kernel's stamps keep the host's clock.
  static void ShiftSystemClockForTests(std::chrono::nanoseconds shift) noexcept;

 private:
  struct Step {
    Clock::time_point before;  // the last reading of the offset it left
    Clock::time_point after;   // the first reading of the offset it came to
    std::int64_t from = 0;
    std::int64_t to = 0;
  };
  struct Look {
    Clock::time_point called = Clock::time_point::min();
    Clock::time_point returned = Clock::time_point::min();
  };

  bool m_read = false;            // a reading was noted
  std::int64_t m_offset = 0;      // the last reading's
  Clock::time_point m_last{};     // the last reading's steady time
  std::array<Step, kSteps> m_steps{};  // the last steps, oldest first
  std::size_t m_kept = 0;
  std::size_t m_stepCount = 0;
  Clock::time_point m_oldestFrom{};  // the oldest offset kept is in force from after this
  Look m_whole;   // the last whole look
  Look m_before;  // the whole look before this round's
  Clock::time_point m_returned{};
};

}  // namespace juv::wyv::rr::detail
