// Shared-memory transport:
// - cross-process hand-off latency of a single-slot segment (writer in this process, reader in a
//   child) for the controller-exchange records of 160, 152, 640 and 256 bytes, next to a bare futex
//   hand-off between the same two processes with the same acknowledge step, which bounds it;
// - the cost of a non-blocking queue send (placed, and dropped on a full queue), next to a
//   process-shared mutex round with a copy of the message, the least a shared queue send does;
// - the send -> receive latency of a queue message to a receiver in another process that waits for
//   it, with the transport's receive (non-blocking receives with growing pauses, never a wait in the
//   queue's shared condition) next to the queue library's own blocking timed receive, after the
//   receiver has waited 0, 0.25 or 2 ms (the pause it is in when the message comes decides);
// - a segment send whose reader was killed without detaching: every send waits out its time-out
//   (what a controller bridge pays per record until a new reader attaches);
// - one send and one receive of a 160-byte record in one thread, nobody waiting: what the transport
//   itself costs per record, next to the same steps on a bare slot (two copies, the sequence
//   updates and the two futex wakes).
//
// Latency = CLOCK_MONOTONIC at the reader after its receive returned, minus CLOCK_MONOTONIC at the
// writer just before its send; the reader acknowledges each record on a second segment (or futex
// word) before the next is sent, so the slot is always free when the writer stamps. Counters:
// p50_ns, p99_ns, max_ns; the iteration time is one full round (hand-off plus acknowledge).
#include "shmif/futex.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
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

