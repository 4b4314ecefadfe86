// The link between the service and the supervisor that launched it: the service ends with its
// supervisor, however the supervisor ends (signal 9 or a crash included).
//
// The supervisor asks the kernel, in its forked child, for signal 15 to that child when the
// supervisor's forking thread ends (the parent-death signal), and hands its own pid over in the
// child's environment (kSupervisorPidVariable, "VORN_SUPERVISOR_PID=<pid>"). The kernel clears the
// death signal when it executes a program with file capabilities or set-user/group-ID, which is how
// a deployment gives the service its real-time rights, and again at each such execution, the
// service's own re-execution included. So the service links itself, first thing in main:
// LinkToSupervisor asks for the death signal again and then checks that the supervisor is still
// there, its parent, or its parent's ancestor when a start command that does not execute the service
// in its own process (a shell script) stands between them (the signal then follows that parent).
// A supervisor that ended before the death signal was asked for can no longer send it: the parent
// is then another process (the system's first, or a subreaper), and the result says the service
// must end.
//
// Without the variable (the service run by hand or by another program) nothing is done.
//
// Threads: LinkToSupervisor at the start of main, before any other thread is started.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorn::app {

inline constexpr const char* kSupervisorPidVariable = "VORN_SUPERVISOR_PID";

struct SupervisorLink {
  enum class State {
    kNone,     // no supervisor named: nothing was done
    kLinked,   // the death signal is asked for and the supervisor is the parent or an ancestor of it
    kGone,     // the supervisor is neither: it has ended, and the service must end at once
    kInvalid,  // the variable holds no process id: nothing was done
  };
  State state = State::kNone;
  pid_t supervisor = 0;  // the pid the variable names (kLinked, kGone)
  pid_t parent = 0;      // the parent after the death signal was asked for (kLinked, kGone)
  std::string value;     // the variable's text (kInvalid)
};

// Reads kSupervisorPidVariable; when it names a process, asks for signal 15 on the parent's end and
// checks the parent as above.
SupervisorLink LinkToSupervisor();

// The environment entry through which the supervisor names itself to its child.
std::string SupervisorPidSetting(pid_t supervisor);

}  // namespace vorn::app
