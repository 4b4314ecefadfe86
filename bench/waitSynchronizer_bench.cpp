// Wake latency from a producer's SetDataReady to the consumer's return from Wait, for the two
// synchronizer kinds, each beside the bare mechanism that bounds it: a spin on one atomic for the
// busy kind, a std::condition_variable hand-off for the condition-variable kind.
//
// Every iteration is one hand-off. The producer stamps the steady clock, wakes the consumer, and
// waits for the consumer's acknowledgement; the consumer stamps the clock when its wait returns.
// Before each wake the producer lets the consumer settle in its wait (40 us), so a sleeping
// consumer is really asleep. Reported: p50, p99 and p99.9 of the latency in nanoseconds.
#include "vorn/common/waitSynchronizer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t Now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void SpinFor(std::chrono::nanoseconds d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
  }
}

void Report(benchmark::State& state, std::vector<std::int64_t>& latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return static_cast<double>(latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]);
  };
  state.counters["p50_ns"] = at(0.50);
  state.counters["p99_ns"] = at(0.99);
  state.counters["p99.9_ns"] = at(0.999);
}

constexpr auto kSettle = std::chrono::microseconds(40);

// The synchronizer under test: a flag of the given kind, the consumer clears it after each wake.
void BM_WakeLatency_Synchronizer(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  vorn::common::WaitSynchronizerFlag flag(busy);
  vorn::common::RunFlag running{1};
  std::atomic<std::int64_t> stamp{0};
  std::atomic<int> acknowledged{0};
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  std::thread consumer([&, sync = flag.GetSynchronizer()] {
    int round = 0;
    while (sync->Wait(running)) {
      const std::int64_t woke = Now();
      latencies.push_back(woke - stamp.load());
      flag.ClearDataReady();
      acknowledged.store(++round);
    }
  });
  int round = 0;
  for (auto _ : state) {
    SpinFor(kSettle);
    stamp.store(Now());
    flag.SetDataReady();
    ++round;
    while (acknowledged.load() != round) {
    }
  }
  running = 0;
  flag.SetDataReady();
  consumer.join();
  Report(state, latencies);
}

// Bound for the busy kind: the consumer spins on one atomic, no flag list, no lock.
void BM_WakeLatency_BareSpin(benchmark::State& state) {
  std::atomic<bool> ready{false}, stop{false};
  std::atomic<std::int64_t> stamp{0};
  std::atomic<int> acknowledged{0};
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  std::thread consumer([&] {
    int round = 0;
    while (true) {
      while (!ready.load(std::memory_order_acquire)) {
        if (stop.load(std::memory_order_relaxed)) return;
      }
      latencies.push_back(Now() - stamp.load());
      ready.store(false);
      acknowledged.store(++round);
    }
  });
  int round = 0;
  for (auto _ : state) {
    SpinFor(kSettle);
    stamp.store(Now());
    ready.store(true, std::memory_order_release);
    ++round;
    while (acknowledged.load() != round) {
    }
  }
  stop = true;
  consumer.join();
  Report(state, latencies);
}

// Bound for the condition-variable kind: a plain predicate wait, notify under the mutex.
void BM_WakeLatency_BareCondVar(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false, stop = false;
  std::atomic<std::int64_t> stamp{0};
  std::atomic<int> acknowledged{0};
  std::vector<std::int64_t> latencies;
  latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  std::thread consumer([&] {
    int round = 0;
    std::unique_lock lock(mutex);
    while (true) {
      cv.wait(lock, [&] { return ready || stop; });
      if (stop) return;
      latencies.push_back(Now() - stamp.load());
      ready = false;
      acknowledged.store(++round);
    }
  });
  int round = 0;
  for (auto _ : state) {
    SpinFor(kSettle);
    stamp.store(Now());
    {
      std::lock_guard lock(mutex);
      ready = true;
    }
    cv.notify_all();
    ++round;
    while (acknowledged.load() != round) {
    }
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_all();
  consumer.join();
  Report(state, latencies);
}

}  // namespace

BENCHMARK(BM_WakeLatency_BareSpin)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_WakeLatency_Synchronizer)->ArgName("busy")->Arg(1)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_WakeLatency_BareCondVar)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_WakeLatency_Synchronizer)->ArgName("busy")->Arg(0)->Iterations(20000)->UseRealTime();

BENCHMARK_MAIN();
