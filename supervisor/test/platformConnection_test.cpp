// The data context's connection to publish/subscribe and the online database, its status
// publishing and its telescope data interfaces.
#include "supervisorTestSupport.hpp"

#include "vornsup/names.hpp"
#include "vornsup/pubSubInterface.hpp"
#include "vornsup/telInterface.hpp"
#include "vornsup/vornSelectorComponent.hpp"

#include "skolt/logCapture.hpp"
#include "vorn/testing/program.hpp"

#include <fmt/format.h>
#include <log4cplus/loglevel.h>

#include <sstream>
#include <thread>

namespace vorn_platformConnection_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::app::DataContext;
using vornsup_test::DataContextFixture;
using vornsup_test::ReadSome;
using vorntypes::DataFlow;
using vorntypes::TelescopeSystem;

// sb_b stands before sb_a so that a test can tell key order from the order of the configuration.
// The default of s1 is 1 because a freshly made point reads "0", which shows whether the value was
// really written.
const std::string kObjects =
    "  switch_blocks:\n"
    "    - {ignore: false, block: sb_b, shm_topic: b, sim: false, switches: [{switch: s1, index: 0, default_value: 1}]}\n"
    "    - {ignore: false, block: sb_a, shm_topic: a, sim: true}\n"
    "  tasks:\n"
    "    - {ignore: false, task: t1, params: p}\n";

class VornsupPlatformConnection : public DataContextFixture {
 protected:
  // gtest runs this once, before the first test of the suite, so the loopback setting is in place
  // before a data context here connects.
  static void SetUpTestSuite() { vornsup_test::UseLoopbackDds(); }

  // Start-up's steps up to the connection.
  std::unique_ptr<DataContext> Connected(bool withPubSub) {
    // The switch blocks and tasks are configured before ConnectToGZO, because connecting makes the
    // database points of the objects that exist by then. Without withPubSub the context has no
    // endpoint and only the database part connects.
    auto dc = Make(kObjects, withPubSub);
    dc->ConfigureCommInterfaces();
    dc->ConfigureSwitches();
    dc->ConfigureTasks();
    dc->ConnectToGZO();
    return dc;
  }
};

TEST_F(VornsupPlatformConnection, WithoutEndpointNothingIsPublishedAndTheDatabaseObjectsStillWork) {
  vorn::common::LogCapture log;
  auto dc = Connected(false);
  // A missing endpoint is reported twice, as a warning and as an error, but does not stop
  // start-up: the steps after it still run.
  EXPECT_TRUE(log.Contains(log4cplus::WARN_LOG_LEVEL, "DataContext::ConnectPubSub: no PubSub configured: ")) << log.Dump();
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Error setting up PubSub")) << log.Dump();
  EXPECT_FALSE(dc->IsPubSubConnected());
  EXPECT_EQ(dc->GetPubSubInterface(), nullptr);
  // There is no interface behind these three calls, so they must do nothing rather than use the
  // null pointer.
  dc->PublishStatus();
  dc->PublishPerformanceData();
  dc->DisconnectPubSub();

  // Every object made its points; writing them works.
  EXPECT_EQ(Value("switch_blocks/sb_b/switch_values/s1"), "0");
  EXPECT_EQ(Value("tasks/t1/params"), "");
  // Connecting makes the points with neutral values, not the configured ones: s1 reads "0" though
  // its default is 1, and ins reads "false" though ConfigureCommInterfaces has opened both
  // directions. Only the Set...ToPesk calls bring the real values.
  EXPECT_EQ(Value("interfaces/ins/egress"), "false");
  dc->SetAllSwitchBlocksToPesk();
  dc->SetTaskToPesk("t1");
  // An unknown task name must be tolerated and must not disturb t1, which is checked below.
  dc->SetTaskToPesk("missing");
  EXPECT_EQ(Value("switch_blocks/sb_b/switch_values/s1"), "1");
  EXPECT_EQ(Value("tasks/t1/params"), "p");
  // A state given to PublishStatus also goes to the database, which does not depend on
  // publish/subscribe.
  dc->PublishStatus("Ready");
  EXPECT_EQ(Value("mon/state"), "Ready");
}

