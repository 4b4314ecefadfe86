// What one request's arguments cost a program's event loop, measured in the process with the
// program's own services and actions: each command with 1 MiB of arguments (kArgumentBytes) beside
// the same command with none (or the least it takes), both in the same run.
//
// One request: the service's handler is called in the benchmark's thread with its argument already
// decoded (as the request/reply server's thread calls it), its reply awaited, then the event loop
// drained (a function posted after the request has run), so that what the request left for the
// loop (its event freed, a log line) counts too. The time is the handler's, two thread hand-overs
// and all the loop did for the request; the loop thread's CPU time over the same span is reported
// beside it (loop_cpu_ms). A handler that answers without the loop costs the loop nothing but its
// own time, which still counts: it holds the server's thread.
//
// Counters of a case: p50_ms, max_ms (wall time of one request), loop_cpu_ms (median), reply_bytes
// (of the first request); its label is the start of the first reply ("error: " and the text for an
// error of the interface), so that the table shows what the case was answered.
//
// Threads: RegisterArgumentCase from main, before the benchmarks run; the loop runs in a thread of
// the caller's (its handle gives the CPU clock).
#pragma once

#include "percentiles.hpp"

#include "sek/application.hpp"
#include "sek/events.hpp"
#include "sek/smAdapter.hpp"
#include "skolt/logText.hpp"
#include "wyv/rr/server.hpp"
#include "wyv/wyv.hpp"

#include <benchmark/benchmark.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <streambuf>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vorn::bench {

// The largest argument one request carries: a request frame is at most kMaxRequestBytes (1 MiB),
// of which the request's envelope (service, command, the argument's own header) takes well under
// 1 KiB.
inline constexpr std::size_t kArgumentBytes = juv::wyv::rr::Server::kMaxRequestBytes - 1024;

// The loop of one in-process program and the thread that runs it.
class LoopUnderTest {
 public:
  LoopUnderTest(sek::SMAdapter& adapter, std::thread& loop) : m_adapter(adapter), m_loop(loop) {}

  struct Sample {
    double wallMs = 0;
    double loopCpuMs = 0;
    std::string reply;  // the reply, or "error: <text>"
    bool answered = false;
  };

  // One request (see above); `call` returns the handler's reply future. Waits at most `limit` for
  // the reply and for the loop.
  template <class Call>
  Sample Measure(Call&& call, std::chrono::seconds limit = std::chrono::seconds(60)) {
    Sample s;
    const double cpu0 = LoopCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    juv::wyv::future<std::string> reply = call();
    if (reply.wait_for(boost::chrono::seconds(limit.count())) != boost::future_status::ready) return s;
    try {
      s.reply = reply.get();
    } catch (const std::exception& e) {
      s.reply = std::string("error: ") + e.what();
    }
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    m_adapter.Post([drained] { drained->set_value(); });
    if (done.wait_for(limit) != std::future_status::ready) return s;
    s.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    s.loopCpuMs = LoopCpuMs() - cpu0;
    s.answered = true;
    return s;
  }

 private:
  double LoopCpuMs() {
    clockid_t clock;
    if (pthread_getcpuclockid(m_loop.native_handle(), &clock) != 0) return 0;
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }

  sek::SMAdapter& m_adapter;
  std::thread& m_loop;
};

// Runs the application's event loop in `loop` and sends it Init: true once Init is answered "OK"
// (within 30 s).
inline bool RunAndInit(sek::Application& app, std::thread& loop) {
  loop = std::thread([&app] { app.Run(); });
  auto init = std::make_shared<EventsStd::Init>();
  auto reply = init->GetRequest().GetReplyFuture();
  app.GetSMAdapter().PostEvent(init);
  return reply.wait_for(boost::chrono::seconds(30)) == boost::future_status::ready && reply.get() == "OK";
}

// Ends the loop RunAndInit started, if it did.
inline void StopLoop(sek::Application& app, std::thread& loop) {
  if (!loop.joinable()) return;
  app.StopEventLoop();
  loop.join();
}

// A new argument structure (T::Create) as `fill` leaves it.
template <class T, class Fill>
std::shared_ptr<T> Made(Fill&& fill) {
  auto value = T::Create();
  fill(*value);
  return value;
}

// Registers "<name>" running `call` once per iteration on the loop, `iterations` times.
inline void RegisterArgumentCase(const std::string& name, LoopUnderTest& loop,
                                 std::function<juv::wyv::future<std::string>()> call, int iterations) {
  benchmark::RegisterBenchmark(name.c_str(), [&loop, call](benchmark::State& state) {
    std::vector<double> wall, cpu;
    std::string first;
    bool haveFirst = false;
    for (auto _ : state) {
      auto s = loop.Measure(call);
      if (!s.answered) {
        state.SkipWithError("no reply, or the loop did not come round, within 60 s");
        return;
      }
      if (!haveFirst) {
        first = std::move(s.reply);
        haveFirst = true;
      }
      wall.push_back(s.wallMs);
      cpu.push_back(s.loopCpuMs);
    }
    const auto w = Of(wall);
    state.counters["p50_ms"] = w.p50;
    state.counters["max_ms"] = w.max;
    state.counters["loop_cpu_ms"] = Of(cpu).p50;
    state.counters["reply_bytes"] = static_cast<double>(first.size());
    state.SetLabel(vorn::common::EscapeLogText(first, 120));
  })->Iterations(iterations)->UseRealTime()->Unit(benchmark::kMillisecond);
}

// Writes log4cplus properties that send every line at `level` and above to `log` (the framework's
// loggers at ERROR), and returns their path: the program logs as shipped, into a file.
inline std::string FileLogProperties(const std::filesystem::path& folder, const std::string& level) {
  const auto properties = folder / "log.properties";
  std::ofstream(properties) << "log4cplus.rootLogger=" << level << ", file\n"
                            << "log4cplus.logger.sek=ERROR\nlog4cplus.logger.sek.sm=ERROR\n"
                            << "log4cplus.appender.file=log4cplus::FileAppender\n"
                            << "log4cplus.appender.file.File=" << (folder / "program.log").string() << "\n"
                            << "log4cplus.appender.file.layout=log4cplus::PatternLayout\n"
                            << "log4cplus.appender.file.layout.ConversionPattern=%D{%Y-%m-%dT%H:%M:%S.%q%z}, %p, %c, %m%n\n";
  return properties.string();
}

// Runs the registered benchmarks, their table on the standard output, while what the code under
// test itself writes to std::cout (a simulated switch block's update line) is dropped.
inline void RunBenchmarksWithoutProgramOutput() {
  struct Discard : std::streambuf {
    int overflow(int c) override { return traits_type::not_eof(c); }
  } discard;
  std::ostream console(std::cout.rdbuf());
  std::cout.rdbuf(&discard);
  benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
  reporter.SetOutputStream(&console);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout.rdbuf(console.rdbuf());
}

// kArgumentBytes of `unit` repeated (the last copy cut), the words of a key list, a log text.
inline std::string Repeated(const std::string& unit, std::size_t bytes = kArgumentBytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text += unit;
  text.resize(bytes);
  return text;
}

// Blank-separated words (`words` ends in a blank) over and over, as many whole copies of each word
// as fit in `bytes`, without a blank at the end: a key list of (almost) kArgumentBytes.
inline std::string RepeatedWords(const std::string& words, std::size_t bytes = kArgumentBytes) {
  std::string text = Repeated(words, bytes);
  text.resize(text.find_last_of(' ', bytes - 1) == std::string::npos ? 0 : text.find_last_of(' ', bytes - 1));
  return text;
}

}  // namespace vorn::bench
