// The cost of reading the TAI clock, next to the bare system clocks it is built on: now() reads the
// source's clock and CLOCK_MONOTONIC (the step detection, docs/tai-clock.md), so two bare readings
// bound it from below.
#include "hirlo/hirlo.hpp"

#include <benchmark/benchmark.h>

#include <time.h>

namespace {

void BM_HirloNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hirlo::Hirlo::now());
  state.SetLabel(hirlo::Hirlo::DescribeSource());
}
BENCHMARK(BM_HirloNow);

void BM_HirloRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hirlo::Hirlo::Read());
  state.SetLabel(hirlo::Hirlo::DescribeSource());
}
BENCHMARK(BM_HirloRead);

// What a wait for an instant reads per turn instead of now(): the base, without a clock reading.
void BM_HirloCurrentTimeBase(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hirlo::Hirlo::CurrentTimeBase());
}
BENCHMARK(BM_HirloCurrentTimeBase);

void BM_ClockGettimeRealtime(benchmark::State& state) {
  timespec ts{};
  for (auto _ : state) {
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeRealtime);

void BM_ClockGettimeRealtimeAndMonotonic(benchmark::State& state) {
  timespec ts{};
  timespec mono{};
  for (auto _ : state) {
    clock_gettime(CLOCK_REALTIME, &ts);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    benchmark::DoNotOptimize(ts);
    benchmark::DoNotOptimize(mono);
  }
}
BENCHMARK(BM_ClockGettimeRealtimeAndMonotonic);

}  // namespace

BENCHMARK_MAIN();
