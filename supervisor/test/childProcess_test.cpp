// The launch description and the child's life: the argument vector, the search for the command,
// the launch (no inherited descriptors, signal mask reset), liveness with the exit code of a child
// that ended by itself, the bounded stop of a child that ignores signal 15, the child's output passed
// on whole where ours takes it and bounded where ours takes nothing, and the end of a supervisor
// whose reader of the service's output faults.
#include "vornsup/childProcess.hpp"

#include "supervisorTestSupport.hpp"

#include "skolt/descriptorLimit.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/outputQueue.hpp"
#include "skolt/repeatingCondition.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace vorn_childProcess_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vornsup_test::ProcessState;
using vorn::app::ChildProcess;
using vorn::testing::EnvironmentSetting;
using Clock = std::chrono::steady_clock;

// The report the test child writes at start (tools/testChild.cpp), line by line; empty when it has
// not come within 10 s.
std::vector<std::string> WaitReport(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  if (!vorn::testing::WaitFor([&] { return std::filesystem::exists(path); }, 10s)) return lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> With(const std::vector<std::string>& lines, const std::string& head) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.rfind(head + " ", 0) == 0) found.push_back(line.substr(head.size() + 1));
  }
  return found;
}

class VornsupChildProcess : public ::testing::Test {
 protected:
  std::filesystem::path Report() { return dir.Path() / fmt::format("report{}", ++reports); }
  vorn::testing::TempDir dir;
  int reports = 0;
};

TEST_F(VornsupChildProcess, CommandLineIsTheCommandThenEveryArgument) {
  struct Case {
    std::string command;
    std::vector<std::string> arguments;
    std::string line;
    std::string described;
  };
  const Case cases[] = {
      {"zarn", {}, "zarn", "[\"zarn\"]"},
      {"zarn", {"-c", "config/zarn/config.yaml"}, "zarn -c config/zarn/config.yaml",
       "[\"zarn\", \"-c\", \"config/zarn/config.yaml\"]"},
      {"", {"a", "b"}, " a b", "[\"\", \"a\", \"b\"]"},
      {"x", {"", "two words", "tab\there"}, "x  two words tab\there", "[\"x\", \"\", \"two words\", \"tab\\there\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ChildProcess child(c.command, c.arguments);
    std::vector<std::string> list{c.command};
    list.insert(list.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(child.GetCommandLineList(), list);
    EXPECT_EQ(child.GetCommandLine(), c.line);
    EXPECT_EQ(child.DescribeArguments(), c.described);
    EXPECT_EQ(child.GetName(), "vorn_system");
    EXPECT_EQ(child.IsRunnable(), !c.command.empty());
    EXPECT_EQ(child.GetPid(), 0);
    EXPECT_EQ(child.GetLastExitCode(), 0);
  }
}

TEST_F(VornsupChildProcess, FindsTheCommandAsExecvpWould) {
  const auto plain = dir.Path() / "plain.txt";
  std::ofstream(plain) << "not a program\n";
  const auto script = dir.Path() / "tool";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  ::chmod(script.c_str(), 0755);
  struct Case {
    std::string command;
    std::string found;
  };
  const Case cases[] = {
      {VORNSUP_TEST_CHILD, VORNSUP_TEST_CHILD},
      {script.string(), script.string()},
      {plain.string(), ""},               // not executable
      {dir.Path().string(), ""},          // a directory
      {(dir.Path() / "missing").string(), ""},
      {"sh", "/usr/bin/sh"},              // searched in PATH below
      {"tool", script.string()},
      {"no-such-program-here", ""},
      {"", ""},
  };
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.Path().string() + ":/usr/bin:/bin").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ChildProcess::FindExecutable(c.command), c.found);
  }
  ::setenv("PATH", oldPath.c_str(), 1);
}

