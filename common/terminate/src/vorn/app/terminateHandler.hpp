// How both programs (vornsup, zarn) end when they must: the terminate handler and the handler of the
// fatal signals (skolt/fatalSignal.hpp). Each main unit calls InstallEndHandlers during static
// initialisation, so both are in force before main runs and for the whole process.
//
// The terminate handler first writes the log's lines still queued (skolt/outputQueue.hpp), then to
// standard error "Terminate handler:", then "Unhandled Exception caught: " with the current
// exception's text ("Unknown exception" for one that is no std::exception), or "Exiting without
// exception.", then "Backtrace:" and the calling thread's frames, one a line with its address, the
// file mapped there and the offset in that file (" 0# 0x000055d0c2a3b1c4 in /opt/vorn/bin/zarn+0x3b1c4",
// as the fatal-signal handler writes them). Then, within what is left of kFatalReportTime (a second
// from the start of the report), "Functions:" and the frames' names, one a line with the same number
// (" 4# vorn::zarn::LibMain::StartThreads() at /src/zarnlib/libMain.cpp:212", or "in <file>" where
// the file has no line table), looked up on a thread of their own; the frames not named by the end of
// the second are said in one line ("(frames 4 to 11 not named within the report's second)"), and
// the lookup is left behind. Then it aborts (signal 6: no exit handlers, no destructors; the abort
// writes no second report). It never returns, and never waits on the reader or on the names past the
// second: every write is non-blocking and all of them end within it; what a reader that takes
// nothing leaves unwritten is lost.
//
// Threads: runs on the thread that called std::terminate; the trace is that thread's. When another
// thread is already making the process's last report (a fault), it writes nothing and aborts.
#pragma once

namespace vorn::app {

[[noreturn]] void TerminateHandler();

// std::set_terminate(TerminateHandler), then vorn::common::InstallFatalSignalHandlers(); its result
// (true when the fatal-signal handler holds all its signals). For the static initialisation of a
// program's main unit.
bool InstallEndHandlers();

}  // namespace vorn::app
