#include "vorn/app/terminateHandler.hpp"

#include "skolt/fatalSignal.hpp"

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::app {

namespace {

// Why the process ends: "Terminate handler:", then the current exception or its absence.
std::string Reason() {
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
  return text;
}

// The names of the report's frames, looked up on a thread of their own: the first lookup reads the
// debug information of the files the frames lie in (a tenth of a second of CPU on an idle host,
// seconds on a loaded one), and no deadline can cut a lookup short on the thread that waits for it.
// The thread names one frame after the other; the handler writes each name as it comes and leaves
// the thread behind when the report's second is over (the abort ends it). Shared by both, so that
// the thread left behind never touches what the handler's frame held.
struct Naming {
  explicit Naming(std::span<void* const> frames) : addresses(frames.begin(), frames.end()), names(frames.size()) {}

  const std::vector<void*> addresses;
  std::vector<std::string> names;  // names[i] is the naming thread's until `named` passes i
  std::mutex mutex;                // guards `named`
  std::condition_variable more;
  std::size_t named = 0;
};

void NameEach(Naming& naming) noexcept {
  for (std::size_t i = 0; i < naming.addresses.size(); ++i) {
    std::string name;
    try {
      name = boost::stacktrace::to_string(boost::stacktrace::frame(naming.addresses[i]));
    } catch (...) {
      // No memory for the name: the frame's line says so.
    }
    if (name.empty()) name = "(no name)";
    naming.names[i] = std::move(name);
    std::lock_guard lock(naming.mutex);
    ++naming.named;
    naming.more.notify_one();
  }
}

// "Functions:" and a line a frame, " 0# <function> at <file>:<line>" (or "in <program or library>"),
// numbered as the backtrace's lines, within what is left of the report's second; the frames not
// named by then are said in one line.
void WriteNames(vorn::common::FatalReport& report, std::span<void* const> frames) {
  if (frames.empty()) return;
  if (report.TimeLeft() <= std::chrono::nanoseconds::zero()) {
    report.Write("Functions: not named (the report's second is over)\n");
    return;
  }
  std::shared_ptr<Naming> naming;
  try {
    naming = std::make_shared<Naming>(frames);
    std::thread([naming] { NameEach(*naming); }).detach();
  } catch (...) {
    report.Write("Functions: not named (no memory or thread for their lookup)\n");
    return;
  }
  report.Write("Functions:\n");
  std::size_t written = 0;
  std::unique_lock lock(naming->mutex);
  while (written < frames.size()) {
    const std::size_t before = written;
    if (!naming->more.wait_for(lock, report.TimeLeft(), [&] { return naming->named > before; })) break;
    const std::size_t named = naming->named;
    lock.unlock();
    for (; written < named; ++written) {
      try {
        report.Write(fmt::format("{:2}# {}\n", written, naming->names[written]));
      } catch (...) {
        // No memory for the line: the frame is in the backtrace without its name.
      }
    }
    lock.lock();
  }
  if (written == frames.size()) return;
  char line[128];
  const int n = std::snprintf(line, sizeof(line), "(frames %zu to %zu not named within the report's second)\n", written,
                              frames.size() - 1);
  if (n > 0) report.Write(std::string_view(line, std::min(static_cast<std::size_t>(n), sizeof(line) - 1)));
}

}  // namespace

void TerminateHandler() {
  {
    vorn::common::FatalReport report;
    if (report.Claimed()) {
      // What costs no time is written first: the log's lines queued before the end, why the process
      // ends and the frames' addresses; the frames' names, which take long to look up on a loaded
      // host, only within what is left of the report's second. Nothing waits on the reader past it.
      std::string reason;
      try {
        reason = Reason();
      } catch (...) {
        reason.clear();
      }
      report.WriteQueuedLines();
      report.Write(reason.empty() ? std::string_view("Terminate handler:\n(no memory left for the report)\n")
                                  : std::string_view(reason));
      const std::span<void* const> frames = report.WriteBacktrace();
      try {
        WriteNames(report, frames);
      } catch (...) {
        report.Write("(the frames' names could not be looked up)\n");
      }
    }
  }
  std::abort();
}

bool InstallEndHandlers() {
  std::set_terminate(TerminateHandler);
  return vorn::common::InstallFatalSignalHandlers();
}

}  // namespace vorn::app
