#include "sek/exception.hpp"
#include "sek/logger.hpp"

#include "skolt/logger.hpp"

namespace sek {

log4cplus::Logger GetLogger() {
  (void)vorn::common::GetLogger();  // configures log4cplus on first use
  static const log4cplus::Logger logger = log4cplus::Logger::getInstance("sek");
  return logger;
}

log4cplus::Logger GetSmLogger() {
  (void)vorn::common::GetLogger();
  static const log4cplus::Logger logger = log4cplus::Logger::getInstance("sek.sm");
  return logger;
}

void Assert(bool condition, const char* text, const char* file, int line, const char* function) {
  if (condition) return;
  const std::string message = std::string("Assertion failed: ") + text;
  auto logger = GetLogger();
  if (logger.isEnabledFor(log4cplus::ERROR_LOG_LEVEL)) logger.forcedLog(log4cplus::ERROR_LOG_LEVEL, message, file, line, function);
  throw Exception(message, file, line, function);
}

}  // namespace sek
