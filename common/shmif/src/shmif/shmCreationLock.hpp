// The machine-wide creation lock of single-slot segments: the POSIX named semaphore "/shm_mtx"
// (initial count 1, permissions 0644), shared with every process that speaks the segment format,
// the outside controllers included. Creation, opening and removal of a segment happen under it;
// sends, receives and message queues never take it.
//
// A process that ends while it holds the lock cannot release it. Taking the lock therefore waits
// at most kWaitBound; when that passes, the taker serialises with other takers that timed out (an
// flock on the semaphore's file, which the kernel releases when its holder dies), waits one more
// bound, and then logs an ERROR naming the lock and takes it over. The release posts once, so the
// count is back at 1 afterwards. A live holder that keeps the lock longer than twice the bound
// (creations take microseconds) would be overtaken; nothing in the system holds it that long.
//
// Threads: one ShmCreationLock object belongs to one thread; any number may exist in a process.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <string>

namespace vorn::common::shmif {

class ShmCreationLock {
 public:
  static constexpr char kName[] = "/shm_mtx";
  static constexpr unsigned kPermissions = 0644;
  static constexpr std::chrono::milliseconds kWaitBound{1000};

  // The semaphore's name: kName unless a test gave its processes a private one with OverrideName
  // (set before any lock is taken; children forked afterwards inherit it). Production code never
  // overrides it: every process of the machine must meet on the same lock.
  static const char* Name() noexcept;
  static void OverrideName(const char* name);

  // Makes sure the semaphore exists: creates it exclusively with count 1, or opens it when it
  // exists (again when it vanished in between), and closes the handle. A failure throws
  // boost::interprocess::interprocess_exception built from the system error number.
  static void EnsureExists();

  // Takes the lock (see above). Throws boost::interprocess::interprocess_exception when the
  // semaphore cannot be opened or waited on.
  ShmCreationLock();
  // Releases the lock and closes the handle.
  ~ShmCreationLock();
  ShmCreationLock(const ShmCreationLock&) = delete;
  ShmCreationLock& operator=(const ShmCreationLock&) = delete;

  // True when the lock was taken over from a holder that did not release it in time.
  bool Recovered() const noexcept { return m_recovered; }

 private:
  sem_t* m_sem = nullptr;
  int m_recoveryFd = -1;  // flock held while a taken-over lock is ours; -1 otherwise
  bool m_recovered = false;
};

}  // namespace vorn::common::shmif
