// A fixed set of placed worker threads that runs one piece of per-frame work in cycles.
//
// A cycle (Run): every worker runs its own task once while the owner's thread runs the main-thread
// task; the worker that finishes last runs the completion task (with no workers, the owner runs it
// after the main-thread task). Wait blocks until the cycle, completion task included, has ended and
// tells whether it had not ended yet when asked. Run waits for the previous cycle itself.
//
// Configuration: the owner names a key of its node whose value is a sequence, one entry per worker:
// "thread_name" (default "pool_th_<index>"), "cpu" (default -1: unplaced), "numa_buf_size" (bytes,
// default 0) and "busy" (default: the constructor's choice; true spins between cycles, false sleeps
// on a condition variable). A missing key or a value that is not a sequence gives no workers; an
// entry that is not a map takes every default; an owner's node that is not a map raises
// juv::configng::PykConfigTypeError naming it.
// Degraded hosts: without NUMA, or with a CPU whose node is unknown, a worker runs unplaced; a
// buffer that cannot be allocated or locked leaves it without memory resource (warned, not fatal).
// Failures: an exception that leaves a task or the completion task is caught on the worker, logged
// with the worker's name (1st, 10th, 100th ... failure of that task) and the cycle ends as
// usual; the main-thread task's exceptions reach the caller of Run. Placement errors of a worker
// thread raise std::system_error from the constructor (or ProvisionWorker), after every worker
// started so far has been stopped.
// Progress: each worker has a pass mark (passMark.hpp), its thread's current one, marked at every
// turn of its loop and at every check of its waits; WorkerProgress lists them with the workers'
// names, for a watch of the owner's loop.
// Threads: one owner thread calls Run, Wait and the Provision operations (tasks only between
// cycles); tasks must not share unguarded state with each other beyond what the owner arranges.
// Hot path: a cycle costs one flag set and notification per worker and allocates nothing.
#pragma once

#include "configng/configNode.hpp"
#include "dorsk/dorsk.hpp"
#include "vorn/common/passMark.hpp"
#include "vorn/common/waitSynchronizer.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <memory_resource>
#include <string>
#include <thread>
#include <vector>

namespace vorn::common {

namespace detail {
// Returns a pool worker's node-local buffer to the placement library.
struct PoolBufferDeleter {
  std::uint64_t size = 0;
  void operator()(void* buffer) const noexcept;
};
}  // namespace detail

class NumaThreadPool {
 public:
  // One worker per entry of the sequence at the key (see above).
  NumaThreadPool(const juv::configng::PykConfigInstanceNode& node, const std::string& key, bool busy);
  // No workers yet; room for size of them.
  explicit NumaThreadPool(std::size_t size);
  // Stops and joins every worker: an idle one ends without running its task, a busy one after it.
  virtual ~NumaThreadPool();
  NumaThreadPool(const NumaThreadPool&) = delete;
  NumaThreadPool& operator=(const NumaThreadPool&) = delete;

  // Appends a worker and starts its thread, placed on cpu (negative: unplaced). A single-cycle
  // worker ends its thread after its first cycle.
  void ProvisionWorker(const std::string& threadName, std::uint64_t bufferSize, int cpu, bool busy, bool singleCycle);
  // The task of worker index, for every cycle from the next on (asserted: index valid, worker idle).
  void ProvisionTask(std::size_t index, std::function<void()> task);
  // Gives the task to the first worker without one; false when every worker has one.
  bool ProvisionTask(std::function<void()> task);
  void ProvisionMainThreadTask(std::function<void()> task);
  void ProvisionCompletionTask(std::function<void()> task);

  // Starts a cycle (after the previous one has ended) and runs the main-thread task on the caller.
  void Run();
  // Until every worker has ended its cycle; true when one had not ended when it was looked at.
  bool Wait() const;

  std::size_t GetWorkerCount() const noexcept { return m_workers.size(); }

  // Each worker's thread name and pass mark, in the workers' order.
  struct WorkerProgress {
    std::string name;
    std::shared_ptr<const PassMark> mark;
  };
  std::vector<WorkerProgress> GetWorkerProgress() const;

 private:
  struct Worker {
    std::thread thread;
    dorsk::NumaPolicies policies;
    std::uint64_t buffer_size = 0;
    std::unique_ptr<void, detail::PoolBufferDeleter> buffer;
    std::unique_ptr<std::pmr::monotonic_buffer_resource> memory_resource;  // over buffer; never handed out
    std::function<void()> task;
    std::shared_ptr<WaitSynchronizerFlag> m_synchronizer_flag;  // ready: a cycle is on for this worker
    std::string name;
    std::atomic<std::uint64_t> task_failures{0};
    std::shared_ptr<PassMark> mark = std::make_shared<PassMark>();  // the worker thread's current one
  };

  void PlaceWorker(Worker& worker, int cpu);
  void WorkerLoop(Worker& worker, bool singleCycle);
  // Runs a task on a worker; what it throws is counted in failures and logged (1st, 10th, 100th ...).
  void RunTask(const Worker& worker, const std::function<void()>& task, const char* kind,
               std::atomic<std::uint64_t>& failures) noexcept;
  void StopWorkers() noexcept;

  // Workers are held by pointer: each worker thread keeps a reference to its own Worker, which must
  // not move when further workers are added.
  std::vector<std::unique_ptr<Worker>> m_workers;
  RunFlag m_running{1};                      // cleared only by the destructor; every wait takes it
  std::atomic<std::uint64_t> m_finished{0};  // workers that have ended the current cycle
  std::function<void()> m_mainThreadTask;
  std::function<void()> m_completionTask;
  std::atomic<std::uint64_t> m_completionFailures{0};
};

}  // namespace vorn::common
