// What a thread of this process is doing and how often it has slept: for tests that show a thread
// waits without sleeping (or that it does sleep). Reads /proc/self/task; nothing here waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace vorn::testing {

// The ids of the threads of this process with the given name, compared as the kernel keeps names
// (the first 15 characters). A test takes them before and after it starts a thread, to tell the new
// one from threads of the same name that other tests left behind.
inline std::set<pid_t> ThreadIds(const std::string& name) {
  std::set<pid_t> ids;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    if (std::getline(comm, taskName) && taskName == name.substr(0, 15)) {
      ids.insert(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
  }
  return ids;
}

// The one id in `after` that is not in `before`, or -1 when there is not exactly one.
inline pid_t NewThreadId(const std::set<pid_t>& before, const std::set<pid_t>& after) {
  pid_t found = -1;
  for (const pid_t id : after) {
    if (before.count(id) != 0) continue;
    if (found != -1) return -1;
    found = id;
  }
  return found;
}

// The voluntary context switches so far (each a wait that ended) of a thread of this process, or
// -1 when it is gone.
inline long ThreadSleeps(pid_t id) {
  std::ifstream status("/proc/self/task/" + std::to_string(id) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// The system call the thread is blocked in (SYS_futex for a futex or lock wait), or -1 while it
// runs, is runnable, or is gone.
inline long SystemCallOf(pid_t id) {
  std::ifstream f("/proc/self/task/" + std::to_string(id) + "/syscall");
  long number = -1;
  return (f >> number) ? number : -1;
}

// How long a thread of this process has waited to run so far (runnable but kept off every CPU), as
// the kernel accounts it (/proc/self/task/<id>/schedstat, its second field); nothing when the thread
// is gone or the kernel keeps no account. Over a window, what a loaded host took from that thread:
// the stall witness's thread, a light sleeper, gets a CPU at once when it wakes and does not show
// the time a busy thread under test waits behind other work.
inline std::optional<std::chrono::nanoseconds> ThreadWaitedToRun(pid_t id) {
  std::ifstream schedstat("/proc/self/task/" + std::to_string(id) + "/schedstat");
  long long running = 0, waiting = 0;
  if (!(schedstat >> running >> waiting)) return std::nullopt;
  return std::chrono::nanoseconds(waiting);
}

}  // namespace vorn::testing
