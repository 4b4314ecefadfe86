/*
 * Parses the text of a leap-second list, decides whether it or the built-in table is to be used,
 * and looks offsets up in the result. JudgeLeapTable drives the rest: it parses the text, compares
 * the entries with the built-in ones and falls back to those with a reason, so its caller gets a
 * usable table whatever the file held. Entries are kept in Unix seconds and in ascending order,
 * which the lookup relies on.
 */
#include "leapSeconds.hpp"

#include <chrono>
#include <cstdio>
#include <sstream>

namespace hirlo::detail {

namespace {

constexpr std::int64_t kNtpToUnix = 2208988800;  // seconds from 1900-01-01 to 1970-01-01

}  // namespace

// One entry out of order, or a repeated instant, discards the whole list; an empty result
// therefore means either no entry or a bad order. Lines that do not start with two numbers are
// skipped. NTP second 3692217600 becomes Unix second 1483228800.
std::vector<LeapEntry> ParseLeapSecondsList(const std::string& text) {
  std::vector<LeapEntry> table;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::int64_t ntp = 0;
    std::int64_t offset = 0;
    if (!(fields >> ntp >> offset)) continue;
    if (!table.empty() && ntp - kNtpToUnix <= table.back().utcSeconds) return {};  // not ascending
    table.push_back({ntp - kNtpToUnix, offset});
  }
  return table;
}

// The expiry stands on a line starting with "#@", which the entry parser passes over as a comment.
// The first such line with a number counts; 0 means that no expiry was found.
std::int64_t ParseLeapSecondsExpiry(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#@", 0) != 0) continue;
    std::istringstream fields(line.substr(2));
    std::int64_t ntp = 0;
    if (fields >> ntp) return ntp - kNtpToUnix;
  }
  return 0;
}

// Built once at the first call and never changed, so the reference stays valid. The entries must
// stay ascending, and the last one decides which files count as too short.
const std::vector<LeapEntry>& BuiltInLeapSeconds() {
  static const std::vector<LeapEntry> table = {
      {63072000, 10},   {78796800, 11},   {94694400, 12},   {126230400, 13},  {157766400, 14},
      {189302400, 15},  {220924800, 16},  {252460800, 17},  {283996800, 18},  {315532800, 19},
      {362793600, 20},  {394329600, 21},  {425865600, 22},  {489024000, 23},  {567993600, 24},
      {631152000, 25},  {662688000, 26},  {709948800, 27},  {741484800, 28},  {773020800, 29},
      {820454400, 30},  {867715200, 31},  {915148800, 32},  {1136073600, 33}, {1230768000, 34},
      {1341100800, 35}, {1435708800, 36}, {1483228800, 37},
  };
  return table;
}

std::int64_t OffsetAt(const std::vector<LeapEntry>& table, std::int64_t utcSeconds) noexcept {
  // Searched from the newest entry back, so the first one not later than the time applies and
  // recent times end the search at once: 1483228800 gives 37, one second earlier gives 36. Times
  // before the first entry, and an empty table, give 0.
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (utcSeconds >= it->utcSeconds) return it->taiMinusUtc;
  }
  return 0;
}

