// A segment or queue of the deployment left damaged (cut to 0 bytes and grown back at once, as a
// cut under a running system or a crash in the middle of a creation leaves it) is made anew by its
// creator: at its attach when no live process holds it, while it runs when its own topic breaks;
// its users attach again as they do when any creator makes a topic anew. A damaged one that a live
// process holds is left to it, and the refusal names that process. A topic cut again and again
// costs a few lines (the decade rule), and a user that waits for its creator writes one line for the
// whole break, whatever the name holds meanwhile. The endpoints that meet a break run in a child
// process, so that a process the break kills fails the test with its signal: a program of its own
// (shmif_test_child, fork and exec), since a forked copy of this multi-threaded process could find a
// lock that another thread held at the fork taken for good (the address sanitizer's allocator), and
// with a creation lock of the test's own, since the creator that makes a topic anew only tries the
// lock at the send that finds the break (another test process holding it would delay that).
#include "shmif/shmBoost.hpp"
#include "shmif/shmCreationLock.hpp"
#include "shmif/shmRt.hpp"

#include "shmTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

namespace vorn_shmDamagedTopic_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using shmtest::Record;
using shmtest::StatOf;
using vorn::common::kErrorLevel;
using vorn::common::kWarnLevel;
using vorn::testing::ChildProcess;

constexpr std::size_t kFsIn = 160;          // fs_in's record
constexpr std::size_t kZarnTelem = 48;      // zarn_telem's message
constexpr std::size_t kZarnTelemFile = 7408;  // a zarn_telem queue's file (100 messages)

// A file under the name, of `size` bytes, its first 8 bytes at offset 72 (a segment's data size) set
// to `dataSize` when it is long enough: what a cut, a creation cut short or another version leaves.
void MakeFile(const std::string& path, std::size_t size, std::uint64_t dataSize) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  if (fd < 0 || fchmod(fd, 0660) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    throw std::runtime_error("cannot make " + path);
  }
  if (size >= 80 && dataSize != 0 && pwrite(fd, &dataSize, sizeof dataSize, 72) != sizeof dataSize) {
    throw std::runtime_error("cannot write " + path);
  }
  close(fd);
}

// The endpoints' program in `mode` (damaged-...) on this test's prefix and creation lock: exit 0, or
// the report says the first check that failed.
void RunEndpoints(const char* mode, const std::string& prefix, std::chrono::seconds bound) {
  shmtest::ChildReport report;
  ChildProcess child({SHMIF_TEST_CHILD, mode, prefix, ShmCreationLock::Name(), std::to_string(report.Fd())});
  const auto code = child.Wait(bound);
  ASSERT_TRUE(code.has_value()) << "the endpoints' process did not end (killed by signal " << child.Signal() << ")";
  EXPECT_EQ(*code, 0) << report.Text() << (*code == 127 ? "(" SHMIF_TEST_CHILD " not started)" : "");
}

// At the attach: each kind of damage is refused to a user and left as it is, and made anew by the
// creator with one WARN naming the segment and what was wrong, after which samples pass.
TEST(ShmDamagedTopic, ADamagedSegmentIsRefusedToAUserAndMadeAnewByItsCreator) {
  struct Case {
    const char* what;
    std::size_t size;
    std::uint64_t dataSize;
    const char* reason;
  };
  const Case cases[] = {
      {"cut to 0 bytes", 0, 0, "it has 0 bytes, a segment of the topic has 240 (80 + 160)"},
      {"cut and grown back at once (zeros)", 240, 0, "it holds 0 bytes of data, the topic table says 160"},
      {"a creation cut short after the header's size", 80, 0, "it has 80 bytes, a segment of the topic has 240 (80 + 160)"},
      {"another version's record of 24 bytes", 104, 24, "it has 104 bytes, a segment of the topic has 240 (80 + 160)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shmtest::ShmEnv env;
    ShmIf registry;
    const std::string name = env.Prefix() + "fs_in";
    const std::string path = env.Path("fs_in");
    MakeFile(path, c.size, c.dataSize);
    const auto damaged = StatOf(path);
    vorn::common::LogCapture log;

    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { ShmReaderRT user(registry, "fs_in"); }),
              "Data size mismatch in shared memory");
    EXPECT_EQ(log.Count(kErrorLevel, fmt::format("Shared memory {}: {}; left as it is", name, c.reason)), 1u)
        << log.Dump();
    EXPECT_EQ(StatOf(path).st_ino, damaged.st_ino) << "a user changed the damaged segment";

    {
      ShmWriterRT creator(registry, "fs_in", ShmRole::kCreator);
      EXPECT_EQ(log.Count(kWarnLevel, fmt::format("Shared memory {}: {}; no live process holds it: made anew", name,
                                                  c.reason)),
                1u)
          << log.Dump();
      EXPECT_EQ(StatOf(path).st_size, 240);
      ShmReaderRT user(registry, "fs_in");
      std::vector<std::uint8_t> buffer(kFsIn);
      EXPECT_TRUE(creator.TimedSend(Record(kFsIn, 1).data(), 1s) && user.TimedReceive(buffer.data(), 1s) &&
                  buffer == Record(kFsIn, 1))
          << "no sample passed through the segment made anew";
    }
    EXPECT_EQ(log.CountAtLevel(kWarnLevel), 1u) << log.Dump();
    EXPECT_EQ(log.CountAtLevel(kErrorLevel), 1u) << log.Dump();
  }
}

