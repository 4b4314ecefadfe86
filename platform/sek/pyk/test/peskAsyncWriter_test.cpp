#include "sek/peskAsyncWriter.hpp"

#include "redisServer.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

namespace vorn_peskAsyncWriter_test {
namespace {

namespace {

using juv::pesk::PykPesk;
using namespace std::chrono_literals;

std::optional<double> StoredDouble(PykPesk& pesk, const std::string& key) {
  try {
    auto point = pesk.GetDataPoint<double>(network::uri(key));
    if (point) return point->ReadValue().value;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  return std::nullopt;
}

class SekPeskAsyncWriter : public ::testing::Test {
 protected:
  void TearDown() override { PykPesk::SetDefaultAddress(""); }
};

TEST_F(SekPeskAsyncWriter, WritesWhatIsSetUnderItsPrefixEachPeriod) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk::SetDefaultAddress(file);
  sek::PeskAsyncWriter writer(1s, 1000ms);
  writer.Configure(2s, 20ms, "pyk.pesk:///juv/cs/vorn/zarn/");
  EXPECT_EQ(writer.GetPeriod(), 20ms);
  EXPECT_EQ(writer.GetConnectionTimeout(), 2s);
  writer.StartWriter();
  EXPECT_TRUE(writer.IsRunning());
  writer.Set("mon/heartbeat", 1.0);
  writer.Set("mon/heartbeat", 2.0);  // the latest value of a leaf wins
  writer.Set("mon/count", std::uint32_t{7});
  PykPesk reader(file);
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] { return StoredDouble(reader, "pyk.pesk:///juv/cs/vorn/zarn/mon/heartbeat") == 2.0; }, 5s))
      << "the writer wrote " << writer.Written() << " values in 5 s";
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return writer.Pending() == 0; }, 5s));
  EXPECT_EQ(reader.GetDataPoint<std::uint32_t>(network::uri("pyk.pesk:///juv/cs/vorn/zarn/mon/count"))->ReadValue().value, 7u);
  writer.StopWriter();
  EXPECT_FALSE(writer.IsRunning());
  writer.StopWriter();  // a second stop does nothing
}

TEST_F(SekPeskAsyncWriter, StopWritesWhatIsWaiting) {
  vorn::testing::TempDir dir;
  const std::string file = (dir.Path() / "pesk.db").string();
  PykPesk::SetDefaultAddress(file);
  sek::PeskAsyncWriter writer(1s, 60'000ms);  // a period the test never waits for
  writer.Configure(1s, 60'000ms, "pyk.pesk:///p/");
  writer.StartWriter();
  writer.Set("last", 5.0);
  writer.StopWriter();
  PykPesk reader(file);
  EXPECT_EQ(StoredDouble(reader, "pyk.pesk:///p/last"), 5.0);
}

TEST_F(SekPeskAsyncWriter, ValuesWaitForADatabaseThatIsAway) {
  vorn::testing::RedisServer server;
  PykPesk::SetDefaultAddress(server.Address());
  sek::PeskAsyncWriter writer(1s, 10ms);
  writer.Configure(1s, 10ms, "pyk.pesk:///p/");
  server.Stop();
  vorn::common::LogCapture log;
  writer.StartWriter();
  writer.Set("a", 1.0);
  writer.Set("b", 2.0);
  ASSERT_TRUE(log.WaitFor(vorn::common::kWarnLevel, "PeskAsyncWriter: cannot write to the online database; 2 values wait for it", 5s))
      << log.Dump();
  EXPECT_EQ(writer.Pending(), 2u);
  writer.Set("a", 3.0);
  server.Start();
  PykPesk reader(server.Address());
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return writer.Pending() == 0; }, 10s)) << writer.Pending() << " values still wait";
  EXPECT_EQ(StoredDouble(reader, "pyk.pesk:///p/a"), 3.0);
  EXPECT_EQ(StoredDouble(reader, "pyk.pesk:///p/b"), 2.0);
  EXPECT_TRUE(log.WaitFor(vorn::common::kInfoLevel, "PeskAsyncWriter: the online database takes values again", 5s));
}

TEST_F(SekPeskAsyncWriter, DurationsMustBePositive) {
  EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([] { sek::PeskAsyncWriter w(0s, 1000ms); }),
            "PeskAsyncWriter: connection time-out 0 s is not positive");
  sek::PeskAsyncWriter writer(1s, 1000ms);
  EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { writer.Configure(1s, 0ms, "p"); }),
            "PeskAsyncWriter: period 0 ms is not positive");
}

}  // namespace

}  // namespace
}  // namespace vorn_peskAsyncWriter_test