std::string UtcDate(std::int64_t utcSeconds) {
  std::int64_t days = utcSeconds / 86400;
  // Division truncates toward zero, so -1 s would land on 1970-01-01 without this step; with it
  // the date is 1969-12-31.
  if (utcSeconds % 86400 < 0) --days;
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  char text[32];
  const int n = std::snprintf(text, sizeof(text), "%04d-%02u-%02u", static_cast<int>(date.year()),
                              static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return std::string(text, static_cast<std::size_t>(n));
}

namespace {

// The first instant both tables cover at which they give different offsets, if any.
std::optional<std::int64_t> FirstDisagreement(const std::vector<LeapEntry>& file, const std::vector<LeapEntry>& builtIn) {
  // Needs both tables non-empty. Offsets change only at entries, so comparing at the entries of
  // both tables is enough.
  const std::int64_t end = file.back().utcSeconds;
  for (const LeapEntry& e : builtIn) {
    if (e.utcSeconds > end) break;
    if (OffsetAt(file, e.utcSeconds) != e.taiMinusUtc) return e.utcSeconds;
  }
  // Catches an extra entry in the file whose offset is back in line by the next built-in entry,
  // which the loop above cannot see. Entries later than the built-in table's last are passed over:
  // a newer file may know more leap seconds.
  for (const LeapEntry& e : file) {
    if (e.utcSeconds < builtIn.front().utcSeconds || e.utcSeconds > builtIn.back().utcSeconds) continue;
    if (OffsetAt(builtIn, e.utcSeconds) != e.taiMinusUtc) return e.utcSeconds;
  }
  return std::nullopt;
}

std::string Offset(std::int64_t seconds) { return "TAI - UTC = " + std::to_string(seconds) + " s"; }

}  // namespace

JudgedTable JudgeLeapTable(const std::string& path, const std::optional<std::string>& text, const std::string& readError,
                           std::int64_t nowUtc) {
  const std::vector<LeapEntry>& builtIn = BuiltInLeapSeconds();
  JudgedTable judged;
  LeapTableInfo& info = judged.info;
  info.file = path;
  // Fills in every field for the fallback and returns the result, so each failed check below can
  // return at once. An expired built-in table adds its own warning after the given one, or stands
  // alone when that is empty.
  const auto useBuiltIn = [&](std::string why, std::string warning) {
    judged.table = builtIn;
    info.builtIn = true;
    info.whyBuiltIn = std::move(why);
    info.lastEntryUtc = builtIn.back().utcSeconds;
    info.lastTaiMinusUtc = builtIn.back().taiMinusUtc;
    info.expiresUtc = kBuiltInExpiryUtc;
    if (nowUtc >= kBuiltInExpiryUtc) {
      if (!warning.empty()) warning += "; ";
      warning += "the built-in leap-second table expired on " + UtcDate(kBuiltInExpiryUtc) +
                 " UTC: a leap second announced since is missing from it (install a current " + path + ")";
    }
    info.warning = std::move(warning);
    return judged;
  };
  // A file that cannot be read is no warning in itself; the reason only shows in whyBuiltIn.
  if (!text) return useBuiltIn(readError, "");
  std::vector<LeapEntry> table = ParseLeapSecondsList(*text);
  if (table.empty()) {
    return useBuiltIn("no table in it",
                      "leap-second table " + path +
                          " holds no table (no entry, or entries out of order): the built-in table is used instead");
  }
  const LeapEntry& last = table.back();
  const LeapEntry& builtInLast = builtIn.back();
  // Checked before the comparison, which looks no further than the file's last entry and would
  // accept a file that merely stops early.
  if (last.utcSeconds < builtInLast.utcSeconds) {
    return useBuiltIn("it ends before the built-in table",
                      "leap-second table " + path + " ends at " + UtcDate(last.utcSeconds) + " UTC (" +
                          Offset(last.taiMinusUtc) + "), before the built-in table's last entry " +
                          UtcDate(builtInLast.utcSeconds) + " UTC (" + Offset(builtInLast.taiMinusUtc) +
                          "): leap seconds are missing from it; the built-in table is used instead");
  }
  if (const auto at = FirstDisagreement(table, builtIn)) {
    return useBuiltIn("it contradicts the built-in table",
                      "leap-second table " + path + " gives " + Offset(OffsetAt(table, *at)) + " on " + UtcDate(*at) +
                          " UTC, the built-in table " + Offset(OffsetAt(builtIn, *at)) +
                          ": the built-in table is used instead");
  }
  judged.table = std::move(table);
  // The move hands over the vector's storage, so last still refers to its entry here.
  info.lastEntryUtc = last.utcSeconds;
  info.lastTaiMinusUtc = last.taiMinusUtc;
  info.expiresUtc = ParseLeapSecondsExpiry(*text);
  // An expired file stays in use, with a warning only, since its entries remain right for the
  // past. An expiry of 0 never warns.
  if (info.expiresUtc != 0 && nowUtc >= info.expiresUtc) {
    info.warning = "leap-second table " + path + " expired on " + UtcDate(info.expiresUtc) +
                   " UTC: a leap second announced since would be missing from it; it is used, install a current one";
  }
  return judged;
}

}  // namespace hirlo::detail

namespace hirlo {

std::string LeapTableInfo::Describe() const {
  std::string text = builtIn ? "leap-second table built in (" + file + ": " + whyBuiltIn + ")"
                             : "leap-second table " + file;
  text += ": last entry " + detail::UtcDate(lastEntryUtc) + " UTC (TAI - UTC = " + std::to_string(lastTaiMinusUtc) +
          " s), ";
  text += expiresUtc != 0 ? "expires " + detail::UtcDate(expiresUtc) + " UTC" : std::string("no expiry given");
  return text;
}

}  // namespace hirlo
