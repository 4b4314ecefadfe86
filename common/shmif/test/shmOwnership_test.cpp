// Who may have made the shared-memory objects a process opens: objects of a user outside the
// deployment are refused, those of another user of the deployment's group are used, and what we
// create is 0660 whatever the umask. The makers are forked children that change user and group.
#include "shmif/shmBoost.hpp"
#include "shmif/shmCreationLock.hpp"
#include "shmif/shmOwnership.hpp"
#include "shmif/shmRt.hpp"
#include "shmif/shmUserRecord.hpp"

#include "shmTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <sys/prctl.h>
#include <gtest/gtest.h>

namespace vorn_shmOwnership_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using shmtest::Record;
using vorn::testing::ChildProcess;

namespace bip = boost::interprocess;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr gid_t kRootGroup = 0;  // the group of the test process: the deployment's group here

// In a forked child: becomes `uid` with `gid` as its one group. False when the system refuses.
bool BecomeUser(uid_t uid, gid_t gid) {
  return setgroups(1, &gid) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && geteuid() == uid;
}

// Runs `make` in a child that is user nobody in group `gid` and waits for it; its exit code.
int MakeAs(gid_t gid, const std::function<int()>& make) {
  ChildProcess child([&] {
    if (!BecomeUser(kNobody, gid)) return 90;
    umask(0);
    return make();
  });
  return child.Wait(10s).value_or(-1);
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0u;
}

std::string Refusal(const std::string& kind, const std::string& path, unsigned mode) {
  return fmt::format(
      "Refusing the {} {}: owner nobody (65534), group nogroup (65534), mode {:04o}; it must be owned by this "
      "process's user or root or belong to one of its groups, and give others no access",
      kind, path, mode);
}

// The refusal of a segment or queue of nobody's, with the process that holds it (none: empty) and
// the command that clears it.
std::string HeldRefusal(const std::string& kind, const std::string& path, unsigned mode, const std::string& holder) {
  const std::string remove = "remove it as nobody (65534) or root: rm " + path;
  return Refusal(kind, path, mode) + ". " +
         (holder.empty() ? "No live process holds it; " + remove
                         : "It is held by " + holder + "; once that process has ended, " + remove);
}

// A segment of the format's size with the table's data size, as a user who wants to read or forge
// the records would lay it out; no lock, no user record.
int MakeRawSegment(const std::string& name, std::size_t dataSize, mode_t mode) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
  if (fd < 0 || fchmod(fd, mode) != 0 || ftruncate(fd, static_cast<off_t>(dataSize + kShmRtHeaderSize)) != 0) return 10;
  const std::uint64_t size = dataSize;
  if (pwrite(fd, &size, sizeof size, 72) != sizeof size) return 11;
  close(fd);
  return 0;
}

}  // namespace

class ShmOwnership : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "changing user and group needs root";
  }
};

// What this process creates is 0660 whatever the umask: a process of the deployment's group must be
// able to open it for writing.
TEST_F(ShmOwnership, ObjectsAreCreated0660UnderUmask022) {
  const mode_t previous = umask(022);
  {
    shmtest::PrivateLock lock;
    shmtest::ShmEnv env;
    ShmIf registry;
    ShmWriterRT segment(registry, "fs_in");
    ShmWriterBoost queue(registry, "fs_in_telem");
    struct Case {
      const char* what;
      std::string path;
    };
    const Case cases[] = {
        {"segment", env.Path("fs_in")},
        {"user record", env.Path("fs_in") + kShmUserRecordSuffix},
        {"queue", env.Path("fs_in_telem")},
        {"creation lock", ShmCreationLock::FilePath()},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(ModeOf(c.path), 0660u) << std::oct << ModeOf(c.path);
    }
  }
  umask(previous);
}

