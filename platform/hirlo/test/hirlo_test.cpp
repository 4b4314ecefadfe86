#include "hirlo/hirlo.hpp"

#include "hirlo/testing.hpp"
#include "vorn/testing/testSupport.hpp"

#include "../src/kernelClock.hpp"
#include "../src/leapSeconds.hpp"

#include <gtest/gtest.h>

#include <sys/timex.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vorn_hirlo_test {
namespace {

using hirlo::Hirlo;
using hirlo::detail::TransportTimepoint;

namespace {
Hirlo::time_point Tp(std::int64_t ns) { return Hirlo::time_point(Hirlo::duration(ns)); }
std::int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

using namespace std::chrono_literals;

// The process's clock as the test found it at its end: the source found at start, the default table,
// no test step left; whatever this brings back is a step like any other.
struct ClockRestored {
  ~ClockRestored() {
    hirlo::testing::ResetClockSteps();
    hirlo::testing::ResetSource();
    Hirlo::LoadLeapTable(Hirlo::DefaultLeapTablePath());
    Hirlo::now();
  }
};

// A leap-seconds.list: the built-in table's entries (NTP seconds) with the given ones after them.
std::string LeapList(const std::vector<hirlo::detail::LeapEntry>& extra = {}, std::int64_t expiresUtc = 0,
                     std::size_t builtInEntries = SIZE_MAX) {
  constexpr std::int64_t kNtpToUnix = 2208988800;
  std::ostringstream text;
  text << "# a test's leap-second list\n";
  if (expiresUtc != 0) text << "#@\t" << expiresUtc + kNtpToUnix << "\n";
  const auto& builtIn = hirlo::detail::BuiltInLeapSeconds();
  for (std::size_t i = 0; i < builtIn.size() && i < builtInEntries; ++i) {
    text << builtIn[i].utcSeconds + kNtpToUnix << "\t" << builtIn[i].taiMinusUtc << "\t# entry " << i << "\n";
  }
  for (const auto& e : extra) text << e.utcSeconds + kNtpToUnix << "\t" << e.taiMinusUtc << "\n";
  return text.str();
}

std::string WriteFile(const std::filesystem::path& path, const std::string& text) {
  // Written beside and renamed over, as a package upgrade replaces the system's list.
  const std::filesystem::path next = path.string() + ".next";
  std::ofstream(next) << text;
  std::filesystem::rename(next, path);
  return path.string();
}

// Reads the clock until a step of a second or more after `after` is recorded, for up to the
// timeout; the steps of that size. Those of the host's own clock (a time daemon, a virtual machine's
// agent: milliseconds) are left out: the table's steps here are whole seconds.
std::vector<hirlo::TimeStep> WaitForStep(std::uint64_t after, std::chrono::milliseconds timeout) {
  std::vector<hirlo::TimeStep> steps;
  vorn::testing::WaitFor(
      [&] {
        Hirlo::now();
        steps = Hirlo::StepsAfter(after);
        std::erase_if(steps, [](const hirlo::TimeStep& s) { return std::chrono::abs(s.Size()) < 500ms; });
        return !steps.empty();
      },
      timeout);
  return steps;
}

}  // namespace

TEST(Hirlo, NowIsUtcPlusTheLeapSecondsInForce) {
  const std::int64_t before = RealtimeNs();
  const std::int64_t tai = Hirlo::now().time_since_epoch().count();
  const std::int64_t after = RealtimeNs();
  // Since 2017-01-01 TAI - UTC is 37 s; the kernel's CLOCK_TAI, when used, agrees with it.
  EXPECT_GE(tai, before + 37'000'000'000 - 2'000'000'000) << Hirlo::DescribeSource();
  EXPECT_LE(tai, after + 37'000'000'000 + 2'000'000'000) << Hirlo::DescribeSource();
  EXPECT_FALSE(Hirlo::DescribeSource().empty());
}

TEST(Hirlo, UtcConversionFollowsTheTable) {
  struct Case { std::int64_t utcSeconds; std::int64_t offset; };
  const Case cases[] = {{0, 0}, {63072000, 10}, {1483228799, 36}, {1483228800, 37}, {1800000000, 37}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utcSeconds);
    const std::int64_t utcNs = c.utcSeconds * 1'000'000'000 + 123;
    EXPECT_EQ(Hirlo::TaiMinusUtcSeconds(utcNs), c.offset);
    EXPECT_EQ(Hirlo::FromUtc(utcNs).time_since_epoch().count(), utcNs + c.offset * 1'000'000'000);
    EXPECT_EQ(Hirlo::ToUtc(Hirlo::FromUtc(utcNs)), utcNs);
  }
}

TEST(Hirlo, ParsesTheLeapSecondsListAndRejectsDisorder) {
  const auto table = hirlo::detail::ParseLeapSecondsList(
      "# comment\n#@ 3960057600\n2272060800 10 # 1 Jan 1972\n3692217600 37 # 1 Jan 2017\n");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].utcSeconds, 63072000);
  EXPECT_EQ(table[1].utcSeconds, 1483228800);
  EXPECT_EQ(table[1].taiMinusUtc, 37);
  EXPECT_TRUE(hirlo::detail::ParseLeapSecondsList("3692217600 37\n2272060800 10\n").empty());
  EXPECT_TRUE(hirlo::detail::ParseLeapSecondsList("# nothing\n").empty());
  EXPECT_EQ(hirlo::detail::BuiltInLeapSeconds().back().taiMinusUtc, 37);
}

