// A program's last words (skolt/fatalSignal.hpp, vorn/app/terminateHandler.hpp): a child that logs 20
// ERROR lines through the output queue and dies at once, by each fatal signal (on its main thread, on
// a thread of its own, on an output queue's writer, which blocks every signal sent), an abort, an
// uncaught exception and a failed check of Boost's headers (tools/lastWordsChild.cpp). With a reader
// that reads, all 20 lines and the report with its backtrace reach it (the terminate handler's with
// the frames' names, within its second), and the child dies by its signal. With a reader that takes
// nothing (a full pipe), every child still ends within 2 s of its fault, by its signal. The children
// of a table run at once. The terminate handler's raw frames reach the reader at once after its
// fault: the time they took is excused only for the part that the host's own account covers (the
// witness's lateness, or the child's longest wait for a CPU, cpuWait.hpp), so a handler that looks
// up the frames' names before it writes them fails however loaded the host.
#include "skolt/fatalSignal.hpp"
#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_lastWords_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::testing::Ms;

struct Case {
  const char* how;
  int signal;
  std::string report;  // how the report begins
  const char* thread;  // the name of the thread the report names, or none
  // A frame of the backtrace lies within the dying function's first bytes (the stamp's range); not
  // where the call that ends the process lies in the function's cold part, apart from its body.
  bool inDyingFunction;
};

// What the handler may take, past what the host's account covers, to write the log's queued lines,
// the reason and the raw frames: no lookup, only writes.
constexpr auto kRawFrames = 100ms;

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"segv", SIGSEGV, "Fatal signal: SIGSEGV (11) at address 0x0 in thread ", nullptr, true},
      {"segv-thread", SIGSEGV, "Fatal signal: SIGSEGV (11) at address 0x0 in thread ", "vorn-rt", true},
      {"segv-output", SIGSEGV, "Fatal signal: SIGSEGV (11) at address 0x0 in thread ", "vorn-output", true},
      {"bus", SIGBUS, "Fatal signal: SIGBUS (7) at address 0x", nullptr, true},
      {"fpe", SIGFPE, "Fatal signal: SIGFPE (8) at address 0x", nullptr, true},
      {"ill", SIGILL, "Fatal signal: SIGILL (4) at address 0x", nullptr, true},
      {"abort", SIGABRT, "Fatal signal: SIGABRT (6) in thread ", nullptr, true},
      {"terminate", SIGABRT, "Terminate handler:\nUnhandled Exception caught: the last words' exception\n", nullptr,
       false},
      {"assert", SIGABRT, "::DieByAssert(): Assertion `zero != 0' failed: the last words' check\n", nullptr, false},
  };
  return cases;
}

// The child's environment: a sanitizer of the build handles none of the fatal signals, so that the
// program's own handler takes them, as in a build without one.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* before = std::getenv(name);
    std::string value = before != nullptr ? before : "";
    if (!value.empty()) value += ":";
    value += "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// Where the child said it died: the moment (CLOCK_MONOTONIC, as steady_clock) and the first bytes of
// the function that died.
struct Stamp {
  Clock::time_point at;
  std::uintptr_t begin = 0, end = 0;
  bool read = false;
};

Stamp ReadStamp(const std::filesystem::path& file) {
  std::ifstream in(file);
  long long ns = 0;
  Stamp stamp;
  in >> ns >> std::hex >> stamp.begin >> stamp.end;
  stamp.read = static_cast<bool>(in);
  stamp.at = Clock::time_point(std::chrono::nanoseconds(ns));
  return stamp;
}

