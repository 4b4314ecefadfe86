// The watch over the library's loop (loopWatch.hpp), with pass marks that the test advances and
// looks at times it chooses: a unit that stops passing is named while the stall lasts, with how long
// and its bound; its streams read stale meanwhile; it is told again when it passes; a unit whose
// thread ended is named at once; a stop of the watch ends it all.
#include "zarnlib/loopWatch.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vorn_loopWatch_test {
namespace {

using namespace std::chrono_literals;
using vorn::common::kInfoLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::common::PassMark;
using vorn::common::shmif::DataStreamIdentifier;
using vorn::zarn::InputStreamState;
using vorn::zarn::LoopWatch;
using vorn::zarn::OutputStreamState;
using vorn::zarn::StreamState;
using Clock = LoopWatch::Clock;

const Clock::time_point kStart = Clock::time_point(1000s);

LoopWatch::Unit Unit(const std::string& name, const std::shared_ptr<PassMark>& mark,
                     std::vector<std::shared_ptr<StreamState>> streams = {},
                     std::chrono::nanoseconds longestWait = 100ms) {
  return {name, mark, longestWait, std::move(streams)};
}

void Pass(PassMark& mark, int times) {
  for (int i = 0; i < times; ++i) mark.Pass();
}

const LoopWatch::UnitSight& Of(const LoopWatch::Sight& sight, const std::string& name) {
  for (const auto& unit : sight.units) {
    if (unit.name == name) return unit;
  }
  throw std::out_of_range("no unit " + name);
}

TEST(LoopWatch, AUnitThatStopsPassingIsNamedWhileItStallsItsStreamStaleAndToldWhenItPassesAgain) {
  LogCapture log;
  LoopWatch watch;
  const auto output = std::make_shared<PassMark>();
  const auto input = std::make_shared<PassMark>();
  const auto m5 = std::make_shared<OutputStreamState>(DataStreamIdentifier::M5_OUTBOUND);
  const auto pfs = std::make_shared<InputStreamState>(DataStreamIdentifier::PFS_INBOUND);
  watch.Watch({Unit("M5Output", output, {m5}), Unit("PfsInput", input, {pfs})}, kStart);

  // Looks once a second; both pass 100 times a second (a pass every 10 ms) for 3 s, then M5Output
  // is held while PfsInput goes on.
  auto at = kStart;
  LoopWatch::Sight sight;
  for (int second = 1; second <= 12; ++second) {
    at += 1s;
    Pass(*input, 100);
    if (second <= 3 || second >= 10) Pass(*output, 100);
    sight = watch.Judge(at);
    ASSERT_TRUE(sight.watching);
    const auto& held = Of(sight, "M5Output");
    SCOPED_TRACE(second);
    EXPECT_FALSE(Of(sight, "PfsInput").stalled);
    EXPECT_EQ(pfs->GetTopicData().stale, 0);
    // Its last pass was seen at the look of second 3; its bound is 2 s (ten of its 10 ms passes are
    // less): stalled from the look that finds it more than 2 s without a pass, second 6.
    const bool stalled = second >= 6 && second <= 9;
    EXPECT_EQ(held.stalled, stalled);
    EXPECT_EQ(sight.stalled, stalled ? 1u : 0u);
    EXPECT_EQ(m5->GetTopicData().stale, stalled ? 1 : 0) << "the stream of a stalled unit reads stale";
    EXPECT_EQ(held.bound, 2s);
    if (stalled) {
      EXPECT_EQ(held.withoutPass, std::chrono::seconds(second - 3));
    }
  }
  // Named once, with how long and its bound, while the stall lasted (the lines of a lasting stall are
  // a minute apart); told once when it passed again.
  EXPECT_EQ(log.Count(kWarnLevel, "M5Output: stalled: its loop has not passed for 3.0 s (it passed every 10.000 ms; "
                                  "stalled after 2.0 s without a pass); its stream m5.outbound is stale"),
            1u)
      << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "stalled"), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kInfoLevel, "M5Output: passes its loop again after at least 6.0 s without a pass (stalled: "),
            1u)
      << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "PfsInput"), 0u);
  // The stall did not enter its pace.
  EXPECT_EQ(Of(sight, "M5Output").pace, 10ms);
}

TEST(LoopWatch, TheBoundIsTwoSecondsOrFourLongestWaitsOrTenPassesOfItsPace) {
  struct Case {
    std::chrono::nanoseconds longestWait;
    std::chrono::nanoseconds pace;
    std::chrono::nanoseconds bound;
  };
  const Case cases[] = {{0ns, 0ns, 2s},       {300ms, 0ns, 2s},   {1s, 0ns, 4s},
                        {100ms, 10ms, 2s},    {100ms, 500ms, 5s}, {2s, 500ms, 8s}};
  for (const auto& c : cases) {
    EXPECT_EQ(LoopWatch::Bound(c.longestWait, c.pace), c.bound)
        << "longest wait " << c.longestWait.count() << " ns, pace " << c.pace.count() << " ns";
  }

  // A unit that passes once every 500 ms (a receive's time-out on a silent input) keeps a pace of
  // 500 ms and a bound of 5 s: 4 s without a pass is no stall, 5.25 s is.
  LogCapture log;
  LoopWatch watch;
  const auto slow = std::make_shared<PassMark>();
  watch.Watch({Unit("PfsInput", slow)}, kStart);
  auto at = kStart;
  LoopWatch::Sight sight;
  for (int look = 1; look <= 80; ++look) {  // 20 s of looks every 250 ms
    at += 250ms;
    if (look % 2 == 0) slow->Pass();
    sight = watch.Judge(at);
  }
  ASSERT_EQ(Of(sight, "PfsInput").pace, 500ms);
  ASSERT_EQ(Of(sight, "PfsInput").bound, 5s);
  for (int look = 1; look <= 21; ++look) {
    at += 250ms;
    sight = watch.Judge(at);
    EXPECT_EQ(Of(sight, "PfsInput").stalled, look > 20) << "after " << look * 250 << " ms without a pass";
  }
  EXPECT_TRUE(log.Contains(kWarnLevel, "PfsInput: stalled: its loop has not passed for 5.2 s (it passed every "
                                       "500.000 ms; stalled after 5.0 s without a pass)"))
      << log.Dump();
}

