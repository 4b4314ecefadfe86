// The TAI clock: current International Atomic Time as signed 64-bit nanoseconds since
// 1970-01-01T00:00:00 TAI, and the 8-byte transport form of a time point on the wire.
//
// Source (decided once, at the first call of now()):
//  - CLOCK_TAI when the kernel's TAI offset is set (adjtimex reports tai > 0, as on a host whose
//    time daemon maintains it);
//  - otherwise CLOCK_REALTIME plus TAI-UTC from the leap-second table: the file named by the
//    environment variable HIRLO_LEAP_SECONDS_LIST, else the system's
//    /usr/share/zoneinfo/leap-seconds.list, when it can be read and is no older than the table built
//    in; else the table built in (37 s since 2017-01-01). LoadLeapTable and ReloadLeapTable read a
//    table again while the process runs. Where adjtimex answers, a reading within a second of
//    midnight UTC asks the kernel whether it inserts a leap second, and TAI runs on through the
//    second the realtime clock repeats for it (one syscall more per reading then). See
//    docs/tai-clock.md.
// Steps of the time base: every reading is compared with CLOCK_MONOTONIC, which NTP slews like the
// realtime clock but never steps. TAI - CLOCK_MONOTONIC moving by more than kStepTolerance is a step
// of the TAI clock (the realtime clock or CLOCK_TAI set, a leap-second table whose TAI-UTC changes
// under the process): it is recorded once (StepCount, StepsAfter) and starts a new time base
// (TimeBase). Read gives a time together with its time base; a wait for a TAI instant maps the
// instant onto the monotonic clock with the base it was computed in (MonotonicAt), so that it ends
// when it was meant to whatever the TAI clock did meanwhile.
// Printing: a time point prints as its TAI calendar date and time to the nanosecond, followed by
// " TAI": "2017-01-01T00:00:37.000000000 TAI" (ToString, and operator<< on a stream).
// Threads: now(), Read(), CurrentTimeBase() and StepCount() are lock-free but on the reading that
// finds a step (a mutex, once per step) and may be called from any thread; everything else from any
// thread too, under a mutex.
// Hot path: now() is one read of the source's clock and one of CLOCK_MONOTONIC, a table look-up
// (the newest entry first) and a comparison (bench/clock_bench.cpp); on the realtime source within
// a second of midnight UTC an adjtimex call too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <vector>

namespace hirlo {

struct Reading;
struct TimeStep;
struct LeapTableInfo;

// The time base of a TAI reading: TAI minus CLOCK_MONOTONIC, constant between two steps of the TAI
// clock, and the number of steps the process detected before it. Two readings of one base are
// differences of the monotonic clock; a time point of one base is the same instant as that time
// point + (b.offsetNs - a.offsetNs) of a later base b.
struct TimeBase {
  std::uint64_t steps = 0;
  std::int64_t offsetNs = 0;  // TAI - CLOCK_MONOTONIC, nanoseconds
  friend bool operator==(const TimeBase&, const TimeBase&) = default;
};

class Hirlo {
 public:
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<Hirlo, duration>;
  static constexpr bool is_steady = false;

  // A move of TAI - CLOCK_MONOTONIC beyond this is a step of the time base. Slewing (NTP, PTP) moves
  // both clocks alike; a smaller step goes unnoticed (the outputs' bounds are 5 ms at least) and
  // adds up with later ones until they pass it together.
  static constexpr duration kStepTolerance{1'000'000};

  static time_point now() noexcept;
  // The time and the time base it belongs to (now() is Read().now).
  static Reading Read() noexcept;
  // The time base of the latest reading of the process, without reading the clock.
  static TimeBase CurrentTimeBase() noexcept;
  // The monotonic clock's time (ns, as std::chrono::steady_clock counts) of a TAI time point of the
  // given base; saturates at the ends of the 64-bit range.
  static std::int64_t MonotonicAt(time_point t, const TimeBase& base) noexcept;
  // The time point t of base `from` as a time point of base `to` (the same instant).
  static time_point Translate(time_point t, const TimeBase& from, const TimeBase& to) noexcept;

  // Steps detected since the process started.
  static std::uint64_t StepCount() noexcept;
  // The steps numbered above `after`, oldest first; the newest kKeptSteps at most.
  static constexpr std::size_t kKeptSteps = 16;
  static std::vector<TimeStep> StepsAfter(std::uint64_t after);

  enum class Source { KernelTai, RealtimePlusLeapSeconds };
  static Source GetSource() noexcept;
  // The mode: "CLOCK_TAI (the kernel's TAI - UTC = 37 s)", "CLOCK_REALTIME + leap-second table; leap
  // seconds the kernel inserts held continuous", or, where adjtimex does not answer, "CLOCK_REALTIME +
  // leap-second table; adjtimex: <why>, so a leap second the kernel inserts steps TAI back and ahead".
  static std::string DescribeSource();
  // The start-up account of the time source and the leap-second table in use: one line, and a
  // warning for each thing about them that makes times wrong (the table stale or expired, the
  // kernel's TAI - UTC not the table's), each naming the file it is about.
  struct Account {
    std::string line;
    std::vector<std::string> warnings;
  };
  static Account DescribeTimeBase();

