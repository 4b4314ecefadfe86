#include "shmif/shmCreationLock.hpp"

#include "fileDescriptor.hpp"
#include "shmif/shmError.hpp"
#include "shmif/shmOwnership.hpp"
#include "shmif/shmReserve.hpp"
#include "skolt/logger.hpp"
#include "skolt/ownership.hpp"

#include <boost/interprocess/exceptions.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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

// A lock that is refused: thrown by the checks, logged (at ERROR) by the callers that wait, passed
// over in silence by a taker that only tries.
struct LockRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Refuse(const std::string& text) { throw LockRefused(text); }

// The refusal of a lock made by a user outside the deployment (shmOwnership.hpp), with what to do:
// that user (or root) gives it the deployment's group and mode, or removes it. Empty when the rule
// lets this process use it.
std::string ForeignLockProblem(const struct stat& st) {
  const std::string path = ShmCreationLock::FilePath();
  std::string problem = OwnershipProblem(kLockKind, path, st);
  if (problem.empty()) return problem;
  const std::string who = st.st_uid == 0 ? "as root" : fmt::format("as {} or root", vorn::common::UserText(st.st_uid));
  return fmt::format("{}. Give it the deployment's group and mode 0660 ({}: chgrp <group> {} && chmod 0660 {}), or "
                     "remove it ({}: rm {}) while no process of the deployment runs",
                     problem, who, path, path, who, path);
}

// Refuses a lock made by a user outside the deployment: such a user could hold it for good, or take
// its flock, and stop every creation and removal of the machine.
void CheckLockFile(const struct stat& st) {
  if (std::string problem = ForeignLockProblem(st); !problem.empty()) Refuse(problem);
}

// Runs f; a refusal is logged at ERROR and thrown as ShmLoggedError (a std::runtime_error).
template <class F>
auto LoggingRefusals(F&& f) {
  try {
    return f();
  } catch (const LockRefused& refused) {
    VORN_LOG_ERROR("{}", refused.what());
    throw ShmLoggedError(refused.what());
  }
}

// "owner <user> (<uid>), group <group> (<gid>), mode <mode>, <n> bytes".
std::string FileText(const struct stat& st) {
  return fmt::format("{}, {} bytes", vorn::common::OwnerGroupMode(st), static_cast<long long>(st.st_size));
}

std::string RemoveAdvice() {
  return fmt::format("remove it (rm {}) while no process of the deployment runs", ShmCreationLock::FilePath());
}

// 0 when taken, else the error number (ETIMEDOUT when the bound passed). The bound runs on the
// steady clock. Each wait is a sem_timedwait of at most kWaitSlice on the real-time clock, which
// ThreadSanitizer follows (it does not intercept sem_clockwait, and would not see the semaphore
// taken): a step of the real-time clock lengthens or shortens one slice only.
int WaitBounded(sem_t* sem, std::chrono::milliseconds bound) {
  constexpr std::chrono::milliseconds kWaitSlice{50};
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return sem_trywait(sem) == 0 ? 0 : errno == EAGAIN || errno == EINTR ? ETIMEDOUT : errno;
    }
    const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<std::chrono::steady_clock::duration>(left, kWaitSlice));
    timespec at{};
    clock_gettime(CLOCK_REALTIME, &at);
    const long long nanoseconds = static_cast<long long>(at.tv_nsec) + slice.count();
    at.tv_sec += static_cast<time_t>(nanoseconds / 1000000000LL);
    at.tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
    if (sem_timedwait(sem, &at) == 0) return 0;
    if (errno != EINTR && errno != ETIMEDOUT) return errno;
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

