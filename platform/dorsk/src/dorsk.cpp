/*
 * Turns CPU and node numbers into kernel masks and applies them to the calling thread or to mapped
 * memory. Allocate maps pages and binds them before anything touches them, and NodeLocalResource
 * adds locking, which faults the pages in under that binding. For new threads, ThreadStackScope
 * swaps the process-wide default stack size around the creation, and ThreadInitializer then
 * carries the placement result from the new thread back to its creator. Shared by the whole
 * process are the warning flags and the mutex that guards the stack default.
 */
#include "dorsk/dorsk.hpp"

#include "skolt/logger.hpp"

#include <numa.h>
#include <numaif.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>

namespace dorsk {
namespace {

std::error_code Errno(int e) { return std::error_code(e, std::system_category()); }

// Calls the kernel refuses on this host as a matter of policy, not because of the request.
bool IsRefusedOutright(int e) { return e == EPERM || e == ENOSYS; }

// The exchange is atomic, so when several threads meet the same refusal at once, just one of them
// sees false and logs.
void WarnOnce(std::atomic<bool>& flag, const std::string& text) {
  if (!flag.exchange(true)) VORN_LOG_WARN("{}", text);
}

// One flag per kind of refusal, so a warning about pinning does not silence a later one about
// locking. They are not reset.
std::atomic<bool> g_warnedAffinity{false};
std::atomic<bool> g_warnedPolicy{false};
std::atomic<bool> g_warnedBind{false};
std::atomic<bool> g_warnedLock{false};

std::size_t PageSize() {
  static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Rounds up to whole pages. With 4096-byte pages, 1 gives 4096, 4096 stays as it is and 4097 gives
// 8192.
std::size_t RoundToPages(std::size_t size) {
  const std::size_t page = PageSize();
  return (size + page - 1) / page * page;
}

}  // namespace

bool NumaAvailable() noexcept { return numa_available() != -1; }

std::optional<int> GetNodeOfCpu(int cpu) noexcept {
  // libnuma's lookups are undefined when numa_available() reports -1, so that check has to come
  // before numa_node_of_cpu.
  if (cpu < 0 || !NumaAvailable()) return std::nullopt;
  const int node = numa_node_of_cpu(cpu);
  if (node < 0) return std::nullopt;
  return node;
}

// ---------------------------------------------------------------------------------------------
CpuAffinity CpuAffinity::MakeBindCpu(int cpu) {
  if (cpu < 0) throw std::invalid_argument("dorsk::CpuAffinity::MakeBindCpu: negative CPU " + std::to_string(cpu));
  // CPUs count from 0, so CPU n needs n + 1 bits. The size is rounded up to whole longs: CPU 70
  // needs 71 bits, which makes 16 bytes with 64-bit longs. Sizing by CPU also allows numbers
  // beyond the 1024 of a plain cpu_set_t.
  cpu_set_t* set = CPU_ALLOC(cpu + 1);
  if (set == nullptr) throw std::bad_alloc();
  const std::size_t size = CPU_ALLOC_SIZE(cpu + 1);
  // CPU_ALLOC does not clear the memory, and leftover bits would allow the thread onto other CPUs.
  CPU_ZERO_S(size, set);
  CPU_SET_S(cpu, size, set);
  return CpuAffinity(set, size, cpu);
}

// The source keeps its CPU number but loses its mask, so Apply on it returns EINVAL.
CpuAffinity::CpuAffinity(CpuAffinity&& other) noexcept
    : m_set(std::exchange(other.m_set, nullptr)), m_size(other.m_size), m_cpu(other.m_cpu) {}

CpuAffinity& CpuAffinity::operator=(CpuAffinity&& other) noexcept {
  // Without this test a self-move would free the mask and then keep the dangling pointer.
  if (this != &other) {
    if (m_set != nullptr) CPU_FREE(m_set);
    m_set = std::exchange(other.m_set, nullptr);
    m_size = other.m_size;
    m_cpu = other.m_cpu;
  }
  return *this;
}

CpuAffinity::~CpuAffinity() {
  if (m_set != nullptr) CPU_FREE(m_set);
}

std::error_code CpuAffinity::Apply() const noexcept {
  if (m_set == nullptr) return Errno(EINVAL);
  // pthread calls return the error number itself and do not set errno, unlike the memory-policy
  // calls below.
  const int rc = pthread_setaffinity_np(pthread_self(), m_size, m_set);
  if (rc == 0) return {};
  if (IsRefusedOutright(rc)) {
    WarnOnce(g_warnedAffinity, "dorsk: CPU pinning is not permitted on this host (" + Errno(rc).message() +
                                   "); threads run unpinned");
    return {};
  }
  return Errno(rc);
}

// ---------------------------------------------------------------------------------------------
MemPolicy MemPolicy::MakeBindNode(int node) {
  if (node < 0) throw std::invalid_argument("dorsk::MemPolicy::MakeBindNode: negative node " + std::to_string(node));
  // The mask reaches at least up to the requested node, even one above the highest possible. A
  // smaller mask would make numa_bitmask_setbit drop the bit silently; this way the kernel sees
  // the request and can refuse it.
  struct bitmask* mask = numa_bitmask_alloc(static_cast<unsigned>(std::max(numa_max_possible_node(), node) + 1));
  if (mask == nullptr) throw std::bad_alloc();
  numa_bitmask_setbit(mask, static_cast<unsigned>(node));
  return MemPolicy(mask, node);
}

MemPolicy::MemPolicy(const MemPolicy& other) : m_node(other.m_node) {
  // Copying a moved-from policy gives another one without a mask, not an error.
  if (other.m_mask != nullptr) {
    m_mask = numa_bitmask_alloc(other.m_mask->size);
    if (m_mask == nullptr) throw std::bad_alloc();
    copy_bitmask_to_bitmask(other.m_mask, m_mask);
  }
}

MemPolicy& MemPolicy::operator=(const MemPolicy& other) {
  if (this != &other) {
    // The copy is made first, so if its allocation throws, this object keeps its old mask.
    MemPolicy copy(other);
    *this = std::move(copy);
  }
  return *this;
}

MemPolicy::MemPolicy(MemPolicy&& other) noexcept
    : m_mask(std::exchange(other.m_mask, nullptr)), m_node(other.m_node) {}

MemPolicy& MemPolicy::operator=(MemPolicy&& other) noexcept {
  if (this != &other) {
    if (m_mask != nullptr) numa_bitmask_free(m_mask);
    m_mask = std::exchange(other.m_mask, nullptr);
    m_node = other.m_node;
  }
  return *this;
}

MemPolicy::~MemPolicy() {
  if (m_mask != nullptr) numa_bitmask_free(m_mask);
}

std::error_code MemPolicy::Apply() const noexcept {
  if (m_mask == nullptr) return Errno(EINVAL);
  // The kernel reads one bit fewer than the count it is given, hence the + 1. With a 6-bit mask
  // and a count of 6, node 5 would be ignored.
  if (set_mempolicy(MPOL_BIND, m_mask->maskp, m_mask->size + 1) == 0) return {};
  // Saved at once, because building and logging the message below may overwrite errno.
  const int e = errno;
  if (IsRefusedOutright(e)) {
    WarnOnce(g_warnedPolicy, "dorsk: memory-policy binding is not permitted on this host (" + Errno(e).message() +
                                 "); threads allocate without a node binding");
    return {};
  }
  return Errno(e);
}

std::error_code MemPolicy::BindRange(void* address, std::size_t size) const noexcept {
  if (m_mask == nullptr) return Errno(EINVAL);
  // With flags of 0, pages already present stay where they are, so the range must be bound before
  // its first touch. The address has to be page-aligned.
  if (mbind(address, size, MPOL_BIND, m_mask->maskp, m_mask->size + 1, 0) == 0) return {};
  const int e = errno;
  if (IsRefusedOutright(e)) {
    WarnOnce(g_warnedBind, "dorsk: binding memory to a node is not permitted on this host (" + Errno(e).message() +
                               "); buffers are not node-placed");
    // Reported as success, so Allocate still hands out the memory, only without placement.
    return {};
  }
  return Errno(e);
}

// ---------------------------------------------------------------------------------------------
void* Allocate(std::size_t size, MemPolicy policy, std::error_code& ec) noexcept {
  ec.clear();
  if (size == 0) {
    ec = Errno(EINVAL);
    return nullptr;
  }
  const std::size_t length = RoundToPages(size);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    ec = Errno(errno);
    return nullptr;
  }
  // Pages are placed when first touched, which now happens under the node binding.
  if (auto bindError = policy.BindRange(p, length)) {
    // The caller gets nullptr and could not release the mapping, so it is undone here.
    munmap(p, length);
    ec = bindError;
    return nullptr;
  }
  return p;
}

std::error_code MemLock(void* address, std::size_t size, LockFlag flag) noexcept {
  if (address == nullptr || size == 0) return Errno(EINVAL);
  // The system calls themselves: a sanitizer runtime replaces mlock by one that locks nothing and
  // reports success, and a buffer would then look locked where it is not.
  const long rc = flag == LockFlag::kLockOnFault ? syscall(SYS_mlock2, address, size, MLOCK_ONFAULT)
                                                 : syscall(SYS_mlock, address, size);
  return rc == 0 ? std::error_code() : Errno(errno);
}

void Free(void* address, std::size_t size, std::error_code& ec) noexcept {
  ec.clear();
  if (address == nullptr) return;
  // Callers pass the size they gave Allocate, and the same rounding finds the full mapping: 5000
  // bytes become 8192 both times with 4096-byte pages. A size that rounds to fewer pages would
  // leave the tail mapped.
  const std::size_t length = RoundToPages(size);
  munlock(address, length);  // not locked is fine
  if (munmap(address, length) != 0) ec = Errno(errno);
}

// ---------------------------------------------------------------------------------------------
NodeLocalResource::NodeLocalResource(int node) : m_policy(MemPolicy::MakeBindNode(node)) {}

void* NodeLocalResource::do_allocate(std::size_t bytes, std::size_t alignment) {
  // mmap promises page alignment and no more, so a stricter request is refused.
  if (alignment > PageSize()) throw std::bad_alloc();
  std::error_code ec;
  // Allocate rejects a size of 0, but a memory resource may be asked for it, so it counts as one
  // byte. do_deallocate has to make the same substitution to unmap the page.
  void* p = Allocate(bytes == 0 ? 1 : bytes, m_policy, ec);
  if (ec || p == nullptr) throw std::bad_alloc();
  if (auto lockError = MemLock(p, RoundToPages(bytes == 0 ? 1 : bytes), LockFlag::kLockNow)) {
    WarnOnce(g_warnedLock, "dorsk: node-local memory could not be locked (" + lockError.message() +
                               "); it stays pageable");
  }
  return p;
}

void NodeLocalResource::do_deallocate(void* p, std::size_t bytes, std::size_t /*alignment*/) {
  std::error_code ec;
  // The error is dropped because the interface has no way to return one.
  Free(p, bytes == 0 ? 1 : bytes, ec);
}

// Blocks carry no link to the resource that made them, so any resource for the same node can
// release them. Another resource type makes the cast give null and compares unequal.
bool NodeLocalResource::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  const auto* o = dynamic_cast<const NodeLocalResource*>(&other);
  return o != nullptr && o->Node() == Node();
}

