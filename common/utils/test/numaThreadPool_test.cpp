/*
 * Drives a worker pool through its public calls: a pool is built from a YAML node or from a count
 * plus ProvisionWorker, given tasks, and cycled with Run and Wait. Tasks report through counters
 * captured by reference, which the tests read once Wait has ended the cycle. Several of these
 * counters are declared after the pool and so die before it, which makes that last Wait necessary
 * for lifetime as well as for the result. Thread names and CPU placement are checked from outside
 * the pool, by looking up in /proc the kernel thread ids that tasks record.
 */
#include "vorn/common/numaThreadPool.hpp"

#include "configng/configDocument.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace vorn_numaThreadPool_test {
namespace {

using namespace std::chrono_literals;
using juv::configng::PykConfigDocument;
using juv::configng::PykConfigNode;
using vorn::common::kErrorLevel;
using vorn::common::LogCapture;
using vorn::common::NumaThreadPool;

namespace {

// The text becomes the value of cfg, so callers must indent every line of it; unindented text
// would parse as siblings of cfg.
PykConfigNode Node(const std::string& yaml) { return PykConfigDocument::FromText("cfg:\n" + yaml).Instances()["cfg"]; }

// The kernel's thread id is needed because it names the thread's directory under /proc/self/task;
// a std::thread::id would not.
pid_t Tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Yields an empty string when the thread has ended, because the open fails and nothing is copied.
// The single-cycle test relies on this to see a thread disappear.
std::string ProcTaskFile(pid_t tid, const std::string& file) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the kernel's list form, such as "0-3", or "2" for a thread pinned to CPU 2. A thread
// that has ended gives an empty string, so compare results only while both threads live.
std::string CpusAllowed(pid_t tid) {
  std::istringstream status(ProcTaskFile(tid, "status"));
  for (std::string line; std::getline(status, line);) {
    // 18 is the length of "Cpus_allowed_list:", so the search starts just behind the colon and
    // skips the tab before the value.
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 18));
  }
  return {};
}

// Records which thread ran a task, for the checks in /proc.
struct TidLog {
  std::mutex mutex;
  std::vector<pid_t> tids;
  void Add() {
    std::lock_guard lock(mutex);
    tids.push_back(Tid());
  }
};

}  // namespace

TEST(NumaThreadPool, WithoutWorkersTheCallerRunsBothTasksInOrder) {
  // The pool's key is absent, then a scalar, then a map. None of these is a sequence of entries,
  // and each must give zero workers rather than an error.
  const char* const configs[] = {"  other: 1\n", "  centroiding_pool: 3\n", "  centroiding_pool: {a: 1}\n"};
  for (const char* yaml : configs) {
    SCOPED_TRACE(yaml);
    NumaThreadPool pool(Node(yaml), "centroiding_pool", false);
    EXPECT_EQ(pool.GetWorkerCount(), 0u);
    // Needs no lock: with no workers, both tasks run on the calling thread inside Run, which also
    // leaves Wait nothing to wait for.
    std::vector<std::string> order;
    pool.ProvisionMainThreadTask([&] { order.push_back("main"); });
    pool.ProvisionCompletionTask([&] { order.push_back("completion"); });
    EXPECT_FALSE(pool.ProvisionTask([] {})) << "no worker to take a task";
    pool.Run();
    EXPECT_EQ(order, (std::vector<std::string>{"main", "completion"}));
    EXPECT_FALSE(pool.Wait());
  }
}

