// What the stream units' per-sample checks of outside values cost, each beside the bare pass that
// bounds it, at the sizes the units check:
// - AllFinite over the instrument command (4868 floats) and the AO output's m4_setpoint_applied
//   record (4866), AllFiniteBigEndian over an M4 command or feedback (5352 big-endian words), each
//   beside a memcpy of the same bytes and, for the M4 command, beside FloatsToBigEndian, the
//   conversion the M4 output makes of every command anyway;
// - SendTimeBound::AdmitOnGrid (the M5, main-structure and pointing outputs, per sample) beside the
//   bare CeilToNextInterval it wraps, and SendTimeBound::Admit (AO tasks, AO output) beside a plain
//   addition of the send delay.
// Goal: each check within the time of one pass over its values (its memcpy), the time checks a few
// nanoseconds.
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;

std::vector<float> Floats(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.001f * static_cast<float>(i) - 2.0f;
  return v;
}

void BM_Memcpy(benchmark::State& state) {
  const auto from = Floats(static_cast<std::size_t>(state.range(0)));
  std::vector<float> to(from.size());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * from.size() * sizeof(float)));
}

void BM_AllFinite(benchmark::State& state) {
  const auto values = Floats(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(values.data());
    benchmark::DoNotOptimize(vorn::zarn::AllFinite(values));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * sizeof(float)));
}

void BM_FloatsToBigEndian(benchmark::State& state) {
  const auto values = Floats(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint32_t> words(values.size());
  for (auto _ : state) {
    vorn::zarn::FloatsToBigEndian(values, words);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * sizeof(float)));
}

void BM_AllFiniteBigEndian(benchmark::State& state) {
  const auto values = Floats(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint32_t> words(values.size());
  vorn::zarn::FloatsToBigEndian(values, words);
  for (auto _ : state) {
    benchmark::DoNotOptimize(words.data());
    benchmark::DoNotOptimize(vorn::zarn::AllFiniteBigEndian(words));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * words.size() * sizeof(std::uint32_t)));
}

void BM_CeilToNextInterval(benchmark::State& state) {
  Hirlo::time_point t = Hirlo::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(vorn::zarn::CeilToNextInterval(t, std::chrono::microseconds(1000), 500us));
  }
}

void BM_AdmitOnGrid(benchmark::State& state) {
  const vorn::zarn::SendTimeBound bound(5ms);
  Hirlo::time_point t = Hirlo::now();
  const Hirlo::time_point now = t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(bound.AdmitOnGrid(t, std::chrono::microseconds(1000), 500us, now));
  }
}

void BM_AddDelay(benchmark::State& state) {
  Hirlo::time_point t = Hirlo::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(t + std::chrono::microseconds(300));
  }
}

void BM_Admit(benchmark::State& state) {
  const vorn::zarn::SendTimeBound bound(5300us);
  Hirlo::time_point t = Hirlo::now();
  const Hirlo::time_point now = t;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t);
    benchmark::DoNotOptimize(bound.Admit(t, std::chrono::microseconds(300), now));
  }
}

}  // namespace

BENCHMARK(BM_Memcpy)->Arg(4866)->Arg(4868)->Arg(5352);
BENCHMARK(BM_AllFinite)->Arg(4866)->Arg(4868);
BENCHMARK(BM_FloatsToBigEndian)->Arg(5352);
BENCHMARK(BM_AllFiniteBigEndian)->Arg(5352);
BENCHMARK(BM_CeilToNextInterval);
BENCHMARK(BM_AdmitOnGrid);
BENCHMARK(BM_AddDelay);
BENCHMARK(BM_Admit);
BENCHMARK_MAIN();
