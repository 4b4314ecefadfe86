// The watch of the service's status against stand-ins of the service's "StdCmds" on free ports of
// 127.0.0.1 (fakeZarn.hpp), with a period of 50 ms and a reply time of 200 ms: how long a silent
// service left its status unanswered, whether on a connection, the status it gave, nothing once it
// answers again, and what Start and Stop change. Then the watch's decisions (WatchJudge) from what it
// saw, at times the test chooses, and what the supervisor knows of the service's loop (ServiceLoop)
// from records the test makes.
#include "vornsup/serviceWatch.hpp"

#include "fakeZarn.hpp"

#include "vorn/testing/testSupport.hpp"
#include "wyv/wyv.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace vorn_serviceWatch_test {
namespace {

using namespace std::chrono_literals;
using vorn::app::ServiceWatch;
using vorn::testing::WaitFor;
using vornsup_test::ServedZarn;

constexpr auto kPeriod = 50ms;
constexpr auto kReplyTime = 200ms;

long long Ms(ServiceWatch::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::size_t StatusCalls(ServedZarn& served) {
  const auto calls = served.fake->Calls();
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "GetStatus"));
}

TEST(VornsupServiceWatch, CountsHowLongASilentServiceLeftItsStatusUnansweredAndNothingOnceItAnswers) {
  ServedZarn served;
  juv::wyv::loadWyvForUri(served.endpoint, {});
  ServiceWatch watch(kPeriod, kReplyTime);
  EXPECT_FALSE(watch.IsWatching());
  EXPECT_EQ(watch.Unanswered(), ServiceWatch::Clock::duration::zero()) << "nothing watched";
  watch.Start(served.endpoint + "StdCmds");
  EXPECT_TRUE(watch.IsWatching());
  ASSERT_TRUE(WaitFor([&] { return watch.Answers() >= 3; }, 5s)) << watch.Answers() << " answers in 5 s";
  EXPECT_EQ(watch.Look().status, "GetStatus reply") << "the status the service gave";

  // Silent: the time grows past several reply times, and no answer is counted; the requests went
  // unanswered on a connection that is up.
  served.fake->SetSilent("GetStatus");
  ASSERT_TRUE(WaitFor([&] { return watch.Unanswered() >= 3 * kReplyTime; }, 5s))
      << "unanswered for " << Ms(watch.Unanswered()) << " ms after 5 s of silence";
  const auto answers = watch.Answers();
  const auto requests = StatusCalls(served);
  ASSERT_TRUE(WaitFor([&] { return StatusCalls(served) >= requests + 2; }, 5s))
      << "the watch stopped asking a silent service";
  EXPECT_EQ(watch.Answers(), answers);
  const auto silent = watch.Unanswered();
  EXPECT_GE(silent, 3 * kReplyTime);
  EXPECT_TRUE(watch.Look().linked) << "a silent service on a connection that is up";

  // Answering again: counted, and the time starts again from nothing.
  served.fake->SetSilent("");
  ASSERT_TRUE(WaitFor([&] { return watch.Answers() > answers; }, 5s)) << "no answer counted within 5 s";
  EXPECT_LT(watch.Unanswered(), silent) << "the time did not start again from the answer";
}

