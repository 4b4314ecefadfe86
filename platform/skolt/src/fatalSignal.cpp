#include "skolt/fatalSignal.hpp"

#include "skolt/outputQueue.hpp"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorn::common {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::int64_t kReportNs = kFatalReportTime.count() * kNsPerMs;
// How long the lines' hand-over waits for the queue's lock and for the line its writer is writing:
// a sink that takes lines gives them at once; one that takes nothing leaves the rest of the second.
constexpr std::int64_t kSettleNs = 250 * kNsPerMs;
constexpr int kMaxFrames = 64;

std::int64_t MonotonicNs() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

pid_t ThreadId() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The report's state: one report a process, by the thread that claimed it.
constinit std::atomic<pid_t> g_reporter{0};
constinit std::atomic<bool> g_finished{false};
constinit std::atomic<std::int64_t> g_deadline{0};

// The descriptors made non-blocking for the report, and their flags before.
struct Descriptor {
  int fd = -1;
  int flags = 0;
  bool changed = false;
};
constinit Descriptor g_descriptors[4]{};
constinit int g_descriptorCount = 0;

// Claims the report for this thread; false when one is made (or was) by another thread, which is then
// waited for (the signal of that report ends the process), or when this thread re-enters.
bool Claim() noexcept {
  const pid_t self = ThreadId();
  pid_t expected = 0;
  if (g_reporter.compare_exchange_strong(expected, self)) {
    g_deadline.store(MonotonicNs() + kReportNs, std::memory_order_release);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);  // a reader that has gone costs the lines, not the exit status
    return true;
  }
  if (expected == self) return false;
  const std::int64_t deadline = g_deadline.load(std::memory_order_acquire);
  const std::int64_t until = (deadline != 0 ? deadline : MonotonicNs() + kReportNs) + kReportNs;
  const timespec step{0, 1'000'000};
  while (!g_finished.load(std::memory_order_acquire) && MonotonicNs() < until) ::nanosleep(&step, nullptr);
  return false;
}

void MakeNonBlocking(int fd) noexcept {
  for (int i = 0; i < g_descriptorCount; ++i) {
    if (g_descriptors[i].fd == fd) return;
  }
  if (g_descriptorCount == static_cast<int>(std::size(g_descriptors))) return;
  Descriptor& d = g_descriptors[g_descriptorCount++];
  d.fd = fd;
  d.flags = ::fcntl(fd, F_GETFL);
  if (d.flags >= 0 && (d.flags & O_NONBLOCK) == 0) d.changed = ::fcntl(fd, F_SETFL, d.flags | O_NONBLOCK) == 0;
}

// In the reverse order: a description that two descriptors share (1 and 2 on one pipe) was changed
// through the first and gets its flags back through it.
void RestoreDescriptors() noexcept {
  for (int i = g_descriptorCount - 1; i >= 0; --i) {
    if (g_descriptors[i].changed) ::fcntl(g_descriptors[i].fd, F_SETFL, g_descriptors[i].flags);
  }
  g_descriptorCount = 0;
}

// Writes what it can until the report's deadline; false when the rest is lost.
bool BoundedWrite(int fd, const char* data, std::size_t size) noexcept {
  MakeNonBlocking(fd);
  const std::int64_t deadline = g_deadline.load(std::memory_order_relaxed);
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const std::int64_t left = deadline - MonotonicNs();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>((left + kNsPerMs - 1) / kNsPerMs));
      continue;
    }
    return false;
  }
  return true;
}

bool WriteQueuedLine(int fd, const char* data, std::size_t size, void*) noexcept {
  return BoundedWrite(fd, data, size);
}

void WriteQueuedLinesNow() noexcept {
  OutputQueue* queue = ProcessOutputIfMade();
  if (queue == nullptr) return;
  const std::int64_t deadline = g_deadline.load(std::memory_order_relaxed);
  (void)queue->WriteOutAtEnd(&WriteQueuedLine, nullptr, std::min(deadline, MonotonicNs() + kSettleNs));
}

