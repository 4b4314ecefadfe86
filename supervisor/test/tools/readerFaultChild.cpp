// A supervisor whose reader of the launched service's output is struck by a fault signal: the end of
// such a fault, for the tests.
//
//   vornsup_reader_fault_child SERVICE REPORT
//
// It installs the end handlers as vornsup's main unit does (static initialisation), launches SERVICE
// with the arguments "REPORT term" as vornsup launches its service (the tests' stand-in service,
// tools/testChild.cpp, which writes REPORT and then waits for signal 15), and once REPORT is there
// and so is the reader thread of the service's output ("<SERVICE's file name> output", cut to 15
// characters), sends that thread SIGSEGV (tgkill). It ends by that signal, with the report on
// standard error, when the thread takes it; a thread that blocks it leaves it pending, and the
// program exits with code 3 after 10 s. Exit code 2 for a usage error, 4 when the service's report or
// the reader thread did not show within 10 s.
#include "vorn/app/terminateHandler.hpp"
#include "vorn/testing/threadState.hpp"
#include "vornsup/childProcess.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace {

[[maybe_unused]] const bool kEndHandlersInstalled = vorn::app::InstallEndHandlers();

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SERVICE REPORT\n", argv[0]);
    return 2;
  }
  vorn::app::ChildProcess service(argv[1], {argv[2], "term"});
  service.Launch();
  const std::string reader = (std::filesystem::path(argv[1]).filename().string() + " output").substr(0, 15);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::set<pid_t> readers;
  bool reported = false;
  while (!(reported = std::filesystem::exists(argv[2])) || (readers = vorn::testing::ThreadIds(reader)).empty()) {
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!reported || readers.size() != 1) {
    std::fprintf(stderr, "after 10 s: the service's report %s, %zu threads named \"%s\"\n",
                 reported ? "written" : "not written", readers.size(), reader.c_str());
    return 4;
  }
  ::syscall(SYS_tgkill, ::getpid(), *readers.begin(), SIGSEGV);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  return 3;
}
