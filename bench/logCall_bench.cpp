// What one log line costs the thread that writes it (a real-time thread's repeating condition, an
// event loop's command line), now that the console goes through the output queue
// (skolt/outputQueue.hpp): VORN_LOG_AT with a message of the real-time threads' size, one call
// every 50 us (a thread that logs now and then, not a flood), each call timed alone:
// - queued, the sink taking lines: the program's layout, the queue, a pipe that a thread of the
//   benchmark reads at once;
// - queued, the sink blocked: the same pipe full and never read, the queue full: every call's line
//   takes the place of the oldest waiting one;
// - the synchronous console appender the programs had (log4cplus::ConsoleAppender on standard
//   output, here the pipe read at once); with the sink blocked it never returns, so that row is not
//   measured;
// - bare baselines: the message formatted alone (fmt::format), and the whole call to a logger
//   whose appender does nothing (log4cplus's record made, no layout, no output).
// Printed per row: p50, p99 and max in ns, and heap allocations per call (every thread's: the
// writer and the reader make none per line).
#include "allocationCounter.hpp"
#include "jsonOut.hpp"
#include "percentiles.hpp"

#include "skolt/logger.hpp"
#include "skolt/outputQueue.hpp"
#include "skolt/queuedConsoleAppender.hpp"

#include <fmt/format.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using vorn::bench::g_allocations;

constexpr int kCalls = 20'000;
constexpr auto kPace = 50us;

// A pipe of one page, read at once by a thread of its own while `reading`.
class Sink {
 public:
  explicit Sink(bool reading) : m_reading(reading) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    m_read = fds[0];
    m_write = fds[1];
    (void)::fcntl(m_write, F_SETPIPE_SZ, 4096);
    if (m_reading) {
      m_reader = std::thread([this] {
        static char buffer[65536];
        while (!m_stop) {
          pollfd p{m_read, POLLIN, 0};
          if (::poll(&p, 1, 10) > 0) (void)!::read(m_read, buffer, sizeof(buffer));
        }
      });
    } else {
      // Full: the writer blocks on its first line.
      const std::string page(4095, '#');
      (void)!::write(m_write, (page + "\n").data(), 4096);
    }
  }
  ~Sink() {
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
  }
  int WriteEnd() const { return m_write; }
  // The blocked sink lets go at the end: its writer must end.
  void Drain() {
    m_reading = true;
    m_reader = std::thread([this] {
      static char buffer[65536];
      while (!m_stop) {
        pollfd p{m_read, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) (void)!::read(m_read, buffer, sizeof(buffer));
      }
    });
  }

 private:
  bool m_reading;
  int m_read = -1, m_write = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_reader;
};

struct Row {
  std::string name;
  vorn::bench::Percentiles ns;
  double allocsPerCall = 0;
};

// Calls `call` kCalls times, one every kPace, timing each.
Row Measure(const std::string& name, const std::function<void(int)>& call) {
  std::vector<double> times;
  times.reserve(kCalls);
  for (int i = 0; i < 200; ++i) call(i);  // warm: thread buffers, the queue's slots
  const std::uint64_t before = g_allocations.load();
  auto next = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    next += kPace;
    while (Clock::now() < next) {
    }
    const auto start = Clock::now();
    call(i);
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  const double allocs = static_cast<double>(g_allocations.load() - before) / kCalls;
  return {name, vorn::bench::Of(std::move(times)), allocs};
}

log4cplus::Logger LoggerWith(const char* name, log4cplus::SharedAppenderPtr appender) {
  auto logger = log4cplus::Logger::getInstance(name);
  logger.removeAllAppenders();
  appender->setLayout(std::make_unique<log4cplus::PatternLayout>(std::string(vorn::common::kProgramLayout)));
  logger.addAppender(appender);
  logger.setAdditivity(false);
  logger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
  return logger;
}

// A line of the real-time threads' size.
void Line(const log4cplus::Logger& logger, int i) {
  VORN_LOG_AT(logger, log4cplus::WARN_LOG_LEVEL,
              "FieldStabilizationOutput: a cycle ended more than one interval late; skipped {} cycle instants, "
              "resuming at {} ({} stalls, {} instants skipped so far)",
              i % 7, "10:00:16.476000 TAI", i, 3 * i);
}

}  // namespace

int main(int argc, char** argv) {
  log4cplus::Initializer initializer;
  vorn::bench::JsonOut out(argc, argv);
  std::vector<Row> rows;

  rows.push_back(Measure("format_alone", [](int i) {
    auto text = fmt::format("FieldStabilizationOutput: a cycle ended more than one interval late; skipped {} cycle "
                            "instants, resuming at {} ({} stalls, {} instants skipped so far)",
                            i % 7, "10:00:16.476000 TAI", i, 3 * i);
    asm volatile("" : : "r"(text.data()) : "memory");
  }));
  {
    const auto logger = LoggerWith("bench.null", log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    rows.push_back(Measure("null_appender", [&](int i) { Line(logger, i); }));
  }
  {
    Sink sink(true);
    vorn::common::OutputQueue queue({sink.WriteEnd(), sink.WriteEnd(), vorn::common::kQueuedLines, {}});
    const auto logger = LoggerWith(
        "bench.queued", log4cplus::SharedAppenderPtr(new vorn::common::QueuedConsoleAppender(
                            vorn::common::OutputQueue::Stream::kOut, &queue)));
    rows.push_back(Measure("queued_sink_taking", [&](int i) { Line(logger, i); }));
    (void)queue.Flush(5s);
    log4cplus::Logger(logger).removeAllAppenders();
  }
  {
    Sink sink(false);
    vorn::common::OutputQueue queue({sink.WriteEnd(), sink.WriteEnd(), vorn::common::kQueuedLines, {}});
    const auto logger = LoggerWith(
        "bench.blocked", log4cplus::SharedAppenderPtr(new vorn::common::QueuedConsoleAppender(
                             vorn::common::OutputQueue::Stream::kOut, &queue)));
    rows.push_back(Measure("queued_sink_blocked", [&](int i) { Line(logger, i); }));
    std::printf("blocked sink: %llu lines dropped\n", static_cast<unsigned long long>(queue.Dropped()));
    log4cplus::Logger(logger).removeAllAppenders();
    sink.Drain();
    (void)queue.Flush(5s);
  }
  {
    // The console appender as it was: standard output, here the pipe read at once.
    Sink sink(true);
    std::cout.flush();
    const int saved = ::dup(1);
    ::dup2(sink.WriteEnd(), 1);
    const auto logger =
        LoggerWith("bench.console", log4cplus::SharedAppenderPtr(new log4cplus::ConsoleAppender(false, true)));
    rows.push_back(Measure("console_before_sink_taking", [&](int i) { Line(logger, i); }));
    log4cplus::Logger(logger).removeAllAppenders();
    std::cout.flush();
    ::dup2(saved, 1);
    ::close(saved);
  }

  std::printf("%-28s %10s %10s %10s %12s\n", "log call, one every 50 us", "p50 ns", "p99 ns", "max ns", "allocs/call");
  for (const auto& r : rows) {
    std::printf("%-28s %10.0f %10.0f %10.0f %12.2f\n", r.name.c_str(), r.ns.p50, r.ns.p99, r.ns.max, r.allocsPerCall);
    out.Add("LogCall/" + r.name,
            {{"p50_ns", r.ns.p50}, {"p99_ns", r.ns.p99}, {"max_ns", r.ns.max}, {"allocs_per_call", r.allocsPerCall}});
  }
  std::printf("the synchronous console with the sink blocked: the call does not return until the reader reads\n");
  return out.Write() ? 0 : 1;
}