// Send -> receive latency of a 16-byte reply queue message. This process stamps and sends once the
// receiver in the child has acknowledged the previous message and then waited `gap`; the child
// receives (the transport's TimedReceive, or the queue library's blocking timed receive for the
// baseline), records the latency and acknowledges on a futex word.
void QueueReceiveLatency(benchmark::State& state, bool blockingBaseline) {
  const std::chrono::microseconds gap(state.range(0));
  ShmIf registry;
  const std::string topic = "telif_reply";
  const std::size_t size = registry.GetQueueSize(topic);
  ShmWriterBoost writer(registry, topic);
  LatencyLog log;
  auto* ack = static_cast<std::uint32_t*>(
      mmap(nullptr, sizeof(std::uint32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *ack = 0;
  const pid_t child = fork();
  if (child == 0) {
    auto body = [&]() -> int {
      ShmIf reg;
      ShmReaderBoost reader(reg, topic);
      boost::interprocess::message_queue raw(boost::interprocess::open_only, reader.Name().c_str());
      std::vector<std::uint8_t> record(size);
      for (std::size_t i = 0;; ++i) {
        bool got = false;
        if (blockingBaseline) {
          boost::interprocess::message_queue::size_type received = 0;
          unsigned priority = 0;
          got = raw.timed_receive(record.data(), size, received, priority,
                                  boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(5));
        } else {
          got = reader.TimedReceive(record.data(), 5s);
        }
        if (!got) return 3;
        std::int64_t stamp = 0;
        std::memcpy(&stamp, record.data(), sizeof(stamp));
        if (stamp == 0) return 0;
        if (i < kSamples) log.values[i] = MonotonicNs() - stamp;
        AdvanceAndWake(ack, 1);
      }
    };
    _exit(body());
  }
  std::vector<std::uint8_t> record(size, 0x5a);
  std::size_t n = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(gap);  // the receiver waits meanwhile
    const std::int64_t stamp = MonotonicNs();
    std::memcpy(record.data(), &stamp, sizeof(stamp));
    const std::uint32_t seen = std::atomic_ref<std::uint32_t>(*ack).load();
    if (!writer.TrySend(record.data())) {
      state.SkipWithError("queue full");
      break;
    }
    bool acknowledged = true;
    while (std::atomic_ref<std::uint32_t>(*ack).load() == seen) {
      if (FutexWait(ack, seen, 5s) == FutexWaitResult::kTimedOut) {
        acknowledged = false;
        break;
      }
    }
    if (!acknowledged) {
      state.SkipWithError("receiver did not acknowledge within 5 s");
      break;
    }
    ++n;
  }
  std::fill(record.begin(), record.end(), 0);
  writer.TrySend(record.data());
  const int code = WaitChild(child);
  munmap(ack, sizeof(std::uint32_t));
  if (code != 0) return state.SkipWithError("receiver process failed");
  Report(state, log, std::min(n, kSamples));
  state.SetLabel(blockingBaseline ? "queue library's blocking timed receive (baseline)" : "TimedReceive");
}

void BM_QueueReceiveLatency(benchmark::State& state) { QueueReceiveLatency(state, false); }
void BM_QueueBlockingReceiveLatencyBaseline(benchmark::State& state) { QueueReceiveLatency(state, true); }

// A segment whose only reader was killed without detaching: the first send is placed, every later
// one waits out its time-out (range(0) microseconds) and places nothing.
void BM_SegmentSendWithKilledReader(benchmark::State& state) {
  const std::chrono::microseconds timeout(state.range(0));
  ShmIf registry;
  ShmWriterRT writer(registry, "fs_in");
  int ready[2];
  if (pipe(ready) != 0) return state.SkipWithError("pipe");
  const pid_t child = fork();
  if (child == 0) {
    ShmIf reg;
    ShmReaderRT reader(reg, "fs_in");
    const char c = 1;
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c = 0;
  const bool attached = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  close(ready[1]);
  kill(child, SIGKILL);
  WaitChild(child);
  if (!attached) return state.SkipWithError("reader did not attach");
  std::vector<std::uint8_t> record(writer.DataSize(), 0x5a);
  writer.TimedSend(record.data(), timeout);  // placed: nobody will take it
  std::size_t placed = 0;
  for (auto _ : state) placed += writer.TimedSend(record.data(), timeout) ? 1 : 0;
  state.counters["placed"] = static_cast<double>(placed);
  state.counters["timeout_us"] = static_cast<double>(timeout.count());
  // The writer's detach counts the killed reader out and removes the segment and its user record.
}

// One send and one receive in this thread, nobody waiting: the copies, the header's atomics and the
// two futex wakes of the protocol, and the checks that the segment is intact.
void BM_SegmentSendReceiveOneThread(benchmark::State& state) {
  ShmIf registry;
  ShmWriterRT writer(registry, "fs_in");
  ShmReaderRT reader(registry, "fs_in");
  std::vector<std::uint8_t> record(writer.DataSize(), 0x5a), buffer(writer.DataSize());
  for (auto _ : state) {
    if (!writer.TimedSend(record.data(), 0us) || !reader.TimedReceive(buffer.data(), 0us)) {
      state.SkipWithError("the record did not pass");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
}

// The baseline: the same steps on a bare shared slot (no segment protocol, no checks).
void BM_BareSlotSendReceiveBaseline(benchmark::State& state) {
  struct Slot {
    std::uint64_t written;
    std::uint64_t consumed;
    std::uint32_t writerWord;
    std::uint32_t readerWord;
    std::uint8_t data[160];
  };
  auto* slot = static_cast<Slot*>(mmap(nullptr, sizeof(Slot), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  std::memset(slot, 0, sizeof(Slot));
  std::vector<std::uint8_t> record(sizeof slot->data, 0x5a), buffer(sizeof slot->data);
  for (auto _ : state) {
    std::memcpy(slot->data, record.data(), record.size());
    const std::uint64_t written = std::atomic_ref<std::uint64_t>(slot->written).fetch_add(1) + 1;
    AdvanceAndWake(&slot->readerWord, kWakeAll);
    std::memcpy(buffer.data(), slot->data, buffer.size());
    std::atomic_ref<std::uint64_t>(slot->consumed).store(written);
    AdvanceAndWake(&slot->writerWord, 1);
    benchmark::DoNotOptimize(buffer.data());
  }
  munmap(slot, sizeof(Slot));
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
BENCHMARK(BM_QueueBlockingReceiveLatencyBaseline)->Arg(0)->Arg(250)->Arg(2000)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_QueueReceiveLatency)->Arg(0)->Arg(250)->Arg(2000)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_BareSlotSendReceiveBaseline);
BENCHMARK(BM_SegmentSendReceiveOneThread);
BENCHMARK(BM_SegmentSendWithKilledReader)->Arg(100)->Arg(1000)->Iterations(200)->UseRealTime();

int main(int argc, char** argv) {
  // Names of this run: prefix "vbench<pid>_" + topic; every endpoint is gone when main returns, and
  // the queues are removed as the owner of a topic set does.
  const std::string prefix = "vbench" + std::to_string(getpid()) + "_";
  ShmIf::Setup(prefix);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ShmIf::RemoveQueues(prefix);
  ShmIf::Teardown();
  return 0;
}
