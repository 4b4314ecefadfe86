// The shipped run, as scripts/run starts it: vornsup on its shipped configuration, its Enable
// launching zarn (found in PATH) on the shipped example configuration, every peer absent. For a
// minute after start-up both programs stay quiet: a condition that repeats every cycle (M4 does not
// answer, a cycle ends late on a busy host) was logged when it started and comes back at most once a
// minute; nothing warns about the shipped configuration itself; every line has the one layout of
// the log properties, and every time of day in a message says its scale.
//
// The programs use the shipped fixed ports and the bare shared-memory names: the test holds the
// ctest lock "shm_bare_topics" and runs alone, like the other system tests.
#include "supervisorTestSupport.hpp"

#include "stdif/stdCmds.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/wyv.hpp"
#include "zarnif/zarnCmds.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_quietRun_test {
namespace {

using namespace std::chrono_literals;

// The shipped endpoints (supervisor/config/vornsup/config.yaml, config/zarn/config.yaml).
constexpr const char* kVornsup = "hmq.rr://127.0.0.1:14001/vornsup/";
constexpr const char* kZarn = "hmq.rr://127.0.0.1:14002/";

// How long the run is watched after start-up, and how many lines the two programs may write in it:
// eleven repeating conditions can come in the shipped run (M4 absent, late M4 commands, the two
// field-stabilization bridges' stalls on a busy host, the late samples the M5, MS and PFS outputs
// refuse after such a stall, the instants those three miss when the host holds their thread past
// the bridge's next hand-on, and the commands the M4 output misses when the host holds its thread
// past the AO tasks' next command), each at most two lines a minute (its minute line, or the end of
// a spell and the start of the next). The AO output's missed commands cannot come: no instrument
// sends any. Every line once a second would be 120.
constexpr auto kWatched = 60s;
constexpr std::size_t kQuietLines = 22;
// Start-up: Init, Enable (zarn launched, its threads started against their common deadline) and the
// first cycles, whose start may stall on a busy host.
constexpr auto kStartUp = 5s;

// The standard-output lines the programs write outside their logs, as the supervisor's telemetry
// reader and switch blocks give them.
bool IsOwnStdoutLine(const std::string& line) {
  return line.rfind("Performance Control Telemetry Publish Time: ", 0) == 0 || line.rfind("Updating switch ", 0) == 0;
}

// What may be logged at WARN or ERROR in the shipped run: the peers' absence and a busy host's late
// cycles and samples (repeating conditions), the notices the supervisor gives for each command path that the
// shipped configuration simulates, and what a slow host or the sanitizer builds bring: a service
// slow to answer its first status request, memory left unlocked, and at Exit the records the
// supervisor no longer reads while the service stops.
bool IsExpectedWarning(const std::string& message) {
  static const char* const kExpected[] = {
      "AoTasks::ReceiveAndProcessAmSetpointApplied(): no 'am:setpoint_applied' response from M4 at ",
      "M4Output::Work(): Got 'am:setpoint' message with a send time that has already passed",
      ": its send instant is more than send_time_bound = ",
      ": a cycle ended more than one interval late; skipped ",
      " replaced in the slot before the unit took them, each by one for a later instant (their instants went "
      "without them; ",
      "Error getting ZARN status, tries left: ",
      "Memory not locked: this is an address-sanitizer build",
      "Memory not locked: this is a thread-sanitizer build",
      "ShmIf::Send() failed for topic: ",
      "M1 offload commands will be simulated",
      "Telescope interface control commands will be simulated",
      "Block control commands will be simulated",
      "Guiding will be simulated",
      "AO command switching will be simulated",
  };
  for (const char* text : kExpected) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

// The programs' account of a step of the host's clock (a time daemon, a virtual machine's agent):
// true, and the host's doing, neither a warning of the run itself nor its chatter.
bool IsHostClockStep(const std::string& message) {
  return message.rfind("The TAI clock stepped by ", 0) == 0 || message.rfind("The TAI clock runs without steps again", 0) == 0;
}

struct LogLine {
  std::chrono::system_clock::time_point time;
  std::string level, logger, message, text;
};

// "2026-03-05T14:07:09.045+0000, WARN, zarn, text": the layout of both programs' log properties.
bool ParseLogLine(const std::string& line, LogLine& out) {
  static const std::regex layout(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})([+-])(\d\d)(\d\d), (TRACE|DEBUG|INFO|WARN|ERROR|FATAL), ([^ ,]+), (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, layout)) return false;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  const int offsetMinutes = (m[8] == "-" ? -1 : 1) * (std::stoi(m[9]) * 60 + std::stoi(m[10]));
  out.time = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(std::stoi(m[7])) -
             std::chrono::minutes(offsetMinutes);
  out.level = m[11];
  out.logger = m[12];
  out.message = m[13];
  out.text = line;
  return true;
}

