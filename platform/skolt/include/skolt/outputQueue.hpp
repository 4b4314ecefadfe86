// The lines a program writes to its standard output and error (its log, its own printed lines),
// written by one thread of their own through a bounded queue, so that no thread that logs or prints
// (a real-time thread, the event loop) ever waits on what reads them: a terminal paused with Ctrl-S,
// a pager, a log collector that stalls.
//
// The queue and its writer are spdlog's asynchronous logger and thread pool, in the mode that never
// blocks the caller (async_overflow_policy::overrun_oldest): when the writer cannot write (the reader
// takes nothing) and the queue is full, each new line takes the place of the oldest waiting one,
// which is dropped and counted. Once the sink takes lines again, the writer reports the lines dropped
// and the time over which they were (Drops): the process's queue as one line of its log,
//   "Standard output took no lines for a while: 1234 lines dropped in the last 58 s (the oldest of
//    more than 256 waiting)"
// on the program's default logger at WARN, written after the lines that waited. A sink that stays
// slow (drops on and on) is reported once a minute. A line whose write fails (the reader closed the
// pipe) is dropped and counted the same way: the writer blocks every signal, so a closed pipe does
// not end the program.
//
// Queue costs the caller the copy of the line into the queue's slot (no allocation up to 250 bytes),
// one lock that the writer holds only to take a line out, never while it writes, and, when the writer
// sleeps waiting for lines, the call that wakes it (a futex wake: most of a call's cost when the sink
// takes lines at once, a few microseconds on a virtual machine; bench/logCall_bench.cpp). With the
// sink blocked the writer sleeps in its write, not on the queue, and the call wakes nobody.
//
// ProcessOutput() is the process's queue (file descriptors 1 and 2), made at its first use and never
// destroyed; at the program's end (std::exit) it waits up to kExitFlush for the lines still queued.
// In a child made by fork (which has no writer thread), Queue writes the line itself, at once.
//
// Threads: Queue, Flush and Dropped from any thread. The report runs on the writer thread.
// Lifetime: an OutputQueue of one's own (tests) is destroyed only when its sinks take lines: the
// destructor waits for the writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::common {

// Lines that may wait for the writer: half a minute of the most a program writes for clients'
// requests (skolt/boundedLine.hpp) and on its own, two minutes of what it writes in a normal run.
inline constexpr std::size_t kQueuedLines = 256;
inline constexpr std::chrono::milliseconds kExitFlush{1000};
inline constexpr std::chrono::nanoseconds kDropReportInterval = std::chrono::minutes(1);

class OutputQueue {
 public:
  enum class Stream : std::uint8_t { kOut, kErr };
  // Lines dropped since the report before (or the start), and the time since the writer last found
  // none dropped: they were dropped within it.
  struct Drops {
    std::uint64_t lines = 0;
    std::chrono::nanoseconds over{0};
  };
  struct Options {
    int outFd = 1;
    int errFd = 2;
    std::size_t lines = kQueuedLines;
    std::function<void(const Drops&)> report;  // on the writer thread; none: counted only
  };

  explicit OutputQueue(Options options);
  ~OutputQueue();
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;

  // Queues the text (whole lines with their newlines) for the stream; never waits on the sink.
  void Queue(Stream stream, std::string_view text) noexcept;
  // Waits up to the timeout until every line queued before the call is written (or dropped); false
  // when the writer did not get there in time (a sink that takes nothing).
  bool Flush(std::chrono::nanoseconds timeout);
  // Lines dropped since the start: overrun in the queue or refused by the sink.
  std::uint64_t Dropped() const;
  std::size_t Capacity() const noexcept { return m_capacity; }

 private:
  struct Impl;
  std::size_t m_capacity;
  std::unique_ptr<Impl> m_impl;
};

// The process's queue, on standard output and error; its drops reported on the program's default
// logger (GetLogger()) at WARN.
OutputQueue& ProcessOutput();

// The report's line: "Standard output took no lines for a while: 1234 lines dropped in the last 58 s
// (the oldest of more than 256 waiting)".
std::string DroppedLinesText(const OutputQueue::Drops& drops, std::size_t capacity);

}  // namespace vorn::common
