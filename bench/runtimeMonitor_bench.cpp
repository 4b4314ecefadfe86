// Per-sample cost of the runtime monitor on the real-time threads: recording a stream state and
// feeding the jitter statistics, next to the bare uncontended mutex round that bounds each of them
// (every record operation is one lock, a few integer updates and an unlock). Also the publisher's
// side: making one stream's record. One thread; nothing else touches the objects.
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/statistics.hpp"
#include "zarnlib/streamState.hpp"

#include <benchmark/benchmark.h>

#include <mutex>

using namespace vorn::zarn;
using hirlo::Hirlo;
using vorn::common::shmif::DataStreamIdentifier;

namespace {

Hirlo::time_point Tp(std::int64_t ns) { return Hirlo::time_point(Hirlo::duration(ns)); }
constexpr std::int64_t kPeriod = 1'000'000;  // 1 kHz stream

void BM_MutexRound(benchmark::State& state) {
  std::mutex m;
  std::int64_t x = 0;
  for (auto _ : state) {
    std::lock_guard lock(m);
    benchmark::DoNotOptimize(++x);
  }
}
BENCHMARK(BM_MutexRound);

void BM_RecordValidSample(benchmark::State& state) {
  InputStreamState s(DataStreamIdentifier::M4_INBOUND);
  std::int64_t t = 1'000'000'000;
  for (auto _ : state) s.RecordValidSample(Tp(t += kPeriod));
}
BENCHMARK(BM_RecordValidSample);

void BM_RecordSentSample(benchmark::State& state) {
  OutputStreamState s(DataStreamIdentifier::M4_OUTBOUND);
  std::int64_t t = 1'000'000'000;
  for (auto _ : state) s.RecordSentSample(Tp(t += kPeriod));
}
BENCHMARK(BM_RecordSentSample);

// Disabled (as built: nothing enables the statistics) and enabled.
void BM_StatisticsUpdate(benchmark::State& state) {
  Statistics s(10);
  if (state.range(0) != 0) s.Enable(std::chrono::nanoseconds(kPeriod));
  std::int64_t t = 1'000'000'000;
  for (auto _ : state) {
    t += kPeriod;
    s.Update(Tp(t + 150), Tp(t + 400));
  }
  state.SetLabel(state.range(0) != 0 ? "enabled" : "disabled");
}
BENCHMARK(BM_StatisticsUpdate)->Arg(0)->Arg(1);

// One sent and one received time completing a pair (two calls per iteration); disabled (as built)
// and enabled.
void BM_StatisticsBufferedPair(benchmark::State& state) {
  StatisticsBuffered s(10);
  if (state.range(0) != 0) s.Enable(std::chrono::nanoseconds(kPeriod));
  std::int64_t t = 1'000'000'000;
  for (auto _ : state) {
    t += kPeriod;
    s.UpdateTsSent(Tp(t));
    s.UpdateTsReceived(Tp(t + 250'000));
  }
  state.SetLabel(state.range(0) != 0 ? "enabled" : "disabled");
}
BENCHMARK(BM_StatisticsBufferedPair)->Arg(0)->Arg(1);

// What an input unit does per received sample: its stream state and its round-trip statistics.
void BM_InputUnitPerSample(benchmark::State& state) {
  InputStreamState s(DataStreamIdentifier::M4_INBOUND);
  StatisticsBuffered stats(10);
  stats.Enable(std::chrono::nanoseconds(kPeriod));
  std::int64_t t = 1'000'000'000;
  for (auto _ : state) {
    t += kPeriod;
    stats.UpdateTsSent(Tp(t - 250'000));
    s.RecordValidSample(Tp(t));
    stats.UpdateTsReceived(Tp(t));
  }
}
BENCHMARK(BM_InputUnitPerSample);

// The publisher's copy of one stream's record (includes one TAI clock read).
void BM_StreamGetTopicData(benchmark::State& state) {
  InputStreamState s(DataStreamIdentifier::M4_INBOUND);
  s.RecordValidSample(Tp(1'000'000'000));
  s.RecordValidSample(Tp(1'001'000'000));
  for (auto _ : state) benchmark::DoNotOptimize(s.GetTopicData());
}
BENCHMARK(BM_StreamGetTopicData);

void BM_HirloNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Hirlo::now());
}
BENCHMARK(BM_HirloNow);

}  // namespace

BENCHMARK_MAIN();
