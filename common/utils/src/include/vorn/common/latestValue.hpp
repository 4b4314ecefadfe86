// The latest of a value that one writer replaces now and then and any number of readers copy at any
// time, without a lock: the writer fills a slot that is neither the current one nor being read and
// then makes it the current one; a reader marks the current slot as being read, makes sure it is
// still the current one, copies it and lets it go. A reader thus never sees a slot being filled, and
// the writer never fills one being read.
//
// Threads: Publish from one thread at a time (the writer); Read from any threads at once.
// Progress: Read never waits for the writer; it tries again only when the writer made another slot
// current between its two looks (at most once per Publish). Publish waits (yielding) only while
// every slot but the current one is being read, which takes N - 1 readers copying at once.
// Hot path: Read takes no lock, allocates nothing and copies what its `copy` copies.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace vorn::common {

template <class T, std::size_t N = 4>
class LatestValue {
  static_assert(N >= 2, "the writer needs a slot besides the current one");

 public:
  // Calls fill(T&) on a slot no reader holds, then makes that slot the current one.
  template <class Fill>
  void Publish(Fill&& fill) {
    const std::size_t current = m_current.load();
    while (true) {
      for (std::size_t k = 1; k < N; ++k) {
        const std::size_t next = (current + k) % N;
        if (m_readers[next].load() != 0) continue;
        fill(m_slots[next]);
        m_current.store(next);
        return;
      }
      std::this_thread::yield();
    }
  }

  // Calls copy(const T&) on the current slot, held against the writer meanwhile.
  template <class Copy>
  void Read(Copy&& copy) const {
    while (true) {
      const std::size_t current = m_current.load();
      m_readers[current].fetch_add(1);
      // Sequentially consistent with the writer's store of m_current and its look at the counts:
      // either the writer sees this reader's mark, or this reader sees that the slot is no longer
      // current and lets it go unread.
      if (m_current.load() == current) {
        copy(m_slots[current]);
        m_readers[current].fetch_sub(1);
        return;
      }
      m_readers[current].fetch_sub(1);
    }
  }

 private:
  std::array<T, N> m_slots{};
  std::atomic<std::size_t> m_current{0};                          // the slot readers copy
  mutable std::array<std::atomic<std::uint32_t>, N> m_readers{};  // readers in each slot
};

}  // namespace vorn::common