// One child, its standard output and error both into a pipe.
class Child {
 public:
  Child(const Case& c, const std::filesystem::path& dir, bool reading) : m_case(c), m_stampFile(dir / (std::string(c.how) + ".stamp")) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    m_read = fds[0];
    if (!reading) Fill(fds[1]);
    m_program = std::make_unique<vorn::testing::Program>(
        TERMINATE_LAST_WORDS_CHILD, std::vector<std::string>{c.how, m_stampFile.string()}, dir, c.how, ChildEnvironment(),
        [] {
          const rlimit none{0, 0};  // no core file: the signal alone
          ::setrlimit(RLIMIT_CORE, &none);
        },
        fds[1]);
    ::close(fds[1]);  // the child holds it now: the reader sees the end when the child is gone
    if (reading) m_reader = std::thread([this] { ReadToTheEnd(); });
  }
  ~Child() {
    m_program.reset();  // killed if still running
    if (m_reader.joinable()) m_reader.join();
    ::close(m_read);
  }

  const Case& Of() const { return m_case; }
  // Polls the exit once; the moment it was seen.
  bool Ended() {
    if (m_ended) return true;
    const int code = m_program->Wait(0ms);
    if (code < 0 && m_program->Signal() == 0) return false;
    m_ended = Clock::now();
    m_code = code;
    return true;
  }
  Clock::time_point EndedAt() const { return *m_ended; }
  // The kernel's account of the child's threads (cpuWait.hpp), read while it runs: the last reading
  // before its fault (before it wrote its stamp), kept by each poll.
  void Sample() {
    if (m_ended || std::filesystem::exists(m_stampFile)) return;
    m_beforeFault = vorn::testing::CpuWaits::Of(m_program->Pid());
  }
  // When the reader read the report's raw frames ("Backtrace:"), and the longest that one of the
  // child's threads waited for a CPU from before its fault to then; once the child has ended.
  std::optional<Clock::time_point> BacktraceAt() {
    Output();
    return m_backtraceAt;
  }
  std::chrono::milliseconds CpuWaitToBacktrace() {
    Output();
    return m_beforeFault ? m_atBacktrace.LongestSince(*m_beforeFault) : std::chrono::milliseconds(0);
  }
  int Signal() const { return m_program->Signal(); }
  int Code() const { return m_code; }
  Stamp StampRead() const { return ReadStamp(m_stampFile); }
  // What the reader read, once the child has ended.
  std::string Output() {
    if (m_reader.joinable()) m_reader.join();
    return m_output;
  }

 private:
  // A reader that takes nothing: the pipe full before the child starts.
  static void Fill(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, '#');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::fcntl(fd, F_SETFL, flags);
  }
  void ReadToTheEnd() {
    char buffer[4096];
    for (ssize_t n; (n = ::read(m_read, buffer, sizeof(buffer))) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      m_output.append(buffer, static_cast<std::size_t>(n));
      if (!m_backtraceAt && m_output.find("Backtrace:\n") != std::string::npos) {
        m_backtraceAt = Clock::now();
        m_atBacktrace = vorn::testing::CpuWaits::Of(m_program->Pid());
      }
    }
  }

  Case m_case;
  std::filesystem::path m_stampFile;
  int m_read = -1;
  std::unique_ptr<vorn::testing::Program> m_program;
  std::thread m_reader;
  std::string m_output;
  std::optional<Clock::time_point> m_ended;
  int m_code = -1;
  std::optional<Clock::time_point> m_backtraceAt;  // the reader's
  vorn::testing::CpuWaits m_atBacktrace;           // the reader's
  std::optional<vorn::testing::CpuWaits> m_beforeFault;
};

// Starts a child of every case and waits until all have ended (a bounded wait; a child that has not
// ended is reported by the caller).
std::vector<std::unique_ptr<Child>> RunAll(const std::filesystem::path& dir, bool reading) {
  std::vector<std::unique_ptr<Child>> children;
  for (const auto& c : Cases()) children.push_back(std::make_unique<Child>(c, dir, reading));
  (void)vorn::testing::WaitFor(
      [&] {
        bool all = true;
        for (auto& child : children) {
          child->Sample();
          all = child->Ended() && all;
        }
        return all;
      },
      30s);
  return children;
}

std::string Describe(Child& child) {
  return fmt::format("{}: exit code {}, signal {}", child.Of().how, child.Code(), child.Signal());
}

// The terminate handler's names of the frames, after the backtrace: a line a frame, numbered as the
// backtrace's, until the report's second is over (then a line says which frames it left out).
struct Names {
  int named = 0;
  bool cut = false;
  std::string text;
};

Names NamesAfter(const std::string& out, std::size_t trace) {
  Names names;
  const auto head = out.find("Functions:\n", trace);
  if (head == std::string::npos) return names;
  names.text = out.substr(head);
  std::istringstream lines(names.text.substr(11));
  const std::regex frame(R"( ?(\d+)# \S.*)");
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_match(line, frame)) {
      names.cut = line.find("not named within the report's second") != std::string::npos;
      break;
    }
    ++names.named;
  }
  return names;
}

