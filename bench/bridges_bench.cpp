// The controller bridges' exchange with a controller in another process:
// - BM_RoundTrip: one round trip in two forms that take turns in blocks of 500, so that both see the
//   same load of the host: "futex", the bound, a forked partner answering on bare process-shared
//   futex words; "shm", the bridges' exchange (a 160-byte record written to "fs_in" with
//   ShmWriterRT, read and answered by the test controller process vorn_controller_peer, the
//   152-byte answer read from "fs_out" with ShmReaderRT). Counters: p50 and p99 of each in ns;
//   ratio_p50 / ratio_p99 = shm / futex (goal: at most 1.5).
// - BM_BridgeCycle: the field-stabilization input and output bridges running on a 1 ms grid with
//   the controller process for 3 s, their threads busy-waiting (arg 1) or sleeping on a condition
//   variable (arg 0): how late each record reached the controller after its cycle instant (the
//   cycle jitter plus one hand-off; p50_ns, p99_ns, max_ns), how many answers came back in their
//   cycle, the instants skipped after stalls, and each bridge thread's CPU (input_cpu_pct,
//   output_cpu_pct: % of a core).
//
// Round trips: CLOCK_MONOTONIC after the answer was read minus before the record was written. The
// futex partner and the controller process run on one CPU, the measuring thread on another
// (BRIDGES_BENCH_CPUS="a,b", default the last two CPUs this process may use): a wake-up costs what
// the woken CPU was doing, so the two round trips must find their partners alike; unplaced, each
// run drew its own placement and the ratio moved with it.
// Run with scripts/bench or directly.
#include "bridgeTestSupport.hpp"
#include "threadStats.hpp"

#include "shmif/futex.hpp"
#include "shmif/shmRt.hpp"
#include "zarnlib/fieldStabilizationInput.hpp"
#include "zarnlib/fieldStabilizationOutput.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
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

// The bound: a forked partner answering on bare process-shared futex words.
class FutexPartner {
 public:
  FutexPartner() {
    m_shared = static_cast<Shared*>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    std::memset(m_shared, 0, sizeof(Shared));
    m_pid = fork();
    if (m_pid == 0) {
      for (std::uint32_t i = 1;; ++i) {
        if (!WaitFor(&m_shared->ping, i)) _exit(3);
        if (std::atomic_ref<std::uint32_t>(m_shared->stop).load() != 0) _exit(0);
        AdvanceAndWake(&m_shared->pong, 1);
      }
    }
  }
  ~FutexPartner() {
    std::atomic_ref<std::uint32_t>(m_shared->stop).store(1);
    AdvanceAndWake(&m_shared->ping, 1);
    int status = 0;
    waitpid(m_pid, &status, 0);
    munmap(m_shared, sizeof(Shared));
  }
  // One round trip in ns, or -1.
  std::int64_t RoundTrip() {
    const std::int64_t start = MonotonicNs();
    AdvanceAndWake(&m_shared->ping, 1);
    if (!WaitFor(&m_shared->pong, ++m_count)) return -1;
    return MonotonicNs() - start;
  }

 private:
  struct Shared {
    std::uint32_t ping;
    std::uint32_t pong;
    std::uint32_t stop;
  };
  static bool WaitFor(std::uint32_t* word, std::uint32_t target) {
    for (;;) {
      const std::uint32_t v = std::atomic_ref<std::uint32_t>(*word).load();
      if (v == target) return true;
      if (FutexWait(word, v, 5s) == FutexWaitResult::kTimedOut) return false;
    }
  }
  Shared* m_shared = nullptr;
  pid_t m_pid = -1;
  std::uint32_t m_count = 0;
};

// The bridges' exchange: a record into "fs_in", the answer read from "fs_out".
class SegmentRoundTrip {
 public:
  SegmentRoundTrip() : m_writer(m_registry, "fs_in"), m_reader(m_registry, "fs_out") {}
  std::int64_t RoundTrip() {
    ++m_record.sample_id;
    const std::int64_t start = MonotonicNs();
    if (m_writer.TimedWrite(&m_record, 1s) != ShmWriterRT::WriteResult::kWritten ||
        !m_reader.TimedReceive(&m_answer, 1s) || m_answer.sample_id != m_record.sample_id) {
      return -1;
    }
    return MonotonicNs() - start;
  }
 private:
  ShmIf m_registry;
  ShmWriterRT m_writer;
  ShmReaderRT m_reader;
  FieldStablizationTopicIn m_record{};
  FieldStablizationTopicOut m_answer{};
};