  // The leap-second table in use.
  static LeapTableInfo LeapTable();
  // Reads the leap-second list at path and puts it in use, or the built-in table when the file
  // cannot be read, holds no table, or ends before the built-in table (LeapTableInfo says which,
  // and why). A TAI - UTC that changes by it at the current instant is a step of the time base.
  static LeapTableInfo LoadLeapTable(const std::string& path);
  // Reads the file of the table in use again when it changed since it was read (another inode, size
  // or modification time), as LoadLeapTable; nothing otherwise. One stat(2) when unchanged.
  static bool ReloadLeapTable(LeapTableInfo& loaded);
  // The file read at start: HIRLO_LEAP_SECONDS_LIST when set and not empty, else the system's.
  static std::string DefaultLeapTablePath();

  // TAI - UTC in seconds at the given UTC time (nanoseconds since the Unix epoch).
  static std::int64_t TaiMinusUtcSeconds(std::int64_t utcNanoseconds) noexcept;
  // The TAI time point of a UTC instant, and back.
  static time_point FromUtc(std::int64_t utcNanoseconds) noexcept;
  static std::int64_t ToUtc(time_point tai) noexcept;
};

struct Reading {
  Hirlo::time_point now;
  TimeBase base;
};

// One step of the time base, as detected: its number in the process (1 for the first), the bases
// before and after (their offsets' difference is the step's size), TAI - UTC before and after as
// the source gave it (the table, or the kernel's offset), and the time of its detection (new base).
struct TimeStep {
  std::uint64_t number = 0;
  TimeBase before;
  TimeBase after;
  std::int64_t taiMinusUtcBefore = 0;
  std::int64_t taiMinusUtcAfter = 0;
  Hirlo::time_point at;
  Hirlo::duration Size() const noexcept { return Hirlo::duration(after.offsetNs - before.offsetNs); }
};

// A leap-second table: where it comes from, its last entry and its expiry, and what is wrong with
// it. A file that holds no table, or whose last entry is older than the built-in table's, or that
// gives another TAI - UTC than the built-in table for an instant both cover, is not used: the
// built-in table is, and the warning names the file. An expired file is used (its entries hold up
// to its expiry), with a warning; so is the built-in table past its own expiry.
struct LeapTableInfo {
  std::string file;                 // the file read, or tried before the built-in table was taken
  bool builtIn = false;             // the built-in table is in use
  std::string whyBuiltIn;           // the file's fault ("No such file or directory", ...); empty when the file is used
  std::int64_t lastEntryUtc = 0;    // Unix seconds from which the last entry holds
  std::int64_t lastTaiMinusUtc = 0; // its TAI - UTC, seconds
  std::int64_t expiresUtc = 0;      // Unix seconds; 0 when the table gives none
  std::string warning;              // empty, or why the times it gives may be wrong
  // "leap-second table <file>: last entry 2017-01-01 UTC (TAI - UTC = 37 s), expires 2027-06-28 UTC",
  // or "leap-second table built in (<file>: <why>): ...".
  std::string Describe() const;
};

// "YYYY-MM-DDThh:mm:ss.nnnnnnnnn TAI", the calendar of the TAI time scale (no leap seconds in
// it); times before 1970 count back from the epoch ("1969-12-31T23:59:59.999999999 TAI" is -1 ns).
std::string ToString(Hirlo::time_point t);
std::ostream& operator<<(std::ostream& out, Hirlo::time_point t);

namespace detail {

// A TAI time point as it travels in packet headers and shared-memory records: 8 bytes, the signed
// 64-bit count of TAI nanoseconds in big-endian byte order (most significant byte first), so that a
// byte-wise comparison orders time points and any host decodes it the same way. Order 0 is this
// encoding; no other order is defined. The all-zero value is the epoch, used as "no time".
template <int Order = 0>
class BasicTransportTimepoint {
  static_assert(Order == 0, "only order 0 (big-endian nanoseconds) is defined");

 public:
  BasicTransportTimepoint() noexcept = default;
  explicit BasicTransportTimepoint(Hirlo::time_point t) noexcept { *this = t; }

  BasicTransportTimepoint& operator=(Hirlo::time_point t) noexcept {
    auto v = static_cast<std::uint64_t>(t.time_since_epoch().count());
    for (int i = 7; i >= 0; --i) {
      m_bytes[i] = static_cast<unsigned char>(v & 0xffu);
      v >>= 8;
    }
    return *this;
  }

  Hirlo::time_point ToTimePoint() const noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | m_bytes[i];
    return Hirlo::time_point(Hirlo::duration(static_cast<std::int64_t>(v)));
  }
  operator Hirlo::time_point() const noexcept { return ToTimePoint(); }

  // Seconds since the TAI epoch, the time value of publish/subscribe samples.
  double ToDouble() const noexcept { return static_cast<double>(ToTimePoint().time_since_epoch().count()) * 1e-9; }
  explicit operator double() const noexcept { return ToDouble(); }

  // Reads the 8 bytes at p (no alignment needed) / writes them to p.
  static BasicTransportTimepoint FromBytes(const void* p) noexcept {
    BasicTransportTimepoint t;
    std::memcpy(t.m_bytes, p, 8);
    return t;
  }
  void ToBytes(void* p) const noexcept { std::memcpy(p, m_bytes, 8); }
  const unsigned char* Bytes() const noexcept { return m_bytes; }

  friend bool operator==(const BasicTransportTimepoint& a, const BasicTransportTimepoint& b) noexcept {
    return std::memcmp(a.m_bytes, b.m_bytes, 8) == 0;
  }

 private:
  unsigned char m_bytes[8] = {};
};

using TransportTimepoint = BasicTransportTimepoint<0>;
static_assert(sizeof(TransportTimepoint) == 8);

}  // namespace detail
}  // namespace hirlo
