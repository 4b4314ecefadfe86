#include "shmif/shmCreationLock.hpp"

#include "shmTestSupport.hpp"
#include "shmif/shmRt.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "skolt/ownership.hpp"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

namespace vorn_shmCreationLock_test {
namespace {

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using vorn::testing::ChildProcess;

namespace {

int SemaphoreValue() {
  sem_t* sem = sem_open(ShmCreationLock::Name(), 0);
  if (sem == SEM_FAILED) return -1;
  int value = -1;
  sem_getvalue(sem, &value);
  sem_close(sem);
  return value;
}

}  // namespace

// A process killed inside a creation leaves "/shm_mtx" taken; later creations must not hang.
TEST(ShmCreationLock, ALockLeftByAKilledHolderIsTakenOverWithAnError) {
  shmtest::ShmEnv env;
  shmtest::PrivateLock privateLock;
  // Programs of their own (fork and exec): the creator logs, which a forked copy of this
  // multi-threaded process may not do safely.
  ChildProcess holder({SHMIF_TEST_CHILD, "lock-killed-holder", ShmCreationLock::Name()});
  holder.Wait(5s);
  ASSERT_EQ(holder.Signal(), SIGKILL) << "the lock holder was not killed";

  ChildProcess creator({SHMIF_TEST_CHILD, "lock-creator", ShmCreationLock::Name(), env.Prefix()});
  const auto code = creator.Wait(30s);
  ASSERT_TRUE(code.has_value()) << "creation still blocked after 30 s on the lock of a killed process (signal "
                                << creator.Signal() << ")";
  ASSERT_NE(*code, 1) << "writer not valid after the take-over";
  EXPECT_EQ(*code, 0) << "no ERROR naming the lock at the take-over";
  // Released once by the taker: free again, and not counted twice.
  EXPECT_TRUE(vorn::testing::WaitFor([] { return SemaphoreValue() == 1; }, 5s))
      << "lock count after the take-over: " << SemaphoreValue();
}

TEST(ShmCreationLock, IsTakenAndReleasedAroundCreation) {
  ShmCreationLock::EnsureExists();
  {
    ShmCreationLock lock;
    EXPECT_EQ(SemaphoreValue(), 0) << "taken while the lock object lives";
  }
  EXPECT_TRUE(vorn::testing::WaitFor([] { return SemaphoreValue() == 1; }, 5s)) << "not released";
}

// A holder that lives but does not release (here: stopped) is waited for, however long, with one
// WARN; it is never overtaken, and the lock passes on once it releases.
TEST(ShmCreationLock, ALiveHolderIsWaitedForWithOneWarning) {
  shmtest::PrivateLock privateLock;
  shmtest::Watchdog watchdog(60s, "ALiveHolderIsWaitedForWithOneWarning");
  ShmCreationLock::EnsureExists();
  shmtest::SharedCounters state(2);  // 0: the taker saw its WARN, 1: the taker holds the lock
  shmtest::Signal held;
  // Both children are programs of their own (fork and exec): the watchdog's thread has just started,
  // and a forked copy of this process could find a lock that thread held at the fork taken for good.
  ChildProcess holder({SHMIF_TEST_CHILD, "lock-stopped-holder", ShmCreationLock::Name(), std::to_string(held.RaiseFd()),
                       std::to_string(state.Fd())});
  ASSERT_TRUE(held.Wait(5s)) << "the holder did not take the lock";
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return shmtest::ProcessState(holder.Pid()) == 'T'; }, 5s));

  // The taker watches its log on a thread.
  ChildProcess taker({SHMIF_TEST_CHILD, "lock-taker", ShmCreationLock::Name(), std::to_string(state.Fd())});
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return state.Get(0) == 1 || state.Get(1) == 1; }, 10s))
      << "the taker neither warned nor took the lock in 10 s";
  EXPECT_EQ(state.Get(1), 0u) << "the lock was taken from its live holder";
  // Past the point where a wait bounded at twice the bound would have taken it over.
  EXPECT_FALSE(vorn::testing::WaitFor([&] { return state.Get(1) == 1; }, 2 * ShmCreationLock::kWaitBound))
      << "the lock was taken from its live holder";

  kill(holder.Pid(), SIGCONT);
  EXPECT_EQ(holder.Wait(5s), 0) << "the holder found its lock taken before it released it";
  EXPECT_EQ(taker.Wait(10s), 0) << "taker: 2 took the lock over, 3 not exactly one WARN naming the lock, 4 an ERROR, "
                                    "127 " SHMIF_TEST_CHILD " not started";
  EXPECT_EQ(SemaphoreValue(), 1);
}

