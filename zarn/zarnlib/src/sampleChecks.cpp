/*
 * Decides whether a sample's send instant lies close enough to the present to be used, and logs
 * the refusals without a line for every sample. A bound read from the configuration, or derived
 * from the sending interval, limits the distance from now in both directions. Admit checks an
 * instant directly, AdmitOnGrid first rounds a stamp to the sending grid, and both return a
 * verdict holding either the instant or the kind of refusal. Refuse then reports that verdict, and
 * Admitted closes a run of late samples once they are on time again.
 */
#include "zarnlib/sampleChecks.hpp"

#include "endpointKeys.hpp"
#include "skolt/logger.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::zarn {

namespace {

using Wide = __int128;

// Widened to 128 bits so that adding and subtracting 64-bit times cannot overflow, even for a
// stamp at the end of the clock's range.
Wide WideNs(const hirlo::Hirlo::time_point& t) noexcept { return t.time_since_epoch().count(); }

}  // namespace

std::chrono::microseconds SendTimeBound::Read(const juv::configng::PykConfigInstanceNode& node, const std::string& unit,
                                              std::chrono::microseconds fallback, const char* key) {
  // The fallback is returned as it is; the check for a value above 0 applies only to a configured
  // bound.
  if (!node.Has(key)) return fallback;
  std::chrono::microseconds bound{0};
  try {
    bound = GetTimeDurationParam<std::chrono::microseconds>(node, key);
  } catch (const std::exception& e) {
    VORN_LOG_ERROR("{}: {}: {}", unit, key, e.what());
    throw;
  }
  if (bound.count() <= 0) {
    detail::FailConfiguration(fmt::format("{}: {} '{}' must be above 0", unit, key, node[key].As<std::string>()));
  }
  return bound;
}

// Scales the bound with the sending pace but never below kLeast: 4 intervals of 500 us give 2000
// us, or kLeast if that is longer.
std::chrono::microseconds SendTimeBound::Default(std::chrono::microseconds interval, int intervals) noexcept {
  return std::max(kLeast, interval * intervals);
}

SendInstantVerdict SendTimeBound::Admit(const hirlo::Hirlo::time_point& base, std::chrono::nanoseconds offset,
                                        const hirlo::Hirlo::time_point& now) const noexcept {
  // Compared as a distance from now, with both limits inclusive. With a bound of 1000 us, a base
  // 900 us ahead and an offset of 200 us give 1,100,000 ns, above 1,000,000, so the verdict is
  // kAhead; an offset of 100 us would just be admitted.
  const Wide fromNow = WideNs(base) + offset.count() - WideNs(now);
  const Wide bound = std::chrono::nanoseconds(m_bound).count();
  if (fromNow > bound) return SendInstantVerdict::Refused(SendInstantVerdict::Kind::kAhead);
  if (fromNow < -bound) return SendInstantVerdict::Refused(SendInstantVerdict::Kind::kPast);
  // Within the bound of a time point that the clock gave: inside the clock's range.
  return SendInstantVerdict::Admitted(
      hirlo::Hirlo::time_point(hirlo::Hirlo::duration(static_cast<std::int64_t>(WideNs(now) + fromNow))));
}

SendInstantVerdict SendTimeBound::AdmitOnGrid(const hirlo::Hirlo::time_point& t, std::chrono::microseconds interval,
                                              std::chrono::microseconds offset,
                                              const hirlo::Hirlo::time_point& now) const noexcept {
  // The grid moves t by at most one interval (and a microsecond of rounding) plus the offset: beyond
  // that reach, t and its instant lie on the same side of now, further than the bound.
  const Wide reach = std::chrono::nanoseconds(m_bound + std::chrono::abs(interval) + std::chrono::abs(offset) +
                                              std::chrono::microseconds(1))
                         .count();
  const Wide fromNow = WideNs(t) - WideNs(now);
  if (fromNow > reach) return SendInstantVerdict::Refused(SendInstantVerdict::Kind::kAhead);
  if (fromNow < -reach) return SendInstantVerdict::Refused(SendInstantVerdict::Kind::kPast);
  return Admit(CeilToNextInterval(t, interval, offset), std::chrono::nanoseconds(0), now);
}

double SendTimeBound::SecondsFromNow(const hirlo::Hirlo::time_point& t, const hirlo::Hirlo::time_point& now) noexcept {
  // Subtracted as integers first: nanoseconds since the epoch exceed the 53 bits a double holds
  // exactly, their difference normally does not. Negative means past.
  return static_cast<double>(WideNs(t) - WideNs(now)) * 1e-9;
}

void SendInstantRefusals::Refuse(const char* unit, const char* what, std::uint64_t sampleId,
                                  const hirlo::Hirlo::time_point& stamp, SendInstantVerdict verdict,
                                  const hirlo::Hirlo::time_point& now, std::chrono::microseconds bound,
                                  std::string_view detail) {
  if (verdict.kind() == SendInstantVerdict::Kind::kAhead) {
    // Count decides whether this refusal gets a line; the total in the text accounts for those
    // that got none.
    if (!ahead.Count()) return;
    VORN_LOG_ERROR("{}: refused the {} sample_id = {} stamped {} ({:.6f} s from now): its send instant lies more than "
                   "{} = {} us ahead{} ({} refused so far)",
                   unit, what, sampleId, GetTaiTimeString(stamp), SendTimeBound::SecondsFromNow(stamp, now),
                   SendTimeBound::kKey, bound.count(), detail, ahead.Total());
  } else if (const auto r = late.Seen(); r.line != common::RepeatingCondition::Line::kNone) {
    // A late sample is this process held up (a stall upstream or of the unit), not wrong input.
    VORN_LOG_WARN("{}: refused the {} sample_id = {} stamped {} ({:.6f} s from now): its send instant is more than "
                  "{} = {} us past{}{}",
                  unit, what, sampleId, GetTaiTimeString(stamp), SendTimeBound::SecondsFromNow(stamp, now),
                  SendTimeBound::kKey, bound.count(), detail, common::RepeatNote(r));
  }
}

void SendInstantRefusals::Admitted(const char* unit, const char* whats) {
  // Call this for admitted samples: it is what ends a late run. Refusals for being ahead have no
  // such end.
  if (const auto r = late.Cleared(); r.line == common::RepeatingCondition::Line::kEnded) {
    VORN_LOG_INFO("{}: {} come within {} of their send instant again (late: {})", unit, whats, SendTimeBound::kKey,
                  common::EndNote(r));
  }
}

}  // namespace vorn::zarn
