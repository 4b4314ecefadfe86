#include "dorsk/dorsk.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace vorn_dorsk_test {
namespace {

namespace {

// "Cpus_allowed_list" of one thread of this process, as the kernel reports it.
std::string AllowedCpusOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) {
      auto value = line.substr(std::strlen("Cpus_allowed_list:"));
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "";
}

std::string NameOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The last CPU this process may run on: exists on every host, single-core ones too.
int SomeAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  int last = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) last = i;
  }
  return last;
}

dorsk::NumaPolicies PoliciesFor(int cpu) {
  dorsk::NumaPolicies p;
  p.cpu_affinity = dorsk::CpuAffinity::MakeBindCpu(cpu);
  if (auto node = dorsk::GetNodeOfCpu(cpu)) p.mem_policy = dorsk::MemPolicy::MakeBindNode(*node);
  return p;
}

}  // namespace

TEST(DorskMakeThread, PlacedThreadRunsOnTheCpuAskedForAndCarriesItsName) {
  const int cpu = SomeAllowedCpu();
  auto policies = PoliciesFor(cpu);
  std::atomic<pid_t> tid{0};
  std::atomic<bool> release{false};
  std::atomic<int> runningOn{-1};
  std::thread t = dorsk::MakeThread("placed_worker_thread", policies, [&] {
    runningOn = sched_getcpu();  // before the thread id the test waits for
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!release.load()) std::this_thread::yield();
  });
  // MakeThread returns after placement; the body may still be starting.
  for (int i = 0; i < 1000000 && tid.load() == 0; ++i) std::this_thread::yield();
  ASSERT_NE(tid.load(), 0) << "the thread body never ran";
  EXPECT_EQ(AllowedCpusOf(tid), std::to_string(cpu));
  EXPECT_EQ(NameOf(tid), "placed_worker_t") << "the kernel keeps 15 characters";
  EXPECT_EQ(runningOn.load(), cpu);
  release = true;
  t.join();
}

TEST(DorskMakeThread, ACpuThatDoesNotExistFailsWithSystemErrorAndTheBodyNeverRuns) {
  dorsk::NumaPolicies policies;
  policies.cpu_affinity = dorsk::CpuAffinity::MakeBindCpu(4000);
  std::atomic<bool> ran{false};
  try {
    std::thread t = dorsk::MakeThread("nowhere", policies, [&] { ran = true; });
    t.join();
    FAIL() << "placement on CPU 4000 succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EINVAL) << e.what();
  }
  EXPECT_FALSE(ran.load());
  EXPECT_THROW(dorsk::CpuAffinity::MakeBindCpu(-1), std::invalid_argument);
}

TEST(DorskMakeThread, WithoutPoliciesTheThreadRunsUnplaced) {
  dorsk::NumaPolicies none;
  std::atomic<bool> ran{false};
  std::thread t = dorsk::MakeThread("free", none, [&] { ran = true; });
  t.join();
  EXPECT_TRUE(ran.load());
}

// Stack size of the calling thread as the thread library reports it.
std::size_t OwnStackSize() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(DorskMakeThread, PlacedThreadsGetTheSmallStackAndOtherThreadsTheDefault) {
  const std::size_t processDefault = [] {
    std::size_t size = 0;
    std::thread([&] { size = OwnStackSize(); }).join();
    return size;
  }();
  ASSERT_GT(processDefault, dorsk::kThreadStackSize) << "this test needs a process default above the placed stack";
  dorsk::NumaPolicies none;
  std::size_t placed = 0;
  dorsk::MakeThread("stack", none, [&] { placed = OwnStackSize(); }).join();
  EXPECT_EQ(placed, dorsk::kThreadStackSize);
  std::size_t after = 0;
  std::thread([&] { after = OwnStackSize(); }).join();
  EXPECT_EQ(after, processDefault) << "the process default must come back after MakeThread";
}

TEST(DorskThreadInitializer, WaitReportsTheOutcomeOfInitialize) {
  dorsk::NumaPolicies policies = PoliciesFor(SomeAllowedCpu());
  dorsk::detail::ThreadInitializer init("init", policies);
  std::error_code fromThread;
  std::thread t([&] { fromThread = init.Initialize(); });
  const std::system_error outcome = init.Wait();
  t.join();
  EXPECT_EQ(outcome.code().value(), 0);
  EXPECT_FALSE(fromThread);
}

TEST(DorskMemory, AllocateLockAndFreeANodeBuffer) {
  if (!dorsk::NumaAvailable()) GTEST_SKIP() << "NUMA is not available on this host";
  const auto node = dorsk::GetNodeOfCpu(SomeAllowedCpu());
  ASSERT_TRUE(node.has_value());
  const auto policy = dorsk::MemPolicy::MakeBindNode(*node);
  dorsk::MemPolicy copy = policy;  // copies duplicate the mask
  EXPECT_EQ(copy.Node(), *node);
  std::error_code ec;
  constexpr std::size_t kSize = 256 * 1024;
  void* p = dorsk::Allocate(kSize, copy, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_NE(p, nullptr);
  std::memset(p, 0x5a, kSize);
  // Locking may be refused by a small RLIMIT_MEMLOCK; then the error says so and nothing breaks.
  const auto lockError = dorsk::MemLock(p, kSize, dorsk::LockFlag::kLockNow);
  if (lockError) {
    EXPECT_TRUE(lockError.value() == ENOMEM || lockError.value() == EPERM) << lockError.message();
  }
  dorsk::Free(p, kSize, ec);
  EXPECT_FALSE(ec) << ec.message();

  void* none = dorsk::Allocate(0, copy, ec);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(ec.value(), EINVAL);
}

TEST(DorskMemory, NodeLocalResourceServesAPmrContainer) {
  if (!dorsk::NumaAvailable()) GTEST_SKIP() << "NUMA is not available on this host";
  dorsk::NodeLocalResource resource(*dorsk::GetNodeOfCpu(SomeAllowedCpu()));
  std::pmr::vector<int> v(&resource);
  for (int i = 0; i < 100000; ++i) v.push_back(i);
  EXPECT_EQ(v[99999], 99999);
  EXPECT_TRUE(resource.is_equal(resource));
}

TEST(DorskNodes, UnknownCpuHasNoNode) {
  EXPECT_FALSE(dorsk::GetNodeOfCpu(-1).has_value());
  EXPECT_FALSE(dorsk::GetNodeOfCpu(100000).has_value());
}

}  // namespace
}  // namespace vorn_dorsk_test