// A user outside the deployment who makes fs_in, fs_in_telem or the creation lock first gets
// neither our records nor a say in them: each is refused with an error naming it, its owner, group
// and mode, and nothing waits. Without the check, this root process would open all of them.
TEST_F(ShmOwnership, ObjectsOfAUserOutsideTheDeploymentAreRefused) {
  shmtest::PrivateLock lock;
  shmtest::ShmEnv env;
  ShmIf registry;
  const std::string segmentName = env.Prefix() + "fs_in";
  const std::string queueName = env.Prefix() + "fs_in_telem";
  struct Case {
    const char* what;
    mode_t mode;
    std::function<int()> make;  // run as nobody:nogroup
    std::function<void()> open;
    std::string kind;
    std::string path;
  };
  const Case cases[] = {
      {"segment open to all", 0666, [&] { return MakeRawSegment(segmentName, 160, 0666); },
       [&] { ShmReaderRT reader(registry, "fs_in"); }, "shared-memory segment", env.Path("fs_in")},
      {"segment of another group", 0660, [&] { return MakeRawSegment(segmentName, 160, 0660); },
       [&] { ShmWriterRT writer(registry, "fs_in"); }, "shared-memory segment", env.Path("fs_in")},
      {"queue open to all", 0666,
       [&] {
         bip::message_queue q(bip::create_only, queueName.c_str(), 100, 176, bip::permissions(0666));
         return 0;
       },
       [&] { ShmReaderBoost reader(registry, "fs_in_telem"); }, "message queue", env.Path("fs_in_telem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::testing::RemoveShmUnder(env.Prefix());
    ASSERT_EQ(MakeAs(kNogroup, c.make), 0) << "the maker failed";
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>(c.open), HeldRefusal(c.kind, c.path, c.mode, ""));
    EXPECT_EQ(ModeOf(c.path), c.mode) << "the refused object is left as it was";
  }
}

// Such an object that a live process of that user holds: refused by a user and by the creator alike
// (a creator makes only what is its deployment's anew), naming the file, its owner, the process that
// holds it (pid and program) and the command that clears it, and left as it is.
TEST_F(ShmOwnership, AnObjectOfAUserOutsideTheDeploymentThatALiveProcessHoldsIsRefusedNamingTheHolder) {
  shmtest::PrivateLock lock;
  shmtest::ShmEnv env;
  ShmIf registry;
  const std::string segmentName = env.Prefix() + "fs_in";
  const std::string queueName = env.Prefix() + "fs_in_telem";
  struct Case {
    const char* what;
    std::function<void*()> make;  // run as nobody:nogroup; what it maps (and holds until killed)
    std::function<void()> open;
    std::string kind;
    std::string path;
    unsigned mode;
  };
  const auto mapSegment = [&]() -> void* {
    if (MakeRawSegment(segmentName, 160, 0660) != 0) return nullptr;
    const int fd = shm_open(segmentName.c_str(), O_RDWR, 0);
    void* p = fd < 0 ? MAP_FAILED : mmap(nullptr, 240, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
  };
  const auto mapQueue = [&]() -> void* {
    static std::unique_ptr<bip::message_queue> held;  // in the child only
    held = std::make_unique<bip::message_queue>(bip::create_only, queueName.c_str(), 100, 176, bip::permissions(0666));
    return held.get();
  };
  const Case cases[] = {
      {"segment, to a user", mapSegment, [&] { ShmReaderRT reader(registry, "fs_in"); }, "shared-memory segment",
       env.Path("fs_in"), 0660},
      {"segment, to its creator", mapSegment, [&] { ShmWriterRT writer(registry, "fs_in", ShmRole::kCreator); },
       "shared-memory segment", env.Path("fs_in"), 0660},
      {"queue, to its creator", mapQueue, [&] { ShmWriterBoost writer(registry, "fs_in_telem", ShmRole::kCreator); },
       "message queue", env.Path("fs_in_telem"), 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vorn::testing::RemoveShmUnder(env.Prefix());
    shmtest::Signal ready;
    ChildProcess holder([&] {
      if (!BecomeUser(kNobody, kNogroup)) return 90;
      prctl(PR_SET_NAME, "shm_holder");
      umask(0);
      if (c.make() == nullptr) return 10;
      ready.Raise();
      pause();
      return 0;
    });
    ASSERT_TRUE(ready.Wait(10s)) << "the holder did not make and map its object";
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>(c.open),
              HeldRefusal(c.kind, c.path, c.mode, fmt::format("process {} (shm_holder)", holder.Pid())));
    EXPECT_EQ(ModeOf(c.path), c.mode) << "the refused object is left as it was";
    holder.Kill(SIGKILL);
    holder.Wait(10s);
  }
}

// To a process that may not read other users' memory maps, the holder of a refused object cannot be
// named: the refusal says so instead of "No live process holds it". The object is root's and open to
// all (refused to the user nobody), held by this root process.
TEST_F(ShmOwnership, AHolderThatTheRefusingUserMayNotSeeIsSaidToBeUnseen) {
  shmtest::PrivateLock lock;
  shmtest::ShmEnv env;
  const std::string name = env.Prefix() + "fs_in";
  const std::string path = env.Path("fs_in");
  ASSERT_EQ(MakeRawSegment(name, 160, 0666), 0);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  void* held = mmap(nullptr, 240, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(held, MAP_FAILED);
  ShmCreationLock::EnsureExists();
  // The user nobody takes the lock too: root's, in nobody's group.
  ASSERT_EQ(chown(ShmCreationLock::FilePath().c_str(), 0, kNogroup), 0);
  shmtest::ChildReport report;
  ChildProcess child([&] {
    if (!BecomeUser(kNobody, kNogroup)) return 90;
    ShmIf registry;
    const std::string thrown =
        vorn::testing::ThrownText<std::runtime_error>([&] { ShmReaderRT reader(registry, "fs_in"); });
    const std::string want = fmt::format(
        "Refusing the shared-memory segment {0}: owner root (0), group root (0), mode 0666; it must be owned by this "
        "process's user or root or belong to one of its groups, and give others no access. No process this user may "
        "look at holds it (those of other users are seen by root only); remove it as root: rm {0}",
        path);
    report.Check(thrown == want, "not '" + want + "' but '" + thrown + "'");
    return report.Status();
  });
  EXPECT_EQ(child.Wait(10s), std::optional<int>(0)) << report.Text();
  munmap(held, 240);
}

// A queue name that is no plain file is nothing a queue library made: a link is refused as the
// other user's (it is nobody's 0777 entry, whatever it points to), and a FIFO even of a user of the
// deployment's group is refused at once. Without the check on the opened file, the link made every
// open fail as "Unable to create or open ..." and the FIFO held the open in the queue library's wait
// for the file to grow, for minutes.
TEST_F(ShmOwnership, AQueueNameThatIsNoPlainFileIsRefused) {
  shmtest::PrivateLock lock;
  shmtest::ShmEnv env;
  ShmIf registry;
  const std::string path = env.Path("fs_in_telem");
  const std::string target = env.Path("fs_in_telem_target");
  {
    bip::message_queue ours(bip::create_only, (env.Prefix() + "fs_in_telem_target").c_str(), 100, 176,
                            bip::permissions(0660));
  }
  struct Case {
    const char* what;
    gid_t group;                // of the maker, user nobody
    std::function<int()> make;  // run as nobody
    std::string want;
  };
  const Case cases[] = {
      {"link to a queue of ours", kNogroup, [&] { return symlink(target.c_str(), path.c_str()) == 0 ? 0 : 10; },
       HeldRefusal("message queue", path, 0777, "")},
      {"FIFO of the deployment's group", kRootGroup, [&] { return mkfifo(path.c_str(), 0660) == 0 ? 0 : 10; },
       "Refusing the message queue " + path + ": it is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    ASSERT_EQ(MakeAs(c.group, c.make), 0) << "the maker failed";
    shmtest::Watchdog watchdog(30s, std::string("opening a queue whose name is a ") + c.what);
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { ShmWriterBoost writer(registry, "fs_in_telem"); }),
              c.want);
  }
  unlink(path.c_str());
}

// A user outside the deployment makes the queue's name and removes it again, as fast as it can,
// while this process opens the queue again and again: whatever is under the name when an open looks
// is checked, so each open either creates a queue of its own or is refused. None takes the record
// that the other user's queue holds for it. Checked by name and opened by name, some of these opens
// used the other user's queue.
TEST_F(ShmOwnership, AQueueThatAUserOutsideTheDeploymentMakesAndRemovesInALoopIsNeverUsed) {
  shmtest::PrivateLock lock;
  shmtest::ShmEnv env;
  ShmIf registry;
  const std::string name = env.Prefix() + "fs_in_telem";
  const std::string forgedName = env.Prefix() + "forged";
  const std::vector<std::uint8_t> forged = Record(176, 666);
  shmtest::SharedCounters shared(2);  // 0: the forger stops when set; 1: names the forger made
  shmtest::Signal ready;
  ChildProcess forger([&] {
    if (!BecomeUser(kNobody, kNogroup)) return 90;
    umask(0);
    {
      // A queue full of forged records, so that every open that took it would find one.
      bip::message_queue q(bip::create_only, forgedName.c_str(), 100, 176, bip::permissions(0666));
      for (int i = 0; i < 100; ++i) {
        if (!q.try_send(forged.data(), forged.size(), 0)) return 10;
      }
    }
    const std::string from = env.Path("forged");
    const std::string to = env.Path("fs_in_telem");
    ready.Raise();
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (shared.Get(0) == 0 && std::chrono::steady_clock::now() < end) {
      if (link(from.c_str(), to.c_str()) == 0) {
        shared.Add(1);
        unlink(to.c_str());
      }
    }
    return 0;
  });
  ASSERT_TRUE(ready.Wait(10s)) << "the forger did not make its queue";
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return shared.Get(1) > 0; }, 10s)) << "the forger made no name";

  // The refusals would log an ERROR each.
  const log4cplus::LogLevel level = vorn::common::GetLogger().getLogLevel();
  vorn::common::GetLogger().setLogLevel(log4cplus::OFF_LOG_LEVEL);
  int opens = 0, refused = 0, used = 0;
  std::vector<std::uint8_t> message(176);
  // Until the forger's queue was met often enough to matter, or 2000 opens.
  for (; opens < 2000 && refused < 100; ++opens) {
    try {
      ShmReaderBoost reader(registry, "fs_in_telem");
      if (reader.TimedReceive(message.data(), 0us) && message == forged) ++used;
    } catch (const std::runtime_error&) {
      ++refused;
    }
    bip::message_queue::remove(name.c_str());
  }
  vorn::common::GetLogger().setLogLevel(level);
  shared.Set(0, 1);
  EXPECT_EQ(forger.Wait(10s), std::optional<int>(0));
  EXPECT_EQ(used, 0) << used << " of " << opens << " opens used the forged queue";
  EXPECT_GT(refused, 0) << "no open met the forger's queue in " << opens << " opens (" << shared.Get(1)
                        << " names made): the race was not run";
}