// A process of ours (its command name "fs_peer") that maps the whole file and waits to be killed.
class Holder {
 public:
  explicit Holder(const std::string& path)
      : m_child([this, path] {
          prctl(PR_SET_NAME, "fs_peer");
          const int fd = open(path.c_str(), O_RDWR);
          const off_t size = fd < 0 ? 0 : lseek(fd, 0, SEEK_END);
          if (size <= 0 || mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) {
            return 10;
          }
          m_ready.Raise();
          pause();
          return 0;
        }) {}
  bool Ready() { return m_ready.Wait(10s); }
  pid_t Pid() const { return m_child.Pid(); }
  void End() {
    m_child.Kill(SIGKILL);
    m_child.Wait(10s);
  }

 private:
  shmtest::Signal m_ready;  // made before the child
  ChildProcess m_child;
};

// What the creator does with a segment that a live process still maps. A damaged one (zeros, as a
// cut grown back at once leaves it) is no segment any process can use: it is made anew, and the WARN
// names the process that still maps it (a supervisor's reader that has not looked yet, a peer that
// does not attach again by itself). A whole segment of another format may be that process's (another
// version of a peer): it is left to it, the refusal names the holder and what clears it, and once the
// holder has ended the next attach makes it anew.
TEST(ShmDamagedTopic, ASegmentThatALiveProcessMapsIsMadeAnewWhenDamagedAndLeftToItWhenWhole) {
  struct Case {
    const char* what;
    std::size_t size;
    std::uint64_t dataSize;
    bool madeAnew;     // while the holder maps it
    const char* line;  // the WARN (made anew) or ERROR (refused); {0} the name, {1} the holder's pid, {2} the path
  };
  const Case cases[] = {
      {"damaged: 240 bytes of zeros", 240, 0, true,
       "Shared memory {0}: it holds 0 bytes of data, the topic table says 160; made anew (process {1} (fs_peer) still "
       "maps the damaged one)"},
      {"whole, of another format: 104 bytes, data size 24", 104, 24, false,
       "Shared memory {0}: it has 104 bytes, a segment of the topic has 240 (80 + 160); it is held by process {1} "
       "(fs_peer), so it is left as it is: once that process has ended, it is made anew (or remove it: rm {2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shmtest::ShmEnv env;
    ShmIf registry;
    const std::string name = env.Prefix() + "fs_in";
    const std::string path = env.Path("fs_in");
    MakeFile(path, c.size, c.dataSize);
    Holder holder(path);
    ASSERT_TRUE(holder.Ready()) << "the holder did not map the segment";
    vorn::common::LogCapture log;
    const std::string line = fmt::format(fmt::runtime(c.line), name, holder.Pid(), path);
    if (c.madeAnew) {
      ShmWriterRT creator(registry, "fs_in", ShmRole::kCreator);
      EXPECT_EQ(log.Count(kWarnLevel, line), 1u) << log.Dump();
      EXPECT_EQ(StatOf(path).st_size, 240);
    } else {
      EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>(
                    [&] { ShmWriterRT creator(registry, "fs_in", ShmRole::kCreator); }),
                "Data size mismatch in shared memory");
      EXPECT_EQ(log.Count(kErrorLevel, line), 1u) << log.Dump();
      EXPECT_EQ(StatOf(path).st_size, 104) << "the held segment was changed";
      holder.End();
      ShmWriterRT creator(registry, "fs_in", ShmRole::kCreator);
      EXPECT_EQ(StatOf(path).st_size, 240);
    }
    EXPECT_EQ(log.CountAtLevel(kWarnLevel), 1u) << log.Dump();
    holder.End();
  }
}

// fs_in cut and grown back at once under its creator (the service's writer) and a user (a
// controller's reader): the creator makes it anew at its next send, with one WARN, and the user
// attaches to it at its next receive; samples pass again. Cut again 30 times, each break costs its
// lines only by the decade rule: breaks 1 and 10 of each endpoint.
TEST(ShmDamagedTopic, ASegmentCutAndGrownBackUnderItsCreatorIsMadeAnewAndItsUsersAttachAgain) {
  shmtest::PrivateLock privateLock;
  shmtest::ShmEnv env;
  RunEndpoints("damaged-segment-cuts", env.Prefix(), 60s);
  EXPECT_FALSE(shmtest::Exists(env.Path("fs_in"))) << "the segment outlived its endpoints";
}

