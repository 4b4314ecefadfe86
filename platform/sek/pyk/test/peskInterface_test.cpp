#include "sek/peskInterface.hpp"

#include "sek/actionMgr.hpp"
#include "sek/events.hpp"
#include "sek/smAdapter.hpp"

#include "redisServer.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include "drelm/chart.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace vorn_peskInterface_test {
namespace {

namespace {

using juv::pesk::PykPesk;
using namespace std::chrono_literals;

constexpr const char* kPrefix = "pyk.pesk:///juv/cs/vorn/";

template <class T>
T Stored(PykPesk& pesk, const std::string& key) {
  auto point = pesk.GetDataPoint<T>(network::uri(key));
  if (!point) throw std::runtime_error("no point " + key);
  return point->ReadValue().value;
}

class SekPeskInterface : public ::testing::Test {
 protected:
  void SetUp() override {
    m_file = (m_dir.Path() / "pesk.db").string();
    m_config.AddParam("cfg/pesk_uri_prefix", kPrefix);
    m_config.AddParam("cfg/pesk_db", m_file);
  }
  void TearDown() override { PykPesk::SetDefaultAddress(""); }

  vorn::testing::TempDir m_dir;
  std::string m_file;
  sek::Config m_config{"vornsup", "ERROR"};
};

TEST_F(SekPeskInterface, SetConfigTakesPrefixAndDatabase) {
  sek::PeskInterface pesk("");
  EXPECT_EQ(pesk.GetPrefix(), "");
  pesk.SetConfig(m_config);
  EXPECT_EQ(pesk.GetPrefix(), kPrefix);
  EXPECT_EQ(pesk.GetPeskAdapter().GetPeskInstance()->GetAddress(), m_file);
  EXPECT_EQ(PykPesk::DefaultAddress(), m_file) << "clients made later use the configured database";
}

struct Tick : sek::SimpleEvent<Tick, "Test.Tick"> {};

// Each event the state machine handles may wait on the database the time-out
// ("cfg/pesk_conn_timeout") in all: the operations of its actions share one budget; outside them
// there is none.
TEST_F(SekPeskInterface, EachEventOfTheStateMachineWaitsOnTheDatabaseAtMostTheTimeOutInAll) {
  struct Registry : drelm::Registry {
    std::shared_ptr<drelm::Action> findAction(const std::string& name) const override {
      return std::make_shared<sek::ActionCallback>(name, [this](drelm::Context*) {
        const auto* budget = juv::pesk::PykPeskWaitBudget::Current();
        budgets.push_back(budget ? budget->Budget() : 0ms);
      });
    }
    std::shared_ptr<drelm::Activity> findActivity(const std::string&) const override { return nullptr; }
    mutable std::vector<std::chrono::milliseconds> budgets;
  } registry;
  m_config.AddParam("cfg/pesk_conn_timeout", 2);
  sek::PeskInterface pesk("");
  pesk.SetConfig(m_config);
  EXPECT_EQ(pesk.GetTimeout(), 2000ms);
  boost::asio::io_context io;
  sek::SMAdapter adapter(io);
  adapter.Load(drelm::Chart::Load(R"(<scxml initial="Idle">
      <state id="Idle"><transition event="Test.Tick"><action name="Look"/></transition></state></scxml>)",
                                  "budget.xml", registry));
  adapter.Start();
  sek::BoundDatabaseWaits(adapter, pesk);
  for (int i = 0; i < 2; ++i) adapter.PostEvent(std::make_shared<Tick>());
  io.poll();
  EXPECT_EQ(registry.budgets, (std::vector<std::chrono::milliseconds>{2000ms, 2000ms}));
  EXPECT_EQ(juv::pesk::PykPeskWaitBudget::Current(), nullptr);
}

TEST_F(SekPeskInterface, OwnPointsLieAtThePrefixFollowedByTheLeaf) {
  sek::PeskInterface pesk("");
  pesk.SetConfig(m_config);
  pesk.SetControlState("Operational");
  pesk.SetTrsHealth("OK", "TAI clock locked");
  EXPECT_TRUE(pesk.SetValue("mon/heartbeat", 1.7e9 + 0.25));
  EXPECT_TRUE(pesk.SetValue("mon/vorn_start/running", false));
  EXPECT_TRUE(pesk.SetValue("mon/vorn_start/pid", std::int32_t{4242}));
  EXPECT_TRUE(pesk.SetValue("mon/vorn_start/cmd", "zarn -c config/zarn/config.yaml"));

  PykPesk reader(m_file);
  EXPECT_EQ(Stored<std::string>(reader, "pyk.pesk:///juv/cs/vorn/mon/state"), "Operational");
  EXPECT_EQ(Stored<std::string>(reader, "pyk.pesk:///juv/cs/vorn/mon/trs/health"), "OK");
  EXPECT_EQ(Stored<std::string>(reader, "pyk.pesk:///juv/cs/vorn/mon/trs/reason"), "TAI clock locked");
  EXPECT_EQ(Stored<double>(reader, "pyk.pesk:///juv/cs/vorn/mon/heartbeat"), 1.7e9 + 0.25);
  EXPECT_FALSE(Stored<bool>(reader, "pyk.pesk:///juv/cs/vorn/mon/vorn_start/running"));
  EXPECT_EQ(Stored<std::int32_t>(reader, "pyk.pesk:///juv/cs/vorn/mon/vorn_start/pid"), 4242);
  EXPECT_EQ(Stored<std::string>(reader, "pyk.pesk:///juv/cs/vorn/mon/vorn_start/cmd"), "zarn -c config/zarn/config.yaml");

  // A later write goes through the cached point and carries its own time stamp.
  const auto first = reader.GetDataPoint<std::string>(network::uri("pyk.pesk:///juv/cs/vorn/mon/state"))->ReadValue();
  pesk.SetControlState("Standby");
  const auto second = reader.GetDataPoint<std::string>(network::uri("pyk.pesk:///juv/cs/vorn/mon/state"))->ReadValue();
  EXPECT_EQ(second.value, "Standby");
  EXPECT_GE(second.timestamp, first.timestamp);
}

TEST_F(SekPeskInterface, APrefixWithoutTheFinalSlashRunsIntoTheLeaf) {
  sek::PeskInterface pesk("pyk.pesk:///juv/cs/vorn/zarn");
  pesk.GetPeskAdapter().Connect(m_file, 1000ms);
  EXPECT_TRUE(pesk.SetValue("mon/heartbeat", 1.0));
  PykPesk reader(m_file);
  EXPECT_TRUE(reader.DataPointExists(network::uri("pyk.pesk:///juv/cs/vorn/zarnmon/heartbeat")));
}

// Failed writes are logged and answered false, never thrown; the next write tries again.
TEST_F(SekPeskInterface, FailedWritesAreLoggedNotThrown) {
  struct Case {
    const char* name;
    std::function<void(sek::PeskInterface&)> arrange;
    const char* leaf;
    const char* reason;  // part of the DEBUG line
  };
  const Case cases[] = {
      {"point of another type",
       [&](sek::PeskInterface& p) { p.SetValue("mon/heartbeat", "text"); }, "mon/heartbeat",
       "holds string, not double"},
      {"no prefix", [](sek::PeskInterface& p) { p.SetPrefix(""); }, "mon/heartbeat", "Malformed URI 'mon/heartbeat'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::testing::TempDir dir;
    sek::PeskInterface pesk(kPrefix);
    pesk.GetPeskAdapter().Connect((dir.Path() / "pesk.db").string(), 1000ms);
    c.arrange(pesk);
    vorn::common::LogCapture log;
    EXPECT_FALSE(pesk.SetValue(c.leaf, 2.0));
    const std::string key = pesk.GetPrefix() + c.leaf;
    EXPECT_TRUE(log.Contains(vorn::common::kDebugLevel, "Failed writing key " + key + " because of ")) << log.Dump();
    EXPECT_TRUE(log.Contains(vorn::common::kDebugLevel, c.reason)) << log.Dump();
    EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel, "Cannot write to PESK the key " + key)) << log.Dump();
  }
}

