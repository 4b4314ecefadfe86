// Time stamps and qualities of the telemetry objects' online-database writes.
//
// A record's time is TAI nanoseconds since 1970-01-01 (the hirlo clock); the online database takes
// UTC nanoseconds since 1970-01-01. The conversion takes the leap seconds of the time-zone database
// (date::get_tzdb, the system's tzdata): UTC = date::utc_clock::to_sys(record time - 10 s), so a
// time inside an inserted leap second becomes the last nanosecond before the following second.
//
// Threads: every function from any thread; the first call loads the time-zone database (a missing
// database throws std::runtime_error from the date library).
#pragma once

#include "pesk/pykPesk.hpp"

#include <cstdint>
#include <string>

namespace vorn::app {

// The UTC time of a TAI record time, in nanoseconds (unchanged sign: a record time of 0 gives
// -10 s).
std::int64_t TaiToUtcNanoseconds(std::int64_t tai);

// GOOD (0) when the record's valid flag is set, else BAD (2).
juv::pesk::PykPeskDpQuality QualityOf(std::uint8_t valid) noexcept;

// The time value of a publish/subscribe sample: seconds since the TAI epoch, through the clock's
// transport form.
double SampleTime(std::int64_t tai) noexcept;

// A record's TAI time for log lines, as the clock prints a time point (hirlo::ToString):
// "2017-01-01T00:00:37.000000000 TAI".
std::string TaiText(std::int64_t tai);

}  // namespace vorn::app
