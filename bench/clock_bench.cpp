// The cost of reading the TAI clock, next to the bare system clock it is built on.
#include "hirlo/hirlo.hpp"

#include <benchmark/benchmark.h>

#include <time.h>

namespace {

void BM_HirloNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hirlo::Hirlo::now());
  state.SetLabel(hirlo::Hirlo::DescribeSource());
}
BENCHMARK(BM_HirloNow);

void BM_ClockGettimeRealtime(benchmark::State& state) {
  timespec ts{};
  for (auto _ : state) {
    clock_gettime(CLOCK_REALTIME, &ts);
    benchmark::DoNotOptimize(ts);
  }
}
BENCHMARK(BM_ClockGettimeRealtime);

}  // namespace

BENCHMARK_MAIN();
