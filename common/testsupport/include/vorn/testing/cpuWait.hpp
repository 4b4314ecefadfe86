// What the kernel counts of the time a process's threads were ready to run and waited for a CPU
// (/proc/<pid>/task/<tid>/schedstat, its second field): the share of a host loaded beyond its CPUs
// that a busy thread did not get. A witness that sleeps (stallWitness.hpp) hardly sees it, as the
// scheduler wakes sleepers first; a thread that computes (a server parsing requests) is the one kept
// waiting. A test whose check of a time bound failed compares the overrun with the longest wait of the
// threads that did the work (those of one name, or all of the process) within the check's window:
// covered, the host is to blame, as with the witness. Not covered, the time those threads ran in the
// window (RanSince) tells the server's own work from waits of its own, for the failure's text.
//
// Threads: any; each call reads /proc. Where /proc gives no schedstat, every wait is 0 (nothing is
// excused by it).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vorn::testing {

class CpuWaits {
 public:
  // The waits of the threads of `pid` now; with a name, only those whose name begins with it (their
  // comm, as pthread_setname_np gives it: "rr-io" for a request/reply server's I/O thread, "ZMQbg" for
  // ZeroMQ's own threads).
  static CpuWaits Of(pid_t pid, const std::string& name = {}) {
    CpuWaits waits;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      if (!name.empty()) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName.rfind(name, 0) != 0) continue;
      }
      std::ifstream stat(task.path() / "schedstat");
      std::uint64_t ran = 0, waited = 0;
      if (!(stat >> ran >> waited)) continue;
      const std::string tid = task.path().filename().string();
      waits.m_waitedNs[tid] = waited;
      waits.m_ranNs[tid] = ran;
    }
    return waits;
  }

  // The waits of the calling thread alone (a test's thread that sends a request and waits for its
  // reply: once the reply came, it too may wait for a CPU before it sees it).
  static CpuWaits OfThisThread() {
    CpuWaits waits;
    std::ifstream stat("/proc/thread-self/schedstat");
    std::uint64_t ran = 0, waited = 0;
    if (stat >> ran >> waited) {
      waits.m_waitedNs["self"] = waited;
      waits.m_ranNs["self"] = ran;
    }
    return waits;
  }

  // The longest that one thread waited for a CPU between `before` and this (threads made since count
  // all they waited).
  std::chrono::milliseconds LongestSince(const CpuWaits& before) const {
    std::uint64_t longest = 0;
    for (const auto& [tid, waited] : m_waitedNs) {
      const auto it = before.m_waitedNs.find(tid);
      const std::uint64_t was = it == before.m_waitedNs.end() ? 0 : it->second;
      if (waited > was) longest = std::max(longest, waited - was);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(longest));
  }

  // How long the threads ran on a CPU between `before` and this, in all (threads made since count all
  // they ran): with the waits, what a thread of a server did in a window that was not the host's.
  std::chrono::milliseconds RanSince(const CpuWaits& before) const {
    std::uint64_t ran = 0;
    for (const auto& [tid, ns] : m_ranNs) {
      const auto it = before.m_ranNs.find(tid);
      const std::uint64_t was = it == before.m_ranNs.end() ? 0 : it->second;
      if (ns > was) ran += ns - was;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(ran));
  }

 private:
  std::map<std::string, std::uint64_t> m_waitedNs;
  std::map<std::string, std::uint64_t> m_ranNs;
};

}  // namespace vorn::testing
