// The publisher in the test's process: what it writes and warns about cycle by cycle, and that a
// failing step neither stops the cycle nor the thread.
#include "inProcessSupport.hpp"

#include "zarn/activityPublish.hpp"

#include "shmif/shmBoost.hpp"
#include "shmif/shmRt.hpp"
#include "shmif/vornTelemetry.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/thrownText.hpp"
#include "zarnlib/loopWatch.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorn_publisher_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::common::LogCapture;
using vorn::common::kErrorLevel;
using vorn::common::kWarnLevel;
using vorn::common::shmif::ShmIf;
using vorn::testing::WaitFor;
using vorn::zarn::RuntimeMonitor;

constexpr const char* kRefused = "ShmIf::Send() failed for topic: ";

// A stream whose record cannot be made.
class BrokenStream final : public vorn::zarn::StreamState {
 public:
  BrokenStream() : StreamState(vorn::common::shmif::DataStreamIdentifier{99}) {}

 private:
  bool StaleAt(const hirlo::Hirlo::time_point&, const Silence&, std::int64_t) const override {
    throw std::runtime_error("stream 99 has no record");
  }
  std::string StaleLine(const hirlo::Hirlo::time_point&, const Silence&) const override { return {}; }
  std::string FreshLine() const override { return {}; }
  std::string SettledLine(std::int64_t) const override { return {}; }
};

// The monitor's stream list with a broken stream first, as it was afterwards.
class BrokenStreamFirst {
 public:
  BrokenStreamFirst() {
    auto& streams = RuntimeMonitor::GetInstance().stream_states;
    m_saved = streams;
    streams.insert(streams.begin(), std::make_shared<BrokenStream>());
  }
  ~BrokenStreamFirst() { RuntimeMonitor::GetInstance().stream_states = m_saved; }

 private:
  std::vector<std::shared_ptr<vorn::zarn::StreamState>> m_saved;
};

TEST(ZarnPublisher, WarnsWhenAReaderOrAQueueStartsRefusingAndWritesNothingWithoutAReader) {
  zarntest::InProcess harness("  publish_period_ms: 10\n");
  zarn::ActivityPublish publisher("ActivityPublish", harness.adapter, harness.dc);
  EXPECT_EQ(publisher.GetPeriodMs(), 10u);
  ShmIf registry;
  vorn::common::shmif::ShmReaderRT state(registry, "vorn_state");  // attached, never reading
  LogCapture log;
  for (int cycle = 0; cycle < 6; ++cycle) publisher.PublishOnce();
  // The first state record fills the slot; each later one finds it unconsumed: a reader that
  // stopped reading, logged when the refusals start, not for each (nor for each cycle).
  EXPECT_EQ(log.Count(kWarnLevel, std::string(kRefused) + "vorn_state"), 1u) << log.Dump();
  // No reader of these: nothing written, nothing logged.
  EXPECT_EQ(log.Count(kWarnLevel, std::string(kRefused) + "vorn_performance"), 0u);
  EXPECT_EQ(log.Count(kWarnLevel, std::string(kRefused) + "wavefront"), 0u);
  // 23 streams a cycle into a queue of 100: the fifth cycle's last 15 and the sixth cycle's 23 are
  // dropped, one WARN for them.
  EXPECT_EQ(log.Count(kWarnLevel, std::string(kRefused) + "zarn_telem"), 1u);
  vorn::common::shmif::VornControlState record{};
  EXPECT_TRUE(state.TimedReceive(&record, 0us));
  EXPECT_EQ(record.control_mode, 1);
}

TEST(ZarnPublisher, AFailingStepIsLoggedWhenItStartsFailingAndTheCyclesGoOn) {
  zarntest::InProcess harness("  publish_period_ms: 5\n");
  BrokenStreamFirst broken;
  zarn::ActivityPublish publisher("ActivityPublish", harness.adapter, harness.dc);
  ShmIf registry;
  vorn::common::shmif::ShmReaderRT state(registry, "vorn_state");
  vorn::common::shmif::ShmReaderBoost streams(registry, "zarn_telem");
  LogCapture log;
  publisher.start(nullptr);
  int states = 0;
  int metrics = 0;
  const bool going = WaitFor(
      [&] {
        vorn::common::shmif::VornControlState record{};
        vorn::common::shmif::InterfaceMetric metric{};
        states += state.TimedReceive(&record, 0us) ? 1 : 0;
        while (streams.TimedReceive(&metric, 0us)) ++metrics;
        return states >= 3 && metrics >= 60;
      },
      10s);
  publisher.stop(nullptr);
  EXPECT_TRUE(going) << "after the broken stream: " << states << " state records, " << metrics
                     << " stream records (the 20 others, each cycle)\n"
                     << log.Dump();
  // The step fails every cycle: a repeating condition, its ERROR when it starts (then once a
  // minute), not one a cycle (before: a queue that failed every call wrote 21 lines a period).
  EXPECT_EQ(log.Count(kErrorLevel, "stream 99 has no record"), 1u) << log.Dump();
}

