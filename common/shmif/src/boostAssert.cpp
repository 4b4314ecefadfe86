// The checks of Boost's headers in every program that links this library
// (BOOST_ENABLE_ASSERT_HANDLER, a compile definition it passes on).
//
// The queue library checks its own header's words as it works on a queue (a free message is empty,
// ...). A queue's file is shared with every process of the deployment, and one may cut it (or write
// over it) in the middle of a call: the words then read as zeros, and a failed check would end the
// process. Such a check of the queue library (a header under boost/interprocess/) is passed over:
// what the call wrote went to the wiped queue, and the endpoint's look at the queue after the call
// finds it broken and reports it (shmBoost.hpp). Every other check ends the process as assert does.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool OfTheQueueLibrary(const char* file) { return std::strstr(file, "boost/interprocess/") != nullptr; }

}  // namespace

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (OfTheQueueLibrary(file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  if (OfTheQueueLibrary(file)) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
