// The application framework's own loggers: "sek" (requests, services, actions) and "sek.sm" (the
// state machine). Programs usually raise their level (to ERROR) before the framework starts.
//
// Threads: log4cplus loggers may be used from any thread.
#pragma once

#include <log4cplus/logger.h>

namespace sek {

log4cplus::Logger GetLogger();
log4cplus::Logger GetSmLogger();

}  // namespace sek
