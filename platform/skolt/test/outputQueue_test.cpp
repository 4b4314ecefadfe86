// The output queue (skolt/outputQueue.hpp) and the console appender on it: lines go out whole and in
// order; a caller never waits on a sink that takes nothing; the lines dropped meanwhile are counted
// and reported once, when the sink has taken the lines that waited, with their cause (a sink that
// took nothing, lines faster than a sink that takes them, a sink that refuses them); a caller that
// holds its lines back waits for room while the sink takes lines, and no longer once it stalls; at
// the end the lines still queued are handed over and the writer takes no more; a child of fork writes
// its lines itself and hands over none of its parent's at its end; the writer blocks the signals
// sent, not a fault's; the standard streams write through the queue, line by line; log properties
// that name log4cplus's console appender get the queued one.
#include "skolt/logger.hpp"
#include "skolt/outputQueue.hpp"
#include "skolt/queuedConsoleAppender.hpp"
#include "skolt/repeatingCondition.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/threadState.hpp"

#include <log4cplus/consoleappender.h>
#include <log4cplus/helpers/loglog.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_outputQueue_test {
namespace {

using namespace std::chrono_literals;
using vorn::common::OutputQueue;

// A pipe of one page whose read end the test reads when it chooses.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    m_read = fds[0];
    m_write = fds[1];
    (void)::fcntl(m_write, F_SETPIPE_SZ, 4096);
    ::fcntl(m_read, F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    if (m_read >= 0) ::close(m_read);
    ::close(m_write);
  }
  int WriteEnd() const { return m_write; }
  // Fills the page with one line of '#'; false when it did not take it whole.
  bool Fill() { return ::write(m_write, (std::string(4095, '#') + "\n").data(), 4096) == 4096; }
  void CloseReadEnd() {
    ::close(m_read);
    m_read = -1;
  }
  // What the pipe holds now.
  std::string Read() {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(m_read, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  // Reads until the text ends with `tail` or the time is up.
  std::string ReadUntil(const std::string& tail, std::chrono::milliseconds timeout) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      text += Read();
      if (text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0) break;
      pollfd p{m_read, POLLIN, 0};
      (void)::poll(&p, 1, 10);
    }
    return text;
  }