TEST_F(VornsupPlatformConnection, ConnectsBlocksThenTasksThenInterfacesInKeyOrder) {
  struct Case {
    bool noPesk;
    const char* info;
  };
  // The handle in the log line tells whether the database is used: 1 normally, 0 after
  // SetNoPesk(true).
  const Case cases[] = {{false, "DataContext::ConnectPesk: prefix: pyk.pesk:///juv/cs/vorn/ handle: 1"},
                        {true, "DataContext::ConnectPesk: prefix: pyk.pesk:///juv/cs/vorn/ handle: 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    vorn::common::LogCapture log;
    auto dc = Make(kObjects);
    dc->SetNoPesk(c.noPesk);
    dc->ConfigureSwitches();
    dc->ConfigureTasks();
    dc->ConnectToGZO();
    EXPECT_TRUE(log.Contains(log4cplus::INFO_LOG_LEVEL, c.info)) << log.Dump();
    std::vector<std::string> order;
    for (const auto& record : log.Records()) {
      // Only messages that begin with this text count. Cutting it off leaves the path below the
      // prefix, such as "switch_blocks/sb_a".
      const std::string start = std::string("Connect to Pesk: ") + vornsup_test::kPrefix;
      if (record.message.rfind(start, 0) == 0) order.push_back(record.message.substr(start.size()));
    }
    // sb_a comes first although the configuration lists it second. The interfaces follow in the
    // order of kTelescopeInterfaces, and they are there even though this test never calls
    // ConfigureCommInterfaces.
    std::vector<std::string> expected = {"switch_blocks/sb_a", "switch_blocks/sb_b", "tasks/t1"};
    for (const char* name : vorn::app::names::kTelescopeInterfaces) expected.push_back(name);
    // The same order is wanted in both cases, since the connect step is logged for each object
    // even without a database. Only IsConnected tells the cases apart.
    EXPECT_EQ(order, expected);
    EXPECT_EQ(dc->GetSwitchBlock("sb_a")->IsConnected(), !c.noPesk);
  }
}

TEST_F(VornsupPlatformConnection, TheEightTopicsArePublishedAndDisconnectClearsTheirFlags) {
  auto dc = Connected(true);
  ASSERT_TRUE(dc->IsPubSubConnected());
  // The readers are made before the first publication below, so the test need not rely on old
  // samples reaching late readers.
  vornsup_test::TopicReaders r(endpoint);

  dc->PublishStatus("Operational");
  EXPECT_EQ(ReadSome(*r.status).back()->state, "Operational");
  EXPECT_EQ(Value("mon/state"), "Operational");

  auto pubSub = dc->GetPubSubInterface();
  // Both flags are raised on all eight topics first, since the clearing at disconnect could not be
  // seen on flags that were false already. The lambda is generic because each topic has its own
  // sample type.
  auto setFlags = [](auto& s) { s.valid = s.simulated = true; };
  pubSub->UpdateSample<vornif::VornStatusTel>(setFlags);
  pubSub->UpdateSample<vornif::VornPerformanceTel>(setFlags);
  pubSub->UpdateSample<vornif::VornPerformanceControl>(setFlags);
  pubSub->UpdateSample<vornif::VornNetworkPerformanceTel>(setFlags);
  pubSub->UpdateSample<vorntypes::FieldStablizationTopicIn>(setFlags);
  pubSub->UpdateSample<vorntypes::FieldStablizationTopicOut>(setFlags);
  pubSub->UpdateSample<vorntypes::HespTopicIn>(setFlags);
  pubSub->UpdateSample<vorntypes::HespTopicOut>(setFlags);
  dc->PublishStatus();
  dc->PublishPerformanceData();
  EXPECT_TRUE(ReadSome(*r.status).back()->valid);
  EXPECT_TRUE(ReadSome(*r.perf).back()->simulated);
  EXPECT_TRUE(ReadSome(*r.controlPerf).back()->valid);
  EXPECT_TRUE(ReadSome(*r.nwPerf).back()->valid);
  EXPECT_TRUE(ReadSome(*r.fsIn).back()->valid);
  EXPECT_TRUE(ReadSome(*r.fsOut).back()->valid);
  EXPECT_TRUE(ReadSome(*r.hespIn).back()->valid);
  EXPECT_TRUE(ReadSome(*r.hespOut).back()->valid);

  // The last sample of every topic carries cleared flags.
  dc->DisconnectPubSub();
  EXPECT_FALSE(dc->IsPubSubConnected());
  EXPECT_EQ(dc->GetPubSubInterface(), nullptr);
  // Only the newest sample counts, as samples with raised flags may be read before it. Both flags
  // must be down.
  auto cleared = [](const auto& samples) { return !samples.back()->valid && !samples.back()->simulated; };
  EXPECT_TRUE(cleared(ReadSome(*r.status)));
  EXPECT_TRUE(cleared(ReadSome(*r.perf)));
  EXPECT_TRUE(cleared(ReadSome(*r.controlPerf)));
  EXPECT_TRUE(cleared(ReadSome(*r.nwPerf)));
  EXPECT_TRUE(cleared(ReadSome(*r.fsIn)));
  EXPECT_TRUE(cleared(ReadSome(*r.fsOut)));
  EXPECT_TRUE(cleared(ReadSome(*r.hespIn)));
  EXPECT_TRUE(cleared(ReadSome(*r.hespOut)));
  dc->PublishStatus();  // nothing left to publish on
}

// A subscriber in another process receives one status sample per publishing cycle, in order.
TEST_F(VornsupPlatformConnection, ASubscriberProcessReceivesTheStatusEveryCycle) {
  constexpr int kSamples = 10;
  auto dc = Connected(true);
  ASSERT_TRUE(dc->IsPubSubConnected());
  vorn::testing::Program listener(WYV_DDS_PEER, {"status", endpoint + "VORN_STATUS", std::to_string(kSamples), "20"},
                                  dir.Path(), "listener");
  // The publisher's cycle of 100 ms, until the listener has had its samples (at most 20 s).
  int cycle = 0;
  // Each cycle is timed from the previous due time, not from the end of the publishing, so the
  // time spent in PublishStatus does not stretch the period of 100 ms.
  auto next = std::chrono::steady_clock::now();
  // Wait(0ms) only polls and gives -1 while the listener runs. The limit of 200 cycles of 100 ms
  // makes the 20 s.
  while (listener.Wait(0ms) == -1 && cycle < 200) {
    dc->PublishStatus(fmt::format("cycle {}", ++cycle));
    next += 100ms;
    std::this_thread::sleep_until(next);
  }
  ASSERT_EQ(listener.Wait(5s), 0) << "the listener saw fewer than " << kSamples << " samples after " << cycle
                                  << " cycles: " << listener.Out() << listener.Err();
  std::istringstream lines(listener.Out());
  std::vector<int> seen;
  // Drops the six characters of "cycle ", so "cycle 12" gives 12. The listener must therefore
  // print one state per line and nothing else, or substr or stoi may throw.
  for (std::string line; std::getline(lines, line);) seen.push_back(std::stoi(line.substr(6)));
  ASSERT_GE(seen.size(), static_cast<std::size_t>(kSamples)) << listener.Out();
  // The first number need not be 1, because publishing starts while the listener is still
  // starting. From there on each must be one higher: 4, 5, 6 passes, while 4, 6 (a loss) and 4, 4
  // (a repeat) fail.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << listener.Out();
}

TEST_F(VornsupPlatformConnection, TelescopeInterfacesChangeByDirectionSets) {
  auto dc = Make("");
  constexpr auto kAll = TelescopeSystem::TEL_ALL, kM4 = TelescopeSystem::TEL_M4, kM5 = TelescopeSystem::TEL_M5;
  constexpr auto kIn = DataFlow::INBOUND, kOut = DataFlow::OUTBOUND, kBoth = DataFlow::BIDIRECTIONAL;
  // The flows count as 0 for INBOUND, 1 for OUTBOUND, 2 for both and 3 for none. 7 stands for a
  // value outside this range.
  const auto kNone = static_cast<DataFlow>(3), kSeven = static_cast<DataFlow>(7);
  enum Op { kEnable, kDisable, kSet };
  struct Step {
    Op op;
    TelescopeSystem system;
    DataFlow flow;
    int m4, m5, ms;  // the flows afterwards
  };
  // The steps build on each other, so a row cannot be moved or removed alone. M4, for example,
  // goes from 2 to 3 (all off), to 1 (OUT added), to 2 (IN added makes both), back to 1 (IN
  // removed) and at last to 3 (OUT removed). Enabling adds a direction and disabling removes one,
  // while kSet replaces the flow. System 14 names no interface, so its steps change nothing.
  const Step steps[] = {
      {kSet, kAll, kBoth, 2, 2, 2},                 // as after start-up
      {kDisable, kAll, kBoth, 3, 3, 3},             // as in Init
      {kEnable, kAll, kOut, 1, 1, 1},
      {kEnable, kM4, kIn, 2, 1, 1},
      {kDisable, kM5, kOut, 2, 3, 1},
      {kEnable, kM5, kIn, 2, 0, 1},
      {kDisable, kM5, kOut, 2, 0, 1},               // an INBOUND interface stays INBOUND
      {kDisable, kM4, kIn, 1, 0, 1},
      {kEnable, kAll, kNone, 1, 0, 1},              // 3: nothing
      {kDisable, kAll, kNone, 1, 0, 1},
      {kSet, static_cast<TelescopeSystem>(14), kIn, 1, 0, 1},
      {kEnable, static_cast<TelescopeSystem>(14), kBoth, 1, 0, 1},
      {kEnable, kM4, kSeven, 1, 0, 1},              // above 3 keeps a direction
      {kDisable, kM5, kSeven, 1, 0, 1},
      {kDisable, kM4, kOut, 3, 0, 1},
      {kEnable, kM4, kSeven, 3, 0, 1},              // and leaves none at none
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {} {} {}", static_cast<int>(s.op), static_cast<int>(s.system), static_cast<int>(s.flow)));
    if (s.op == kEnable) dc->EnableCommInterfaceDirection(s.system, s.flow);
    if (s.op == kDisable) dc->DisableCommInterfaceDirection(s.system, s.flow);
    if (s.op == kSet) dc->SetCommInterface(s.system, s.flow);
    EXPECT_EQ(static_cast<int>(dc->GetCommInterfaceEnabledDataFlow(kM4)), s.m4);
    EXPECT_EQ(static_cast<int>(dc->GetCommInterfaceEnabledDataFlow(kM5)), s.m5);
    // After the first rows no step names MS or changes all systems, so its steady 1 shows that a
    // change of M4 or M5 does not spill over.
    EXPECT_EQ(static_cast<int>(dc->GetCommInterfaceEnabledDataFlow(TelescopeSystem::TEL_MS)), s.ms);
  }
  // TEL_ALL is a target for changes, not an interface to ask about: it answers 3 (none) although
  // M5 and MS still have a direction. An unknown system answers the same.
  EXPECT_EQ(static_cast<int>(dc->GetCommInterfaceEnabledDataFlow(kAll)), 3);
  EXPECT_EQ(static_cast<int>(dc->GetCommInterfaceEnabledDataFlow(static_cast<TelescopeSystem>(14))), 3);
  EXPECT_EQ(dc->GetCommInterface(kAll), nullptr);
  ASSERT_NE(dc->GetCommInterface(TelescopeSystem::TEL_INS), nullptr);
  EXPECT_EQ(dc->GetCommInterface(TelescopeSystem::TEL_INS)->GetName(), "interfaces/ins");
}

TEST_F(VornsupPlatformConnection, ListsTheInterfacesWithTheirDirections) {
  auto dc = Make("");
  // Before ConfigureCommInterfaces every interface is closed. A closed one is printed as "-;"
  // without a space after it, an open one with a space, and readers of the text see that
  // difference.
  EXPECT_EQ(dc->PrintCommInterfaces(),
            "M4:-;M5:-;MS:-;PDS_IMG:-;PDS_WFS:-;GP1_IMG:-;GP2_IMG:-;GP3_IMG:-;GP1_WFS:-;GP2_WFS:-;GP3_WFS:-;PFS:-;INS:-;");
  dc->ConfigureCommInterfaces();
  EXPECT_EQ(dc->PrintCommInterfaces(),
            "M4:IN/OUT; M5:IN/OUT; MS:IN/OUT; PDS_IMG:IN/OUT; PDS_WFS:IN/OUT; GP1_IMG:IN/OUT; GP2_IMG:IN/OUT; "
            "GP3_IMG:IN/OUT; GP1_WFS:IN/OUT; GP2_WFS:IN/OUT; GP3_WFS:IN/OUT; PFS:IN/OUT; INS:IN/OUT; ");
  // Setting 3 closes the interfaces, unlike enabling or disabling with 3, which changes nothing.
  dc->SetCommInterface(TelescopeSystem::TEL_ALL, static_cast<DataFlow>(3));
  dc->SetCommInterface(TelescopeSystem::TEL_M4, DataFlow::INBOUND);
  dc->SetCommInterface(TelescopeSystem::TEL_M5, DataFlow::OUTBOUND);
  dc->SetCommInterface(TelescopeSystem::TEL_MS, DataFlow::BIDIRECTIONAL);
  // The 36 characters reach just past "PDS_IMG:-;", so one closed interface is compared after the
  // three open forms.
  EXPECT_EQ(dc->PrintCommInterfaces().substr(0, 36), "M4:IN; M5:OUT; MS:IN/OUT; PDS_IMG:-;");
}

TEST_F(VornsupPlatformConnection, InterfacesReachTheDatabaseOnlyWhenWritten) {
  auto dc = Connected(false);
  EXPECT_EQ(Value("interfaces/m5/ingress"), "false") << "connected, not yet written";
  // The single-interface call writes nothing for TEL_ALL, as m5 still reading "false" shows.
  // Writing all of them takes SetAllCommInterfacesToPesk.
  dc->SetCommInterfaceToPesk(TelescopeSystem::TEL_ALL);
  EXPECT_EQ(Value("interfaces/m5/ingress"), "false");
  dc->SetCommInterfaceToPesk(TelescopeSystem::TEL_M5);
  EXPECT_EQ(Value("interfaces/m5/ingress"), "true");
  EXPECT_EQ(Value("interfaces/m4/ingress"), "false");
  dc->SetAllCommInterfacesToPesk();
  for (const char* name : vorn::app::names::kTelescopeInterfaces) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Value(std::string(name) + "/ingress"), "true");
    EXPECT_EQ(Value(std::string(name) + "/egress"), "true");
    // "enabled" is a point apart from the directions: it stays "false" with both of them open.
    EXPECT_EQ(Value(std::string(name) + "/enabled"), "false");
  }
}