// A line of text in a buffer of its own, cut at its size.
class Text {
 public:
  Text& Add(const char* s) noexcept {
    while (*s != '\0' && m_size < sizeof(m_data)) m_data[m_size++] = *s++;
    return *this;
  }
  Text& Dec(std::uint64_t value) noexcept {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0 && m_size < sizeof(m_data)) m_data[m_size++] = digits[--n];
    return *this;
  }
  Text& Hex(std::uint64_t value, int width = 1) noexcept {
    Add("0x");
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    while (n < width && n < 16) digits[n++] = '0';
    while (n > 0 && m_size < sizeof(m_data)) m_data[m_size++] = digits[--n];
    return *this;
  }
  // Right-aligned in `width` places.
  Text& Dec(std::uint64_t value, int width) noexcept {
    int digits = 1;
    for (std::uint64_t v = value; v >= 10; v /= 10) ++digits;
    for (; digits < width; ++digits) Add(" ");
    return Dec(value);
  }
  void WriteTo(int fd) noexcept { (void)BoundedWrite(fd, m_data, m_size); }

 private:
  char m_data[512];
  std::size_t m_size = 0;
};

const char* SignalName(int signal) noexcept {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// A fault of this thread's own access (the kernel's), as opposed to a signal sent (kill, raise, abort).
bool IsFault(int signal, const siginfo_t* info) noexcept {
  return info != nullptr && info->si_code > 0 && signal != SIGABRT;
}

void WriteSignalLine(int signal, const siginfo_t* info) noexcept {
  char name[17] = {};
  (void)::prctl(PR_GET_NAME, name, 0, 0, 0);
  Text line;
  line.Add("Fatal signal: ").Add(SignalName(signal)).Add(" (").Dec(static_cast<std::uint64_t>(signal)).Add(")");
  if (IsFault(signal, info)) line.Add(" at address ").Hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  line.Add(" in thread ").Dec(static_cast<std::uint64_t>(ThreadId())).Add(" (").Add(name).Add(")\n");
  line.WriteTo(2);
}

// The frames and where each lies: the file mapped there and the offset in that file.
struct Frame {
  std::uintptr_t address = 0;
  std::uintptr_t offset = 0;
  char file[200] = {};
};
Frame g_frames[kMaxFrames];

std::uintptr_t ParseHex(const char*& p, const char* end) noexcept {
  std::uintptr_t value = 0;
  for (; p < end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') value = value * 16 + static_cast<std::uintptr_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value = value * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
    else break;
  }
  return value;
}

void SkipField(const char*& p, const char* end) noexcept {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
}

// One line of /proc/self/maps: "start-end perms offset dev inode   path".
void Locate(const char* p, const char* end, int frames) noexcept {
  const std::uintptr_t start = ParseHex(p, end);
  if (p >= end || *p != '-') return;
  ++p;
  const std::uintptr_t stop = ParseHex(p, end);
  SkipField(p, end);  // to perms
  SkipField(p, end);  // to offset
  const std::uintptr_t offset = ParseHex(p, end);
  SkipField(p, end);  // to dev
  SkipField(p, end);  // to inode
  SkipField(p, end);  // to the path
  if (p >= end) return;
  for (int i = 0; i < frames; ++i) {
    Frame& f = g_frames[i];
    if (f.file[0] != '\0' || f.address < start || f.address >= stop) continue;
    f.offset = f.address - start + offset;
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(end - p), sizeof(f.file) - 1);
    std::memcpy(f.file, p, n);
    f.file[n] = '\0';
  }
}

void LocateFrames(int frames) noexcept {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  static char chunk[4096];
  static char line[512];
  std::size_t length = 0;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        Locate(line, line + length, frames);
        length = 0;
      } else if (length < sizeof(line)) {
        line[length++] = chunk[i];
      }
    }
  }
  ::close(fd);
}

