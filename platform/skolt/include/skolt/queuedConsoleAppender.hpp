// The console appender of the programs' log: each record is laid out by the appender's layout on
// the thread that logs (its time is the record's own) and handed to the process's output queue
// (skolt/outputQueue.hpp), which writes it to standard output or error on a thread of its own. No
// thread that logs waits on what reads the console.
//
// QueueConsoleAppenders puts one in the place of every log4cplus::ConsoleAppender attached to a
// logger: same name, stream, layout, threshold and filters. ConfigureLogging and UseProgramLogging
// (skolt/logger.hpp) call it, so log properties that name log4cplus::ConsoleAppender (the shipped
// ones do) write through the queue.
//
// Threads: log4cplus serialises append per appender. Hot path: the layout formats into a buffer on
// the caller's stack (a line beyond 512 bytes into a string); then OutputQueue::Queue.
#pragma once

#include "skolt/outputQueue.hpp"

#include <log4cplus/appender.h>

namespace vorn::common {

class QueuedConsoleAppender final : public log4cplus::Appender {
 public:
  // queue: null for the process's (ProcessOutput()).
  explicit QueuedConsoleAppender(OutputQueue::Stream stream = OutputQueue::Stream::kOut, OutputQueue* queue = nullptr);
  ~QueuedConsoleAppender() override;

  // Waits for nothing (log properties applied again close the appenders they replace, on the event
  // loop): what is queued is written by the queue's writer, at the program's end within kExitFlush.
  void close() override;
  OutputQueue::Stream Stream() const noexcept { return m_stream; }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override;

 private:
  OutputQueue::Stream m_stream;
  OutputQueue* m_queue;
};

// The queued appender that takes the place of a log4cplus::ConsoleAppender: its name, stream,
// threshold, filters and layout (taken from it); null for any other kind of appender.
log4cplus::SharedAppenderPtr QueuedInPlaceOf(log4cplus::Appender& appender);

// Replaces every log4cplus::ConsoleAppender attached to a logger of the default hierarchy (the root
// included) by a QueuedConsoleAppender of the process's queue; an appender attached to several
// loggers is replaced by one. The number replaced.
std::size_t QueueConsoleAppenders();

}  // namespace vorn::common