// The owner's node must be a map: anything else is the configuration library's type error naming
// the node, never a pool that silently has no workers.
TEST(NumaThreadPool, AnOwnerNodeThatIsNotAMapIsATypeError) {
  struct Case {
    const char* what;
    const char* yaml;
  };
  const Case cases[] = {
      {"a sequence", "cfg:\n  - centroiding_pool\n"},
      {"a scalar", "cfg: centroiding_pool\n"},
      {"an empty value", "cfg:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Parsed directly instead of through Node, since here the value of cfg itself is what varies.
    const auto node = PykConfigDocument::FromText(c.yaml).Instances()["cfg"];
    try {
      NumaThreadPool pool(node, "centroiding_pool", false);
      ADD_FAILURE() << "a pool with " << pool.GetWorkerCount() << " workers";
    } catch (const juv::configng::PykConfigTypeError& e) {
      EXPECT_STREQ(e.what(), "Node cfg is not a map, cannot look up member centroiding_pool");
    }
  }
}

TEST(NumaThreadPool, WorkersTakeTheirNamesAndPlacementFromTheEntries) {
  // A scalar entry takes every default; a map entry its own name and CPU.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  // Takes the lowest CPU this thread may use, as pinning to one outside the mask would fail. The
  // search ends because a running thread's mask holds at least one CPU.
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  // Pinning is expected only where the CPU has a known NUMA node; elsewhere the check of the
  // pinned list is left out.
  const bool placeable = dorsk::NumaAvailable() && dorsk::GetNodeOfCpu(cpu).has_value();

  LogCapture log;
  NumaThreadPool pool(Node("  centroiding_pool:\n    - 7\n    - {thread_name: centroid_worker_1, cpu: " +
                           std::to_string(cpu) + ", numa_buf_size: 65536}\n    - {cpu: 100000}\n"),
                      "centroiding_pool", false);
  ASSERT_EQ(pool.GetWorkerCount(), 3u);
  std::array<std::atomic<pid_t>, 3> tids{};
  // The index ties slot i to worker i, which the name checks below depend on.
  for (std::size_t i = 0; i < tids.size(); ++i) pool.ProvisionTask(i, [&tids, i] { tids[i] = Tid(); });
  pool.Run();
  pool.Wait();
  // The kernel ends comm with a newline. The default name carries the entry's index, so the third
  // entry is pool_th_2 although the second has a name of its own.
  EXPECT_EQ(ProcTaskFile(tids[0], "comm"), "pool_th_0\n");
  // "centroid_worker_1" has 17 characters, so the final "_1" is lost.
  EXPECT_EQ(ProcTaskFile(tids[1], "comm"), "centroid_worker\n") << "names are cut to the kernel's 15 characters";
  EXPECT_EQ(ProcTaskFile(tids[2], "comm"), "pool_th_2\n");
  if (placeable) {
    EXPECT_EQ(CpusAllowed(tids[1]), std::to_string(cpu));
  }
  // A new thread inherits its creator's mask, so an unpinned worker is compared with this thread
  // and not with a fixed list.
  EXPECT_EQ(CpusAllowed(tids[0]), CpusAllowed(Tid())) << "the scalar entry's worker is not pinned";
  EXPECT_EQ(CpusAllowed(tids[2]), CpusAllowed(Tid())) << "a CPU without a node leaves the worker unpinned";
  if (dorsk::NumaAvailable()) {
    EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel, "Pool worker pool_th_2, CPU binding has failed")) << log.Dump();
  }
}

TEST(NumaThreadPool, WorkersRunWithoutTheirBufferWhereMemoryCannotBeLocked) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  if (!dorsk::NumaAvailable() || !dorsk::GetNodeOfCpu(cpu)) GTEST_SKIP() << "no NUMA node for CPU " << cpu;
  // A program of its own: the worker is a thread, which a forked copy of this process may not start.
  vorn::testing::ChildProcess child({UTILS_TEST_CHILD, "unlocked-pool", std::to_string(cpu)});
  const auto code = child.Wait(20000ms);
  ASSERT_TRUE(code.has_value()) << "child did not exit (signal " << child.Signal() << ")";
  // UTILS_TEST_CHILD is joined to the neighbouring string literals, so the build must define it as
  // a quoted literal. The codes must match those the child program returns.
  EXPECT_EQ(*code, 0) << "2: privilege not dropped, 3: no warning, 4: the worker did not run its task (" UTILS_TEST_CHILD
                         ")";
}