TEST_F(VornsupChildProcess, TheChildGetsItsArgumentsNoDescriptorOfOursAndAnEmptySignalMask) {
  // A descriptor of this process without close-on-exec, and signal 15 blocked in this thread: the
  // child must see neither.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);

  const auto report = Report();
  ChildProcess child(VORNSUP_TEST_CHILD, {report.string(), "term", "", "two words"});
  child.Launch();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);

  const auto lines = WaitReport(report);
  ASSERT_FALSE(lines.empty()) << "the child wrote no report within 10 s";
  EXPECT_EQ(With(lines, "pid"), std::vector<std::string>{std::to_string(child.GetPid())});
  EXPECT_EQ(With(lines, "fd"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_TRUE(With(lines, "blocked").empty());
  EXPECT_EQ(With(lines, "arg"), (std::vector<std::string>{report.string(), "term", "", "two words"}));
  EXPECT_TRUE(child.IsRunning());

  const auto start = Clock::now();
  EXPECT_TRUE(child.Stop(5s));
  EXPECT_LT(Clock::now() - start, 5s) << "a child that ends on signal 15 must not wait for the bound";
  EXPECT_EQ(child.GetLastExitCode(), 0);
  EXPECT_FALSE(child.IsRunning());
  EXPECT_EQ(ProcessState(child.GetPid()), "") << "the stopped child is still there (a zombie is 'Z')";
}

constexpr const char* kFreshProcess = "VORNSUP_TEST_FRESH_PROCESS";

// The supervisor's command server raises its soft limit on descriptors to the hard one; the child
// starts with the soft limit the supervisor started with (a common 1024 here), the hard one kept.
// The limit is raised once per process, and another test of this program may have raised it
// already: the case runs in a fresh copy of this program, started with a soft limit of 1024 (the
// copy sees kFreshProcess set), once whatever repeat this run was given: a second pass would start
// from the limit the first one raised.
TEST_F(VornsupChildProcess, TheChildStartsWithTheDescriptorLimitTheSupervisorStartedWith) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max <= 1024) GTEST_SKIP() << "the hard limit is " << files.rlim_max;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = fmt::format("{}.{}", test->test_suite_name(), test->name());
  if (std::getenv(kFreshProcess) == nullptr) {
    // This program again, with this case alone, from a soft limit of 1024 that nothing raised yet.
    vorn::testing::Program fresh(std::filesystem::read_symlink("/proc/self/exe").string(),
                                 {"--gtest_filter=" + name, "--gtest_repeat=1"}, dir.Path(), "fresh",
                                 {std::string(kFreshProcess) + "=1", "GTEST_OUTPUT="}, [] {
                                   rlimit usual{};
                                   ::getrlimit(RLIMIT_NOFILE, &usual);
                                   usual.rlim_cur = 1024;
                                   ::setrlimit(RLIMIT_NOFILE, &usual);
                                 });
    const int code = fresh.Wait(60s);
    EXPECT_EQ(code, 0) << "the case in a fresh process:\n" << fresh.Out() << fresh.Err();
    EXPECT_NE(fresh.Out().find("[  PASSED  ] 1 test."), std::string::npos)
        << "the case did not run to its end in a fresh process:\n" << fresh.Out() << fresh.Err();
    return;
  }
  ASSERT_EQ(files.rlim_cur, 1024u) << "the fresh process did not start with a soft limit of 1024";
  const rlim_t hard = files.rlim_max;
  vorn::common::RaiseDescriptorLimit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_EQ(files.rlim_cur, hard) << "the limit was not raised";

  const auto report = Report();
  ChildProcess child(VORNSUP_TEST_CHILD, {report.string(), "term"});
  child.Launch();
  const auto lines = WaitReport(report);
  ASSERT_FALSE(lines.empty()) << "the child wrote no report within 10 s";
  EXPECT_EQ(With(lines, "nofile"), std::vector<std::string>{fmt::format("1024 {}", hard)});
  EXPECT_TRUE(child.Stop(5s));
}

