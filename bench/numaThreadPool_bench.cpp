// Overhead of one pool cycle (Run, then Wait) with empty tasks, for 1, 2 and 4 workers, sleeping
// (condition-variable) and spinning workers, each beside the bare hand-off that bounds it: N
// threads that spin on a generation counter and count themselves done, or wait for it on a
// std::condition_variable.
#include "vorn/common/numaThreadPool.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

void BM_PoolRunAndWait(benchmark::State& state) {
  const auto workers = static_cast<int>(state.range(0));
  const bool busy = state.range(1) != 0;
  vorn::common::NumaThreadPool pool(static_cast<std::size_t>(workers));
  for (int i = 0; i < workers; ++i) {
    pool.ProvisionWorker("bench_" + std::to_string(i), 0, -1, busy, false);
    pool.ProvisionTask(static_cast<std::size_t>(i), [] {});
  }
  pool.ProvisionCompletionTask([] {});
  for (auto _ : state) {
    pool.Run();
    pool.Wait();
  }
}

// N spinning threads; one cycle = bump the generation, spin until all N have reported it.
void BM_BareSpinCycle(benchmark::State& state) {
  const auto workers = static_cast<int>(state.range(0));
  std::atomic<std::uint64_t> generation{0}, done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      std::uint64_t seen = 0;
      while (true) {
        std::uint64_t g;
        while ((g = generation.load(std::memory_order_acquire)) == seen) {
          if (stop.load(std::memory_order_relaxed)) return;
        }
        seen = g;
        done.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  }
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += static_cast<std::uint64_t>(workers);
    generation.fetch_add(1, std::memory_order_acq_rel);
    while (done.load(std::memory_order_acquire) != target) {
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
}

// N sleeping threads; one cycle = bump the generation under the mutex, notify, sleep until all N
// have reported it.
void BM_BareCondVarCycle(benchmark::State& state) {
  const auto workers = static_cast<int>(state.range(0));
  std::mutex mutex;
  std::condition_variable toWorkers, toOwner;
  std::uint64_t generation = 0, done = 0;
  bool stop = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      std::uint64_t seen = 0;
      std::unique_lock lock(mutex);
      while (true) {
        toWorkers.wait(lock, [&] { return generation != seen || stop; });
        if (stop) return;
        seen = generation;
        if (++done % static_cast<std::uint64_t>(workers) == 0) toOwner.notify_one();
      }
    });
  }
  std::uint64_t target = 0;
  for (auto _ : state) {
    target += static_cast<std::uint64_t>(workers);
    std::unique_lock lock(mutex);
    ++generation;
    toWorkers.notify_all();
    toOwner.wait(lock, [&] { return done == target; });
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  toWorkers.notify_all();
  for (auto& t : threads) t.join();
}

}  // namespace

BENCHMARK(BM_BareSpinCycle)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_PoolRunAndWait)->ArgNames({"workers", "busy"})->Args({1, 1})->Args({2, 1})->Args({4, 1})->UseRealTime();
BENCHMARK(BM_BareCondVarCycle)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();
BENCHMARK(BM_PoolRunAndWait)->ArgNames({"workers", "busy"})->Args({1, 0})->Args({2, 0})->Args({4, 0})->UseRealTime();

BENCHMARK_MAIN();
