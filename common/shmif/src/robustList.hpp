// The list of robust mutexes a thread holds, set back after a queue call (private to the library's
// sources).
//
// glibc keeps the robust mutexes that a thread holds in a list that runs through the mutexes
// themselves, headed in the thread's descriptor and registered with the kernel, which walks it
// when the thread dies. A message queue's mutex is robust and lives in the queue's file. When the
// file is cut and grown back (or its header written over) while this thread holds the lock, the
// lock word no longer names the thread: the unlock fails and leaves the mutex at the list's head.
// Every later lock and unlock of a robust mutex by the thread then writes into that mutex's old
// place, which is unmapped once the endpoint attaches again (the next queue call crashes) or
// mapped again by something else (written over).
//
// A queue call locks and unlocks one mutex and holds none afterwards: once it is done, the list is
// as it was before it. RobustListTop notes the head before the call; RestoreRobustList sets it back
// when the call left a mutex at the head (ShmBaseBoost::OnQueue does both).
//
// Threads: each thread's own list. Hot path: RobustListTop is one thread-local load and one load.
#pragma once

namespace vorn::common::shmif::detail {

// The first entry of the calling thread's list (its head itself when the list is empty); nullptr
// when the kernel does not give the list.
void* RobustListTop() noexcept;

// Sets the calling thread's list back to begin at `top` (a value RobustListTop gave on this thread
// before a call that held no lock afterwards), with that entry's back link at the head again.
void RestoreRobustList(void* top) noexcept;

}  // namespace vorn::common::shmif::detail
