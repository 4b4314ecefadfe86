// A topic whose file shrinks under its endpoints (truncated, or made anew in place with O_TRUNC and
// a smaller record) kills no process: the break is reported once per endpoint with the size now and
// the size expected, the endpoints write and read nothing meanwhile, a segment or queue of the wrong
// size under the name is refused once, and the endpoints attach again when the creator makes the
// topic anew. The endpoints run in a child process (a program of its own), so that a process the
// break kills fails the test with its signal. The process's SIGBUS handler passes every other SIGBUS
// on to the handler before it, or to the default action (a fresh process of shmif_test_child each).
#include "shmif/shmBoost.hpp"
#include "shmif/shmCreationLock.hpp"
#include "shmif/shmMappingGuard.hpp"
#include "shmif/shmRt.hpp"

#include "shmTestSupport.hpp"

#include <gtest/gtest.h>
#include <signal.h>

namespace vorn_shmShrunkTopic_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using vorn::testing::ChildProcess;

// The endpoints run in a program of their own (shmif_test_child, fork and exec): a forked copy of
// this multi-threaded process could find a lock that another thread held at the fork taken for good
// (the address sanitizer's allocator: the child then hangs in its first allocation of that size).
TEST(ShmShrunkTopic, ASegmentCutShortUnderItsEndpointsKillsNoneAndIsAttachedAgainWhenMadeAnew) {
  struct Case {
    const char* what;
    const char* topic;
    const char* damage;   // truncated: the file cut to 0 bytes; smaller-record: opened with O_TRUNC and made
                          // a segment of a 24-byte record, as a peer would
    const char* sizeNow;  // the file's size after the damage
  };
  const Case cases[] = {
      {"fs_in truncated to 0 bytes (the next access faults)", "fs_in", "truncated", "0"},
      {"fs_in made anew in place with a 24-byte record (its one page stays: no fault, the header tells)", "fs_in",
       "smaller-record", "104"},
      {"gp1_wfs_img made anew in place with a 24-byte record (the slot's pages fault)", "gp1_wfs_img",
       "smaller-record", "104"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shmtest::ShmEnv env;
    shmtest::ChildReport report;
    ChildProcess child(
        {SHMIF_TEST_CHILD, "shrunk-segment", env.Prefix(), c.topic, c.damage, c.sizeNow, std::to_string(report.Fd())});
    const auto code = child.Wait(30s);
    ASSERT_TRUE(code.has_value()) << "the endpoints' process did not end (killed by signal " << child.Signal() << ")";
    EXPECT_EQ(*code, 0) << report.Text() << (*code == 127 ? "(" SHMIF_TEST_CHILD " not started)" : "");
    EXPECT_FALSE(shmtest::Exists(env.Path(c.topic))) << "the segment outlived its endpoints";
  }
}

TEST(ShmShrunkTopic, AQueueCutShortUnderItsEndpointsKillsNoneAndIsAttachedAgainWhenMadeAnew) {
  shmtest::ShmEnv env;
  shmtest::ChildReport report;
  ChildProcess child({SHMIF_TEST_CHILD, "shrunk-queue", env.Prefix(), std::to_string(report.Fd())});
  const auto code = child.Wait(30s);
  ASSERT_TRUE(code.has_value()) << "the endpoints' process did not end (killed by signal " << child.Signal() << ")";
  EXPECT_EQ(*code, 0) << report.Text() << (*code == 127 ? "(" SHMIF_TEST_CHILD " not started)" : "");
}

// A robust lock wiped while this thread holds it (a queue's, by a cut of its file) is not taken out
// of the thread's list of robust locks held by its unlock, whose next lock then writes into
// the unmapped place (a crash, or another mapping written over); set back, the list is whole.
TEST(ShmShrunkTopic, ALockWipedWhileHeldIsTakenOutOfTheThreadsListOfLocksHeld) {
  struct Case {
    const char* restore;
    bool whole;  // the child ends with 0: the list as at the start, no crash
  };
  const Case cases[] = {{"0", false}, {"1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("set back: ") + c.restore);
    ChildProcess child({SHMIF_TEST_CHILD, "left-robust-lock", c.restore});
    const auto code = child.Wait(10s);
    if (c.whole) {
      EXPECT_EQ(code, std::optional<int>(0)) << "signal " << child.Signal();
    } else {
      EXPECT_NE(code, std::optional<int>(0)) << "the list was whole without being set back";
    }
  }
}

// A queue's header wiped while this endpoint's call holds the queue's lock (the cut comes between
// the call's lock and its unlock): the call leaves the thread's list of robust locks held as it
// found it; the list as the call's unlock left it shows the wiped lock still in it.
TEST(ShmShrunkTopic, ACallWhoseQueueIsWipedWhileItHoldsTheLockLeavesTheThreadsListOfLocksHeldWhole) {
  struct Case {
    const char* what;
    bool keep;  // the list looked at as the call's unlock left it
    int exit;   // 0: the list as before the call, 3: not
  };
  const Case cases[] = {
      {"the list once the call is done", false, 0},
      {"the list as the unlock left it: the wiped lock still in it", true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shmtest::PrivateLock privateLock;
    shmtest::ShmEnv env;
    ShmIf registry;
    ShmReaderBoost reader(registry, "zarn_telem");
    std::vector<std::string> argv{SHMIF_TEST_CHILD, "queue",           env.Prefix(), ShmCreationLock::Name(), "-1",
                                  "lock-wiped-in-call"};
    if (c.keep) argv.push_back("keep");
    ChildProcess child(argv);
    const auto code = child.Wait(30s);
    ASSERT_TRUE(code.has_value()) << "the endpoint's process did not end (killed by signal " << child.Signal() << ")";
    EXPECT_EQ(*code, c.exit);
  }
}

// Every mapping of a topic is guarded while it is mapped, and no longer: a range left in the table
// after its unmapping could one day cover another mapping of the process.
TEST(ShmShrunkTopic, EveryMappingIsGuardedWhileMappedAndNoLonger) {
  shmtest::ShmEnv env;
  ShmIf registry;
  const std::size_t before = GuardedMappings();
  {
    ShmWriterRT writer(registry, "fs_in");
    ShmReaderRT reader(registry, "fs_in");
    ShmWriterBoost queue(registry, "fs_in_telem");
    EXPECT_EQ(GuardedMappings(), before + 3) << "two segment endpoints and a queue";
    ShmCreationLock lock;
    EXPECT_EQ(GuardedMappings(), before + 4) << "and the lock while it is held";
  }
  EXPECT_EQ(GuardedMappings(), before);
}

// What the handler does with each SIGBUS, in a fresh process each (the handler is installed once
// per process, by ShmIf::Setup or the first guarded mapping, in front of what was there then).
TEST(ShmShrunkTopic, EverySigbusButAGuardedMappingsFaultGoesOnAsBefore) {
  struct Case {
    const char* mode;
    int exitCode;  // -1: killed
    int signal;
  };
  const Case cases[] = {
      {"guarded", 0, 0},                        // the guarded mapping reads as zeros; the process goes on
      {"guarded-with-previous-handler", 0, 0},  // the previous handler is not called for it
      {"unguarded-with-previous-handler", 42, 0},  // another fault goes to the previous handler
      {"unguarded-default", -1, SIGBUS},           // without one, it ends the process as before
      {"sent-default", -1, SIGBUS},                // a SIGBUS sent by a process is not swallowed
      {"installed-by-setup", 42, 0},  // Setup puts the handler in front of the program's, which still gets the rest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildProcess child({SHMIF_TEST_CHILD, "sigbus", c.mode});
    const auto code = child.Wait(10s);
    if (c.exitCode >= 0) {
      EXPECT_EQ(code, std::optional<int>(c.exitCode)) << "signal " << child.Signal();
    } else {
      EXPECT_FALSE(code.has_value()) << "exit code " << code.value_or(-1);
      EXPECT_EQ(child.Signal(), c.signal);
    }
  }
}

}  // namespace
}  // namespace vorn_shmShrunkTopic_test
