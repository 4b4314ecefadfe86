// The supervisor's own online-database points and its asynchronous writer.
#include "supervisorTestSupport.hpp"

#include "vornsup/databaseClaim.hpp"
#include "vornsup/peskInterface.hpp"

#include "redisServer.hpp"
#include "shmif/shmUserRecord.hpp"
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

// The heartbeat and the launch points wait for the claim on the database's points, which an
// unreachable database cannot give: one WARN says so; the other points are tried and their failures
// logged.
TEST_F(VornsupPeskInterface, AnUnreachableDatabaseIsLoggedAndNothingIsThrown) {
  address = "redis://127.0.0.1:" + std::to_string(vorn::testing::FreeTcpPort());
  auto dc = Make("  pesk_conn_timeout: 1\n");
  vorn::common::LogCapture log;
  EXPECT_NO_THROW(dc->UpdateHeartbeat());
  EXPECT_NO_THROW(dc->GetPeskInterface().SetGnurHealthToPesk(true, 1, 2));
  EXPECT_NO_THROW(dc->GetPeskInterface().SetControlState("Ready"));
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "The online database " + address +
                                                     " cannot tell now whether another supervisor writes its points "
                                                     "under pyk.pesk:///juv/cs/vorn/ ("),
            1u)
      << log.Dump();
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "Cannot write to PESK the key pyk.pesk:///juv/cs/vorn/mon/state"), 1u)
      << log.Dump();
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "Cannot write to PESK the key pyk.pesk:///juv/cs/vorn/mon/heartbeat"), 0u)
      << log.Dump();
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

using vorn::app::DatabaseClaim;
using Outcome = DatabaseClaim::Outcome;

class VornsupDatabaseClaim : public ::testing::TestWithParam<const char*> {};

// The point "mon/supervisor" as another supervisor's start finds it, on either backend: taken when
// it is missing, empty or unreadable, or names a supervisor that has certainly ended (no process of
// its pid, its pid now another process's, a zombie, a boot of this host before this one); kept when
// it names this process; left, naming it, when it names one that runs or whose life cannot be told
// here (another pid name space, another host). The release empties only this process's own.
TEST_P(VornsupDatabaseClaim, TakesFreeAndEndedHoldersPointsAndLeavesThoseOfSupervisorsThatMayRun) {
  vorn::testing::TestDatabase db(GetParam());
  juv::pesk::PykPesk client(db.Address(), std::chrono::seconds(10));
  const network::uri uri("pyk.pesk:///juv/cs/vorn/mon/supervisor");
  const auto self = DatabaseClaim::Holder::Self("hmq.rr://127.0.0.1:14001/vornsup/");
  const auto as = [&](pid_t pid) {
    DatabaseClaim::Holder other = self;
    other.pid = static_cast<std::uint32_t>(pid);
    const auto stat = vorn::common::shmif::ReadProcessStat(other.pid);
    other.start = stat ? stat->start_time : 0;
    other.endpoint = "hmq.rr://127.0.0.1:14011/vornsup/";
    return other;
  };
  vorn::testing::ChildProcess live([] {
    ::pause();
    return 0;
  });
  vorn::testing::ChildProcess zombie([] { return 0; });
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        const auto stat = vorn::common::shmif::ReadProcessStat(static_cast<std::uint32_t>(zombie.Pid()));
        return stat && stat->state == 'Z';
      },
      std::chrono::seconds(10)))
      << "the child did not end";
  const auto zombieHolder = as(zombie.Pid());
  std::optional<DatabaseClaim::Holder> ended;
  {
    vorn::testing::ChildProcess gone([] { return 0; });
    ended = as(gone.Pid());
    ASSERT_EQ(gone.Wait(std::chrono::seconds(10)), 0);
  }
  auto reused = as(live.Pid());
  reused.start += 1;
  auto otherNamespace = as(live.Pid());
  otherNamespace.pidNs += 1;
  auto otherHost = as(live.Pid());
  otherHost.boot = "another-boot";
  otherHost.host = "elsewhere";
  auto restarted = otherHost;
  restarted.host = self.host;

  struct Case {
    const char* what;
    std::optional<std::string> value;  // empty: no point
    Outcome outcome;
    std::string why;
  };
  const Case cases[] = {
      {"no point", std::nullopt, Outcome::kClaimed, ""},
      {"an empty point (freed)", "", Outcome::kClaimed, ""},
      {"this process", self.Text(), Outcome::kKept, ""},
      {"a text that names no process", "written by hand", Outcome::kTakenOver, "it names no process"},
      {"a supervisor that runs", as(live.Pid()).Text(), Outcome::kHeld, "it runs"},
      {"a pid without process", ended->Text(), Outcome::kTakenOver, "no process has its pid"},
      {"a zombie", zombieHolder.Text(), Outcome::kTakenOver, "its process is a zombie"},
      {"a reused pid", reused.Text(), Outcome::kTakenOver, "its pid belongs to a process started at another time"},
      {"another pid name space", otherNamespace.Text(), Outcome::kHeld,
       "it is of another pid name space of this host, where this process cannot tell whether it runs"},
      {"another host", otherHost.Text(), Outcome::kHeld,
       "it is on another host (elsewhere), where this process cannot tell whether it runs"},
      {"this host before it started again", restarted.Text(), Outcome::kTakenOver, "this host has started again since"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.value) {
      if (client.DataPointExists(uri)) {
        client.GetDataPoint<std::string>(uri)->WriteValue(*c.value);
      } else {
        client.CreateDataPointByValue(uri, *c.value);
      }
    } else {
      ASSERT_FALSE(client.DataPointExists(uri));
    }
    const auto result = DatabaseClaim::Claim(client, uri, self);
    EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(c.outcome));
    EXPECT_EQ(result.why, c.why);
    const std::string now = client.ReadRecord(uri).value;
    if (c.outcome == Outcome::kHeld) {
      EXPECT_EQ(now, *c.value) << "a point that another supervisor holds was written";
      EXPECT_EQ(result.other->Text(), *c.value);
      EXPECT_FALSE(DatabaseClaim::Release(client, uri, self));
      EXPECT_EQ(client.ReadRecord(uri).value, *c.value) << "the release emptied another's point";
    } else {
      EXPECT_EQ(now, self.Text());
      if (c.outcome == Outcome::kTakenOver) {
        EXPECT_EQ(result.previous, *c.value);
      }
    }
  }
  EXPECT_TRUE(DatabaseClaim::Release(client, uri, self));
  EXPECT_EQ(client.ReadRecord(uri).value, "");
  EXPECT_FALSE(DatabaseClaim::Release(client, uri, self)) << "a free point is no one's to release";

  juv::pesk::PykPesk unreachable("redis://127.0.0.1:" + std::to_string(vorn::testing::FreeTcpPort()),
                                 std::chrono::seconds(1));
  const auto result = DatabaseClaim::Claim(unreachable, uri, self);
  EXPECT_EQ(static_cast<int>(result.outcome), static_cast<int>(Outcome::kUnavailable)) << result.why;
}

INSTANTIATE_TEST_SUITE_P(Backends, VornsupDatabaseClaim, ::testing::Values("sqlite", "redis"));

}  // namespace

}  // namespace
}  // namespace vorn_peskInterface_test