// A service that nobody serves counts as one that does not answer, with no connection made. Start watches another service from
// nothing unanswered; Stop ends the requests (the one under way ends within its reply time) and the
// time; the end of the watch waits for the request under way only.
TEST(VornsupServiceWatch, StartWatchesFromNothingUnansweredAndStopEndsTheRequests) {
  ServedZarn served;
  juv::wyv::loadWyvForUri(served.endpoint, {});
  const std::string nobody = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  auto watch = std::make_unique<ServiceWatch>(kPeriod, kReplyTime);
  watch->Start(nobody + "StdCmds");
  ASSERT_TRUE(WaitFor([&] { return watch->Unanswered() >= 2 * kReplyTime; }, 5s))
      << "unanswered for " << Ms(watch->Unanswered()) << " ms by a service nobody serves";
  EXPECT_FALSE(watch->Look().linked) << "no connection could be made";
  EXPECT_EQ(watch->Look().status, "");

  const auto before = watch->Unanswered();
  watch->Start(served.endpoint + "StdCmds");
  EXPECT_LT(watch->Unanswered(), before) << "the earlier service's time went on";
  ASSERT_TRUE(WaitFor([&] { return watch->Answers() >= 2; }, 5s)) << watch->Answers() << " answers in 5 s";

  watch->Stop();
  EXPECT_FALSE(watch->IsWatching());
  EXPECT_EQ(watch->Unanswered(), ServiceWatch::Clock::duration::zero());
  // At most the request under way at the Stop reaches the service after it.
  const auto atStop = StatusCalls(served);
  std::this_thread::sleep_for(10 * kPeriod);
  EXPECT_LE(StatusCalls(served), atStop + 1) << "the watch went on asking after Stop";

  // Ended while a request waits for a silent service: the end waits for that request alone.
  served.fake->SetSilent("GetStatus");
  watch->Start(served.endpoint + "StdCmds");
  const auto asked = StatusCalls(served);
  ASSERT_TRUE(WaitFor([&] { return StatusCalls(served) > asked; }, 5s));
  const auto from = ServiceWatch::Clock::now();
  watch.reset();
  EXPECT_LT(ServiceWatch::Clock::now() - from, 5s) << "the end of the watch waited past its request";
}

// The watch's status requests carry no wait: a service that takes one up late (stopped meanwhile)
// answers it instead of refusing it with a WARN line about nothing an operator did; the watch drops
// the late answer by its id, as before.
TEST(VornsupServiceWatch, ItsStatusRequestsCarryNoWait) {
  ServedZarn served;
  juv::wyv::loadWyvForUri(served.endpoint, {});
  ServiceWatch watch(kPeriod, kReplyTime);
  watch.Start(served.endpoint + "StdCmds");
  ASSERT_TRUE(WaitFor([&] { return watch.Answers() >= 1; }, 5s)) << watch.Answers() << " answers in 5 s";
  EXPECT_EQ(served.fake->Waited("GetStatus"), "none");
  watch.Stop();
}

// --- The watch's decisions (WatchJudge) and what it knows of the loop (ServiceLoop) ---------------

using vorn::app::ServiceLoop;
using vorn::app::WatchJudge;
using vorn::common::shmif::ZarnLoopMetric;

const ServiceLoop::Clock::time_point kT0 = ServiceLoop::Clock::time_point(1000s);

// A service's status as the watch saw it: answered, or unanswered this long (on a connection that is
// up, or not), with the status text it last gave.
ServiceWatch::Sight Status(std::chrono::milliseconds unanswered = 0ms, bool linked = true,
                           const std::string& text = "On;Operational") {
  ServiceWatch::Sight sight;
  sight.unanswered = unanswered;
  sight.linked = linked;
  sight.answers = unanswered == 0ms ? 10 : 1;
  sight.status = text;
  return sight;
}

// The loop as the sampler saw it: its last progress this long ago, records coming.
ServiceLoop::Sight Loop(std::chrono::milliseconds withoutProgress = 0ms, std::uint32_t unitsStalled = 0) {
  ServiceLoop::Sight sight;
  sight.started = true;
  sight.sinceRecord = 100ms;
  sight.withoutProgress = withoutProgress;
  sight.running = true;
  sight.unitsStalled = unitsStalled;
  if (unitsStalled != 0) sight.stalledText = "M5Output for 3.0 s";
  return sight;
}

WatchJudge::Decision Judge(const ServiceWatch::Sight& status, std::optional<ServiceLoop::Sight> loop) {
  WatchJudge judge;
  WatchJudge::Input input{status, std::move(loop), "ZARN/GNU Radio (pid 42)", "hmq.rr://127.0.0.1:1/", {}};
  return judge.Judge(input, kT0);
}

bool Said(const WatchJudge::Decision& d, WatchJudge::Level level, const std::string& text) {
  return std::any_of(d.lines.begin(), d.lines.end(),
                     [&](const WatchJudge::Line& l) { return l.level == level && l.text.find(text) != std::string::npos; });
}

std::string Lines(const WatchJudge::Decision& d) {
  std::string text;
  for (const auto& line : d.lines) text += "\n  " + line.text;
  return text;
}