// The two CPUs of the round trips: the partners' and the measuring thread's; empty where the
// process may use fewer than two.
std::optional<std::pair<int, int>> RoundTripCpus() {
  if (const char* list = std::getenv("BRIDGES_BENCH_CPUS")) {
    int a = -1, b = -1;
    if (std::sscanf(list, "%d,%d", &a, &b) == 2) return std::pair(a, b);
  }
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return std::nullopt;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (cpus.size() < 2) return std::nullopt;
  return std::pair(cpus[cpus.size() - 1], cpus[cpus.size() - 2]);
}

// Restricts the calling thread (and the processes it starts afterwards) to one CPU; true when done.
bool RunOn(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof(one), &one) == 0;
}

// The two round trips take turns in blocks of 500, so that both see the same load of the host.
void BM_RoundTrip(benchmark::State& state) {
  constexpr int kBlock = 500;
  std::vector<std::int64_t> futex, peer;
  // This thread's CPUs come back whichever way the benchmark ends.
  struct Restore {
    cpu_set_t original;
    Restore() { sched_getaffinity(0, sizeof(original), &original); }
    ~Restore() { sched_setaffinity(0, sizeof(original), &original); }
  } restore;
  const auto cpus = RoundTripCpus();
  for (auto _ : state) {
    // The partners inherit the first CPU; this thread then moves to the second.
    const bool placed = cpus && RunOn(cpus->first);
    FutexPartner futexPartner;
    bridgetest::BridgeEnv env;
    SegmentRoundTrip segment;
    bridgetest::Peer controller(env, "fs", "roundtrip", {"nolog"});
    if (placed) RunOn(cpus->second);
    state.SetLabel(placed ? fmt::format("partners on CPU {}, measuring thread on CPU {}", cpus->first, cpus->second)
                          : "unplaced");
    if (!controller.WaitReady()) return state.SkipWithError("the controller process did not attach in 5 s");
    for (std::int64_t round = 0; round < state.range(0) / kBlock; ++round) {
      for (int i = 0; i < kBlock; ++i) {
        const std::int64_t ns = futexPartner.RoundTrip();
        if (ns < 0) return state.SkipWithError("the futex partner did not answer in 5 s");
        futex.push_back(ns);
      }
      for (int i = 0; i < kBlock; ++i) {
        const std::int64_t ns = segment.RoundTrip();
        if (ns < 0) return state.SkipWithError("the controller did not answer a record in 1 s");
        peer.push_back(ns);
      }
    }
  }
  const Percentiles f = Summarise(futex), p = Summarise(peer);
  state.counters["futex_p50_ns"] = f.p50;
  state.counters["futex_p99_ns"] = f.p99;
  state.counters["shm_p50_ns"] = p.p50;
  state.counters["shm_p99_ns"] = p.p99;
  state.counters["shm_max_ns"] = p.max;
  state.counters["ratio_p50"] = p.p50 / f.p50;
  state.counters["ratio_p99"] = p.p99 / f.p99;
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
    const auto started = std::chrono::steady_clock::now();
    const bool ran = vorn::testing::WaitFor(
        [&] { return peer.Records<FieldStablizationTopicIn>().size() >= 3000; }, 10s);
    // The bridges' threads' CPU time since their start, per second (% of a core).
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (const auto& [tid, c] : vorn::bench::Threads()) {
      if (c.name == input.GetName()) state.counters["input_cpu_pct"] = c.cpuNs / seconds / 1e7;
      if (c.name == output.GetName()) state.counters["output_cpu_pct"] = c.cpuNs / seconds / 1e7;
    }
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

BENCHMARK(BM_RoundTrip)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeCycle)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
