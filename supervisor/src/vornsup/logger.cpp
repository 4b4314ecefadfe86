/*
 * Looks up the supervisor's logger by name once and shares it.
 */
#include "vornsup/logger.hpp"

#include "vornsup/names.hpp"

namespace vorn::app {

log4cplus::Logger& GetLogger() {
  static log4cplus::Logger logger = log4cplus::Logger::getInstance(names::kAppName);
  return logger;
}

}  // namespace vorn::app
