// The project's logging library: named log4cplus loggers shared by the library and the programs.
//
// Every component logs through GetLogger(), a logger whose name is set once per process with
// SetDefaultLoggerName (the service sets "zarn"; until then the name is "vorn"). The VORN_LOG_*
// macros format with fmt and keep the caller's file, line and function; the text is formatted only
// when the level is enabled, so a disabled TRACE costs one level test.
//
// Output: ConfigureLogging(properties file) applies a log4cplus property file; without one, the first
// use installs a console appender (standard error) with kShortLayout at the level named by the
// environment variable VORN_LOG_LEVEL (TRACE, DEBUG, INFO, WARN, ERROR, OFF; default INFO). Every
// console appender writes through the process's output queue (skolt/queuedConsoleAppender.hpp): the
// line is laid out on the thread that logs, written by a thread of its own.
//
// The programs: right after log4cplus's basic configuration, UseProgramLogging gives every line the
// layout of their log properties (kProgramLayout), queues the console and routes spdlog's loggers
// into log4cplus, so that one layout and one set of levels hold from the first line on.
//
// Threads: all functions are safe to call from any thread, but UseProgramLogging, which runs at the
// start of main before any other thread.
#pragma once

#include <fmt/format.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <string>
#include <string_view>

namespace vorn::common {

// Log levels by number, as log4cplus defines them.
inline constexpr int kTraceLevel = 0;
inline constexpr int kDebugLevel = 10000;
inline constexpr int kInfoLevel = 20000;
inline constexpr int kWarnLevel = 30000;
inline constexpr int kErrorLevel = 40000;

// The two layouts of the platform's log files: the full record and the short console line.
inline constexpr std::string_view kFullLayout =
    "Cref=%F:%L, Date=%D{%Y-%m-%dT%X.%q%z}, HostName=%H, LogType=%p, SourceID=%t, "
    "LogID=%c.%M-%L, Message=%m%E{PYK_LOG_AUXFIELDS} %n";
inline constexpr std::string_view kShortLayout = "%D{%Y-%m-%dT%X.%q%z}, %p, %c/%t, %m %n";
// The line of both programs, as their log properties (config/*/log.properties) give it: the time with
// its offset to UTC, the level, the logger and the message.
inline constexpr std::string_view kProgramLayout = "%D{%Y-%m-%dT%H:%M:%S.%q%z}, %p, %c, %m%n";

// Sets the name of the logger that GetLogger returns from now on.
void SetDefaultLoggerName(const std::string& name);
std::string GetDefaultLoggerName();

// The process's default logger. Initialises log4cplus on first use.
log4cplus::Logger GetLogger();

// Applies a log4cplus property file, each console appender it names queued (QueuedInPlaceOf); throws
// std::runtime_error naming the file when it is missing.
void ConfigureLogging(const std::string& propertiesFile);

// For a program, after log4cplus's basic configuration (which writes "DEBUG - text" at DEBUG): its
// console appender is queued (QueueConsoleAppenders), the root's appenders take kProgramLayout and the root the level of VORN_LOG_LEVEL (default INFO); every
// spdlog logger (the shared-memory registry's "shmif", the default one of the AO tasks blocks and the
// pointing model) writes through the log4cplus logger of its name (the default one, which has none,
// through GetLogger()), at its level mapped onto log4cplus's, with its source location. The log
// properties applied later replace the appenders; the spdlog loggers keep writing through log4cplus.
// spdlog filters by its own logger level first, then log4cplus by its own. spdlog's own error
// messages go to the root logger at ERROR ("spdlog: ..."), and what the process writes to std::cout,
// std::cerr and std::clog (log4cplus's own messages among it) through the output queue
// (QueueStandardStreams, skolt/outputQueue.hpp).
void UseProgramLogging();

// Parses "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL" or "OFF" (any case); throws
// std::invalid_argument naming the text otherwise.
int ParseLogLevel(std::string_view text);

// The last component of a source path ("src/zarn/dataContext.cpp" -> "dataContext.cpp").
constexpr const char* SourceFileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/') name = p + 1;
  }
  return name;
}

}  // namespace vorn::common

#define VORN_LOG_AT(logger, level, ...)                                                              \
  do {                                                                                               \
    const ::log4cplus::Logger& vorn_log_l_ = (logger);                                               \
    if (vorn_log_l_.isEnabledFor(level)) {                                                           \
      vorn_log_l_.forcedLog(level, ::fmt::format(__VA_ARGS__), __FILE__, __LINE__,                   \
                            LOG4CPLUS_MACRO_FUNCTION());                                             \
    }                                                                                                \
  } while (false)

#define VORN_LOG_TRACE(...) VORN_LOG_AT(::vorn::common::GetLogger(), ::log4cplus::TRACE_LOG_LEVEL, __VA_ARGS__)
#define VORN_LOG_DEBUG(...) VORN_LOG_AT(::vorn::common::GetLogger(), ::log4cplus::DEBUG_LOG_LEVEL, __VA_ARGS__)
#define VORN_LOG_INFO(...) VORN_LOG_AT(::vorn::common::GetLogger(), ::log4cplus::INFO_LOG_LEVEL, __VA_ARGS__)
#define VORN_LOG_WARN(...) VORN_LOG_AT(::vorn::common::GetLogger(), ::log4cplus::WARN_LOG_LEVEL, __VA_ARGS__)
#define VORN_LOG_ERROR(...) VORN_LOG_AT(::vorn::common::GetLogger(), ::log4cplus::ERROR_LOG_LEVEL, __VA_ARGS__)
// The entry record of an operation at TRACE: the source file's name, the function's name and the
// line, separated by single blanks ("dataContext.cpp Initialize 42").
#define VORN_TRACE_ENTRY() \
  VORN_LOG_TRACE("{} {} {}", ::vorn::common::SourceFileName(__FILE__), static_cast<const char*>(__func__), __LINE__)
