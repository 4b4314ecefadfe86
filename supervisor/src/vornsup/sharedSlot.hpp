// One shared object that the main thread's actions replace while the activities' threads read it:
// a member of the data context such as the service client, a telemetry reader or a map of
// telemetry objects.
//
// Load hands out a copy of the pointer, which keeps the object alive for as long as the reader
// holds it, so a replacement never pulls an object from under a reader. Store and Exchange put a
// new object in place; the object they replace is released after the slot's lock is let go (by
// Store) or handed back (by Exchange), so a slow destructor (a client that disconnects) never
// blocks a reader. A map is held the same way, as a snapshot that is never changed once stored:
// a writer builds the new map and stores it whole.
//
// Threads: every operation from any thread; the lock is held only to copy or swap one pointer.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace vorn::app {

template <class T>
class SharedSlot {
 public:
  SharedSlot() = default;
  explicit SharedSlot(std::shared_ptr<T> value) : m_value(std::move(value)) {}
  SharedSlot(const SharedSlot&) = delete;
  SharedSlot& operator=(const SharedSlot&) = delete;

  std::shared_ptr<T> Load() const {
    std::lock_guard lock(m_mutex);
    return m_value;
  }
  void Store(std::shared_ptr<T> value) { Exchange(std::move(value)); }
  // Puts the value in place and returns the one it replaces.
  std::shared_ptr<T> Exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(m_mutex);
    m_value.swap(value);
    return value;
  }
  void Reset() { Store(nullptr); }

 private:
  mutable std::mutex m_mutex;  // guards m_value
  std::shared_ptr<T> m_value;
};

}  // namespace vorn::app
