// The field-stabilization hand-on of the built zarn on a loaded host (systemTestSupport.hpp): the
// whole system (vornsup, the zarn it launches, the controller, the mirrors) confined to two cores,
// with a busy loop on each. The bridge's cycles then often end late or without an answer, the
// controller answers late, and the M5 output's thread waits for a CPU: none of it may put two M5
// commands on one instant, nor send an id with ids going back. Held up or not, the M5 output never
// sends twice at one instant (sendSchedule.hpp), so the check needs no excuse from the stall
// witness: a host that stalls delays commands, it cannot make two of one instant.
#include "systemTestSupport.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace vorn_handOnUnderLoad_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::WaitFor;

// The first two CPUs this thread may run on; fewer when it may run on one only.
std::vector<int> TwoCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

bool Pin(pthread_t thread, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int c : cpus) CPU_SET(c, &set);
  return ::pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

// A thread that computes on one CPU until it is destroyed.
class BusyLoop {
 public:
  explicit BusyLoop(int cpu) : m_thread([this] { Run(); }) { m_pinned = Pin(m_thread.native_handle(), {cpu}); }
  ~BusyLoop() {
    m_running = false;
    m_thread.join();
  }
  bool Pinned() const { return m_pinned; }

 private:
  void Run() {
    volatile std::uint64_t n = 0;
    while (m_running.load(std::memory_order_relaxed)) n = n + 1;
  }
  std::atomic<bool> m_running{true};
  bool m_pinned = false;
  std::thread m_thread;  // last: it runs once the members above exist
};

TEST(SystemHandOnUnderLoad, NoTwoM5CommandsOnOneInstantBesideBusyLoopsOnTwoCores) {
  const std::vector<int> cpus = TwoCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "this process may run on fewer than two CPUs";
  // Everything the test starts from this thread inherits the two cores: vornsup, and zarn from it.
  const cpu_set_t before = [] {
    cpu_set_t s;
    CPU_ZERO(&s);
    ::sched_getaffinity(0, sizeof(s), &s);
    return s;
  }();
  ASSERT_TRUE(Pin(::pthread_self(), cpus)) << "this thread cannot be confined to CPUs " << cpus[0] << " and " << cpus[1];
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof(set), &set); }
  } restore{before};

  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const std::size_t first = sys.M5().Count();
  {
    BusyLoop a(cpus[0]);
    BusyLoop b(cpus[1]);
    ASSERT_TRUE(a.Pinned() && b.Pinned()) << "the busy loops cannot be pinned";
    // 10 s of M5 commands (by their instants) beside the loops.
    const bool spanned = WaitFor([&] {
      const auto commands = sys.M5().Commands();
      return commands.size() > first + 1 && commands.back().instant - commands[first].instant >= 10s;
    }, 60s);
    ASSERT_TRUE(spanned) << "the M5 peer saw " << sys.M5().Count() - first
                         << " commands in 60 s beside the busy loops, spanning less than 10 s";
  }
  const auto commands = sys.M5().Commands();
  std::map<std::int64_t, std::vector<std::uint32_t>> byInstant;
  std::size_t back = 0;
  for (std::size_t i = first; i < commands.size(); ++i) {
    byInstant[commands[i].instant.time_since_epoch().count()].push_back(commands[i].id);
    if (i > first && commands[i].id < commands[i - 1].id) ++back;
  }
  std::vector<std::string> shared;
  for (const auto& [instant, ids] : byInstant) {
    if (ids.size() > 1) shared.push_back(fmt::format("{} ns: ids {}", instant, fmt::join(ids, ", ")));
  }
  const std::size_t n = commands.size() - first;
  EXPECT_TRUE(shared.empty()) << shared.size() << " instants carried more than one of " << n << " M5 commands: "
                              << fmt::format("{}", fmt::join(shared.begin(), shared.begin() + std::min<std::size_t>(10, shared.size()), "; "));
  EXPECT_EQ(back, 0u) << "of " << n << " M5 commands, " << back << " had an id below the one before";
  librarytest::ExpectOnTheirInstants({commands.begin() + static_cast<std::ptrdiff_t>(first), commands.end()}, 500'000,
                                     "M5", true);
  ::testing::Test::RecordProperty("m5_commands", static_cast<int>(n));
  ExpectCleanExit(sys);
}

}  // namespace
}  // namespace vorn_handOnUnderLoad_test
