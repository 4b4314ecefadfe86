// What the blocks' timing printouts share (private to the AO tasks blocks).
#pragma once

#include "hirlo/hirlo.hpp"
#include "skolt/logger.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::ao_tasks::detail {

// Whether the library logger accepts the level (log4cplus level numbers): the blocks format their
// timings only then.
inline bool LibraryLoggerAccepts(int level) { return common::GetLogger().isEnabledFor(level); }

// The duration between two time points as whole microseconds, truncated toward zero (as a 32-bit
// integer), and " us": 1999 ns gives "1 us", -1500 ns "-1 us".
inline std::string Microseconds(const hirlo::Hirlo::time_point& from, const hirlo::Hirlo::time_point& to) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return std::to_string(static_cast<std::int32_t>(us)) + " us";
}

}  // namespace vorn::ao_tasks::detail
