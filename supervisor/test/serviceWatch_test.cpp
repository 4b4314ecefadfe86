// The watch of the service's status against stand-ins of the service's "StdCmds" on free ports of
// 127.0.0.1 (fakeZarn.hpp), with a period of 50 ms and a reply time of 200 ms: how long a silent
// service left its status unanswered, whether on a connection, the status it gave, nothing once it
// answers again, and what Start and Stop change.
#include "vornsup/serviceWatch.hpp"

#include "fakeZarn.hpp"

#include "vorn/testing/testSupport.hpp"
#include "wyv/wyv.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

}  // namespace
}  // namespace vorn_serviceWatch_test
