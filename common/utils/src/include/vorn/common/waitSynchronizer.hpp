// Wait synchronizers and ready flags: how a consumer thread sleeps (or spins) until a producer has
// new data for it.
//
// A ready flag (WaitSynchronizerFlagBase) registers with one synchronizer; several flags may share
// one, and a wait ends when any of them is ready. BusyWaitSynchronizer spins with a PAUSE per turn
// (for threads configured busy: true on a CPU of their own); CVSynchronizer sleeps on a condition
// variable until a notification or its deadline, re-checking at least every kSlice (100 ms).
//
// Run flag: every wait takes the caller's run flag (an atomic 32-bit integer) by reference, reads
// it at every check and returns false once it is zero. Clearing the flag does not wake anyone by
// itself: whoever clears a run flag calls CVSynchronizer::NotifyAll afterwards (the thread base's
// Stop and the worker pool do), so that a sleeping waiter sees it at once; a flag cleared without
// that is seen at the end of the current slice, by a spinning waiter at its next turn. The slice
// is that safety net only: an idle waiter wakes 10 times a second, not 2000.
// Result: true when the awaited condition held or the deadline passed with the run flag set.
//
// Deadlines are TAI time points of a time base (hirlo::TimeBase: the base of the reading the
// deadline was computed from, hirlo::Hirlo::Read), waited for on the monotonic clock: a wait ends at
// the instant its deadline meant when it was computed, whatever the TAI clock does meanwhile (a step
// of it neither stretches the wait by the step nor ends it early; docs/tai-clock.md). The forms
// without a base take the process's current one (hirlo::Hirlo::CurrentTimeBase), right for a
// deadline computed from a reading of the clock just made.
//
// SpinUntil is the last stretch of a wait for a known instant: a thread that sleeps most of the way
// (CVSynchronizer::WaitUntil to a margin before the instant) spins the rest, since a sleeping wait
// wakes tens of microseconds late (zarnThread.hpp, "spin_margin").
//
// Progress: every check a wait makes (each wake-up of a sleeping wait, at least once a slice; each
// turn of a spinning one) marks a pass of the calling thread's current pass mark (passMark.hpp), so
// that a thread that waits on a silent input is seen passing and one held anywhere is not.
//
// Wake-ups are never lost: CVSynchronizer::Notify passes through the wait mutex before it wakes
// the waiters, so a notification cannot fall between a waiter's flag check and its sleep.
//
// Lock order: the process's list of condition-variable synchronizers (NotifyAll), then a wait
// mutex, then a list mutex, then whatever a flag's IsDataReady takes. Hence a flag's IsDataReady
// must not call into its synchronizer, and producers call SetDataReady after releasing their own
// locks.
// Lifetime: flags hold their synchronizer by shared pointer; a synchronizer keeps plain pointers to
// its flags, which unregister themselves when destroyed.
#pragma once

#include "hirlo/hirlo.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vorn::common {

// One spin-wait hint (PAUSE on x86-64), the body of every spinning loop.
inline void SpinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

class WaitSynchronizerFlagBase;

// The caller's run flag: non-zero while the caller is meant to run.
using RunFlag = std::atomic<std::int32_t>;

class WaitSynchronizer {
 public:
  WaitSynchronizer();
  virtual ~WaitSynchronizer() = default;
  WaitSynchronizer(const WaitSynchronizer&) = delete;
  WaitSynchronizer& operator=(const WaitSynchronizer&) = delete;

  // Until any flag is ready.
  virtual bool Wait(const RunFlag& running) = 0;
  // As Wait, ending at the latest at the deadline (of the given time base).
  virtual bool WaitUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base,
                         const RunFlag& running) = 0;
  bool WaitUntil(const hirlo::Hirlo::time_point& deadline, const RunFlag& running) {
    return WaitUntil(deadline, hirlo::Hirlo::CurrentTimeBase(), running);
  }
  // Until any flag is not ready.
  virtual bool WaitForNotReady(const RunFlag& running) = 0;
  virtual bool WaitForNotReadyUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base,
                                    const RunFlag& running) = 0;
  bool WaitForNotReadyUntil(const hirlo::Hirlo::time_point& deadline, const RunFlag& running) {
    return WaitForNotReadyUntil(deadline, hirlo::Hirlo::CurrentTimeBase(), running);
  }
  // Wakes the waiters so that they check their flags again.
  virtual void Notify() = 0;

  // Appends the flag (duplicates allowed).
  void RegisterFlag(WaitSynchronizerFlagBase& flag);
  // Removes every occurrence of the flag; an unknown flag is no error.
  void UnregisterFlag(WaitSynchronizerFlagBase& flag);
  bool IsAnyFlagReady() const;
  bool IsAnyFlagNotReady() const;

  // Spins (one PAUSE per turn, never sleeping) until any flag is ready or the deadline; result as
  // for the waits. Whatever the synchronizer's kind.
  bool SpinUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base, const RunFlag& running) const;
  bool SpinUntil(const hirlo::Hirlo::time_point& deadline, const RunFlag& running) const {
    return SpinUntil(deadline, hirlo::Hirlo::CurrentTimeBase(), running);
  }

 private:
  // Guards m_flags: exclusive to register or unregister, shared for the flag checks, so that two
  // threads spinning on one synchronizer (a pool's owner and worker) never put each other to sleep.
  mutable std::shared_mutex m_listMutex;
  std::vector<WaitSynchronizerFlagBase*> m_flags;  // registration order; 8 reserved
};

