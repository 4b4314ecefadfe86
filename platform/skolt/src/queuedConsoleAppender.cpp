#include "skolt/queuedConsoleAppender.hpp"

#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <cstring>
#include <map>
#include <ostream>
#include <streambuf>
#include <string>

namespace vorn::common {

namespace {

// A stream over a buffer on the caller's stack that spills into a string for a line beyond it: no
// allocation for a line of the usual size, and nothing of a thread's own that could be used after
// the thread's objects were destroyed (a line logged from a static destructor at the program's end).
class LineBuffer final : public std::streambuf {
 public:
  LineBuffer() { setp(m_local, m_local + sizeof(m_local)); }
  std::string_view Text() const noexcept {
    return m_spilled.empty() ? std::string_view(m_local, static_cast<std::size_t>(pptr() - pbase()))
                             : std::string_view(m_spilled);
  }

 protected:
  int_type overflow(int_type c) override {
    Spill();
    if (c != traits_type::eof()) m_spilled.push_back(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (m_spilled.empty() && epptr() - pptr() >= n) {
      std::memcpy(pptr(), s, static_cast<std::size_t>(n));
      pbump(static_cast<int>(n));
      return n;
    }
    Spill();
    m_spilled.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  // From the first byte beyond the local buffer on, the line goes on in the string.
  void Spill() {
    if (!m_spilled.empty() || pbase() == nullptr) return;
    m_spilled.assign(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    m_spilled.reserve(2 * sizeof(m_local));
    setp(nullptr, nullptr);
  }

  char m_local[512];
  std::string m_spilled;
};

// What a log4cplus::ConsoleAppender keeps to itself: its stream, and (as every appender) its layout.
struct ConsolePeek final : log4cplus::ConsoleAppender {
  static bool ToStdErr(const log4cplus::ConsoleAppender& console) { return console.*(&ConsolePeek::logToStdErr); }
  static std::unique_ptr<log4cplus::Layout> TakeLayout(log4cplus::Appender& appender) {
    return std::move(appender.*(&ConsolePeek::layout));
  }
};

}  // namespace

QueuedConsoleAppender::QueuedConsoleAppender(OutputQueue::Stream stream, OutputQueue* queue)
    : m_stream(stream), m_queue(queue != nullptr ? queue : &ProcessOutput()) {}

QueuedConsoleAppender::~QueuedConsoleAppender() { destructorImpl(); }

void QueuedConsoleAppender::close() { closed = true; }

void QueuedConsoleAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
  LineBuffer buffer;
  std::ostream stream(&buffer);
  layout->formatAndAppend(stream, event);
  m_queue->Queue(m_stream, buffer.Text());
}

log4cplus::SharedAppenderPtr QueuedInPlaceOf(log4cplus::Appender& appender) {
  auto* console = dynamic_cast<log4cplus::ConsoleAppender*>(&appender);
  if (console == nullptr) return log4cplus::SharedAppenderPtr();
  auto* queued = new QueuedConsoleAppender(ConsolePeek::ToStdErr(*console) ? OutputQueue::Stream::kErr
                                                                          : OutputQueue::Stream::kOut);
  log4cplus::SharedAppenderPtr made(queued);
  made->setName(appender.getName());
  if (auto layout = ConsolePeek::TakeLayout(appender)) made->setLayout(std::move(layout));
  made->setThreshold(appender.getThreshold());
  made->setFilter(appender.getFilter());
  return made;
}

std::size_t QueueConsoleAppenders() {
  auto loggers = log4cplus::Logger::getCurrentLoggers();
  loggers.push_back(log4cplus::Logger::getRoot());
  std::map<log4cplus::Appender*, log4cplus::SharedAppenderPtr> replaced;
  for (auto& logger : loggers) {
    for (auto& appender : logger.getAllAppenders()) {
      auto it = replaced.find(appender.get());
      if (it == replaced.end()) {
        auto queued = QueuedInPlaceOf(*appender);
        if (!queued) continue;
        it = replaced.emplace(appender.get(), std::move(queued)).first;
      }
      logger.removeAppender(appender);
      logger.addAppender(it->second);
    }
  }
  return replaced.size();
}

}  // namespace vorn::common
