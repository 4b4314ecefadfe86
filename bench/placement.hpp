// Placing a benchmark's own threads (senders, bare loops) on CPUs of their own, so that what a
// benchmark measures does not share its CPUs with the benchmark's other work.
//
// Threads: PlacedHere acts on the calling thread only; AllowedCpus reads the calling thread's mask.
#pragma once

#include <sched.h>

#include <vector>

namespace vorn::bench {

// The CPUs the calling thread may run on, in increasing order.
inline std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
  ::cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  return cpus;
}

// Places the calling thread on one CPU for its lifetime (nothing when cpu < 0 or when placing
// fails), then gives it back the CPUs it had.
class PlacedHere {
 public:
  explicit PlacedHere(int cpu) {
    if (cpu < 0 || ::sched_getaffinity(0, sizeof m_before, &m_before) != 0) return;
    ::cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    m_placed = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PlacedHere() {
    if (m_placed) (void)::sched_setaffinity(0, sizeof m_before, &m_before);
  }
  PlacedHere(const PlacedHere&) = delete;
  PlacedHere& operator=(const PlacedHere&) = delete;

  bool Placed() const noexcept { return m_placed; }

 private:
  ::cpu_set_t m_before{};
  bool m_placed = false;
};

}  // namespace vorn::bench