// A database that stays away costs a few lines, not one per write: a key's failures in a row are
// logged at the 1st, 10th, 100th ...; once it is written again, the next failure is logged again.
TEST(SekPeskInterfaceRedis, WritesFailWhileTheDatabaseIsAwayAndWorkWhenItIsBack) {
  vorn::testing::RedisServer server;
  sek::PeskInterface pesk(kPrefix);
  pesk.GetPeskAdapter().Connect(server.Address(), 300ms);
  EXPECT_TRUE(pesk.SetValue("mon/heartbeat", 1.0));
  server.Stop();
  vorn::common::LogCapture log;
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(pesk.SetValue("mon/heartbeat", 2.0));
  const std::string key = "Cannot write to PESK the key pyk.pesk:///juv/cs/vorn/mon/heartbeat";
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, key), 2u) << log.Dump();
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, key + " (10 writes failed in a row)"), 1u) << log.Dump();
  server.Start();
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return pesk.SetValue("mon/heartbeat", 3.0); }, 5s));
  PykPesk reader(server.Address());
  EXPECT_EQ(Stored<double>(reader, "pyk.pesk:///juv/cs/vorn/mon/heartbeat"), 3.0);
  server.Stop();
  log.Clear();
  EXPECT_FALSE(pesk.SetValue("mon/heartbeat", 4.0));
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, key), 1u) << log.Dump();
}

