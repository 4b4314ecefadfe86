// How often a thread of this process has slept: for tests that show a thread waits without
// sleeping (or that it does sleep). Reads /proc/self/task; nothing here waits.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vorn::testing {

// The voluntary context switches so far (each a wait that ended) of the thread of this process with
// the given name, or -1 when no thread has that name. Names are compared as the kernel keeps them
// (the first 15 characters).
inline long ThreadSleeps(const std::string& name) {
  const std::filesystem::path tasks("/proc/self/task");
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    if (!std::getline(comm, taskName) || taskName != name.substr(0, 15)) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
  }
  return -1;
}

}  // namespace vorn::testing