TEST(LastWords, EveryLineQueuedAndABacktraceReachAReaderThatReadsAndTheEndIsBySignal) {
  vorn::testing::StallWitness witness;
  vorn::testing::TempDir dir;
  auto children = RunAll(dir.Path(), /*reading=*/true);
  for (auto& child : children) {
    const Case& c = child->Of();
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(child->Ended()) << c.how << " has not ended within 30 s";
    EXPECT_EQ(child->Signal(), c.signal) << Describe(*child);
    const std::string out = child->Output();
    // The 20 lines, each once and in order, then the report.
    std::size_t at = 0;
    for (int i = 1; i <= 20; ++i) {
      const std::string line = fmt::format(", ERROR, vorn, last words {} of 20\n", i);
      const auto found = out.find(line, at);
      ASSERT_NE(found, std::string::npos) << "line " << i << " of 20 missing (or out of order):\n" << out;
      EXPECT_EQ(out.find(line, found + 1), std::string::npos) << "line " << i << " written twice:\n" << out;
      at = found + line.size();
    }
    const auto report = out.find(c.report, at);
    ASSERT_NE(report, std::string::npos) << "no report \"" << c.report << "\" after the 20 lines:\n" << out;
    if (c.thread != nullptr) {
      const std::string line = out.substr(report, out.find('\n', report) - report);
      EXPECT_TRUE(std::regex_search(line, std::regex(fmt::format(R"(in thread \d+ \({}\)$)", c.thread))))
          << "the report does not name the thread " << c.thread << ": " << line;
    }
    const auto trace = out.find("Backtrace:\n", report);
    ASSERT_NE(trace, std::string::npos) << out;
    // One frame a line, its address and where it lies, the interrupted one (or the reporting one)
    // first; one of them within the function that died.
    const Stamp stamp = child->StampRead();
    ASSERT_TRUE(stamp.read) << c.how << ": no stamp";
    std::istringstream frames(out.substr(trace + 11));
    const std::regex frame(R"( ?(\d+)# 0x([0-9a-f]{16})( in \S.*\+0x[0-9a-f]+)?)");
    int count = 0;
    bool inDyingFunction = false;
    for (std::string line; std::getline(frames, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, frame)) break;
      EXPECT_EQ(std::stoi(m[1]), count) << line;
      const auto address = static_cast<std::uintptr_t>(std::stoull(m[2], nullptr, 16));
      inDyingFunction = inDyingFunction || (address >= stamp.begin && address <= stamp.end);
      ++count;
    }
    EXPECT_GE(count, 2) << out.substr(trace);
    if (c.inDyingFunction) {
      EXPECT_TRUE(inDyingFunction) << fmt::format("no frame within {:#x}..{:#x}:\n", stamp.begin, stamp.end)
                                   << out.substr(trace);
    }
    EXPECT_NE(out.find(TERMINATE_LAST_WORDS_CHILD "+0x", trace), std::string::npos)
        << "no frame in the program's file:\n" << out.substr(trace);
    if (std::string(c.how) != "terminate") continue;
    // The raw frames come first, at once: the time they took to reach the reader is excused only for
    // the part the host's own account covers (the witness's lateness, or the longest that one of the
    // child's threads waited for a CPU, from its fault to then).
    const auto backtraceAt = child->BacktraceAt();
    ASSERT_TRUE(backtraceAt.has_value()) << out;
    const auto rawDelay = *backtraceAt - stamp.at;
    const auto rawAccount = std::max<Clock::duration>(witness.Within(stamp.at, *backtraceAt).total,
                                                      child->CpuWaitToBacktrace());
    ::testing::Test::RecordProperty("raw_frames_ms", static_cast<int>(Ms(rawDelay)));
    if (rawDelay - rawAccount > kRawFrames) {
      ADD_FAILURE() << "the backtrace reached the reader " << Ms(rawDelay) << " ms after the fault, of which the "
                    << "host's account covers " << Ms(rawAccount) << " ms (the bound past it " << Ms(kRawFrames)
                    << " ms): the handler did something slow before it\n"
                    << out.substr(report);
    }
    // The terminate handler names the frames within what is left of its second.
    const Names names = NamesAfter(out, trace);
    if (names.cut) {
      // Past the second (the raw frames came at once, above): the end came after it; the host is to
      // blame only when it held the witness back that long.
      const auto took = child->EndedAt() - stamp.at;
      const auto judgement = witness.Judge({stamp.at, child->EndedAt(), took, vorn::common::kFatalReportTime});
      if (judgement.hostStalled) {
        vorn::testing::NoteHostStalled("last_words_names",
                                       fmt::format("left out: the names of frames {} on, not looked up within the "
                                                   "report's second: {}",
                                                   names.named, judgement.text));
        continue;
      }
      ADD_FAILURE() << "the terminate handler named " << names.named << " of " << count
                    << " frames within its second and the host did not stall it: " << judgement.text << "\n"
                    << out.substr(trace);
      continue;
    }
    EXPECT_EQ(names.named, count) << "the names are not one a frame:\n" << out.substr(trace);
    EXPECT_NE(names.text.find("DieByTerminate"), std::string::npos) << "the names miss the throwing function:\n"
                                                                   << out.substr(trace);
  }
}

TEST(LastWords, EveryEndIsBySignalWithinTwoSecondsWhileTheReaderTakesNothing) {
  constexpr auto kBound = 2s;
  vorn::testing::StallWitness witness;
  vorn::testing::TempDir dir;
  auto children = RunAll(dir.Path(), /*reading=*/false);
  for (auto& child : children) {
    const Case& c = child->Of();
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(child->Ended()) << c.how << " has not ended within 30 s while its reader took nothing";
    EXPECT_EQ(child->Signal(), c.signal) << Describe(*child);
    const Stamp stamp = child->StampRead();
    ASSERT_TRUE(stamp.read) << c.how << ": no stamp";
    const auto took = child->EndedAt() - stamp.at;
    ::testing::Test::RecordProperty(fmt::format("end_ms_{}", c.how), static_cast<int>(Ms(took)));
    if (took <= kBound) continue;
    const auto judgement = witness.Judge({stamp.at, child->EndedAt(), took, kBound});
    if (judgement.hostStalled) {
      vorn::testing::NoteHostStalled(fmt::format("last_words_{}", c.how),
                                     fmt::format("left out: {} ended {} ms after its fault, {}", c.how, Ms(took),
                                                 judgement.text));
      continue;
    }
    ADD_FAILURE() << c.how << " ended " << Ms(took) << " ms after its fault with its reader stalled: "
                  << judgement.text;
  }
}

}  // namespace
}  // namespace vorn_lastWords_test