// The child's environment is ours, with our pid for its link to us and the description's own
// settings, each in place of the variable of its name that we hold.
TEST_F(VornsupChildProcess, TheChildGetsOurEnvironmentWithOurPidAndItsOwnSettingsInPlaceOfOurs) {
  const EnvironmentSetting inherited("PESK_DB", "/ours/pesk.db");
  const EnvironmentSetting kept("VORN_TEST_KEPT", "as it is");
  const EnvironmentSetting pid("VORN_SUPERVISOR_PID", "1");
  const auto report = Report();
  ChildProcess child(VORNSUP_TEST_CHILD, {report.string(), "term"});
  child.SetEnvironment("PESK_DB", "redis://:first@127.0.0.1:6379");
  child.SetEnvironment("PESK_DB", "redis://:S3cr3t@127.0.0.1:6379");  // set again: the last value
  child.SetEnvironment("VORN_TEST_ADDED", "a=b");
  child.Launch();
  ASSERT_FALSE(WaitReport(report).empty()) << "the child wrote no report within 10 s";
  std::ifstream in(fmt::format("/proc/{}/environ", child.GetPid()));
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  EXPECT_TRUE(child.Stop(5s));
  const auto named = [&](const std::string& name) {
    std::vector<std::string> found;
    for (const auto& entry : entries) {
      if (entry.rfind(name + "=", 0) == 0) found.push_back(entry.substr(name.size() + 1));
    }
    return found;
  };
  struct Case {
    std::string name;
    std::vector<std::string> values;
  };
  const Case cases[] = {{"VORN_SUPERVISOR_PID", {std::to_string(::getpid())}},
                        {"PESK_DB", {"redis://:S3cr3t@127.0.0.1:6379"}},
                        {"VORN_TEST_ADDED", {"a=b"}},
                        {"VORN_TEST_KEPT", {"as it is"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(named(c.name), c.values);
  }
  EXPECT_EQ(child.DescribeArguments().find("S3cr3t"), std::string::npos);
}

// A child that exits is reported with its exit code, one a signal ended with the signal (its exit
// code is then 128 + the signal, as the point "last_exit_code" holds it).
TEST_F(VornsupChildProcess, AChildThatEndsByItselfIsReapedWithItsExitCode) {
  struct Case {
    std::string command;
    std::vector<std::string> arguments;
    int exitCode;
    std::string how;
  };
  const std::string testChild = VORNSUP_TEST_CHILD;
  const Case cases[] = {{testChild, {Report().string(), "exit:0"}, 0, "with exit code 0"},
                        {testChild, {Report().string(), "exit:3"}, 3, "with exit code 3"},
                        {testChild, {Report().string(), "exit:255"}, 255, "with exit code 255"},
                        {"/bin/sh", {"-c", "kill -9 $$"}, 128 + SIGKILL, "by signal 9 (SIGKILL)"},
                        {"/bin/sh", {"-c", "kill -15 $$"}, 128 + SIGTERM, "by signal 15 (SIGTERM)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    vorn::common::LogCapture log;
    ChildProcess child(c.command, c.arguments);
    child.Launch();
    const int pid = child.GetPid();
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return !child.IsRunning(); }, 10s)) << "the child did not end in 10 s";
    EXPECT_EQ(child.GetLastExitCode(), c.exitCode);
    EXPECT_EQ(child.EndedHow(), c.how);
    EXPECT_EQ(log.Count(log4cplus::INFO_LOG_LEVEL, fmt::format("Child {} ({}) ended {}", pid, c.command, c.how)), 1u)
        << log.Dump();
    EXPECT_EQ(ProcessState(pid), "") << "an ended child must be reaped, not left a zombie";
    EXPECT_EQ(child.GetPid(), pid) << "the pid stays for the report";
    EXPECT_TRUE(child.Stop(1s)) << "stopping a reaped child signals nothing and succeeds";
  }
}

