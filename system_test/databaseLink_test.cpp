// The whole system on an online database behind a link that trickles: both programs on a
// redis-server of the test's own, through a proxy of the test's that, once switched, hands the
// server's replies on one byte every 0.4 s (each read of a reply comes within the time-out; no reply
// comes whole within it). The commands are answered in their time and truthfully (vornsup's within
// what it may wait on the database for one command and zarn's answer), each program logs the outage
// once, and the mirrors' commands go on.
#include "systemTestSupport.hpp"

#include "redisServer.hpp"
#include "trickleProxy.hpp"
#include "vorn/testing/stallWitness.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

namespace vorn_databaseLink_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::StallWitness;
using vorn::testing::WaitFor;
using Clock = std::chrono::steady_clock;

using vorn::testing::Ms;

std::shared_ptr<vorntypes::CentOpt> Options(std::uint32_t option, float threshold, std::uint32_t count) {
  auto o = vorntypes::CentOpt::Create();
  o->setOption(option);
  o->setThreshold(threshold);
  o->setNumBrightestPixels(count);
  return o;
}

using systemtest::Lines;

// A reply and how long it took.
struct Answer {
  std::string reply;
  Clock::time_point from;
  Clock::duration took;
};
template <class Call>
Answer Ask(Call&& call) {
  Answer a{{}, Clock::now(), {}};
  try {
    a.reply = call();
  } catch (const std::exception& e) {
    a.reply = std::string("(thrown) ") + e.what();
  }
  a.took = Clock::now() - a.from;
  return a;
}

// A check that a command was answered within `bound`: a failure when it was not, unless the stall
// witness shows that the host held the test up by as much within the same span (then the check is
// left out, and the output says so).
void ExpectAnsweredWithin(const StallWitness& witness, const std::string& what, const Answer& answer,
                          Clock::duration bound) {
  if (answer.took <= bound) return;
  const auto judged = witness.Judge({answer.from, answer.from + answer.took, answer.took, bound});
  if (!judged.hostStalled) {
    ADD_FAILURE() << what << " took " << Ms(answer.took) << " ms (" << judged.text << ")";
  } else {
    std::cout << "[  NOTE    ] left out: that " << what << " is answered within " << Ms(bound) << " ms (it took "
              << Ms(answer.took) << " ms; " << judged.text << ": the host stalled)" << std::endl;
  }
}

// The M5 commands the mirror received in `span`, per second.
double M5Rate(systemtest::System& sys, std::chrono::milliseconds span) {
  const std::size_t before = sys.M5().Count();
  const auto from = Clock::now();
  std::this_thread::sleep_for(span);  // the span over which the rate is measured
  const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
  return static_cast<double>(sys.M5().Count() - before) / seconds;
}

TEST(SystemDatabaseLink, OnALinkThatTricklesTheCommandsAreAnsweredInTimeAndTruthfully) {
  vorn::testing::RedisServer redis(/*durable=*/false);
  vorn::testing::TrickleProxy link(redis.Port());
  systemtest::Settings settings;
  settings.database = link.RedisAddress();
  systemtest::System sys(settings);
  ASSERT_TRUE(sys.StartOperational());
  auto zarn = sys.Zarn();
  auto vorn = sys.Vorn();
  const double m5Before = M5Rate(sys, 2000ms);
  StallWitness witness;

  link.Trickle(400ms);
  // Straight to zarn: SetCOpt and GetControlMode within 2 s each.
  const Answer direct = Ask([&] { return zarn->SetCOpt(Options(1, 0.75f, 0)); });
  const Answer mode = Ask([&] { return zarn->GetControlMode(); });
  EXPECT_EQ(direct.reply, "OK");
  EXPECT_EQ(mode.reply, "TEL_DRIVEN");
  ExpectAnsweredWithin(witness, "zarn's SetCOpt", direct, 2s);
  ExpectAnsweredWithin(witness, "zarn's GetControlMode", mode, 2s);
  // Through vornsup: what it answers is what became of the command, within what it may wait on the
  // database for one command (its time-out, cfg/pesk_conn_timeout: 2 s shipped) and zarn's answer.
  const Answer relayed = Ask([&] { return vorn->SetCOpt(Options(1, 0.25f, 0)); });
  const std::string applied = zarn->GetCOpt();
  EXPECT_EQ(applied, R"({"options":1, "threshold":0.25, "numBrightestPixels":0})");
  EXPECT_EQ(relayed.reply, "OK") << "vornsup answered after " << Ms(relayed.took) << " ms; zarn holds " << applied;
  ExpectAnsweredWithin(witness, "vornsup's SetCOpt", relayed, 2s + 1s);
  std::cout << fmt::format("on the trickling link: zarn's SetCOpt answered in {} ms, its GetControlMode in {} ms, "
                           "vornsup's SetCOpt in {} ms\n",
                           Ms(direct.took), Ms(mode.took), Ms(relayed.took));

  // Each program logs the outage once; the mirrors' commands go on meanwhile.
  const std::string fails = "Online database '" + link.RedisAddress() + "' fails: ";
  EXPECT_TRUE(WaitFor([&] { return Lines(sys.Output(), "ERROR", "zarn", fails) >= 1; }, 10s))
      << "zarn did not log the outage\n" << sys.Output();
  EXPECT_TRUE(WaitFor([&] { return Lines(sys.Output(), "ERROR", "vorn", fails) >= 1; }, 10s))
      << "vornsup did not log the outage\n" << sys.Output();
  const double m5During = M5Rate(sys, 2000ms);
  std::cout << fmt::format("M5 commands: {:.0f} a second before, {:.0f} on the trickling link\n", m5Before, m5During);
  EXPECT_GE(m5During, m5Before / 2);
  const std::string output = sys.Output();
  EXPECT_EQ(Lines(output, "ERROR", "zarn", fails), 1u) << output;
  EXPECT_EQ(Lines(output, "ERROR", "vorn", fails), 1u) << output;
  EXPECT_EQ(Lines(output, "ERROR", "zarn", "Online database"), 1u) << output;
  EXPECT_EQ(Lines(output, "ERROR", "vorn", "Online database"), 1u) << output;

  // Once the link is fast again, the change that zarn applied reaches its point.
  link.Trickle(0ms);
  juv::pesk::PykPesk reader(redis.Address());
  const network::uri threshold(std::string(vornsup_test::kPrefix) + "zarn/centroid/threshold");
  float written = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        try {
          const auto point = reader.GetDataPoint<float>(threshold);
          written = point ? point->ReadValue().value : 0.0f;
        } catch (const juv::pesk::PykPeskException&) {
        }
        return written == 0.25f;
      },
      10s))
      << "zarn's threshold point holds " << written;
  systemtest::ExpectCleanExit(sys);
}

}  // namespace
}  // namespace vorn_databaseLink_test
