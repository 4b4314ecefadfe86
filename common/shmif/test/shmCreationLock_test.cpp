#include "shmif/shmCreationLock.hpp"

#include "shmTestSupport.hpp"
#include "shmif/shmRt.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>

using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using vorn::testing::ChildProcess;

namespace {

int SemaphoreValue() {
  sem_t* sem = sem_open(ShmCreationLock::kName, 0);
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
  // Another process that times out on the same dead holder at the same moment may be the one that
  // takes the lock over (and logs); a few rounds make sure this process's own take-over is seen.
  bool sawTakeOver = false;
  for (int round = 1; round <= 3 && !sawTakeOver; ++round) {
    SCOPED_TRACE(round);
    ChildProcess holder([] {
      ShmCreationLock lock;
      raise(SIGKILL);
      return 0;
    });
    holder.Wait(5s);
    ASSERT_EQ(holder.Signal(), SIGKILL) << "the lock holder was not killed";

    ChildProcess creator([] {
      vorn::common::LogCapture log;
      ShmIf registry;
      ShmWriterRT writer(registry, "fs_in");
      if (!writer.IsValid()) return 1;
      return log.Contains(vorn::common::kErrorLevel, "/shm_mtx") ? 0 : 2;
    });
    const auto code = creator.Wait(30s);
    ASSERT_TRUE(code.has_value()) << "creation still blocked after 30 s on the lock of a killed process (signal "
                                  << creator.Signal() << ")";
    ASSERT_NE(*code, 1) << "writer not valid after the take-over";
    sawTakeOver = *code == 0;
  }
  EXPECT_TRUE(sawTakeOver) << "no ERROR naming /shm_mtx in three take-overs";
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