// A time of day in a message ("10:00:16.476000") not followed by its scale (" TAI" or " UTC").
bool HasUnlabelledTime(const std::string& message) {
  static const std::regex timeOfDay(R"(\d\d:\d\d:\d\d(\.\d+)?)");
  for (auto it = std::sregex_iterator(message.begin(), message.end(), timeOfDay); it != std::sregex_iterator(); ++it) {
    const std::string after = message.substr(it->position() + it->length(), 4);
    if (after != " TAI" && after != " UTC") return true;
  }
  return false;
}

TEST(QuietRun, TheShippedRunLogsItsStartThenAFewLinesAMinuteInOneLayout) {
  vorn::testing::TempDir dir;
  // As scripts/run sets them: the deployment files and the example's FITS data under CFGPATH, zarn
  // in PATH (the shipped start command is "zarn"), the online database in the run folder.
  ::setenv("CFGPATH", VORNSUP_CONFIG_ROOT ":" VORN_SOURCE_ROOT ":" VORN_EXAMPLE_DATA_DIR, 1);
  const std::string path = std::filesystem::path(ZARN_PROGRAM).parent_path().string() + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  const std::string db = (dir.Path() / "pesk.db").string();
  ::setenv("PESK_DB", db.c_str(), 1);
  vornsup_test::UseLoopbackDds();
  juv::wyv::loadWyvForUri(kVornsup, {});

  vorn::testing::Program vornsup(VORNSUP_PROGRAM,
                                 {"-c", VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml", "-s", "cfg/pesk_db=" + db},
                                 dir.Path(), "vornsup");
  ASSERT_TRUE(vornsup_test::WaitServing(kVornsup, vornsup)) << vornsup.Out() << vornsup.Err();
  stdif::StdCmdsSync std(std::string(kVornsup) + "StdCmds", vornsup_test::ReplyTime(60s));
  ASSERT_EQ(std.Init(), "OK") << vornsup.Out();
  ASSERT_EQ(std.Enable(), "OK") << vornsup.Out();
  ASSERT_EQ(stdif::StdCmdsSync(std::string(kZarn) + "StdCmds", vornsup_test::ReplyTime(10s)).GetStatus(),
            "On;Operational");
  // The watched minute: the run as it goes on, nobody steering it (not a synchronisation).
  const auto quietFrom = std::chrono::system_clock::now() + kStartUp;
  std::this_thread::sleep_for(kStartUp + kWatched);
  const auto quietUntil = std::chrono::system_clock::now();
  EXPECT_EQ(std.Exit(), "OK");
  const int code = vornsup.Wait(30s);
  if (code == -1) vornsup.Kill(SIGKILL);
  EXPECT_EQ(code, 0);

  std::vector<std::string> strange, unexpected, unlabelled, watched, steps;
  std::istringstream output(vornsup.Out() + vornsup.Err());
  for (std::string line; std::getline(output, line);) {
    if (line.empty() || IsOwnStdoutLine(line)) continue;
    LogLine log;
    if (!ParseLogLine(line, log)) {
      strange.push_back(line);
      continue;
    }
    if (IsHostClockStep(log.message) && (log.level == "WARN" || log.level == "INFO")) {
      steps.push_back(line);
      continue;
    }
    if ((log.level == "WARN" || log.level == "ERROR" || log.level == "FATAL") && !IsExpectedWarning(log.message)) {
      unexpected.push_back(line);
    }
    if (log.level == "TRACE" || log.level == "DEBUG") unexpected.push_back(line);  // the shipped level is INFO
    if (HasUnlabelledTime(log.message)) unlabelled.push_back(line);
    if (log.time >= quietFrom && log.time <= quietUntil) watched.push_back(line);
  }
  const auto list = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += "  " + l + "\n";
    return text;
  };
  EXPECT_TRUE(strange.empty()) << "lines in another layout:\n" << list(strange);
  EXPECT_TRUE(unexpected.empty()) << "warnings of the shipped run itself, or lines below its level:\n"
                                  << list(unexpected);
  EXPECT_TRUE(unlabelled.empty()) << "times of day without their scale:\n" << list(unlabelled);
  EXPECT_LE(watched.size(), kQuietLines) << "lines in the minute after start-up:\n" << list(watched);
  std::cout << watched.size() << " lines in the minute after start-up:\n" << list(watched);
  if (!steps.empty()) {
    vorn::testing::NoteHostStalled("host_clock_steps",
                                   fmt::format("left out: {} line(s) of the programs on steps of the host's clock, "
                                               "neither warnings of the run nor counted in its minute",
                                               steps.size()));
  }
}

}  // namespace
}  // namespace vorn_quietRun_test
