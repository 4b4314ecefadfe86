// The supervisor's program logger: the log4cplus logger "vornsup", through which all of the
// supervisor's own code writes. Its level and appenders are those of the log configuration that
// the program loads at start-up; GetLogger configures nothing.
//
// The VORNSUP_LOG_* macros format with fmt only when the level is enabled and keep the caller's
// file, line and function. VORNSUP_TRACE_ENTRY writes the entry record of an operation: the
// source file's name, the function's name and the line, separated by single blanks, at TRACE.
// VORNSUP_LOG_BOUNDED_* write the lines that a client's request makes: the same text and level,
// at most a burst a second per call site, the rest counted (skolt/boundedLine.hpp).
//
// Threads: GetLogger and the macros may be used from any thread; the first calls of GetLogger
// from several threads at once all receive the same logger.
#pragma once

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

#include <log4cplus/logger.h>

namespace vorn::app {

log4cplus::Logger& GetLogger();

}  // namespace vorn::app

#define VORNSUP_LOG_TRACE(...) VORN_LOG_AT(::vorn::app::GetLogger(), ::log4cplus::TRACE_LOG_LEVEL, __VA_ARGS__)
#define VORNSUP_LOG_DEBUG(...) VORN_LOG_AT(::vorn::app::GetLogger(), ::log4cplus::DEBUG_LOG_LEVEL, __VA_ARGS__)
#define VORNSUP_LOG_INFO(...) VORN_LOG_AT(::vorn::app::GetLogger(), ::log4cplus::INFO_LOG_LEVEL, __VA_ARGS__)
#define VORNSUP_LOG_WARN(...) VORN_LOG_AT(::vorn::app::GetLogger(), ::log4cplus::WARN_LOG_LEVEL, __VA_ARGS__)
#define VORNSUP_LOG_ERROR(...) VORN_LOG_AT(::vorn::app::GetLogger(), ::log4cplus::ERROR_LOG_LEVEL, __VA_ARGS__)
#define VORNSUP_LOG_BOUNDED_DEBUG(...) VORN_LOG_BOUNDED_AT(::vorn::app::GetLogger(), ::log4cplus::DEBUG_LOG_LEVEL, __VA_ARGS__)
#define VORNSUP_LOG_BOUNDED_INFO(...) VORN_LOG_BOUNDED_AT(::vorn::app::GetLogger(), ::log4cplus::INFO_LOG_LEVEL, __VA_ARGS__)
#define VORNSUP_LOG_BOUNDED_WARN(...) VORN_LOG_BOUNDED_AT(::vorn::app::GetLogger(), ::log4cplus::WARN_LOG_LEVEL, __VA_ARGS__)
#define VORNSUP_LOG_BOUNDED_ERROR(...) VORN_LOG_BOUNDED_AT(::vorn::app::GetLogger(), ::log4cplus::ERROR_LOG_LEVEL, __VA_ARGS__)
#define VORNSUP_TRACE_ENTRY() VORNSUP_TRACE_ENTRY_OF(__func__)
// The same record naming the given function: inside a lambda, whose own __func__ is "operator()",
// the enclosing operation's name captured outside it.
#define VORNSUP_TRACE_ENTRY_OF(function) \
  VORNSUP_LOG_TRACE("{} {} {}", ::vorn::common::SourceFileName(__FILE__), static_cast<const char*>(function), __LINE__)