// The creation lock made first, and held, by such a user: start-up and every taker fail at once
// instead of waiting for a lock that is never released, saying what clears it and who may do it.
TEST_F(ShmOwnership, ACreationLockOfAUserOutsideTheDeploymentIsRefused) {
  shmtest::PrivateLock lock;
  ASSERT_EQ(MakeAs(kNogroup,
                   [] {
                     sem_t* sem = sem_open(ShmCreationLock::Name(), O_CREAT | O_EXCL, 0666, 1);
                     if (sem == SEM_FAILED || chmod(ShmCreationLock::FilePath().c_str(), 0666) != 0) return 10;
                     return sem_wait(sem) == 0 ? 0 : 11;  // taken, and never given back
                   }),
            0);
  const std::string path = ShmCreationLock::FilePath();
  const std::string refusal = fmt::format(
      "{}. Give it the deployment's group and mode 0660 (as nobody (65534) or root: chgrp <group> {} && chmod 0660 "
      "{}), or remove it (as nobody (65534) or root: rm {}) while no process of the deployment runs",
      Refusal("shared-memory creation lock", path, 0666), path, path, path);
  shmtest::Watchdog watchdog(30s, "taking a foreign creation lock");
  EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([] { ShmIf::Setup(vorn::testing::UniquePrefix()); }),
            refusal);
  EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([] { ShmCreationLock taken; }), refusal);
}

