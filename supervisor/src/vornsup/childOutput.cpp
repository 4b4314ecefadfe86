#include "vornsup/childOutput.hpp"

#include "vornsup/logger.hpp"

#include "skolt/fatalSignal.hpp"
#include "skolt/logText.hpp"
#include "skolt/outputQueue.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace vorn::app {

namespace {

void MakePipe(int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe for the service's output");
}

void Close(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The message of a line in the logging's layout "<time>, <LEVEL>, <logger>, <message>" whose level
// is ERROR or FATAL; empty (and false) otherwise.
bool ErrorMessage(std::string_view line, std::string_view& message) {
  constexpr std::string_view kSeparator = ", ";
  const auto afterTime = line.find(kSeparator);
  if (afterTime == std::string_view::npos) return false;
  const std::string_view rest = line.substr(afterTime + kSeparator.size());
  if (rest.rfind("ERROR, ", 0) != 0 && rest.rfind("FATAL, ", 0) != 0) return false;
  const std::string_view afterLevel = rest.substr(7);
  const auto afterLogger = afterLevel.find(kSeparator);
  if (afterLogger == std::string_view::npos) return false;
  message = afterLevel.substr(afterLogger + kSeparator.size());
  return true;
}

}  // namespace

common::OutputQueue& ServiceOutput() {
  static common::OutputQueue* const queue = [] {
    auto* made = new common::OutputQueue(common::OutputQueue::Options{
        1, 2, common::kQueuedLines, [](const common::OutputQueue::Drops& drops) {
          VORNSUP_LOG_WARN("Lines of the launched service: {}", common::DroppedLinesText(drops, common::kQueuedLines));
        }});
    std::atexit([] { (void)ServiceOutput().Flush(common::kExitFlush); });
    return made;
  }();
  return *queue;
}

ChildOutput::ChildOutput(common::OutputQueue* queue) : m_queue(queue) {
  try {
    MakePipe(m_out);
    MakePipe(m_err);
    MakePipe(m_wake);
  } catch (...) {
    for (int* pair : {m_out, m_err, m_wake}) {
      Close(pair[0]);
      Close(pair[1]);
    }
    throw;
  }
  for (const int fd : {m_out[0], m_err[0], m_wake[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

ChildOutput::~ChildOutput() {
  if (m_reader.joinable()) {
    m_stop.request_stop();  // a wait for room in the queue ends
    const char wake = 1;
    (void)!::write(m_wake[1], &wake, 1);
    m_reader.join();
  }
  for (int* pair : {m_out, m_err, m_wake}) {
    Close(pair[0]);
    Close(pair[1]);
  }
}

void ChildOutput::AttachInChild() const noexcept {
  // dup2 clears close-on-exec on the copy: the service keeps 1 and 2, the originals close at exec.
  ::dup2(m_out[1], 1);
  ::dup2(m_err[1], 2);
}

void ChildOutput::Start(const std::string& name) {
  Close(m_out[1]);
  Close(m_err[1]);
  // The reader takes no signal sent to the supervisor: they go to the threads that handle them. A
  // fault of its own still ends the supervisor with the crash report (skolt/fatalSignal.hpp).
  const sigset_t sent = common::AsynchronousSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_SETMASK, &sent, &before);
  m_reader = std::thread([this] { Read(); });
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  const std::string threadName = (name.substr(name.rfind('/') + 1) + " output").substr(0, 15);
  ::pthread_setname_np(m_reader.native_handle(), threadName.c_str());
}

bool ChildOutput::WaitEnd(std::chrono::milliseconds bound) {
  std::unique_lock lock(m_mutex);
  return m_endChanged.wait_for(lock, bound, [&] { return m_ended; });
}

std::string ChildOutput::LastError() const {
  std::lock_guard lock(m_mutex);
  return m_lastError.empty() ? std::string() : common::EscapeLogText(m_lastError);
}

std::optional<std::chrono::steady_clock::duration> ChildOutput::LastErrorBeforeEnd() const {
  std::lock_guard lock(m_mutex);
  if (m_lastError.empty()) return std::nullopt;
  return (m_ended ? m_endedAt : std::chrono::steady_clock::now()) - m_lastErrorAt;
}

void ChildOutput::Read() {
  std::array<char, kReadBytes> buffer{};
  std::string pending[2];
  bool open[2] = {true, true};
  const int fds[2] = {m_out[0], m_err[0]};
  const std::stop_token stop = m_stop.get_token();
  while ((open[0] || open[1]) && !stop.stop_requested()) {
    pollfd polled[3] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    if (::poll(polled, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (polled[2].revents != 0) break;  // the object goes
    for (int i = 0; i < 2 && !stop.stop_requested(); ++i) {
      if (!open[i] || polled[i].revents == 0) continue;
      // One buffer's worth, passed on before the next read: what the queue cannot take yet stays in
      // the pipe. The end once the writers have all closed.
      ssize_t n;
      do {
        n = ::read(fds[i], buffer.data(), buffer.size());
      } while (n < 0 && errno == EINTR);
      if (n > 0) {
        pending[i].append(buffer.data(), static_cast<std::size_t>(n));
        Forward(pending[i], i == 1, false, stop);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        open[i] = false;
        Forward(pending[i], i == 1, true, stop);
      }
    }
  }
  std::lock_guard lock(m_mutex);
  m_ended = !open[0] && !open[1];
  m_endedAt = std::chrono::steady_clock::now();
  m_endChanged.notify_all();
}

void ChildOutput::Forward(std::string& pending, bool toError, bool atEnd, const std::stop_token& stop) {
  const auto stream = toError ? common::OutputQueue::Stream::kErr : common::OutputQueue::Stream::kOut;
  common::OutputQueue& queue = m_queue != nullptr ? *m_queue : ServiceOutput();
  std::size_t begin = 0;
  while (begin < pending.size()) {
    const std::size_t newline = pending.find('\n', begin);
    std::size_t size = 0;
    bool ended = true;
    if (newline != std::string::npos && newline - begin < kLineLimit) {
      size = newline - begin;
    } else if (pending.size() - begin >= kLineLimit) {
      size = kLineLimit;  // a piece of a longer line
      ended = false;
    } else if (atEnd) {
      size = pending.size() - begin;
      ended = false;
    } else {
      break;  // the rest of the line is still to come
    }
    NoteLine(pending.data() + begin, size);
    const bool queued = ended ? queue.QueueWhenRoom(stream, std::string_view(pending.data() + begin, size + 1), stop)
                              : queue.QueueWhenRoom(stream, std::string(pending, begin, size) + "\n", stop);
    if (!queued) break;  // the object goes
    begin += ended ? size + 1 : size;
  }
  pending.erase(0, begin);
}

void ChildOutput::NoteLine(const char* begin, std::size_t size) {
  std::string_view line(begin, size);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view message;
  if (!ErrorMessage(line, message)) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(m_mutex);
  m_lastError.assign(message.data(), message.size());
  m_lastErrorAt = now;
}

}  // namespace vorn::app
