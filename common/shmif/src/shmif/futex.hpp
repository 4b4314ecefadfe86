// Process-shared futex operations on the wake words of single-slot segments.
//
// A waiter reads the word, checks its condition, and waits with the value it read: a waker that
// advances the word (AdvanceAndWake) between the check and the wait makes the wait return at once
// instead of sleeping to its time-out, so no wake-up is lost. Peers that never advance the word
// still work: every waiter checks its condition again after each return.
//
// All operations use the shared (not process-private) futex calls, since the words live in shared
// memory, and make no system call other than the futex call itself.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorn::common::shmif {

enum class FutexWaitResult {
  kWoken,         // a wake arrived (or a spurious return)
  kValueChanged,  // the word no longer held the expected value when the wait began
  kTimedOut,
  kInterrupted,   // a signal arrived
};

// Waits while *word == expected, at most the time-out, which is cut to whole microseconds; zero or
// negative does not sleep.
FutexWaitResult FutexWait(std::uint32_t* word, std::uint32_t expected, std::chrono::nanoseconds timeout) noexcept;

// Wakes up to count waiters on the word; returns the number woken (or -1 on a failed call).
int FutexWake(std::uint32_t* word, int count) noexcept;

// Advances the word by one (atomically, wrapping) and then wakes up to count waiters.
void AdvanceAndWake(std::uint32_t* word, int count) noexcept;

inline constexpr int kWakeAll = 2147483647;

}  // namespace vorn::common::shmif