// Root ran the system once: its lock is root's, 0660, in root's group. Another user of the
// deployment cannot open it; Setup and every taker say which file it is, whose, and what to do.
TEST_F(ShmOwnership, ALockThatRootMadeIsReportedToAnotherUserOfTheDeploymentWithWhatToDo) {
  shmtest::PrivateLock lock;
  ShmCreationLock::EnsureExists();  // this process is root
  const std::string path = ShmCreationLock::FilePath();
  ASSERT_EQ(ModeOf(path), 0660u);
  const std::string expected = fmt::format(
      "Cannot open the shared-memory creation lock {0}: Permission denied (owner root (0), group root (0), mode 0660, "
      "32 bytes; this process runs as user nobody (65534)). Give it the deployment's group and mode 0660 (chgrp "
      "<group> {0} && chmod 0660 {0}), or remove it (rm {0}) while no process of the deployment runs",
      path);
  shmtest::ChildReport report;
  EXPECT_EQ(MakeAs(kNogroup,
                   [&] {
                     std::string setup, taker;
                     try {
                       ShmIf::Setup(vorn::testing::UniquePrefix());
                     } catch (const std::exception& e) {
                       setup = e.what();
                     }
                     try {
                       ShmCreationLock taken;
                     } catch (const std::exception& e) {
                       taker = e.what();
                     }
                     report.Check(setup == expected, "Setup: " + setup);
                     report.Check(taker == expected, "a taker: " + taker);
                     return report.Status();
                   }),
            0)
      << report.Text() << "\nexpected: " << expected;
}

