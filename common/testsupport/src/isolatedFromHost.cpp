// Linked into a test program (the object library vorn_test_isolated), this moves it out of the
// host's network, IPC and mount namespaces before main (vorn/testing/hostIsolation.hpp): the
// programs that start vornsup and zarn on the shipped ports (14001, 14002) or under the topics'
// bare names. Where it stays in the host's namespaces, it first waits for the other such programs
// of this host left there too (a file lock: they may run side by side under CTest only when each
// runs in namespaces of its own), then a fatal failure before the first test names what holds those
// ports and names there, and no test runs; where nothing holds them, each test says at its start
// that it runs in the host's namespaces, and why.
#include "vorn/testing/hostIsolation.hpp"

#include "shmif/shmIf.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

// The ports of the shipped configurations: vornsup's request/reply endpoint and zarn's.
constexpr int kShippedPorts[] = {14001, 14002};

bool ListsTheTests(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gtest_list_tests") == 0) return true;
  }
  return false;
}

// Before the constructors of the program's own statics, which may start threads: the process is
// then its first thread alone. glibc hands the program's arguments to the functions of .init_array.
__attribute__((constructor(101))) void MoveBeforeMain(int argc, char** argv, char** /*envp*/) {
  if (!ListsTheTests(argc, argv)) vorn::testing::MoveOutOfTheHost(argv);
}

// The lock that the programs left in the host's namespaces take one after the other, held until
// the process ends, and how long one waits for it (below CTest's time-out of the system tests).
constexpr const char* kHostNamesLock = "/tmp/vorn-tests-in-host-namespaces.lock";
constexpr auto kHostNamesLockWait = std::chrono::seconds(240);

// Empty when this process holds the lock, otherwise why not.
std::string TakeTheHostNamesLock() {
  const int fd = ::open(kHostNamesLock, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::string("cannot open ") + kHostNamesLock + ": " + std::strerror(errno);
  const auto until = std::chrono::steady_clock::now() + kHostNamesLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return std::string("cannot lock ") + kHostNamesLock + ": " + std::strerror(errno);
    if (std::chrono::steady_clock::now() >= until) {
      return std::string("another test program left in the host's namespaces held ") + kHostNamesLock + " for " +
             std::to_string(kHostNamesLockWait.count()) + " s";
    }
    // A lock of another process: nothing to be woken by, so a look every 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};  // fd stays open: the lock goes with the process
}

// Set once the program, left in the host's namespaces, found nothing there holding what it uses.
bool g_runsInTheHostsNamespaces = false;

class RefusedBesideARunningSystem : public ::testing::Environment {
 public:
  void SetUp() override {
    g_runsInTheHostsNamespaces = false;
    if (vorn::testing::MovedOutOfTheHost()) return;
    if (const auto why = TakeTheHostNamesLock(); !why.empty()) {
      GTEST_FAIL() << "these tests start vornsup and zarn on the shipped ports or under the shared-memory topics' "
                      "bare names, and run in the host's namespaces one program at a time: "
                   << why << "; no test runs.";
    }
    const auto held = vorn::testing::HeldOnThisHost({std::begin(kShippedPorts), std::end(kShippedPorts)},
                                                    vorn::common::shmif::ShmIf::TopicNames());
    if (held.empty()) {
      g_runsInTheHostsNamespaces = true;
      return;
    }
    std::string lines;
    for (const auto& h : held) lines += "\n  " + h;
    GTEST_FAIL() << "these tests start vornsup and zarn on the shipped ports or under the shared-memory topics' "
                    "bare names, which another system on this host holds:"
                 << lines << "\nThey run in namespaces of their own where the host allows it, not here ("
                 << vorn::testing::WhyInTheHostsNamespaces()
                 << "): no test runs, so that that system is neither driven nor changed.";
  }
};

[[maybe_unused]] const auto* const kRefusal = ::testing::AddGlobalTestEnvironment(new RefusedBesideARunningSystem);

// What a test checks in the host's namespaces holds only as long as nothing else on the host meets
// it: each says so at its start, in its output (a line that scripts/test sums up) and its XML report.
class SaysItRunsInTheHostsNamespaces : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& /*test*/) override {
    if (!g_runsInTheHostsNamespaces) return;
    const std::string text = "in the host's namespaces: " + vorn::testing::WhyInTheHostsNamespaces() +
                             "; this test starts vornsup and zarn on the shipped ports or under the shared-memory "
                             "topics' bare names beside what else this host runs (nothing held them when the "
                             "program began)";
    std::cout << "[  NOTE    ] " << text << std::endl;
    ::testing::Test::RecordProperty("host_namespaces", text);
  }
};

[[maybe_unused]] const bool kSaysIt = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SaysItRunsInTheHostsNamespaces);
  return true;
}();

}  // namespace
