// Keeps a process alive when a shared-memory file that it has mapped shrinks under it.
//
// Any process that may write a POSIX shared-memory object (a file of /dev/shm) can truncate it, or
// make it anew in place (O_TRUNC, a smaller size); every page of a mapping beyond the file's new end
// then raises SIGBUS at its next access, which would end the process. Each mapping of a topic (a
// segment, a message queue, a user record, the creation lock) is therefore registered here for as
// long as it is mapped. The process's SIGBUS handler lays anonymous zero-filled memory over the whole
// of a registered mapping that faults, marks it faulted, and lets the faulting access run again, on
// the zeros. The owner of a mapping sees the zeros (or Faulted()), reports the broken topic and
// attaches again or makes it anew (shmRt.hpp, shmBoost.hpp). The handler logs nothing and takes no
// lock.
//
// The handler and the handlers before it. InstallHandler() installs it once per process; ShmIf::Setup
// calls it at the program's start (a mapping registered before any Setup installs it then). It goes
// in front of the SIGBUS action that is there at that moment, which it keeps and calls for every
// SIGBUS that is not a fault inside a registered mapping: a fault at any other address, and a SIGBUS
// sent by a process. Where that action is the default one, the process ends as the signal would have
// ended it (a fault runs again under the default action; a sent signal is raised again); an ignored
// sent signal stays ignored. The order in a program is therefore:
//   1. the program's fatal-signal handlers (they write the queued log lines and a backtrace, then
//      take the signal's default action), installed first, at the start of main;
//   2. this handler, installed by ShmIf::Setup, in front of them.
// A handler installed after this one must pass on to the one it replaced every SIGBUS it does not
// handle itself, or faults of shrunk files end the process again.
//
// Reading the table in the handler: each slot carries a sequence that its writer makes odd before
// it changes the slot's range and even again afterwards (under a mutex). The handler reads the
// sequence, the range, then the sequence again, and uses the range only when both reads are the same
// even number: a slot released and registered again meanwhile never gives a range made of one
// mapping's begin and another's end (which could span the heap or a library, and be laid over with
// zeros). A slot whose writer is in the middle of a change is passed over: the mapping that faults
// is registered and stays so until its own thread is done with it, so it is never the one changing.
//
// Threads: guards are made and destroyed on any thread (a mutex orders the table's writers); the
// handler reads the table without a lock. A mapping is unmapped only after its guard is gone, by the
// thread that uses it, so the handler never lays memory over a range that is unmapped meanwhile.
// Capacity: kCapacity mappings at once; beyond that a mapping goes unguarded (one WARN per process).
// Hot path: Faulted() is one relaxed atomic load.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vorn::common::shmif {

class ShmMappingGuard {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // One registered range; `begin` 0 marks a free slot. `sequence` is odd while its writer changes it.
  struct Slot {
    std::atomic<std::uint64_t> sequence{0};
    std::atomic<std::uintptr_t> begin{0};  // page-aligned
    std::atomic<std::uintptr_t> end{0};    // page-aligned end of the range
    std::atomic<bool> faulted{false};      // set by the handler once it replaced the range
  };

  // Installs the process's SIGBUS handler in front of the action there now, once per process (later
  // calls do nothing). A failure is logged at WARN: a topic that shrinks while mapped then ends the
  // process.
  static void InstallHandler();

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

// What the handler does with a fault at `address`: when the address lies in a registered range (read
// whole, as above), lays anonymous zeros over that range, marks it faulted and returns true; false
// otherwise (the handler then passes the signal on). Async-signal-safe. Tests call it to simulate a
// fault.
bool HandleGuardedFault(const void* address) noexcept;

}  // namespace vorn::common::shmif
