/*
 * Checks the telemetry manager against real databases: sources and series are created by name,
 * points of several value types are sent and read back, and refusals are matched by their exact
 * text. TelemManager is one instance for the process, so what a test registers outlives it unless
 * Reset runs. The parameterised tests therefore reset it around their body; the plain one at the
 * end does so itself.
 */
#include "telem/telemManager.hpp"

#include "redisServer.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace vorn_telemManager_test {
namespace {

namespace {

using pyk::telem::TelemException;
using pyk::telem::TelemManager;
using pyk::telem::TsDescription;
using pyk::telem::TsPoint;
using vorn::testing::ThrownText;
using namespace std::chrono_literals;

class TelemSeriesOn : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    TelemManager::GetInstance().Reset();
    TelemManager::GetInstance().SetDatabase(m_database.Address(), 300ms);
  }
  // Runs while m_database still exists, since members go after TearDown: the manager lets go of
  // the database before it disappears.
  void TearDown() override { TelemManager::GetInstance().Reset(); }

  vorn::testing::TestDatabase m_database{GetParam()};
};

// The generator makes the parameter the end of the test's name, so a failure reads as .../sqlite
// or .../redis.
INSTANTIATE_TEST_SUITE_P(Backends, TelemSeriesOn, ::testing::Values("sqlite", "redis"),
                         [](const auto& info) { return info.param; });

// The command-telemetry source as the supervisor sets it up: get, else create, then declare.
TEST_P(TelemSeriesOn, CommandReceivedSeriesKeepsItsPointsInOrder) {
  auto& manager = TelemManager::GetInstance();
  // Holds on the second backend too because SetUp's Reset dropped the "vornif" of the first run.
  EXPECT_EQ(ThrownText<TelemException>([&] { manager.GetSource("vornif"); }), "No telemetry source named 'vornif'");
  auto source = manager.CreateSource("vornif");
  EXPECT_EQ(manager.GetSource("vornif"), source);
  const TsDescription description{"", "/juv/cs/vorn/vornsup", "", "", "vornsup", "", "", "Command Received", ""};
  auto series = source->DeclareSeries(description);
  EXPECT_EQ(source->GetSeries("Command Received"), series);

  // One point per value type, with times above 0, because 0 asks for the time of sending.
  const TsPoint sent[] = {{1000, std::string("SetCRef")}, {2000, std::string("Enable")}, {3000, true},
                          {4000, std::int64_t{-7}},         {5000, 2.5}};
  for (const auto& p : sent) EXPECT_TRUE(series->Send(p));
  const auto read = series->Read(10);
  ASSERT_EQ(read.size(), std::size(sent));
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].timestamp, sent[i].timestamp);
    EXPECT_EQ(read[i].value, sent[i].value);
  }
  EXPECT_EQ(series->Read(2).size(), 2u);
  // The limit keeps the newest points: of the five, Read(1) gives the one sent last, 2.5 at 5000.
  EXPECT_EQ(std::get<double>(series->Read(1).front().value), 2.5);

  // A point without a time gets the time of sending.
  const auto before = juv::pesk::PykPeskUtil::Now();
  series->Send({0, std::string("Ping")});
  EXPECT_GE(series->Read(1).front().timestamp, before);
  // Five points from the array and the Ping make 6.
  EXPECT_EQ(series->PointsSent(), std::size(sent) + 1);
}

TEST_P(TelemSeriesOn, NamesAreRequired) {
  auto& manager = TelemManager::GetInstance();
  EXPECT_EQ(ThrownText<TelemException>([&] { manager.CreateSource(""); }), "A telemetry source needs a name");
  auto source = manager.CreateSource("s");
  // An empty description leaves the eighth text empty, the place where "Command Received" stands
  // in the other tests.
  EXPECT_EQ(ThrownText<TelemException>([&] { source->DeclareSeries({}); }),
            "Telemetry source 's': a series needs a name (the eighth description text)");
  EXPECT_EQ(ThrownText<TelemException>([&] { source->GetSeries("x"); }), "Telemetry source 's' has no series 'x'");
}

TEST(TelemSeries, AnUnreachableDatabaseIsCountedAndLoggedNotThrown) {
  auto& manager = TelemManager::GetInstance();
  manager.Reset();
  manager.SetDatabase("redis://127.0.0.1:" + std::to_string(vorn::testing::FreeTcpPort()), 200ms);
  vorn::common::LogCapture log;
  auto series = manager.CreateSource("vornif")->DeclareSeries({"", "", "", "", "", "", "", "Command Received", ""});
  // Send reports the failure by returning false; an exception here would end the test.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(series->Send({0, std::string("Init")}));
  EXPECT_EQ(series->PointsFailed(), 10u);
  // Logged the 1st and the 10th time.
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "Telemetry point of series 'vornif/Command Received' not stored"), 2u)
      << log.Dump();
  // No fixture cleans up here, and the unreachable address would otherwise stay with the shared
  // manager.
  manager.Reset();
}

}  // namespace

}  // namespace
}  // namespace vorn_telemManager_test