// ---------------------------------------------------------------------------------------------
namespace detail {

namespace {
std::mutex g_stackDefaultMutex;  // one ThreadStackScope at a time
}  // namespace

// The lock is held for the object's whole life. Otherwise a second scope could save the small size
// as the previous default and later restore that.
ThreadStackScope::ThreadStackScope() : m_lock(g_stackDefaultMutex) {
  // Another component creating a thread during these few microseconds gets the small stack too.
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  std::size_t previous = 0;
  if (pthread_attr_getstacksize(&attr, &previous) == 0 && previous != 0 &&
      pthread_attr_setstacksize(&attr, kThreadStackSize) == 0 && pthread_setattr_default_np(&attr) == 0) {
    // Set only once the new default is in force, so after any failed step the destructor leaves
    // the default alone.
    m_previous = previous;
  }
  pthread_attr_destroy(&attr);
}

// m_lock is released after this body has run, so the default is restored while other scopes are
// still kept out.
ThreadStackScope::~ThreadStackScope() {
  if (m_previous == 0) return;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, m_previous) == 0) pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
}

// Held through shared_ptr because the creating thread may leave Wait and destroy its initializer
// while the new thread is still in notify_all. The mutex guards reported and outcome.
struct ThreadInitializer::Shared {
  std::mutex mutex;
  std::condition_variable cv;
  bool reported = false;
  std::error_code outcome;
};

