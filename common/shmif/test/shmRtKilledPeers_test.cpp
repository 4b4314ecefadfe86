// Single-slot segments whose endpoints' processes are killed with kill -9: the next attach or
// detach of one of ours counts them out through the segment's user record, and the last live
// endpoint removes the segment and its record. Entries are read and written here by their byte
// offsets, as another implementation of the record would. The endpoints of other processes run in
// programs of their own (shmif_test_child rt-endpoints, fork and exec): they log, which a forked copy
// of this multi-threaded process may not do safely.
#include "shmif/shmRt.hpp"
#include "shmif/shmUserRecord.hpp"

#include "shmTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <memory>

namespace vorn_shmRtKilledPeers_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using shmtest::Record;
using shmtest::ShmEnv;
using vorn::testing::ChildProcess;
using vorn::testing::WaitFor;

namespace {

constexpr std::size_t kReaderCount = 56, kUserCount = 60, kConsumedSeq = 64, kWriteSeq = 40;
constexpr std::size_t kRecordBytes = 2048, kEntries = 63, kFirstEntry = 32, kEntryBytes = 32;

// A read-write view of a user record by byte offsets.
class RawRecord {
 public:
  explicit RawRecord(const std::string& path) {
    m_fd = open(path.c_str(), O_RDWR);
    if (m_fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat st {};
    fstat(m_fd, &st);
    if (st.st_size != static_cast<off_t>(kRecordBytes)) throw std::runtime_error(path + " is not 2048 bytes");
    m_base = static_cast<std::uint8_t*>(mmap(nullptr, kRecordBytes, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, 0));
  }
  ~RawRecord() {
    munmap(m_base, kRecordBytes);
    close(m_fd);
  }
  struct Entry {
    std::uint32_t pid, users, readers;
    std::uint64_t startTime, pidNs;
  };
  Entry Get(std::size_t i) const {
    const std::uint8_t* e = m_base + kFirstEntry + i * kEntryBytes;
    Entry out{};
    std::memcpy(&out.pid, e, 4);
    std::memcpy(&out.users, e + 4, 4);
    std::memcpy(&out.readers, e + 8, 4);
    std::memcpy(&out.startTime, e + 16, 8);
    std::memcpy(&out.pidNs, e + 24, 8);
    return out;
  }
  void Put(std::size_t i, const Entry& in) {
    std::uint8_t* e = m_base + kFirstEntry + i * kEntryBytes;
    std::memcpy(e + 4, &in.users, 4);
    std::memcpy(e + 8, &in.readers, 4);
    std::memcpy(e + 16, &in.startTime, 8);
    std::memcpy(e + 24, &in.pidNs, 8);
    std::memcpy(e, &in.pid, 4);
  }
  // The entries in use.
  std::vector<Entry> Used() const {
    std::vector<Entry> used;
    for (std::size_t i = 0; i < kEntries; ++i) {
      if (Get(i).pid != 0) used.push_back(Get(i));
    }
    return used;
  }
  bool Lists(const Entry& x) const {
    for (const auto& e : Used()) {
      if (e.pid == x.pid && e.startTime == x.startTime && e.pidNs == x.pidNs) return true;
    }
    return false;
  }
  std::size_t FirstFree() const {
    for (std::size_t i = 0; i < kEntries; ++i) {
      if (Get(i).pid == 0) return i;
    }
    throw std::runtime_error("record full");
  }

 private:
  int m_fd = -1;
  std::uint8_t* m_base = nullptr;
};

// Adds to a header counter as the listed process would have on its attach.
void AddToHeader(const std::string& path, std::size_t offset, std::uint32_t n) {
  const int fd = open(path.c_str(), O_RDWR);
  void* p = mmap(nullptr, 80, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  __atomic_fetch_add(reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(p) + offset), n, __ATOMIC_SEQ_CST);
  munmap(p, 80);
}

std::uint64_t StartTime(pid_t pid) {
  const auto stat = ReadProcessStat(static_cast<std::uint32_t>(pid));
  return stat ? stat->start_time : 0;
}

}  // namespace

// A reader killed with a sample pending keeps the writer waiting only until one of ours attaches:
// the dead reader is counted out, its pending sample is marked consumed and the waiting writer is
// woken (no reader left); a new reader then gets the next sample, not the dead one's.
TEST(ShmRtKilledPeers, AKilledReaderIsCountedOutByTheNextAttachAndTheWriterGoesOn) {
  ShmEnv env;
  ShmIf registry;
  ShmWriterRT writer(registry, "unit_test_in");
  shmtest::Signal attached;
  ChildProcess doomed(
      {SHMIF_TEST_CHILD, "rt-endpoints", env.Prefix(), std::to_string(attached.RaiseFd()), "pause", "reader:unit_test_in"});
  ASSERT_TRUE(attached.Wait(5s)) << "reader process did not attach within 5 s";
  ASSERT_TRUE(writer.TimedSend(Record(56, 1).data(), 0us));
  doomed.Kill(SIGKILL);
  doomed.Wait(5s);
  ASSERT_EQ(doomed.Signal(), SIGKILL);
  EXPECT_FALSE(writer.TimedSend(Record(56, 2).data(), 0us)) << "before any attach the dead reader still counts";
  const std::string path = env.Path("unit_test_in");
  shmtest::RawSegment raw(path);
  {
    const auto listed = RawRecord(path + ".users").Used();
    ASSERT_EQ(listed.size(), 2u) << "the writer's and the reader's process are listed";
    EXPECT_TRUE(listed[0].pid == static_cast<std::uint32_t>(doomed.Pid()) ||
                listed[1].pid == static_cast<std::uint32_t>(doomed.Pid()));
  }

  // A writer waiting for the dead reader is released once another process attaches anything.
  auto waiting = std::async(std::launch::async, [&] { return writer.TimedWrite(Record(56, 2).data(), 30s); });
  ChildProcess user({SHMIF_TEST_CHILD, "rt-endpoints", env.Prefix(), "-1", "exit", "user:unit_test_in"});
  EXPECT_EQ(user.Wait(10s), 0);
  ASSERT_EQ(waiting.wait_for(35s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), ShmWriterRT::WriteResult::kNoReader) << "the writer was not released, or wrote for the dead reader";
  EXPECT_EQ(raw.U32(kReaderCount), 0u);
  EXPECT_EQ(raw.U32(kUserCount), 1u) << "only the writer is attached";
  EXPECT_EQ(raw.U64(kConsumedSeq), raw.U64(kWriteSeq)) << "the dead reader's sample is still pending";
  const auto listed = RawRecord(path + ".users").Used();
  ASSERT_EQ(listed.size(), 1u) << "the dead reader (or the plain user) is still listed";
  EXPECT_EQ(listed[0].pid, static_cast<std::uint32_t>(getpid()));

  shmtest::Signal ready;
  ChildProcess next({SHMIF_TEST_CHILD, "rt-endpoints", env.Prefix(), std::to_string(ready.RaiseFd()), "exit",
                     "reader:unit_test_in", "receive:unit_test_in:3"});
  ASSERT_TRUE(ready.Wait(5s)) << "the new reader did not attach within 5 s";
  EXPECT_EQ(writer.TimedWrite(Record(56, 3).data(), 0us), ShmWriterRT::WriteResult::kWritten);
  EXPECT_EQ(next.Wait(15s), 0) << "new reader: 1 nothing within 10 s, 2 not the sample written after it attached";
}

// Writer and reader processes killed on two segments: the surviving endpoints count them out as
// they detach, and nothing with the prefix is left in /dev/shm.
TEST(ShmRtKilledPeers, WhenTheOtherProcessesAreKilledTheSurvivorsLeaveNothingBehind) {
  ShmEnv env;
  shmtest::Signal attachedA, attachedB;
  ChildProcess controller({SHMIF_TEST_CHILD, "rt-endpoints", env.Prefix(), std::to_string(attachedA.RaiseFd()),
                           "pause", "reader:fs_in", "writer:fs_out"});
  // Writes fs_in, and has a sample pending there when killed.
  ChildProcess writer({SHMIF_TEST_CHILD, "rt-endpoints", env.Prefix(), std::to_string(attachedB.RaiseFd()), "pause",
                       "writer:fs_in", "send:fs_in:2:1"});
  ShmIf registry;
  ASSERT_TRUE(attachedA.Wait(5s)) << "the controller process did not attach within 5 s";
  auto survivorIn = std::make_unique<ShmReaderRT>(registry, "fs_in");
  auto survivorOut = std::make_unique<ShmReaderRT>(registry, "fs_out");
  ASSERT_TRUE(attachedB.Wait(15s)) << "the writer process did not attach and write within 15 s";
  for (ChildProcess* c : {&controller, &writer}) {
    c->Kill(SIGKILL);
    c->Wait(5s);
    ASSERT_EQ(c->Signal(), SIGKILL);
  }
  EXPECT_EQ(shmtest::RawSegment(env.Path("fs_in")).U32(kUserCount), 3u) << "the killed endpoints are counted until a detach";
  const std::vector<std::string> attached{"fs_in", "fs_in.users", "fs_out", "fs_out.users"};
  EXPECT_EQ(vorn::testing::ShmNamesUnder(env.Prefix()), attached);

  survivorIn.reset();
  survivorOut.reset();
  EXPECT_EQ(vorn::testing::ShmNamesUnder(env.Prefix()), std::vector<std::string>{}) << "left in /dev/shm after the survivors detached";
}

// Only entries whose process has ended are counted out: a pid that now belongs to a process started
// at another time (a reused pid), a zombie and a pid without process; a live process, one whose
// start time was not known, and one of another pid name space stay counted.
TEST(ShmRtKilledPeers, OnlyEntriesOfEndedProcessesAreCountedOut) {
  ShmEnv env;
  ShmIf registry;
  vorn::common::LogCapture log;
  auto writer = std::make_unique<ShmWriterRT>(registry, "fs_out");
  const std::string path = env.Path("fs_out");

  shmtest::Signal stop;
  ChildProcess live([&] { return stop.Wait(60s) ? 0 : 1; });
  ChildProcess zombie([] { return 0; });
  ASSERT_TRUE(WaitFor([&] { return shmtest::ProcessState(zombie.Pid()) == 'Z'; }, 5s)) << "no zombie within 5 s";
  ChildProcess gone([] { return 0; });
  const std::uint64_t goneStart = StartTime(gone.Pid());
  ASSERT_EQ(gone.Wait(5s), 0);  // reaped: no process has its pid any more
  const auto self = ProcessIdentity::Self();
  ASSERT_NE(self.pid_ns, 0u) << "/proc shows no pid name space";
  const auto pidOf = [](const ChildProcess& c) { return static_cast<std::uint32_t>(c.Pid()); };

  struct Case {
    const char* what;
    RawRecord::Entry entry;
    bool countedOut;
  };
  const Case cases[] = {
      {"live process", {pidOf(live), 1, 1, StartTime(live.Pid()), self.pid_ns}, false},
      {"its pid, another start time (reused pid)", {pidOf(live), 2, 1, StartTime(live.Pid()) + 1, self.pid_ns}, true},
      {"live process, start time not known", {pidOf(live), 1, 0, 0, self.pid_ns}, false},
      {"zombie", {pidOf(zombie), 1, 1, StartTime(zombie.Pid()), self.pid_ns}, true},
      {"no such process", {pidOf(gone), 3, 2, goneStart, self.pid_ns}, true},
      {"another pid name space", {pidOf(gone), 1, 1, goneStart, self.pid_ns + 1}, false},
  };
  std::uint32_t keptUsers = 0, keptReaders = 0;
  {
    RawRecord record(path + ".users");
    for (const auto& c : cases) {
      record.Put(record.FirstFree(), c.entry);
      AddToHeader(path, kUserCount, c.entry.users);
      AddToHeader(path, kReaderCount, c.entry.readers);
      if (!c.countedOut) {
        keptUsers += c.entry.users;
        keptReaders += c.entry.readers;
      }
    }
  }

  ShmReaderRT reader(registry, "fs_out");  // the attach counts the ended ones out
  shmtest::RawSegment raw(path);
  EXPECT_EQ(raw.U32(kUserCount), 2u + keptUsers);
  EXPECT_EQ(raw.U32(kReaderCount), 1u + keptReaders);
  RawRecord record(path + ".users");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(record.Lists(c.entry), !c.countedOut);
    const std::string warning = fmt::format("process {} ended without detaching; its {} endpoint(s), {} of them",
                                            c.entry.pid, c.entry.users, c.entry.readers);
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel, warning), c.countedOut ? 1u : 0u) << log.Dump();
  }
  EXPECT_TRUE(record.Lists({self.pid, 0, 0, self.start_time, self.pid_ns})) << "this process is not listed";
  stop.Raise();
  EXPECT_EQ(live.Wait(5s), 0);
}

