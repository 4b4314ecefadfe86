// The standard output and error of the launched service, read by the supervisor: every line goes on
// to the supervisor's own standard output or error (the same stream it came on) through a queue of
// its own (ServiceOutput, skolt/outputQueue.hpp), and the message of the service's last ERROR line is
// kept, so that an Enable that finds the service ended before it was online can say why.
//
// Two pipes: between fork and exec the child makes their write ends its descriptors 1 and 2
// (AttachInChild); the supervisor closes its copies of them (Start) and keeps the read ends,
// non-blocking and closed on exec. One thread of its own reads both (poll), a buffer of kReadBytes at
// a time, and hands each line to the queue as the queue has room for it (QueueWhenRoom): it reads no
// faster than the lines are written out, and what the queue cannot take yet stays in the pipe. So a
// pipe full of lines (the supervisor stopped a while, the service's last words at a crash) is
// written whole where the supervisor's output takes every line, however fast it came. Once the
// supervisor's output has held one line kSinkStall (a reader that takes nothing), the thread waits no
// more: it reads as fast as the service writes and the oldest queued lines give way, counted and
// reported as that output's stall ("Lines of the launched service: Standard output took no lines for
// a while: ..."), so such a reader holds the service up at most about kSinkStall, never the
// supervisor, and what the thread holds stays bounded (the queue's lines and one buffer). The
// service's lines have their queue (of kQueuedLines, as the supervisor's own), so that while a reader
// stalls neither program's lines push the other's out, as when each wrote its own output. A line
// longer than kLineLimit bytes is passed on in pieces of that size (each ended by a newline); a last
// line without its newline gets one. The thread ends when both pipes are at their end (every process
// that held a write end has closed it: the service ended, with whatever it started) or when the object
// goes.
//
// An ERROR line is one in the logging's layout, "<time>, ERROR, <logger>, <message>" (FATAL too); its
// message is kept (cut at kLineLimit) and LastError gives it escaped and cut as outside text is in
// the log (skolt/logText.hpp); LastErrorBeforeEnd how long before the output's end it was read (the
// reader reads each line as it comes), so that a line quoted at the service's end is not taken for
// its cause when it came long before.
//
// Threads: the constructor, Start, WaitEnd, LastError and the destructor from any one thread (the
// supervisor's event loop); AttachInChild only in the child between fork and exec, where it calls
// only async-signal-safe functions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace vorn::common {
class OutputQueue;
}

namespace vorn::app {

// The queue of the launched services' lines on standard output and error, made at its first use and
// never destroyed; at the program's end it waits up to a second for the lines still queued. Lines it
// drops are reported at WARN on the program logger, with their cause (skolt/outputQueue.hpp): "Lines
// of the launched service: Standard output took no lines for a while: 12 lines dropped in the last
// 58 s (the oldest of more than 256 waiting)".
common::OutputQueue& ServiceOutput();

class ChildOutput {
 public:
  static constexpr std::size_t kLineLimit = 16 * 1024;
  static constexpr std::size_t kReadBytes = 64 * 1024;
  // Long enough for the reader to pass on a pipe's worth once the child has ended: the queue's wait
  // for an output that takes nothing, and a second.
  static constexpr std::chrono::milliseconds kEndWait{2000};

  // Makes the pipes; throws std::system_error when it cannot (the launch then fails with it). The
  // lines go through `queue` (tests give one of their own, which must outlive the object), else
  // through ServiceOutput(), made by the reader at its first line.
  explicit ChildOutput(common::OutputQueue* queue = nullptr);
  // Stops the reader (the pipes' read ends close: a service that writes on gets EPIPE).
  ~ChildOutput();
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;

  // In the child: the pipes' write ends become standard output and error.
  void AttachInChild() const noexcept;
  // In the supervisor after the fork: closes its copies of the write ends and starts the reader.
  // `name` (the program) names the reader thread.
  void Start(const std::string& name);
  // Waits up to `bound` until the reader has passed on everything the service wrote (both pipes at
  // their end); false when the bound passed first (a process the service started holds them open).
  bool WaitEnd(std::chrono::milliseconds bound);
  // The message of the last ERROR line read so far, escaped and cut; empty when there was none.
  std::string LastError() const;
  // How long before the end of the output (both pipes at their end; while they are not, now) the
  // last ERROR line was read; none when there was none.
  std::optional<std::chrono::steady_clock::duration> LastErrorBeforeEnd() const;

 private:
  void Read();
  // Passes on the complete lines of `pending` (and, at the end, the rest), keeping the last ERROR;
  // waits for room in the queue, until `stop` (what is left stays in `pending`).
  void Forward(std::string& pending, bool toError, bool atEnd, const std::stop_token& stop);
  void NoteLine(const char* begin, std::size_t size);

  int m_out[2] = {-1, -1};   // the service's standard output: read end, write end
  int m_err[2] = {-1, -1};   // its standard error
  int m_wake[2] = {-1, -1};  // the destructor wakes the reader through it
  common::OutputQueue* m_queue;  // null: ServiceOutput()
  std::stop_source m_stop;  // the destructor ends the reader's wait for room
  std::thread m_reader;
  mutable std::mutex m_mutex;  // guards the members below
  std::condition_variable m_endChanged;
  bool m_ended = false;
  std::chrono::steady_clock::time_point m_endedAt{};
  std::string m_lastError;  // unescaped, at most kLineLimit bytes
  std::chrono::steady_clock::time_point m_lastErrorAt{};  // when it was read
};

}  // namespace vorn::app
