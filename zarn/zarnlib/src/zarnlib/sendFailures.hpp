// How a sending unit judges the result of one send and keeps a failing destination from flooding
// the log.
//
// Sent: no error, or ECONNREFUSED (nobody listens at the destination yet; every frame was still
// tried). Anything else is a failed send: the unit records it as an error of its output stream,
// never as a sent sample, and logs it at WARN only on the 1st, 10th, 100th ... failure.
// Threads: one object per sending thread. Hot path: no allocation, no lock.
#pragma once

#include "vorn/common/decadeCount.hpp"

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vorn::zarn {

class SendFailures {
 public:
  static bool IsSent(const std::error_code& e) noexcept { return !e || e.value() == ECONNREFUSED; }

  // Counts one failed send; true when this one is to be logged.
  bool Count() noexcept { return common::IsDecadeCount(++m_count); }
  std::uint64_t Total() const noexcept { return m_count; }

 private:
  std::uint64_t m_count = 0;
};

}  // namespace vorn::zarn
