// Failure reporting of the image-processing blocks: the text is logged at ERROR through the
// library's logger, with the caller's source location, and then thrown with the same text.
//
// A caller that logs the failures itself (a service's command, which refuses the values a client
// sent, logs the refusal once, with the unit's name and within the bound of the lines requests
// cause) holds a CallerLogsFailures while it calls: the failures of the calling thread are then
// thrown without their line.
#pragma once

#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <string>

namespace vorn::image_processing {

// Whether a failure of the calling thread is logged where it is raised: no CallerLogsFailures lives.
bool FailuresLoggedWhereRaised() noexcept;

// For its lifetime, the failures of the calling thread are thrown without their line. Scopes nest.
class CallerLogsFailures {
 public:
  CallerLogsFailures() noexcept;
  ~CallerLogsFailures();
  CallerLogsFailures(const CallerLogsFailures&) = delete;
  CallerLogsFailures& operator=(const CallerLogsFailures&) = delete;
};

}  // namespace vorn::image_processing

#define VORN_IP_RAISE(Exception, ...)                                                               \
  do {                                                                                              \
    const std::string vorn_ip_text_ = ::fmt::format(__VA_ARGS__);                                   \
    if (::vorn::image_processing::FailuresLoggedWhereRaised()) VORN_LOG_ERROR("{}", vorn_ip_text_); \
    throw Exception(vorn_ip_text_);                                                                 \
  } while (false)