// A user whose segment is cut and grown back again and again while no creator makes it anew (the
// creator is not running): one ERROR for the whole break, whatever size the file under the name has
// when it looks (0 bytes, or 240 of zeros); when the creator comes, the user attaches again.
TEST(ShmDamagedTopic, AUserWaitingForItsCreatorWritesOneLineWhateverTheNameHoldsMeanwhile) {
  shmtest::PrivateLock privateLock;
  shmtest::ShmEnv env;
  RunEndpoints("damaged-segment-waiting-user", env.Prefix(), 60s);
}

// fs_in grown by a page or cut to 100 bytes with its header kept (nothing faults, the header reads
// whole) under its creator and a user: the creator makes it anew, at its look at the file while it
// runs or at its attach when it restarts, and the user, whose name now leads to another file,
// attaches to it; samples flow again within a second. Before, the user stayed on the file its
// creator had left and got nothing for good.
TEST(ShmDamagedTopic, ASegmentGrownOrCutWithinItsPageIsMadeAnewAndItsUserFollowsTheName) {
  shmtest::PrivateLock privateLock;
  shmtest::ShmEnv env;
  RunEndpoints("damaged-segment-moved", env.Prefix(), 60s);
}

// The three ways a segment broke under its creator without a send or receive seeing it: a cut that
// lands while the creator sets the header up (the header set up in the guard's zeros, the file all
// zeros; before, the creator wrote into its zeros for good and its users never got a segment
// again), a cut to half while no reader is attached (before: never repaired, and a controller
// started afterwards never attached). Each is made anew and samples flow within a second.
TEST(ShmDamagedTopic, ASegmentBrokenUnseenUnderItsCreatorIsMadeAnewWithOrWithoutAReader) {
  for (const char* mode : {"damaged-segment-set-up-in-zeros", "damaged-segment-cut-unread"}) {
    SCOPED_TRACE(mode);
    shmtest::PrivateLock privateLock;
    shmtest::ShmEnv env;
    RunEndpoints(mode, env.Prefix(), 60s);
  }
}

// A user that stays without a usable segment says so, whatever the number of its break: a name that
// leads to a file of zeros while no creator runs writes one ERROR after a second (the repeating-
// condition rule: no more within the minute); the creator that comes makes it anew and the user
// attaches.
TEST(ShmDamagedTopic, AUserLeftWithoutAUsableSegmentSaysSoAfterASecond) {
  shmtest::PrivateLock privateLock;
  shmtest::ShmEnv env;
  RunEndpoints("damaged-segment-unusable", env.Prefix(), 60s);
}

// A queue left damaged at the attach: refused to a user, made anew by its creator with one WARN.
TEST(ShmDamagedTopic, ADamagedQueueIsRefusedToAUserAndMadeAnewByItsCreator) {
  struct Case {
    const char* what;
    std::size_t size;
    const char* reason;
  };
  const Case cases[] = {
      {"cut to 0 bytes", 0, "it has 0 bytes, fewer than a queue's header takes (208)"},
      {"cut and grown back at once (zeros: never marked made)", kZarnTelemFile,
       "its maker has not finished it after 100 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shmtest::ShmEnv env;
    ShmIf registry;
    const std::string path = env.Path("zarn_telem");
    MakeFile(path, c.size, 0);
    vorn::common::LogCapture log;
    const std::string refusal = fmt::format("Refusing the message queue {}: {}; left as it is", path, c.reason);
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { ShmReaderBoost user(registry, "zarn_telem"); }),
              refusal);
    EXPECT_EQ(log.Count(kErrorLevel, refusal), 1u) << log.Dump();
    EXPECT_EQ(static_cast<std::size_t>(StatOf(path).st_size), c.size) << "a user changed the damaged queue";
    ShmWriterBoost creator(registry, "zarn_telem", ShmRole::kCreator);
    EXPECT_EQ(log.Count(kWarnLevel,
                        fmt::format("Message queue {}: {}; no live process holds it: made anew", path, c.reason)),
              1u)
        << log.Dump();
    ShmReaderBoost user(registry, "zarn_telem");
    std::vector<std::uint8_t> buffer(kZarnTelem);
    EXPECT_TRUE(creator.TrySend(Record(kZarnTelem, 1).data()) && user.TimedReceive(buffer.data(), 1s) &&
                buffer == Record(kZarnTelem, 1));
    EXPECT_EQ(log.CountAtLevel(kErrorLevel), 1u) << log.Dump();
  }
}

// zarn_telem cut and grown back at once under its creator (the service's publisher) and a user (the
// supervisor's reader): no call throws (the queue library would fail every call on the zeros),
// the creator makes the queue anew at its next send with one WARN, the user attaches to it, and
// messages pass again. Cut 30 times more, the lines follow the decade rule.
TEST(ShmDamagedTopic, AQueueCutAndGrownBackUnderItsCreatorIsMadeAnewAndItsUsersAttachAgain) {
  shmtest::PrivateLock privateLock;
  shmtest::ShmEnv env;
  RunEndpoints("damaged-queue-cuts", env.Prefix(), 60s);
}

}  // namespace
}  // namespace vorn_shmDamagedTopic_test