// An input whose samples stopped goes out stale with rate 0, and the publisher's log says so once,
// however many periods it lasts.
TEST(ZarnPublisher, ASilentInputGoesOutStaleAndIsToldOnce) {
  zarntest::InProcess harness("  publish_period_ms: 10\n");
  auto& monitor = RuntimeMonitor::GetInstance();
  const auto stopped = hirlo::Hirlo::now() - 3s;
  for (int i = 50; i > 0; --i) monitor.state_m5_inbound->RecordValidSample(stopped - i * 4ms);
  zarn::ActivityPublish publisher("ActivityPublish", harness.adapter, harness.dc);
  ShmIf registry;
  vorn::common::shmif::ShmReaderBoost streams(registry, "zarn_telem");
  LogCapture log;
  int m5Records = 0;
  for (int cycle = 0; cycle < 3; ++cycle) {
    publisher.PublishOnce();
    vorn::common::shmif::InterfaceMetric metric{};
    while (streams.TimedReceive(&metric, 0us)) {
      if (metric.stream_id != vorn::common::shmif::DataStreamIdentifier::M5_INBOUND) continue;
      ++m5Records;
      EXPECT_EQ(metric.stale, 1);
      EXPECT_EQ(metric.rate, 0.0f);
      EXPECT_GE(metric.period, 3.0f);
      EXPECT_EQ(metric.sample_count, 50u);
    }
  }
  EXPECT_EQ(m5Records, 3);
  EXPECT_EQ(log.Count(kWarnLevel, "m5.inbound: silent: no sample for "), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "silent: no sample for "), 1u) << "the other streams never had a sample";
}

// The controllers' silence is judged by cycles that come in their time: a cycle that comes late
// (zarn stopped with its publisher, a loaded host) found the controller's answers missing because
// zarn itself could not ask for them, and leaves the silence as it was; a controller silent while
// zarn's cycles come in time is named in the next loop record and the status.
TEST(ZarnPublisher, TheControllersSilenceIsJudgedByCyclesInTheirTimeNotByOneAfterZarnWasHeld) {
  zarntest::InProcess harness("  publish_period_ms: 0\n");
  auto& monitor = RuntimeMonitor::GetInstance();
  const auto savedWatch = monitor.loop_watch;
  auto watch = std::make_shared<vorn::zarn::LoopWatch>();
  watch->Watch({});
  monitor.loop_watch = watch;
  auto& answers = *monitor.state_fs_controller_inbound;
  const auto answer = [&](int count) {  // the controller's answers at 1 ms up to now
    const auto now = hirlo::Hirlo::now();
    for (int i = count - 1; i >= 0; --i) answers.RecordValidSample(now - i * 1ms);
  };
  answer(50);
  zarn::ActivityPublish publisher("ActivityPublish", harness.adapter, harness.dc);
  ShmIf registry;
  vorn::common::shmif::ShmReaderRT loop(registry, "zarn_loop");
  LogCapture log;
  std::vector<int> silent;  // each cycle's loop record: whether it names the controller silent
  const auto cycle = [&] {
    publisher.PublishOnce();
    vorn::common::shmif::ZarnLoopMetric record{};
    silent.push_back(loop.TimedReceive(&record, 0us) ? record.fs_controller_silent : -1);
  };
  cycle();
  cycle();
  // Held 700 ms (past the period and the stream's 500 ms): the late cycle finds the answers missing.
  std::this_thread::sleep_for(700ms);
  cycle();
  answer(10);  // zarn runs again: the controller answers at once
  cycle();
  cycle();
  EXPECT_EQ(silent, (std::vector<int>{0, 0, 0, 0, 0})) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "fs_controller.inbound: silent: no sample for "), 1u)
      << "the stream's own line tells the gap\n" << log.Dump();
  // Silent while zarn's cycles come in time (past twice the pause it came back from, its bound for a
  // while): named one cycle after the cycle that finds it.
  const auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    cycle();
  }
  EXPECT_EQ(silent.back(), 1) << log.Dump();
  monitor.loop_watch = savedWatch;
}

// The monitor made anew (a repeated set-up of the library) while the publisher's cycles run: each
// cycle reads the objects of one set-up or the other, never a list half cleared or an object freed
// under it (ThreadSanitizer reports such a read; in a build without it, a freed stream state may be
// published). The cycles go on without a failing step.
TEST(ZarnPublisher, CyclesGoOnWhileTheMonitorIsMadeAnew) {
  zarntest::InProcess harness("  publish_period_ms: 0\n");
  zarn::ActivityPublish publisher("ActivityPublish", harness.adapter, harness.dc);
  LogCapture log;
  std::atomic<int> cycles{0};
  std::atomic<bool> done{false};
  std::thread cycling([&] {
    while (!done.load()) {
      publisher.PublishOnce();
      cycles.fetch_add(1);
    }
  });
  // Made anew 100 times in a row, then left alone until the publisher has ended the cycle under way
  // and one more (a burst that went on would hold it off the monitor's mutex), five times: each
  // burst meets a cycle.
  bool ended = true;
  int bursts = 0;
  for (; bursts < 5 && ended; ++bursts) {
    const int before = cycles.load();
    for (int i = 0; i < 100; ++i) RuntimeMonitor::CreateInstance(harness.dc.GetConfig());
    ended = WaitFor([&] { return cycles.load() > before + 1; }, 10s);
  }
  done.store(true);
  cycling.join();
  EXPECT_TRUE(ended) << "the publisher ended no cycle within 10 s of burst " << bursts << " of re-creations";
  EXPECT_EQ(log.CountAtLevel(kErrorLevel), 0u) << log.Dump();
}

TEST(ZarnPublisher, ATopicTheRegistryDoesNotKnowIsRefused) {
  zarntest::InProcess harness;
  zarn::ActivityPublish publisher("ActivityPublish", harness.adapter, harness.dc);
  zarn::ActivityPublish::PublisherType slot;
  EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { publisher.ShmCreatorWrapper("no_such_topic", slot); }),
            "Unknown Shmif queue type");
  EXPECT_TRUE(publisher.ShmCreatorWrapper("zarn_telem", slot));
  EXPECT_EQ(slot.type, vorn::common::shmif::SHM_QUEUE);
  EXPECT_TRUE(publisher.ShmCreatorWrapper("vorn_state", slot));
  EXPECT_EQ(slot.type, vorn::common::shmif::SHM_RT);
}

}  // namespace

}  // namespace
}  // namespace vorn_publisher_test
