// Keeps a process alive when a shared-memory file that it has mapped shrinks under it.
//
// Any process that may write a POSIX shared-memory object (a file of /dev/shm) can truncate it, or
// make it anew in place (O_TRUNC, a smaller size); every page of a mapping beyond the file's new end
// then raises SIGBUS at its next access, which would end the process. Each mapping of a topic (a
// segment, a message queue, a user record, the creation lock) is therefore registered here for as
// long as it is mapped. The process's SIGBUS handler (installed at the first registration, in front
// of the handler that was there) lays anonymous zero-filled memory over the whole of a registered
// mapping that faults, marks it faulted, and lets the faulting access run again, on the zeros. A
// SIGBUS at any other address, or one sent by a process, goes on to the handler that was there
// before (which, where there was none, ends the process as the signal would have).
//
// The guard only keeps the process alive: the owner of a mapping sees the zeros (or Faulted()),
// reports the broken topic and attaches again where it can (shmRt.hpp, shmBoost.hpp). The handler
// logs nothing and takes no lock.
//
// Threads: guards are made and destroyed on any thread (a mutex orders the table's writers); the
// handler reads the table without a lock. A mapping is unmapped only after its guard is gone, by the
// thread that uses it, so the handler never lays memory over a range that is unmapped meanwhile.
// Capacity: kCapacity mappings at once; beyond that a mapping goes unguarded (one WARN per process).
// Hot path: Faulted() is one relaxed atomic load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::common::shmif {

class ShmMappingGuard {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // One registered range; `begin` 0 marks a free slot.
  struct Slot {
    std::atomic<std::uintptr_t> begin{0};  // page-aligned; written last on registration, first on removal
    std::atomic<std::uintptr_t> end{0};    // page-aligned end of the range
    std::atomic<bool> faulted{false};      // set by the handler once it replaced the range
  };

  // Guards nothing.
  ShmMappingGuard() noexcept = default;
  // Guards [base, base + length) (widened to whole pages) until destroyed or Release()d. `name`
  // only names the mapping in the warning given when the table is full.
  ShmMappingGuard(const void* base, std::size_t length, const std::string& name);
  ~ShmMappingGuard() { Release(); }
  ShmMappingGuard(ShmMappingGuard&& other) noexcept;
  ShmMappingGuard& operator=(ShmMappingGuard&& other) noexcept;
  ShmMappingGuard(const ShmMappingGuard&) = delete;
  ShmMappingGuard& operator=(const ShmMappingGuard&) = delete;

  // True once a SIGBUS on the range made the handler replace it with anonymous memory.
  bool Faulted() const noexcept { return m_slot != nullptr && m_slot->faulted.load(std::memory_order_relaxed); }
  // True while a range is registered.
  bool Active() const noexcept { return m_slot != nullptr; }
  // Removes the range from the table (before the caller unmaps it).
  void Release() noexcept;

 private:
  Slot* m_slot = nullptr;
};

// For tests: the number of ranges registered now.
std::size_t GuardedMappings() noexcept;

// The break of one endpoint's topic (its file cut short, or made anew under it): reported once, and
// an attach tried again at most every `interval` until one succeeds. Used by one thread.
class ShmTopicBreak {
 public:
  explicit ShmTopicBreak(std::chrono::milliseconds interval) noexcept : m_interval(interval) {}

  bool Broken() const noexcept { return m_broken; }

  // Called by a send or receive that found the topic broken: report() at the first call of a break,
  // attach() when the interval since the last try has passed. True when attach() returned true,
  // which ends the break. Exceptions of either are swallowed (a failed try).
  template <class Report, class Attach>
  bool Mend(Report&& report, Attach&& attach) noexcept {
    try {
      const auto now = std::chrono::steady_clock::now();
      if (!m_broken) {
        m_broken = true;
        m_nextTry = now;
        report();
      }
      if (now < m_nextTry) return false;
      m_nextTry = now + m_interval;
      if (!attach()) return false;
      m_broken = false;
      m_refusal.clear();
      return true;
    } catch (...) {
      return false;
    }
  }

  // True when a refusal met while broken concerns another file (or size) than the last one noted,
  // which is noted now: each is logged once. The report notes the broken file itself.
  bool Note(const std::string& key) {
    if (key == m_refusal) return false;
    m_refusal = key;
    return true;
  }

 private:
  std::chrono::milliseconds m_interval;
  bool m_broken = false;
  std::chrono::steady_clock::time_point m_nextTry{};
  std::string m_refusal;  // what the last refusal noted concerned
};

}  // namespace vorn::common::shmif
