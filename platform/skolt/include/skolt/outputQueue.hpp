// The lines a program writes to its standard output and error (its log, its own printed lines),
// written by one thread of their own through a bounded queue, so that no thread that logs or prints
// (a real-time thread, the event loop) ever waits on what reads them: a terminal paused with Ctrl-S,
// a pager, a log collector that stalls.
//
// The queue is a ring of lines under one lock, written out by a thread of its own; a caller never
// blocks on the sink: when the ring is full, each new line takes the place of the oldest waiting one,
// which is dropped and counted. Once the sink takes lines again and the lines that waited are
// written, the writer reports the lines dropped, the time over which they were, and why (Drops): the
// process's queue as one line of its log,
//   "Standard output took no lines for a while: 1234 lines dropped in the last 58 s (the oldest of
//    more than 256 waiting)"
// on the program's default logger at WARN, written after the lines that waited. The cause it names
// is what the writer saw: the sink held one of the spell's lines kSinkStall or longer ("took no lines
// for a while"), or it took each line sooner and the lines came faster than it took them, a burst
// ("Lines came faster than standard output took them: ..."). One spell of drops is reported once:
// from the last line written before it to the moment the waiting lines are out. A sink that stays
// slow (drops on and on, the ring never emptied) is reported once a minute. A line whose write fails
// (the reader closed the pipe) is dropped and counted the same way, and said as refused ("Standard
// output refused 3 lines in the last 2.0 s (Broken pipe)"): the writer blocks every signal sent to
// the process (skolt/fatalSignal.hpp's AsynchronousSignals), so a closed pipe does not end the
// program; a fault of its own still ends it with the crash report.
//
// A caller that can hold its lines back instead (the supervisor's reader of its service's output,
// which leaves them in the pipe) queues through QueueWhenRoom: while the ring is full it waits for the
// writer to take a line, as long as the sink takes lines; once the writer has held one line
// kSinkStall (the sink takes nothing) it waits no more and the oldest lines give way, so such a caller
// is held up at most kSinkStall by a sink that stalls, and reads no faster than the lines are written
// out otherwise.
//
// Queue costs the caller the copy of the line into its slot (no allocation up to kLineBytes, a slot
// keeps what it grew to), one lock that the writer holds only to take a line out (a swap of two
// buffers), never while it writes, and, when the writer sleeps waiting for lines, the call that wakes
// it (a futex wake; bench/logCall_bench.cpp). With the sink blocked the writer sleeps in its write,
// not on the queue, and the call wakes nobody.
//
// ProcessOutput() is the process's queue (file descriptors 1 and 2), made at its first use and never
// destroyed; at the program's end (std::exit) it waits up to kExitFlush for the lines still queued.
// At a crash (skolt/fatalSignal.hpp) WriteOutAtEnd hands the lines still queued to the crash report.
// In a child made by fork (which has no writer thread), Queue writes the line itself, at once, and
// WriteOutAtEnd hands over nothing (the lines in the ring are the parent's, which the parent writes).
// QueueStandardStreams sends what the process writes to std::cout, std::cerr and std::clog (log4cplus's
// own messages among it) through the process's queue, line by line.
//
// Threads: Queue, QueueWhenRoom, Flush and Dropped from any thread. The report runs on the writer
// thread. WriteOutAtEnd from a signal handler. Lifetime: an OutputQueue of one's own (tests) is
// destroyed only when its sinks take lines and no QueueWhenRoom waits: the destructor waits for the
// writer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace vorn::common {

// Lines that may wait for the writer: half a minute of the most a program writes for clients'
// requests (skolt/boundedLine.hpp) and on its own, two minutes of what it writes in a normal run.
inline constexpr std::size_t kQueuedLines = 256;
// The bytes of a line that its slot holds without allocating: a line of the programs' layout with a
// message of a few lines' length.
inline constexpr std::size_t kLineBytes = 256;
inline constexpr std::chrono::milliseconds kExitFlush{1000};
inline constexpr std::chrono::nanoseconds kDropReportInterval = std::chrono::minutes(1);
// A sink that holds one line this long takes nothing: a spell with such a write is said as "took no
// lines for a while", and QueueWhenRoom waits no longer for it.
inline constexpr std::chrono::nanoseconds kSinkStall = std::chrono::seconds(1);

class OutputQueue {
 public:
  enum class Stream : std::uint8_t { kOut, kErr };
  // Lines dropped since the report before (or the start), and the time since the writer last found
  // none dropped: they were dropped within it. Of them, those the sink refused (a write failed, with
  // the errno of the last such write); the others gave way in a full ring, while the sink held one of
  // the spell's lines kSinkStall or longer (stalled) or not (the lines came faster than it took them).
  struct Drops {
    std::uint64_t lines = 0;
    std::chrono::nanoseconds over{0};
    std::uint64_t refused = 0;
    int error = 0;
    bool stalled = false;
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
  // Queues the text as Queue does, but while the ring is full waits for the writer to take a line, as
  // long as the sink takes lines: up to kSinkStall from when the writer began the write it is in (and
  // at least kSinkStall of this call's own wait), not at all while the sink still holds the line a
  // call before found it stalled on. False, with nothing queued, when `stop` was requested first.
  bool QueueWhenRoom(Stream stream, std::string_view text, std::stop_token stop) noexcept;
  // Waits up to the timeout until every line queued before the call is written (or dropped); false
  // when the writer did not get there in time (a sink that takes nothing).
  bool Flush(std::chrono::nanoseconds timeout);
  // Lines dropped since the start: overrun in the queue or refused by the sink.
  std::uint64_t Dropped() const;
  // Of them, the lines refused by the sink.
  std::uint64_t Refused() const;
  std::size_t Capacity() const noexcept { return m_capacity; }

  // At the process's end (a crash, skolt/fatalSignal.hpp), async-signal-safe: the writer takes no
  // more lines from now on; the call waits until `settle` (CLOCK_MONOTONIC, ns) for the lock, which is
  // only tried (a thread that died holding it leaves the ring read as it stands), and for the line the
  // writer is writing (a sink that takes nothing leaves it half written). Then it hands each line
  // still queued, oldest first, to write(fd, data, size, context) until write returns false. The
  // number of lines handed over.
  using EndWrite = bool (*)(int fd, const char* data, std::size_t size, void* context) noexcept;
  std::size_t WriteOutAtEnd(EndWrite write, void* context, std::int64_t settle) noexcept;

 private:
  struct Impl;
  std::size_t m_capacity;
  std::unique_ptr<Impl> m_impl;
};

// The process's queue, on standard output and error; its drops reported on the program's default
// logger (GetLogger()) at WARN.
OutputQueue& ProcessOutput();
// The process's queue when it has been made, else null; async-signal-safe.
OutputQueue* ProcessOutputIfMade() noexcept;

// From now on std::cout, std::cerr and std::clog write through the process's queue: each whole line
// (and what a flush finds pending) as one entry, std::cout's on standard output, the others' on
// standard error. Idempotent.
void QueueStandardStreams();

// The report's line, naming the cause: "Standard output took no lines for a while: 1234 lines dropped
// in the last 58 s (the oldest of more than 256 waiting)"; "Lines came faster than standard output
// took them: ..." (no line held kSinkStall); "Standard output refused 3 lines in the last 2.0 s
// (Broken pipe)"; both kinds in one spell: "...waiting); it refused 3 more (Broken pipe)".
std::string DroppedLinesText(const OutputQueue::Drops& drops, std::size_t capacity);

}  // namespace vorn::common
