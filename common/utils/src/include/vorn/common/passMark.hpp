// A thread's progress mark: a count that the thread itself advances at every pass of its loop (a
// cycle, an instant it waited for, a bounded wait that ended), and that another thread reads to
// judge whether the loop still runs. A thread held anywhere (a stop, a lock it waits for, a debugger)
// advances nothing; an idle thread still does, since its waits are bounded and each one that ends is
// a pass.
//
// The thread that owns a mark makes it its current one (Scope) for as long as its loop runs; the
// waits of the wait synchronizers (waitSynchronizer.hpp) and of the worker pool then mark a pass of
// the current mark at every check they make (every wake-up of a sleeping wait, at least once a
// slice; every turn of a spinning one), so that a thread that waits on an input that stays silent
// goes on passing. A thread without a current mark marks nothing there.
//
// Ended: the owner says so when its loop is left for good (an error ended it), so that a reader can
// tell a thread that stopped passing from one that is gone.
//
// Threads: Pass and End from the owning thread only; Passes and Ended from any thread. The mark sits
// on a cache line of its own, so that the owner's passes never share one with other data.
// Hot path: Pass is a relaxed load and store of the owner's own line; Current reads one thread-local
// pointer.
#pragma once

#include <atomic>
#include <cstdint>

namespace vorn::common {

class alignas(64) PassMark {
 public:
  PassMark() = default;
  PassMark(const PassMark&) = delete;
  PassMark& operator=(const PassMark&) = delete;

  // One pass of the owner's loop (owning thread only: a plain increment, no read-modify-write).
  void Pass() noexcept { m_passes.store(m_passes.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  std::uint64_t Passes() const noexcept { return m_passes.load(std::memory_order_relaxed); }
  // The owner's loop was left for good; a new Scope takes the mark up again.
  void End() noexcept { m_ended.store(true, std::memory_order_relaxed); }
  bool Ended() const noexcept { return m_ended.load(std::memory_order_relaxed); }

  // The calling thread's current mark; null when it has none.
  static PassMark* Current() noexcept;
  // Marks a pass of the calling thread's current mark, when it has one.
  static void PassHere() noexcept {
    if (PassMark* mark = Current()) mark->Pass();
  }

  // Makes `mark` the calling thread's current mark (and not ended) until the scope ends, when the one
  // before comes back.
  class Scope {
   public:
    explicit Scope(PassMark& mark) noexcept;
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    PassMark* m_before;
  };

 private:
  std::atomic<std::uint64_t> m_passes{0};
  std::atomic<bool> m_ended{false};
};

}  // namespace vorn::common
