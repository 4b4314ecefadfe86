#include "skolt/logger.hpp"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/loglevel.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace vorn::common {
namespace {

struct State {
  std::mutex mutex;
  std::string name = "vorn";
  std::atomic<unsigned> generation{1};  // bumped by SetDefaultLoggerName; threads refresh their cache
};

State& GetState() {
  static State state;
  return state;
}

void InitialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    log4cplus::initialize();
    auto root = log4cplus::Logger::getRoot();
    if (root.getAllAppenders().empty()) {
      log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true, true));
      console->setName(LOG4CPLUS_TEXT("vorn-console"));
      console->setLayout(std::make_unique<log4cplus::PatternLayout>(std::string(kShortLayout)));
      root.addAppender(console);
      int level = kInfoLevel;
      if (const char* env = std::getenv("VORN_LOG_LEVEL"); env != nullptr && *env != '\0') {
        try {
          level = ParseLogLevel(env);
        } catch (const std::invalid_argument&) {
          // An unknown level keeps INFO; the logger is the only place to say so.
          root.log(log4cplus::WARN_LOG_LEVEL,
                   std::string("VORN_LOG_LEVEL='") + env + "' is not a log level, using INFO");
        }
      }
      root.setLogLevel(level);
    }
  });
}

}  // namespace

void SetDefaultLoggerName(const std::string& name) {
  auto& s = GetState();
  std::lock_guard lock(s.mutex);
  s.name = name;
  s.generation.fetch_add(1, std::memory_order_release);
}

std::string GetDefaultLoggerName() {
  auto& s = GetState();
  std::lock_guard lock(s.mutex);
  return s.name;
}

log4cplus::Logger GetLogger() {
  // Each thread keeps its own handle and refreshes it only when the name changed.
  thread_local unsigned cachedGeneration = 0;
  thread_local log4cplus::Logger cached;
  auto& s = GetState();
  const unsigned gen = s.generation.load(std::memory_order_acquire);
  if (gen != cachedGeneration) {
    InitialiseOnce();
    std::string name;
    {
      std::lock_guard lock(s.mutex);
      name = s.name;
    }
    cached = log4cplus::Logger::getInstance(name);
    cachedGeneration = gen;
  }
  return cached;
}

void ConfigureLogging(const std::string& propertiesFile) {
  InitialiseOnce();
  if (!std::filesystem::is_regular_file(propertiesFile)) {
    const std::string text = "log properties file '" + propertiesFile + "' not found";
    GetLogger().log(log4cplus::ERROR_LOG_LEVEL, text, __FILE__, __LINE__, __func__);
    throw std::runtime_error(text);
  }
  auto root = log4cplus::Logger::getRoot();
  if (auto console = root.getAppender(LOG4CPLUS_TEXT("vorn-console"))) {
    root.removeAppender(console);
  }
  log4cplus::PropertyConfigurator::doConfigure(propertiesFile);
}

int ParseLogLevel(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "TRACE") return log4cplus::TRACE_LOG_LEVEL;
  if (upper == "DEBUG") return log4cplus::DEBUG_LOG_LEVEL;
  if (upper == "INFO") return log4cplus::INFO_LOG_LEVEL;
  if (upper == "WARN" || upper == "WARNING") return log4cplus::WARN_LOG_LEVEL;
  if (upper == "ERROR") return log4cplus::ERROR_LOG_LEVEL;
  if (upper == "FATAL") return log4cplus::FATAL_LOG_LEVEL;
  if (upper == "OFF") return log4cplus::OFF_LOG_LEVEL;
  throw std::invalid_argument("unknown log level '" + std::string(text) + "'");
}

}  // namespace vorn::common