 private:
  int m_read = -1, m_write = -1;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A queue whose writer thread the test knows (the newest of the name "vorn-output").
struct WatchedQueue {
  explicit WatchedQueue(OutputQueue::Options options) {
    const auto before = vorn::testing::ThreadIds("vorn-output");
    queue = std::make_unique<OutputQueue>(std::move(options));
    const bool named = vorn::testing::WaitFor(
        [&] { return (writer = vorn::testing::NewThreadId(before, vorn::testing::ThreadIds("vorn-output"))) > 0; }, 10s);
    if (!named) ADD_FAILURE() << "no new writer thread named vorn-output within 10 s";
  }
  // Waits until the writer is blocked in its write (a sink that takes nothing); false after 10 s.
  bool WaitWriterBlocked() const {
    return vorn::testing::WaitFor([&] { return vorn::testing::SystemCallOf(writer) == SYS_write; }, 10s);
  }
  std::unique_ptr<OutputQueue> queue;
  pid_t writer = -1;
};

TEST(OutputQueue, WritesWholeLinesInOrderEachOnItsStream) {
  Pipe out, err;
  OutputQueue queue({out.WriteEnd(), err.WriteEnd(), 64, {}});
  std::string wantOut, wantErr;
  for (int i = 0; i < 40; ++i) {  // 40 lines of each, under a page in all
    const std::string line = fmt::format("line {}\n", i);
    queue.Queue(i % 2 == 0 ? OutputQueue::Stream::kOut : OutputQueue::Stream::kErr, line);
    (i % 2 == 0 ? wantOut : wantErr) += line;
  }
  ASSERT_TRUE(queue.Flush(5s)) << "the writer did not write 40 lines within 5 s";
  EXPECT_EQ(out.Read(), wantOut);
  EXPECT_EQ(err.Read(), wantErr);
  EXPECT_EQ(queue.Dropped(), 0u);
}

TEST(OutputQueue, ACallerNeverWaitsOnASinkThatTakesNothingAndTheDropsAreSaidOnceItTakesLinesAgain) {
  Pipe out, err;
  // The page is full and nobody reads: the writer blocks on its first line.
  ASSERT_TRUE(out.Fill());
  std::mutex mutex;
  std::vector<OutputQueue::Drops> reports;
  constexpr std::size_t kCapacity = 16;
  const auto start = std::chrono::steady_clock::now();
  WatchedQueue watched({out.WriteEnd(), err.WriteEnd(), kCapacity, [&](const OutputQueue::Drops& d) {
                          std::lock_guard lock(mutex);
                          reports.push_back(d);
                        }});
  OutputQueue& queue = *watched.queue;
  queue.Queue(OutputQueue::Stream::kOut, "line -0001\n");
  ASSERT_TRUE(watched.WaitWriterBlocked()) << "the writer is not blocked in its write after 10 s";
  const auto blocked = std::chrono::steady_clock::now();
  // Far more than the queue holds, from another thread: it must end though nothing reads.
  constexpr int kLines = 2000;
  std::atomic<int> queued{0};
  std::thread caller([&] {
    for (int i = 0; i < kLines; ++i) {
      queue.Queue(OutputQueue::Stream::kOut, fmt::format("line {:05}\n", i));
      queued = i + 1;
    }
  });
  const auto waitUntil = std::chrono::steady_clock::now() + 10s;
  while (queued < kLines && std::chrono::steady_clock::now() < waitUntil) std::this_thread::sleep_for(1ms);
  const int queuedInTime = queued;
  std::string written;
  if (queuedInTime < kLines) written += out.ReadUntil(fmt::format("line {:05}\n", kLines - 1), 30s);  // let it end
  caller.join();
  const auto callerDone = std::chrono::steady_clock::now();
  ASSERT_EQ(queuedInTime, kLines) << "the caller queued " << queuedInTime << " of " << kLines
                                  << " lines in 10 s while the sink took nothing";

  EXPECT_FALSE(queue.Flush(100ms)) << "a flush waits a bounded time for a sink that takes nothing";
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(reports.empty()) << "reported while the sink still took nothing";
  }
  // The sink holds the writer's line kSinkStall at least: what is tested is a sink that took nothing
  // for a while, not a burst.
  std::this_thread::sleep_until(blocked + vorn::common::kSinkStall);

  // The sink takes lines again: the line the writer held, then the newest the queue held (the
  // oldest waiting gave way). The drops are said once.
  const auto resumed = std::chrono::steady_clock::now();
  written += out.ReadUntil(fmt::format("line {:05}\n", kLines - 1), 5s);
  ASSERT_TRUE(queue.Flush(5s));
  std::vector<std::string> lines;
  for (const auto& line : Lines(written)) {
    if (line.rfind("line ", 0) == 0 && line != "line -0001") lines.push_back(line);
  }
  ASSERT_EQ(written.substr(4096, 11), "line -0001\n") << "the line the writer held comes first";
  // The newest lines the queue held, one after the other up to the last; none twice, none out of
  // order.
  ASSERT_FALSE(lines.empty());
  ASSERT_LE(lines.size(), kCapacity) << written.substr(4096);
  std::vector<int> numbers;
  for (const auto& line : lines) numbers.push_back(std::stoi(line.substr(5)));
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) &&
              std::adjacent_find(numbers.begin(), numbers.end()) == numbers.end())
      << written.substr(4096);
  std::size_t newest = 1;
  while (newest < numbers.size() && numbers[numbers.size() - newest - 1] == numbers.back() - static_cast<int>(newest)) {
    ++newest;
  }
  EXPECT_EQ(numbers.back(), kLines - 1);
  EXPECT_EQ(newest, kCapacity) << written.substr(4096);
  EXPECT_EQ(newest, numbers.size()) << written.substr(4096);
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1u) << "one report once the sink takes lines";
  EXPECT_EQ(reports[0].lines, kLines - lines.size());
  EXPECT_EQ(queue.Dropped(), reports[0].lines);
  EXPECT_EQ(reports[0].refused, 0u);
  EXPECT_TRUE(reports[0].stalled) << "the sink held a line more than kSinkStall";
  EXPECT_GE(reports[0].over, resumed - callerDone) << "the drops happened before the sink took lines again";
  EXPECT_LE(reports[0].over, std::chrono::steady_clock::now() - start);
  EXPECT_EQ(vorn::common::DroppedLinesText(reports[0], kCapacity),
            fmt::format("Standard output took no lines for a while: {} lines dropped in the last {} (the oldest "
                        "of more than 16 waiting)",
                        reports[0].lines, vorn::common::SecondsText(reports[0].over)));
}

