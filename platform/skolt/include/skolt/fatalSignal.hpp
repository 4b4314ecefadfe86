// A program's last words: what it writes when it dies of a fault, an abort or std::terminate.
//
// The log goes through a queue written by a thread of its own (skolt/outputQueue.hpp); a process
// that dies takes the lines still queued with it unless someone writes them out. The handler of the
// fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) does, and so does the terminate handler
// (vorn/app/terminateHandler.hpp) through FatalReport:
//   1. the queue's writer takes no more lines; the lines still queued are written, oldest first, each
//      to its own stream (standard output or error, where it would have gone);
//   2. on standard error, "Fatal signal: SIGSEGV (11) at address 0x0 in thread 4242 (zarn)" (the
//      address for a fault of an access only, not for a signal sent), then "Backtrace:" and one line
//      a frame, the faulting one first: " 0# 0x000055d0c2a3b1c4 in /opt/vorn/bin/zarn+0x3b1c4" (the
//      address, the file mapped there and the offset in that file, for addr2line);
//   3. the signal's default action: the exit status and the core dump are the signal's, as without
//      the handler (a fault runs again under the default action, a signal sent is raised again).
// Nothing of it ever blocks on the reader: every write is non-blocking (O_NONBLOCK on the descriptor
// while the report lasts, its flags restored after) and waits in poll() until one deadline,
// kFatalReportTime after the report began; what does not get out by then is lost. A reader that takes
// nothing (a full pipe, a terminal paused) holds the end that second, no longer. SIGPIPE is ignored
// from the report on, so a reader that has gone costs the lines, not the exit status.
//
// A fault is delivered to the thread that made it; one that blocks the signal never runs the
// handler: the kernel ends the process at once by the default action, without a word. A thread that
// takes no signal of its own (the output queue's writer, the supervisor's reader of the service's
// output) blocks AsynchronousSignals(), never all of them.
//
// Only async-signal-safe calls in the handler: atomics, write, poll, fcntl, open/read of
// /proc/self/maps, sigaction, raise, the queue's lock only tried; the frames come from glibc's
// backtrace(), called once at installation so that its unwinder is loaded before any fault; no
// symbol names (they would take the loader's lock or allocate). Static buffers: one report at a time.
// A second thread that faults while a report is made waits for that report (the first signal ends
// the process), up to the deadline and a second, then takes its own default action; a fault within
// the report on the same thread takes the default action at once.
//
// InstallFatalSignalHandlers: once per process, at the program's start (the main unit's static
// initialisation, with the terminate handler), before anything else installs a handler of these
// signals. It takes only a signal whose action is the default one: a handler already there (a
// sanitizer's) keeps its signal. The SIGBUS guard of shared memory (shmif/shmMappingGuard.hpp),
// installed later, passes every SIGBUS outside its mappings on to the handler that was there before
// it: this one. The calling thread gets an alternate signal stack (unless it has one), so a stack
// overflow of the main thread is reported too; other threads' overflows end the process unreported.
#pragma once

#include <signal.h>

#include <chrono>
#include <span>
#include <string_view>

namespace vorn::common {

inline constexpr std::chrono::milliseconds kFatalReportTime{1000};

// Installs the handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT where the signal has its default
// action; later calls do nothing. True when the handler holds all five.
bool InstallFatalSignalHandlers();

// Every signal but those a thread's own code raises: its faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGTRAP, SIGSYS) and its abort (SIGABRT). The mask of a thread that takes no signal sent to the
// process (a closed pipe's SIGPIPE included: its writes fail with EPIPE instead), and still ends with
// the report when it faults.
sigset_t AsynchronousSignals() noexcept;

// The report the terminate handler makes before it aborts: claimed by the first thread that ends the
// process (a report already made or being made by another thread leaves Claimed() false); the
// deadline starts at construction. Destruction restores the descriptors' flags; the fatal signal that
// follows (the abort) writes no second report. Not for a signal handler (the handler has its own).
class FatalReport {
 public:
  FatalReport() noexcept;
  ~FatalReport();
  FatalReport(const FatalReport&) = delete;
  FatalReport& operator=(const FatalReport&) = delete;

  bool Claimed() const noexcept { return m_claimed; }
  // The lines still queued (step 1 above).
  void WriteQueuedLines() noexcept;
  // Text to standard error, within the time left.
  void Write(std::string_view text) noexcept;
  // "Backtrace:" and the calling thread's frames on standard error, its caller's first, one a line as
  // the signal handler writes them (step 2 above: no names); the frames' addresses, kept until the
  // next report (none when the report is not this thread's). Async-signal-safe once
  // InstallFatalSignalHandlers has run (it loads backtrace()'s unwinder).
  std::span<void* const> WriteBacktrace() noexcept;
  // What is left of the report's second (zero once it is over, or when the report is not claimed).
  std::chrono::nanoseconds TimeLeft() const noexcept;

 private:
  bool m_claimed;
};

}  // namespace vorn::common