// The program counter where the signal struck, from the signal's context.
std::uintptr_t InterruptedAt(const void* context) noexcept {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// The frames and the places they lie, then their lines: "Backtrace:" and one a frame.
void WriteFrames(void* const* raw, int frames) noexcept {
  for (int i = 0; i < frames; ++i) {
    g_frames[i] = Frame{};
    g_frames[i].address = reinterpret_cast<std::uintptr_t>(raw[i]);
  }
  LocateFrames(frames);
  Text head;
  head.Add("Backtrace:\n").WriteTo(2);
  for (int i = 0; i < frames; ++i) {
    Text line;
    line.Dec(static_cast<std::uint64_t>(i), 2).Add("# ").Hex(g_frames[i].address, 16);
    if (g_frames[i].file[0] != '\0') line.Add(" in ").Add(g_frames[i].file).Add("+").Hex(g_frames[i].offset);
    line.Add("\n").WriteTo(2);
  }
}

void WriteBacktrace(const void* context) noexcept {
  void* raw[kMaxFrames];
  const int frames = ::backtrace(raw, kMaxFrames);
  // The handler's own frames and the kernel's return path come first: start at the interrupted one.
  const std::uintptr_t pc = InterruptedAt(context);
  int first = 0;
  for (int i = 0; i < frames; ++i) {
    if (reinterpret_cast<std::uintptr_t>(raw[i]) == pc) {
      first = i;
      break;
    }
  }
  WriteFrames(raw + first, frames - first);
}

void Finish() noexcept {
  RestoreDescriptors();
  g_finished.store(true, std::memory_order_release);
}

// The signal's default action: a fault runs again under it when the handler returns; a signal sent
// is raised again (blocked until the handler returns, then delivered).
void TakeDefaultAction(int signal, const siginfo_t* info) noexcept {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  if (!IsFault(signal, info)) ::raise(signal);
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (Claim()) {
    WriteQueuedLinesNow();
    WriteSignalLine(signal, info);
    WriteBacktrace(context);
    Finish();
  }
  TakeDefaultAction(signal, info);
  errno = savedErrno;
}

void GiveAlternateStack() {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
  const long least = ::sysconf(_SC_SIGSTKSZ);
  const std::size_t size = std::max<std::size_t>(64 * 1024, least > 0 ? static_cast<std::size_t>(least) : 0);
  void* memory = std::malloc(size);  // for the whole process: never freed
  if (memory == nullptr) return;
  stack_t alternate{};
  alternate.ss_sp = memory;
  alternate.ss_size = size;
  if (::sigaltstack(&alternate, nullptr) != 0) std::free(memory);
}

// The frames of a FatalReport's backtrace (the terminate handler's, a failed check's), kept for their
// names.
void* g_reportFrames[kMaxFrames];

}  // namespace

sigset_t AsynchronousSignals() noexcept {
  sigset_t signals;
  ::sigfillset(&signals);
  for (const int own : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) ::sigdelset(&signals, own);
  return signals;
}

bool InstallFatalSignalHandlers() {
  static const bool all = [] {
    void* warm[4];
    (void)::backtrace(warm, 4);  // loads the unwinder now, not in the handler
    GiveAlternateStack();
    bool every = true;
    for (const int signal : kFatalSignals) {
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) != 0) {
        every = false;
        continue;
      }
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) {
        every = false;  // a handler of its own (a sanitizer's) keeps the signal
        continue;
      }
      struct sigaction ours {};
      ours.sa_sigaction = OnFatalSignal;
      sigemptyset(&ours.sa_mask);
      ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
      if (::sigaction(signal, &ours, nullptr) != 0) every = false;
    }
    return every;
  }();
  return all;
}

FatalReport::FatalReport() noexcept : m_claimed(Claim()) {}

FatalReport::~FatalReport() {
  if (m_claimed) Finish();
}

void FatalReport::WriteQueuedLines() noexcept {
  if (m_claimed) WriteQueuedLinesNow();
}

void FatalReport::Write(std::string_view text) noexcept {
  if (m_claimed) (void)BoundedWrite(2, text.data(), text.size());
}

// Not inlined: its own frame is the first that backtrace() gives, and the one left out.
__attribute__((noinline)) std::span<void* const> FatalReport::WriteBacktrace() noexcept {
  if (!m_claimed) return {};
  int frames = ::backtrace(g_reportFrames, kMaxFrames);
  if (frames > 0) {
    --frames;
    std::memmove(g_reportFrames, g_reportFrames + 1, static_cast<std::size_t>(frames) * sizeof(void*));
  }
  WriteFrames(g_reportFrames, frames);
  return {g_reportFrames, static_cast<std::size_t>(frames)};
}

std::chrono::nanoseconds FatalReport::TimeLeft() const noexcept {
  if (!m_claimed) return std::chrono::nanoseconds{0};
  const std::int64_t left = g_deadline.load(std::memory_order_relaxed) - MonotonicNs();
  return std::chrono::nanoseconds{std::max<std::int64_t>(0, left)};
}

}  // namespace vorn::common
