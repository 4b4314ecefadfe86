// The machine-wide creation lock of shared-memory topics: the POSIX named semaphore "/shm_mtx"
// (initial count 1, permissions 0660), shared with every process that speaks the segment format,
// the outside controllers included. Creation, opening and removal of a segment, the re-creation of
// a message queue whose lock was left by a dead holder and the removal of a prefix's queues happen
// under it; sends and receives never take it.
//
// Exclusion: a taker first takes an exclusive flock on the semaphore's file (/dev/shm/sem.shm_mtx)
// and keeps it while it holds the semaphore; the kernel drops the flock when its holder dies. So
// while a taker of ours waits for the flock, the lock's holder is alive: it is waited for, as long
// as it takes, with one WARN once the wait passes kWaitBound. A taker that holds the flock and still
// finds the semaphore taken after kWaitBound knows that the holder is not one of ours that lives: it
// logs an ERROR naming the lock and takes it over (Recovered()). Outside processes that take the
// semaphore should take the flock too; one that does not, and holds the semaphore longer than
// kWaitBound, is taken over.
//
// Count: the release posts only when the count is 0, and a taker that finds the count above 1 (left
// by an older release that posted twice) takes the surplus away, so the count never stays above 1.
//
// Threads: one ShmCreationLock object belongs to one thread; any number may exist in a process
// (each holds its own open file, so threads of one process exclude each other as well).
#pragma once

#include <semaphore.h>

#include <chrono>
#include <string>

namespace vorn::common::shmif {

class ShmCreationLock {
 public:
  static constexpr char kName[] = "/shm_mtx";
  static constexpr unsigned kPermissions = 0660;
  static constexpr std::chrono::milliseconds kWaitBound{1000};

  // The semaphore's name: kName unless a test gave its processes a private one with OverrideName
  // (set before any lock is taken; children forked afterwards inherit it). Production code never
  // overrides it: every process of the machine must meet on the same lock.
  static const char* Name() noexcept;
  static void OverrideName(const char* name);
  // The semaphore's file, on which takers hold the flock ("/dev/shm/sem." + name without its slash).
  static std::string FilePath();

  // Makes sure the semaphore exists: creates it exclusively with count 1 and permissions 0660
  // (whatever the umask), or opens it when it exists (again when it vanished in between), and closes
  // the handle. A semaphore of this user left with other permissions by an earlier version is given
  // 0660. A failure throws boost::interprocess::interprocess_exception built from the error number;
  // a lock made by a user outside the deployment (shmOwnership.hpp) throws std::runtime_error naming
  // its file, owner, group and mode.
  static void EnsureExists();

  // Takes the lock (see above). Throws boost::interprocess::interprocess_exception when the
  // semaphore or its file cannot be opened, locked or waited on, and std::runtime_error, before any
  // wait, for a lock made by a user outside the deployment.
  ShmCreationLock();
  // Releases the lock (posting only when the count is 0) and closes the handles.
  ~ShmCreationLock();
  ShmCreationLock(const ShmCreationLock&) = delete;
  ShmCreationLock& operator=(const ShmCreationLock&) = delete;

  // True when the lock was taken over from a holder that did not release it in time.
  bool Recovered() const noexcept { return m_recovered; }

 private:
  sem_t* m_sem = nullptr;
  int m_fileFd = -1;  // the semaphore's file, flocked exclusively while this object lives
  bool m_recovered = false;
};

}  // namespace vorn::common::shmif
