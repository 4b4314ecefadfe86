// The whole system on an online database behind a link that trickles: both programs on a
// redis-server of the test's own, through a proxy of the test's that, once switched, hands the
// server's replies on one byte every 0.4 s (each read of a reply comes within the time-out; no reply
// comes whole within it). The commands are answered in their time and truthfully, each program logs
// the outage once, and the mirrors' commands go on.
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

// The lines of the programs' output with the logger and the text: "<time>, <level>, <logger>, <text>".
std::size_t Lines(const std::string& output, const std::string& level, const std::string& logger,
                  const std::string& text) {
  std::istringstream in(output);
  std::size_t found = 0;
  const std::string head = ", " + level + ", " + logger + ", ";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(head);
    found += at != std::string::npos && line.find(text, at) != std::string::npos ? 1 : 0;
  }
  return found;
}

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
  for (const auto& [what, answer] : {std::pair{"zarn's SetCOpt", &direct}, std::pair{"zarn's GetControlMode", &mode}}) {
    if (answer->took <= 2s) continue;
    const auto judged = witness.Judge({answer->from, answer->from + answer->took, answer->took, 2s});
    if (!judged.hostStalled) {
      ADD_FAILURE() << what << " took " << Ms(answer->took) << " ms (" << judged.text << ")";
    } else {
      std::cout << "[  NOTE    ] left out: that " << what << " is answered within 2 s (it took " << Ms(answer->took)
                << " ms; " << judged.text << ": the host stalled)" << std::endl;
    }
  }
  // Through vornsup: what it answers is what became of the command.
  const Answer relayed = Ask([&] { return vorn->SetCOpt(Options(1, 0.25f, 0)); });
  const std::string applied = zarn->GetCOpt();
  EXPECT_EQ(applied, R"({"options":1, "threshold":0.25, "numBrightestPixels":0})");
  EXPECT_EQ(relayed.reply, "OK") << "vornsup answered after " << Ms(relayed.took) << " ms; zarn holds " << applied;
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
