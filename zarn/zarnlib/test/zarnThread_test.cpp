/*
 * Runs small units built on the thread base class and checks how they are configured, placed,
 * started, stopped and made to fail. A test builds a configuration node from YAML text, constructs
 * a unit with it and supplies the worker's body as a lambda. Start hands back a future tied to the
 * promise the body receives, so a body must fulfil that promise before it waits, or the test would
 * block on the future. Log captures are created before the units whose messages they check, since
 * constructors log too. Expectations about NUMA, CPU pinning and memory locking depend on what the
 * host offers.
 */
#include "zarnlib/zarnThread.hpp"

#include "configng/configDocument.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>

namespace vorn_zarnThread_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using juv::configng::PykConfigDocument;
using juv::configng::PykConfigNode;
using vorn::common::kErrorLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::testing::WaitFor;
using vorn::zarn::RxThread;
using vorn::zarn::Thread;
using vorn::zarn::TxThread;

namespace {

// The text lands below "cfg:", so its lines must be indented to belong to that key: "  5\n" makes
// cfg a scalar, "  cpu: 0\n" a mapping.
PykConfigNode Node(const std::string& yaml) { return PykConfigDocument::FromText("cfg:\n" + yaml).Instances()["cfg"]; }
// Flow style for one-line settings: "busy: true, cpu: 0" becomes "cfg: {busy: true, cpu: 0}", so
// entries are separated by commas and need no indentation.
PykConfigNode Map(const std::string& entries) {
  return PykConfigDocument::FromText("cfg: {" + entries + "}").Instances()["cfg"];
}

// A unit whose body the test supplies.
class TestUnit : public Thread {
 public:
  using Body = std::function<void(TestUnit&, std::promise<void>&)>;
  // The default body is an empty function, which would throw std::bad_function_call if run. It
  // suits units that are constructed and inspected but not started.
  TestUnit(const std::string& name, const PykConfigNode& node, Body body = {})
      : Thread(name, node, "test unit"), m_body(std::move(body)) {}
  // Stop has to happen here and not in the base destructor: the worker runs this class's Work and
  // uses m_body, and both are gone by the time the base is destroyed.
  ~TestUnit() override { Stop(); }
  void Work(std::promise<void>& startPromise) override { m_body(*this, startPromise); }
  // The flag is numeric; anything other than zero means running.
  bool Running() const { return GetRunningFlag().load() != 0; }