TEST(Hirlo, PrintsATimePointAsItsTaiCalendarTimeToTheNanosecond) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000000 TAI"},
      {1'483'228'837'000'000'000, "2017-01-01T00:00:37.000000000 TAI"},
      {1'483'228'837'000'000'123, "2017-01-01T00:00:37.000000123 TAI"},
      {-1, "1969-12-31T23:59:59.999999999 TAI"},
      {-86'400'000'000'000, "1969-12-31T00:00:00.000000000 TAI"},
      // A record's time may be any count: the extremes print without overflow.
      {INT64_MAX, "2262-04-11T23:47:16.854775807 TAI"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192 TAI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(hirlo::ToString(Tp(c.ns)), c.text);
    std::ostringstream out;
    out << Tp(c.ns);
    EXPECT_EQ(out.str(), c.text);
  }
}

// A step of the clock hirlo reads (the realtime clock set, or CLOCK_TAI set), either way and of
// either source, is recorded once, with its size, as a new time base; a move below the tolerance is
// none. The readings after it carry the new base, and a time of the old base maps onto the same
// instant of the monotonic clock as its translation into the new one.
TEST(Hirlo, AStepOfTheClockEitherWayIsDetectedOnceWithItsSize) {
  ClockRestored restored;
  struct Case {
    Hirlo::Source source;
    std::chrono::nanoseconds shift;
    bool step;
  };
  const Case cases[] = {
      {Hirlo::Source::RealtimePlusLeapSeconds, -1s, true}, {Hirlo::Source::RealtimePlusLeapSeconds, 1s, true},
      {Hirlo::Source::RealtimePlusLeapSeconds, 5ms, true}, {Hirlo::Source::RealtimePlusLeapSeconds, -200us, false},
      {Hirlo::Source::KernelTai, -1s, true},               {Hirlo::Source::KernelTai, 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.source == Hirlo::Source::KernelTai ? "CLOCK_TAI" : "CLOCK_REALTIME")
                                      << " stepped by " << c.shift.count() << " ns");
    hirlo::testing::UseSource(c.source);
    Hirlo::now();  // a change of source moves the time too: a step of its own
    const hirlo::Reading before = Hirlo::Read();
    hirlo::testing::StepClock(c.shift);
    const std::int64_t monotonicBefore = MonotonicNs();
    const hirlo::Reading after = Hirlo::Read();
    const std::int64_t monotonicAfter = MonotonicNs();
    for (int i = 0; i < 1000; ++i) Hirlo::now();
    EXPECT_EQ(Hirlo::StepCount(), before.base.steps + (c.step ? 1 : 0)) << "one step, recorded once";
    const auto steps = Hirlo::StepsAfter(before.base.steps);
    if (!c.step) {
      EXPECT_TRUE(steps.empty());
      EXPECT_EQ(after.base, before.base);
      hirlo::testing::StepClock(-c.shift);
      continue;
    }
    ASSERT_EQ(steps.size(), 1u);
    const hirlo::TimeStep& step = steps.front();
    EXPECT_EQ(step.number, before.base.steps + 1);
    EXPECT_EQ(step.before, before.base);
    EXPECT_EQ(step.after, after.base);
    EXPECT_NEAR(static_cast<double>(step.Size().count()), static_cast<double>(c.shift.count()), 200e3)
        << "the size of the step, within the time between two readings of the clocks";
    EXPECT_EQ(step.taiMinusUtcAfter, step.taiMinusUtcBefore) << "the clock was set, not the table";
    EXPECT_EQ(after.now, step.at) << "the reading that found it";
    // The old base's time of the reading before, and its translation, are the same monotonic instant.
    const Hirlo::time_point translated = Hirlo::Translate(before.now, before.base, after.base);
    EXPECT_EQ(Hirlo::MonotonicAt(translated, after.base), Hirlo::MonotonicAt(before.now, before.base));
    // Judged against the monotonic clock read around that reading (not after the readings that
    // follow it, which a loaded host may stretch).
    const std::int64_t mapped = Hirlo::MonotonicAt(after.now, after.base);
    EXPECT_GE(mapped, monotonicBefore - 50'000'000) << "the new base maps the time onto the monotonic clock";
    EXPECT_LE(mapped, monotonicAfter + 50'000'000) << "the new base maps the time onto the monotonic clock";
    hirlo::testing::StepClock(-c.shift);
    Hirlo::now();
  }
}

