// The SQLite database file under its clients: removed or replaced while they run (found within a
// second, said once, made anew or taken, and the points the clients hold written to it, without
// the pages of the file that went), on a partition of a megabyte or one with room (the write-ahead
// log bounded by the room), and where statx is refused (the entry PeskWhereStatxIsRefused).
#include "pesk/pykPesk.hpp"
#include "telem/telemManager.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/stallWitness.hpp"  // Ms
#include "vorn/testing/testSupport.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace vorn_sqliteFile_test {
namespace {

using juv::pesk::PykPesk;
using juv::pesk::PykPeskException;
using juv::pesk::PykPeskUnavailable;
using vorn::testing::Ms;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

network::uri Uri(const std::string& path) { return network::uri("pyk.pesk://" + path); }

constexpr const char* kHeartbeat = "/juv/cs/vorn/mon/heartbeat";
constexpr const char* kState = "/juv/cs/vorn/mon/state";
constexpr const char* kMode = "/juv/cs/vorn/zarn/mode/current_mode";
constexpr const char* kForeign = "/juv/cs/vorn/foreign";       // only in the file put in place
constexpr const char* kUnheld = "/juv/cs/vorn/unheld";         // in the file that went, held by no client

constexpr juv::pesk::PykPeskTimestamp kSecond = 1'000'000'000;

// The stored value of a point of the file, read without making anything (empty when the point, or
// the file, is not there); the file's integrity check in `integrity`.
std::optional<std::string> StoredValue(const std::string& file, const std::string& path,
                                       std::string* integrity = nullptr) {
  sqlite3* db = nullptr;
  std::optional<std::string> value;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM datapoints WHERE path=?1", -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, path.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    if (integrity && sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK) {
      *integrity = sqlite3_step(s) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(s, 0)) : "?";
      sqlite3_finalize(s);
    }
  }
  sqlite3_close(db);
  return value;
}