TEST(OutputQueue, ASpellOfDropsIsReportedOnceWhenTheLinesThatWaitedAreOut) {
  Pipe out, err;
  ASSERT_TRUE(out.Fill());  // the writer blocks on its first line
  constexpr std::size_t kCapacity = 16;
  std::mutex mutex;
  std::vector<OutputQueue::Drops> reports;
  OutputQueue* self = nullptr;
  // As in a program: the report is a line of the same output, and other threads' lines come with it
  // (half a queue's worth: before the lines that waited are out, they would push some of them out).
  OutputQueue queue({out.WriteEnd(), err.WriteEnd(), kCapacity, [&](const OutputQueue::Drops& d) {
                       {
                         std::lock_guard lock(mutex);
                         reports.push_back(d);
                       }
                       for (std::size_t i = 0; i < kCapacity / 2; ++i) {
                         self->Queue(OutputQueue::Stream::kOut, "another thread's line\n");
                       }
                       self->Queue(OutputQueue::Stream::kOut, vorn::common::DroppedLinesText(d, kCapacity) + "\n");
                     }});
  self = &queue;
  // The spell began by the time a drop was first seen, and goes on until the sink takes lines again
  // (the reads below, after `resumed`).
  std::optional<std::chrono::steady_clock::time_point> dropSeen;
  for (int i = 0; i < 200; ++i) {
    queue.Queue(OutputQueue::Stream::kOut, fmt::format("line {:05}\n", i));
    if (!dropSeen && queue.Dropped() > 0) dropSeen = std::chrono::steady_clock::now();
  }
  ASSERT_TRUE(dropSeen.has_value());
  const auto resumed = std::chrono::steady_clock::now();
  std::string written = out.ReadUntil("(the oldest of more than 16 waiting)\n", 5s);
  // Every report so far is made once this line is out: the writer reports before it takes a line on.
  queue.Queue(OutputQueue::Stream::kOut, "end\n");
  written += out.ReadUntil("end\n", 5s);
  ASSERT_TRUE(queue.Flush(5s));
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1u) << "the spell reported more than once:\n" << written.substr(4096);
  EXPECT_EQ(reports[0].lines, queue.Dropped());
  EXPECT_GE(reports[0].over, resumed - *dropSeen) << "the spell ended before the sink took lines again";
  // The report follows the last line that waited.
  EXPECT_LT(written.find("line 00199\n"), written.find("Standard output took no lines")) << written.substr(4096);
}