 private:
  Body m_body;
};

// The usual unit body: report ready, then sleep on the synchronizer until stopped.
void ReadyThenIdle(TestUnit& unit, std::promise<void>& startPromise) {
  // Tests block on the start future, so readiness is reported before the first wait.
  startPromise.set_value();
  // WaitUntil returns true when the instant passes or a flag becomes ready, and false once the
  // unit is stopped. A true result therefore just begins another 60 s wait, and only a stop leaves
  // the loop.
  while (unit.WaitUntil(Hirlo::now() + 60s)) {
  }
}

// Reads to the end of the stream instead of asking for a size first, because files in /proc report
// a size of zero. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks up one line of a thread's status in /proc. For "Cpus_allowed_list:\t3" the first 18
// characters (17 of name and the colon) are cut off, then the tab, leaving "3". An unknown field
// or a thread that has already ended gives an empty string.
std::string StatusField(pid_t tid, const std::string& field) {
  std::istringstream status(ReadFile("/proc/self/task/" + std::to_string(tid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    // The colon is part of the match so that "Cpus_allowed" does not also find
    // "Cpus_allowed_list"; searching backwards from position 0 compares the start of the line
    // only.
    if (line.rfind(field + ":", 0) == 0) {
      auto value = line.substr(field.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return {};
}

// CPU 0 may be outside the set this process may use, for example in a container, so the affinity
// mask is asked. Falls back to 0 when the mask cannot be read.
int FirstAllowedCpu() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) return c;
  }
  return 0;
}

}  // namespace

TEST(Thread, RefusesBadNodesWithExactTexts) {
  struct Case {
    const char* what;
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"sequence", "  - busy: true\n", "Thread U1, configuration not recognized"},
      {"scalar", "  5\n", "Thread U1, configuration not recognized"},
      {"no busy, cpu set", "  cpu: 0\n", "U1: busy-waiting configuration not found (missing busy: true/false)"},
      {"no busy at all", "  numa_buf_size: 4096\n", "U1: busy-waiting configuration not found (missing busy: true/false)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture for each case, made before the constructor runs, so the count of one below
    // belongs to this case alone.
    LogCapture log;
    try {
      TestUnit unit("U1", Node(c.yaml));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // The refusal must be both thrown and logged, with the same text and exactly once.
    EXPECT_EQ(log.Count(kErrorLevel, c.error), 1u) << log.Dump();
  }
  // Values that do not convert fail with the configuration library's own errors.
  EXPECT_THROW(TestUnit("U2", Map("busy: maybe")), juv::configng::PykConfigValueError);
  EXPECT_THROW(TestUnit("U2", Map("busy: true, cpu: one")), juv::configng::PykConfigValueError);
  EXPECT_THROW(TestUnit("U2", Map("busy: true, numa_buf_size: -1")), juv::configng::PykConfigValueError);
}

// Placement is best effort: a CPU that does not exist still gives a usable unit, with a warning
// and without policies. The NUMA buffer needs both a usable CPU and a size above zero, so a size
// alone, or a size of 0, leaves the memory resource null.
TEST(Thread, PlacementSettingsFollowTheNode) {
  // The cases that expect placement use CPU 0, so the node of that CPU must be known as well.
  const bool numa = dorsk::NumaAvailable() && dorsk::GetNodeOfCpu(0).has_value();
  struct Case {
    const char* entries;
    bool busy;
    // -1 stands for no binding; it is the result both when the key is absent and when -1 is
    // written out.
    int cpu;
    bool placed;      // when NUMA is available
    bool withBuffer;  // when NUMA is available and the buffer could be locked
  };
  const Case cases[] = {
      {"busy: true", true, -1, false, false},
      {"busy: false, numa_buf_size: 1048576", false, -1, false, false},
      {"busy: false, cpu: -1, numa_buf_size: 1048576", false, -1, false, false},
      {"busy: true, cpu: 0, numa_buf_size: 0", true, 0, true, false},
      {"busy: false, cpu: 0", false, 0, true, false},
      {"busy: false, cpu: 0, numa_buf_size: 1048576", false, 0, true, true},
      {"busy: false, cpu: 100000, numa_buf_size: 1048576", false, 100000, false, false},  // no such CPU
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    LogCapture log;
    TestUnit unit("P", Map(c.entries));
    EXPECT_EQ(unit.IsBusy(), c.busy);
    EXPECT_EQ(unit.GetCpu(), c.cpu);
    // Fatal on purpose, since the casts below dereference this pointer.
    ASSERT_NE(unit.GetSynchronizer(), nullptr);
    if (c.busy) {
      EXPECT_NE(dynamic_cast<vorn::common::BusyWaitSynchronizer*>(unit.GetSynchronizer().get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<vorn::common::CVSynchronizer*>(unit.GetSynchronizer().get()), nullptr);
    }
    EXPECT_EQ(unit.GetPlacementPolicies().cpu_affinity.has_value(), numa && c.placed);
    EXPECT_EQ(unit.GetPlacementPolicies().mem_policy.has_value(), numa && c.placed);
    // Only the case with CPU 100000 gets here: a binding was asked for and could not be made.
    if (numa && c.cpu >= 0 && !c.placed) {
      EXPECT_TRUE(log.Contains(kWarnLevel, "Thread P, CPU binding has failed")) << log.Dump();
    }
    if (!(numa && c.withBuffer)) {
      EXPECT_EQ(unit.GetMemoryResource(), nullptr);
    } else if (unit.GetMemoryResource() == nullptr) {
      // Locking can be refused on a host with a small memory-lock limit: a warning, not an error.
      EXPECT_TRUE(log.Contains(kWarnLevel, "Thread P, setting NUMA buffer has failed")) << log.Dump();
    } else {
      // The resource hands out memory from the buffer without touching the upstream.
      void* p = unit.GetMemoryResource()->allocate(4096, 64);
      EXPECT_NE(p, nullptr);
      EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u) << log.Dump();
    }
  }
}

// Covers the branch the previous test may not reach on a host that permits locking: the child
// gives up its privilege first, then must warn, go without the memory resource and still start.
TEST(Thread, RunsWithoutItsBufferWhereMemoryCannotBeLocked) {
  const int cpu = FirstAllowedCpu();
  if (!dorsk::NumaAvailable() || !dorsk::GetNodeOfCpu(cpu)) GTEST_SKIP() << "no NUMA node for CPU " << cpu;
  // A program of its own: the unit is a thread, which a forked copy of this process may not start.
  vorn::testing::ChildProcess child({ZARNLIB_TEST_CHILD, "unlocked-thread", std::to_string(cpu)});
  // No value means the child did not exit by itself within 20 s or was ended by a signal, so it is
  // checked before the code is read.
  const auto code = child.Wait(20000ms);
  ASSERT_TRUE(code.has_value()) << "child did not exit (signal " << child.Signal() << ")";
  EXPECT_EQ(*code, 0) << "2: privilege not dropped, 3: resource made anyway, 4: no warning, 5: did not start";
}

TEST(Thread, DurationKeysOfReceiversAndSenders) {
  // Work does nothing because these units are never started; only the values read by the
  // constructor matter.
  struct Rx : RxThread {
    using RxThread::RxThread;
    void Work(std::promise<void>&) override {}
  };
  struct Tx : TxThread {
    using TxThread::TxThread;
    void Work(std::promise<void>&) override {}
  };
  // Durations are rounded up to whole microseconds, so 1500 ns becomes 2 us and not 1 us.
  EXPECT_EQ(Rx("R", Map("busy: false, timeout: 1500 ns"), "", 7us).GetTimeout(), 2us);
  EXPECT_EQ(Rx("R", Map("busy: false, timeout: 3 ms"), "", 7us).GetTimeout(), 3000us);
  // Without the key, the default passed as the last constructor argument is used.
  EXPECT_EQ(Rx("R", Map("busy: false"), "", 7us).GetTimeout(), 7us);
  // Two defaults are passed, interval first and then offset; different values (5 us and 6 us)
  // would reveal a swap.
  Tx both("T", Map("busy: false, send_interval: 1 ms, send_offset: 250 us"), "", 5us, 6us);
  EXPECT_EQ(both.GetSendInterval(), 1000us);
  EXPECT_EQ(both.GetSendOffset(), 250us);
  Tx none("T", Map("busy: false"), "", 5us, 6us);
  EXPECT_EQ(none.GetSendInterval(), 5us);
  EXPECT_EQ(none.GetSendOffset(), 6us);
  // Seconds are not an accepted unit, so the constructor throws although the number itself is
  // harmless.
  EXPECT_THROW(Rx("R", Map("busy: false, timeout: 2 s"), "", 0us), std::invalid_argument);
}

// Zero is a valid margin and is kept as such, not replaced by the default; below zero the
// constructor refuses. The 1500 ns case shows the same rounding up as the other durations.
TEST(Thread, SpinMarginKeyDefaultsAndRefusesANegativeMargin) {
  struct Case {
    const char* entries;
    std::chrono::microseconds want;
  };
  const Case cases[] = {
      {"busy: false", Thread::kDefaultSpinMargin},
      {"busy: false, spin_margin: 0 us", 0us},
      {"busy: false, spin_margin: 1500 ns", 2us},
      {"busy: false, spin_margin: 1 ms", 1000us},
      {"busy: true, spin_margin: 80 us", 80us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    EXPECT_EQ(TestUnit("U1", Map(c.entries)).GetSpinMargin(), c.want);
  }
  LogCapture log;
  try {
    TestUnit("U1", Map("busy: false, spin_margin: -20 us"));
    FAIL() << "a negative margin was taken";
  } catch (const std::runtime_error& e) {
    // The message quotes the text as configured, not the converted number.
    EXPECT_STREQ(e.what(), "U1: spin_margin '-20 us' must not be negative");
  }
  EXPECT_TRUE(log.Contains(kErrorLevel, "U1: spin_margin '-20 us' must not be negative"));
}

// Voluntary context switches of the calling thread so far: each sleep counts one.
long OwnSleeps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

TEST(Thread, ASleepingWaitForAnInstantSpinsItsLastStretchAndEndsEarlyOnAFlagOrAStop) {
  // The sleep ends the margin before the instant; from there the thread spins: a margin longer
  // than the wait never sleeps. No wait returns before its instant.
  struct Case {
    const char* entries;
    bool sleeps;
  };
  // Against the 40 ms wait below, a margin of 0 sleeps the whole way, 20 ms sleeps roughly the
  // first half, and 60000 ms exceeds the wait, so it spins from the beginning.
  const Case cases[] = {{"busy: false, spin_margin: 0 us", true},
                        {"busy: false, spin_margin: 20 ms", true},
                        {"busy: false, spin_margin: 60000 ms", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    // Declared before the unit so that it outlives the worker that fulfils it: the unit is
    // destroyed first, and its destructor stops the worker.
    std::promise<std::pair<bool, long>> done;
    TestUnit unit("Waiter", Map(c.entries), [&](TestUnit& u, std::promise<void>& started) {
      started.set_value();
      const Hirlo::time_point deadline = Hirlo::now() + 40ms;
      // The baseline is taken after the start was reported, so a sleep caused by that handover is
      // not counted.
      const long sleeps = OwnSleeps();
      const bool result = u.WaitUntil(deadline);
      const bool onTime = Hirlo::now() >= deadline;
      done.set_value({result && onTime, OwnSleeps() - sleeps});
    });
    unit.Start().get();
    auto outcome = done.get_future();
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready);
    const auto [onTime, sleeps] = outcome.get();
    EXPECT_TRUE(onTime) << "the wait returned false or before its instant";
    if (c.sleeps) {
      // A lower bound, because one wait may sleep more than once. The spinning case can demand
      // exactly zero: being preempted counts as an involuntary switch, which is not included.
      EXPECT_GE(sleeps, 1);
    } else {
      EXPECT_EQ(sleeps, 0) << "a wait within its spin margin slept";
    }
    unit.Stop();
  }

  // A flag of the thread's synchronizer that becomes ready during the sleep ends the wait at once.
  std::promise<bool> flagged;
  TestUnit unit("Flagged", Map("busy: false, spin_margin: 50 us"), [&](TestUnit& u, std::promise<void>& started) {
    started.set_value();
    const Hirlo::time_point deadline = Hirlo::now() + 60s;
    const bool result = u.WaitUntil(deadline);
    flagged.set_value(result && Hirlo::now() < deadline);
  });
  // The flag is tied to the unit's synchronizer before the worker starts, so the wait knows of it
  // from the beginning.
  vorn::common::WaitSynchronizerFlag flag(unit.GetSynchronizer());
  unit.Start().get();
  // The worker may not have reached its wait yet. The wait has to end in either order, hence
  // readiness must not be lost when it comes first.
  flag.SetDataReady();
  auto early = flagged.get_future();
  ASSERT_EQ(early.wait_for(5s), std::future_status::ready) << "a ready flag did not end the wait";
  EXPECT_TRUE(early.get());
  unit.Stop();

  // Stop ends the spin, with false.
  std::promise<bool> stopped;
  // The 60000 ms margin is longer than the 30 s wait, so the worker spins throughout and the stop
  // has to be noticed by the spin, not by a sleep.
  TestUnit spinner("Spinner", Map("busy: false, spin_margin: 60000 ms"), [&](TestUnit& u, std::promise<void>& started) {
    started.set_value();
    stopped.set_value(u.WaitUntil(Hirlo::now() + 30s));
  });
  spinner.Start().get();
  auto result = stopped.get_future();
  // A timeout here is the wanted result: it shows that the wait was still going on before Stop.
  EXPECT_EQ(result.wait_for(20ms), std::future_status::timeout);
  spinner.Stop();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

// The bodies throw without touching the promise, so the base must pass the exception on with its
// original type. What is not a std::exception, such as the thrown 42, still reaches the future but
// is logged as "unknown exception".
TEST(Thread, WhatWorkThrowsReachesTheStartFutureAndEndsOnlyThatThread) {
  // A healthy unit runs beside each failing one and must keep running.
  LogCapture log;
  TestUnit healthy("Healthy", Map("busy: false"), ReadyThenIdle);
  healthy.Start().get();

  struct Case {
    const char* name;
    std::function<void()> raise;
    std::function<void(std::future<void>&)> check;
    const char* details;
  };
  const Case cases[] = {
      {"Rte", [] { throw std::runtime_error("receive socket gone"); },
       [](std::future<void>& f) {
         try {
           f.get();
           ADD_FAILURE() << "start future reported success";
         } catch (const std::runtime_error& e) {
           EXPECT_STREQ(e.what(), "receive socket gone");
         }
       },
       "receive socket gone"},
      {"Logic", [] { throw std::logic_error("index out of plan"); },
       [](std::future<void>& f) { EXPECT_THROW(f.get(), std::logic_error); }, "index out of plan"},
      {"Alloc", [] { throw std::bad_alloc(); }, [](std::future<void>& f) { EXPECT_THROW(f.get(), std::bad_alloc); },
       "std::bad_alloc"},
      {"Int", [] { throw 42; }, [](std::future<void>& f) { EXPECT_THROW(f.get(), int); }, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture is shared by the whole loop; clearing it keeps the count of one valid for each
    // case.
    log.Clear();
    TestUnit unit(c.name, Map("busy: false"), [&](TestUnit&, std::promise<void>&) { c.raise(); });
    auto future = unit.Start();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "the failure never reached the start future";
    c.check(future);
    // The future can become ready before the worker has cleared its flag, so the flag is polled
    // instead of read once.
    EXPECT_TRUE(WaitFor([&] { return !unit.Running(); }, 5s)) << "running flag still set after the failure";
    EXPECT_EQ(log.Count(kErrorLevel, std::string("Thread ") + c.name + ", caught an excepion, details = " + c.details),
              1u)
        << log.Dump();
    unit.Stop();
    EXPECT_TRUE(healthy.Running()) << "a failing unit took the healthy one down";
  }
}

// TryWork is part of the base's interface: whoever runs a unit's body on a thread of its own calls
// it, and gets Work's failures in the start future, logged, with the running flag cleared.
static_assert(requires(Thread& t, std::promise<void>& p) { t.TryWork(p); }, "TryWork is public");

TEST(Thread, TryWorkRunsWorkAndHandsItsFailureToTheStartFuture) {
  LogCapture log;
  TestUnit unit("Direct", Map("busy: false"), [](TestUnit&, std::promise<void>&) {
    throw std::runtime_error("no camera");
  });
  std::promise<void> start;
  auto future = start.get_future();
  // Nothing else runs here, so once this returns the future is ready and the flag can be checked
  // below without polling.
  unit.TryWork(start);  // this thread acts as the worker
  try {
    future.get();
    ADD_FAILURE() << "start future reported success";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no camera");
  }
  EXPECT_FALSE(unit.Running());
  EXPECT_EQ(log.Count(kErrorLevel, "Thread Direct, caught an excepion, details = no camera"), 1u) << log.Dump();
}

// Once the start was reported the promise is used up, so a later failure can only show in the log.
// A body that returns without reporting leaves the promise unfulfilled, and the future then fails
// with broken_promise instead of blocking forever.
TEST(Thread, FailuresAfterTheStartAndMissingStartsAreReported) {
  LogCapture log;
  {
    TestUnit unit("Late", Map("busy: false"), [](TestUnit&, std::promise<void>& p) {
      p.set_value();
      throw std::runtime_error("lost the peer");
    });
    auto future = unit.Start();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_NO_THROW(future.get());
    // The body throws after releasing this thread through the promise, so the record may not be
    // there yet and has to be waited for.
    ASSERT_TRUE(log.WaitFor(kErrorLevel, "Problem detected in Late::Work(): lost the peer", 5000ms)) << log.Dump();
    // Checked without waiting, which relies on this record being written before the one awaited
    // above.
    EXPECT_TRUE(log.Contains(kErrorLevel, "Thread Late, caught an excepion, details = lost the peer"));
    unit.Stop();  // joins the ended worker at once
  }
  {
    TestUnit unit("Mute", Map("busy: false"), [](TestUnit&, std::promise<void>&) {});
    auto future = unit.Start();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    try {
      future.get();
      ADD_FAILURE() << "a unit that never reported its start was taken as started";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
    }
  }
}

// A stop must not be final: each Start has to set the running flag again, provide a fresh promise
// and run the body once more. The first round also follows a Stop on a unit that never ran.
TEST(Thread, StartStopAndStartAgain) {
  std::atomic<int> runs{0};
  TestUnit unit("Again", Map("busy: false"), [&](TestUnit& self, std::promise<void>& p) {
    ++runs;
    ReadyThenIdle(self, p);
  });
  {
    LogCapture log;
    unit.Stop();  // never started: only clears the flag
    EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
  }
  EXPECT_FALSE(unit.WaitUntil(Hirlo::now() + 60s)) << "a stopped thread's wait must end at once";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    auto future = unit.Start();
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready) << "round " << round << " never reported its start";
    EXPECT_NO_THROW(future.get());
    EXPECT_TRUE(unit.Running());
    unit.Stop();  // the worker sleeps in a 60 s deadline wait: the cleared flag must end it
    EXPECT_FALSE(unit.Running());
    EXPECT_EQ(runs.load(), round);
  }
}

TEST(Thread, PlacementIsVisibleInProc) {
  if (!dorsk::NumaAvailable()) GTEST_SKIP() << "NUMA is not available on this host";
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  int cpu = -1;
  // Takes the highest allowed CPU; the loop ends as soon as one is found.
  for (int c = CPU_SETSIZE - 1; c >= 0 && cpu < 0; --c) {
    if (CPU_ISSET(c, &allowed)) cpu = c;
  }
  ASSERT_GE(cpu, 0);
  if (!dorsk::GetNodeOfCpu(cpu)) GTEST_SKIP() << "the NUMA node of CPU " << cpu << " is unknown";

  LogCapture log;
  std::atomic<pid_t> tid{0};
  TestUnit unit("PlacedUnitWithALongName", Map("busy: false, cpu: " + std::to_string(cpu)),
                [&](TestUnit& self, std::promise<void>& p) {
                  // The kernel's thread ID names the directory under /proc/self/task. It is stored
                  // before the start is reported, so it is valid once the future is ready.
                  tid = static_cast<pid_t>(syscall(SYS_gettid));
                  ReadyThenIdle(self, p);
                });
  auto future = unit.Start();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  future.get();
  // Linux keeps 15 characters of a thread name, hence "PlacedUnitWithA"; the newline comes from
  // the proc file. The worker must still be idling, as its entry disappears when it ends.
  EXPECT_EQ(ReadFile("/proc/self/task/" + std::to_string(tid.load()) + "/comm"), "PlacedUnitWithA\n");
  const std::string cpus = StatusField(tid.load(), "Cpus_allowed_list");
  // Skips only when the mask is wrong and the refusal was logged. A wrong mask without that
  // warning goes on to fail below.
  if (cpus != std::to_string(cpu) && log.Contains(kWarnLevel, "CPU pinning is not permitted")) {
    unit.Stop();
    GTEST_SKIP() << "this host refuses CPU pinning";
  }
  EXPECT_EQ(cpus, std::to_string(cpu));
  unit.Stop();
}

}  // namespace
}  // namespace vorn_zarnThread_test
