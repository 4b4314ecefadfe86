// What the stream units check of a value that came from outside the process (a datagram, a
// controller's shared-memory record) before they act on it or put it on the wire, and how they
// count what they refuse.
//
// Finite values: AllFinite tells whether values hold neither inf nor NaN. It tests the exponent
// bits of every value without a branch per value (a loop the compiler vectorises), so a pass over a
// 5352-value M4 command costs about what a copy of it does. AllFiniteBigEndian tests big-endian
// IEEE-754 float32 words (as M4 sends them) as they lie, without converting them.
//
// Send instants (SendTimeBound): a unit refuses a send instant that lies further than its bound
// from now, ahead or past. A time stamp from a peer can then neither hold the unit in a wait longer
// than the bound (and with it everything that waits for the unit) nor make it send at once what
// belongs to a time long gone. The arithmetic is done in 128 bits, so no time stamp, however
// corrupt, overflows. Each unit reads its bound from "send_time_bound" in its configuration entry
// (a duration text above 0); absent, the unit's own default applies: a few of its send intervals,
// and never less than 5 ms.
//
// Refusals (RefusalCount): one kind of refused sample, counted; the 1st, 10th, 100th ... refusal is
// the one to log (common::IsDecadeCount), so that a flood of bad samples costs a handful of lines
// while the count stays exact.
//
// Threads: AllFinite and the SendTimeBound checks are pure; a RefusalCount is counted by its unit's
// thread and may be read from any thread (relaxed atomic). Read runs on the set-up thread.
// Hot path: no allocation, no lock, no log.
#pragma once

#include "configng/configNode.hpp"
#include "hirlo/hirlo.hpp"
#include "vorn/common/decadeCount.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

namespace vorn::zarn {

inline bool AllFinite(std::span<const float> values) noexcept {
  std::uint32_t nonFinite = 0;
  for (const float v : values) {
    nonFinite |= static_cast<std::uint32_t>((std::bit_cast<std::uint32_t>(v) & 0x7f800000u) == 0x7f800000u);
  }
  return nonFinite == 0;
}

inline bool AllFinite(std::span<const double> values) noexcept {
  constexpr std::uint64_t kExponent = 0x7ff0000000000000u;
  std::uint64_t nonFinite = 0;
  for (const double v : values) {
    nonFinite |= static_cast<std::uint64_t>((std::bit_cast<std::uint64_t>(v) & kExponent) == kExponent);
  }
  return nonFinite == 0;
}

inline bool AllFinite(std::initializer_list<float> values) noexcept {
  return AllFinite(std::span<const float>(values.begin(), values.size()));
}
inline bool AllFinite(std::initializer_list<double> values) noexcept {
  return AllFinite(std::span<const double>(values.begin(), values.size()));
}

// Big-endian float32 words: the exponent mask is swapped once instead of every word.
inline bool AllFiniteBigEndian(std::span<const std::uint32_t> words) noexcept {
  constexpr std::uint32_t kExponent =
      std::endian::native == std::endian::little ? __builtin_bswap32(0x7f800000u) : 0x7f800000u;
  std::uint32_t nonFinite = 0;
  for (const std::uint32_t w : words) nonFinite |= static_cast<std::uint32_t>((w & kExponent) == kExponent);
  return nonFinite == 0;
}

class SendTimeBound {
 public:
  static constexpr const char* kKey = "send_time_bound";
  static constexpr std::chrono::microseconds kLeast{5000};

  // The duration at "send_time_bound" of the unit's node, or the fallback when the key is absent.
  // A bound of 0 or less is logged at ERROR and refused with std::runtime_error "<unit>:
  // send_time_bound '<text>' must be above 0"; a text that is no duration is logged at ERROR
  // ("<unit>: send_time_bound: <reason>") and raises the duration reader's error.
  static std::chrono::microseconds Read(const juv::configng::PykConfigInstanceNode& node, const std::string& unit,
                                        std::chrono::microseconds fallback);
  // A unit's default: `intervals` times the interval, but never less than kLeast.
  static std::chrono::microseconds Default(std::chrono::microseconds interval, int intervals = 5) noexcept;

  explicit SendTimeBound(std::chrono::microseconds bound = kLeast) noexcept : m_bound(bound) {}
  std::chrono::microseconds Bound() const noexcept { return m_bound; }

  // base + offset, when that lies no further than the bound from now, ahead or past; nothing
  // otherwise (also when base + offset would leave the clock's range).
  std::optional<hirlo::Hirlo::time_point> Admit(const hirlo::Hirlo::time_point& base, std::chrono::nanoseconds offset,
                                                const hirlo::Hirlo::time_point& now) const noexcept;
  // The send instant CeilToNextInterval(t, interval, offset), when it lies within the bound of now;
  // nothing otherwise. t is looked at first, so that a corrupt time stamp never reaches the grid's
  // arithmetic.
  std::optional<hirlo::Hirlo::time_point> AdmitOnGrid(const hirlo::Hirlo::time_point& t,
                                                      std::chrono::microseconds interval,
                                                      std::chrono::microseconds offset,
                                                      const hirlo::Hirlo::time_point& now) const noexcept;

  // How far t lies from now in seconds (ahead positive), for log lines; any pair of time points.
  static double SecondsFromNow(const hirlo::Hirlo::time_point& t, const hirlo::Hirlo::time_point& now) noexcept;

 private:
  std::chrono::microseconds m_bound;
};

class RefusalCount {
 public:
  // Counts one refusal; true for the 1st, 10th, 100th ... one, the refusals to log.
  bool Count() noexcept { return common::IsDecadeCount(m_count.fetch_add(1, std::memory_order_relaxed) + 1); }
  std::uint64_t Total() const noexcept { return m_count.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> m_count{0};
};

}  // namespace vorn::zarn
