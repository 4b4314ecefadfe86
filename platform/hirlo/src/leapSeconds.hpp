// The TAI-UTC table behind the realtime clock source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hirlo::detail {

struct LeapEntry {
  std::int64_t utcSeconds;  // Unix time from which the offset holds
  std::int64_t taiMinusUtc;
};

// Parses the IERS/NTP "leap-seconds.list" format: lines "<NTP seconds> <TAI-UTC>", '#' comments.
// Returns an empty table when the text holds no entry.
std::vector<LeapEntry> ParseLeapSecondsList(const std::string& text);
// The table built into the library (1972-01-01 to 2017-01-01).
const std::vector<LeapEntry>& BuiltInLeapSeconds();

}  // namespace hirlo::detail
