#include "skolt/logger.hpp"

#include "skolt/queuedConsoleAppender.hpp"

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/loglevel.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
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

// The level VORN_LOG_LEVEL names, INFO when it is unset; warns through the root when it names none.
int EnvironmentLogLevel() {
  int level = kInfoLevel;
  if (const char* env = std::getenv("VORN_LOG_LEVEL"); env != nullptr && *env != '\0') {
    try {
      level = ParseLogLevel(env);
    } catch (const std::invalid_argument&) {
      // An unknown level keeps INFO; the logger is the only place to say so.
      log4cplus::Logger::getRoot().log(log4cplus::WARN_LOG_LEVEL,
                                       std::string("VORN_LOG_LEVEL='") + env + "' is not a log level, using INFO");
    }
  }
  return level;
}

// Writes spdlog's records through log4cplus: the logger of the record's name, or the process's
// default logger for spdlog's default logger (which has an empty name).
class Log4cplusSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const log4cplus::Logger logger = msg.logger_name.size() == 0
                                         ? GetLogger()
                                         : log4cplus::Logger::getInstance(std::string(msg.logger_name.data(),
                                                                                      msg.logger_name.size()));
    const int level = Level(msg.level);
    if (!logger.isEnabledFor(level)) return;
    logger.forcedLog(level, std::string(msg.payload.data(), msg.payload.size()),
                     msg.source.filename != nullptr ? msg.source.filename : "", msg.source.line,
                     msg.source.funcname != nullptr ? msg.source.funcname : "");
  }
  void flush_() override {}

 private:
  static int Level(spdlog::level::level_enum level) noexcept {
    switch (level) {
      case spdlog::level::trace: return log4cplus::TRACE_LOG_LEVEL;
      case spdlog::level::debug: return log4cplus::DEBUG_LOG_LEVEL;
      case spdlog::level::info: return log4cplus::INFO_LOG_LEVEL;
      case spdlog::level::warn: return log4cplus::WARN_LOG_LEVEL;
      case spdlog::level::err: return log4cplus::ERROR_LOG_LEVEL;
      default: return log4cplus::FATAL_LOG_LEVEL;
    }
  }
};

void InitialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    log4cplus::initialize();
    auto root = log4cplus::Logger::getRoot();
    if (root.getAllAppenders().empty()) {
      log4cplus::SharedAppenderPtr console(new QueuedConsoleAppender(OutputQueue::Stream::kErr));
      console->setName(LOG4CPLUS_TEXT("vorn-console"));
      console->setLayout(std::make_unique<log4cplus::PatternLayout>(std::string(kShortLayout)));
      root.addAppender(console);
      root.setLogLevel(EnvironmentLogLevel());
    }
  });
}

// Log properties applied with every console appender they name queued (QueuedInPlaceOf) before it
// is attached to a logger, so that no line is written past the queue.
class QueuingConfigurator final : public log4cplus::PropertyConfigurator {
 public:
  explicit QueuingConfigurator(const std::string& file) : PropertyConfigurator(file) {}

 protected:
  void addAppender(log4cplus::Logger& logger, log4cplus::SharedAppenderPtr& appender) override {
    auto it = m_queued.find(appender.get());
    if (it == m_queued.end()) it = m_queued.emplace(appender.get(), QueuedInPlaceOf(*appender)).first;
    PropertyConfigurator::addAppender(logger, it->second ? it->second : appender);
  }

 private:
  std::map<log4cplus::Appender*, log4cplus::SharedAppenderPtr> m_queued;
};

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
  QueuingConfigurator configurator(propertiesFile);
  configurator.configure();
  QueueConsoleAppenders();  // any attached another way
}

void UseProgramLogging() {
  InitialiseOnce();
  QueueConsoleAppenders();
  auto root = log4cplus::Logger::getRoot();
  for (auto& appender : root.getAllAppenders()) {
    appender->setLayout(std::make_unique<log4cplus::PatternLayout>(std::string(kProgramLayout)));
  }
  root.setLogLevel(EnvironmentLogLevel());
  const auto sink = std::make_shared<Log4cplusSink>();
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().assign(1, sink); });
  if (auto fallback = spdlog::default_logger()) fallback->sinks().assign(1, sink);
  // spdlog's own complaints (a message it cannot format) would go straight to standard error.
  spdlog::set_error_handler([](const std::string& message) {
    VORN_LOG_AT(log4cplus::Logger::getRoot(), log4cplus::ERROR_LOG_LEVEL, "spdlog: {}", message);
  });
  // Everything else written to the standard streams: log4cplus's own messages ("log4cplus:ERROR ..."),
  // --help, --version.
  QueueStandardStreams();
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