// A user record that cannot be kept fails no attach: the endpoints work without it (one WARN per
// process) and the last one still removes the segment.
TEST(ShmRtKilledPeers, ARecordThatCannotBeKeptFailsNoAttach) {
  struct Case {
    const char* what;
    bool full;  // else: a record of another size under the name
    const char* warning;
  };
  const Case cases[] = {
      {"every entry taken", true, "lists 63 processes already"},
      {"another format", false, "cannot be kept (it has 100 bytes, not 2048)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShmEnv env;
    ShmIf registry;
    vorn::common::LogCapture log;
    const std::string path = env.Path("unit_test");
    shmtest::Signal attached, leave;
    // Creates the segment and its record, listed in entry 0.
    ChildProcess holder({SHMIF_TEST_CHILD, "rt-endpoints", env.Prefix(), std::to_string(attached.RaiseFd()),
                         "wait:" + std::to_string(leave.WaitFd()), "reader:unit_test"});
    ASSERT_TRUE(attached.Wait(5s)) << "the first reader did not attach within 5 s";
    if (c.full) {
      // Live processes of another pid name space, as this process sees them.
      RawRecord record(path + ".users");
      const auto self = ProcessIdentity::Self();
      for (std::size_t i = record.FirstFree(); i < kEntries; ++i) {
        record.Put(i, {static_cast<std::uint32_t>(1000 + i), 1, 0, 1, self.pid_ns + 1});
      }
    } else {
      ASSERT_EQ(truncate((path + ".users").c_str(), 100), 0);
    }
    const auto recordBefore = shmtest::RawSegment(path + ".users").Bytes(0, c.full ? kRecordBytes : 100);

    std::unique_ptr<ShmWriterRT> writer;
    std::unique_ptr<ShmReaderRT> reader;
    ASSERT_NO_THROW(writer = std::make_unique<ShmWriterRT>(registry, "unit_test"));
    ASSERT_NO_THROW(reader = std::make_unique<ShmReaderRT>(registry, "unit_test"));
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel, c.warning), 1u) << log.Dump();
    shmtest::RawSegment raw(path);
    EXPECT_EQ(raw.U32(kUserCount), 3u);
    EXPECT_EQ(raw.U32(kReaderCount), 2u);
    ASSERT_TRUE(writer->TimedSend(Record(56, 4).data(), 0us));
    std::vector<std::uint8_t> buffer(56);
    EXPECT_TRUE(reader->TimedReceive(buffer.data(), 0us));
    EXPECT_EQ(buffer, Record(56, 4));
    EXPECT_EQ(shmtest::RawSegment(path + ".users").Bytes(0, recordBefore.size()), recordBefore) << "the record changed";

    leave.Raise();
    EXPECT_EQ(holder.Wait(10s), 0);
    writer.reset();
    reader.reset();
    EXPECT_FALSE(shmtest::Exists(path)) << "the last endpoint left the segment behind";
  }
}

}  // namespace
}  // namespace vorn_shmRtKilledPeers_test