TEST(NumaThreadPool, ThreeWorkersRunTheCompletionTaskExactlyOncePerCycle) {
  constexpr int kCycles = 10000;
  NumaThreadPool pool(Node("  pool: [{}, {}, {}]\n"), "pool", false);
  ASSERT_EQ(pool.GetWorkerCount(), 3u);
  std::array<std::atomic<int>, 3> taskRuns{};
  std::atomic<int> mainRuns{0}, completions{0}, earlyCompletions{0};
  // Without an index, each call takes a worker that has no task yet and returns false once none is
  // left.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(pool.ProvisionTask([&, i] { ++taskRuns[i]; }));
  EXPECT_FALSE(pool.ProvisionTask([] { ADD_FAILURE() << "a fourth task ran"; })) << "every worker has a task";
  pool.ProvisionMainThreadTask([&] { ++mainRuns; });
  pool.ProvisionCompletionTask([&] {
    // completions still counts only the earlier cycles here. In cycle 5 it reads 4, so every task
    // must have run exactly 5 times: a 4 means completion came too early, a 6 that the next cycle
    // had already begun.
    const int cycle = completions.load() + 1;
    for (const auto& runs : taskRuns) {
      if (runs.load() != cycle) ++earlyCompletions;
    }
    // Must stay after the check, which derives the current cycle from this counter.
    ++completions;
  });
  int mismatch = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    pool.Run();
    pool.Wait();
    // Mismatches are counted and judged once after the loop, so a broken pool does not print up to
    // 10000 failures.
    if (completions.load() != cycle) ++mismatch;
  }
  EXPECT_EQ(mismatch, 0) << "cycles whose completion count was off after Wait; " << completions.load()
                         << " completions in " << kCycles << " cycles";
  EXPECT_EQ(earlyCompletions.load(), 0) << "completion ran before every task of its cycle had";
  EXPECT_EQ(mainRuns.load(), kCycles);
  for (const auto& runs : taskRuns) EXPECT_EQ(runs.load(), kCycles);
}

TEST(NumaThreadPool, WaitReportsAndAwaitsACycleStillOn) {
  for (const bool busy : {false, true}) {  // one spinning worker at most
    SCOPED_TRACE(busy ? "busy worker" : "sleeping worker");
    NumaThreadPool pool(1);
    pool.ProvisionWorker("gate_worker", 0, -1, busy, false);
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    std::atomic<bool> taskDone{false};
    pool.ProvisionTask(0, [&] {
      // Keeps the worker inside its cycle until the test opens the gate.
      opened.wait();
      taskDone = true;
    });
    EXPECT_FALSE(pool.Wait()) << "an idle pool has nothing to wait for";
    pool.Run();
    std::atomic<bool> waiting{false};
    auto waited = std::async(std::launch::async, [&] {
      waiting = true;
      return pool.Wait();
    });
    // The gate opens only once the waiter runs, so Wait sees the cycle still on even on a loaded host.
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return waiting.load(); }, 5s)) << "the waiting thread never ran";
    // The timeout is the expected outcome: it shows Wait still blocked while the task cannot
    // finish.
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout) << "Wait returned while the task was blocked";
    gate.set_value();
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "Wait did not return after the task ended";
    EXPECT_TRUE(waited.get()) << "the worker was in its cycle when Wait looked";
    EXPECT_TRUE(taskDone.load());
  }
}

