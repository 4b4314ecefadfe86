/*
 * Drives a set of threads through cycles in step with one owner thread. Run waits out the previous
 * cycle, resets the finish counter and sets each worker's ready flag; a worker wakes, runs its
 * task, counts itself and clears its flag, which is what Wait looks for. The tasks are plain
 * members without a lock: they are set between cycles, and setting the flag is what publishes them
 * to the worker threads. One run flag, read by every wait, ends the loops at destruction.
 */
#include "vorn/common/numaThreadPool.hpp"

#include "skolt/logger.hpp"
#include "vorn/common/decadeCount.hpp"

#include <cassert>
#include <exception>
#include <system_error>

namespace vorn::common {

void detail::PoolBufferDeleter::operator()(void* buffer) const noexcept {
  std::error_code ignored;
  dorsk::Free(buffer, size, ignored);
}

NumaThreadPool::NumaThreadPool(const juv::configng::PykConfigInstanceNode& node, const std::string& key, bool busy) {
  // A node that is not a map is the configuration library's type error, not "no workers".
  if (!node.Has(key)) return;
  const auto entries = node[key];
  if (!entries.IsSequence()) return;
  m_workers.reserve(entries.GetSize());
  try {
    std::size_t index = 0;
    for (const auto& entry : entries) {
      // The index counts named entries too: with entry 0 named and entry 1 not, entry 1 becomes
      // pool_th_1, not pool_th_0.
      std::string name = "pool_th_" + std::to_string(index);
      std::uint64_t bufferSize = 0;
      int cpu = -1;
      bool workerBusy = busy;
      if (entry.IsMap()) {
        if (entry.Has("thread_name")) name = entry["thread_name"].As<std::string>();
        if (entry.Has("numa_buf_size")) bufferSize = entry["numa_buf_size"].As<std::uint64_t>();
        if (entry.Has("cpu")) cpu = entry["cpu"].As<int>();
        if (entry.Has("busy")) workerBusy = entry["busy"].As<bool>();
      }
      ProvisionWorker(name, bufferSize, cpu, workerBusy, false);
      ++index;
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws: stop what was started here.
    StopWorkers();
    throw;
  }
}

NumaThreadPool::NumaThreadPool(std::size_t size) { m_workers.reserve(size); }

NumaThreadPool::~NumaThreadPool() { StopWorkers(); }

// The run flag goes down before the notifications, or a woken worker would find it still set and
// sleep again. The workers are all notified before the first join, so that they wind down side by
// side. Nothing raises the flag again: a stopped pool stays stopped.
void NumaThreadPool::StopWorkers() noexcept {
  m_running.store(0);
  for (auto& worker : m_workers) worker->m_synchronizer_flag->GetSynchronizer()->Notify();  // sleepers see it now
  for (auto& worker : m_workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void NumaThreadPool::PlaceWorker(Worker& worker, int cpu) {
  if (cpu < 0 || !dorsk::NumaAvailable()) return;
  const auto numaNode = dorsk::GetNodeOfCpu(cpu);
  if (!numaNode) {
    VORN_LOG_WARN("Pool worker {}, CPU binding has failed (no NUMA node known for CPU {})", worker.name, cpu);
    return;
  }
  worker.policies.cpu_affinity = dorsk::CpuAffinity::MakeBindCpu(cpu);
  worker.policies.mem_policy = dorsk::MemPolicy::MakeBindNode(*numaNode);
  if (worker.buffer_size == 0) return;
  std::error_code ec;
  void* buffer = dorsk::Allocate(worker.buffer_size, *worker.policies.mem_policy, ec);
  // The buffer has its owner before it is locked, so a failed lock still leaves it to be freed
  // with the worker.
  if (!ec) worker.buffer = std::unique_ptr<void, detail::PoolBufferDeleter>(buffer, detail::PoolBufferDeleter{worker.buffer_size});
  if (!ec) ec = dorsk::MemLock(buffer, worker.buffer_size, dorsk::LockFlag::kLockNow);
  if (ec) {
    VORN_LOG_WARN("Pool worker {}, setting NUMA buffer has failed, code = {}, message = {}", worker.name, ec.value(),
                  ec.message());
    return;
  }
  // Requests beyond the buffer's size fall through to the default resource. Worker declares the
  // buffer before the resource, so the buffer outlives it.
  worker.memory_resource = std::make_unique<std::pmr::monotonic_buffer_resource>(
      worker.buffer.get(), worker.buffer_size, std::pmr::get_default_resource());
}

void NumaThreadPool::ProvisionWorker(const std::string& threadName, std::uint64_t bufferSize, int cpu, bool busy,
                                     bool singleCycle) {
  auto owned = std::make_unique<Worker>();
  Worker& worker = *owned;
  worker.name = threadName;
  worker.buffer_size = bufferSize;
  worker.m_synchronizer_flag = std::make_shared<WaitSynchronizerFlag>(busy);
  PlaceWorker(worker, cpu);
  worker.m_synchronizer_flag->ClearDataReady();

  m_workers.push_back(std::move(owned));
  try {
    worker.thread = dorsk::MakeThread(worker.name, worker.policies,
                                      [this, &worker, singleCycle] { WorkerLoop(worker, singleCycle); });
  } catch (...) {
    // A worker without a thread would never end a cycle: it must not stay in the pool.
    m_workers.pop_back();
    throw;
  }
}

void NumaThreadPool::WorkerLoop(Worker& worker, bool singleCycle) {
  const PassMark::Scope progress(*worker.mark);
  while (true) {
    worker.mark->Pass();
    if (m_running.load() == 0) return;
    {
      const auto synchronizer = worker.m_synchronizer_flag->GetSynchronizer();  // held for the wait
      synchronizer->Wait(m_running);
    }
    // The wait's result can be ignored because the run flag is read again here: a stop skips the
    // task. A worker without a task still counts itself below, or the cycle's last worker would
    // not be recognised.
    if (m_running.load() != 0 && worker.task) RunTask(worker, worker.task, "task", worker.task_failures);
    // fetch_add returns the count before this worker: three workers get 0, 1 and 2 in the order
    // they finish, and the one that gets 2 runs the completion task. Its own flag is still set
    // meanwhile, which holds back Wait.
    const auto finishedBefore = m_finished.fetch_add(1);
    if (finishedBefore == m_workers.size() - 1 && m_running.load() != 0 && m_completionTask) {
      RunTask(worker, m_completionTask, "completion task", m_completionFailures);
    }
    worker.m_synchronizer_flag->ClearDataReady();  // releases the owner's Wait
    if (singleCycle) return;
  }
}

void NumaThreadPool::RunTask(const Worker& worker, const std::function<void()>& task, const char* kind,
                             std::atomic<std::uint64_t>& failures) noexcept {
  const auto report = [&](const char* what) {
    // Each worker counts its own task's failures, while those of the completion task share one
    // count, whichever worker ran it.
    const auto count = failures.fetch_add(1) + 1;
    if (IsDecadeCount(count)) {
      VORN_LOG_ERROR("Pool worker {}: {} failed ({} failures so far): {}", worker.name, kind, count, what);
    }
  };
  try {
    task();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
}

void NumaThreadPool::ProvisionTask(std::size_t index, std::function<void()> task) {
  assert(index < m_workers.size());
  assert(!m_workers[index]->m_synchronizer_flag->IsDataReady());
  m_workers[index]->task = std::move(task);
}

bool NumaThreadPool::ProvisionTask(std::function<void()> task) {
  for (auto& worker : m_workers) {
    assert(!worker->m_synchronizer_flag->IsDataReady());
    // An empty function marks a free worker, so handing in an empty task returns true and leaves
    // the worker free.
    if (!worker->task) {
      worker->task = std::move(task);
      return true;
    }
  }
  return false;
}

std::vector<NumaThreadPool::WorkerProgress> NumaThreadPool::GetWorkerProgress() const {
  std::vector<WorkerProgress> progress;
  progress.reserve(m_workers.size());
  for (const auto& worker : m_workers) progress.push_back({worker->name, worker->mark});
  return progress;
}

void NumaThreadPool::ProvisionMainThreadTask(std::function<void()> task) { m_mainThreadTask = std::move(task); }
void NumaThreadPool::ProvisionCompletionTask(std::function<void()> task) { m_completionTask = std::move(task); }

bool NumaThreadPool::Wait() const {
  bool anyInCycle = false;
  for (const auto& worker : m_workers) {
    if (worker->m_synchronizer_flag->IsDataReady()) anyInCycle = true;
    const auto synchronizer = worker->m_synchronizer_flag->GetSynchronizer();  // held for the wait
    // Each worker's flag has a synchronizer of its own, so this wait ends for this worker alone.
    synchronizer->WaitForNotReady(m_running);
  }
  return anyInCycle;
}

void NumaThreadPool::Run() {
  Wait();
  // The reset belongs between the wait and the flags: workers count before they clear their flags,
  // so no late increment of the old cycle can follow it and none of the new cycle can precede it.
  m_finished.store(0);
  for (auto& worker : m_workers) {
    assert(!worker->m_synchronizer_flag->IsDataReady());
    worker->m_synchronizer_flag->SetDataReady();
  }
  if (m_running.load() == 0) return;
  // If this throws, the workers carry on with their cycle, and the next Run or Wait still waits
  // for them.
  if (m_mainThreadTask) m_mainThreadTask();
  if (m_workers.empty() && m_running.load() != 0 && m_completionTask) m_completionTask();
}

}  // namespace vorn::common
