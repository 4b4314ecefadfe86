// What a real-time thread pays for a condition that can repeat every cycle (RepeatingCondition):
// - Seen in a lasting spell, no line due (the steady clock read, the count), beside the bare clock
//   read it cannot avoid;
// - Cleared with no spell (the good cycle's path, no clock read), beside a bare counted branch;
// - Cleared within the hold after a spell (a clock read each), beside the bare clock read;
// - the 1st, 10th, 100th ... count that bad input uses, for comparison.
// Every row counts the heap allocations per iteration (allocs_per_iter): none may happen.
#include "allocationCounter.hpp"

#include "skolt/repeatingCondition.hpp"
#include "vorn/common/decadeCount.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace {

using vorn::bench::g_allocations;
using vorn::common::RepeatingCondition;

void CountAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_iter"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                         benchmark::Counter::kAvgIterations);
}

void BM_SteadyClockNow(benchmark::State& state) {
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  CountAllocations(state, before);
}
BENCHMARK(BM_SteadyClockNow);

void BM_SeenLasting(benchmark::State& state) {
  RepeatingCondition condition;
  (void)condition.Seen();  // the start; no line is due again within the run
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(condition.Seen());
  CountAllocations(state, before);
}
BENCHMARK(BM_SeenLasting);

void BM_BareCountedBranch(benchmark::State& state) {
  std::uint64_t count = 0;
  bool active = false;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(active);
    if (active) ++count;
    benchmark::DoNotOptimize(count);
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_BareCountedBranch);

void BM_ClearedNoSpell(benchmark::State& state) {
  RepeatingCondition condition;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(condition.Cleared());
  CountAllocations(state, before);
}
BENCHMARK(BM_ClearedNoSpell);

void BM_ClearedWithinHold(benchmark::State& state) {
  RepeatingCondition condition(RepeatingCondition::kDefaultInterval, std::chrono::hours(1));
  (void)condition.Seen();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(condition.Cleared());
  CountAllocations(state, before);
}
BENCHMARK(BM_ClearedWithinHold);

void BM_DecadeCount(benchmark::State& state) {
  std::uint64_t count = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(vorn::common::IsDecadeCount(++count));
  CountAllocations(state, before);
}
BENCHMARK(BM_DecadeCount);

}  // namespace

BENCHMARK_MAIN();