// The child's standard output and error reach ours (through the queue of the services' lines), each
// line whole and on its own stream, a line longer than the limit in pieces, a last line without its
// newline with one; the message of its last ERROR line (in the logging's layout) is kept, escaped.
TEST_F(VornsupChildProcess, TheChildsOutputReachesOursAndItsLastErrorLineIsKept) {
  const std::string longLine(vorn::app::ChildOutput::kLineLimit + 100, 'x');
  const std::string script =
      "printf 'first\\n'; "
      "printf '2026-12-15T09:15:01.828+0000, ERROR, zarn, an earlier error\\n'; "
      "printf '2026-12-15T09:15:01.829+0000, WARN, zarn, a warning\\n' >&2; "
      "printf '2026-12-15T09:15:01.830+0000, ERROR, zarn.ActivityPublish, the last \\033[31merror\\n' >&2; "
      "printf 'INFO, ERROR, not in the layout\\n'; "
      "printf '%s\\n' " + longLine + "; printf 'tail'; exit 3";
  ChildProcess child("/bin/sh", {"-c", script});
  std::string error;
  ::testing::internal::CaptureStderr();
  const std::string out = vornsup_test::Printed([&] {
    child.Launch();
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return !child.IsRunning(); }, 10s)) << "the child did not end in 10 s";
    error = child.LastError(5s);
    EXPECT_TRUE(vorn::app::ServiceOutput().Flush(5s)) << "the child's lines not written in 5 s";
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(child.GetLastExitCode(), 3);
  EXPECT_EQ(error, "the last \\x1b[31merror");
  EXPECT_EQ(child.EndReason(0ms), "; its last ERROR: the last \\x1b[31merror");
  EXPECT_EQ(out, "first\n2026-12-15T09:15:01.828+0000, ERROR, zarn, an earlier error\nINFO, ERROR, not in the layout\n" +
                     longLine.substr(0, vorn::app::ChildOutput::kLineLimit) + "\n" +
                     longLine.substr(vorn::app::ChildOutput::kLineLimit) + "\ntail\n");
  // Our own log lines (the child's end, written by the thread that reaps it) go to the same stream
  // in an order of their own: the child's lines are looked for among the rest.
  std::string childErr;
  std::istringstream errLines(err);
  for (std::string line; std::getline(errLines, line);) {
    if (line.find(", vornsup/") == std::string::npos) childErr += line + "\n";
  }
  EXPECT_NE(childErr.find("2026-12-15T09:15:01.829+0000, WARN, zarn, a warning\n"
                          "2026-12-15T09:15:01.830+0000, ERROR, zarn.ActivityPublish, the last \033[31merror\n"),
            std::string::npos)
      << err;

  ChildProcess quiet("/bin/sh", {"-c", "printf 'no error here\\n'; exit 1"});
  vornsup_test::Printed([&] {
    quiet.Launch();
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return !quiet.IsRunning(); }, 10s));
    EXPECT_EQ(quiet.EndReason(5s), "") << "a child that wrote no ERROR line has no reason to add";
  });
}

// Lines of the test child ("line <9 digits> <84 x>") in `text`: their numbers in order.
std::vector<long> PrintedNumbers(const std::string& text) {
  std::vector<long> numbers;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("line ", 0) == 0 && line.size() == 99) numbers.push_back(std::stol(line.substr(5, 9)));
  }
  return numbers;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where our output takes every line (a file), a pipe full of the child's lines is written whole,