// The realtime source's leap-second table under a running process: a negative leap second that
// the table lists steps TAI back by a second at its instant; a table corrected under the process
// (its file replaced) is read again by ReloadLeapTable, and a TAI - UTC that changes by it at the
// current instant steps TAI either way. Each is one step, with the table's offsets before and after.
TEST(Hirlo, ALeapSecondTableWhoseOffsetChangesUnderTheProcessIsAStep) {
  ClockRestored restored;
  hirlo::testing::UseSource(Hirlo::Source::RealtimePlusLeapSeconds);
  Hirlo::now();
  vorn::testing::TempDir dir;
  const std::filesystem::path file = dir.Path() / "leap-seconds.list";
  const std::int64_t nowUtc = RealtimeNs() / 1'000'000'000;
  const std::int64_t halfYearAgo = nowUtc - 183 * 86400;
  {
    SCOPED_TRACE("a negative leap second listed in the table, 2 s from now");
    const hirlo::LeapTableInfo loaded = Hirlo::LoadLeapTable(WriteFile(file, LeapList({{nowUtc + 2, 36}})));
    ASSERT_FALSE(loaded.builtIn) << loaded.warning;
    Hirlo::now();
    const std::uint64_t before = Hirlo::StepCount();
    const auto steps = WaitForStep(before, 5s);
    ASSERT_EQ(steps.size(), 1u) << "no step within 5 s of the table's negative leap second";
    EXPECT_NEAR(static_cast<double>(steps[0].Size().count()), -1e9, 200e3);
    EXPECT_EQ(steps[0].taiMinusUtcBefore, 37);
    EXPECT_EQ(steps[0].taiMinusUtcAfter, 36);
  }
  struct Case {
    const char* name;
    std::int64_t corrected;  // TAI - UTC since half a year ago in the corrected table
  };
  const Case cases[] = {{"corrected to one less", 36}, {"corrected to one more", 38}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hirlo::LoadLeapTable(WriteFile(file, LeapList()));
    Hirlo::now();
    const std::uint64_t before = Hirlo::StepCount();
    hirlo::LeapTableInfo reloaded;
    EXPECT_FALSE(Hirlo::ReloadLeapTable(reloaded)) << "the file has not changed";
    WriteFile(file, LeapList({{halfYearAgo, c.corrected}}));
    ASSERT_TRUE(Hirlo::ReloadLeapTable(reloaded)) << "the replaced file is read again";
    EXPECT_FALSE(reloaded.builtIn) << reloaded.warning;
    EXPECT_EQ(reloaded.lastTaiMinusUtc, c.corrected);
    const auto steps = WaitForStep(before, 1s);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NEAR(static_cast<double>(steps[0].Size().count()), (c.corrected - 37) * 1e9, 200e3);
    EXPECT_EQ(steps[0].taiMinusUtcBefore, 37);
    EXPECT_EQ(steps[0].taiMinusUtcAfter, c.corrected);
    EXPECT_EQ(Hirlo::TaiMinusUtcSeconds(RealtimeNs()), c.corrected) << "the conversions follow the table in use";
  }
}