// A file removed or replaced under two clients of one process (as a program has: its interface's
// and its writer's), each holding points, both working all along (the first writes the heartbeat
// every 50 ms, the second looks a point up). Within a second of their next operation they find
// it; the process says so once, at WARN; the path then holds a database with every point the
// clients hold: made anew where the file was removed, or the one put in place, whose own points
// are kept and whose older ones are written over (a newer one is left). The "-wal" and "-shm" of
// the file that went, left beside the path, are not taken for the new file's: a point that only the
// old file's log held (no client holds it) does not come back, and the file put in place is whole.
TEST(PeskSqliteFile, AFileRemovedOrReplacedUnderItsClientsIsFoundAndTheirPointsWrittenToTheOneAtItsPath) {
  struct Case {
    const char* name;
    bool removeCompanions;  // the "-wal" and "-shm" of the file that went too
    bool replace;           // another database put in its place
  };
  const Case cases[] = {{"removed with its -wal and -shm (rm pesk.db*)", true, false},
                        {"removed alone (rm pesk.db)", false, false},
                        {"replaced by another, its -wal and -shm removed first", true, true},
                        {"replaced by another (mv other.db pesk.db), its -wal and -shm left", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::testing::TempDir dir;
    const std::string file = (dir.Path() / "pesk.db").string();
    const std::string other = (dir.Path() / "other.db").string();
    const juv::pesk::PykPeskTimestamp now = juv::pesk::PykPeskUtil::Now();
    // (Time-outs of 10 s: a loaded host may make an operation long; no operation here may fail.)
    if (c.replace) {
      PykPesk put(other, 10s);
      put.CreateDataPointByValue<std::string>(Uri(kState), "")->WriteValue("Standby", now - 3600 * kSecond);
      put.CreateDataPointByValue<std::string>(Uri(kMode), "")->WriteValue("INS_DRIVEN_SEQUENTIAL", now + 3600 * kSecond);
      put.CreateDataPointByValue<std::int32_t>(Uri(kForeign), 7);
    }
    PykPesk first(file, 10s);
    PykPesk second(file, 10s);
    auto heartbeat = first.CreateDataPointByValue<double>(Uri(kHeartbeat), 0.0);
    first.CreateDataPointByValue<std::string>(Uri(kState), "")->WriteValue("Operational", now);
    second.CreateDataPointByValue<std::string>(Uri(kMode), "")->WriteValue("TEL_DRIVEN", now);
    PykPesk(file, 10s).CreateDataPointByValue<std::int32_t>(Uri(kUnheld), 1);  // in the log while the clients run
    ASSERT_EQ(StoredValue(file, kUnheld), std::optional<std::string>("1"));

    vorn::common::LogCapture log;
    const auto from = Clock::now();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (*suffix == '\0' || c.removeCompanions) std::filesystem::remove(file + suffix);
    }
    if (c.replace) std::filesystem::rename(other, file);
    const auto fault = Clock::now();

    // Found by the first client with the file at the path gone, or the one put in place there.
    const std::string said =
        "Online database '" + file + "': its file was removed or replaced under this process: " +
        (c.replace ? "another is at its path, which is used from now on, and the points this process holds are "
                     "written to it where it holds none of them or an older value"
                   : "none is at its path, a new database is made there, and the points this process holds are "
                     "written to it");

    // The clients at work, until the path holds what they hold. Each looks at the path at most once a
    // second, and last before the fault: the first client's first write begun a second or more after
    // the fault looks, whatever the host's load, and must find it (judged by when it began, not by a
    // bound on the time).
    const std::string mode = c.replace ? "INS_DRIVEN_SEQUENTIAL" : "TEL_DRIVEN";
    std::string failures;
    double beat = 1;
    std::optional<bool> saidAfterASecond;  // at the end of that write
    auto done = [&] {
      return StoredValue(file, kMode) == mode && StoredValue(file, kState) == std::optional<std::string>("Operational") &&
             StoredValue(file, kHeartbeat).has_value();
    };
    while (!(done() && saidAfterASecond) && Clock::now() - from < 10s) {
      try {
        const auto began = Clock::now();
        heartbeat->WriteValue(beat++);
        if (!saidAfterASecond && began - fault >= 1s) saidAfterASecond = log.Count(vorn::common::kWarnLevel, said) == 1;
        second.DataPointExists(Uri(kMode));
      } catch (const PykPeskException& e) {
        failures += std::string(e.what()) + "\n";
      }
      std::this_thread::sleep_for(50ms);  // the clients' own pace
    }
    ASSERT_TRUE(done()) << "after 10 s the file at the path holds mode " << StoredValue(file, kMode).value_or("(none)")
                        << ", state " << StoredValue(file, kState).value_or("(none)") << "\n"
                        << failures << log.Dump();
    EXPECT_EQ(saidAfterASecond, std::optional<bool>(true))
        << "the first write begun a second after the fault did not find it\n" << log.Dump();
    std::cout << "the file " << c.name << ": the clients' points at its path " << Ms(Clock::now() - from)
              << " ms after the fault" << std::endl;

    EXPECT_EQ(failures, "") << "no operation fails over a file that went";
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel, said), 1u) << log.Dump();
    EXPECT_EQ(log.CountAtLevel(vorn::common::kWarnLevel), 1u) << log.Dump();
    EXPECT_EQ(log.CountAtLevel(vorn::common::kErrorLevel), 0u) << log.Dump();

    std::string integrity;
    EXPECT_EQ(StoredValue(file, kUnheld, &integrity), std::nullopt) << "a point of the file that went came back";
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(StoredValue(file, kForeign), c.replace ? std::optional<std::string>("7") : std::nullopt);
    EXPECT_EQ(PykPesk(file, 10s).GetDataPoint<double>(Uri(kHeartbeat))->ReadValue().value, beat - 1);
  }
}

// --- A small partition ---------------------------------------------------------------------------

constexpr int kNoMount = 77;

// Runs body in a child process whose folder `at` is a tmpfs of `bytes` in a mount name space of its
// own (as root, or in a user name space where the host allows one); the child's exit status, or
// kNoMount when the host allows neither.
std::optional<int> OnAPartition(const std::filesystem::path& at, std::size_t bytes,
                                     const std::function<int()>& body) {
  vorn::testing::ChildProcess child([&] {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return kNoMount;
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      return kNoMount;
    }
    return body();
  });
  return child.Wait(120s);
}