// A sink that takes every line (a file) but more slowly than a burst comes: the lines dropped are
// said as lines that came faster than it took them, not as a sink that took nothing.
TEST(OutputQueue, LinesThatComeFasterThanASinkThatTakesThemAreSaidSo) {
  vorn::testing::TempDir dir;
  const auto path = dir.Path() / "out";
  const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  std::mutex mutex;
  std::vector<OutputQueue::Drops> reports;
  constexpr std::size_t kCapacity = 4;
  constexpr int kLines = 20000;
  {
    OutputQueue queue({file, file, kCapacity, [&](const OutputQueue::Drops& d) {
                         std::lock_guard lock(mutex);
                         reports.push_back(d);
                       }});
    for (int i = 0; i < kLines; ++i) queue.Queue(OutputQueue::Stream::kOut, fmt::format("line {:05}\n", i));
    ASSERT_TRUE(queue.Flush(10s)) << "a file did not take the lines within 10 s";
    ASSERT_GT(queue.Dropped(), 0u) << "the writer kept up with " << kLines << " lines queued at once: nothing shown";
    ASSERT_TRUE(vorn::testing::WaitFor(
        [&] {
          std::lock_guard lock(mutex);
          std::uint64_t said = 0;
          for (const auto& d : reports) said += d.lines;
          return said == queue.Dropped();
        },
        10s))
        << "not every drop was said within 10 s";
  }
  ::close(file);
  std::lock_guard lock(mutex);
  std::uint64_t dropped = 0;
  for (const auto& d : reports) {
    dropped += d.lines;
    EXPECT_FALSE(d.stalled) << "no line was held " << vorn::common::SecondsText(vorn::common::kSinkStall);
    EXPECT_EQ(d.refused, 0u);
    EXPECT_EQ(vorn::common::DroppedLinesText(d, kCapacity),
              fmt::format("Lines came faster than standard output took them: {} line{} dropped in the last {} (the "
                          "oldest of more than 4 waiting)",
                          d.lines, d.lines == 1 ? "" : "s", vorn::common::SecondsText(d.over)));
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(Lines(text.str()).size() + dropped, static_cast<std::size_t>(kLines)) << "every line written or dropped";
}

// A caller that holds its lines back (QueueWhenRoom) waits for room while the sink takes lines, so
// that nothing is dropped however far it runs ahead of the writer.
TEST(OutputQueue, AHeldBackLineWaitsForRoomWhileTheSinkTakesLines) {
  Pipe out, err;
  OutputQueue queue({out.WriteEnd(), err.WriteEnd(), 4, {}});
  constexpr int kLines = 3000;  // 33 KB through a pipe of a page and a queue of 4 lines
  std::thread caller([&] {
    for (int i = 0; i < kLines; ++i) {
      (void)queue.QueueWhenRoom(OutputQueue::Stream::kOut, fmt::format("line {:05}\n", i), {});
    }
  });
  const std::string written = out.ReadUntil(fmt::format("line {:05}\n", kLines - 1), 30s);
  caller.join();
  ASSERT_TRUE(queue.Flush(5s));
  const auto lines = Lines(written);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kLines)) << "lines lost while the sink took every line";
  for (int i = 0; i < kLines; ++i) ASSERT_EQ(lines[i], fmt::format("line {:05}", i));
  EXPECT_EQ(queue.Dropped(), 0u);
}

// Once the sink has held one line kSinkStall, a caller that holds its lines back waits no more: the
// oldest give way as in Queue, the drops are said as the sink's stall, and what is queued stays the
// ring's lines. A call whose stop was requested queues nothing.
TEST(OutputQueue, AHeldBackLineWaitsNoLongerOnceTheSinkHasHeldALineForTheStall) {
  Pipe out, err;
  ASSERT_TRUE(out.Fill());  // the writer blocks on its first line
  std::mutex mutex;
  std::vector<OutputQueue::Drops> reports;
  constexpr std::size_t kCapacity = 4;
  OutputQueue queue({out.WriteEnd(), err.WriteEnd(), kCapacity, [&](const OutputQueue::Drops& d) {
                       std::lock_guard lock(mutex);
                       reports.push_back(d);
                     }});
  constexpr int kLines = 1000;
  std::atomic<int> queued{0};
  std::thread caller([&] {
    for (int i = 0; i < kLines; ++i) {
      (void)queue.QueueWhenRoom(OutputQueue::Stream::kOut, fmt::format("line {:05}\n", i), {});
      queued = i + 1;
    }
  });
  const bool ended = vorn::testing::WaitFor([&] { return queued == kLines; }, 20s);
  std::string written;
  if (!ended) written += out.ReadUntil(fmt::format("line {:05}\n", kLines - 1), 30s);  // let it end
  caller.join();
  ASSERT_TRUE(ended) << "the caller queued " << queued << " of " << kLines << " lines in 20 s: it waited on a sink "
                     << "that took nothing";
  EXPECT_EQ(queue.Dropped(), kLines - kCapacity - 1) << "the line the writer holds and the ring's are kept";
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(queue.QueueWhenRoom(OutputQueue::Stream::kOut, "not queued\n", stopped.get_token()));
  EXPECT_EQ(queue.Dropped(), kLines - kCapacity - 1) << "a call whose stop was requested made a line give way";

  written += out.ReadUntil(fmt::format("line {:05}\n", kLines - 1), 5s);
  ASSERT_TRUE(queue.Flush(5s));
  EXPECT_EQ(written.substr(4096), "line 00000\nline 00996\nline 00997\nline 00998\nline 00999\n");
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].stalled);
  EXPECT_EQ(vorn::common::DroppedLinesText(reports[0], kCapacity),
            fmt::format("Standard output took no lines for a while: 995 lines dropped in the last {} (the oldest of "
                        "more than 4 waiting)",
                        vorn::common::SecondsText(reports[0].over)));
}