// however far they run ahead of our queue's writer: the child writing a burst of 3,000 (4.6 pipes'
// worth, read 64 KiB at a time) and then stopped, and the child that writes 600 (a pipe's worth) and
// is killed at once, as at a crash, so that they are read after its end. Before, the reader put each
// 64 KiB it read into the queue at once, and the lines beyond the queue's were dropped as though our
// output had taken none; and what was still in the pipes when the stopped child's object went was
// lost with them.
TEST_F(VornsupChildProcess, APipeFullOfLinesIsWrittenWholeWhereOurOutputTakesEveryLine) {
  struct Case {
    std::string mode;
    long lines;
  };
  for (const Case& c : {Case{"print:3000", 3000}, Case{"hold-print-kill:600", 600}}) {
    SCOPED_TRACE(c.mode);
    const auto sinkPath = dir.Path() / ("sink" + std::to_string(reports));
    const int sink = ::open(sinkPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(sink, 0);
    {
      // A queue far smaller than a pipe's lines (16), so that lines the reader ran ahead with would show.
      vorn::common::OutputQueue queue({sink, sink, 16, {}});
      {
        const auto report = Report();
        ChildProcess child(VORNSUP_TEST_CHILD, {report.string(), c.mode});
        child.SetOutputQueue(queue);
        child.Launch();
        const int pid = child.GetPid();
        ASSERT_FALSE(WaitReport(report).empty()) << "the child wrote no report within 10 s";
        if (c.mode.rfind("hold-", 0) == 0) ::kill(pid, SIGUSR1);
        if (c.mode.rfind("print:", 0) == 0) {
          EXPECT_TRUE(
              vorn::testing::WaitFor([&] { return std::filesystem::exists(report.string() + ".printed"); }, 30s))
              << "the child did not write its lines within 30 s";
          EXPECT_TRUE(child.Stop(5s));
        } else {
          EXPECT_TRUE(vorn::testing::WaitFor([&] { return !child.IsRunning(); }, 30s)) << "the child did not end in 30 s";
          EXPECT_EQ(child.GetLastExitCode(), 128 + SIGKILL);
        }
        // The child reaped, the object goes as a stop drops it: what is still in the pipes is passed on
        // first, not lost with them.
      }
      EXPECT_TRUE(queue.Flush(10s)) << "the child's lines not written in 10 s";
      EXPECT_EQ(queue.Dropped(), 0u) << "lines dropped though our output took every line";
    }
    ::close(sink);
    const auto numbers = PrintedNumbers(ReadFile(sinkPath));
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(c.lines)) << "lines lost";
    for (long i = 0; i < c.lines; ++i) ASSERT_EQ(numbers[i], i) << "out of order";
  }
}

// An output of ours that takes nothing (a pipe of a page, full, that nobody reads) holds the child up
// no longer than the queue's stall bound: the child writes its 5,000 lines (500 KB), the reader keeps
// only what the queue holds (its 16 lines and the one its writer is writing) and drops the rest,
// which the queue says was the output's stall once it takes lines again.
TEST_F(VornsupChildProcess, AnOutputThatTakesNothingHoldsTheChildUpAtMostAWhileAndIsNamedAsTheCause) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ASSERT_EQ(::write(fds[1], (std::string(4095, '#') + "\n").data(), 4096), 4096);
  std::mutex mutex;
  std::vector<vorn::common::OutputQueue::Drops> drops;
  std::string written;
  {
    vorn::common::OutputQueue queue({fds[1], fds[1], 16, [&](const vorn::common::OutputQueue::Drops& d) {
                                       std::lock_guard lock(mutex);
                                       drops.push_back(d);
                                     }});
    const auto report = Report();
    ChildProcess child(VORNSUP_TEST_CHILD, {report.string(), "print:5000"});
    child.SetOutputQueue(queue);
    child.Launch();
    EXPECT_TRUE(vorn::testing::WaitFor([&] { return std::filesystem::exists(report.string() + ".printed"); }, 30s))
        << "the child was held up writing its lines to an output that takes nothing";
    EXPECT_TRUE(vorn::testing::WaitFor([&] { return queue.Dropped() == 5000 - 16 - 1; }, 10s))
        << "the reader holds more than the queue's lines, or dropped the wrong ones: " << queue.Dropped()
        << " dropped of 5000";
    // Our output takes lines again, until the drops are said (after the lines that waited).
    char buffer[65536];
    const auto said = [&] {
      std::lock_guard lock(mutex);
      return !drops.empty();
    };
    for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
      const bool done = said();
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) written.append(buffer, static_cast<std::size_t>(n));
      if (done) break;
      pollfd readable{fds[0], POLLIN, 0};
      (void)::poll(&readable, 1, 10);
    }
    EXPECT_TRUE(child.Stop(5s));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  const auto numbers = PrintedNumbers(written);
  std::vector<long> kept{0};
  for (long i = 5000 - 16; i < 5000; ++i) kept.push_back(i);
  EXPECT_EQ(numbers, kept) << "the line the writer held, then the queue's newest";
  std::lock_guard lock(mutex);
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(vorn::common::DroppedLinesText(drops[0], 16),
            fmt::format("Standard output took no lines for a while: 4983 lines dropped in the last {} (the oldest of "
                        "more than 16 waiting)",
                        vorn::common::SecondsText(drops[0].over)));
}

