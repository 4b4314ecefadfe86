#include "skolt/outputQueue.hpp"

#include "skolt/logger.hpp"
#include "skolt/repeatingCondition.hpp"

#include <fmt/format.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace vorn::common {

namespace {

using Clock = std::chrono::steady_clock;

// Set in a child made by fork: it has no writer thread, and the queue's lock may have been held by
// the parent's writer at the fork; Queue writes the line itself.
constinit std::atomic<bool> g_forked{false};

void MarkForked() noexcept { g_forked.store(true, std::memory_order_relaxed); }

// Writes the whole text; false when the file refuses it (closed reader, bad descriptor). A file
// made non-blocking by another user of it is waited for.
bool WriteAll(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// What the writer thread alone touches (both sinks run on it), and the flush handshake.
struct OutputQueue::Impl {
  // Writes each line to its file descriptor as it comes out of the queue.
  class Sink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
   public:
    Sink(Impl& impl, int fd) : m_impl(impl), m_fd(fd) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (!WriteAll(m_fd, msg.payload.data(), msg.payload.size())) m_impl.failed.fetch_add(1, std::memory_order_relaxed);
      m_impl.AfterLine();
    }
    void flush_() override {
      {
        std::lock_guard lock(m_impl.flushMutex);
        ++m_impl.flushesDone;
      }
      m_impl.flushed.notify_all();
    }

   private:
    Impl& m_impl;
    int m_fd;
  };

  Impl(const Options& options, std::size_t capacity)
      : report(options.report), outFd(options.outFd), errFd(options.errFd), clean(Clock::now()) {
    pool = std::make_shared<spdlog::details::thread_pool>(
        capacity, 1,
        [] {
          // Signals are for the program's own threads; a write to a closed pipe fails with EPIPE
          // instead of ending the program.
          sigset_t all;
          ::sigfillset(&all);
          ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
          ::pthread_setname_np(::pthread_self(), "vorn-output");
        },
        [] {});
    out = Make("vorn-stdout", options.outFd);
    err = Make("vorn-stderr", options.errFd);
  }

  std::shared_ptr<spdlog::async_logger> Make(const char* name, int fd) {
    auto logger = std::make_shared<spdlog::async_logger>(name, std::make_shared<Sink>(*this, fd), pool,
                                                         spdlog::async_overflow_policy::overrun_oldest);
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::off);
    logger->set_error_handler([](const std::string&) {});  // a line that cannot be queued is lost
    return logger;
  }

  // After each line: new drops begin a spell (dropped since the last line that found none); the
  // spell is reported when a line finds no new drop, or a minute on while drops go on.
  void AfterLine() {
    const auto now = Clock::now();
    const std::uint64_t total = pool->overrun_counter() + failed.load(std::memory_order_relaxed);
    if (total == seen) {
      if (pending > 0) Report(now);
      clean = now;
      return;
    }
    if (pending == 0) since = clean;
    pending += total - seen;
    seen = total;
    if (now - since >= kDropReportInterval) Report(now);
  }

  void Report(Clock::time_point now) {
    const Drops drops{pending, now - since};
    pending = 0;
    clean = now;
    since = now;
    if (report) report(drops);
  }

  std::function<void(const Drops&)> report;
  int outFd, errFd;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> out, err;
  std::atomic<std::uint64_t> failed{0};  // lines the sink refused
  // The writer's own.
  std::uint64_t seen = 0;     // drops found so far
  std::uint64_t pending = 0;  // drops not reported yet
  Clock::time_point clean;    // the last line that found no new drop
  Clock::time_point since;    // the start of the spell being counted
  // Flush: requests posted in order under the lock, each answered in order by the writer.
  std::mutex flushMutex;
  std::condition_variable flushed;
  std::uint64_t flushesPosted = 0;
  std::uint64_t flushesDone = 0;
};

OutputQueue::OutputQueue(Options options)
    : m_capacity(options.lines), m_impl(std::make_unique<Impl>(options, options.lines)) {
  static const bool atFork = [] { return ::pthread_atfork(nullptr, nullptr, MarkForked) == 0; }();
  (void)atFork;
}

OutputQueue::~OutputQueue() {
  (void)Flush(kExitFlush);
  m_impl->out.reset();
  m_impl->err.reset();
  m_impl->pool.reset();  // the writer ends once it has taken its end
}

void OutputQueue::Queue(Stream stream, std::string_view text) noexcept {
  if (g_forked.load(std::memory_order_relaxed)) {
    // The child of a fork that did not exec: no writer here, the line goes out at once.
    (void)WriteAll(stream == Stream::kOut ? m_impl->outFd : m_impl->errFd, text.data(), text.size());
    return;
  }
  try {
    (stream == Stream::kOut ? m_impl->out : m_impl->err)
        ->log(spdlog::level::info, spdlog::string_view_t(text.data(), text.size()));
  } catch (...) {
    // Out of memory for a long line's copy: the line is lost.
  }
}

bool OutputQueue::Flush(std::chrono::nanoseconds timeout) {
  if (g_forked.load(std::memory_order_relaxed)) return true;  // written at once
  std::unique_lock lock(m_impl->flushMutex);
  const std::uint64_t mine = ++m_impl->flushesPosted;
  // Posted under the lock, so requests reach the writer in the order of their numbers; posting never
  // waits (a full queue drops its oldest entry, perhaps an earlier request, answered by this one).
  m_impl->err->flush();
  return m_impl->flushed.wait_for(lock, timeout, [&] { return m_impl->flushesDone >= mine; });
}

std::uint64_t OutputQueue::Dropped() const {
  return m_impl->pool->overrun_counter() + m_impl->failed.load(std::memory_order_relaxed);
}

std::string DroppedLinesText(const OutputQueue::Drops& drops, std::size_t capacity) {
  return fmt::format("Standard output took no lines for a while: {} line{} dropped in the last {} (the oldest of "
                     "more than {} waiting)",
                     drops.lines, drops.lines == 1 ? "" : "s", SecondsText(drops.over), capacity);
}

OutputQueue& ProcessOutput() {
  static OutputQueue* const queue = [] {
    auto* made = new OutputQueue(OutputQueue::Options{1, 2, kQueuedLines, [](const OutputQueue::Drops& drops) {
                                                        VORN_LOG_WARN("{}", DroppedLinesText(drops, kQueuedLines));
                                                      }});
    std::atexit([] { (void)ProcessOutput().Flush(kExitFlush); });
    return made;
  }();
  return *queue;
}

}  // namespace vorn::common
