// How a sending unit judges the result of one send and keeps a failing destination from flooding
// the log.
//
// Sent: no error, or ECONNREFUSED (nobody listens at the destination yet; every frame was still
// tried). Anything else is a failed send: the unit records it as an error of its output stream,
// never as a sent sample, and logs "<unit>: SendSample(): <message> <number>" at WARN only on the
// 1st, 10th, 100th ... failure.
// Threads: one object per sending thread; Total may be read from any thread. Hot path: no allocation, no lock but the stream state's.
#pragma once

#include "skolt/logger.hpp"
#include "vorn/common/decadeCount.hpp"
#include "zarnlib/streamState.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace vorn::zarn {

class SendFailures {
 public:
  // unit: the name the warning starts with ("M5Output", "MsOutput", ...); a literal.
  explicit SendFailures(const char* unit) noexcept : m_unit(unit) {}

  static bool IsSent(const std::error_code& e) noexcept { return !e || e.value() == ECONNREFUSED; }

  // True when the result counts as sent; otherwise counts it as an error of the stream and warns
  // on the 1st, 10th, 100th ... failure.
  bool Judge(const std::error_code& result, OutputStreamState& stream) {
    if (IsSent(result)) return true;
    if (common::IsDecadeCount(m_count.fetch_add(1, std::memory_order_relaxed) + 1)) {
      VORN_LOG_WARN("{}: SendSample(): {} {}", m_unit, result.message(), result.value());
    }
    stream.RecordSendError();
    return false;
  }
  std::uint64_t Total() const noexcept { return m_count.load(std::memory_order_relaxed); }

 private:
  const char* m_unit;
  std::atomic<std::uint64_t> m_count{0};  // written by the sending thread, read by anyone
};

}  // namespace vorn::zarn
