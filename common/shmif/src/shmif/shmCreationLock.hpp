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
// A damaged or foreign lock file: before the semaphore is opened (which maps its file), the file is
// checked. One made by a user outside the deployment is refused (shmOwnership.hpp). One that this
// process cannot open (root's lock without the deployment's group) is refused with its owner,
// group, mode and size and what to do. One of another size than a semaphore (truncated, or written
// over) is made anew in place with count 1, under its flock (a holder of ours holds the flock, and
// nobody can hold a semaphore whose file is cut short); one that cannot be made anew is refused the
// same way. The file's mapping is guarded while the semaphore is open (shmMappingGuard.hpp), so a
// lock cut short meanwhile costs the holder a take-over, not its process.
//
// Threads: one ShmCreationLock object belongs to one thread; any number may exist in a process
// (each holds its own open file, so threads of one process exclude each other as well).
#pragma once

#include "shmif/shmMappingGuard.hpp"

#include <semaphore.h>

#include <chrono>
#include <mutex>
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
  // 0660; one of the wrong size is made anew (a WARN names it). std::runtime_error, logged at ERROR,
  // names the file for a lock made by a user outside the deployment (shmOwnership.hpp), one this
  // process cannot open, one of the wrong size that cannot be made anew, and a /dev/shm without
  // room for a new lock (shmReserve.hpp); other failures throw
  // boost::interprocess::interprocess_exception built from the error number.
  static void EnsureExists();

  // Takes the lock (see above). Throws as EnsureExists, and boost::interprocess::interprocess_exception
  // when the file cannot be locked or the semaphore waited on; nothing waits on a refused lock.
  ShmCreationLock();
  // Takes the lock only when that needs no wait: the flock and the semaphore are free and the file
  // needs no repair. Held() tells. A refused lock is not held and not logged (the next taker that
  // waits says why); other failures throw as EnsureExists.
  explicit ShmCreationLock(std::try_to_lock_t);
  // Releases the lock (posting only when the count is 0) and closes the handles.
  ~ShmCreationLock();
  ShmCreationLock(const ShmCreationLock&) = delete;
  ShmCreationLock& operator=(const ShmCreationLock&) = delete;

  // True while this object holds the lock (always, for the waiting constructor).
  bool Held() const noexcept { return m_held; }
  // True when the lock was taken over from a holder that did not release it in time.
  bool Recovered() const noexcept { return m_recovered; }

 private:
  // Closes the file and the semaphore (releasing nothing).
  void Close() noexcept;

  sem_t* m_sem = nullptr;
  ShmMappingGuard m_guard;  // the semaphore's mapping, while it is open
  int m_fileFd = -1;        // the semaphore's file, flocked exclusively while this object holds the lock
  bool m_held = false;
  bool m_recovered = false;
};

}  // namespace vorn::common::shmif
