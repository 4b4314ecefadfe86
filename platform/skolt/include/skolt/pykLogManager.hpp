// The platform log manager: the process's application name, which a program sets once at the
// start of main, before anything logs ("vornsup", "zarn"). Log configuration itself is
// vorn::common::ConfigureLogging's (skolt/logger.hpp); the name does not change any logger.
//
// Threads: both operations may be called from any thread.
#pragma once

#include <string>

namespace juv::log {

class PykLogManager {
 public:
  static void SetApplicationName(const std::string& name);
  // The name set last; empty before the first SetApplicationName.
  static std::string GetApplicationName();
};

}  // namespace juv::log