// What a leap-second file makes of the table in use, on a given day: the file, or the built-in table
// when the file cannot be read, holds no table, ends before the built-in table or contradicts it;
// a warning naming the file for each fault, and for an expired table (which is still used).
TEST(Hirlo, JudgesALeapSecondFileAgainstTheBuiltInTable) {
  using hirlo::detail::JudgeLeapTable;
  const std::string path = "/etc/site/leap-seconds.list";
  const std::int64_t today = 1797379200;      // 2026-12-16
  const std::int64_t nextYear = 1830297600;   // 2028-01-01
  const std::int64_t june2012 = 1341100800;   // 2012-07-01, TAI - UTC = 35 s
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::int64_t now;
    bool builtIn;
    const char* line;     // Describe()
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {"good", LeapList({}, 1814140800), today, false,
       "leap-second table /etc/site/leap-seconds.list: last entry 2017-01-01 UTC (TAI - UTC = 37 s), expires 2027-06-28 "
       "UTC",
       ""},
      {"missing", std::nullopt, today, true,
       "leap-second table built in (/etc/site/leap-seconds.list: No such file or directory): last entry 2017-01-01 UTC "
       "(TAI - UTC = 37 s), expires 2027-06-28 UTC",
       ""},
      {"missing, past the built-in table's expiry", std::nullopt, nextYear, true,
       "leap-second table built in (/etc/site/leap-seconds.list: No such file or directory): last entry 2017-01-01 UTC "
       "(TAI - UTC = 37 s), expires 2027-06-28 UTC",
       "the built-in leap-second table expired on 2027-06-28 UTC: a leap second announced since is missing from it "
       "(install a current /etc/site/leap-seconds.list)"},
      {"cut at 2012", LeapList({}, 1814140800, 26), today, true,
       "leap-second table built in (/etc/site/leap-seconds.list: it ends before the built-in table): last entry "
       "2017-01-01 UTC (TAI - UTC = 37 s), expires 2027-06-28 UTC",
       "leap-second table /etc/site/leap-seconds.list ends at 2012-07-01 UTC (TAI - UTC = 35 s), before the built-in "
       "table's last entry 2017-01-01 UTC (TAI - UTC = 37 s): leap seconds are missing from it; the built-in table is "
       "used instead"},
      {"holding only 1972", LeapList({}, 1814140800, 1), today, true, nullptr,
       "leap-second table /etc/site/leap-seconds.list ends at 1972-01-01 UTC (TAI - UTC = 10 s), before the built-in "
       "table's last entry 2017-01-01 UTC (TAI - UTC = 37 s): leap seconds are missing from it; the built-in table is "
       "used instead"},
      {"expired", LeapList({}, 1735689600), today, false,
       "leap-second table /etc/site/leap-seconds.list: last entry 2017-01-01 UTC (TAI - UTC = 37 s), expires 2025-01-01 "
       "UTC",
       "leap-second table /etc/site/leap-seconds.list expired on 2025-01-01 UTC: a leap second announced since would be "
       "missing from it; it is used, install a current one"},
      {"without expiry", LeapList(), today, false,
       "leap-second table /etc/site/leap-seconds.list: last entry 2017-01-01 UTC (TAI - UTC = 37 s), no expiry given",
       ""},
      {"with a leap second to come", LeapList({{1830297600, 38}}, 1861920000), today, false,
       "leap-second table /etc/site/leap-seconds.list: last entry 2028-01-01 UTC (TAI - UTC = 38 s), expires 2029-01-01 "
       "UTC",
       ""},
      {"no table in it", std::string("# nothing but comments\n"), today, true, nullptr,
       "leap-second table /etc/site/leap-seconds.list holds no table (no entry, or entries out of order): the built-in "
       "table is used instead"},
      {"contradicting the built-in table",
       LeapList({{june2012 + 86400, 36}, {1435708800, 36}, {1483228800, 37}}, 1814140800, 26), today, true, nullptr,
       "leap-second table /etc/site/leap-seconds.list gives TAI - UTC = 36 s on 2012-07-02 UTC, the built-in table TAI - "
       "UTC = 35 s: the built-in table is used instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judged = JudgeLeapTable(path, c.text, "No such file or directory", c.now);
    EXPECT_EQ(judged.info.builtIn, c.builtIn);
    EXPECT_EQ(judged.info.file, path);
    if (c.line != nullptr) {
      EXPECT_EQ(judged.info.Describe(), c.line);
    }
    EXPECT_EQ(judged.info.warning, c.warning);
    EXPECT_EQ(judged.table.back().taiMinusUtc, judged.info.lastTaiMinusUtc);
    if (c.builtIn) {
      EXPECT_EQ(judged.table.size(), hirlo::detail::BuiltInLeapSeconds().size());
    }
  }
}

