// The launch description of the service that the supervisor starts as its child process ("zarn",
// or any configured start command), and the child's life: start, liveness, stop.
//
// The description is built from configuration by DataContext::GetVornLaunchProcess: name
// "vorn_system", the command (the first word of the argument vector, searched in PATH like execvp
// when it holds no "/"), the further argument words. It is runnable when name and command are both
// non-empty.
//
// Launch checks that the command names an executable file, then forks; the child asks the kernel
// for signal 15 when the thread that forked it ends (so a supervisor killed with signal 9 leaves no
// service behind; a child forked by the supervisor after its parent had already gone ends at once
// with exit status 1), resets its signal dispositions and then its mask (every signal is blocked
// from before the fork until then, so that a signal sent to the child at once, a stop right after
// the launch, never runs a handler of the supervisor's in it), the soft limit on descriptors
// (to the one the supervisor started with: skolt/descriptorLimit.hpp), closes every descriptor above
// standard error and executes the argument vector with the supervisor's environment,
// "VORN_SUPERVISOR_PID=<the supervisor's pid>" and the settings of SetEnvironment, each in place of
// an inherited variable of its name (ending with exit status 1 when that fails). The
// death signal survives the exec of an ordinary program, not that of one with file capabilities or
// set-user/group-ID: the service asks for it again itself, named the supervisor by that variable
// (vorn/app/supervisorLink.hpp). A start command that ignores signal 15 outlives its supervisor,
// and one whose real service runs in a process of its own (a daemon) is not reached by it.
// The child's standard output and error are pipes that the supervisor reads and writes on to its own
// (childOutput.hpp), keeping the message of the child's last ERROR line (LastError).
// IsRunning reaps a child that ended by itself (without blocking) and keeps its exit status. Stop
// sends signal 15 and then signal 18 (SIGCONT: a stopped child takes its signal 15 once it runs
// again), waits up to the bound for the exit, then sends signal 9 and waits again; a child
// that has been reaped is never signalled, so a pid the kernel gave to another process is never
// touched.
//
// Exit codes: the child's exit status, or 128 + the signal's number when a signal ended it.
//
// Threads: used from the supervisor's main thread only; no lock. The thread that calls Launch must
// live as long as the child is to run (the death signal follows that thread, not the process).
#pragma once

#include "vornsup/childOutput.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::app {

class ChildProcess {
 public:
  static constexpr const char* kName = "vorn_system";

  ChildProcess(std::string command, std::vector<std::string> arguments);
  // Does not signal or wait for a child that still runs. Of a child that has been reaped, waits up
  // to ChildOutput::kEndWait for the reader to pass on what it wrote before its end (what is still in
  // the pipes would be lost with them).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The command first, then every argument in order.
  std::vector<std::string> GetCommandLineList() const;
  // GetCommandLineList joined by single blanks.
  std::string GetCommandLine() const;
  // The list with each word quoted, for the log: ["zarn", "-c", ""] shows empty and blank words.
  std::string DescribeArguments() const;

  const std::string& GetName() const noexcept { return m_name; }
  const std::string& GetCommand() const noexcept { return m_command; }
  const std::vector<std::string>& GetArguments() const noexcept { return m_arguments; }
  // A variable of the child's environment (name: not empty, no "=") in place of the supervisor's
  // of that name; set again, the last value. The value may be a secret (a database address with a
  // password): it is passed in the environment only, never in the arguments, and logged nowhere.
  void SetEnvironment(const std::string& name, const std::string& value);
  bool IsRunnable() const noexcept { return !m_name.empty() && !m_command.empty(); }
  // The queue the next launch's lines go through: ServiceOutput() unless set (tests give one of their
  // own, which must outlive the child's output, that is this object or its next launch).
  void SetOutputQueue(common::OutputQueue& queue) noexcept { m_outputQueue = &queue; }

  // 0 before a launch and after a stop; the fork's result otherwise.
  std::int32_t GetPid() const noexcept { return m_pid; }
  void SetPid(std::int32_t pid) noexcept { m_pid = pid; }
  std::int32_t GetLastExitCode() const noexcept { return m_lastExitCode; }
  void SetLastExitCode(std::int32_t code) noexcept {
    m_lastExitCode = code;
    m_endSignal = 0;
  }
  // How the reaped child ended, for the lines and replies that report it: "by signal 9 (SIGKILL)"
  // for a child a signal ended (its exit code is then 128 + the signal), else "with exit code <n>".
  std::string EndedHow() const;

  // The file that execvp would execute for the command, or the empty text when no executable file
  // of that name exists (a name with "/" as given, else in the directories of PATH).
  static std::string FindExecutable(const std::string& command);

  // Starts the child and stores its pid. Throws std::runtime_error naming the command when it is
  // not an executable file, and std::system_error (errno, generic category) when fork fails (the
  // pid then holds -1).
  void Launch();
  // A launched child that has not ended: reaps it without blocking when it has, keeping its exit
  // code. False before a launch and after the child was reaped.
  bool IsRunning();
  // Stops a launched, unreaped child: signal 15 and 18, then up to `bound` for its exit, then signal 9
  // and up to `bound` again. Returns true when the child was reaped (its exit code kept), false
  // when it outlived even signal 9 (logged at ERROR). Does nothing for pid 0 or a reaped child.
  bool Stop(std::chrono::milliseconds bound);
  // The message of the last ERROR line the launched child wrote (escaped and cut, childOutput.hpp),
  // once its output has come to its end or `bound` has passed; empty when it wrote none.
  std::string LastError(std::chrono::milliseconds bound);
  // How long before the end of the child's output its last ERROR line came (childOutput.hpp); none
  // when it wrote none. Asked after LastError.
  std::optional<std::chrono::steady_clock::duration> LastErrorBeforeEnd() const;
  // What Enable adds to "ended <how> before it was online": "; its last ERROR: <message>", or
  // nothing when the child wrote no ERROR line.
  std::string EndReason(std::chrono::milliseconds bound);

 private:
  // Reaps the child when it has ended (waitpid with WNOHANG); true when it is reaped.
  bool Reap();
  bool WaitReaped(std::chrono::milliseconds bound);

  std::string m_name = kName;
  std::string m_command;
  std::vector<std::string> m_arguments;
  std::vector<std::string> m_environment;  // "NAME=value", one per name, laid over the supervisor's
  std::int32_t m_pid = 0;
  std::int32_t m_lastExitCode = 0;
  int m_endSignal = 0;  // the signal that ended the reaped child, 0 when it exited
  bool m_reaped = false;  // the launched child has been collected: its pid is no longer ours
  common::OutputQueue* m_outputQueue = nullptr;  // null: ServiceOutput()
  std::unique_ptr<ChildOutput> m_output;  // the launched child's output
};

}  // namespace vorn::app
