#include "vorn/app/terminateHandler.hpp"

#include "skolt/fatalSignal.hpp"

#include <boost/stacktrace.hpp>

#include <cstdlib>
#include <exception>
#include <string>

namespace vorn::app {

namespace {

// The report's text: why the process ends and the calling thread's stack.
std::string Report() {
  std::string text = "Terminate handler:\n";
  if (const std::exception_ptr current = std::current_exception()) {
    text += "Unhandled Exception caught: ";
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text += e.what();
      text += "\n";
    } catch (...) {
      text += "Unknown exception\n";
    }
  } else {
    text += "Exiting without exception.\n";
  }
  text += "Backtrace:\n";
  text += boost::stacktrace::to_string(boost::stacktrace::stacktrace());
  text += "\n";
  return text;
}

}  // namespace

void TerminateHandler() {
  {
    vorn::common::FatalReport report;
    // The report is made within the report's second (the stack's names take a while to look up), then
    // written after the log's lines queued before the end; nothing waits on the reader past that
    // second.
    std::string text;
    try {
      if (report.Claimed()) text = Report();
    } catch (...) {
      text = "Terminate handler:\n(no memory left for the report)\n";
    }
    report.WriteQueuedLines();
    report.Write(text);
  }
  std::abort();
}

bool InstallEndHandlers() {
  std::set_terminate(TerminateHandler);
  return vorn::common::InstallFatalSignalHandlers();
}

}  // namespace vorn::app