// A signal sent to the child at once (a stop right after the launch) ends the child by its default
// action. Delivered before the child had set its dispositions back, it ran the supervisor's
// handler in the child, which tells the supervisor's loop through the handler's pipe (as though the
// supervisor had got signal 15 itself) and leaves the child running.
int g_handlerPipe[2] = {-1, -1};
void CountSignal(int) {
  const char mark = 1;
  (void)!::write(g_handlerPipe[1], &mark, 1);
}

TEST_F(VornsupChildProcess, ASignalRightAfterTheLaunchEndsTheChildAndNeverRunsOurHandler) {
  ASSERT_EQ(::pipe2(g_handlerPipe, O_CLOEXEC | O_NONBLOCK), 0);
  struct sigaction handler {}, before {};
  handler.sa_handler = CountSignal;
  ::sigemptyset(&handler.sa_mask);
  ASSERT_EQ(::sigaction(SIGTERM, &handler, &before), 0);
  for (int i = 0; i < 20 && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    ChildProcess child(VORNSUP_TEST_CHILD, {Report().string(), "term"});
    child.Launch();
    ::kill(child.GetPid(), SIGTERM);
    const bool ended = vorn::testing::WaitFor([&] { return !child.IsRunning(); }, 10s);
    EXPECT_TRUE(ended) << "the child outlived signal 15 sent right after its launch";
    if (!ended) child.Stop(1s);
    // Ended by the signal, or by its own handler once it had one (exit status 0).
    EXPECT_TRUE(child.GetLastExitCode() == 128 + SIGTERM || child.GetLastExitCode() == 0) << child.GetLastExitCode();
  }
  ::sigaction(SIGTERM, &before, nullptr);
  char mark = 0;
  EXPECT_EQ(::read(g_handlerPipe[0], &mark, 1), -1) << "our handler ran for a signal sent to the child";
  ::close(g_handlerPipe[0]);
  ::close(g_handlerPipe[1]);
}

