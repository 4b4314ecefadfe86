// The terminate handler of both programs (vornsup, zarn): each main unit installs it with
// std::set_terminate during static initialisation, so it is in force before main runs and for the
// whole process.
//
// It first waits up to a second for the log's lines still queued (skolt/outputQueue.hpp), then writes
// to standard error, itself, "Terminate handler:", then "Unhandled Exception caught: " with the
// current exception's text ("Unknown exception" for one that is no std::exception), or "Exiting
// without exception.", then "Backtrace:" and the calling thread's stack trace, one frame a line;
// then it aborts (signal 6: no exit handlers, no destructors). It never returns.
//
// Threads: runs on the thread that called std::terminate; the trace is that thread's.
#pragma once

namespace vorn::app {

[[noreturn]] void TerminateHandler();

}  // namespace vorn::app
