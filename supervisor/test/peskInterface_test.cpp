// The supervisor's own online-database points and its asynchronous writer.
#include "supervisorTestSupport.hpp"

#include "vornsup/peskInterface.hpp"

#include "skolt/logCapture.hpp"

#include <log4cplus/loglevel.h>

#include <thread>

namespace vorn_peskInterface_test {
namespace {

namespace {

using vornsup_test::DataContextFixture;

class VornsupPeskInterface : public DataContextFixture {};

TEST_F(VornsupPeskInterface, WritesTheStateTheHeartbeatAndTheLaunchPoints) {
  auto dc = Make("");
  auto& pesk = dc->GetPeskInterface();
  const double before = static_cast<double>(juv::pesk::PykPeskUtil::Now()) / 1e9;
  dc->UpdateHeartbeat();
  const double after = static_cast<double>(juv::pesk::PykPeskUtil::Now()) / 1e9;
  const auto heartbeat = Record("mon/heartbeat");
  EXPECT_EQ(heartbeat.type, "double");
  EXPECT_GE(std::stod(heartbeat.value), before - 1e-6);
  EXPECT_LE(std::stod(heartbeat.value), after + 1e-6);

  pesk.SetControlState("Operational");
  EXPECT_EQ(Value("mon/state"), "Operational");

  // A launch first shows a process that is not running, then its command line.
  pesk.SetGnurHealthToPesk(true, 3, 4321);
  pesk.SetGnurConfigToPesk("zarn -c config/zarn/config.yaml");
  EXPECT_EQ(Value("mon/vorn_start/running"), "false");
  EXPECT_EQ(Value("mon/vorn_start/last_exit_code"), "0");
  EXPECT_EQ(Value("mon/vorn_start/pid"), "0");
  EXPECT_EQ(Value("mon/vorn_start/cmd"), "zarn -c config/zarn/config.yaml");
  EXPECT_LE(Record("mon/vorn_start/pid").timestamp, Record("mon/vorn_start/cmd").timestamp);
  pesk.SetGnurHealthToPesk(true, 0, 4321);
  EXPECT_EQ(Record("mon/vorn_start/running").type, "bool");
  EXPECT_EQ(Value("mon/vorn_start/running"), "true");
  EXPECT_EQ(Record("mon/vorn_start/pid").type, "int32");
  EXPECT_EQ(Value("mon/vorn_start/pid"), "4321");

  // A prefix without a final "/" runs into the leaf.
  pesk.SetPrefix("pyk.pesk:///juv/cs/vornx");
  pesk.SetControlState("Ready");
  EXPECT_EQ(client->ReadRecord(network::uri("pyk.pesk:///juv/cs/vornxmon/state")).value, "Ready");
}

TEST_F(VornsupPeskInterface, AnUnreachableDatabaseIsLoggedAndNothingIsThrown) {
  address = "redis://127.0.0.1:" + std::to_string(vorn::testing::FreeTcpPort());
  auto dc = Make("  pesk_conn_timeout: 1\n");
  vorn::common::LogCapture log;
  EXPECT_NO_THROW(dc->UpdateHeartbeat());
  EXPECT_NO_THROW(dc->GetPeskInterface().SetGnurHealthToPesk(true, 1, 2));
  for (const char* leaf : {"mon/heartbeat", "mon/vorn_start/running", "mon/vorn_start/last_exit_code", "mon/vorn_start/pid"}) {
    EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, std::string("Cannot write to PESK the key pyk.pesk:///juv/cs/vorn/") + leaf), 1u)
        << leaf << "\n" << log.Dump();
  }
}

// A second set-up leaves exactly one writer running: the earlier one is stopped even while
// someone still holds it.
TEST_F(VornsupPeskInterface, ASecondWriterSetUpStopsTheFirst) {
  auto dc = Make("");
  auto& pesk = dc->GetPeskInterface();
  pesk.SetupPeskAsyncWriter(std::chrono::seconds(2), std::chrono::milliseconds(1000));
  const auto first = pesk.GetPeskAsyncWriter();
  ASSERT_NE(first, nullptr);
  first->Set("mon/pending", std::string("written on stop"));
  pesk.SetupPeskAsyncWriter(std::chrono::seconds(1), std::chrono::milliseconds(100));
  const auto second = pesk.GetPeskAsyncWriter();
  ASSERT_NE(second, first);
  EXPECT_FALSE(first->IsRunning());
  EXPECT_TRUE(second->IsRunning());
  EXPECT_EQ(Value("mon/pending"), "written on stop");
  EXPECT_EQ(second->GetPeriod(), std::chrono::milliseconds(100));
}

// The heartbeat (state publisher) and the state and launch points (main thread) are written at the
// same time through one interface.
TEST_F(VornsupPeskInterface, TwoThreadsWriteThroughOneInterface) {
  auto dc = Make("");
  vorn::common::LogCapture log;
  constexpr int kWrites = 200;
  std::thread heartbeat([&] {
    for (int i = 0; i < kWrites; ++i) dc->UpdateHeartbeat();
  });
  for (int i = 0; i < kWrites; ++i) {
    dc->GetPeskInterface().SetControlState("state " + std::to_string(i));
    dc->GetPeskInterface().SetGnurHealthToPesk(i % 2 == 0, i, i);
  }
  heartbeat.join();
  EXPECT_EQ(log.CountAtLevel(log4cplus::WARN_LOG_LEVEL), 0u) << log.Dump();
  EXPECT_EQ(Value("mon/state"), "state " + std::to_string(kWrites - 1));
  EXPECT_EQ(Value("mon/vorn_start/pid"), std::to_string(kWrites - 1));
  EXPECT_EQ(Record("mon/heartbeat").type, "double");
}

}  // namespace

}  // namespace
}  // namespace vorn_peskInterface_test
