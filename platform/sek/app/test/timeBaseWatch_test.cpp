// The programs' watch over their TAI clock: the time source and the leap-second table logged at
// start (the table's fault as a WARN naming its file), each step of the clock logged once with its
// size and offsets under the repeating-condition rule, whether a look by hand or the watch's own
// thread finds it, and a changed table file read again. The clock is stepped in this process only
// (hirlo/testing.hpp), the tables are files of the test's own.
#include "sek/timeBaseWatch.hpp"

#include "hirlo/hirlo.hpp"
#include "hirlo/testing.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>
#include <log4cplus/logger.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vorn_timeBaseWatch_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::common::kInfoLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;

constexpr std::int64_t kNtpToUnix = 2208988800;

// The built-in table's entries as a leap-seconds.list, cut after `entries` of them, with an entry
// half a year ago of the given TAI - UTC when it is not 0, expiring in 2100.
std::string LeapList(std::size_t entries = 28, std::int64_t halfYearAgo = 0) {
  static const std::int64_t kEntries[][2] = {
      {63072000, 10},   {78796800, 11},   {94694400, 12},   {126230400, 13},  {157766400, 14},
      {189302400, 15},  {220924800, 16},  {252460800, 17},  {283996800, 18},  {315532800, 19},
      {362793600, 20},  {394329600, 21},  {425865600, 22},  {489024000, 23},  {567993600, 24},
      {631152000, 25},  {662688000, 26},  {709948800, 27},  {741484800, 28},  {773020800, 29},
      {820454400, 30},  {867715200, 31},  {915148800, 32},  {1136073600, 33}, {1230768000, 34},
      {1341100800, 35}, {1435708800, 36}, {1483228800, 37},
  };
  std::string text = "#@\t" + std::to_string(4102444800 + kNtpToUnix) + "\n";
  for (std::size_t i = 0; i < entries; ++i) {
    text += std::to_string(kEntries[i][0] + kNtpToUnix) + "\t" + std::to_string(kEntries[i][1]) + "\n";
  }
  if (halfYearAgo != 0) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t at = std::chrono::duration_cast<std::chrono::seconds>(now).count() - 183 * 86400;
    text += std::to_string(at + kNtpToUnix) + "\t" + std::to_string(halfYearAgo) + "\n";
  }
  return text;
}

// The number of step lines whose size lies within a millisecond (the step tolerance) of `seconds`:
// a step is measured from TAI and CLOCK_MONOTONIC read one after the other, so a thread that loses
// its CPU between the two readings measures it some microseconds off what the test stepped.
std::size_t StepsNear(const LogCapture& log, double seconds) {
  static constexpr std::string_view kLead = "The TAI clock stepped by ";
  std::size_t near = 0;
  for (const auto& r : log.Records()) {
    if (r.level != kWarnLevel || r.message.rfind(kLead, 0) != 0) continue;
    const double size = std::strtod(r.message.c_str() + kLead.size(), nullptr);
    if (std::abs(size - seconds) < 0.001) ++near;
  }
  return near;
}

std::string Write(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path next = path.string() + ".next";
  std::ofstream(next) << text;
  std::filesystem::rename(next, path);  // as a package upgrade replaces the list
  return path.string();
}

// The realtime source on a table of the test's own; the process's clock as found, at the end.
class TimeBaseWatchTest : public ::testing::Test {
 protected:
  TimeBaseWatchTest() {
    hirlo::testing::UseSource(Hirlo::Source::RealtimePlusLeapSeconds);
    m_table = Write(m_dir.Path() / "leap-seconds.list", LeapList());
    Hirlo::LoadLeapTable(m_table);
    Hirlo::now();
  }
  ~TimeBaseWatchTest() override {
    hirlo::testing::ResetClockSteps();
    hirlo::testing::ResetSource();
    Hirlo::LoadLeapTable(Hirlo::DefaultLeapTablePath());
    Hirlo::now();
  }
  // A watch without thread, whose steps start from those already found.
  static sek::TimeBaseWatch::Options ByHand(std::chrono::milliseconds quiet = 10s) {
    sek::TimeBaseWatch::Options options;
    options.thread = false;
    options.quiet = quiet;
    return options;
  }

  log4cplus::Logger m_logger = log4cplus::Logger::getInstance("timebasetest");
  vorn::testing::TempDir m_dir;
  std::string m_table;
};

