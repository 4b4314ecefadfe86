#include "robustList.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vorn::common::shmif::detail {

namespace {

// The kernel's struct robust_list_head: the first entry (the head itself when empty), the offset of
// the lock word from an entry, and the entry being locked or unlocked.
struct RobustListHead {
  void* next;
  long futexOffset;
  void* pending;
};

RobustListHead* ThreadList() noexcept {
  thread_local RobustListHead* const head = [] {
    RobustListHead* h = nullptr;
    std::size_t length = 0;
    return syscall(SYS_get_robust_list, 0, &h, &length) == 0 && length == sizeof(RobustListHead) ? h : nullptr;
  }();
  return head;
}

}  // namespace

void* RobustListTop() noexcept {
  RobustListHead* const head = ThreadList();
  return head != nullptr ? head->next : nullptr;
}

void RestoreRobustList(void* top) noexcept {
  RobustListHead* const head = ThreadList();
  if (head == nullptr || top == nullptr || head->next == top) return;
  head->next = top;
  // glibc links the entries both ways: the word before an entry's link is its back link, which the
  // left mutex's lock pointed at that mutex; glibc points it at the head for the first entry (and,
  // for the head itself, keeps the word before it in the thread's descriptor so).
  const auto entry = reinterpret_cast<std::uintptr_t>(top) & ~std::uintptr_t{1};
  *reinterpret_cast<void**>(entry - sizeof(void*)) = head;
}

}  // namespace vorn::common::shmif::detail