// The account a program logs at start: the source and the table in use, with the file's fault as a
// warning naming it; read from a file of the test's own, as HIRLO_LEAP_SECONDS_LIST would name it.
TEST(Hirlo, DescribesTheTimeSourceAndTheLeapSecondTableInUse) {
  ClockRestored restored;
  hirlo::testing::UseSource(Hirlo::Source::RealtimePlusLeapSeconds);
  vorn::testing::TempDir dir;
  const std::string good = WriteFile(dir.Path() / "good.list", LeapList({}, 4102444800));  // expires 2100
  const std::string cut = WriteFile(dir.Path() / "cut.list", LeapList({}, 4102444800, 26));
  // The realtime source's mode, as adjtimex answers on this host (ChoosesTheTimeSourceFromTheKernelsAnswer).
  const std::string source = Hirlo::DescribeSource();
  EXPECT_EQ(source.rfind("CLOCK_REALTIME + leap-second table; ", 0), 0u) << source;
  Hirlo::LoadLeapTable(good);
  auto account = Hirlo::DescribeTimeBase();
  EXPECT_EQ(account.line, "Time source: " + source + "; leap-second table " + good +
                              ": last entry 2017-01-01 UTC (TAI - UTC = 37 s), expires 2100-01-01 UTC");
  EXPECT_TRUE(account.warnings.empty());
  Hirlo::LoadLeapTable(cut);
  account = Hirlo::DescribeTimeBase();
  EXPECT_EQ(account.line, "Time source: " + source + "; leap-second table built in (" + cut +
                              ": it ends before the built-in table): last entry 2017-01-01 UTC (TAI - UTC = 37 s), "
                              "expires 2027-06-28 UTC");
  ASSERT_EQ(account.warnings.size(), 1u);
  EXPECT_NE(account.warnings[0].find("leap-second table " + cut + " ends at 2012-07-01 UTC"), std::string::npos)
      << account.warnings[0];
  EXPECT_EQ(Hirlo::TaiMinusUtcSeconds(RealtimeNs()), 37) << "the built-in table, not the cut one";
}

// How a process reads TAI, from the kernel's answer to adjtimex at its start: CLOCK_TAI where the
// kernel's TAI offset is set, else the realtime clock and the leap-second table, following the leap
// seconds the kernel inserts where adjtimex answers; the "Time source" line names the mode. The
// kernel's answers are the test's own (UseKernel), as a process's first reading would take them.
TEST(Hirlo, ChoosesTheTimeSourceFromTheKernelsAnswer) {
  ClockRestored restored;
  struct KernelUnused {
    ~KernelUnused() { hirlo::testing::UseKernel(nullptr); }
  } unused;
  using hirlo::detail::KernelClockState;
  struct Case {
    const char* name;
    KernelClockState kernel;
    Hirlo::Source source;
    const char* line;
  };
  constexpr auto kRealtime = Hirlo::Source::RealtimePlusLeapSeconds;
  const char* const kFollowed = "CLOCK_REALTIME + leap-second table; leap seconds the kernel inserts held continuous";
  const Case cases[] = {
      {"adjtimex refused", {.error = EPERM}, kRealtime,
       "CLOCK_REALTIME + leap-second table; adjtimex: Operation not permitted, so a leap second the kernel inserts "
       "steps TAI back and ahead"},
      {"no TAI offset set", {.state = TIME_OK}, kRealtime, kFollowed},
      {"no TAI offset set, a leap second announced", {.state = TIME_INS}, kRealtime, kFollowed},
      {"no TAI offset set, the clock not synchronised", {.state = TIME_ERROR}, kRealtime, kFollowed},
      {"the TAI offset set", {.state = TIME_OK, .tai = 37}, Hirlo::Source::KernelTai,
       "CLOCK_TAI (the kernel's TAI - UTC = 37 s)"},
      {"the TAI offset set, in the second inserted", {.state = TIME_OOP, .tai = 38}, Hirlo::Source::KernelTai,
       "CLOCK_TAI (the kernel's TAI - UTC = 38 s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hirlo::detail::KernelAnswers answers{.realtimeNs = RealtimeNs(), .taiNs = RealtimeNs() + 37'000'000'000,
                                         .monotonicNs = MonotonicNs(), .kernel = c.kernel};
    const hirlo::detail::Mode mode = hirlo::detail::ChooseMode(c.kernel);
    EXPECT_EQ(mode.source, c.source);
    EXPECT_EQ(hirlo::detail::DescribeMode(mode, c.kernel.tai), c.line);
    hirlo::testing::UseKernel(&answers);
    EXPECT_EQ(Hirlo::GetSource(), c.source);
    EXPECT_EQ(Hirlo::DescribeSource(), c.line);
    EXPECT_EQ(Hirlo::DescribeTimeBase().line.rfind(std::string("Time source: ") + c.line + "; leap-second table ", 0), 0u)
        << Hirlo::DescribeTimeBase().line;
  }
}