TEST(OutputQueue, TheDropLineNamesTheCause) {
  using vorn::common::DroppedLinesText;
  struct Case {
    OutputQueue::Drops drops;
    std::string text;
  };
  const Case cases[] = {
      {{12, 58s, 0, 0, true},
       "Standard output took no lines for a while: 12 lines dropped in the last 58 s (the oldest of more than 256 "
       "waiting)"},
      {{1, 3s, 0, 0, false},
       "Lines came faster than standard output took them: 1 line dropped in the last 3.0 s (the oldest of more than "
       "256 waiting)"},
      {{3, 2s, 3, EPIPE, false}, "Standard output refused 3 lines in the last 2.0 s (Broken pipe)"},
      {{1, 2s, 1, EBADF, true}, "Standard output refused 1 line in the last 2.0 s (Bad file descriptor)"},
      {{15, 58s, 3, EPIPE, true},
       "Standard output took no lines for a while: 12 lines dropped in the last 58 s (the oldest of more than 256 "
       "waiting); it refused 3 more (Broken pipe)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DroppedLinesText(c.drops, 256), c.text);
}

TEST(OutputQueue, AtTheEndTheLinesStillQueuedAreHandedOverAndTheWriterTakesNoMore) {
  Pipe out, err;
  ASSERT_TRUE(out.Fill());  // the writer blocks on its first line
  OutputQueue queue({out.WriteEnd(), err.WriteEnd(), 16, {}});
  for (int i = 0; i < 10; ++i) {
    queue.Queue(i % 2 == 0 ? OutputQueue::Stream::kOut : OutputQueue::Stream::kErr, fmt::format("line {}\n", i));
  }
  struct Handed {
    std::vector<std::pair<int, std::string>> lines;
  } handed;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t settle = now.tv_sec * 1'000'000'000LL + now.tv_nsec + 100'000'000;
  const auto count = queue.WriteOutAtEnd(
      [](int fd, const char* data, std::size_t size, void* context) noexcept {
        static_cast<Handed*>(context)->lines.emplace_back(fd, std::string(data, size));
        return true;
      },
      &handed, settle);
  // The writer holds line 0 (or, on a slow host, has not taken it yet); every other line is handed over.
  ASSERT_TRUE(count == 9 || count == 10) << count;
  ASSERT_EQ(handed.lines.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    const int n = static_cast<int>(i + 10 - count);
    EXPECT_EQ(handed.lines[i].first, n % 2 == 0 ? out.WriteEnd() : err.WriteEnd()) << "each on its own stream";
    EXPECT_EQ(handed.lines[i].second, fmt::format("line {}\n", n));
  }
  // The writer ends its line and takes no other: not those handed over, not one queued after.
  queue.Queue(OutputQueue::Stream::kOut, "after the end\n");
  const std::string held = count == 9 ? "line 0\n" : "";
  std::string written = out.ReadUntil(std::string(4095, '#') + "\n" + held, 5s);
  EXPECT_FALSE(queue.Flush(100ms));
  written += out.Read();
  EXPECT_EQ(written.substr(4096), held);
  EXPECT_EQ(err.Read(), "");
}

// Said once a line goes out again (here on standard error, whose reader is there).
TEST(OutputQueue, ALineTheSinkRefusesIsCountedAsDroppedAndSaidAsRefused) {
  Pipe out, err;
  out.CloseReadEnd();  // a reader that has gone: EPIPE, and the program goes on
  std::mutex mutex;
  std::vector<OutputQueue::Drops> reports;
  OutputQueue queue({out.WriteEnd(), err.WriteEnd(), 16, [&](const OutputQueue::Drops& d) {
                       std::lock_guard lock(mutex);
                       reports.push_back(d);
                     }});
  for (int i = 0; i < 3; ++i) queue.Queue(OutputQueue::Stream::kOut, "nobody reads this\n");
  queue.Queue(OutputQueue::Stream::kErr, "read\n");
  ASSERT_TRUE(queue.Flush(5s));
  EXPECT_EQ(queue.Dropped(), 3u);
  EXPECT_EQ(queue.Refused(), 3u);
  EXPECT_EQ(err.Read(), "read\n");
  std::lock_guard lock(mutex);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].refused, 3u);
  EXPECT_EQ(vorn::common::DroppedLinesText(reports[0], 16),
            "Standard output refused 3 lines in the last " + vorn::common::SecondsText(reports[0].over) +
                " (Broken pipe)");
}

