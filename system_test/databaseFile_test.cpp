// The whole system on one SQLite file that is removed, then replaced by another, while both programs
// run: each finds it within a second or two of its next write, says so once, and writes the points
// it holds to the file at the path (a new one, then the one put in place, whose own points are kept
// and whose older values of theirs are written over), with no ERROR and no command refused.
#include "systemTestSupport.hpp"

#include "vorn/testing/stallWitness.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <iostream>
#include <map>
#include <set>
#include <thread>

namespace vorn_databaseFile_test {
namespace {

using namespace std::chrono_literals;
using systemtest::Lines;
using vorn::testing::Ms;
using vorn::testing::StallWitness;
using Clock = std::chrono::steady_clock;

// The points of the file (path -> value) and its integrity check, read without making anything: an
// empty map when the file is not there.
std::map<std::string, std::string> PointsIn(const std::string& file, std::string* integrity = nullptr) {
  std::map<std::string, std::string> points;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT path, value FROM datapoints", -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        points[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = value ? value : "";
      }
    }
    sqlite3_finalize(s);
    if (integrity && sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK) {
      *integrity = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "?";
      sqlite3_finalize(s);
    }
  }
  sqlite3_close(db);
  return points;
}

// The paths of `expected` that the file does not hold.
std::vector<std::string> Missing(const std::map<std::string, std::string>& expected,
                                 const std::map<std::string, std::string>& held) {
  std::vector<std::string> missing;
  for (const auto& [path, value] : expected) {
    if (!held.count(path)) missing.push_back(path);
  }
  return missing;
}

constexpr const char* kThreshold = "/juv/cs/vorn/zarn/centroid/threshold";
constexpr const char* kVornsupHeartbeat = "/juv/cs/vorn/mon/heartbeat";
constexpr const char* kZarnHeartbeat = "/juv/cs/vorn/zarn/mon/heartbeat";
constexpr const char* kKept = "/juv/cs/vorn/other/kept";  // only in the file put in place

TEST(SystemDatabaseFile, AFileRemovedThenReplacedUnderBothProgramsGetsEveryPointTheyHold) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  systemtest::Settings settings;
  settings.database = file;
  systemtest::System sys(settings);
  ASSERT_TRUE(sys.StartOperational());
  auto vorn = sys.Vorn();
  auto centroid = vorntypes::CentOpt::Create();
  centroid->setOption(1);
  centroid->setThreshold(0.25f);
  centroid->setNumBrightestPixels(0);
  ASSERT_EQ(vorn->SetCOpt(centroid), "OK");
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return PointsIn(file)[kThreshold] == "0.25"; }, 10s))
      << "zarn's threshold point holds " << PointsIn(file)[kThreshold];
  const auto before = PointsIn(file);
  ASSERT_GT(before.size(), 300u) << "the programs' points";

  // Waits until the file at the path holds every point of before (and `also`), both heartbeats newer
  // than `since` holds; fails with what it misses otherwise. The bound of how long that may take
  // (a look a second at most, zarn's heartbeat once a second) is judged by the stall witness.
  StallWitness witness;
  auto waitForThePoints = [&](const char* what, const std::map<std::string, std::string>& since,
                              const std::map<std::string, std::string>& also) {
    const auto from = Clock::now();
    std::map<std::string, std::string> now;
    auto advanced = [&](const char* path) {
      return now.count(path) && since.count(path) && std::stod(now[path]) > std::stod(since.at(path));
    };
    const bool all = vorn::testing::WaitFor(
        [&] {
          now = PointsIn(file);
          if (!Missing(before, now).empty() || !advanced(kVornsupHeartbeat) || !advanced(kZarnHeartbeat)) return false;
          for (const auto& [path, value] : also) {
            if (!now.count(path) || now[path] != value) return false;
          }
          return true;
        },
        20s);
    const auto took = Clock::now() - from;
    std::string missing;
    for (const auto& path : Missing(before, now)) missing += " " + path;
    EXPECT_TRUE(all) << "20 s after the file was " << what << " it misses " << Missing(before, now).size()
                     << " of the programs' " << before.size() << " points:" << missing << "\n"
                     << sys.Output();
    constexpr auto kBound = 3s;
    std::cout << fmt::format("the file {}: the programs' points back at its path in {} ms\n", what, Ms(took));
    if (all && took > kBound) {
      const auto judged = witness.Judge({from, from + took, took, kBound});
      if (!judged.hostStalled) {
        ADD_FAILURE() << "the programs' points were back " << Ms(took) << " ms after the file was " << what << " ("
                      << judged.text << ")";
      } else {
        std::cout << "[  NOTE    ] left out: that the programs' points are back within 3 s of the file being " << what
                  << " (it took " << Ms(took) << " ms; " << judged.text << ": the host stalled)" << std::endl;
      }
    }
    return now;
  };

  // Removed with its -wal and -shm, as `rm pesk.db*` does.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file + suffix);
  const auto afterRemoval = waitForThePoints("removed", before, {{kThreshold, "0.25"}});
  // Each program says it once: that no file is at the path, or another (the one the other program
  // made) when it looks after the other.
  const std::string said = "Online database '" + file + "': its file was removed or replaced under this process: ";
  auto saidOnceEach = [&](std::size_t times) {
    return Lines(sys.Output(), "WARN", "vorn", said) == times && Lines(sys.Output(), "WARN", "zarn", said) == times;
  };
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return saidOnceEach(1); }, 5s)) << sys.Output();

  // Replaced by another, which holds an older threshold and a point of its own (its -wal and -shm
  // are those of the file it replaces, left beside it).
  const std::string other = (dir.Path() / "other.db").string();
  {
    juv::pesk::PykPesk put(other);
    put.CreateDataPointByValue<float>(network::uri(std::string("pyk.pesk://") + kThreshold), 0.0f)
        ->WriteValue(0.9f, juv::pesk::PykPeskUtil::Now() - 3'600'000'000'000);
    put.CreateDataPointByValue<std::int32_t>(network::uri(std::string("pyk.pesk://") + kKept), 7);
  }
  std::filesystem::rename(other, file);
  waitForThePoints("replaced", afterRemoval, {{kThreshold, "0.25"}, {kKept, "7"}});
  std::string integrity;
  PointsIn(file, &integrity);
  EXPECT_EQ(integrity, "ok");
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return saidOnceEach(2); }, 5s)) << sys.Output();
  const std::string another = said + "another is at its path";
  EXPECT_GE(Lines(sys.Output(), "WARN", "vorn", another) + Lines(sys.Output(), "WARN", "zarn", another), 2u)
      << "the file put in place is taken by both programs\n"
      << sys.Output();

  const std::string output = sys.Output();
  EXPECT_EQ(Lines(output, "ERROR", "vorn", "Online database"), 0u) << output;
  EXPECT_EQ(Lines(output, "ERROR", "zarn", "Online database"), 0u) << output;
  EXPECT_EQ(sys.Zarn()->GetCOpt(), R"({"options":1, "threshold":0.25, "numBrightestPixels":0})");
  systemtest::ExpectCleanExit(sys);
}

}  // namespace
}  // namespace vorn_databaseFile_test
