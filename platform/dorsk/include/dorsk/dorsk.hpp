// NUMA placement: CPU affinity, memory-policy binding, node-placed and locked memory, and thread
// creation that applies a placement before the thread's body runs.
//
// Degraded hosts: where the kernel refuses pinning or memory-policy calls outright (EPERM, ENOSYS,
// as under some container profiles) the call is skipped with one WARN line per kind for the whole
// process, and the thread runs unplaced. A request that cannot be met on this host (a CPU or node
// that does not exist) is an error: MakeThread throws std::system_error with EINVAL.
// Memory locking reports its failure to the caller, which decides (the callers warn and go on).
// Stacks: a thread made by MakeThread gets a stack of kThreadStackSize, not the process default
// (RLIMIT_STACK, 8 MiB): under mlockall a stack is resident and locked whole, and the placed
// threads use a few tens of KiB of theirs.
//
// Threads: every function may be called from any thread. CpuAffinity and MemPolicy objects are not
// shared between threads while they are changed.
#pragma once

#include <sched.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

struct bitmask;  // libnuma's node mask

namespace dorsk {

// True when libnuma reports NUMA support (numa_available() != -1).
bool NumaAvailable() noexcept;

// The NUMA node of a CPU; empty when NUMA is unavailable or the CPU is unknown.
std::optional<int> GetNodeOfCpu(int cpu) noexcept;

// Restricts a thread to a set of CPUs (one, as made here). Movable; owns its CPU mask.
class CpuAffinity {
 public:
  // std::invalid_argument for a negative CPU.
  static CpuAffinity MakeBindCpu(int cpu);

  CpuAffinity(CpuAffinity&& other) noexcept;
  CpuAffinity& operator=(CpuAffinity&& other) noexcept;
  CpuAffinity(const CpuAffinity&) = delete;
  CpuAffinity& operator=(const CpuAffinity&) = delete;
  ~CpuAffinity();

  // Applies the mask to the calling thread.
  std::error_code Apply() const noexcept;
  int Cpu() const noexcept { return m_cpu; }

 private:
  CpuAffinity(cpu_set_t* set, std::size_t size, int cpu) : m_set(set), m_size(size), m_cpu(cpu) {}
  cpu_set_t* m_set = nullptr;  // CPU_ALLOC'd
  std::size_t m_size = 0;
  int m_cpu = -1;
};

// Binds a thread's allocations to a node (MPOL_BIND). Copyable: a copy duplicates the node mask.
class MemPolicy {
 public:
  // std::invalid_argument for a negative node.
  static MemPolicy MakeBindNode(int node);

  MemPolicy(const MemPolicy& other);
  MemPolicy& operator=(const MemPolicy& other);
  MemPolicy(MemPolicy&& other) noexcept;
  MemPolicy& operator=(MemPolicy&& other) noexcept;
  ~MemPolicy();

  // Sets the policy of the calling thread.
  std::error_code Apply() const noexcept;
  // Binds a mapped range to the node.
  std::error_code BindRange(void* address, std::size_t size) const noexcept;
  int Node() const noexcept { return m_node; }

 private:
  MemPolicy(struct bitmask* mask, int node) : m_mask(mask), m_node(node) {}
  struct bitmask* m_mask = nullptr;
  int m_node = -1;
};

// What a placed thread gets before its body runs. Callers fill both settings or neither.
struct NumaPolicies {
  std::optional<CpuAffinity> cpu_affinity;
  std::optional<MemPolicy> mem_policy;
};

enum class LockFlag : int {
  kLockNow = 0,      // fault in and lock the whole range now
  kLockOnFault = 1,  // lock pages as they are first touched
};

// Page-aligned memory of at least size bytes, bound to the policy's node. On failure returns
// nullptr and sets ec.
void* Allocate(std::size_t size, MemPolicy policy, std::error_code& ec) noexcept;
// Locks [address, address + size) in memory.
std::error_code MemLock(void* address, std::size_t size, LockFlag flag) noexcept;
// Releases what Allocate gave (unlocking it first).
void Free(void* address, std::size_t size, std::error_code& ec) noexcept;

// A memory resource whose every block is placed on one node and locked. Blocks are whole pages;
// meant as the upstream of pooled or monotonic resources, not for small allocations.
// Failure to allocate raises std::bad_alloc; failure to lock is warned about once and tolerated.
class NodeLocalResource : public std::pmr::memory_resource {
 public:
  explicit NodeLocalResource(int node);
  int Node() const noexcept { return m_policy.Node(); }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;
  MemPolicy m_policy;
};

// The stack of every thread MakeThread makes (guard page included).
inline constexpr std::size_t kThreadStackSize = std::size_t{1} << 20;

namespace detail {

// While it lives, threads created with the default attributes (as std::thread does) get a stack of
// kThreadStackSize; the process default comes back when it goes. One at a time in the process.
class ThreadStackScope {
 public:
  ThreadStackScope();
  ~ThreadStackScope();
  ThreadStackScope(const ThreadStackScope&) = delete;
  ThreadStackScope& operator=(const ThreadStackScope&) = delete;

 private:
  std::unique_lock<std::mutex> m_lock;
  std::size_t m_previous = 0;  // 0: the default could not be read, nothing to restore
};

// The hand-shake between a creating thread and the thread it creates.
class ThreadInitializer {
 public:
  // name and policies must stay alive until Wait returns.
  ThreadInitializer(std::string_view name, NumaPolicies& policies);
  // On the new thread, first: names the thread (first 15 characters), applies the policies and
  // reports the outcome to Wait. The thread runs its body only when the result is zero.
  std::error_code Initialize() noexcept;
  // On the creating thread: blocks until Initialize reported; code 0 means success.
  std::system_error Wait();

 private:
  struct Shared;
  std::string m_name;
  NumaPolicies& m_policies;
  std::shared_ptr<Shared> m_shared;

 public:
  // The new thread keeps the shared state alive on its own; the initializer may be gone by the
  // time Initialize returns.
  std::shared_ptr<Shared> SharedState() const { return m_shared; }
  static std::error_code Initialize(const std::shared_ptr<Shared>& shared, const std::string& name,
                                    const NumaPolicies& policies) noexcept;
};

}  // namespace detail

// Starts a thread that is named and placed before it runs f; returns once the placement is done.
// On a placement error the thread is joined (f never runs) and std::system_error is thrown.
template <class F>
std::thread MakeThread(std::string_view name, NumaPolicies& policies, F&& f) {
  detail::ThreadInitializer initializer(name, policies);
  auto shared = initializer.SharedState();
  std::thread thread;
  {
    detail::ThreadStackScope stack;
    thread = std::thread([shared, nameCopy = std::string(name), &policies, fn = std::forward<F>(f)]() mutable {
      if (detail::ThreadInitializer::Initialize(shared, nameCopy, policies)) return;
      std::invoke(fn);
    });
  }
  std::system_error outcome = initializer.Wait();
  if (outcome.code()) {
    thread.join();
    throw outcome;
  }
  return thread;
}

}  // namespace dorsk
