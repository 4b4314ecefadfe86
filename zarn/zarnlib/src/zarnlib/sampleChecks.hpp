// What the stream units check of a value that came from outside the process (a datagram, a
// controller's shared-memory record) before they act on it or put it on the wire, and how they
// count what they refuse.
//
// Finite values: AllFinite tells whether values hold neither inf nor NaN. It tests the exponent
// bits of every value with integer operations and no branch per value (vector code), so a pass
// over a 5352-value M4 command costs a few times a copy of it. AllFiniteBigEndian tests big-endian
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
// Refused send instants (SendInstantRefusals) come in two kinds, logged apart, the same in every
// unit. One too far ahead is wrong input (a corrupt or foreign time stamp): a RefusalCount, logged
// per decade at ERROR. One too far past is a late sample, which a busy host produces in runs (this
// process's threads held up, not a peer's fault): a common::RepeatingCondition, a WARN line when the
// run starts, at most one a minute while it lasts and an INFO line when it ends. The kind is that
// of the instant refused (SendInstantVerdict), not of the time stamp it was made from: with a send
// delay or offset above the bound, a stamp just past gives an instant too far ahead.
//
// Threads: AllFinite and the SendTimeBound checks are pure; a RefusalCount is counted by its unit's
// thread and may be read from any thread (relaxed atomic); SendInstantRefusals is counted by its
// unit's thread, its Total read from any thread. Read runs on the set-up thread.
// Hot path: no allocation, no lock, no log (SendInstantRefusals::Refuse and Admitted log only for
// a refused sample and at the end of a run of late ones).
#pragma once

#include "configng/configNode.hpp"
#include "hirlo/hirlo.hpp"
#include "skolt/repeatingCondition.hpp"
#include "vorn/common/decadeCount.hpp"

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace vorn::zarn {

namespace detail {

// Whether, for every value v, (bits(v) & mask) + add leaves the carry bit clear; mask and add are
// chosen so that the carry is set exactly when every bit of the mask is set (an exponent of all
// ones: inf or NaN). Integer and, add and or only, in blocks of a fixed length and a scalar tail,
// so that the compiler turns the blocks into vector code even under its cheapest cost model.
template <class Word, class Value>
bool NoneWithAllBits(const Value* values, std::size_t n, Word mask, Word add, Word carry) noexcept {
  static_assert(sizeof(Word) == sizeof(Value));
  constexpr std::size_t kBlock = 16;
  Word acc = 0;
  std::size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    Word block = 0;
    for (std::size_t k = 0; k < kBlock; ++k) {
      block |= static_cast<Word>((std::bit_cast<Word>(values[i + k]) & mask) + add);
    }
    acc |= block;
  }
  for (; i < n; ++i) acc |= static_cast<Word>((std::bit_cast<Word>(values[i]) & mask) + add);
  return (acc & carry) == 0;
}

}  // namespace detail

inline bool AllFinite(std::span<const float> values) noexcept {
  // The exponent bits 23..30 all set, plus one at bit 23, carry into bit 31.
  return detail::NoneWithAllBits(values.data(), values.size(), std::uint32_t{0x7f800000u}, std::uint32_t{0x00800000u},
                                 std::uint32_t{0x80000000u});
}

inline bool AllFinite(std::span<const double> values) noexcept {
  return detail::NoneWithAllBits(values.data(), values.size(), std::uint64_t{0x7ff0000000000000u},
                                 std::uint64_t{0x0010000000000000u}, std::uint64_t{0x8000000000000000u});
}

inline bool AllFinite(std::initializer_list<float> values) noexcept {
  return AllFinite(std::span<const float>(values.begin(), values.size()));
}
inline bool AllFinite(std::initializer_list<double> values) noexcept {
  return AllFinite(std::span<const double>(values.begin(), values.size()));
}

// Big-endian float32 words as they lie: on a little-endian host the exponent's bits are bits 0..6
// and 15 of the loaded word (0x807f); (w & 0x807f) + 0x7f81 reaches bit 16 only when all are set.
inline bool AllFiniteBigEndian(std::span<const std::uint32_t> words) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    return detail::NoneWithAllBits(words.data(), words.size(), std::uint32_t{0x0000807fu}, std::uint32_t{0x00007f81u},
                                   std::uint32_t{0x00010000u});
  } else {
    return detail::NoneWithAllBits(words.data(), words.size(), std::uint32_t{0x7f800000u}, std::uint32_t{0x00800000u},
                                   std::uint32_t{0x80000000u});
  }
}