TEST(NumaThreadPool, DestroyingAnIdlePoolRunsNoTask) {
  std::atomic<int> runs{0};
  {
    // The inner scope destroys the pool before runs is read, with both sleeping and spinning
    // workers. Run is never called, so neither start nor shutdown may fire a task.
    NumaThreadPool pool(Node("  pool: [{busy: false}, {busy: false}, {busy: true}]\n"), "pool", false);
    for (int i = 0; i < 3; ++i) pool.ProvisionTask([&] { ++runs; });
    pool.ProvisionCompletionTask([&] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST(NumaThreadPool, AFailingTaskEndsItsCycleAndThePoolGoesOn) {
  LogCapture log;
  NumaThreadPool pool(Node("  pool: [{thread_name: steady}, {thread_name: faulty}]\n"), "pool", false);
  std::atomic<int> steadyRuns{0}, completions{0};
  pool.ProvisionTask(0, [&] { ++steadyRuns; });
  pool.ProvisionTask(1, [] { throw std::out_of_range("region 1090 of 1089"); });
  pool.ProvisionCompletionTask([&] {
    ++completions;
    // An int is not a std::exception and has no message, hence the "unknown exception" expected
    // below. The count is raised before the throw, so this cycle is still included.
    if (completions.load() == 5) throw 5;  // the completion task is guarded too
  });
  constexpr int kCycles = 12;
  // There is no Wait between the calls, yet all 12 cycles must be counted: a Run that follows
  // closely may not drop or merge the one before.
  for (int i = 0; i < kCycles; ++i) pool.Run();
  pool.Wait();
  EXPECT_EQ(steadyRuns.load(), kCycles);
  EXPECT_EQ(completions.load(), kCycles);
  EXPECT_EQ(log.Count(kErrorLevel, "Pool worker faulty: task failed (1 failures so far): region 1090 of 1089"), 1u)
      << log.Dump();
  EXPECT_EQ(log.Count(kErrorLevel, "(10 failures so far)"), 1u) << "repeats are logged sparsely\n" << log.Dump();
  EXPECT_EQ(log.Count(kErrorLevel, "unknown exception"), 1u) << log.Dump();
}

// "first" is not a number, so the second entry fails when its cpu is read.
TEST(NumaThreadPool, AFaultyEntryStopsTheWorkersStartedBeforeIt) {
  // The first worker is running when the second entry fails: the error must reach the caller
  // without taking the process down.
  EXPECT_THROW(NumaThreadPool(Node("  pool: [{thread_name: fine}, {cpu: first}]\n"), "pool", false),
               juv::configng::PykConfigValueError);
}

TEST(NumaThreadPool, WorkersAddedBeyondTheReservedRoomKeepWorking) {
  // Room is reserved for one worker while five are added, so the pool's storage has to grow under
  // threads that are already running.
  NumaThreadPool pool(1);
  constexpr int kWorkers = 5;
  std::array<std::atomic<int>, kWorkers> runs{};
  for (int i = 0; i < kWorkers; ++i) {
    pool.ProvisionWorker("w" + std::to_string(i), 0, -1, false, false);
    pool.ProvisionTask(static_cast<std::size_t>(i), [&runs, i] { ++runs[static_cast<std::size_t>(i)]; });
    pool.Run();  // earlier workers are running cycles while later ones are added
    pool.Wait();
  }
  // Worker i joins in round i and runs in every round from then on: worker 0 runs 5 times, worker
  // 4 once.
  for (int i = 0; i < kWorkers; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), kWorkers - i) << "worker " << i;
}

TEST(NumaThreadPool, ASingleCycleWorkerEndsAfterOneCycle) {
  NumaThreadPool pool(1);
  pool.ProvisionWorker("once", 0, -1, false, true);
  std::atomic<pid_t> tid{0};
  pool.ProvisionTask(0, [&] { tid = Tid(); });
  pool.Run();
  pool.Wait();
  // Zero can stand for "not run" because kernel thread ids are positive.
  ASSERT_NE(tid.load(), 0) << "the single cycle did not run";
  // Polled, because the thread may still be on its way out when Wait returns.
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return ProcTaskFile(tid.load(), "comm").empty(); }, 5000ms))
      << "the single-cycle worker's thread is still alive";
}

TEST(NumaThreadPool, IdleWorkersGoOnPassingAndEachIsListedWithItsMark) {
  // The owner's watch reads each worker's mark: an idle worker waits in slices and passes at each.
  NumaThreadPool pool(Node("  workers:\n    - {thread_name: w_a}\n    - {thread_name: w_b}\n"), "workers", false);
  const auto progress = pool.GetWorkerProgress();
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0].name, "w_a");
  EXPECT_EQ(progress[1].name, "w_b");
  for (const auto& worker : progress) {
    SCOPED_TRACE(worker.name);
    // Must stop the test on an empty mark, since the lines below dereference it.
    ASSERT_TRUE(worker.mark);
    const std::uint64_t before = worker.mark->Passes();
    // No cycle is ever started, so these passes come from idle waiting alone. Asking for two more
    // than the first reading shows that they repeat.
    EXPECT_TRUE(vorn::testing::WaitFor([&] { return worker.mark->Passes() >= before + 2; }, 5s))
        << "an idle worker marked " << worker.mark->Passes() - before << " passes in 5 s";
  }
}

}  // namespace
}  // namespace vorn_numaThreadPool_test
