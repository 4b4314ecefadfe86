#include "shmif/shmCreationLock.hpp"

#include "skolt/logger.hpp"

#include <boost/interprocess/exceptions.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace vorn::common::shmif {
namespace {

[[noreturn]] void ThrowSystemError(int err) {
  throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(err));
}

// Where the C library keeps the named semaphore; flock on it serialises takers that timed out.
std::string SemaphoreFile() { return std::string("/dev/shm/sem.") + (ShmCreationLock::Name() + 1); }

sem_t* OpenSemaphore() {
  for (;;) {
    sem_t* sem = sem_open(ShmCreationLock::Name(), O_CREAT | O_EXCL, ShmCreationLock::kPermissions, 1);
    if (sem != SEM_FAILED) return sem;
    if (errno != EEXIST) ThrowSystemError(errno);
    sem = sem_open(ShmCreationLock::Name(), 0);
    if (sem != SEM_FAILED) return sem;
    if (errno != ENOENT) ThrowSystemError(errno);
    // Removed between the two calls: create it again.
  }
}

// 0 when taken, else the error number (ETIMEDOUT when the bound passed).
int WaitBounded(sem_t* sem, std::chrono::milliseconds bound) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ms = bound.count();
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void Unflock(int& fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
  fd = -1;
}

std::string& NameStorage() {
  static std::string name = ShmCreationLock::kName;
  return name;
}

}  // namespace

const char* ShmCreationLock::Name() noexcept { return NameStorage().c_str(); }

void ShmCreationLock::OverrideName(const char* name) { NameStorage() = name; }

void ShmCreationLock::EnsureExists() { sem_close(OpenSemaphore()); }

ShmCreationLock::ShmCreationLock() {
  m_sem = OpenSemaphore();
  int r = WaitBounded(m_sem, kWaitBound);
  if (r == 0) return;
  if (r != ETIMEDOUT) {
    sem_close(m_sem);
    ThrowSystemError(r);
  }
  // Not released in time. Only one taker at a time goes on from here; it waits once more, since
  // the lock may have been freed meanwhile or handed to a taker that did not time out.
  m_recoveryFd = open(SemaphoreFile().c_str(), O_RDONLY | O_CLOEXEC);
  if (m_recoveryFd >= 0) {
    while (flock(m_recoveryFd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  r = WaitBounded(m_sem, kWaitBound);
  if (r == 0) {
    Unflock(m_recoveryFd);
    return;
  }
  if (r != ETIMEDOUT) {
    Unflock(m_recoveryFd);
    sem_close(m_sem);
    ThrowSystemError(r);
  }
  m_recovered = true;
  VORN_LOG_ERROR(
      "Shared-memory creation lock {} was not released within {} ms: its holder presumably ended while "
      "holding it. Taking it over.",
      Name(), 2 * kWaitBound.count());
}

ShmCreationLock::~ShmCreationLock() {
  sem_post(m_sem);
  Unflock(m_recoveryFd);
  sem_close(m_sem);
}

}  // namespace vorn::common::shmif
