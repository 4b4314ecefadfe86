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

// How often the handler reads a slot again that changed while it read it, before it passes it over.
constexpr int kSlotReads = 4;

// Under g_mutex: sets a slot's range (begin 0 frees it), its sequence odd meanwhile. The range is
// stored with release order, so that a reader that loads any of it (with acquire order) sees the odd
// sequence after it (no fence: the thread sanitizer follows orders on the atomics, not fences).
void WriteSlot(Slot& slot, std::uintptr_t begin, std::uintptr_t end) {
  const std::uint64_t sequence = slot.sequence.load(std::memory_order_relaxed);
  slot.sequence.store(sequence + 1, std::memory_order_relaxed);
  if (begin != 0) slot.faulted.store(false, std::memory_order_release);
  slot.end.store(end, std::memory_order_release);
  slot.begin.store(begin, std::memory_order_release);
  slot.sequence.store(sequence + 2, std::memory_order_release);
}

// The slot's range as one registration left it; false while a writer changes it. The range's loads
// are acquires, so the sequence's second load comes after them.
bool ReadSlot(const Slot& slot, std::uintptr_t& begin, std::uintptr_t& end) noexcept {
  for (int read = 0; read < kSlotReads; ++read) {
    const std::uint64_t before = slot.sequence.load(std::memory_order_acquire);
    if ((before & 1U) != 0) return false;
    begin = slot.begin.load(std::memory_order_acquire);
    end = slot.end.load(std::memory_order_acquire);
    if (slot.sequence.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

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
  // A fault of this thread's access, not a signal sent: the access runs again, on the zeros.
  const bool handled = info != nullptr && info->si_code > 0 && HandleGuardedFault(info->si_addr);
  errno = savedErrno;
  if (!handled) Chain(signal, info, context);
}

// Under g_mutex.
void InstallLocked() {
  if (g_installed) return;
  g_installed = true;
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) g_pageSize = static_cast<std::uintptr_t>(page);
  // The action there now is kept before ours is in place, so that the handler never chains to a
  // half-written one.
  sigaction(SIGBUS, nullptr, &g_previous);
  struct sigaction ours {};
  ours.sa_sigaction = OnSigbus;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  struct sigaction replaced {};
  if (sigaction(SIGBUS, &ours, &replaced) != 0) {
    VORN_LOG_WARN("Cannot install the SIGBUS handler of shared memory ({}): a topic that shrinks while mapped ends "
                  "the process",
                  std::strerror(errno));
    return;
  }
  g_previous = replaced;  // the same, unless another thread changed it in between
}

}  // namespace

bool HandleGuardedFault(const void* faultAddress) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(faultAddress);
  const std::size_t used = g_used.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) {
    Slot& slot = g_slots[i];
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    if (!ReadSlot(slot, begin, end) || begin == 0 || address < begin || address >= end) continue;
    const long placed = syscall(SYS_mmap, begin, end - begin, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (placed != static_cast<long>(begin)) return false;
    slot.faulted.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

void ShmMappingGuard::InstallHandler() {
  std::lock_guard<std::mutex> lock(g_mutex);
  InstallLocked();
}

ShmMappingGuard::ShmMappingGuard(const void* base, std::size_t length, const std::string& name) {
  if (base == nullptr || length == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  InstallLocked();  // a mapping of a process that registers one before ShmIf::Setup
  const auto first = reinterpret_cast<std::uintptr_t>(base) & ~(g_pageSize - 1);
  const auto last = (reinterpret_cast<std::uintptr_t>(base) + length + g_pageSize - 1) & ~(g_pageSize - 1);
  for (std::size_t i = 0; i < kCapacity; ++i) {
    Slot& slot = g_slots[i];
    if (slot.begin.load(std::memory_order_relaxed) != 0) continue;
    if (g_used.load(std::memory_order_relaxed) < i + 1) g_used.store(i + 1, std::memory_order_release);
    WriteSlot(slot, first, last);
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
  WriteSlot(*m_slot, 0, 0);
  m_slot = nullptr;
}

std::size_t GuardedMappings() noexcept {
  std::size_t n = 0;
  const std::size_t used = g_used.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < used; ++i) n += g_slots[i].begin.load(std::memory_order_acquire) != 0 ? 1 : 0;
  return n;
}

}  // namespace vorn::common::shmif