ThreadInitializer::ThreadInitializer(std::string_view name, NumaPolicies& policies)
    : m_name(name), m_policies(policies), m_shared(std::make_shared<Shared>()) {}

std::error_code ThreadInitializer::Initialize() noexcept { return Initialize(m_shared, m_name, m_policies); }

std::error_code ThreadInitializer::Initialize(const std::shared_ptr<Shared>& shared, const std::string& name,
                                              const NumaPolicies& policies) noexcept {
  std::error_code ec;
  if (!name.empty()) {
    // pthread_setname_np refuses longer names outright, so "resampler-worker-3" is cut to
    // "resampler-worke". A naming failure is ignored and does not stop the thread.
    const std::string shortName = name.substr(0, 15);  // the kernel keeps 15 characters
    pthread_setname_np(pthread_self(), shortName.c_str());
  }
  // The first error ends the placement: if pinning fails, the memory policy is not tried. The
  // policies are read only before the report below, since the creator may destroy them as soon as
  // Wait returns.
  if (policies.cpu_affinity) ec = policies.cpu_affinity->Apply();
  if (!ec && policies.mem_policy) ec = policies.mem_policy->Apply();
  {
    std::lock_guard lock(shared->mutex);
    shared->outcome = ec;
    shared->reported = true;
  }
  shared->cv.notify_all();
  return ec;
}

std::system_error ThreadInitializer::Wait() {
  std::unique_lock lock(m_shared->mutex);
  // The predicate covers a report made before this call, whose notification is already past, as
  // well as spurious wakeups.
  m_shared->cv.wait(lock, [&] { return m_shared->reported; });
  if (m_shared->outcome) {
    return std::system_error(m_shared->outcome, "placement of thread " + m_name + " failed");
  }
  // Success comes back as a system_error too, with a zero code, so the caller must test code()
  // before throwing it.
  return std::system_error(std::error_code(), "placement of thread " + m_name);
}

}  // namespace detail
}  // namespace dorsk
