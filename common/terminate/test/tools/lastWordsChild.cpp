// The child of the last-words tests: a program that logs and then dies.
//
//   terminate_last_words_child <how> <stamp file>
//
// It sets up logging as both programs do (log4cplus's basic configuration on standard output, then
// UseProgramLogging: the console through the output queue) and installs the end handlers as their
// main units do (static initialisation), logs 20 ERROR lines "last words <i> of 20", writes to the
// stamp file "<now> <start> <end>" (CLOCK_MONOTONIC in ns just before it dies, and the address range
// of the function that dies, in hex) and dies, at once, by <how>:
//   segv         a store through a null pointer
//   segv-thread  the same on a thread of its own ("vorn-rt")
//   bus          a read of a mapping whose file was cut short, outside any guarded mapping (a
//                mapping guarded beside it puts the shared-memory guard's SIGBUS handler in front)
//   fpe          an integer division by zero
//   ill          an illegal instruction
//   abort        std::abort()
//   terminate    an exception that nobody catches
//   assert       a failed check of Boost's headers (BOOST_ASSERT_MSG, the shared-memory library's
//                handler)
//   segv-output  the store through a null pointer on an output queue's writer thread (its report of
//                dropped lines: a line its sink refuses, then one it takes)
// Exit code 2 for a usage error, 3 when it did not die.
#include "shmif/shmMappingGuard.hpp"
#include "skolt/logger.hpp"
#include "skolt/outputQueue.hpp"
#include "vorn/app/terminateHandler.hpp"

#include <boost/assert.hpp>
#include <fmt/format.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

[[maybe_unused]] const bool kEndHandlersInstalled = vorn::app::InstallEndHandlers();

// The extent the tests look for in the backtrace: the dying function's first bytes.
constexpr std::uintptr_t kFunctionBytes = 512;

std::string g_stampFile;

void Stamp(const void* function) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const auto start = reinterpret_cast<std::uintptr_t>(function);
  if (std::FILE* f = std::fopen(g_stampFile.c_str(), "w")) {
    std::fprintf(f, "%lld %zx %zx\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec,
                 static_cast<std::size_t>(start), static_cast<std::size_t>(start + kFunctionBytes));
    std::fclose(f);
  }
}

// Each dies by itself (not inlined, nothing after it merged away), so that its frame shows.
__attribute__((noinline, no_sanitize("undefined"))) void DieBySegv() {
  Stamp(reinterpret_cast<const void*>(&DieBySegv));
  *static_cast<volatile int*>(nullptr) = 1;
  asm volatile("");
}

__attribute__((noinline, no_sanitize("undefined"))) void DieByFpe() {
  Stamp(reinterpret_cast<const void*>(&DieByFpe));
  volatile int dividend = 7, zero = 0;
  volatile int quotient = dividend / zero;
  (void)quotient;
  asm volatile("");
}

__attribute__((noinline)) void DieByIll() {
  Stamp(reinterpret_cast<const void*>(&DieByIll));
  __builtin_trap();
}

__attribute__((noinline)) void DieByAbort() {
  Stamp(reinterpret_cast<const void*>(&DieByAbort));
  std::abort();
}

__attribute__((noinline)) void DieByTerminate() {
  Stamp(reinterpret_cast<const void*>(&DieByTerminate));
  throw std::runtime_error("the last words' exception");
}

__attribute__((noinline)) void DieByAssert() {
  Stamp(reinterpret_cast<const void*>(&DieByAssert));
  volatile int zero = 0;
  BOOST_ASSERT_MSG(zero != 0, "the last words' check");
  asm volatile("");
}

// An output queue of its own, whose writer faults in its report of the lines dropped: the first line
// goes to a descriptor that refuses it (dropped), the second to one that takes it, after which the
// writer reports the drop. The main thread waits for the end.
void DieOnTheOutputWriter() {
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto* queue = new vorn::common::OutputQueue(
      vorn::common::OutputQueue::Options{-1, sink, vorn::common::kQueuedLines, [](const auto&) { DieBySegv(); }});
  queue->Queue(vorn::common::OutputQueue::Stream::kOut, "refused\n");
  queue->Queue(vorn::common::OutputQueue::Stream::kErr, "taken\n");
  std::this_thread::sleep_for(std::chrono::seconds(10));
}

__attribute__((noinline)) void ReadCutPage(const volatile char* page) {
  Stamp(reinterpret_cast<const void*>(&ReadCutPage));
  (void)page[0];
  asm volatile("");
}

void DieByBus() {
  // One page of memory guarded (the guard's handler now stands in front of the fatal one), and one of
  // a file cut to nothing, not guarded.
  void* guarded = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  vorn::common::shmif::ShmMappingGuard guard(guarded, 4096, "last_words_guarded");
  const int fd = ::memfd_create("last_words", 0);
  if (fd < 0 || ::ftruncate(fd, 4096) != 0) return;
  auto* page = static_cast<const volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  if (page == MAP_FAILED || ::ftruncate(fd, 0) != 0) return;
  ReadCutPage(page);
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::map<std::string, std::function<void()>> ways = {
      {"segv", DieBySegv},
      {"segv-thread",
       [] {
         std::thread rt([] {
           ::pthread_setname_np(::pthread_self(), "vorn-rt");
           DieBySegv();
         });
         rt.join();
       }},
      {"bus", DieByBus},
      {"fpe", DieByFpe},
      {"ill", DieByIll},
      {"abort", DieByAbort},
      {"terminate", DieByTerminate},
      {"assert", DieByAssert},
      {"segv-output", DieOnTheOutputWriter},
  };
  if (argc != 3 || ways.count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: %s segv|segv-thread|bus|fpe|ill|abort|terminate|assert|segv-output <stamp file>\n",
                 argv[0]);
    return 2;
  }
  g_stampFile = argv[2];

  log4cplus::Initializer initializer;
  log4cplus::BasicConfigurator basic(log4cplus::Logger::getDefaultHierarchy(), /*logToStdErr=*/false);
  basic.configure();
  vorn::common::UseProgramLogging();
  for (int i = 1; i <= 20; ++i) VORN_LOG_ERROR("last words {} of 20", i);
  ways.at(argv[1])();
  return 3;
}
