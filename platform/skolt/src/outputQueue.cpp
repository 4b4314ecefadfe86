#include "skolt/outputQueue.hpp"

#include "skolt/fatalSignal.hpp"
#include "skolt/logger.hpp"
#include "skolt/repeatingCondition.hpp"

#include <fmt/format.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::common {

namespace {

using Clock = std::chrono::steady_clock;

// Set in a child made by fork: it has no writer thread, and the queue's lock may have been held by
// the parent's writer at the fork; Queue writes the line itself.
constinit std::atomic<bool> g_forked{false};

void MarkForked() noexcept { g_forked.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, not when the first queue is made: a child whose parent
// never wrote a line makes its queue after the fork, and must not start a writer thread there (the
// sanitizers' runtimes end such a child; a lock another thread held at the fork stays taken).
const bool g_forkMarked = ::pthread_atfork(nullptr, nullptr, MarkForked) == 0;

// Writes the whole text; false when the file refuses it (closed reader, bad descriptor), with the
// errno in `error`. A file made non-blocking by another user of it is waited for.
bool WriteAll(int fd, const char* data, std::size_t size, int* error = nullptr) noexcept {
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
    if (error != nullptr) *error = n < 0 ? errno : EIO;
    return false;
  }
  return true;
}

std::int64_t MonotonicNs() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void PauseBriefly() noexcept {
  const timespec step{0, 200'000};  // 0.2 ms
  ::nanosleep(&step, nullptr);
}

constinit std::atomic<OutputQueue*> g_process{nullptr};

}  // namespace

// The ring and its writer thread.
struct OutputQueue::Impl {
  struct Line {
    Stream stream = Stream::kOut;
    std::string text;
  };

