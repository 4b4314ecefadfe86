// The rule "every n-th sample, the first included" of the units' telemetry copies and lines,
// counted over the samples a unit handles, never read from their ids: a source that repeats an id
// (a cycle without an answer, a controller's id 0) gets no more copies for it.
// Threads: one object per unit thread. Hot path: no allocation, no lock.
#pragma once

#include <cstdint>

namespace vorn::zarn {

class EveryNthSample {
 public:
  explicit constexpr EveryNthSample(std::uint64_t n) noexcept : m_n(n == 0 ? 1 : n) {}

  // One sample more: true for the 1st, the (n + 1)-th, the (2n + 1)-th ... since the last Restart.
  bool Next() noexcept { return m_count++ % m_n == 0; }
  // The next sample is the first again (a unit's start).
  void Restart() noexcept { m_count = 0; }

 private:
  const std::uint64_t m_n;
  std::uint64_t m_count = 0;
};

}  // namespace vorn::zarn
