#include "vorn/app/terminateHandler.hpp"

#include "skolt/outputQueue.hpp"

#include <boost/stacktrace.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>

namespace vorn::app {

void TerminateHandler() {
  // The log's lines queued before the end come first (a sink that takes none holds the end a second).
  (void)vorn::common::ProcessOutput().Flush(vorn::common::kExitFlush);
  std::cerr << "Terminate handler:\n";
  if (const std::exception_ptr current = std::current_exception()) {
    std::cerr << "Unhandled Exception caught: ";
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
    } catch (...) {
      std::cerr << "Unknown exception\n";
    }
  } else {
    std::cerr << "Exiting without exception.\n";
  }
  std::cerr << "Backtrace:\n";
  std::cerr << boost::stacktrace::to_string(boost::stacktrace::stacktrace()) << std::endl;
  std::abort();
}

}  // namespace vorn::app