  Impl(const Options& options, std::size_t capacity)
      : report(options.report), outFd(options.outFd), errFd(options.errFd), ring(capacity) {
    for (auto& line : ring) line.text.reserve(kLineBytes);
    // In the child of a fork no writer starts: Queue writes each line itself.
    if (!g_forked.load(std::memory_order_relaxed)) writer = std::thread([this] { Run(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_one();
    if (writer.joinable()) writer.join();  // the writer ends once the ring is empty
  }

  int Fd(Stream stream) const noexcept { return stream == Stream::kOut ? outFd : errFd; }
  std::uint64_t TotalDropped() const noexcept {
    return overrun.load(std::memory_order_relaxed) + failed.load(std::memory_order_relaxed);
  }

  bool Full() const noexcept {
    return tail.load(std::memory_order_relaxed) - head.load(std::memory_order_relaxed) == ring.size();
  }

  // Under the lock: the line goes in, the oldest giving way when the ring is full. True when the
  // writer sleeps and is to be woken.
  bool QueueLocked(Stream stream, std::string_view text) {
    const std::uint64_t t = tail.load(std::memory_order_relaxed);
    if (t - head.load(std::memory_order_relaxed) == ring.size()) {
      head.store(head.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);  // the oldest gives way
      overrun.fetch_add(1, std::memory_order_relaxed);
    }
    const bool sleeping = writerSleeping;
    if (sleeping && t == head.load(std::memory_order_relaxed)) filled = Clock::now();
    Line& line = ring[t % ring.size()];
    line.stream = stream;
    line.text.assign(text.data(), text.size());
    tail.store(t + 1, std::memory_order_relaxed);
    return sleeping;
  }

  void Queue(Stream stream, std::string_view text) {
    bool sleeping;
    {
      std::lock_guard lock(mutex);
      sleeping = QueueLocked(stream, text);
    }
    if (sleeping) wake.notify_one();
  }

  // While the ring is full: waits for the writer to take a line (which makes room), until the line
  // it writes has been in its write kSinkStall and this call has waited as long; from then on, while
  // the writer holds that same line, no caller waits and the oldest lines give way.
  bool QueueWhenRoom(Stream stream, std::string_view text, const std::stop_token& stop) {
    bool sleeping;
    {
      std::unique_lock lock(mutex);
      const auto waitStart = Clock::now();
      while (Full() && !ending.load(std::memory_order_relaxed) && !stop.stop_requested()) {
        const bool writing = busy.load(std::memory_order_acquire);
        if (writing && held == stallFoundFor) break;  // the sink still holds the line it was found stalled on
        const auto until = std::max(writeStart, waitStart) + kSinkStall;
        if (writing && Clock::now() >= until) {
          stallFoundFor = held;
          break;
        }
        const auto changed = [&] {
          return !Full() || ending.load(std::memory_order_relaxed) || busy.load(std::memory_order_acquire) != writing;
        };
        ++roomWaiters;
        if (writing) {
          (void)roomChanged.wait_until(lock, stop, until, changed);
        } else {
          // Between two lines (or in its report): the writer takes the next one soon, and says so.
          (void)roomChanged.wait(lock, stop, changed);
        }
        --roomWaiters;
      }
      if (stop.stop_requested()) return false;
      sleeping = QueueLocked(stream, text);
    }
    if (sleeping) wake.notify_one();
    return true;
  }

  void Run() {
    // Signals sent to the process are for the program's own threads; a write to a closed pipe fails
    // with EPIPE instead of ending the program. A fault of this thread still ends the program with
    // its report (skolt/fatalSignal.hpp).
    const sigset_t sent = AsynchronousSignals();
    ::pthread_sigmask(SIG_BLOCK, &sent, nullptr);
    ::pthread_setname_np(::pthread_self(), "vorn-output");
    std::string text;
    text.reserve(kLineBytes);
    std::unique_lock lock(mutex);
    for (;;) {
      if (ending.load(std::memory_order_relaxed)) {
        // The process's end took the ring over: nothing more is written from here.
        while (!stop) wake.wait(lock);
        return;
      }
      if (head.load(std::memory_order_relaxed) == tail.load(std::memory_order_relaxed)) {
        if (stop) return;
        writerSleeping = true;
        wake.wait(lock);
        writerSleeping = false;
        // Nothing was dropped while the ring was empty: a spell of drops starts after its first line.
        if (head.load(std::memory_order_relaxed) != tail.load(std::memory_order_relaxed)) clean = filled;
        continue;
      }
      const std::uint64_t seq = head.load(std::memory_order_relaxed);
      Line& line = ring[seq % ring.size()];
      std::swap(text, line.text);  // the slot keeps the writer's buffer: no allocation either way
      const Stream stream = line.stream;
      head.store(seq + 1, std::memory_order_relaxed);
      held = seq;
      writeStart = Clock::now();
      busy.store(true, std::memory_order_release);
      if (roomWaiters > 0) roomChanged.notify_all();  // room for a line held back
      lock.unlock();
      int error = 0;
      const bool written = WriteAll(Fd(stream), text.data(), text.size(), &error);
      if (!written) failed.fetch_add(1, std::memory_order_relaxed);
      busy.store(false, std::memory_order_release);
      lock.lock();
      if (!written) lastError = error;
      if (auto drops = AfterLine(); drops.lines > 0 && report) {
        lock.unlock();
        report(drops);  // logs: the line goes into the ring, which has room now
        lock.lock();
      }
      // A flush that waited for this line finds its report made.
      done = seq + 1;
      if (flushWaiters > 0) flushed.notify_all();
    }
  }

  // After each line, under the lock: new drops begin a spell (dropped since the last line that found
  // none), which is reported once the sink takes lines again and the lines that waited are out (the
  // ring is empty), or a minute on while drops go on. The spell's longest write says whether the sink
  // stalled (the write that held a line while the ring overran ends within the spell). The drops to
  // report, none otherwise.
  Drops AfterLine() {
    const auto now = Clock::now();
    const std::uint64_t total = TotalDropped();
    const std::uint64_t refusedNow = failed.load(std::memory_order_relaxed);
    const bool newDrops = total != seen;
    if (newDrops) {
      if (pending == 0) {
        since = clean;
        slowest = {};
      }
      pending += total - seen;
      seen = total;
      pendingRefused += refusedNow - seenRefused;
      seenRefused = refusedNow;
    } else {
      clean = now;
    }
    if (pending == 0) return {};
    slowest = std::max(slowest, now - writeStart);
    const bool drained = head.load(std::memory_order_relaxed) == tail.load(std::memory_order_relaxed);
    if (!(drained && !newDrops) && now - since < kDropReportInterval) return {};
    const Drops drops{pending, now - since, pendingRefused, lastError, slowest >= kSinkStall};
    pending = 0;
    pendingRefused = 0;
    slowest = {};
    clean = now;
    since = now;
    return drops;
  }

  std::size_t WriteOutAtEnd(EndWrite write, void* context, std::int64_t settle) noexcept {
    // The child of a fork queues nothing (it writes its lines itself): the ring holds the parent's
    // lines, which the parent writes.
    if (g_forked.load(std::memory_order_relaxed)) return 0;
    ending.store(true, std::memory_order_relaxed);
    bool locked = false;
    while (!(locked = mutex.try_lock()) && MonotonicNs() < settle) PauseBriefly();
    // The writer takes lines under the lock: once it is ours, `busy` says whether a line is on its way.
    while (busy.load(std::memory_order_acquire) && MonotonicNs() < settle) PauseBriefly();
    const std::uint64_t t = tail.load(std::memory_order_relaxed);
    std::uint64_t seq = head.load(std::memory_order_relaxed);
    if (seq > t) seq = t;  // read unlocked: only the newest ring's worth, never past the tail
    if (t - seq > ring.size()) seq = t - ring.size();
    std::size_t handed = 0;
    for (; seq < t; ++seq) {
      const Line& line = ring[seq % ring.size()];
      if (!write(Fd(line.stream), line.text.data(), line.text.size(), context)) break;
      ++handed;
    }
    if (locked) {
      head.store(t, std::memory_order_relaxed);  // written here: no Flush waits for them
      done = t;
      mutex.unlock();
    }
    return handed;
  }

  std::function<void(const Drops&)> report;
  int outFd, errFd;
  std::vector<Line> ring;
  std::mutex mutex;                   // guards the ring, head, tail and what follows
  std::condition_variable wake;       // the writer waits for lines
  std::condition_variable flushed;    // Flush waits for the writer
  std::condition_variable_any roomChanged;  // QueueWhenRoom waits for the writer to take a line
  std::size_t roomWaiters = 0;
  std::atomic<std::uint64_t> head{0};  // the oldest line waiting (its sequence number)
  std::atomic<std::uint64_t> tail{0};  // the next line's; atomics only for the unlocked read at the end
  std::uint64_t done = 0;             // every line before it is written or dropped
  std::size_t flushWaiters = 0;
  bool writerSleeping = false;
  Clock::time_point filled;  // when the first line came into the ring the sleeping writer left empty
  bool stop = false;
  std::atomic<bool> ending{false};  // the process's end took the ring over
  std::atomic<bool> busy{false};    // the writer is writing a line it took
  std::uint64_t held = 0;                      // that line's sequence number
  Clock::time_point writeStart;                // when the writer took it
  std::uint64_t stallFoundFor = ~std::uint64_t{0};  // the line a QueueWhenRoom found the sink stalled on
  int lastError = 0;                           // the errno of the last write the sink refused
  std::atomic<std::uint64_t> overrun{0};  // lines that gave way to newer ones
  std::atomic<std::uint64_t> failed{0};   // lines the sink refused
  // The writer's own (under the lock).
  std::uint64_t seen = 0;     // drops found so far
  std::uint64_t pending = 0;  // drops not reported yet
  std::uint64_t seenRefused = 0;     // refusals found so far
  std::uint64_t pendingRefused = 0;  // of the drops not reported yet, those the sink refused
  Clock::duration slowest{0};        // the longest write of the spell so far
  Clock::time_point clean = Clock::now();  // the last line that found no new drop
  Clock::time_point since = clean;         // the start of the spell being counted
  std::thread writer;                      // last: starts once the members above are made
};

OutputQueue::OutputQueue(Options options)
    : m_capacity(options.lines > 0 ? options.lines : 1), m_impl(std::make_unique<Impl>(options, m_capacity)) {
  (void)g_forkMarked;
}

OutputQueue::~OutputQueue() {
  if (!m_impl->ending.load(std::memory_order_relaxed)) (void)Flush(kExitFlush);
}

void OutputQueue::Queue(Stream stream, std::string_view text) noexcept {
  if (g_forked.load(std::memory_order_relaxed)) {
    // The child of a fork that did not exec: no writer here, the line goes out at once.
    (void)WriteAll(m_impl->Fd(stream), text.data(), text.size());
    return;
  }
  try {
    m_impl->Queue(stream, text);
  } catch (...) {
    // Out of memory for a long line's copy: the line is lost.
  }
}

bool OutputQueue::Flush(std::chrono::nanoseconds timeout) {
  if (g_forked.load(std::memory_order_relaxed)) return true;  // written at once
  Impl& impl = *m_impl;
  std::unique_lock lock(impl.mutex);
  const std::uint64_t target = impl.tail.load(std::memory_order_relaxed);
  ++impl.flushWaiters;
  const bool done = impl.flushed.wait_for(lock, timeout, [&] { return impl.done >= target; });
  --impl.flushWaiters;
  return done;
}

bool OutputQueue::QueueWhenRoom(Stream stream, std::string_view text, std::stop_token stop) noexcept {
  if (g_forked.load(std::memory_order_relaxed)) {
    (void)WriteAll(m_impl->Fd(stream), text.data(), text.size());
    return true;
  }
  try {
    return m_impl->QueueWhenRoom(stream, text, stop);
  } catch (...) {
    return true;  // out of memory for a long line's copy: the line is lost, as in Queue
  }
}

std::uint64_t OutputQueue::Dropped() const { return m_impl->TotalDropped(); }

std::uint64_t OutputQueue::Refused() const { return m_impl->failed.load(std::memory_order_relaxed); }

std::size_t OutputQueue::WriteOutAtEnd(EndWrite write, void* context, std::int64_t settle) noexcept {
  return m_impl->WriteOutAtEnd(write, context, settle);
}

std::string DroppedLinesText(const OutputQueue::Drops& drops, std::size_t capacity) {
  const std::uint64_t refused = std::min(drops.refused, drops.lines);
  const std::uint64_t overrun = drops.lines - refused;
  const std::string why = drops.error != 0 ? std::strerror(drops.error) : "a write failed";
  if (overrun == 0) {
    return fmt::format("Standard output refused {} line{} in the last {} ({})", refused, refused == 1 ? "" : "s",
                       SecondsText(drops.over), why);
  }
  std::string text = fmt::format("{}: {} line{} dropped in the last {} (the oldest of more than {} waiting)",
                                 drops.stalled ? "Standard output took no lines for a while"
                                               : "Lines came faster than standard output took them",
                                 overrun, overrun == 1 ? "" : "s", SecondsText(drops.over), capacity);
  if (refused > 0) text += fmt::format("; it refused {} more ({})", refused, why);
  return text;
}

OutputQueue& ProcessOutput() {
  static OutputQueue* const queue = [] {
    auto* made = new OutputQueue(OutputQueue::Options{1, 2, kQueuedLines, [](const OutputQueue::Drops& drops) {
                                                        VORN_LOG_WARN("{}", DroppedLinesText(drops, kQueuedLines));
                                                      }});
    g_process.store(made, std::memory_order_release);
    std::atexit([] { (void)ProcessOutput().Flush(kExitFlush); });
    return made;
  }();
  return *queue;
}

OutputQueue* ProcessOutputIfMade() noexcept { return g_process.load(std::memory_order_acquire); }

namespace {

// A standard stream's buffer that queues each whole line on the process's queue (a flush, which
// std::cerr makes after each output, queues nothing: a line is one entry, in one piece); what is
// pending at the program's end goes as it is. Unbuffered: each write comes here, under the buffer's
// lock.
class QueuedStreamBuffer final : public std::streambuf {
 public:
  explicit QueuedStreamBuffer(OutputQueue::Stream stream) : m_stream(stream) {}

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    Put(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    Put(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override { return 0; }

 public:
  // The start of a line still pending, at the program's end.
  void Drain() {
    std::lock_guard lock(m_mutex);
    if (m_pending.empty()) return;
    ProcessOutput().Queue(m_stream, m_pending);
    m_pending.clear();
  }

 private:
  void Put(const char* s, std::size_t n) {
    if (g_forked.load(std::memory_order_relaxed)) {
      // The child of a fork: the lock may have been held at the fork; the text goes out at once.
      ProcessOutput().Queue(m_stream, std::string_view(s, n));
      return;
    }
    std::lock_guard lock(m_mutex);
    m_pending.append(s, n);
    const auto end = m_pending.rfind('\n');
    if (end == std::string::npos) return;
    ProcessOutput().Queue(m_stream, std::string_view(m_pending).substr(0, end + 1));
    m_pending.erase(0, end + 1);
  }

  OutputQueue::Stream m_stream;
  std::mutex m_mutex;
  std::string m_pending;  // the start of a line
};

}  // namespace

void QueueStandardStreams() {
  static const bool done = [] {
    (void)ProcessOutput();
    // Never destroyed: the streams write through them until the process's last static destructor.
    auto* out = new QueuedStreamBuffer(OutputQueue::Stream::kOut);
    auto* err = new QueuedStreamBuffer(OutputQueue::Stream::kErr);
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    std::cout.rdbuf(out);
    std::cerr.rdbuf(err);
    std::clog.rdbuf(err);
    static QueuedStreamBuffer* const buffers[] = {out, err};
    // Registered after ProcessOutput's flush, so it runs before it.
    std::atexit([] {
      for (auto* buffer : buffers) buffer->Drain();
    });
    return true;
  }();
  (void)done;
}

}  // namespace vorn::common