// A leap second inserted at midnight UTC (a table entry at L, 2027-01-01, beyond the built-in
// table's; the realtime clock repeats 23:59:59 as the kernel does, and reads a tick past midnight
// before it steps back), played out by the kernel's answers of the test's own, read at instants
// around it. Where the host knows the leap second, TAI runs on with the monotonic clock and no step
// is found: the kernel's TAI offset set (CLOCK_TAI), or the kernel announcing it (TIME_INS, then
// TIME_OOP during the repeated second). Where adjtimex does not answer, TAI from the realtime clock
// steps back a second and ahead again; a kernel that inserts none leaves the table's step ahead.
TEST(Hirlo, TaiRunsOnAcrossALeapSecondWhereTheHostKnowsIt) {
  ClockRestored restored;
  struct KernelUnused {
    ~KernelUnused() { hirlo::testing::UseKernel(nullptr); }
  } unused;
  vorn::testing::TempDir dir;
  constexpr std::int64_t kL = 1798761600;  // 2027-01-01T00:00:00 UTC
  constexpr std::int64_t kS = 1'000'000'000;
  const hirlo::LeapTableInfo loaded =
      Hirlo::LoadLeapTable(WriteFile(dir.Path() / "leap.list", LeapList({{kL, 38}}, 4102444800)));
  ASSERT_FALSE(loaded.builtIn) << loaded.warning;
  ASSERT_EQ(loaded.Describe(), "leap-second table " + loaded.file +
                                   ": last entry 2027-01-01 UTC (TAI - UTC = 38 s), expires 2100-01-01 UTC");

  // The instants read, in ms from 1.5 s before L (true time, the inserted second counted).
  const std::vector<std::int64_t> instants = {0, 500, 1000, 1499, 1500, 1502, 1504, 2000, 2499, 2500, 3000};
  constexpr std::int64_t kTickLag = 3;  // ms after L the realtime clock still reads on before it steps back
  const std::int64_t monotonic0 = MonotonicNs();
  // The realtime clock at instant t (ms): one second back from the tick after L when `inserts`.
  const auto realtime = [&](std::int64_t t, bool inserts) {
    const std::int64_t utc = (kL - 1) * kS + (t - 500) * 1'000'000;
    return inserts && t >= 1500 + kTickLag ? utc - kS : utc;
  };
  const auto trueTai = [&](std::int64_t t) { return (kL - 1 + 37) * kS + (t - 500) * 1'000'000; };
  struct Case {
    const char* name;
    std::function<hirlo::detail::KernelClockState(std::int64_t t)> kernel;
    bool inserts;
    std::function<std::int64_t(std::int64_t t, std::int64_t realtimeNs)> tai;  // what TAI reads
    std::vector<std::int64_t> steps;  // seconds
  };
  // adjtimex's answer when the kernel inserts the leap second: exact at its edge (the time one second
  // back and TIME_OOP from L on), TIME_WAIT once the repeated second is over.
  const auto announcing = [&](std::int64_t tai0) {
    return [&, tai0](std::int64_t t) {
      hirlo::detail::KernelClockState k;
      k.tai = tai0 == 0 ? 0 : tai0 + (t >= 1500 ? 1 : 0);
      k.state = t < 1500 ? TIME_INS : t < 2500 ? TIME_OOP : TIME_WAIT;
      k.realtimeNs = realtime(t, false) - (t >= 1500 ? kS : 0);
      return k;
    };
  };
  const auto byTable = [&](std::int64_t, std::int64_t realtimeNs) {
    return realtimeNs + (realtimeNs >= kL * kS ? 38 : 37) * kS;
  };
  const auto runsOn = [&](std::int64_t t, std::int64_t) { return trueTai(t); };
  const Case cases[] = {
      {"the kernel announces it (TIME_INS, TIME_OOP)", announcing(0), true, runsOn, {}},
      {"the kernel's TAI offset set (CLOCK_TAI)", announcing(37), true, runsOn, {}},
      {"adjtimex refused", [](std::int64_t) { return hirlo::detail::KernelClockState{.error = EPERM}; }, true, byTable,
       {1, -2, 1}},
      {"the kernel inserts none (TIME_OK)", [](std::int64_t) { return hirlo::detail::KernelClockState{}; }, false,
       byTable, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hirlo::detail::KernelAnswers answers;
    const auto at = [&](std::int64_t t) {
      answers.realtimeNs = realtime(t, c.inserts);
      answers.taiNs = trueTai(t);
      answers.monotonicNs = monotonic0 + t * 1'000'000;
      answers.kernel = c.kernel(t);
      if (answers.kernel.error == 0 && answers.kernel.state == TIME_OK) answers.kernel.realtimeNs = answers.realtimeNs;
    };
    at(instants.front());
    hirlo::testing::UseKernel(&answers);
    Hirlo::now();  // the source's change is a step of its own
    const std::uint64_t before = Hirlo::StepCount();
    for (const std::int64_t t : instants) {
      SCOPED_TRACE(::testing::Message() << "at " << t << " ms");
      at(t);
      EXPECT_EQ(Hirlo::now().time_since_epoch().count(), c.tai(t, answers.realtimeNs));
    }
    std::vector<std::int64_t> steps;
    for (const hirlo::TimeStep& step : Hirlo::StepsAfter(before)) steps.push_back(step.Size().count() / kS);
    EXPECT_EQ(steps, c.steps);
    hirlo::testing::UseKernel(nullptr);
  }
}

// The kernel inserts a leap second at midnight UTC only: it is asked around midnight alone (the
// second before, which it repeats, and the second after, whose first tick may come before it steps
// back), never on the rest of the day's readings.
TEST(Hirlo, TheKernelIsAskedAroundMidnightOnly) {
  constexpr std::int64_t kS = 1'000'000'000;
  constexpr std::int64_t kMidnight = 1798761600 * kS;
  struct Case {
    std::int64_t ns;
    bool near;
  };
  const Case cases[] = {{kMidnight - kS - 1, false}, {kMidnight - kS, true}, {kMidnight - 1, true},
                        {kMidnight, true},           {kMidnight + kS - 1, true}, {kMidnight + kS, false},
                        {kMidnight - 43200 * kS, false}, {-1, true}, {-kS - 1, false}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(hirlo::detail::NearMidnight(c.ns), c.near);
  }
}

TEST(TransportTimepoint, IsEightBigEndianBytesOfTaiNanoseconds) {
  struct Case { std::int64_t ns; unsigned char bytes[8]; };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0, 0, 0, 0, 0, 0, 0, 1}},
      {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {-1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    TransportTimepoint t;
    t = Tp(c.ns);
    EXPECT_EQ(std::memcmp(t.Bytes(), c.bytes, 8), 0);
    EXPECT_EQ(t.ToTimePoint(), Tp(c.ns));
    unsigned char wire[9] = {0xaa};
    t.ToBytes(wire + 1);  // unaligned
    EXPECT_EQ(TransportTimepoint::FromBytes(wire + 1), t);
    const Hirlo::time_point back = t;
    EXPECT_EQ(back, Tp(c.ns));
  }
  TransportTimepoint t(Tp(1'500'000'000));
  EXPECT_DOUBLE_EQ(t.ToDouble(), 1.5);
}

}  // namespace
}  // namespace vorn_hirlo_test