// A release never leaves the count above 1: neither after a take-over from a holder that releases
// late, nor when the count was already raised (a peer or an earlier version that posted twice).
TEST(ShmCreationLock, TheCountNeverStaysAboveOne) {
  shmtest::PrivateLock privateLock;
  ShmCreationLock::EnsureExists();
  {
    SCOPED_TRACE("a count of 2 found");
    sem_t* sem = sem_open(ShmCreationLock::Name(), 0);
    ASSERT_NE(sem, SEM_FAILED);
    sem_post(sem);
    sem_close(sem);
    ASSERT_EQ(SemaphoreValue(), 2);
    {
      ShmCreationLock lock;
      EXPECT_EQ(SemaphoreValue(), 0) << "a second taker could enter";
    }
    EXPECT_EQ(SemaphoreValue(), 1);
  }
  {
    SCOPED_TRACE("an outside holder, which takes no flock, is taken over and then releases");
    shmtest::Signal held, release;
    ChildProcess outside([&] {
      sem_t* sem = sem_open(ShmCreationLock::Name(), 0);
      if (sem == SEM_FAILED || sem_wait(sem) != 0) return 1;
      held.Raise();
      release.Wait(30s);
      sem_post(sem);
      return 0;
    });
    ASSERT_TRUE(held.Wait(5s));
    {
      ShmCreationLock lock;
      EXPECT_TRUE(lock.Recovered());
      release.Raise();
      ASSERT_EQ(outside.Wait(5s), 0);
    }
    EXPECT_EQ(SemaphoreValue(), 1) << "both releases counted";
  }
}

// A lock file of the wrong size (cut short, or written over) is made anew in place, free, with one
// WARN naming its file, owner, group, mode and size; every taker and Setup work on. The takers run
// in a child process (a program of its own): one killed by the damaged lock fails the test with its
// signal.
TEST(ShmCreationLock, ALockOfTheWrongSizeIsMadeAnewWithAWarning) {
  struct Case {
    const char* what;
    off_t size;
  };
  const Case cases[] = {{"truncated to 0 bytes", 0}, {"cut to 7 bytes", 7}, {"grown to a page", 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    shmtest::PrivateLock privateLock;
    ShmCreationLock::EnsureExists();
    const std::string path = ShmCreationLock::FilePath();
    ASSERT_EQ(truncate(path.c_str(), c.size), 0);
    struct stat damaged {};
    ASSERT_EQ(stat(path.c_str(), &damaged), 0);
    const std::string warning = fmt::format(
        "The shared-memory creation lock {} was damaged ({}, {} bytes, where a lock has 32): made anew, free", path,
        vorn::common::OwnerGroupMode(damaged), c.size);
    shmtest::ChildReport report;
    ChildProcess taker({SHMIF_TEST_CHILD, "lock-wrong-size-taker", ShmCreationLock::Name(), warning,
                        std::to_string(report.Fd())});
    const auto code = taker.Wait(10s);
    ASSERT_TRUE(code.has_value()) << "the takers' process did not end (killed by signal " << taker.Signal() << ")";
    EXPECT_EQ(*code, 0) << report.Text();
    struct stat now {};
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_size, static_cast<off_t>(sizeof(sem_t)));
    EXPECT_EQ(now.st_ino, damaged.st_ino) << "made anew in another file";
    EXPECT_EQ(SemaphoreValue(), 1);
  }
}

TEST(ShmCreationLock, IsCreatedForOwnerAndGroupWhateverTheUmask) {
  shmtest::PrivateLock privateLock;
  const mode_t previous = umask(022);
  ShmCreationLock::EnsureExists();
  umask(previous);
  struct stat st {};
  ASSERT_EQ(stat(ShmCreationLock::FilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u) << std::oct << (st.st_mode & 07777);
}

}  // namespace
}  // namespace vorn_shmCreationLock_test
