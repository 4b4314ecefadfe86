#include "shmif/shmMappingGuard.hpp"

#include "skolt/logger.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace vorn::common::shmif {
namespace {

using Slot = ShmMappingGuard::Slot;

// The table the handler reads: slots [0, g_used) may be taken.
Slot g_slots[ShmMappingGuard::kCapacity];
std::atomic<std::size_t> g_used{0};
std::mutex g_mutex;  // orders the writers of the table and the installation
bool g_installed = false;
struct sigaction g_previous {};  // the SIGBUS action before ours; read by the handler
std::uintptr_t g_pageSize = 4096;
std::atomic<bool> g_warnedFull{false};

// The action that was there before ours: its handler, or the default action, which ends the
// process (a fault runs again under it; a signal sent by a process is raised again).
void Chain(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal, info, context);
      return;
    }
  } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
    return;
  }
  const bool sent = info == nullptr || info->si_code <= 0;
  if (previous.sa_handler == SIG_IGN && sent) return;  // ignored, as before; a fault cannot be ignored
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  if (sent) raise(signal);  // blocked until this handler returns, then the default action
}

// Async-signal-safe: atomics, the mmap system call (made directly, not through a wrapper that a
// sanitizer may intercept) and sigaction.
void OnSigbus(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (info != nullptr && info->si_code > 0) {  // a fault of this thread's access, not a signal sent
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::size_t used = g_used.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < used; ++i) {
      Slot& slot = g_slots[i];
      const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      if (begin == 0 || address < begin) continue;
      const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
      if (address >= end) continue;
      const long placed = syscall(SYS_mmap, begin, end - begin, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (placed == static_cast<long>(begin)) {
        slot.faulted.store(true, std::memory_order_release);
        errno = savedErrno;
        return;  // the access runs again, on the zeros
      }
      break;
    }
  }
  errno = savedErrno;
  Chain(signal, info, context);
}

// Under g_mutex.
void InstallOnce() {
  if (g_installed) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) g_pageSize = static_cast<std::uintptr_t>(page);
  struct sigaction ours {};
  ours.sa_sigaction = OnSigbus;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  if (sigaction(SIGBUS, &ours, &g_previous) != 0) {
    VORN_LOG_WARN("Cannot install the SIGBUS handler of shared memory ({}): a topic that shrinks while mapped ends "
                  "the process",
                  std::strerror(errno));
  }
  g_installed = true;
}

}  // namespace

ShmMappingGuard::ShmMappingGuard(const void* base, std::size_t length, const std::string& name) {
  if (base == nullptr || length == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  InstallOnce();
  const auto first = reinterpret_cast<std::uintptr_t>(base) & ~(g_pageSize - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(base) + length + g_pageSize - 1) & ~(g_pageSize - 1);
  for (std::size_t i = 0; i < kCapacity; ++i) {
    Slot& slot = g_slots[i];
    if (slot.begin.load(std::memory_order_relaxed) != 0) continue;
    slot.faulted.store(false, std::memory_order_relaxed);
    slot.end.store(last, std::memory_order_release);
    if (g_used.load(std::memory_order_relaxed) < i + 1) g_used.store(i + 1, std::memory_order_release);
    slot.begin.store(first, std::memory_order_release);
    m_slot = &slot;
    return;
  }
  if (!g_warnedFull.exchange(true)) {
    VORN_LOG_WARN("Shared memory {}: {} mappings of this process are guarded already; this one ends the process "
                  "should its file shrink while it is mapped",
                  name, kCapacity);
  }
}

ShmMappingGuard::ShmMappingGuard(ShmMappingGuard&& other) noexcept : m_slot(std::exchange(other.m_slot, nullptr)) {}

ShmMappingGuard& ShmMappingGuard::operator=(ShmMappingGuard&& other) noexcept {
  if (this != &other) {
    Release();
    m_slot = std::exchange(other.m_slot, nullptr);
  }
  return *this;
}

void ShmMappingGuard::Release() noexcept {
  if (m_slot == nullptr) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  m_slot->begin.store(0, std::memory_order_release);
  m_slot = nullptr;
}

std::size_t GuardedMappings() noexcept {
  std::size_t n = 0;
  const std::size_t used = g_used.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) n += g_slots[i].begin.load(std::memory_order_acquire) != 0 ? 1 : 0;
  return n;
}

}  // namespace vorn::common::shmif
