#include "vornsup/telemTime.hpp"

#include "hirlo/hirlo.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>

namespace vorn::app {

namespace {

// TAI - UTC at the start of the leap-second count (1972-01-01): the utc_clock of the date library
// counts the seconds since 1970 with the leap seconds inserted since then.
constexpr std::chrono::seconds kTaiMinusUtcAt1972{10};

}  // namespace

std::int64_t TaiToUtcNanoseconds(std::int64_t tai) {
  using std::chrono::nanoseconds;
  const date::utc_time<nanoseconds> utc{nanoseconds(tai) - kTaiMinusUtcAt1972};
  return date::utc_clock::to_sys(utc).time_since_epoch().count();
}

juv::pesk::PykPeskDpQuality QualityOf(std::uint8_t valid) noexcept {
  return valid != 0 ? juv::pesk::PykPeskDpQuality::GOOD : juv::pesk::PykPeskDpQuality::BAD;
}

double SampleTime(std::int64_t tai) noexcept {
  return hirlo::detail::TransportTimepoint(hirlo::Hirlo::time_point(hirlo::Hirlo::duration(tai))).ToDouble();
}

std::string TaiText(std::int64_t tai) { return hirlo::ToString(hirlo::Hirlo::time_point(hirlo::Hirlo::duration(tai))); }

}  // namespace vorn::app