TEST_F(TimeBaseWatchTest, LogsTheTimeSourceAndTheTableAtStartWithTheTablesFaultAsAWarning) {
  struct Case {
    const char* name;
    std::string text;  // empty: no file
    const char* line;
    const char* warning;  // nullptr: none
  };
  const Case cases[] = {
      {"good", LeapList(), "leap-second table {}: last entry 2017-01-01 UTC (TAI - UTC = 37 s), expires 2100-01-01 UTC",
       nullptr},
      {"missing", "",
       "leap-second table built in ({}: No such file or directory): last entry 2017-01-01 UTC (TAI - UTC = 37 s), "
       "expires 2027-06-28 UTC",
       nullptr},
      {"cut at 2012", LeapList(26),
       "leap-second table built in ({}: it ends before the built-in table): last entry 2017-01-01 UTC", "{} ends at "
       "2012-07-01 UTC (TAI - UTC = 35 s), before the built-in table's last entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = (m_dir.Path() / (std::string(c.name) + ".list")).string();
    if (!c.text.empty()) Write(file, c.text);
    Hirlo::LoadLeapTable(file);
    LogCapture log;
    sek::TimeBaseWatch watch(m_logger, ByHand());
    const auto with = [&](const char* text) {
      std::string s = text;
      s.replace(s.find("{}"), 2, file);
      return s;
    };
    EXPECT_EQ(log.Count(kInfoLevel, "Time source: CLOCK_REALTIME + leap-second table; "), 1u) << log.Dump();
    EXPECT_EQ(log.Count(kInfoLevel, with(c.line)), 1u) << log.Dump();
    if (c.warning == nullptr) {
      EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u) << log.Dump();
    } else {
      EXPECT_EQ(log.CountAtLevel(kWarnLevel), 1u) << log.Dump();
      EXPECT_EQ(log.Count(kWarnLevel, with(c.warning)), 1u) << log.Dump();
    }
  }
}

// A step back and a step ahead within the minute: the first is logged with its size and offsets,
// the second counted (the repeating-condition rule), and a look without steps ends the spell.
TEST_F(TimeBaseWatchTest, LogsEachStepOnceWithItsSizeUnderTheRepeatingConditionRule) {
  LogCapture log;
  sek::TimeBaseWatch watch(m_logger, ByHand(0s));
  watch.Look();
  const std::uint64_t before = watch.StepsSeen();
  hirlo::testing::StepClock(-1s);
  watch.Look();
  watch.Look();
  EXPECT_EQ(watch.StepsSeen(), before + 1);
  EXPECT_EQ(log.Count(kWarnLevel, "The TAI clock stepped by "), 1u) << log.Dump();
  EXPECT_EQ(StepsNear(log, -1.0), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "): TAI - UTC 37 s before, 37 s after; TAI - CLOCK_MONOTONIC "), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(kInfoLevel, "The TAI clock runs without steps again (steps: seen no more since the line "))
      << "a look without steps ends the spell (quiet time 0)\n"
      << log.Dump();
  log.Clear();
  hirlo::testing::StepClock(1s);
  watch.Look();
  EXPECT_EQ(watch.StepsSeen(), before + 2);
  EXPECT_EQ(log.Count(kWarnLevel, "The TAI clock stepped by "), 0u)
      << "a step within a minute of the line before is counted, not written\n"
      << log.Dump();
}

// No look by hand: the watch's own thread reads the clock, so it finds a step in a process that
// reads it nowhere else.
TEST_F(TimeBaseWatchTest, ItsThreadFindsAndLogsAStepWithinItsPeriod) {
  LogCapture log;
  sek::TimeBaseWatch::Options options;
  options.period = 10ms;
  sek::TimeBaseWatch watch(m_logger, options);
  hirlo::testing::StepClock(2s);
  EXPECT_TRUE(log.WaitFor(kWarnLevel, "The TAI clock stepped by +", 2s))
      << "the watch's thread did not log the step within 2 s\n"
      << log.Dump();
  EXPECT_EQ(StepsNear(log, 2.0), 1u) << log.Dump();
  EXPECT_EQ(watch.StepsSeen(), 1u);
}

// The table's file replaced under the program: read again at the next look at it, logged, and its
// TAI - UTC that changed at this instant reported as a step in the same look; a file that ends
// before the built-in table is refused with a warning, as at start.
TEST_F(TimeBaseWatchTest, ReadsAChangedTableFileAgainAndReportsTheStepItMakes) {
  LogCapture log;
  sek::TimeBaseWatch watch(m_logger, ByHand());
  watch.Look(true);
  EXPECT_FALSE(log.Contains(kInfoLevel, "Leap-second table read again")) << "the file has not changed";
  Write(m_table, LeapList(28, 36));
  watch.Look(true);
  EXPECT_EQ(log.Count(kInfoLevel, "Leap-second table read again: leap-second table " + m_table + ": last entry "), 1u)
      << log.Dump();
  EXPECT_EQ(StepsNear(log, -1.0), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "TAI - UTC 37 s before, 36 s after"), 1u) << log.Dump();
  Write(m_table, LeapList(1));
  watch.Look(true);
  EXPECT_EQ(log.Count(kInfoLevel, "Leap-second table read again: leap-second table built in (" + m_table), 1u)
      << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "leap-second table " + m_table + " ends at 1972-01-01 UTC"), 1u) << log.Dump();
  EXPECT_EQ(Hirlo::TaiMinusUtcSeconds(Hirlo::ToUtc(Hirlo::now())), 37) << "the built-in table";
}

}  // namespace
}  // namespace vorn_timeBaseWatch_test