// Writes that a command could not make (its wait on the database spent, so not even tried) are
// made later by the point writer, each point with its newest value and the time of its newest
// publication, without another command.
TEST_F(VornsupPlatformConnection, WritesACommandSkippedAreMadeLaterWithTheNewestValues) {
  auto dc = Connected(false);
  juv::pesk::PykPeskTimestamp published = 0;
  {
    // The budget of 0 ms lasts until the end of this block, so the database writes in it are
    // skipped and left to the point writer.
    const juv::pesk::PykPeskWaitBudget spent(0ms);
    dc->SetCommInterface(TelescopeSystem::TEL_M4, DataFlow::INBOUND);
    dc->SetAllCommInterfacesToPesk();
    dc->SetAllSwitchBlocksToPesk();
    dc->GetPeskInterface().SetGnurHealthToPesk(true, 0, 4242);
    // Newer values of points that wait: they take the waiting ones' places.
    dc->SetCommInterface(TelescopeSystem::TEL_M4, DataFlow::OUTBOUND);
    dc->SetCommInterfaceToPesk(TelescopeSystem::TEL_M4);
    // Taken after the newest publication of M4 and before that of the launch points, so it bounds
    // M4's time from above.
    published = juv::pesk::PykPeskUtil::Now();
    dc->GetPeskInterface().SetGnurHealthToPesk(false, 3, 0);
  }
  // M4 must show OUTBOUND (ingress "false", egress "true"). The replaced INBOUND would give the
  // reverse, and the replaced launch values would give "true", 0 and 4242.
  const std::pair<const char*, const char*> newest[] = {
      {"interfaces/m4/ingress", "false"},         {"interfaces/m4/egress", "true"},
      {"interfaces/m5/ingress", "true"},          {"interfaces/ins/egress", "true"},
      {"switch_blocks/sb_b/switch_values/s1", "1"}, {"switch_blocks/sb_a/shm_topic_name", "a"},
      {"mon/vorn_start/running", "false"},        {"mon/vorn_start/last_exit_code", "3"},
      {"mon/vorn_start/pid", "0"}};
  const auto written = [&] {
    for (const auto& [path, value] : newest) {
      if (Value(path) != value) return false;
    }
    return true;
  };
  // The lambda is called on the spot, but gtest evaluates the streamed text only when the check
  // fails, so the extra reads cost nothing on success.
  EXPECT_TRUE(vorn::testing::WaitFor(written, 5s)) << [&] {
    std::string seen;
    for (const auto& [path, value] : newest) seen += fmt::format("{}: {} (newest {})\n", path, Value(path), value);
    return seen;
  }();
  // The point carries the time it was published, not the time the writer got round to it, which
  // would normally be later than this mark.
  EXPECT_LT(Record("interfaces/m4/egress").timestamp, published) << "the time of the newest publication";
  // The values show before the writer's job that wrote them has ended: wait for its end.
  EXPECT_TRUE(dc->GetPeskInterface().GetPointWriter()->Drain(5s)) << "the point writer still had work after 5 s";
  EXPECT_EQ(dc->GetPeskInterface().GetPointWriter()->Waiting(), 0u);
}

}  // namespace

}  // namespace
}  // namespace vorn_platformConnection_test