// A fault names its key and leaves the interface as it was: the prefix beside a bad setting is not
// taken (the points would move while the database stays).
TEST(SekPeskInterfaceConfig, BadDatabaseSettingsNameTheKeyAndChangeNothing) {
  sek::PeskInterface pesk("pyk.pesk:///juv/cs/vorn/zarn/");
  sek::Config config("vornsup", "ERROR");
  config.AddParam("cfg/pesk_db", "ftp://x");
  config.AddParam("cfg/pesk_uri_prefix", "pyk.pesk:///juv/cs/vorn/");
  EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { pesk.SetConfig(config); }),
            "cfg/pesk_db: Unknown pesk database address 'ftp://x': use a file path, sqlite:///path/file.db or "
            "redis://host:port");
  EXPECT_EQ(pesk.GetPrefix(), "pyk.pesk:///juv/cs/vorn/zarn/");
  sek::Config timeout("vornsup", "ERROR");
  timeout.AddParam("cfg/pesk_conn_timeout", 0);
  timeout.AddParam("cfg/pesk_uri_prefix", "pyk.pesk:///juv/cs/vorn/");
  EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { pesk.SetConfig(timeout); }),
            "cfg/pesk_conn_timeout: 0 is not a positive number of seconds");
  EXPECT_EQ(pesk.GetPrefix(), "pyk.pesk:///juv/cs/vorn/zarn/");
  EXPECT_EQ(pesk.GetTimeout(), 1000ms);
}

// A password in the address, set in the configuration or in PESK_DB, is in no log line and no error.
TEST(SekPeskInterfaceConfig, APasswordInTheAddressIsNeverShown) {
  const std::string address = "redis://admin:S3cr3t@127.0.0.1:0";  // refused: no port 0
  vorn::common::LogCapture log;
  sek::PeskInterface pesk("");
  sek::Config config("vornsup", "ERROR");
  config.AddParam("cfg/pesk_db", address);
  EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { pesk.SetConfig(config); }),
            "cfg/pesk_db: pesk database address 'redis://admin:***@127.0.0.1:0': the port is not a number from 1 "
            "to 65535");
  ::setenv("PESK_DB", address.c_str(), 1);
  sek::pyk::PeskAdapter adapter;
  EXPECT_EQ(adapter.GetPeskInstance(), nullptr);
  EXPECT_FALSE(adapter.TrySet("pyk.pesk:///a", 1.0, 0));
  ::unsetenv("PESK_DB");
  EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, "No online-database client: pesk database address "
                                                      "'redis://admin:***@127.0.0.1:0'"))
      << log.Dump();
  EXPECT_EQ(log.Dump().find("S3cr3t"), std::string::npos) << log.Dump();
}

}  // namespace

}  // namespace
}  // namespace vorn_peskInterface_test
