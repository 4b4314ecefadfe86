// Wake latency from a producer's SetDataReady to the consumer's return from Wait, for the two
// synchronizer kinds, each beside the bare mechanism that bounds it: a spin on one atomic for the
// busy kind, a std::condition_variable hand-off for the condition-variable kind; and each kind with
// the consumer's pass mark current (marked:1, as a unit thread's is: every check of the wait marks a
// pass, passMark.hpp) beside the same without one (marked:0).
//
// Every iteration is one hand-off. The producer stamps the steady clock, wakes the consumer, and
// waits for the consumer's acknowledgement; the consumer stamps the clock when its wait returns.
// Before each wake the producer lets the consumer settle in its wait (40 us), so a sleeping
// consumer is really asleep. Reported: p50, p99 and p99.9 of the latency in nanoseconds.
#include "vorn/common/passMark.hpp"
#include "vorn/common/waitSynchronizer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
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

// The hand-off between producer and consumer, common to every variant.
class HandOff {
 public:
  explicit HandOff(benchmark::State& state) : m_state(state) {
    m_latencies.reserve(static_cast<std::size_t>(state.max_iterations));
  }
  // Producer: per iteration let the consumer settle, stamp the clock, wake it, and spin until it
  // has acknowledged this round.
  template <class Wake>
  void Produce(Wake wake) {
    int round = 0;
    for (auto _ : m_state) {
      SpinFor(kSettle);
      m_stamp.store(Now());
      wake();
      ++round;
      while (m_acknowledged.load() != round) {
      }
    }
  }
  // Consumer, right after its wait returned.
  void Woke() {
    m_latencies.push_back(Now() - m_stamp.load());
    m_acknowledged.store(++m_consumed);
  }
  void Report() { ::Report(m_state, m_latencies); }

 private:
  benchmark::State& m_state;
  std::atomic<std::int64_t> m_stamp{0};
  std::atomic<int> m_acknowledged{0};
  int m_consumed = 0;  // consumer thread only
  std::vector<std::int64_t> m_latencies;
};

// The synchronizer under test: a flag of the given kind, the consumer clears it after each wake.
void BM_WakeLatency_Synchronizer(benchmark::State& state) {
  vorn::common::WaitSynchronizerFlag flag(state.range(0) != 0);
  vorn::common::RunFlag running{1};
  HandOff handOff(state);
  const bool marked = state.range(1) != 0;
  vorn::common::PassMark mark;
  std::thread consumer([&, sync = flag.GetSynchronizer()] {
    std::optional<vorn::common::PassMark::Scope> scope;
    if (marked) scope.emplace(mark);
    while (sync->Wait(running)) {
      flag.ClearDataReady();
      handOff.Woke();
    }
  });
  handOff.Produce([&] { flag.SetDataReady(); });
  running = 0;
  consumer.join();
  handOff.Report();
}

// Bound for the busy kind: the consumer spins on one atomic, no flag list, no lock.
void BM_WakeLatency_BareSpin(benchmark::State& state) {
  std::atomic<bool> ready{false}, stop{false};
  HandOff handOff(state);
  std::thread consumer([&] {
    while (true) {
      while (!ready.load(std::memory_order_acquire)) {
        if (stop.load(std::memory_order_relaxed)) return;
      }
      ready.store(false);
      handOff.Woke();
    }
  });
  handOff.Produce([&] { ready.store(true, std::memory_order_release); });
  stop = true;
  consumer.join();
  handOff.Report();
}

// Bound for the condition-variable kind: a plain predicate wait, notify under the mutex.
void BM_WakeLatency_BareCondVar(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false, stop = false;
  HandOff handOff(state);
  std::thread consumer([&] {
    std::unique_lock lock(mutex);
    while (true) {
      cv.wait(lock, [&] { return ready || stop; });
      if (stop) return;
      ready = false;
      handOff.Woke();
    }
  });
  handOff.Produce([&] {
    {
      std::lock_guard lock(mutex);
      ready = true;
    }
    cv.notify_all();
  });
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_all();
  consumer.join();
  handOff.Report();
}

}  // namespace

BENCHMARK(BM_WakeLatency_BareSpin)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_WakeLatency_Synchronizer)->ArgNames({"busy", "marked"})->ArgsProduct({{1}, {0, 1}})->Iterations(20000)->UseRealTime();
BENCHMARK(BM_WakeLatency_BareCondVar)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_WakeLatency_Synchronizer)->ArgNames({"busy", "marked"})->ArgsProduct({{0}, {0, 1}})->Iterations(20000)->UseRealTime();

BENCHMARK_MAIN();
