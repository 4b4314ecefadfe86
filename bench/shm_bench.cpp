// Shared-memory transport:
// - cross-process hand-off latency of a single-slot segment (writer in this process, reader in a
//   child) for the controller-exchange records of 160, 152, 640 and 256 bytes, next to a bare futex
//   hand-off between the same two processes with the same acknowledge step, which bounds it;
// - the cost of a non-blocking queue send (placed, and dropped on a full queue), next to a
//   process-shared mutex round with a copy of the message, the least a shared queue send does.
//
// Latency = CLOCK_MONOTONIC at the reader after its receive returned, minus CLOCK_MONOTONIC at the
// writer just before its send; the reader acknowledges each record on a second segment (or futex
// word) before the next is sent, so the slot is always free when the writer stamps. Counters:
// p50_ns, p99_ns, max_ns; the iteration time is one full round (hand-off plus acknowledge).
#include "shmif/futex.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

using namespace vorn::common::shmif;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kSamples = 20000;

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Latencies written by the child, read by the parent; mapped before the fork.
struct LatencyLog {
  LatencyLog() {
    void* p = mmap(nullptr, kSamples * sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    values = static_cast<std::int64_t*>(p);
  }
  ~LatencyLog() { munmap(values, kSamples * sizeof(std::int64_t)); }
  std::int64_t* values;
};

void Report(benchmark::State& state, LatencyLog& log, std::size_t n) {
  if (n == 0) {
    state.SkipWithError("no latencies recorded");
    return;
  }
  std::vector<std::int64_t> v(n);
  std::memcpy(v.data(), log.values, n * sizeof(std::int64_t));
  std::sort(v.begin(), v.end());
  state.counters["p50_ns"] = static_cast<double>(v[v.size() / 2]);
  state.counters["p99_ns"] = static_cast<double>(v[std::min(v.size() - 1, v.size() * 99 / 100)]);
  state.counters["max_ns"] = static_cast<double>(v.back());
}

int WaitChild(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Single-slot segment: this process writes the topic and reads the acknowledge topic "unit_test";
// the child does the opposite.
void BM_SegmentHandOff(benchmark::State& state, const char* topic) {
  ShmIf registry;
  const std::size_t size = registry.GetQueueSize(topic);
  LatencyLog log;
  ShmReaderRT ackReader(registry, "unit_test");
  ShmWriterRT writer(registry, topic);
  int ready[2];
  if (pipe(ready) != 0) return state.SkipWithError("pipe");

  const pid_t child = fork();
  if (child == 0) {
    // The endpoints are destroyed before the child ends, so that they detach.
    auto body = [&]() -> int {
      ShmIf reg;
      ShmReaderRT reader(reg, topic);
      ShmWriterRT ack(reg, "unit_test");
      const char c = 1;
      if (write(ready[1], &c, 1) != 1) return 2;
      std::vector<std::uint8_t> record(size), ackRecord(56);
      for (std::size_t i = 0;; ++i) {
        if (!reader.TimedReceive(record.data(), 5s)) return 3;
        std::int64_t stamp = 0;
        std::memcpy(&stamp, record.data(), sizeof(stamp));
        if (stamp == 0) return 0;  // end of the run
        if (i < kSamples) log.values[i] = MonotonicNs() - stamp;
        if (!ack.TimedSend(ackRecord.data(), 5s)) return 4;
      }
    };
    _exit(body());
  }
  char c = 0;
  if (read(ready[0], &c, 1) != 1) return state.SkipWithError("child did not attach");
  close(ready[0]);
  close(ready[1]);

  std::vector<std::uint8_t> record(size, 0x5a), ackRecord(56);
  std::size_t n = 0;
  for (auto _ : state) {
    const std::int64_t stamp = MonotonicNs();
    std::memcpy(record.data(), &stamp, sizeof(stamp));
    if (!writer.TimedSend(record.data(), 5s) || !ackReader.TimedReceive(ackRecord.data(), 5s)) {
      state.SkipWithError("hand-off timed out");
      break;
    }
    ++n;
  }
  std::fill(record.begin(), record.end(), 0);
  writer.TimedSend(record.data(), 5s);
  if (WaitChild(child) != 0) return state.SkipWithError("reader process failed");
  Report(state, log, std::min(n, kSamples));
  state.SetLabel(std::string(topic) + " " + std::to_string(size) + " B");
}

// The baseline: the same two-process round on bare futex words, no segment protocol, no copy.
void BM_FutexHandOff(benchmark::State& state) {
  struct Shared {
    std::uint32_t data;
    std::uint32_t ack;
    std::int64_t stamp;
  };
  auto* shared = static_cast<Shared*>(mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::memset(shared, 0, sizeof(Shared));
  LatencyLog log;
  auto waitFor = [](std::uint32_t* word, std::uint32_t target) {
    for (;;) {
      const std::uint32_t v = std::atomic_ref<std::uint32_t>(*word).load();
      if (v == target) return true;
      if (FutexWait(word, v, 5s) == FutexWaitResult::kTimedOut) return false;
    }
  };

  const pid_t child = fork();
  if (child == 0) {
    for (std::uint32_t i = 1;; ++i) {
      if (!waitFor(&shared->data, i)) _exit(3);
      const std::int64_t stamp = std::atomic_ref<std::int64_t>(shared->stamp).load();
      if (stamp == 0) _exit(0);
      if (i - 1 < kSamples) log.values[i - 1] = MonotonicNs() - stamp;
      AdvanceAndWake(&shared->ack, 1);
    }
  }
  std::uint32_t i = 0;
  for (auto _ : state) {
    std::atomic_ref<std::int64_t>(shared->stamp).store(MonotonicNs());
    AdvanceAndWake(&shared->data, 1);
    if (!waitFor(&shared->ack, ++i)) {
      state.SkipWithError("hand-off timed out");
      break;
    }
  }
  std::atomic_ref<std::int64_t>(shared->stamp).store(0);
  AdvanceAndWake(&shared->data, 1);
  const int code = WaitChild(child);
  munmap(shared, sizeof(Shared));
  if (code != 0) return state.SkipWithError("futex partner failed");
  Report(state, log, std::min<std::size_t>(i, kSamples));
}

// Non-blocking queue send of a 256-byte telemetry line; the queue is drained (untimed) every 100
// messages so that each timed send places its message.
void BM_QueueTrySend(benchmark::State& state) {
  ShmIf registry;
  ShmReaderBoost reader(registry, "vorn_telemetry_queue");
  ShmWriterBoost writer(registry, "vorn_telemetry_queue");
  std::vector<std::uint8_t> line(256, 'x'), buffer(256);
  std::size_t queued = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer.TrySend(line.data()));
    if (++queued == ShmBaseBoost::kMaxMessages) {
      state.PauseTiming();
      while (reader.TimedReceive(buffer.data(), 0us)) {
      }
      queued = 0;
      state.ResumeTiming();
    }
  }
}

// The same send on a full queue: the message is dropped.
void BM_QueueTrySendFull(benchmark::State& state) {
  ShmIf registry;
  ShmWriterBoost writer(registry, "vorn_telemetry_queue");
  std::vector<std::uint8_t> line(256, 'x');
  while (writer.TrySend(line.data())) {
  }
  for (auto _ : state) benchmark::DoNotOptimize(writer.TrySend(line.data()));
}

// Baseline of a queue send: lock and unlock a process-shared mutex around a 256-byte copy.
void BM_SharedMutexCopyBaseline(benchmark::State& state) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attr);
  std::vector<std::uint8_t> line(256, 'x'), slot(256);
  for (auto _ : state) {
    pthread_mutex_lock(&mutex);
    std::memcpy(slot.data(), line.data(), line.size());
    pthread_mutex_unlock(&mutex);
    benchmark::DoNotOptimize(slot.data());
  }
  pthread_mutex_destroy(&mutex);
}

}  // namespace

BENCHMARK(BM_FutexHandOff)->Iterations(kSamples)->UseRealTime();
BENCHMARK_CAPTURE(BM_SegmentHandOff, fs_in, "fs_in")->Iterations(kSamples)->UseRealTime();
BENCHMARK_CAPTURE(BM_SegmentHandOff, fs_out, "fs_out")->Iterations(kSamples)->UseRealTime();
BENCHMARK_CAPTURE(BM_SegmentHandOff, hesp_in, "hesp_in")->Iterations(kSamples)->UseRealTime();
BENCHMARK_CAPTURE(BM_SegmentHandOff, hesp_out, "hesp_out")->Iterations(kSamples)->UseRealTime();
BENCHMARK(BM_SharedMutexCopyBaseline);
BENCHMARK(BM_QueueTrySend);
BENCHMARK(BM_QueueTrySendFull);

int main(int argc, char** argv) {
  // Names of this run: prefix "vbench<pid>_" + topic; every endpoint is gone when main returns.
  ShmIf::Setup("vbench" + std::to_string(getpid()) + "_");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ShmIf::Teardown();
  return 0;
}
