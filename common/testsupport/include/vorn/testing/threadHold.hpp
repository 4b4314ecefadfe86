// Holds one thread of another process where it stands, as a debugger's stop or a thread stuck in a
// wait would, while the process's other threads run on: ptrace SEIZE and INTERRUPT of the thread's
// id, the way an operator holds one thread with a debugger. Release (or the end of the hold) lets it
// go on.
//
// The holding thread is the thread's tracer: the kernel takes the release only from it, so the
// thread that made the hold must release it (the destructor does, when it runs there). A process
// the test started, or one of its descendants, can be held under the kernel's usual ptrace rules
// (Yama's scope 1 included); a host that forbids ptrace altogether makes the hold fail with its
// reason (Held false, Error), which a test reports as a check left out.
// Threads: one test thread makes, queries and releases the hold.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vorn::testing {

class ThreadHold {
 public:
  // Holds the thread of process `pid` whose name is `name` (compared as the kernel keeps names: the
  // first 15 characters).
  ThreadHold(pid_t pid, const std::string& name) {
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
      std::ifstream comm(task.path() / "comm");
      std::string taskName;
      if (std::getline(comm, taskName) && taskName == name.substr(0, 15)) {
        m_tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        break;
      }
    }
    if (m_tid <= 0) {
      m_error = "no thread named " + name + " in process " + std::to_string(pid);
      return;
    }
    if (::ptrace(PTRACE_SEIZE, m_tid, nullptr, nullptr) != 0) {
      m_error = "ptrace(PTRACE_SEIZE) of thread " + std::to_string(m_tid) + ": " + std::strerror(errno);
      return;
    }
    if (::ptrace(PTRACE_INTERRUPT, m_tid, nullptr, nullptr) != 0) {
      m_error = "ptrace(PTRACE_INTERRUPT) of thread " + std::to_string(m_tid) + ": " + std::strerror(errno);
      ::ptrace(PTRACE_DETACH, m_tid, nullptr, nullptr);
      return;
    }
    // Stopped once the kernel reports it so.
    int status = 0;
    if (::waitpid(m_tid, &status, __WALL) != m_tid) {
      m_error = "waitpid of the held thread " + std::to_string(m_tid) + ": " + std::strerror(errno);
      ::ptrace(PTRACE_DETACH, m_tid, nullptr, nullptr);
      return;
    }
    m_held = true;
  }
  ~ThreadHold() { Release(); }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  bool Held() const noexcept { return m_held; }
  // Why the thread is not held.
  const std::string& Error() const noexcept { return m_error; }
  pid_t Tid() const noexcept { return m_tid; }

  // Lets the thread go on (nothing when it is not held, or its process has ended).
  void Release() {
    if (!m_held) return;
    m_held = false;
    ::ptrace(PTRACE_DETACH, m_tid, nullptr, nullptr);
  }

 private:
  pid_t m_tid = -1;
  bool m_held = false;
  std::string m_error;
};

}  // namespace vorn::testing