TEST_F(VornsupChildProcess, AChildThatIgnoresSignal15IsKilledAfterTheBound) {
  const auto report = Report();
  ChildProcess child(VORNSUP_TEST_CHILD, {report.string(), "ignore-term"});
  child.Launch();
  ASSERT_FALSE(WaitReport(report).empty()) << "the child wrote no report within 10 s";
  const auto start = Clock::now();
  EXPECT_TRUE(child.Stop(300ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 300ms) << "signal 9 came before the bound";
  EXPECT_LT(took, 5s);
  EXPECT_EQ(child.GetLastExitCode(), 128 + SIGKILL);
  EXPECT_EQ(ProcessState(child.GetPid()), "");
}

TEST_F(VornsupChildProcess, ACommandThatIsNotAnExecutableFileIsRefusedBeforeAnyFork) {
  const auto plain = dir.Path() / "plain.txt";
  std::ofstream(plain) << "x\n";
  struct Case {
    std::string command;
    std::string text;
  };
  const Case cases[] = {
      {"/no/such/zarn", "Start command '/no/such/zarn' (cfg/vorn_start_command) is not an executable file"},
      {"no-such-zarn", "Start command 'no-such-zarn' (cfg/vorn_start_command) is not an executable file in PATH"},
      {plain.string(), "Start command '" + plain.string() + "' (cfg/vorn_start_command) is not an executable file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ChildProcess child(c.command, {});
    try {
      child.Launch();
      ADD_FAILURE() << "launched";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(child.GetPid(), 0);
    EXPECT_FALSE(child.IsRunning());
    EXPECT_TRUE(child.Stop(10ms) == false) << "nothing was launched, so nothing is stopped";
  }
}

// A fork that fails is an exception of the launch (which the Enable action answers as its error),
// with the pid holding the fork's -1 so that no stop signals it. Runs in a fresh process of its
// own, where no process may be created (root is exempt from the limit, so it first becomes
// "nobody"); exits 0 when the launch failed as it should.
[[noreturn]] void LaunchWithoutProcesses() {
  if (::geteuid() == 0 && ::setuid(65534) != 0) {
    std::fprintf(stderr, "setuid failed\n");
    std::_Exit(2);
  }
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(2);
  ChildProcess child("/bin/true", {});
  try {
    child.Launch();
    std::fprintf(stderr, "launched pid %d\n", child.GetPid());
    std::_Exit(1);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s (pid %d)\n", e.what(), child.GetPid());
    const bool right = e.code() == std::errc::resource_unavailable_try_again && child.GetPid() == -1;
    std::_Exit(right ? 0 : 1);
  }
}

// A supervisor whose reader of the service's output is struck by SIGSEGV (tools/readerFaultChild.cpp).
// The reader blocks the signals sent to the supervisor, never a fault's: a fault there ends the
// supervisor by its signal with the crash report that names the thread (a thread that blocked it
// would end without a word, or, the signal sent, not at all), and the service with the supervisor.
TEST_F(VornsupChildProcess, AFaultOnTheReaderOfTheServicesOutputEndsTheSupervisorWithItsReport) {
  // A sanitizer of the build handles none of the fault signals: the program's own handler takes them.
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* before = std::getenv(name);
    env.push_back(fmt::format("{}={}{}handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0",
                              name, before != nullptr ? before : "", before != nullptr && *before != '\0' ? ":" : ""));
  }
  const auto report = Report();
  vorn::testing::Program supervisor(VORNSUP_READER_FAULT_CHILD, {VORNSUP_TEST_CHILD, report.string()}, dir.Path(),
                                    "reader-fault", env, [] {
                                      const rlimit none{0, 0};  // no core file: the signal alone
                                      ::setrlimit(RLIMIT_CORE, &none);
                                    });
  int code = -1;
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        code = supervisor.Wait(0ms);
        return code >= 0 || supervisor.Signal() != 0;
      },
      30s))
      << "the supervisor has not ended within 30 s";
  const std::string err = supervisor.Err();
  EXPECT_EQ(supervisor.Signal(), SIGSEGV) << "exit code " << code << " (3: the reader did not take the signal)\n"
                                          << err;
  EXPECT_TRUE(std::regex_search(err, std::regex(R"(Fatal signal: SIGSEGV \(11\) in thread \d+ \(vornsup_test_ch\)\n)"
                                                R"(Backtrace:\n 0# 0x[0-9a-f]{16} in /)")))
      << err;
  const auto lines = WaitReport(report);
  ASSERT_EQ(With(lines, "pid").size(), 1u) << "the service wrote no report";
  const int service = std::stoi(With(lines, "pid")[0]);
  const auto gone = [&] { return ProcessState(service).empty() || ProcessState(service) == "Z"; };
  EXPECT_TRUE(vorn::testing::WaitFor(gone, 10s))
      << "the service " << service << " is still there 10 s after its supervisor ended: " << ProcessState(service);
}

TEST(VornsupChildProcessDeathTest, AForkThatFailsIsRaisedWithItsErrorAndLeavesNoPid) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LaunchWithoutProcesses(), ::testing::ExitedWithCode(0), "fork of /bin/true: .* \\(pid -1\\)");
}

}  // namespace

}  // namespace
}  // namespace vorn_childProcess_test
