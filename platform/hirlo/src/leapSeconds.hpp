// The TAI-UTC table behind the realtime clock source: the IERS/NTP "leap-seconds.list" format, the
// table built into the library, and the judgement of a file against it.
#pragma once

#include "hirlo/hirlo.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hirlo::detail {

struct LeapEntry {
  std::int64_t utcSeconds;  // Unix time from which the offset holds
  std::int64_t taiMinusUtc;
};

// Parses the IERS/NTP "leap-seconds.list" format: lines "<NTP seconds> <TAI-UTC>", '#' comments.
// Returns an empty table when the text holds no entry or its entries are not in ascending order.
std::vector<LeapEntry> ParseLeapSecondsList(const std::string& text);
// The expiry of the list ("#@ <NTP seconds>") as Unix seconds; 0 when the text gives none.
std::int64_t ParseLeapSecondsExpiry(const std::string& text);
// The table built into the library (1972-01-01 to 2017-01-01) and the expiry of the list it was
// taken from (2027-06-28).
const std::vector<LeapEntry>& BuiltInLeapSeconds();
inline constexpr std::int64_t kBuiltInExpiryUtc = 1814140800;

// TAI - UTC at a UTC second by the table (0 before its first entry); the newest entry first.
std::int64_t OffsetAt(const std::vector<LeapEntry>& table, std::int64_t utcSeconds) noexcept;

// What a file makes of the table in use: the file's table, or the built-in one (docs/tai-clock.md).
struct JudgedTable {
  std::vector<LeapEntry> table;
  LeapTableInfo info;
};
// Judges the text read from path (nullopt: the file could not be read, for the reason given) at the
// UTC time nowUtc (Unix seconds).
JudgedTable JudgeLeapTable(const std::string& path, const std::optional<std::string>& text, const std::string& readError,
                           std::int64_t nowUtc);

// "2017-01-01" of a UTC time (Unix seconds).
std::string UtcDate(std::int64_t utcSeconds);

}  // namespace hirlo::detail
