// What the shared-memory tests run in a child process that starts threads: the tests start it with
// fork and exec (vorn::testing::ChildProcess with an argument list), since a forked copy of the
// multi-threaded test process may not start threads of its own.
//
//   shmif_test_child lock-taker <lock name> <counters fd>
//     Takes the creation lock <lock name> while a thread watches the log: the counters (two, on the
//     inherited descriptor, shmtest::SharedCounters) get [0] = 1 once the WARN naming the lock came
//     (within 10 s), [1] = 1 once the lock is held. Exit 0: taken without a take-over, with exactly
//     one WARN naming the lock and no ERROR; 2 taken over, 3 not exactly one WARN, 4 an ERROR.
//   Wrong arguments: exit 64.
#include "shmTestSupport.hpp"

#include "shmif/shmCreationLock.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using vorn::common::shmif::ShmCreationLock;

int LockTaker(const std::string& name, int fd) {
  ShmCreationLock::OverrideName(name.c_str());
  shmtest::SharedCounters state(fd, 2);
  vorn::common::LogCapture log;
  std::thread watch([&] {
    if (log.WaitFor(vorn::common::kWarnLevel, ShmCreationLock::Name(), std::chrono::seconds(10))) state.Set(0, 1);
  });
  int code = 0;
  {
    ShmCreationLock lock;
    state.Set(1, 1);
    if (lock.Recovered()) code = 2;
  }
  watch.join();
  if (code == 0 && log.Count(vorn::common::kWarnLevel, ShmCreationLock::Name()) != 1) code = 3;
  if (code == 0 && log.CountAtLevel(vorn::common::kErrorLevel) != 0) code = 4;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lock-taker" && argc == 4) return LockTaker(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s lock-taker <lock name> <counters fd>\n", argv[0]);
  return 64;
}
