/*
 * Records log events in memory while a LogCapture exists, so a caller can count, await or print
 * them. The constructor hangs an appender on the root logger and opens the root to TRACE; the
 * destructor undoes both. Logging threads append under a mutex, and the queries work on a copied
 * snapshot, except the wait, which examines the live records.
 */
#include "skolt/logCapture.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

#include <log4cplus/spi/loggingevent.h>

#include <condition_variable>
#include <thread>

namespace vorn::common {

class LogCapture::Appender : public log4cplus::Appender {
 public:
  Appender() { setName(LOG4CPLUS_TEXT("vorn-capture")); }
  // destructorImpl calls the virtual close, so it has to run here, while this class's override
  // still exists.
  ~Appender() override { destructorImpl(); }
  void close() override {}

  std::vector<LogRecord> Snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_records;
  }
  void Clear() {
    std::lock_guard lock(m_mutex);
    m_records.clear();
  }
  template <class Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate runs with m_mutex held, so it must not log to this appender or call Snapshot,
    // which would lock again.
    return m_cv.wait_for(lock, timeout, [&] { return pred(m_records); });
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    LogRecord r{event.getLogLevel(), event.getLoggerName(), event.getMessage(), event.getFile(),
                event.getLine(), event.getFunction()};
    {
      std::lock_guard lock(m_mutex);
      m_records.push_back(std::move(r));
    }
    m_cv.notify_all();
  }

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  std::vector<LogRecord> m_records;
};

LogCapture::LogCapture() {
  (void)GetLogger();  // initialises log4cplus and the console appender
  RestartBoundedLines();
  auto* impl = new Appender();
  // A plain pointer for the queries; m_appender holds the ownership.
  m_impl = impl;
  m_appender = log4cplus::SharedAppenderPtr(impl);
  auto root = log4cplus::Logger::getRoot();
  m_previousRootLevel = root.getLogLevel();
  m_previousConsoleThreshold = log4cplus::NOT_SET_LOG_LEVEL;
  if (auto console = root.getAppender(LOG4CPLUS_TEXT("vorn-console"))) {
    m_previousConsoleThreshold = console->getThreshold();
    // Done before the root opens to TRACE, so the console doesn't start printing the extra lines:
    // with the root at INFO (20000) and no threshold set (-1), it becomes 20000.
    console->setThreshold(std::max(m_previousRootLevel, m_previousConsoleThreshold));
  }
  root.addAppender(m_appender);
  root.setLogLevel(log4cplus::TRACE_LOG_LEVEL);
}

LogCapture::~LogCapture() {
  auto root = log4cplus::Logger::getRoot();
  root.removeAppender(m_appender);
  root.setLogLevel(m_previousRootLevel);
  if (auto console = root.getAppender(LOG4CPLUS_TEXT("vorn-console"))) {
    console->setThreshold(m_previousConsoleThreshold);
  }
}

std::vector<LogRecord> LogCapture::Records() const { return m_impl->Snapshot(); }

std::size_t LogCapture::Count(int level, std::string_view text) const {
  std::size_t n = 0;
  for (const auto& r : m_impl->Snapshot()) {
    if (r.level == level && r.message.find(text) != std::string::npos) ++n;
  }
  return n;
}

std::size_t LogCapture::CountAtLevel(int level) const {
  std::size_t n = 0;
  for (const auto& r : m_impl->Snapshot()) {
    if (r.level == level) ++n;
  }
  return n;
}

// Records already captured count too, so a line logged before the call returns true at once; Clear
// first to await a new one.
bool LogCapture::WaitFor(int level, std::string_view text, std::chrono::milliseconds timeout) const {
  return m_impl->WaitUntil(
      [&](const std::vector<LogRecord>& records) {
        for (const auto& r : records) {
          if (r.level == level && r.message.find(text) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

void LogCapture::Clear() { m_impl->Clear(); }

std::string LogCapture::Dump() const {
  std::string out;
  for (const auto& r : m_impl->Snapshot()) {
    // The level prints as its number, e.g. "20000 vorn: started" for INFO.
    out += std::to_string(r.level) + " " + r.logger + ": " + r.message + "\n";
  }
  return out;
}

}  // namespace vorn::common
