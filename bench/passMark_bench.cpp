// The cost of a unit thread's progress marks on the real-time path (common/passMark.hpp), each beside
// the same loop without them, in one run:
//
//   BM_LoopTurn_Bare          one turn of a unit's loop that finds nothing to do: its run flag and a
//                             data slot's ready flag read (the least a turn does)
//   BM_LoopTurn_Marked        the same with the mark a turn makes (`while (Pass())`)
//   BM_LoopTurn_MarkedWatched/every_us:100|1000000
//                             the same while another thread reads the mark every 100 us (ten thousand
//                             times the publisher's once a second: the cache line goes back and forth)
//                             or once a second (the publisher's pace)
//   BM_ReadyWait/busy|cv/marked:0|1
//                             a synchronizer's wait on a flag already ready (one check, then back to
//                             the loop: the wait of a unit whose input is there), without and with the
//                             thread's current mark, which the wait marks once at its check
//
// Reported: the time per turn or wait (ns). A wake-up's latency with and without the mark, the path
// of a unit woken by its input: bench_wait_synchronizer (BM_WakeLatency_Synchronizer/marked:0|1).
#include "vorn/common/passMark.hpp"
#include "vorn/common/waitSynchronizer.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {

using vorn::common::PassMark;
using vorn::common::RunFlag;
using vorn::common::WaitSynchronizerFlag;

void BM_LoopTurn_Bare(benchmark::State& state) {
  RunFlag running{1};
  WaitSynchronizerFlag slot(true);
  std::int64_t turns = 0;
  for (auto _ : state) {
    const bool go = running.load() != 0 && !slot.IsDataReady();
    benchmark::DoNotOptimize(go);
    ++turns;
  }
  state.SetItemsProcessed(turns);
}

void BM_LoopTurn_Marked(benchmark::State& state) {
  RunFlag running{1};
  WaitSynchronizerFlag slot(true);
  PassMark mark;
  std::int64_t turns = 0;
  for (auto _ : state) {
    mark.Pass();
    const bool go = running.load() != 0 && !slot.IsDataReady();
    benchmark::DoNotOptimize(go);
    ++turns;
  }
  benchmark::DoNotOptimize(mark.Passes());
  state.SetItemsProcessed(turns);
}

void BM_LoopTurn_MarkedWatched(benchmark::State& state) {
  RunFlag running{1};
  WaitSynchronizerFlag slot(true);
  PassMark mark;
  std::atomic<bool> watching{true};
  std::uint64_t seen = 0;
  std::thread watcher([&] {
    while (watching.load()) {
      seen += mark.Passes();
      std::this_thread::sleep_for(std::chrono::microseconds(state.range(0)));
    }
  });
  std::int64_t turns = 0;
  for (auto _ : state) {
    mark.Pass();
    const bool go = running.load() != 0 && !slot.IsDataReady();
    benchmark::DoNotOptimize(go);
    ++turns;
  }
  watching = false;
  watcher.join();
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(turns);
}

void BM_ReadyWait(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  const bool marked = state.range(1) != 0;
  RunFlag running{1};
  WaitSynchronizerFlag slot(busy);
  slot.SetDataReady();
  PassMark mark;
  std::optional<PassMark::Scope> scope;
  if (marked) scope.emplace(mark);
  auto& synchronizer = *slot.GetSynchronizer();
  for (auto _ : state) {
    benchmark::DoNotOptimize(synchronizer.Wait(running));
  }
  state.counters["passes"] = static_cast<double>(mark.Passes());
}

}  // namespace

BENCHMARK(BM_LoopTurn_Bare);
BENCHMARK(BM_LoopTurn_Marked);
BENCHMARK(BM_LoopTurn_MarkedWatched)->ArgName("every_us")->Arg(100)->Arg(1000000)->UseRealTime();
BENCHMARK(BM_ReadyWait)->ArgNames({"busy", "marked"})->ArgsProduct({{1, 0}, {0, 1}});

BENCHMARK_MAIN();
