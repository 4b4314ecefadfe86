// Linked into a test program (the object library vorn_test_isolated), this moves it out of the
// host's network, IPC and mount namespaces before main (vorn/testing/hostIsolation.hpp): the
// programs that start vornsup and zarn on the shipped ports (14001, 14002) or under the topics'
// bare names. Where it stays in the host's namespaces, a fatal failure before the first test names
// what holds those ports and names there, and no test runs.
#include "vorn/testing/hostIsolation.hpp"

#include "shmif/shmIf.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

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

class RefusedBesideARunningSystem : public ::testing::Environment {
 public:
  void SetUp() override {
    if (vorn::testing::MovedOutOfTheHost()) return;
    const auto held = vorn::testing::HeldOnThisHost({std::begin(kShippedPorts), std::end(kShippedPorts)},
                                                    vorn::common::shmif::ShmIf::TopicNames());
    if (held.empty()) return;
    std::string lines;
    for (const auto& h : held) lines += "\n  " + h;
    const char* why = std::getenv(vorn::testing::kIsolationVariable);
    GTEST_FAIL() << "these tests start vornsup and zarn on the shipped ports or under the shared-memory topics' "
                    "bare names, which another system on this host holds:"
                 << lines << "\nThey run in namespaces of their own where the host allows it, not here (" << why
                 << "): no test runs, so that that system is neither driven nor changed.";
  }
};

[[maybe_unused]] const auto* const kRefusal = ::testing::AddGlobalTestEnvironment(new RefusedBesideARunningSystem);

}  // namespace
