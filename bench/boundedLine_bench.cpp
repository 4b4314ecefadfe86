// What a line that a client can repeat (VORN_LOG_BOUNDED_AT: a command's "Got Ping Command", an
// unknown key's ERROR) costs the request's thread, beside the plain line (VORN_LOG_AT) it replaced:
// - a copy within the burst (operator-scale use), written like the plain line, on a clock of the
//   benchmark's own that moves 126 ms a copy so that every copy stays within its key's burst (20 a
//   second) and takes a token of the program's bound over all keys (8 a second);
// - a copy beyond the burst, counted and not written (a flood), on the steady clock;
// - the plain line, formatted and handed to the logger.
// The logger writes to a null appender, so the rows time the line's making and its bound, not a
// disk. Every row counts the heap allocations per copy (allocs_per_iter): a counted copy makes none.
#include "allocationCounter.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace {

using vorn::bench::g_allocations;

void CountAllocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_iter"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                         benchmark::Counter::kAvgIterations);
}

// A logger at INFO whose lines go nowhere.
log4cplus::Logger NullLogger() {
  log4cplus::Logger logger = log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("bench.boundedLine"));
  static const bool once = [&] {
    logger.removeAllAppenders();
    logger.addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    logger.setAdditivity(false);
    logger.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    return true;
  }();
  (void)once;
  return logger;
}

const std::string kCommand = "Ping";

void BM_PlainLine(benchmark::State& state) {
  const log4cplus::Logger logger = NullLogger();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) VORN_LOG_AT(logger, log4cplus::INFO_LOG_LEVEL, "Got {} Command", kCommand);
  CountAllocations(state, before);
}
BENCHMARK(BM_PlainLine);

void BM_BoundedLineWithinBurst(benchmark::State& state) {
  const log4cplus::Logger logger = NullLogger();
  constinit static vorn::common::BoundedLineSite site("Got {} Command", __FILE__, __LINE__);
  // The site's clock goes on from one run of the benchmark to the next: it never goes back.
  static std::chrono::nanoseconds now = vorn::common::BoundedLineSite::Now();
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    now += std::chrono::milliseconds(126);  // under 8 copies a second: every one is written
    vorn::common::WriteBoundedLine(site, logger, log4cplus::INFO_LOG_LEVEL, now, __FILE__, __LINE__, "bench",
                                   [&] { return fmt::format("Got {} Command", kCommand); });
  }
  CountAllocations(state, before);
  state.counters["not_written"] = static_cast<double>(site.NotWritten());
}
BENCHMARK(BM_BoundedLineWithinBurst);

void BM_BoundedLineCounted(benchmark::State& state) {
  const log4cplus::Logger logger = NullLogger();
  for (int i = 0; i < 25; ++i) VORN_LOG_BOUNDED_AT(logger, log4cplus::INFO_LOG_LEVEL, "Got {} Command", kCommand);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) VORN_LOG_BOUNDED_AT(logger, log4cplus::INFO_LOG_LEVEL, "Got {} Command", kCommand);
  CountAllocations(state, before);
}
BENCHMARK(BM_BoundedLineCounted);

}  // namespace

BENCHMARK_MAIN();