TEST(OutputQueue, AChildOfForkWritesItsLinesItself) {
  Pipe out, err;
  OutputQueue queue({out.WriteEnd(), err.WriteEnd(), 16, {}});
  queue.Queue(OutputQueue::Stream::kOut, "parent\n");
  ASSERT_TRUE(queue.Flush(5s));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No writer thread here: the line must go out before the child ends.
    queue.Queue(OutputQueue::Stream::kOut, "child\n");
    ::_exit(queue.Flush(1ms) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out.ReadUntil("child\n", 5s), "parent\nchild\n");
}

TEST(OutputQueue, AChildOfForkHandsOverNoneOfTheParentsLinesAtItsEnd) {
  Pipe out, err;
  ASSERT_TRUE(out.Fill());  // the sink takes nothing: the writer holds one line, the ring the next
  OutputQueue queue({out.WriteEnd(), err.WriteEnd(), 16, {}});
  queue.Queue(OutputQueue::Stream::kOut, "parent 1\n");
  queue.Queue(OutputQueue::Stream::kOut, "parent 2\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A crash of the child writes its own last words, not the parent's lines, which the parent writes.
    const auto none = [](int, const char*, std::size_t, void*) noexcept { return true; };
    ::_exit(static_cast<int>(queue.WriteOutAtEnd(none, nullptr, 0)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child handed over lines of the parent";
  EXPECT_EQ(out.ReadUntil("parent 2\n", 5s), std::string(4095, '#') + "\nparent 1\nparent 2\n");
}

// The writer takes none of the signals sent to the process (a closed pipe's SIGPIPE among them), but
// blocks no signal of its own faults: blocked, a fault there would end the program without its report.
TEST(OutputQueue, TheWriterBlocksTheSignalsSentButNoneOfAFault) {
  const auto before = vorn::testing::ThreadIds("vorn-output");
  Pipe out, err;
  OutputQueue queue({out.WriteEnd(), err.WriteEnd(), 16, {}});
  queue.Queue(OutputQueue::Stream::kOut, "line\n");
  ASSERT_EQ(out.ReadUntil("line\n", 5s), "line\n");  // the writer has set its mask by now
  const pid_t writer = vorn::testing::NewThreadId(before, vorn::testing::ThreadIds("vorn-output"));
  ASSERT_NE(writer, -1) << "no new thread vorn-output";
  std::ifstream status("/proc/self/task/" + std::to_string(writer) + "/status");
  std::uint64_t blocked = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
  }
  const auto isBlocked = [&](int signal) { return (blocked >> (signal - 1) & 1) != 0; };
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) {
    EXPECT_FALSE(isBlocked(fault)) << strsignal(fault) << " blocked on the writer";
  }
  for (const int sent : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1, SIGALRM}) {
    EXPECT_TRUE(isBlocked(sent)) << strsignal(sent) << " not blocked on the writer";
  }
}

TEST(QueueStandardStreams, TheStandardStreamsAndLog4cplusOwnMessagesGoThroughTheQueueLineByLine) {
  vorn::common::QueueStandardStreams();
  auto& process = vorn::common::ProcessOutput();
  ASSERT_TRUE(process.Flush(5s));
  Pipe err;
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ::dup2(err.WriteEnd(), 2);  // the queue's writer writes standard error there for now
  std::cerr << "first " << 1 << " half";  // std::cerr flushes after each output: no line yet
  process.Queue(OutputQueue::Stream::kErr, "a line of the log\n");
  std::cerr << " and the rest\n";
  log4cplus::helpers::getLogLog().warn("a message of log4cplus's own");
  std::clog << "a line on std::clog" << std::endl;
  const bool flushed = process.Flush(5s);
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(err.Read(),
            "a line of the log\nfirst 1 half and the rest\nlog4cplus:WARN a message of log4cplus's own\n"
            "a line on std::clog\n");
}

