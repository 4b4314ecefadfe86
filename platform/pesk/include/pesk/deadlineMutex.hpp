// A mutex whose lock waits at most until a deadline: the connection's, which an operation waits for
// only within its own deadline.
//
// Built on std::mutex and std::condition_variable, whose waits ThreadSanitizer follows. A
// std::timed_mutex is not used: its try_lock_until on the steady clock goes through
// pthread_mutex_clocklock, which the sanitizer does not intercept; it then never sees the lock
// taken and reports each unlock as one of an unlocked mutex, hiding every real report behind it
// (scripts/check-sanitizer-blind-calls keeps such calls out of the tree).
//
// Lockable: lock, try_lock, try_lock_until (the steady clock), unlock; usable with std::unique_lock.
// Threads: any; unlock by the thread that holds it. Not recursive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace juv::pesk::detail {

class DeadlineMutex {
 public:
  void lock() {
    std::unique_lock guard(m_mutex);
    m_free.wait(guard, [this] { return !m_held; });
    m_held = true;
  }

  bool try_lock() {
    std::lock_guard guard(m_mutex);
    if (m_held) return false;
    m_held = true;
    return true;
  }

  // False when another holds it still at the deadline (at once when the deadline has passed).
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(m_mutex);
    if (!m_free.wait_until(guard, deadline, [this] { return !m_held; })) return false;
    m_held = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(m_mutex);
      m_held = false;
    }
    m_free.notify_one();
  }

 private:
  std::mutex m_mutex;               // guards m_held
  std::condition_variable m_free;   // notified when m_held is cleared
  bool m_held = false;
};

}  // namespace juv::pesk::detail
