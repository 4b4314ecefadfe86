// Failure reporting of the image-processing blocks: the text is logged at ERROR through the
// library's logger, with the caller's source location, and then thrown with the same text.
#pragma once

#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <string>

#define VORN_IP_RAISE(Exception, ...)                                \
  do {                                                               \
    const std::string vorn_ip_text_ = ::fmt::format(__VA_ARGS__);    \
    VORN_LOG_ERROR("{}", vorn_ip_text_);                             \
    throw Exception(vorn_ip_text_);                                  \
  } while (false)