// Makes the semaphore of a lock file of the wrong size anew, in place, with count 1. Under the
// file's flock: a holder of ours holds it for as long as it holds the semaphore, and nobody can hold
// a semaphore whose file is cut short (every use of it faults).
void Repair(int fd, const struct stat& found) {
  const std::string path = ShmCreationLock::FilePath();
  if (const int r = FlockWaitingForTheLiving(fd); r != 0) ThrowSystemError(r);
  struct stat now {};
  struct stat named {};
  if (fstat(fd, &now) != 0) ThrowSystemError(errno);
  // Made anew by another taker meanwhile, or removed and created again under the name: left as it is.
  if (now.st_size == static_cast<off_t>(sizeof(sem_t)) || stat(path.c_str(), &named) != 0 ||
      named.st_dev != now.st_dev || named.st_ino != now.st_ino) {
    flock(fd, LOCK_UN);
    return;
  }
  sem_t fresh;  // the bytes sem_open writes into a new lock's file: process-shared, count 1
  std::memset(&fresh, 0, sizeof fresh);
  sem_init(&fresh, 1, 1);
  int err = ftruncate(fd, 0) == 0 ? ReserveShm(fd, sizeof fresh) : errno;
  if (err == 0 && pwrite(fd, &fresh, sizeof fresh, 0) != static_cast<ssize_t>(sizeof fresh)) err = errno != 0 ? errno : EIO;
  flock(fd, LOCK_UN);
  if (err != 0) {
    Refuse(fmt::format("Refusing the {} {}: {}, where a lock has {}, and it cannot be made anew ({}); {}", kLockKind,
                       path, FileText(found), sizeof(sem_t), std::strerror(err), RemoveAdvice()));
  }
  VORN_LOG_WARN("The {} {} was damaged ({}, where a lock has {}): made anew, free", kLockKind, path, FileText(found),
                sizeof(sem_t));
}

enum class FileState {
  kReady,  // a semaphore's file that this process may open and trust
  kGone,   // removed meanwhile
  kBusy,   // needs a repair, and the caller may not wait for it
};

// Checks the file of an existing lock before the semaphore maps it: the ownership rule, that this
// process may open it, and its size (a file of the wrong size is made anew when the caller may wait,
// or refused when that fails).
FileState CheckExistingFile(bool mayWait) {
  const std::string path = ShmCreationLock::FilePath();
  const FileDescriptor file(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (file.Get() < 0) {
    const int err = errno;
    if (err == ENOENT) return FileState::kGone;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return FileState::kGone;
      ThrowSystemError(err);
    }
    CheckLockFile(st);  // a lock of a user outside the deployment, or a link
    Refuse(fmt::format("Cannot open the {} {}: {} ({}; this process runs as {}). Give it the deployment's group and "
                       "mode 0660 (chgrp <group> {} && chmod 0660 {}), or {}",
                       kLockKind, path, std::strerror(err), FileText(st), vorn::common::ProcessUserText(), path, path,
                       RemoveAdvice()));
  }
  if (fstat(file.Get(), &st) != 0) ThrowSystemError(errno);
  CheckLockFile(st);
  if (!S_ISREG(st.st_mode)) {
    Refuse(fmt::format("Refusing the {} {}: it is not a regular file ({}); {}", kLockKind, path, FileText(st),
                       RemoveAdvice()));
  }
  if (st.st_size == static_cast<off_t>(sizeof(sem_t))) return FileState::kReady;
  if (!mayWait) return FileState::kBusy;
  Repair(file.Get(), st);
  return FileState::kReady;
}

