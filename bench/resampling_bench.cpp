// Per-sample cost of the resampler stages, a two-stage chain and a waitable chain, next to the bound
// every stage call carries (one uncontended lock around a record copy). Heap allocations on the
// per-sample path are counted by replacing the global operator new: the counter "allocs/sample" must
// read 0.
#include "vorn/signal_processing/resamplerFactory.hpp"
#include "zarnlib/msOutputSample.hpp"

#include <benchmark/benchmark.h>

#include "allocationCounter.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

using vorn::bench::g_allocations;

namespace {

using namespace std::chrono_literals;
using vorn::zarn::MsOutputSample;
namespace sp = vorn::signal_processing;
using MsAccessor = sp::DefaultDataAccessor<MsOutputSample, float>;
using CeAccessor = sp::NoDataAccessor<vorn::defs::CentroidError>;

// The time base of the inputs: taken once, so that the loops measure the resamplers, not the clock.
const hirlo::Hirlo::time_point kBase = hirlo::Hirlo::now();

// Reports ns per delivered sample and heap allocations per delivered sample.
class SampleCounter {
 public:
  explicit SampleCounter(benchmark::State& state) : m_state(state), m_start(g_allocations.load()) {}
  ~SampleCounter() {
    const auto allocations = g_allocations.load() - m_start;
    m_state.SetItemsProcessed(static_cast<std::int64_t>(m_samples));
    // Seconds per delivered sample, printed with its SI prefix ("56.1n" is 56.1 ns).
    m_state.counters["t/sample"] =
        benchmark::Counter(static_cast<double>(m_samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    m_state.counters["allocs/sample"] =
        benchmark::Counter(m_samples == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(m_samples));
  }
  void Add(std::uint64_t n) { m_samples += n; }

 private:
  benchmark::State& m_state;
  std::uint64_t m_start;
  std::uint64_t m_samples = 0;
};

MsOutputSample MsInput(std::uint32_t i) {
  return MsOutputSample{kBase + std::chrono::nanoseconds(i) * 4'000'000, i,
                        {static_cast<float>(i), -static_cast<float>(i)}};
}

// The bound of every stage call: one uncontended lock around a copy of the record.
void BM_Baseline_LockAndCopy(benchmark::State& state) {
  std::mutex m;
  MsOutputSample held = MsInput(0);
  std::uint32_t i = 0;
  SampleCounter counter(state);
  for (auto _ : state) {
    MsOutputSample in = MsInput(++i);
    benchmark::DoNotOptimize(in);
    {
      std::lock_guard lock(m);
      held = in;
    }
    MsOutputSample out;
    {
      std::lock_guard lock(m);
      out = held;
    }
    benchmark::DoNotOptimize(out);
    counter.Add(1);
  }
}
BENCHMARK(BM_Baseline_LockAndCopy);

// One input per iteration, then every ready output taken (HasSamples + GetSample).
template <class DataType>
void RunPerInput(benchmark::State& state, sp::Resampler<DataType>& r, DataType (*make)(std::uint32_t)) {
  std::uint32_t i = 0;
  SampleCounter counter(state);
  for (auto _ : state) {
    r.AddSample(make(++i));
    while (r.HasSamples()) {
      auto out = r.GetSample();
      benchmark::DoNotOptimize(out);
      counter.Add(1);
    }
  }
}

vorn::defs::CentroidError CeInput(std::uint32_t i) {
  vorn::defs::CentroidError e;
  e.timestamp = kBase + std::chrono::nanoseconds(i) * 4'000'000;
  e.sample_id = i;
  e.slope = {1.0, 0.5, -0.5};
  return e;
}

void BM_LerpUpsampler_Ms_250to1000(benchmark::State& state) {
  sp::LerpUpsampler<MsOutputSample, MsAccessor> r(250, 1000, hirlo::Hirlo::duration(state.range(0) * 1000));
  RunPerInput(state, r, &MsInput);
}
BENCHMARK(BM_LerpUpsampler_Ms_250to1000)->Arg(0)->Arg(1'000'000)->ArgName("timeout_us");

void BM_LerpUpsampler_CentroidError_250to1000(benchmark::State& state) {
  sp::LerpUpsampler<vorn::defs::CentroidError, CeAccessor> r(250, 1000, 0ns);
  RunPerInput(state, r, &CeInput);
}
BENCHMARK(BM_LerpUpsampler_CentroidError_250to1000);

void BM_Decimator_Ms_1000to250(benchmark::State& state) {
  sp::SampleIdDecimatingDownsampler<MsOutputSample, MsAccessor> r(1000, 250, 0ns);
  RunPerInput(state, r, &MsInput);
}
BENCHMARK(BM_Decimator_Ms_1000to250);

void BM_Identity_Ms(benchmark::State& state) {
  sp::IdentityResampler<MsOutputSample, MsAccessor> r(hirlo::Hirlo::duration(state.range(0) * 1000));
  RunPerInput(state, r, &MsInput);
}
BENCHMARK(BM_Identity_Ms)->Arg(0)->Arg(1'000'000)->ArgName("timeout_us");

void BM_StateSpaceFilter_Ms_Order1(benchmark::State& state) {
  const std::array<double, 1> a{0.5}, b{0.5}, c{1}, d{0};
  sp::StateSpaceFilter<MsOutputSample, MsAccessor, 1, 1, 1> r(a, b, c, d, true);
  RunPerInput(state, r, &MsInput);
}
BENCHMARK(BM_StateSpaceFilter_Ms_Order1);

void BM_StateSpaceFilter_Ms_Order2(benchmark::State& state) {
  const std::array<double, 4> a{1.6, -0.64, 1, 0};
  const std::array<double, 2> b{1, 0}, c{0.02, 0.016};
  const std::array<double, 1> d{0.01};
  sp::StateSpaceFilter<MsOutputSample, MsAccessor, 2, 1, 1> r(a, b, c, d, false);
  RunPerInput(state, r, &MsInput);
}
BENCHMARK(BM_StateSpaceFilter_Ms_Order2);

sp::ResamplerContainer<MsOutputSample>::Stages UpsampleThenFilter() {
  const std::array<double, 4> a{1.6, -0.64, 1, 0};
  const std::array<double, 2> b{1, 0}, c{0.02, 0.016};
  const std::array<double, 1> d{0.01};
  sp::ResamplerContainer<MsOutputSample>::Stages stages;
  stages.push_back(std::make_unique<sp::LerpUpsampler<MsOutputSample, MsAccessor>>(250, 1000, 0ns));
  stages.push_back(std::make_unique<sp::StateSpaceFilter<MsOutputSample, MsAccessor, 2, 1, 1>>(a, b, c, d, false));
  return stages;
}

// Upsampler 250 -> 1000 then a second-order filter: four outputs per input.
void BM_Chain_UpsampleThenFilter_Ms(benchmark::State& state) {
  sp::ResamplerContainer<MsOutputSample> r(UpsampleThenFilter());
  RunPerInput(state, r, &MsInput);
}
BENCHMARK(BM_Chain_UpsampleThenFilter_Ms);

// The same chain, waitable: every input and every output also notifies the condition variable.
void BM_WaitableChain_UpsampleThenFilter_Ms(benchmark::State& state) {
  sp::WaitableResamplerImplementation<sp::ResamplerContainer<MsOutputSample>> r(UpsampleThenFilter());
  RunPerInput(state, r, &MsInput);
}
BENCHMARK(BM_WaitableChain_UpsampleThenFilter_Ms);

}  // namespace

BENCHMARK_MAIN();
