// The controller bridges' exchange with a controller in another process:
// - BM_FutexPingPong (the bound): one round trip between this process and a forked partner on bare
//   process-shared futex words: stamp, wake the partner, the partner wakes this process back;
// - BM_ShmRoundTrip: the same round trip as the field-stabilization bridges make it: a 160-byte
//   record written to "fs_in" (ShmWriterRT), read, answered and written to "fs_out" by the test
//   controller process (vorn_controller_peer), the 152-byte answer read back (ShmReaderRT);
// - BM_BridgeCycle: the field-stabilization input and output bridges running on a 1 ms grid with
//   the controller process for 3 s, their threads busy-waiting (arg 1) or sleeping on a condition
//   variable (arg 0): how late each record reached the controller after its cycle instant (the
//   cycle jitter plus one hand-off), how many answers came back in their cycle, and stalls.
//
// Round trips: CLOCK_MONOTONIC after the answer was read minus before the record was written;
// counters p50_ns, p99_ns, max_ns. BM_ShmRoundTrip also reports ratio_p50 / ratio_p99 against the
// BM_FutexPingPong of the same run (the goal is at most 1.5). Run with scripts/bench or directly.
#include "bridgeTestSupport.hpp"

#include "shmif/futex.hpp"
#include "shmif/shmRt.hpp"
#include "zarnlib/fieldStabilizationInput.hpp"
#include "zarnlib/fieldStabilizationOutput.hpp"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

using namespace std::chrono_literals;
using namespace vorn::common::shmif;

namespace {

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles Summarise(std::vector<std::int64_t> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {static_cast<double>(v[v.size() / 2]), static_cast<double>(v[std::min(v.size() - 1, v.size() * 99 / 100)]),
          static_cast<double>(v.back())};
}

void Report(benchmark::State& state, const Percentiles& p) {
  state.counters["p50_ns"] = p.p50;
  state.counters["p99_ns"] = p.p99;
  state.counters["max_ns"] = p.max;
}

Percentiles g_futex;  // the bound measured in this run

void BM_FutexPingPong(benchmark::State& state) {
  struct Shared {
    std::uint32_t ping;
    std::uint32_t pong;
    std::uint32_t stop;
  };
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::memset(shared, 0, sizeof(Shared));
  auto waitFor = [](std::uint32_t* word, std::uint32_t target) {
    for (;;) {
      const std::uint32_t v = std::atomic_ref<std::uint32_t>(*word).load();
      if (v == target) return true;
      if (FutexWait(word, v, 5s) == FutexWaitResult::kTimedOut) return false;
    }
  };
  const pid_t partner = fork();
  if (partner == 0) {
    for (std::uint32_t i = 1;; ++i) {
      if (!waitFor(&shared->ping, i)) _exit(3);
      if (std::atomic_ref<std::uint32_t>(shared->stop).load() != 0) _exit(0);
      AdvanceAndWake(&shared->pong, 1);
    }
  }
  std::vector<std::int64_t> trips;
  trips.reserve(1 << 16);
  std::uint32_t i = 0;
  for (auto _ : state) {
    const std::int64_t start = MonotonicNs();
    AdvanceAndWake(&shared->ping, 1);
    if (!waitFor(&shared->pong, ++i)) {
      state.SkipWithError("the partner did not answer in 5 s");
      break;
    }
    trips.push_back(MonotonicNs() - start);
  }
  std::atomic_ref<std::uint32_t>(shared->stop).store(1);
  AdvanceAndWake(&shared->ping, 1);
  int status = 0;
  waitpid(partner, &status, 0);
  munmap(shared, sizeof(Shared));
  g_futex = Summarise(std::move(trips));
  Report(state, g_futex);
}

void BM_ShmRoundTrip(benchmark::State& state) {
  bridgetest::BridgeEnv env;
  ShmIf registry;
  ShmWriterRT writer(registry, "fs_in");
  ShmReaderRT reader(registry, "fs_out");
  bridgetest::Peer peer(env, "fs", "roundtrip", {"nolog"});
  if (!peer.WaitReady()) return state.SkipWithError("the controller process did not attach in 5 s");
  FieldStablizationTopicIn record{};
  FieldStablizationTopicOut answer{};
  std::vector<std::int64_t> trips;
  trips.reserve(1 << 16);
  for (auto _ : state) {
    ++record.sample_id;
    record.timestamp = static_cast<std::int64_t>(record.sample_id);
    const std::int64_t start = MonotonicNs();
    if (writer.TimedWrite(&record, 1s) != ShmWriterRT::WriteResult::kWritten || !reader.TimedReceive(&answer, 1s) ||
        answer.sample_id != record.sample_id) {
      state.SkipWithError("no answer to a record within 1 s");
      break;
    }
    trips.push_back(MonotonicNs() - start);
  }
  const Percentiles p = Summarise(std::move(trips));
  Report(state, p);
  if (g_futex.p50 > 0) {
    state.counters["ratio_p50"] = p.p50 / g_futex.p50;
    state.counters["ratio_p99"] = p.p99 / g_futex.p99;
  }
}

void BM_BridgeCycle(benchmark::State& state) {
  const bool busy = state.range(0) != 0;
  for (auto _ : state) {
    bridgetest::BridgeEnv env;
    bridgetest::Peer peer(env, "fs", "cycle");
    if (!peer.WaitReady()) return state.SkipWithError("the controller process did not attach in 5 s");
    const std::string threadKeys = std::string("  busy: ") + (busy ? "true" : "false") + "\n";
    const std::string grid = "  update_interval: 1 ms\n  update_offset: 200 us\n";
    vorn::zarn::FieldStabilizationInput input(bridgetest::Node(threadKeys + "  shm_topic: fs_in\n" + grid));
    vorn::zarn::FieldStabilizationOutput output(bridgetest::Node(threadKeys + "  shm_topic: fs_out\n" + grid));
    input.Start().get();
    output.Start().get();
    const bool ran = vorn::testing::WaitFor(
        [&] { return peer.Records<FieldStablizationTopicIn>().size() >= 3000; }, 10s);
    input.Stop();
    output.Stop();
    if (!ran) return state.SkipWithError("fewer than 3000 records in 10 s");
    const auto records = peer.Records<FieldStablizationTopicIn>();
    const auto reads = peer.ReadTimes();
    std::vector<std::int64_t> late;
    for (std::size_t i = 0; i < std::min(records.size(), reads.size()); ++i) late.push_back(reads[i] - records[i].timestamp);
    Report(state, Summarise(std::move(late)));
    state.counters["records"] = static_cast<double>(records.size());
    state.counters["answers_in_cycle"] = static_cast<double>(output.ValidCycles());
    state.counters["cycles_without_answer"] = static_cast<double>(output.InvalidCycles());
    state.counters["skipped"] = static_cast<double>(input.SkippedCycles() + output.SkippedCycles());
  }
  state.SetLabel(busy ? "busy-waiting" : "condition variable");
}

}  // namespace

BENCHMARK(BM_FutexPingPong)->Iterations(20000);
BENCHMARK(BM_ShmRoundTrip)->Iterations(20000);
BENCHMARK(BM_BridgeCycle)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