TEST(VornsupWatchJudge, TheNotesFollowTheStatusTheLoopAndTheControllersInTheirOrder) {
  ServiceLoop::Sight controllers = Loop();
  controllers.fsControllerSilent = true;
  controllers.hespControllerSilent = true;
  ServiceLoop::Sight everything = Loop(0ms, 1);
  everything.fsControllerSilent = true;
  struct Case {
    const char* what;
    ServiceWatch::Sight status;
    std::optional<ServiceLoop::Sight> loop;
    const char* note;
  };
  const Case cases[] = {
      {"answered, its loop passing", Status(), Loop(), ""},
      {"answered, no reader of its loop", Status(), std::nullopt, ""},
      {"unanswered on a connection", Status(6s), Loop(), "ZarnNotAnswering"},
      {"no connection", Status(6s, false), Loop(), "ZarnEndpointHeld"},
      {"a unit it found stalled", Status(), Loop(0ms, 1), "ZarnLoopStalled"},
      {"no progress for 4 s", Status(), Loop(4s), ""},
      {"no progress for 6 s", Status(), Loop(6s), "ZarnLoopStalled"},
      {"both controllers silent", Status(), controllers, "FsControllerSilent;HespControllerSilent"},
      {"all at once", Status(6s, true, "On;NotOperational;Ready"), everything,
       "ZarnNotAnswering;ZarnLoopStalled;FsControllerSilent;ZarnNotOperational"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = Judge(c.status, c.loop);
    EXPECT_FALSE(d.stop) << Lines(d);
    EXPECT_EQ(d.note, c.note) << Lines(d);
  }
  // The stalled loop's WARN names its units, how long, and what the supervisor does about it.
  EXPECT_TRUE(Said(Judge(Status(), Loop(0ms, 1)), WatchJudge::Level::kWarn,
                   "ZARN/GNU Radio (pid 42): its loop has stalled: a unit has not passed within its bound: M5Output "
                   "for 3.0 s: GetStatus shows \"ZarnLoopStalled\"; the supervisor stops it only once its status has "
                   "also gone unanswered and its whole loop has shown no progress, both for 15 s"));
  // The status WARN says what is known of the loop: that it runs, not that telemetry comes.
  EXPECT_TRUE(Said(Judge(Status(6s), Loop()), WatchJudge::Level::kWarn,
                   "has not answered its status for 5 s on a connection that is up; its loop runs: its units go on "
                   "passing: GetStatus shows \"ZarnNotAnswering\"; at 15 s without an answer and without progress "
                   "of its loop the supervisor leaves Operational and stops it"));
  EXPECT_TRUE(Said(Judge(Status(6s), Loop(3s)), WatchJudge::Level::kWarn,
                   "; its loop has shown no progress for 3 s (its records come, its units' passes do not move)"));
}

TEST(VornsupWatchJudge, OnlyAStatusUnansweredAndALoopWithoutProgressBothFor15SecondsStopTheService) {
  struct Case {
    const char* what;
    ServiceWatch::Sight status;
    std::optional<ServiceLoop::Sight> loop;
    bool stop;
  };
  const Case cases[] = {
      {"unanswered 16 s, its loop passing", Status(16s), Loop(), false},
      {"unanswered 16 s, no progress for 14 s", Status(16s), Loop(14s), false},
      {"unanswered 16 s, a unit stalled and the rest passing", Status(16s), Loop(0ms, 1), false},
      {"answered, no progress for a minute", Status(), Loop(60s), false},
      {"unanswered 14 s, no progress for 16 s", Status(14s), Loop(16s), false},
      {"unanswered 16 s, no progress for 16 s", Status(16s), Loop(16s), true},
      {"unanswered 16 s, no reader of its loop", Status(16s), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto d = Judge(c.status, c.loop);
    EXPECT_EQ(d.stop, c.stop) << Lines(d);
    if (c.stop) {
      EXPECT_EQ(d.note, "") << "nothing is shown of a service that is stopped";
    }
  }
  EXPECT_TRUE(Said(Judge(Status(16s), Loop(16s)), WatchJudge::Level::kError,
                   "ZARN/GNU Radio (pid 42) did not answer its status and its loop showed no progress for 15 s: the "
                   "supervisor leaves Operational and stops it"));
  EXPECT_TRUE(Said(Judge(Status(16s), std::nullopt), WatchJudge::Level::kError,
                   "ZARN/GNU Radio (pid 42) did not answer its status for 15 s: the supervisor leaves Operational and "
                   "stops it"));
}

TEST(VornsupWatchJudge, AStalledLoopIsToldOnceWhileItLastsAndAgainWhenItPasses) {
  WatchJudge judge;
  auto at = kT0;
  std::size_t warns = 0;
  std::size_t infos = 0;
  std::string note;
  for (int cycle = 0; cycle < 60; ++cycle) {  // six seconds of the publisher's cycles
    at += 100ms;
    const bool stalled = cycle >= 10 && cycle < 40;
    const auto d = judge.Judge({Status(), Loop(0ms, stalled ? 1 : 0), "ZARN at x", "x", {}}, at);
    warns += static_cast<std::size_t>(
        std::count_if(d.lines.begin(), d.lines.end(), [](const auto& l) { return l.level == WatchJudge::Level::kWarn; }));
    infos += static_cast<std::size_t>(std::count_if(d.lines.begin(), d.lines.end(), [](const auto& l) {
      return l.level == WatchJudge::Level::kInfo && l.text.find("its loop passes again (") != std::string::npos;
    }));
    EXPECT_EQ(d.note, stalled ? "ZarnLoopStalled" : "") << cycle;
  }
  EXPECT_EQ(warns, 1u);
  EXPECT_EQ(infos, 1u);
}

TEST(VornsupServiceLoop, ProgressIsTheUnitsPassesMovingNotTheRecordsComing) {
  ServiceLoop loop;
  auto at = kT0;
  loop.Start(at);
  ZarnLoopMetric record{};
  record.valid = 1;
  record.running = 1;
  record.unit_count = 2;
  std::strcpy(record.units[0].name, "M5Output");
  std::strcpy(record.units[1].name, "FSInput");
  record.fs_answerless_share = 0.25f;
  const auto receive = [&](std::chrono::milliseconds after) {
    at += after;
    loop.Received(record, at);
    return loop.Look(at);
  };
  // The first record has nothing to be compared with: no progress yet.
  EXPECT_EQ(receive(1s).withoutProgress, 1s);
  // One unit's passes moving is progress.
  record.units[1].passes = 10;
  EXPECT_EQ(receive(1s).withoutProgress, 0s);
  // Records that go on coming with the same passes are none.
  receive(1s);
  auto sight = receive(4s);
  EXPECT_EQ(sight.withoutProgress, 5s);
  EXPECT_TRUE(sight.Stalled()) << "no progress for 5 s";
  EXPECT_EQ(*sight.sinceRecord, 0s);
  // A unit the service found stalled, and the controllers, of a fresh record.
  record.units[1].passes = 11;
  record.units[0].stalled = 1;
  record.units[0].without_pass_ms = 3200;
  record.units_stalled = 1;
  record.fs_controller_silent = 1;
  sight = receive(1s);
  EXPECT_EQ(sight.withoutProgress, 0s);
  EXPECT_TRUE(sight.Stalled());
  EXPECT_EQ(sight.unitsStalled, 1u);
  EXPECT_EQ(sight.stalledText, "M5Output for 3.2 s");
  EXPECT_TRUE(sight.fsControllerSilent);
  EXPECT_FLOAT_EQ(sight.fsAnswerlessShare, 0.25f);
  // A record older than 5 s says nothing of them any more; its loop has shown no progress since.
  sight = loop.Look(at + 6s);
  EXPECT_EQ(sight.unitsStalled, 0u);
  EXPECT_FALSE(sight.fsControllerSilent);
  EXPECT_EQ(sight.withoutProgress, 6s);
  // A service whose threads do not run has no loop to judge: each record is progress.
  record.running = 0;
  sight = receive(10s);
  EXPECT_EQ(sight.withoutProgress, 0s);
  EXPECT_FALSE(sight.Stalled());
  // A library without units (a configuration without streams) has no loop to judge either.
  record.running = 1;
  record.unit_count = 0;
  receive(1s);
  sight = receive(10s);
  EXPECT_EQ(sight.withoutProgress, 0s);
  EXPECT_FALSE(sight.Stalled());
  record.unit_count = 2;
  // Threads started again (other units, counts from 0): progress.
  record.running = 1;
  receive(1s);
  record.unit_count = 1;
  record.units[0].passes = 0;
  EXPECT_EQ(receive(1s).withoutProgress, 0s);
}

}  // namespace
}  // namespace vorn_serviceWatch_test