// What a SendTimeBound made of a send instant: admitted (the instant), or refused as lying more
// than the bound ahead of now or past it. Reads like an optional of the instant.
class SendInstantVerdict {
 public:
  enum class Kind : std::uint8_t { kAdmitted, kAhead, kPast };

  static SendInstantVerdict Admitted(const hirlo::Hirlo::time_point& instant) noexcept {
    return SendInstantVerdict(Kind::kAdmitted, instant);
  }
  static SendInstantVerdict Refused(Kind kind) noexcept { return SendInstantVerdict(kind, {}); }

  Kind kind() const noexcept { return m_kind; }
  bool has_value() const noexcept { return m_kind == Kind::kAdmitted; }
  explicit operator bool() const noexcept { return has_value(); }
  // The admitted instant; the epoch for a refusal.
  const hirlo::Hirlo::time_point& operator*() const noexcept { return m_instant; }

 private:
  SendInstantVerdict(Kind kind, const hirlo::Hirlo::time_point& instant) noexcept : m_kind(kind), m_instant(instant) {}

  Kind m_kind;
  hirlo::Hirlo::time_point m_instant;
};

class SendTimeBound {
 public:
  static constexpr const char* kKey = "send_time_bound";
  static constexpr std::chrono::microseconds kLeast{5000};

  // The duration at "send_time_bound" (or at `key`, for a bound of another kind of time stamp) of
  // the unit's node, or the fallback when the key is absent. A bound of 0 or less is logged at ERROR
  // and refused with std::runtime_error "<unit>: <key> '<text>' must be above 0"; a text that is no
  // duration is logged at ERROR ("<unit>: <key>: <reason>") and raises the duration reader's error.
  static std::chrono::microseconds Read(const juv::configng::PykConfigInstanceNode& node, const std::string& unit,
                                        std::chrono::microseconds fallback, const char* key = kKey);
  // A unit's default: `intervals` times the interval, but never less than kLeast.
  static std::chrono::microseconds Default(std::chrono::microseconds interval, int intervals = 5) noexcept;

  explicit SendTimeBound(std::chrono::microseconds bound = kLeast) noexcept : m_bound(bound) {}
  std::chrono::microseconds Bound() const noexcept { return m_bound; }

  // base + offset, admitted when it lies no further than the bound from now, ahead or past;
  // otherwise refused as ahead or past by where base + offset lies (also when it would leave the
  // clock's range).
  SendInstantVerdict Admit(const hirlo::Hirlo::time_point& base, std::chrono::nanoseconds offset,
                           const hirlo::Hirlo::time_point& now) const noexcept;
  // The send instant CeilToNextInterval(t, interval, offset), admitted when it lies within the bound
  // of now, refused as ahead or past otherwise. t is looked at first, so that a corrupt time stamp
  // never reaches the grid's arithmetic: one that lies further from now than the grid can move it
  // (an interval and the offset) is refused at once, on the side where its instant would lie.
  SendInstantVerdict AdmitOnGrid(const hirlo::Hirlo::time_point& t, std::chrono::microseconds interval,
                                 std::chrono::microseconds offset, const hirlo::Hirlo::time_point& now) const noexcept;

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

struct SendInstantRefusals {
  RefusalCount ahead;               // send instant too far ahead: logged per decade
  common::RepeatingCondition late;  // too far past: a repeating condition

  std::uint64_t Total() const noexcept { return ahead.Total() + late.Total(); }

  // Counts the sample whose send instant the bound refused (verdict: kAhead or kPast) and logs it as
  // its kind asks; `detail` follows the kind in the line (", nothing sent to M4", " for <stream>"):
  //   ERROR "<unit>: refused the <what> sample_id = <id> stamped <stamp> (<s> s from now): its send
  //    instant lies more than send_time_bound = <us> us ahead<detail> (<n> refused so far)"  (per decade)
  //   WARN "... its send instant is more than send_time_bound = <us> us past<detail><repeat note>"  (the late run)
  // <s> is how far the stamp lies from now.
  void Refuse(const char* unit, const char* what, std::uint64_t sampleId, const hirlo::Hirlo::time_point& stamp,
              SendInstantVerdict verdict, const hirlo::Hirlo::time_point& now, std::chrono::microseconds bound,
              std::string_view detail = {});
  // A send instant within the bound: ends a run of late ones, logged at INFO as
  // "<unit>: <whats> come within send_time_bound of their send instant again (late: <end note>)".
  void Admitted(const char* unit, const char* whats);
};

}  // namespace vorn::zarn
