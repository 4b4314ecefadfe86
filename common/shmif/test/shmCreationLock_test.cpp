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
  // A lock of this test's own, so that no other test process meets the dead holder and takes the
  // lock over first (and no other test stalls on it).
  const std::string privateName = "/" + vorn::testing::UniquePrefix() + "shm_mtx";
  ShmCreationLock::OverrideName(privateName.c_str());
  struct Restore {
    std::string name;
    ~Restore() {
      sem_unlink(name.c_str());
      ShmCreationLock::OverrideName(ShmCreationLock::kName);
    }
  } restore{privateName};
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
    return log.Contains(vorn::common::kErrorLevel, ShmCreationLock::Name()) ? 0 : 2;
  });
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