TEST(QueuedConsoleAppender, WritesTheLayoutsLineThroughTheQueue) {
  Pipe out, err;
  OutputQueue queue({out.WriteEnd(), err.WriteEnd(), 64, {}});
  auto logger = log4cplus::Logger::getInstance("skolt_test.queued");
  log4cplus::SharedAppenderPtr appender(new vorn::common::QueuedConsoleAppender(OutputQueue::Stream::kErr, &queue));
  appender->setLayout(std::make_unique<log4cplus::PatternLayout>(std::string(vorn::common::kProgramLayout)));
  logger.addAppender(appender);
  logger.setAdditivity(false);
  logger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
  const std::string longText(5000, 'x');  // beyond the thread's buffer and a pipe's atomic write
  VORN_LOG_AT(logger, log4cplus::WARN_LOG_LEVEL, "hello {}", "queue");
  VORN_LOG_AT(logger, log4cplus::INFO_LOG_LEVEL, "{}", longText);
  const std::string written = err.ReadUntil(longText + "\n", 5s);  // more than the pipe holds
  EXPECT_TRUE(queue.Flush(5s));
  logger.removeAllAppenders();
  const auto lines = Lines(written);
  ASSERT_EQ(lines.size(), 2u) << written.substr(0, 300);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}, WARN, skolt_test\.queued, hello queue)")))
      << lines[0];
  EXPECT_EQ(lines[1].substr(lines[1].size() - longText.size()), longText);
  EXPECT_EQ(out.Read(), "");
}

TEST(QueuedConsoleAppender, TakesThePlaceOfTheConsoleAppenderLogPropertiesName) {
  auto root = log4cplus::Logger::getRoot();
  const auto rootAppenders = root.getAllAppenders();  // ConfigureLogging lets go of the first console
  const auto file = std::filesystem::temp_directory_path() / fmt::format("skolt_test_{}.properties", ::getpid());
  std::ofstream(file) << "log4cplus.logger.skolt_test.properties=INFO, console\n"
                         "log4cplus.additivity.skolt_test.properties=false\n"
                         "log4cplus.appender.console=log4cplus::ConsoleAppender\n"
                         "log4cplus.appender.console.logToStdErr=true\n"
                         "log4cplus.appender.console.Threshold=WARN\n"
                         "log4cplus.appender.console.layout=log4cplus::PatternLayout\n"
                         "log4cplus.appender.console.layout.ConversionPattern=%p, %c, %m%n\n";
  vorn::common::ConfigureLogging(file.string());
  std::filesystem::remove(file);
  auto logger = log4cplus::Logger::getInstance("skolt_test.properties");
  const auto appenders = logger.getAllAppenders();
  logger.removeAllAppenders();
  for (const auto& a : rootAppenders) {
    if (!root.getAppender(a->getName())) root.addAppender(a);
  }
  ASSERT_EQ(appenders.size(), 1u);
  const auto* queued = dynamic_cast<vorn::common::QueuedConsoleAppender*>(appenders[0].get());
  ASSERT_NE(queued, nullptr) << "the console appender of the properties is not the queued one";
  EXPECT_EQ(queued->Stream(), OutputQueue::Stream::kErr);
  EXPECT_EQ(appenders[0]->getName(), "console");
  EXPECT_EQ(appenders[0]->getThreshold(), log4cplus::WARN_LOG_LEVEL);
  log4cplus::spi::InternalLoggingEvent event("skolt_test.properties", log4cplus::WARN_LOG_LEVEL, "kept", "f.cpp", 1, "F");
  std::ostringstream line;
  appenders[0]->getLayout()->formatAndAppend(line, event);
  EXPECT_EQ(line.str(), "WARN, skolt_test.properties, kept\n") << "the properties' layout";
}

}  // namespace
}  // namespace vorn_outputQueue_test