// A user record made by such a user could count our endpoints out: it is neither read nor written,
// the segment works without it and an ERROR says so.
TEST_F(ShmOwnership, AUserRecordOfAUserOutsideTheDeploymentIsNotUsed) {
  shmtest::PrivateLock lock;
  shmtest::ShmEnv env;
  ShmIf registry;
  const std::string recordName = env.Prefix() + "fs_in" + kShmUserRecordSuffix;
  // A record of the right format for another segment: one we trusted would be taken over (emptied
  // and given our segment) and then counted in.
  std::vector<std::uint8_t> forged(kShmUserRecordSize, 0);
  ShmUserRecordHeader header{};
  header.magic = kShmUserRecordMagic;
  header.version = kShmUserRecordVersion;
  header.capacity = kShmUserRecordCapacity;
  header.entry_size = sizeof(ShmUserEntry);
  header.segment_dev = 1;
  header.segment_ino = 1;
  std::memcpy(forged.data(), &header, sizeof header);
  ASSERT_EQ(MakeAs(kNogroup,
                   [&] {
                     const int fd = shm_open(recordName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                     if (fd < 0 || fchmod(fd, 0666) != 0) return 10;
                     return write(fd, forged.data(), forged.size()) == static_cast<ssize_t>(forged.size()) ? 0 : 11;
                   }),
            0);
  vorn::common::LogCapture log;
  {
    ShmWriterRT writer(registry, "fs_in");
    ShmReaderRT reader(registry, "fs_in");
    ASSERT_TRUE(writer.TimedSend(Record(160, 7).data(), 1s));
    std::vector<std::uint8_t> buffer(160);
    ASSERT_TRUE(reader.TimedReceive(buffer.data(), 1s));
    EXPECT_EQ(buffer, Record(160, 7));
  }
  const std::string path = env.Path("fs_in") + kShmUserRecordSuffix;
  EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, Refusal("shared-memory user record", path, 0666))) << log.Dump();
  shmtest::RawSegment record(path);
  EXPECT_EQ(record.Bytes(0, kShmUserRecordSize), forged) << "the refused record was written";
  EXPECT_FALSE(shmtest::Exists(env.Path("fs_in"))) << "the segment went with its last endpoint";
}

// Another user of the deployment's group makes the segment, its user record, the queue and the
// creation lock (0660, as the library creates them): this process uses them.
TEST_F(ShmOwnership, ObjectsOfAnotherUserOfTheDeploymentsGroupAreUsed) {
  shmtest::PrivateLock lock;
  ASSERT_EQ(MakeAs(kRootGroup, [] {
              ShmCreationLock::EnsureExists();
              return 0;
            }),
            0)
      << "the group's member could not make the lock";
  shmtest::ShmEnv env;
  shmtest::Signal made, done;
  ChildProcess maker([&] {
    if (!BecomeUser(kNobody, kRootGroup)) return 90;
    ShmIf reg;
    ShmWriterRT writer(reg, "fs_in");
    ShmWriterBoost queue(reg, "fs_in_telem");
    if (!queue.TrySend(Record(176, 3).data())) return 10;
    made.Raise();
    if (!done.Wait(10s)) return 11;  // keeps the segment while the reader attaches
    return writer.TimedSend(Record(160, 4).data(), 5s) ? 0 : 12;
  });
  ASSERT_TRUE(made.Wait(10s)) << "the maker did not make its objects";
  struct stat st {};
  ASSERT_EQ(stat(env.Path("fs_in").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kRootGroup);
  {
    ShmCreationLock taken;
    EXPECT_FALSE(taken.Recovered()) << "the lock of the group's member was not taken normally";
  }

  ShmIf registry;
  ShmReaderRT reader(registry, "fs_in");
  ShmReaderBoost queue(registry, "fs_in_telem");
  std::vector<std::uint8_t> message(176);
  EXPECT_TRUE(queue.TimedReceive(message.data(), 1s));
  EXPECT_EQ(message, Record(176, 3));
  done.Raise();
  std::vector<std::uint8_t> sample(160);
  EXPECT_TRUE(reader.TimedReceive(sample.data(), 5s)) << "no sample from the group's member";
  EXPECT_EQ(sample, Record(160, 4));
  EXPECT_EQ(maker.Wait(10s), 0);
}

}  // namespace
}  // namespace vorn_shmOwnership_test
