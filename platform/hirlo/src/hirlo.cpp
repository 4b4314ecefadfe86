#include "hirlo/hirlo.hpp"

#include "leapSeconds.hpp"

#include <sys/timex.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <vector>

namespace hirlo {
namespace {

constexpr const char* kLeapFile = "/usr/share/zoneinfo/leap-seconds.list";

struct ClockState {
  Hirlo::Source source = Hirlo::Source::RealtimePlusLeapSeconds;
  std::vector<detail::LeapEntry> table;
  std::string tableOrigin;
};

const ClockState& State() {
  static const ClockState state = [] {
    ClockState s;
    struct timex tx {};
    if (adjtimex(&tx) != -1 && tx.tai > 0) {
      s.source = Hirlo::Source::KernelTai;
    }
    std::ifstream in(kLeapFile);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      s.table = detail::ParseLeapSecondsList(text.str());
    }
    if (s.table.empty()) {
      s.table = detail::BuiltInLeapSeconds();
      s.tableOrigin = "built-in table";
    } else {
      s.tableOrigin = kLeapFile;
    }
    return s;
  }();
  return state;
}

// The newest entry is almost always the one in force, so the table is searched from its end.
std::int64_t OffsetAt(const std::vector<detail::LeapEntry>& table, std::int64_t utcSeconds) noexcept {
  for (auto it = table.rbegin(); it != table.rend(); ++it) {
    if (utcSeconds >= it->utcSeconds) return it->taiMinusUtc;
  }
  return 0;
}

}  // namespace

Hirlo::time_point Hirlo::now() noexcept {
  static const Source source = State().source;
  timespec ts{};
  if (source == Source::KernelTai) {
    clock_gettime(CLOCK_TAI, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec));
  }
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::int64_t offset = OffsetAt(State().table, ts.tv_sec);
  return time_point(duration((std::int64_t{ts.tv_sec} + offset) * 1000000000 + ts.tv_nsec));
}

Hirlo::Source Hirlo::GetSource() noexcept { return State().source; }

std::string Hirlo::DescribeSource() {
  const auto& s = State();
  if (s.source == Source::KernelTai) return "CLOCK_TAI";
  return "CLOCK_REALTIME + leap-second table (" + s.tableOrigin + ")";
}

std::int64_t Hirlo::TaiMinusUtcSeconds(std::int64_t utcNanoseconds) noexcept {
  std::int64_t sec = utcNanoseconds / 1000000000;
  if (utcNanoseconds < 0 && utcNanoseconds % 1000000000 != 0) --sec;
  return OffsetAt(State().table, sec);
}

Hirlo::time_point Hirlo::FromUtc(std::int64_t utcNanoseconds) noexcept {
  return time_point(duration(utcNanoseconds + TaiMinusUtcSeconds(utcNanoseconds) * 1000000000));
}

std::int64_t Hirlo::ToUtc(time_point tai) noexcept {
  const std::int64_t t = tai.time_since_epoch().count();
  // The offset is looked up at the UTC instant; try the offset at t first, then one less.
  std::int64_t utc = t - TaiMinusUtcSeconds(t) * 1000000000;
  if (TaiMinusUtcSeconds(utc) * 1000000000 + utc != t) {
    utc = t - TaiMinusUtcSeconds(utc) * 1000000000;
  }
  return utc;
}

}  // namespace hirlo

namespace hirlo {

std::string ToString(Hirlo::time_point t) {
  // Whole seconds and days by floor division, so that every int64 count (a record's time may be
  // anything) stays in range and times before the epoch count back from it.
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t seconds = ns / 1000000000;
  std::int64_t fraction = ns % 1000000000;
  if (fraction < 0) {
    --seconds;
    fraction += 1000000000;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t inDay = seconds % 86400;
  if (inDay < 0) {
    --days;
    inDay += 86400;
  }
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(days))};
  char text[64];
  const int n = std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02lld:%02lld:%02lld.%09lld TAI",
                              static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                              static_cast<unsigned>(date.day()), static_cast<long long>(inDay / 3600),
                              static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60),
                              static_cast<long long>(fraction));
  return std::string(text, static_cast<std::size_t>(n));
}

std::ostream& operator<<(std::ostream& out, Hirlo::time_point t) { return out << ToString(t); }

}  // namespace hirlo
