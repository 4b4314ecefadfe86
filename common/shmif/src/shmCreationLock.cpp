#include "shmif/shmCreationLock.hpp"

#include "shmif/shmOwnership.hpp"
#include "skolt/logger.hpp"

#include <boost/interprocess/exceptions.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>

namespace vorn::common::shmif {
namespace {

[[noreturn]] void ThrowSystemError(int err) {
  throw boost::interprocess::interprocess_exception(boost::interprocess::error_info(err));
}

// Gives the semaphore's file the lock's permissions when this user owns it (sem_open's mode is
// cut by the umask; a lock created by an earlier version may carry 0644).
void SetPermissions() {
  const std::string path = ShmCreationLock::FilePath();
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || st.st_uid != geteuid()) return;
  if ((st.st_mode & 07777) != ShmCreationLock::kPermissions) chmod(path.c_str(), ShmCreationLock::kPermissions);
}

constexpr const char* kLockKind = "shared-memory creation lock";

// Refuses a lock made by a user outside the deployment (shmOwnership.hpp): such a user could hold it
// for good, or take its flock, and stop every creation and removal of the machine.
void CheckLockFile(const struct stat& st) { CheckOwnership(kLockKind, ShmCreationLock::FilePath(), st); }

sem_t* OpenSemaphore() {
  for (;;) {
    sem_t* sem = sem_open(ShmCreationLock::Name(), O_CREAT | O_EXCL, ShmCreationLock::kPermissions, 1);
    if (sem != SEM_FAILED) {
      SetPermissions();
      return sem;
    }
    if (errno != EEXIST) ThrowSystemError(errno);
    sem = sem_open(ShmCreationLock::Name(), 0);
    if (sem != SEM_FAILED) {
      SetPermissions();  // a lock of this user left with other permissions by an earlier version
      return sem;
    }
    const int err = errno;
    if (err == EACCES) {
      struct stat st {};
      if (stat(ShmCreationLock::FilePath().c_str(), &st) == 0) CheckLockFile(st);
    }
    if (err != ENOENT) ThrowSystemError(err);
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

// Takes the exclusive flock on fd, waiting as long as its holder lives; one WARN when the wait
// passes the bound. 0 when taken, else the error number.
int FlockWaitingForTheLiving(int fd) {
  const auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (std::chrono::steady_clock::now() - start >= ShmCreationLock::kWaitBound) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
  VORN_LOG_WARN(
      "Shared-memory creation lock {} is held by a live process for more than {} ms; waiting until it releases it",
      ShmCreationLock::Name(), ShmCreationLock::kWaitBound.count());
  // From here the kernel wakes this taker when the holder releases the flock or dies.
  for (;;) {
    if (flock(fd, LOCK_EX) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

std::string& NameStorage() {
  static std::string name = ShmCreationLock::kName;
  return name;
}

}  // namespace

const char* ShmCreationLock::Name() noexcept { return NameStorage().c_str(); }

void ShmCreationLock::OverrideName(const char* name) { NameStorage() = name; }

std::string ShmCreationLock::FilePath() { return std::string("/dev/shm/sem.") + (Name() + 1); }

void ShmCreationLock::EnsureExists() {
  sem_close(OpenSemaphore());
  struct stat st {};
  if (stat(FilePath().c_str(), &st) == 0) CheckLockFile(st);
}

ShmCreationLock::ShmCreationLock() {
  m_sem = OpenSemaphore();
  m_fileFd = open(FilePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fileFd >= 0) {
    // Checked on the file that is locked below, before anything waits on it.
    struct stat st {};
    std::string problem = fstat(m_fileFd, &st) == 0 ? OwnershipProblem(kLockKind, FilePath(), st) : std::string();
    if (!problem.empty()) {
      close(m_fileFd);
      sem_close(m_sem);
      VORN_LOG_ERROR("{}", problem);
      throw std::runtime_error(problem);
    }
  }
  int r = m_fileFd < 0 ? errno : FlockWaitingForTheLiving(m_fileFd);
  if (r == 0) r = WaitBounded(m_sem, kWaitBound);
  if (r == 0) {
    // Held. A count above 1 (a release that posted twice) would let a second taker in: take the
    // surplus away, so that the release below leaves exactly 1.
    while (sem_trywait(m_sem) == 0) {
    }
    return;
  }
  if (r != ETIMEDOUT) {
    if (m_fileFd >= 0) close(m_fileFd);
    sem_close(m_sem);
    ThrowSystemError(r);
  }
  // Every live holder of ours keeps the flock while it holds the semaphore, and this taker has the
  // flock: the semaphore's holder has died (or is an outside process that does not take the flock).
  m_recovered = true;
  VORN_LOG_ERROR(
      "Shared-memory creation lock {} was not released within {} ms by a holder that is no longer alive; "
      "taking it over.",
      Name(), kWaitBound.count());
}

ShmCreationLock::~ShmCreationLock() {
  // Post only onto a taken lock: an outside holder that was taken over may have posted meanwhile.
  int value = 0;
  if (sem_getvalue(m_sem, &value) != 0 || value < 1) sem_post(m_sem);
  flock(m_fileFd, LOCK_UN);
  close(m_fileFd);
  sem_close(m_sem);
}

}  // namespace vorn::common::shmif
