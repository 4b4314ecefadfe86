// Records every log4cplus event while it lives, for tests that check what was logged.
//
// Construction attaches an appender to the root logger and lowers the root level to TRACE; the
// console appender keeps printing only what it printed before. Destruction restores both.
// Construction also makes every bounded line's call site start afresh (RestartBoundedLines,
// skolt/boundedLine.hpp): a test sees the burst of a site whole, whatever used it before.
// Threads: events may arrive from any thread; the accessors take a snapshot under a lock.
#pragma once

#include <log4cplus/appender.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::common {

struct LogRecord {
  int level;
  std::string logger;
  std::string message;
  std::string file;
  int line;
  std::string function;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> Records() const;
  // Number of records at exactly this level whose message contains the text.
  std::size_t Count(int level, std::string_view text) const;
  bool Contains(int level, std::string_view text) const { return Count(level, text) > 0; }
  std::size_t CountAtLevel(int level) const;
  // Waits up to the time-out for a matching record; true when one arrived.
  bool WaitFor(int level, std::string_view text, std::chrono::milliseconds timeout) const;
  void Clear();
  // All messages, one per line, for failure output.
  std::string Dump() const;

 private:
  class Appender;
  log4cplus::helpers::SharedObjectPtr<log4cplus::Appender> m_appender;
  Appender* m_impl;
  int m_previousRootLevel;
  int m_previousConsoleThreshold;
};

}  // namespace vorn::common