class BusyWaitSynchronizer final : public WaitSynchronizer {
 public:
  using WaitSynchronizer::WaitForNotReadyUntil;
  using WaitSynchronizer::WaitUntil;
  bool Wait(const RunFlag& running) override;
  bool WaitUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base, const RunFlag& running) override;
  bool WaitForNotReady(const RunFlag& running) override;
  bool WaitForNotReadyUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base,
                            const RunFlag& running) override;
  void Notify() override {}  // the spinning waiter sees the change at its next turn
};

class CVSynchronizer final : public WaitSynchronizer {
 public:
  // Longest sleep between two checks of the flags and the run flag: how long a run flag cleared
  // without NotifyAll can go unseen.
  static constexpr std::chrono::milliseconds kSlice{100};

  // Every condition-variable synchronizer of the process is listed from construction to destruction.
  CVSynchronizer();
  ~CVSynchronizer() override;

  // Wakes every waiter of every condition-variable synchronizer of the process, so that each checks
  // its flags and its run flag again: for whoever has just cleared a run flag. Takes the list's
  // lock and each synchronizer's wait mutex in turn; never from a flag's IsDataReady.
  static void NotifyAll();

  using WaitSynchronizer::WaitForNotReadyUntil;
  using WaitSynchronizer::WaitUntil;
  bool Wait(const RunFlag& running) override;
  bool WaitUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base, const RunFlag& running) override;
  bool WaitForNotReady(const RunFlag& running) override;
  bool WaitForNotReadyUntil(const hirlo::Hirlo::time_point& deadline, const hirlo::TimeBase& base,
                            const RunFlag& running) override;
  void Notify() override;

 private:
  template <class Pred>
  bool SlicedWait(Pred condition, const RunFlag& running);
  template <class Pred>
  bool SlicedWaitUntil(Pred condition, std::chrono::steady_clock::time_point deadline, const RunFlag& running);

  std::mutex m_waitMutex;  // held by a waiter except while it sleeps; Notify passes through it
  std::condition_variable m_cv;
};

class WaitSynchronizerFlagBase {
 public:
  // Registers with the given synchronizer; std::invalid_argument
  // "WaitSynchronizerFlagBase: synchronizer cannot be nullptr" when it is empty.
  explicit WaitSynchronizerFlagBase(std::shared_ptr<WaitSynchronizer> synchronizer);
  // Registers with a synchronizer of its own: busy-waiting when busy, else condition variable.
  explicit WaitSynchronizerFlagBase(bool busy);
  virtual ~WaitSynchronizerFlagBase();
  WaitSynchronizerFlagBase(const WaitSynchronizerFlagBase&) = delete;
  WaitSynchronizerFlagBase& operator=(const WaitSynchronizerFlagBase&) = delete;

  virtual bool IsDataReady() const = 0;
  // The base versions only notify the synchronizer.
  virtual void SetDataReady();
  virtual void ClearDataReady();

  // Moves the flag to another synchronizer (same error as the constructor for an empty one).
  // Only while no thread waits on the flag: a waiter on the old synchronizer no longer sees it.
  void ReplaceSynchronizer(std::shared_ptr<WaitSynchronizer> synchronizer);
  const std::shared_ptr<WaitSynchronizer>& GetSynchronizer() const noexcept { return m_synchronizer; }

 private:
  std::shared_ptr<WaitSynchronizer> m_synchronizer;  // never empty
};

// A flag with a ready bit: set by the producer, cleared by the consumer.
class WaitSynchronizerFlag : public WaitSynchronizerFlagBase {
 public:
  explicit WaitSynchronizerFlag(bool busy) : WaitSynchronizerFlagBase(busy) {}
  explicit WaitSynchronizerFlag(std::shared_ptr<WaitSynchronizer> synchronizer)
      : WaitSynchronizerFlagBase(std::move(synchronizer)) {}

  bool IsDataReady() const override { return m_ready.load(std::memory_order_acquire); }
  void SetDataReady() override {
    m_ready.store(true, std::memory_order_seq_cst);
    GetSynchronizer()->Notify();
  }
  void ClearDataReady() override {
    m_ready.store(false, std::memory_order_release);
    GetSynchronizer()->Notify();
  }

 private:
  std::atomic<bool> m_ready{false};
};

// Makes the synchronizer of a thread's busy choice.
std::shared_ptr<WaitSynchronizer> MakeSynchronizer(bool busy);

}  // namespace vorn::common
