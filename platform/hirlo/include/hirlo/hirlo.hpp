// The TAI clock: current International Atomic Time as signed 64-bit nanoseconds since
// 1970-01-01T00:00:00 TAI, and the 8-byte transport form of a time point on the wire.
//
// Source (decided once, at the first call of now()):
//  - CLOCK_TAI when the kernel's TAI offset is set (adjtimex reports tai > 0, as on a host whose
//    time daemon maintains it);
//  - otherwise CLOCK_REALTIME plus TAI-UTC from the leap-second table: the system's
//    /usr/share/zoneinfo/leap-seconds.list when it can be read, else the table built in
//    (37 s since 2017-01-01). See docs/tai-clock.md.
// Printing: a time point prints as its TAI calendar date and time to the nanosecond, followed by
// " TAI": "2017-01-01T00:00:37.000000000 TAI" (ToString, and operator<< on a stream).
// Threads: now() is lock-free after the first call and may be called from any thread; ToString
// and operator<< from any thread.
// Hot path: now() is one clock_gettime plus an addition.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>

namespace hirlo {

class Hirlo {
 public:
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<Hirlo, duration>;
  static constexpr bool is_steady = false;

  static time_point now() noexcept;

  enum class Source { KernelTai, RealtimePlusLeapSeconds };
  static Source GetSource() noexcept;
  // "CLOCK_TAI" or "CLOCK_REALTIME + leap-second table (<path or built-in>)".
  static std::string DescribeSource();
  // TAI - UTC in seconds at the given UTC time (nanoseconds since the Unix epoch).
  static std::int64_t TaiMinusUtcSeconds(std::int64_t utcNanoseconds) noexcept;
  // The TAI time point of a UTC instant, and back.
  static time_point FromUtc(std::int64_t utcNanoseconds) noexcept;
  static std::int64_t ToUtc(time_point tai) noexcept;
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
