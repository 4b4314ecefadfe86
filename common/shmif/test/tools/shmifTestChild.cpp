// What the shared-memory tests run in a child process that starts threads: the tests start it with
// fork and exec (vorn::testing::ChildProcess with an argument list), since a forked copy of the
// multi-threaded test process may not start threads of its own.
//
//   shmif_test_child lock-taker <lock name> <counters fd>
//     Takes the creation lock <lock name> while a thread watches the log: the counters (two, on the
//     inherited descriptor, shmtest::SharedCounters) get [0] = 1 once the WARN naming the lock came
//     (within 10 s), [1] = 1 once the lock is held. Exit 0: taken without a take-over, with exactly
//     one WARN naming the lock and no ERROR; 2 taken over, 3 not exactly one WARN, 4 an ERROR.
//   shmif_test_child sigbus <mode>
//     Maps two pages of a memory file, cuts the file to 0 bytes and reads the second page:
//       guarded                           the mapping guarded: exit 0 when the read gave 0 and the guard
//                                         says it faulted (1, 2 otherwise)
//       guarded-with-previous-handler     the same, a handler of the program's own installed first
//                                         (it would exit 42)
//       unguarded-with-previous-handler   another mapping guarded, the read one not: the program's
//                                         handler exits 42
//       unguarded-default                 the same without a handler of its own (SIGBUS at its
//                                         default action): the process is killed by SIGBUS
//       sent-default                      a mapping guarded, then SIGBUS sent to itself: killed by SIGBUS
//       installed-by-setup                a handler of the program's own installed first, then ShmIf::Setup
//                                         (with a creation lock of its own): exit 0 when Setup put the
//                                         guard's handler in front of it before any mapping was guarded,
//                                         and an unguarded fault still reaches the program's (exit 42)
//     Exit 3 when the process survived what should have ended it.
//   Wrong arguments: exit 64.
#include "shmTestSupport.hpp"

#include "shmif/shmCreationLock.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmMappingGuard.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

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

void ExitFromOwnHandler(int) { _exit(42); }

// Two pages of a memory file, mapped shared; the file is cut to 0 bytes afterwards.
volatile std::uint8_t* MapTwoPages() {
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = memfd_create("sigbus", 0);
  if (fd < 0 || ftruncate(fd, 2 * page) != 0) _exit(10);
  void* p = mmap(nullptr, static_cast<std::size_t>(2 * page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) _exit(11);
  static_cast<std::uint8_t*>(p)[page] = 7;
  if (ftruncate(fd, 0) != 0) _exit(12);
  return static_cast<volatile std::uint8_t*>(p);
}

// The program's own handler first, then the registry's set-up: the guard's handler is in front of it
// from then on, before any mapping is guarded.
int InstalledBySetup() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = ExitFromOwnHandler;
  sigaction(SIGBUS, &action, nullptr);
  const std::string lock = "/" + vorn::testing::UniquePrefix() + "shm_mtx";
  ShmCreationLock::OverrideName(lock.c_str());
  vorn::common::shmif::ShmIf::Setup(vorn::testing::UniquePrefix());
  sem_unlink(lock.c_str());
  struct sigaction now {};
  sigaction(SIGBUS, nullptr, &now);
  if ((now.sa_flags & SA_SIGINFO) == 0 || vorn::common::shmif::GuardedMappings() != 0) return 1;
  volatile std::uint8_t* unguarded = MapTwoPages();
  return unguarded[sysconf(_SC_PAGESIZE)] == 0 ? 3 : 3;
}

int Sigbus(const std::string& mode) {
  if (mode == "installed-by-setup") return InstalledBySetup();
  const long page = sysconf(_SC_PAGESIZE);
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = mode.find("previous-handler") != std::string::npos ? ExitFromOwnHandler : SIG_DFL;
  sigaction(SIGBUS, &action, nullptr);  // also in place of a sanitizer's handler
  volatile std::uint8_t* guardedPages = MapTwoPages();
  vorn::common::shmif::ShmMappingGuard guard(const_cast<std::uint8_t*>(guardedPages), static_cast<std::size_t>(2 * page),
                                             "test pages");
  if (mode == "sent-default") {
    kill(getpid(), SIGBUS);
    return 3;
  }
  if (mode.rfind("unguarded", 0) == 0) {
    volatile std::uint8_t* other = MapTwoPages();
    return other[page] == 0 ? 3 : 3;
  }
  if (guardedPages[page] != 0) return 1;
  return guard.Faulted() ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "lock-taker" && argc == 4) return LockTaker(argv[2], std::atoi(argv[3]));
  if (mode == "sigbus" && argc == 3) return Sigbus(argv[2]);
  std::fprintf(stderr, "usage: %s lock-taker <lock name> <counters fd> | sigbus <mode>\n", argv[0]);
  return 64;
}
