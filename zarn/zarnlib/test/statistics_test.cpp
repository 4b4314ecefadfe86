#include "zarnlib/statistics.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn_statistics_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::common::kTraceLevel;
using vorn::common::LogCapture;
using vorn::zarn::Statistics;
using vorn::zarn::StatisticsBuffered;
using vorn::zarn::StatisticsDuration;

namespace {

Hirlo::time_point Tp(std::chrono::nanoseconds d) { return Hirlo::time_point(Hirlo::duration(d.count())); }

std::vector<std::string> Messages(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& r : log.Records()) out.push_back(r.message);
  return out;
}

}  // namespace

TEST(Statistics, AccumulatesDeviationsFromTheGridOfTheFirstPair) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> pairs;  // (sent, received)
    std::uint64_t count;
    Statistics::Record sent;      // sum, sum_sq, max (start not compared)
    Statistics::Record received;
  };
  const Case cases[] = {
      {"worked example: sent 200 us late, received on time",
       {{10ms, 10500us}, {11200us, 11500us}}, 1, {0, 200'000, 40'000'000'000, 200'000}, {0, 0, 0, 0}},
      {"300 us early counts as 300 us", {{1ms, 1ms}, {1700us, 2ms}}, 1, {0, 300'000, 90'000'000'000, 300'000}, {0, 0, 0, 0}},
      {"the grid advances one period per pair",
       {{100ms, 100ms}, {101ms, 101100us}, {102050us, 102ms}},
       2,
       {0, 50'000, 2'500'000'000, 50'000},
       {0, 100'000, 10'000'000'000, 100'000}},
      {"a single pair only latches the grid", {{5ms, 6ms}}, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Statistics s(10);
    s.Enable(1ms);
    for (const auto& [sent, received] : c.pairs) s.Update(Tp(sent), Tp(received));
    const auto snap = s.GetSnapshot();
    EXPECT_TRUE(snap.started);
    EXPECT_EQ(snap.count, c.count);
    EXPECT_EQ(snap.sent.start, c.pairs.front().first.count());
    EXPECT_EQ(snap.received.start, c.pairs.front().second.count());
    EXPECT_EQ(snap.sent.sum, c.sent.sum);
    EXPECT_EQ(snap.sent.sum_sq, c.sent.sum_sq);
    EXPECT_EQ(snap.sent.max, c.sent.max);
    EXPECT_EQ(snap.received.sum, c.received.sum);
    EXPECT_EQ(snap.received.sum_sq, c.received.sum_sq);
    EXPECT_EQ(snap.received.max, c.received.max);
  }
}

TEST(Statistics, PrintLogsTheFiguresInMicrosecondsAndStartsANewCycle) {
  Statistics s(10);
  s.Enable(1ms);
  s.Update(Tp(10ms), Tp(10500us));
  s.Update(Tp(11200us), Tp(11500us));
  {
    LogCapture log;
    s.Print();
    const std::vector<std::string> want = {
        "Stream 10: num_samples = 1",        "  Jitter sent: max = 200 [us]",    "  Jitter sent: mean = 200 [us]",
        "  Jitter sent: stddev = 0 [us]",    "  Jitter received: max = 0 [us]", "  Jitter received: mean = 0 [us]",
        "  Jitter received: stddev = 0 [us]"};
    EXPECT_EQ(Messages(log), want);
    EXPECT_EQ(log.CountAtLevel(kTraceLevel), want.size());
  }
  {
    // Fractions of a microsecond keep four significant digits.
    Statistics t(3);
    t.Enable(1ms);
    t.Update(Tp(0ns), Tp(0ns));
    t.Update(Tp(1ms + 100ns), Tp(1ms));
    t.Update(Tp(2ms + 1234ns), Tp(2ms));
    LogCapture log;
    t.Print();
    const auto messages = Messages(log);
    ASSERT_EQ(messages.size(), 7u) << log.Dump();
    EXPECT_EQ(messages[0], "Stream 3: num_samples = 2");
    EXPECT_EQ(messages[1], "  Jitter sent: max = 1.234 [us]");
    EXPECT_EQ(messages[2], "  Jitter sent: mean = 0.667 [us]");
    EXPECT_EQ(messages[3], "  Jitter sent: stddev = 0.801 [us]");
  }
  // The cycle ended: printing again logs nothing, and the next pair latches a new grid.
  LogCapture log;
  s.Print();
  EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
  s.Update(Tp(50ms), Tp(50ms));
  const auto snap = s.GetSnapshot();
  EXPECT_EQ(snap.count, 0u);
  EXPECT_EQ(snap.sent.start, std::chrono::nanoseconds(50ms).count());
  EXPECT_EQ(snap.sent.sum, 0u);
}

TEST(Statistics, ADisabledObjectNeitherAccumulatesNorPrints) {
  Statistics s(4);
  LogCapture log;
  s.Update(Tp(1ms), Tp(1ms));
  s.Update(Tp(2ms), Tp(3ms));
  s.Print();
  EXPECT_FALSE(s.GetSnapshot().started);
  EXPECT_EQ(s.GetSnapshot().count, 0u);
  EXPECT_EQ(log.Records().size(), 0u) << log.Dump();

  s.Enable(1ms);
  s.Print();  // enabled but nothing latched yet
  EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
  s.Update(Tp(1ms), Tp(1ms));
  s.Disable();
  s.Update(Tp(2ms), Tp(5ms));
  s.Print();
  EXPECT_EQ(s.GetSnapshot().count, 0u);
  EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
}

TEST(Statistics, MeanAndStandardDeviationInWholeNanoseconds) {
  struct Case {
    std::uint64_t n;
    std::uint64_t sum;
    std::uint64_t sum_sq;
    std::uint64_t mean;
    std::uint64_t stddev;
  };
  const Case cases[] = {
      {0, 0, 0, 0, 0},
      {1, 300, 50'000, 300, 0},                              // one deviation: no spread
      {2, 300, 50'000, 150, 70},                             // deviations 100, 200: sqrt(5000) = 70.71
      {3, 600, 140'000, 200, 100},                           // 100, 200, 300
      {3, 10, 40, 3, 1},                                     // integer division throughout
      {2, 4'500'000'000, 10'250'000'000'000'000'000u, 2'250'000'000, 353'553'390},  // 2 s and 2.5 s: sum^2 > 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " sum=" << c.sum << " sum_sq=" << c.sum_sq);
    const Statistics::Record r{0, c.sum, c.sum_sq, 0};
    EXPECT_EQ(Statistics::GetMean(c.n, r), c.mean);
    EXPECT_EQ(Statistics::GetStdDev(c.n, r), c.stddev);
  }
}

TEST(Statistics, LateCentroidingPassesAreCountedUnderTheStreamNumber) {
  Statistics s(2);
  EXPECT_EQ(s.LateCentroidingCount(), 0u);
  s.CountLateCentroiding();
  s.CountLateCentroiding();
  EXPECT_EQ(s.LateCentroidingCount(), 2u);
}

TEST(StatisticsBuffered, PairsASentTimeWithTheReceivedTimeFromTheOtherSide) {
  StatisticsBuffered s(10);
  // Disabled: the pair is taken and forgotten; no stale half remains for later.
  s.UpdateTsSent(Tp(1ms));
  s.UpdateTsReceived(Tp(2ms));
  s.Enable(1ms);
  s.UpdateTsReceived(Tp(10ms));
  EXPECT_FALSE(s.GetSnapshot().started) << "a sent time from before was still pending";
  s.UpdateTsReceived(Tp(10200us));  // replaces the pending received time
  s.UpdateTsSent(Tp(10ms));         // completes (10 ms, 10.2 ms): latches
  s.UpdateTsSent(Tp(11100us));
  s.UpdateTsReceived(Tp(11200us));  // completes (11.1 ms, 11.2 ms)
  const auto snap = s.GetSnapshot();
  EXPECT_EQ(snap.count, 1u);
  EXPECT_EQ(snap.received.start, (10200us).count() * 1000);
  EXPECT_EQ(snap.sent.max, 100'000);
  EXPECT_EQ(snap.received.max, 0);
}

// The per-sample calls of the real-time threads take no lock while the object is disabled: here the
// object's mutex is held by the test while another thread makes them.
TEST(StatisticsBuffered, ADisabledObjectTakesNoLock) {
  struct Probe : StatisticsBuffered {
    using StatisticsBuffered::StatisticsBuffered;
    std::mutex& Mutex() { return m_mutex; }
  } s(12);
  std::unique_lock held(s.Mutex());
  auto calls = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      s.UpdateTsSent(Tp(std::chrono::milliseconds(i)));
      s.UpdateTsReceived(Tp(std::chrono::milliseconds(i)));
    }
  });
  const bool returned = calls.wait_for(2s) == std::future_status::ready;
  held.unlock();
  calls.wait();
  EXPECT_TRUE(returned) << "UpdateTsSent/UpdateTsReceived waited for the mutex of a disabled object for 2 s";
}

// A half left pending when the object is disabled must not latch the grid of the next cycle.
TEST(StatisticsBuffered, AHalfFromBeforeDisableIsNeverPaired) {
  StatisticsBuffered s(13);
  s.Enable(1ms);
  s.UpdateTsSent(Tp(5ms));  // its received time never comes
  s.Disable();
  s.Enable(1ms);
  s.UpdateTsReceived(Tp(100ms));
  EXPECT_FALSE(s.GetSnapshot().started) << "paired with the sent time of the earlier cycle";
  s.UpdateTsSent(Tp(100ms));
  s.UpdateTsSent(Tp(101ms));
  s.UpdateTsReceived(Tp(101ms));
  const auto snap = s.GetSnapshot();
  EXPECT_EQ(snap.sent.start, (100ms).count() * 1000000);
  EXPECT_EQ(snap.count, 1u);
  EXPECT_EQ(snap.sent.max, 0);
}

// The sending and the receiving side report from two threads at the same moment, round after
// round. Each round must complete exactly one pair from its own two times.
TEST(StatisticsBuffered, TwoThreadsCompleteExactlyOnePairPerRound) {
  constexpr int kRounds = 20000;
  StatisticsBuffered s(11);
  s.Enable(1ms);
  std::barrier sync(2);
  auto side = [&](bool sent) {
    for (int i = 0; i < kRounds; ++i) {
      sync.arrive_and_wait();
      const auto t = Tp(std::chrono::milliseconds(1000 + i));
      sent ? s.UpdateTsSent(t) : s.UpdateTsReceived(t);
    }
  };
  std::thread sender(side, true);
  std::thread receiver(side, false);
  sender.join();
  receiver.join();
  const auto snap = s.GetSnapshot();
  EXPECT_EQ(snap.count, static_cast<std::uint64_t>(kRounds - 1)) << "pairs lost or completed twice";
  EXPECT_EQ(snap.sent.max, 0) << "a pair mixed the times of two rounds";
  EXPECT_EQ(snap.received.max, 0) << "a pair mixed the times of two rounds";
}

TEST(StatisticsDuration, ReportsTheWindowAfterItsFirstDurationAndRestarts) {
  StatisticsDuration d;
  double max = -1, mean = -1, stddev = -1;
  d.GetValues(max, mean, stddev);
  EXPECT_EQ(max, -1);  // nothing yet: outputs untouched
  EXPECT_EQ(mean, -1);
  EXPECT_EQ(stddev, -1);

  d.Update(500us);  // the first duration of a window is not counted
  d.Update(1us);
  d.Update(3us);
  d.GetValues(max, mean, stddev);
  EXPECT_EQ(max, 3.0);
  EXPECT_EQ(mean, 2.0);
  EXPECT_EQ(stddev, 1.0);  // 1414 ns in whole microseconds

  max = mean = stddev = -1;
  d.GetValues(max, mean, stddev);  // the window was closed by the call before
  EXPECT_EQ(max, -1);
  d.Update(7us);  // opens a new window, not counted
  d.Update(2us);
  d.GetValues(max, mean, stddev);
  EXPECT_EQ(max, 2.0);
  EXPECT_EQ(mean, 2.0);
  EXPECT_EQ(stddev, 0.0);
}

TEST(StatisticsDuration, LongPausesAndBackwardStepsGiveTrueFigures) {
  struct Case {
    const char* name;
    std::vector<std::chrono::nanoseconds> window;  // after the opening duration
    double max, mean, stddev;                      // whole microseconds
  };
  const Case cases[] = {
      // 1 ms, 10 s, 1 ms: the square of 10 s alone exceeds 64 bits.
      {"a 10 s pause between 1 ms sends", {1ms, 10s, 1ms}, 10'000'000.0, 3'334'000.0, 5'772'925.0},
      {"time stepped back once", {1ms, -3ms, 1ms}, 1'000.0, -333.0, 2'309.0},
      // An answer without its input time: the latency is the time since the epoch. Six of them
      // overflow a 64-bit sum.
      {"durations since the epoch",
       std::vector<std::chrono::nanoseconds>(11, 1'797'126'859'418'000'000ns),
       1'797'126'859'418'000.0, 1'797'126'859'418'000.0, 0.0},
      {"durations since the epoch, 1 s apart",
       {1'797'126'859'418'000'000ns, 1'797'126'860'418'000'000ns, 1'797'126'861'418'000'000ns},
       1'797'126'861'418'000.0, 1'797'126'860'418'000.0, 1'000'000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatisticsDuration d;
    d.Update(1ms);
    for (const auto v : c.window) d.Update(v);
    double max = -1, mean = -1, stddev = -1;
    d.GetValues(max, mean, stddev);
    EXPECT_EQ(max, c.max);
    EXPECT_EQ(mean, c.mean);
    EXPECT_EQ(stddev, c.stddev);
  }
}

}  // namespace
}  // namespace vorn_statistics_test
