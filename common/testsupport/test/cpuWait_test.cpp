// The timeline of threads' waits for a CPU: three threads that spin on one CPU wait there at the
// same moments, and the span counts those moments once (never more than the span, at least half of
// it); once they sleep, a span after their waits shows none of them, though counts read before the
// spin and after the span hold them all; an excuse never covers more than the overrun.
#include "vorn/testing/cpuWait.hpp"

#include "vorn/testing/stallWitness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iostream>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vorn_cpuWait_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::CpuWaits;
using vorn::testing::Ms;
using vorn::testing::WaitTimeline;
using Clock = std::chrono::steady_clock;

TEST(WaitTimeline, CountsWaitsWithinTheSpanOnlyAndOverlappingWaitsOnce) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  constexpr int kThreads = 3;
  constexpr auto kSpin = 300ms;
  std::array<std::atomic<pid_t>, kThreads> ids{};
  std::array<std::atomic<bool>, kThreads> asleep{};
  std::atomic<bool> go{false}, pinned{true}, end{false};
  std::atomic<Clock::rep> spinUntil{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (::sched_setaffinity(0, sizeof one, &one) != 0) pinned = false;
      ids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      while (!go) std::this_thread::sleep_for(1ms);
      const Clock::time_point until{Clock::duration(spinUntil.load())};
      while (Clock::now() < until) {
      }
      asleep[i] = true;
      end.wait(false);  // no wake-up until the end
    });
  }
  for (auto& id : ids) {
    while (id == 0) std::this_thread::sleep_for(1ms);
  }
  std::vector<WaitTimeline::Group> groups;
  for (auto& id : ids) groups.push_back({"spinner", ::getpid(), {}, id.load()});
  WaitTimeline timeline(groups);
  const auto countsBefore = CpuWaits::Of(::getpid());
  const auto spinFrom = Clock::now();
  spinUntil = (spinFrom + kSpin).time_since_epoch().count();
  go = true;
  for (auto& a : asleep) {
    while (!a) std::this_thread::sleep_for(1ms);
  }
  // Asleep in the kernel, not only past their spins: on a loaded CPU a thread between its flag and
  // its wait still waits there for its turn, within the span that must show none.
  const auto sleeping = [](pid_t tid) {
    std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  };
  const auto sleepDeadline = Clock::now() + 10s;
  bool allAsleep = true;
  for (auto& id : ids) {
    while (!sleeping(id.load()) && Clock::now() < sleepDeadline) std::this_thread::sleep_for(1ms);
    allAsleep = allAsleep && sleeping(id.load());
  }
  const auto quietFrom = Clock::now();
  std::this_thread::sleep_for(200ms);
  const auto quietTo = Clock::now();
  const auto countsAfter = CpuWaits::Of(::getpid());
  end = true;
  end.notify_all();
  for (auto& t : threads) t.join();
  if (!pinned) GTEST_SKIP() << "the threads cannot be pinned to CPU " << cpu << " here";
  ASSERT_TRUE(allAsleep) << "a spinner was not asleep in its wait within 10 s of its spin";

  // Each thread waited about two thirds of the spin: their counts, added up, pass the spin's span.
  const auto spin = WaitTimeline::Clock::duration(kSpin);
  const auto together = timeline.Within(spinFrom, spinFrom + spin);
  EXPECT_LE(together, spin);
  EXPECT_GE(together, spin / 2) << Ms(together) << " ms of a spin of " << Ms(spin)
                                << " ms where two of three threads wait at every moment";
  std::cout << fmt::format("three threads spinning {} ms on CPU {}: waits within the span {} ms; after it {} ms\n",
                           Ms(spin), cpu, Ms(together), Ms(timeline.Within(quietFrom, quietTo)));
  // After it, the threads sleep: their waits lay before, though counts read around both show them.
  const auto quiet = timeline.Within(quietFrom, quietTo);
  EXPECT_LE(quiet, WaitTimeline::Clock::duration(5ms))
      << Ms(quiet) << " ms within " << Ms(quietTo - quietFrom) << " ms after the spin; counts read around the spin and "
      << "this span show " << countsAfter.LongestSince(countsBefore).count() << " ms";
  // An answer of the spin's span with a bound of 50 ms: its excuse covers no more than its overrun.
  const auto excuse = timeline.Of(spinFrom, spin, WaitTimeline::Clock::duration(50ms));
  EXPECT_EQ(excuse.overrun, spin - WaitTimeline::Clock::duration(50ms));
  EXPECT_LE(excuse.Excused(), excuse.overrun);
}

}  // namespace
}  // namespace vorn_cpuWait_test