// Opens the semaphore, creating it when there is none. Empty only when `mayWait` is false and the
// file needs a repair. An existing lock is opened without O_CREAT: sem_open with O_CREAT | O_EXCL
// writes a temporary file before it looks at the name, which a full /dev/shm refuses.
sem_t* OpenSemaphore(bool mayWait) {
  for (;;) {
    const FileState state = CheckExistingFile(mayWait);
    if (state == FileState::kBusy) return nullptr;
    if (state == FileState::kReady) {
      sem_t* sem = sem_open(ShmCreationLock::Name(), 0);
      if (sem != SEM_FAILED) {
        SetPermissions();  // a lock of this user left with other permissions by an earlier version
        return sem;
      }
      if (errno != ENOENT) ThrowSystemError(errno);
      continue;  // removed since it was checked
    }
    sem_t* sem = sem_open(ShmCreationLock::Name(), O_CREAT | O_EXCL, ShmCreationLock::kPermissions, 1);
    if (sem != SEM_FAILED) {
      SetPermissions();
      return sem;
    }
    if (errno == EEXIST) continue;  // made meanwhile: checked as any existing lock
    if (errno == ENOSPC) throw std::runtime_error(NoSpaceText(kLockKind, ShmCreationLock::FilePath(), sizeof(sem_t)));
    ThrowSystemError(errno);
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
  sem_close(LoggingRefusals([] { return OpenSemaphore(true); }));
}

ShmCreationLock::ShmCreationLock() {
  m_sem = LoggingRefusals([] { return OpenSemaphore(true); });
  m_guard = ShmMappingGuard(m_sem, sizeof(sem_t), FilePath());
  m_fileFd = open(FilePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (m_fileFd >= 0) {
    // Checked on the file that is locked below, before anything waits on it.
    struct stat st {};
    std::string problem = fstat(m_fileFd, &st) == 0 ? ForeignLockProblem(st) : std::string();
    if (!problem.empty()) {
      Close();
      VORN_LOG_ERROR("{}", problem);
      throw ShmLoggedError(problem);
    }
  }
  int r = m_fileFd < 0 ? errno : FlockWaitingForTheLiving(m_fileFd);
  if (r == 0) r = WaitBounded(m_sem, kWaitBound);
  if (r == 0) {
    // Held. A count above 1 (a release that posted twice) would let a second taker in: take the
    // surplus away, so that the release below leaves exactly 1.
    while (sem_trywait(m_sem) == 0) {
    }
    m_held = true;
    return;
  }
  if (r != ETIMEDOUT) {
    Close();
    ThrowSystemError(r);
  }
  // Every live holder of ours keeps the flock while it holds the semaphore, and this taker has the
  // flock: the semaphore's holder has died (or is an outside process that does not take the flock).
  m_held = true;
  m_recovered = true;
  VORN_LOG_ERROR(
      "Shared-memory creation lock {} was not released within {} ms by a holder that is no longer alive; "
      "taking it over.",
      Name(), kWaitBound.count());
}

ShmCreationLock::ShmCreationLock(std::try_to_lock_t) {
  try {
    m_sem = OpenSemaphore(false);
  } catch (const LockRefused&) {
    return;  // said by the next taker that waits
  }
  if (m_sem == nullptr) return;
  m_guard = ShmMappingGuard(m_sem, sizeof(sem_t), FilePath());
  m_fileFd = open(FilePath().c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (m_fileFd < 0 || fstat(m_fileFd, &st) != 0) return;
  if (!OwnershipProblem(kLockKind, FilePath(), st).empty()) {
    Close();
    return;
  }
  if (flock(m_fileFd, LOCK_EX | LOCK_NB) != 0) return;
  if (sem_trywait(m_sem) != 0) {
    flock(m_fileFd, LOCK_UN);
    return;
  }
  while (sem_trywait(m_sem) == 0) {
  }
  m_held = true;
}

ShmCreationLock::~ShmCreationLock() {
  if (m_held) {
    // Post only onto a taken lock: an outside holder that was taken over may have posted meanwhile.
    int value = 0;
    if (sem_getvalue(m_sem, &value) != 0 || value < 1) sem_post(m_sem);
    flock(m_fileFd, LOCK_UN);
  }
  Close();
}

void ShmCreationLock::Close() noexcept {
  if (m_fileFd >= 0) close(m_fileFd);
  m_fileFd = -1;
  m_guard.Release();  // before the semaphore's mapping goes
  if (m_sem != nullptr) sem_close(m_sem);
  m_sem = nullptr;
  m_held = false;
}

}  // namespace vorn::common::shmif