constexpr const char* kNoTmpfsNote =
    "[  NOTE    ] left out: this host gives the test no tmpfs of its own (a private mount name space needs "
    "CAP_SYS_ADMIN or a user name space)";

// What a child wrote to its report file.
std::string ReportOf(const std::filesystem::path& report) {
  std::ifstream in(report);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uintmax_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// Both programs' points on a partition of 1 MiB: 420 points made (what vornsup and zarn make at
// their start), then written as the programs write them, the heartbeat 3,000 times (five minutes
// of vornsup's) and every point ten times over (its sampler's rounds). Every write goes through: the
// write-ahead log stays within its bound of 256 KiB (an eighth of the free room, no less than 256 KiB)
// and a transaction (SQLite's own would have let
// it grow to 4 MB, and the disk fill at the start). Then vornsup's series of commands received
// grows until the partition is full: its points are still written.
TEST(PeskSqliteFile, TheProgramsPointsAreWrittenOnAPartitionOfAMegabyte) {
  vorn::testing::TempDir dir;
  const auto mountPoint = dir.Path() / "state";
  std::filesystem::create_directory(mountPoint);
  const std::string file = (mountPoint / "pesk.db").string();
  const auto report = dir.Path() / "report";
  constexpr std::uintmax_t kWalBound = 256 * 1024 + 4 * 4120;  // the bound, and a transaction's frames
  const auto code = OnAPartition(mountPoint, 1 << 20, [&] {
    std::ofstream out(report);
    PykPesk pesk(file, 5000ms);
    std::vector<std::shared_ptr<juv::pesk::PykPeskDataPoint<double>>> points;
    std::uintmax_t walMost = 0;
    auto note = [&] { walMost = std::max(walMost, SizeOf(file + "-wal")); };
    try {
      for (int i = 0; i < 420; ++i) {
        points.push_back(pesk.CreateDataPointByValue<double>(
            Uri("/juv/cs/vorn/performance/stream_interface/m4_inbound/leaf_number_" + std::to_string(i)), 0.0));
        note();
      }
      auto heartbeat = pesk.CreateDataPointByValue<double>(Uri(kHeartbeat), 0.0);
      for (int i = 0; i < 3000; ++i) {
        heartbeat->WriteValue(1.7e9 + i * 0.1);
        if (i % 300 == 0) {
          for (auto& p : points) p->WriteValue(i * 0.5);
        }
        note();
      }
    } catch (const PykPeskException& e) {
      out << "a write of the points failed: " << e.what() << "; the log had " << walMost << " bytes at most"
          << std::endl;
      return 1;
    }
    out << "points: the database " << SizeOf(file) << " bytes, its log " << walMost << " bytes at most, its index "
        << SizeOf(file + "-shm") << " bytes" << std::endl;
    if (walMost > kWalBound) return 2;
    // The series of commands (a client of its own, as vornsup's telemetry has), until the partition
    // is full or the series at its length.
    pyk::telem::TelemSource source(std::make_shared<PykPesk>(file, 5000ms), "vornif");
    auto series = source.DeclareSeries({"", "/juv/cs/vorn/vornsup", "", "", "vornsup", "", "", "Command Received", ""});
    std::size_t appended = 0;
    while (appended < 10100 && series->Send({0, std::string("SetCOpt")})) ++appended;
    const std::string full = series->PointsFailed() > 0 ? "a point is refused (the partition is full)" : "";
    out << "series: " << appended << " points appended, the database " << SizeOf(file) << " bytes"
        << (full.empty() ? std::string() : ", then: " + full) << std::endl;
    std::string heartbeatFailure;
    const bool beats = vorn::testing::WaitFor(
        [&] {
          try {
            pesk.GetDataPoint<double>(Uri(kHeartbeat))->WriteValue(1.8e9);
            return true;
          } catch (const PykPeskUnavailable& e) {
            heartbeatFailure = e.what();
            return false;
          }
        },
        10s);
    out << (beats ? "the heartbeat is written afterwards" : "the heartbeat is not written: " + heartbeatFailure)
        << std::endl;
    return beats ? 0 : 3;
  });
  const std::string text = ReportOf(report);
  if (code == std::optional<int>(kNoMount)) {
    std::cout << kNoTmpfsNote << std::endl;
    GTEST_SKIP() << "no tmpfs of the test's own on this host";
  }
  std::cout << text;
  EXPECT_EQ(code, std::optional<int>(0)) << text;
}

// On a partition with room (64 MiB free), the log keeps SQLite's own bound, a checkpoint at about
// 4 MiB of pages: the syncs of a checkpoint are no more frequent than SQLite makes them. The
// heartbeat written 2,500 times beside the programs' points: the log grows past 1 MiB and is cut
// back to 4 MiB at most (and a transaction).
TEST(PeskSqliteFile, OnAPartitionWithRoomTheLogKeepsSQLitesOwnBound) {
  vorn::testing::TempDir dir;
  const auto mountPoint = dir.Path() / "state";
  std::filesystem::create_directory(mountPoint);
  const std::string file = (mountPoint / "pesk.db").string();
  const auto report = dir.Path() / "report";
  constexpr std::uintmax_t kSQLitesBound = 4 * 1024 * 1024 + 4 * 4120;  // its 1,000 pages, and a transaction
  const auto code = OnAPartition(mountPoint, 64 << 20, [&] {
    std::ofstream out(report);
    PykPesk pesk(file, 5000ms);
    std::uintmax_t walMost = 0;
    try {
      std::vector<std::shared_ptr<juv::pesk::PykPeskDataPoint<double>>> points;
      for (int i = 0; i < 420; ++i) {
        points.push_back(pesk.CreateDataPointByValue<double>(Uri("/juv/cs/vorn/leaf_" + std::to_string(i)), 0.0));
      }
      auto heartbeat = pesk.CreateDataPointByValue<double>(Uri(kHeartbeat), 0.0);
      for (int i = 0; i < 2500; ++i) {
        heartbeat->WriteValue(1.7e9 + i * 0.1);
        walMost = std::max(walMost, SizeOf(file + "-wal"));
      }
    } catch (const PykPeskException& e) {
      out << "a write failed: " << e.what() << std::endl;
      return 1;
    }
    out << "the log had " << walMost << " bytes at most" << std::endl;
    return walMost > (1u << 20) && walMost <= kSQLitesBound ? 0 : 2;
  });
  const std::string text = ReportOf(report);
  if (code == std::optional<int>(kNoMount)) {
    std::cout << kNoTmpfsNote << std::endl;
    GTEST_SKIP() << "no tmpfs of the test's own on this host";
  }
  std::cout << text;
  EXPECT_EQ(code, std::optional<int>(0)) << "the log's bound on a partition of 64 MiB: between 1 MiB and "
                                         << kSQLitesBound << " bytes\n" << text;
}

// --- Where statx is refused ------------------------------------------------------------------------

// The CTest entry PeskWhereStatxIsRefused runs this program's SQLite cases under a preloaded library
// that refuses statx with EPERM, as the seccomp profiles of older container runtimes do, and sets
// VORN_TEST_STATX_REFUSED: there the refusal must be what the cases meet, or they would pass without
// meeting it. Elsewhere there is nothing to check (statx may be refused by the host itself).
TEST(PeskSqliteFile, TheRunWhereStatxIsRefusedMeetsTheRefusal) {
  if (std::getenv("VORN_TEST_STATX_REFUSED") == nullptr) {
    GTEST_SKIP() << "checked in the entry PeskWhereStatxIsRefused only";
  }
  vorn::testing::TempDir dir;
  struct statx st {};
  errno = 0;
  EXPECT_EQ(::statx(AT_FDCWD, dir.Path().c_str(), 0, STATX_INO, &st), -1);
  EXPECT_EQ(errno, EPERM) << std::strerror(errno);
  // And the database is written and read all the same.
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk(file, 10s).CreateDataPointByValue<std::string>(Uri(kState), "Operational");
  EXPECT_EQ(StoredValue(file, kState), std::optional<std::string>("Operational"));
}

}  // namespace
}  // namespace vorn_sqliteFile_test
