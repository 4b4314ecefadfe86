// A stand-in for the service that the supervisor's tests launch as its start command.
//
//   vornsup_test_child REPORT MODE [WORD...]
//
// It first writes REPORT (through a temporary file and a rename, so a reader sees all or nothing):
//   pid <pid>
//   fd <n>          one line per open descriptor, in increasing order
//   blocked <n>     one line per signal blocked in its signal mask
//   nofile <soft> <hard>  its limits on open descriptors
//   arg <text>      one line per word of its argument vector after the program's name
// then, by MODE:
//   term         waits; signal 15 ends it with exit status 0
//   ignore-term  ignores signal 15 and waits (only signal 9 ends it)
//   ignore-term-holding:<MB>  holds MB megabytes of memory written page by page, then does as
//                ignore-term does: the kernel takes tens of milliseconds to end it after signal 9
//   exit:<n>     exits at once with status n
//   print:<n>    writes n lines of 100 bytes to standard output, then the file REPORT.printed, then
//                waits as term does
//   hold-print:<n>       waits for signal 10 (SIGUSR1), then prints as print:<n> does
//   hold-print-kill:<n>  waits for signal 10, writes the n lines, then ends by signal 9 at once, as a
//                crash does, leaving what it wrote in the pipe
//   error-term   writes one ERROR line in the logging's layout to standard error before its
//                report ("..., ERROR, zarn, a routine error"), then waits as term does
#include <dirent.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

namespace {

volatile std::sig_atomic_t g_terminated = 0;

void OnTerm(int) { g_terminated = 1; }

// Waits for signal 10, blocked outside sigsuspend so that one sent before the wait is not missed.
void WaitForSignal10() {
  sigset_t usr1, waiting;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, &waiting);
  ::sigdelset(&waiting, SIGUSR1);
  ::sigsuspend(&waiting);
}

void OnUsr1(int) {}

void PrintLines(long lines) {
  for (long i = 0; i < lines; ++i) std::printf("line %09ld %s\n", i, std::string(84, 'x').c_str());
  std::fflush(stdout);
}

void WriteReport(const std::string& path, int argc, char* argv[]) {
  std::set<int> descriptors;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const int fd = std::atoi(entry->d_name);
      if (fd != own) descriptors.insert(fd);
    }
    ::closedir(dir);
  }
  sigset_t blocked;
  ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary);
    out << "pid " << ::getpid() << "\n";
    for (int fd : descriptors) out << "fd " << fd << "\n";
    for (int signal = 1; signal < NSIG; ++signal) {
      if (::sigismember(&blocked, signal) == 1) out << "blocked " << signal << "\n";
    }
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    out << "nofile " << files.rlim_cur << " " << files.rlim_max << "\n";
    for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
  }
  std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

// No leak check at the exit: the stand-in keeps nothing worth looking at, and in the sanitizer
// build that check stops the process with a tracer thread of its own and scans its memory, which on
// two loaded cores took longer than the supervisor's 5 s between signal 15 and signal 9 (the child
// had left main at once, and ended by signal 9: last exit code 137 instead of 0). The supervisor's
// bound is what the tests check, not the sanitizer's check of this program.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char* argv[]) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s REPORT term|ignore-term|ignore-term-holding:<MB>|error-term|exit:<n>|print:<n>|"
                 "hold-print:<n>|hold-print-kill:<n> "
                 "[WORD...]\n",
                 argv[0]);
    return 2;
  }
  std::string mode = argv[2];
  const bool held = mode.rfind("hold-", 0) == 0;
  if (held) {
    // Blocked before the report: a signal 10 sent once the report is there waits for sigsuspend.
    std::signal(SIGUSR1, OnUsr1);
    sigset_t usr1;
    ::sigemptyset(&usr1);
    ::sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
    mode = mode.substr(5);
  }
  if (const std::string holding = "ignore-term-holding:"; mode.rfind(holding, 0) == 0) {
    const std::size_t bytes = std::strtoul(mode.c_str() + holding.size(), nullptr, 10) << 20;
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) {
      std::perror("mmap");
      return 2;
    }
    mode = "ignore-term";
  }
  if (mode == "ignore-term") {
    std::signal(SIGTERM, SIG_IGN);
  } else if (mode == "term" || mode == "error-term" || mode.rfind("print:", 0) == 0) {
    std::signal(SIGTERM, OnTerm);
  }
  if (mode == "error-term") {
    std::fputs("2026-12-15T09:15:01.828+0000, ERROR, zarn, a routine error\n", stderr);
    std::fflush(stderr);
  }
  WriteReport(argv[1], argc, argv);
  if (held) WaitForSignal10();
  if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
  if (mode.rfind("print-kill:", 0) == 0) {
    PrintLines(std::atol(mode.c_str() + 11));
    ::raise(SIGKILL);
  }
  if (mode.rfind("print:", 0) == 0) {
    const long lines = std::atol(mode.c_str() + 6);
    PrintLines(lines);
    std::ofstream(std::string(argv[1]) + ".printed") << lines << "\n";
  }
  // Signal 15 is blocked outside sigsuspend, so one that arrives before the wait is not missed.
  sigset_t term, waiting;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, &waiting);
  ::sigdelset(&waiting, SIGTERM);
  while (g_terminated == 0) ::sigsuspend(&waiting);
  return 0;
}