TEST(LoopWatch, AUnitWhoseThreadEndedIsNamedAtOnceAndAStopOfTheWatchEndsItsStalls) {
  LogCapture log;
  LoopWatch watch;
  const auto input = std::make_shared<PassMark>();
  const auto worker = std::make_shared<PassMark>();
  const auto ended = std::make_shared<PassMark>();
  const auto camera = std::make_shared<InputStreamState>(DataStreamIdentifier::GP1_WFS_INBOUND);
  // A camera input and a worker of its pool record into one stream: stale while either stalls.
  watch.Watch({Unit("WfsPeko_WFS_GP1", input, {camera}), Unit("wfs_gp1_w0", worker, {camera}),
               Unit("HespOutput", ended)},
              kStart);
  auto at = kStart;
  for (int second = 1; second <= 4; ++second) {
    at += 1s;
    Pass(*input, 10);
    if (second == 1) {
      Pass(*worker, 10);
      ended->End();  // its loop left for good, after a pass it was never seen to make
    }
    const auto sight = watch.Judge(at);
    SCOPED_TRACE(second);
    EXPECT_TRUE(Of(sight, "HespOutput").stalled) << "an ended thread is named at the first look";
    EXPECT_TRUE(Of(sight, "HespOutput").ended);
    EXPECT_FALSE(Of(sight, "WfsPeko_WFS_GP1").stalled);
    EXPECT_EQ(Of(sight, "wfs_gp1_w0").stalled, second >= 4);
    EXPECT_EQ(camera->GetTopicData().stale, second >= 4 ? 1 : 0);
  }
  EXPECT_EQ(log.Count(kWarnLevel, "HespOutput: its thread has ended: its loop no longer passes (an error ended it: "
                                  "see the ERROR line before)"),
            1u)
      << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "wfs_gp1_w0: stalled: its loop has not passed for 3.0 s"), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(kWarnLevel, "its stream gp1_wfs.inbound is stale"));

  // The library's threads stop: nothing is judged, the stream is no longer stale, and the told
  // stalls end with a line that says why.
  watch.StopWatching();
  EXPECT_EQ(camera->GetTopicData().stale, 0);
  EXPECT_FALSE(watch.Judge(at + 10s).watching);
  EXPECT_TRUE(watch.Judge(at + 10s).units.empty());
  EXPECT_EQ(log.Count(kInfoLevel, "wfs_gp1_w0: no longer judged stalled: the library's units were stopped"), 1u)
      << log.Dump();
  EXPECT_EQ(log.Count(kInfoLevel, "HespOutput: no longer judged stalled"), 1u);
  EXPECT_EQ(log.Count(kInfoLevel, "WfsPeko_WFS_GP1"), 0u);
}

TEST(LoopWatch, ALookerThatWasHeldItselfJudgesTheUnitsThatDidNotPassAfreshFromItsLook) {
  // The publisher looks once a second; the whole process stopped 6 s (signal 19): at its next look
  // no unit has passed since, which says nothing, since the looker did not run either. A unit found
  // stalled before stays so.
  LogCapture log;
  LoopWatch watch;
  const auto unit = std::make_shared<PassMark>();
  const auto held = std::make_shared<PassMark>();
  watch.Watch({Unit("M5Output", unit), Unit("FSInput", held)}, kStart);
  auto at = kStart;
  const auto look = [&](std::chrono::seconds after, bool passes) {
    at += after;
    if (passes) Pass(*unit, 100);
    return watch.Judge(at, 1s);
  };
  look(1s, true);
  for (int second = 0; second < 3; ++second) look(1s, true);  // FSInput: stalled from the look at 4 s
  ASSERT_TRUE(Of(look(0s, true), "FSInput").stalled);
  auto sight = look(6s, false);  // the looker held 6 s, and M5Output with it
  EXPECT_FALSE(Of(sight, "M5Output").stalled) << "judged from the looker's own look, not across its hold";
  EXPECT_EQ(Of(sight, "M5Output").withoutPass, 0s);
  EXPECT_TRUE(Of(sight, "FSInput").stalled) << "stalled before the looker's hold";
  look(1s, false);
  look(1s, false);
  EXPECT_TRUE(Of(look(1s, false), "M5Output").stalled) << "3 s after the looker's return, with no pass";
  EXPECT_EQ(log.Count(kWarnLevel, "M5Output: stalled: its loop has not passed for 3.0 s"), 1u) << log.Dump();
}

}  // namespace
}  // namespace vorn_loopWatch_test
