// The counters the kernel keeps of each thread of a process (/proc/<pid>/task): name, CPU time
// (schedstat: time on a CPU), voluntary context switches (each a sleep that ended: a wake-up) and
// involuntary ones (preemptions), for the benchmarks that show what a thread costs beside what it
// does.
//
// Threads: pure functions over /proc; a thread that ends while it is read is left out.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace vorn::bench {

struct ThreadCounters {
  std::string name;
  double cpuNs = 0;
  double wakeUps = 0;
  double preemptions = 0;
};

// A field of a /proc status file ("VmRSS:  1234 kB" gives 1234), 0 when absent.
inline double StatusField(const std::string& path, const std::string& field) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1);
  }
  return 0;
}

// The counters of one thread (its /proc folder), or empty when it is gone.
inline std::optional<ThreadCounters> ReadThread(const std::string& folder) {
  ThreadCounters c;
  std::ifstream comm(folder + "/comm");
  std::ifstream schedstat(folder + "/schedstat");
  if (!std::getline(comm, c.name) || !(schedstat >> c.cpuNs)) return std::nullopt;
  c.wakeUps = StatusField(folder + "/status", "voluntary_ctxt_switches");
  c.preemptions = StatusField(folder + "/status", "nonvoluntary_ctxt_switches");
  return c;
}

// Every thread of the process (0: this one), by thread id.
inline std::map<pid_t, ThreadCounters> Threads(pid_t pid = 0) {
  std::map<pid_t, ThreadCounters> threads;
  const std::string tasks = pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return threads;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (auto c = ReadThread(tasks + "/" + entry->d_name)) threads[static_cast<pid_t>(std::atoi(entry->d_name))] = *c;
  }
  ::closedir(dir);
  return threads;
}

// The thread of this process with the name (the kernel keeps 15 characters), or 0.
inline pid_t ThreadNamed(const std::string& name) {
  for (const auto& [tid, c] : Threads()) {
    if (c.name == name.substr(0, 15)) return tid;
  }
  return 0;
}

}  // namespace vorn::bench
