// The checks of Boost's headers in every program that links this library
// (BOOST_ENABLE_ASSERT_HANDLER, a compile definition it passes on).
//
// The queue library checks its own header's words as it works on a queue (a free message is empty,
// ...). A queue's file is shared with every process of the deployment, and one may cut it (or write
// over it) in the middle of a call: the words then read as zeros, and a failed check would end the
// process. Such a check of the queue library (a header under boost/interprocess/) is passed over:
// what the call wrote went to the wiped queue, and the endpoint's look at the queue after the call
// finds it broken and reports it (shmBoost.hpp). Every other check ends the process as assert does,
// with the crash report's bound (skolt/fatalSignal.hpp): the log's lines still queued, the check's
// line "<file>:<line>: <function>: Assertion `<expression>' failed." and a backtrace on standard
// error, never waiting on a reader that takes nothing past a second; then the abort (signal 6).
#include "skolt/fatalSignal.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace {

bool OfTheQueueLibrary(const char* file) { return std::strstr(file, "boost/interprocess/") != nullptr; }

// The check's line, cut to the buffer (its newline kept), then the report and the abort.
[[noreturn]] void Fail(char* text, std::size_t capacity, int size) noexcept {
  std::size_t length = size > 0 ? std::min(static_cast<std::size_t>(size), capacity - 1) : 0;
  if (length > 0 && text[length - 1] != '\n') text[length - 1] = '\n';
  {
    vorn::common::FatalReport report;
    report.WriteQueuedLines();
    report.Write(std::string_view(text, length));
    (void)report.WriteBacktrace();
  }
  std::abort();
}

}  // namespace

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (OfTheQueueLibrary(file)) return;
  char text[2048];
  Fail(text, sizeof(text),
       std::snprintf(text, sizeof(text), "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr));
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  if (OfTheQueueLibrary(file)) return;
  char text[2048];
  Fail(text, sizeof(text),
       std::snprintf(text, sizeof(text), "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg));
}

}  // namespace boost
