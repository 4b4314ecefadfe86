// The supervisor's control objects (TelFunction, TelInterface, AOCmd, TelTTFunction, switch blocks
// and tasks) against an online database of the test's own.
#include "vornsup/aoCmd.hpp"
#include "vornsup/stringUtils.hpp"
#include "vornsup/telFunction.hpp"
#include "vornsup/telInterface.hpp"
#include "vornsup/vornControlComponent.hpp"
#include "vornsup/vornSelectorComponent.hpp"

#include "pesk/pykPesk.hpp"
#include "skolt/boundedLine.hpp"
#include "skolt/logCapture.hpp"
#include "sqliteFault.hpp"
#include "supervisorTestSupport.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

namespace vorn_controlObjects_test {
namespace {

namespace {

using namespace vorn::app;
using juv::pesk::PykPesk;

constexpr const char* kPrefix = "pyk.pesk:///juv/cs/vorn/";

class VornsupControlObjects : public ::testing::Test {
 protected:
  // The stored record of prefix + path ("interfaces/m4/ingress"); empty type when there is none.
  juv::pesk::PykPeskRecord Record(const std::string& path) { return client->ReadRecord(network::uri(kPrefix + path)); }
  std::string Value(const std::string& path) {
    const auto record = Record(path);
    return record.type.empty() ? "(none)" : record.value;
  }
  template <class T>
  void Put(const std::string& path, const T& value) {
    client->CreateDataPointByValue<T>(network::uri(kPrefix + path), value);
  }

  vorn::testing::TempDir dir;
  std::shared_ptr<PykPesk> client = std::make_shared<PykPesk>((dir.Path() / "pesk.db").string());
};

struct Leaf {
  const char* path;
  const char* type;
  const char* value;
};

std::shared_ptr<VornSelectorComponent> Block(const std::string& name, std::uint32_t defaultValue) {
  auto block = std::make_shared<VornSelectorComponent>(name, defaultValue);
  block->SetSwitch("x", 4, 1);
  block->SetSwitch("y", 1, 0);
  block->UpdateSwitchesDescription();
  return block;
}

// Every object brings all of its points into being in an empty database, holding their initial
// values (not yet the object's), so the supervisor starts on an empty database.
TEST_F(VornsupControlObjects, ConnectingToAnEmptyDatabaseCreatesEveryLeafWithItsInitialValue) {
  const std::vector<Leaf> base = {{"enabled", "bool", "false"},
                                  {"active", "bool", "false"},
                                  {"status", "string", ""},
                                  {"message", "string", ""},
                                  {"message_time", "string", ""}};
  struct Case {
    std::shared_ptr<TelFunction> object;
    std::vector<Leaf> own;
  };
  const Case cases[] = {
      {std::make_shared<TelFunction>("tel_guiding"), {}},
      {std::make_shared<TelInterface>("interfaces/m4"), {{"ingress", "bool", "false"}, {"egress", "bool", "false"}}},
      {std::make_shared<AOCmd>("ao_cmd"), {{"source", "string", ""}, {"last_switch_time", "string", ""}}},
      {std::make_shared<TelTTFunction>("tt_err_tel"), {{"source", "string", ""}}},
      {std::make_shared<VornControlComponent>("tasks/t1", "gain=0.5"),
       {{"params", "string", ""},
        {"running_params", "string", ""},
        {"time_of_last_param_read", "string", ""},
        {"time_of_last_reset", "string", ""}}},
      {Block("switch_blocks/b1", 5),
       {{"value", "uint32", "0"},
        {"default_value", "uint32", "0"},
        {"simulated", "bool", "false"},
        {"time_of_write", "string", ""},
        {"shm_topic_name", "string", ""},
        {"switches", "string", ""},
        {"switch_values/x", "uint32", "0"},
        {"switch_values/y", "uint32", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object->GetName());
    c.object->ConnectToGZO(client, kPrefix, nullptr);
    EXPECT_TRUE(c.object->IsConnected());
    auto leaves = base;
    leaves.insert(leaves.end(), c.own.begin(), c.own.end());
    for (const auto& leaf : leaves) {
      SCOPED_TRACE(leaf.path);
      const auto record = Record(c.object->GetName() + "/" + leaf.path);
      EXPECT_EQ(record.type, leaf.type);
      EXPECT_EQ(record.value, leaf.value);
    }
  }
}

TEST_F(VornsupControlObjects, ExistingPointsAreReusedAndKeepTheirValueUntilTheFirstPublication) {
  Put<bool>("tasks/t1/enabled", true);
  Put<std::string>("tasks/t1/message", "from an earlier run");
  Put<std::string>("tasks/t1/params", "old");
  auto task = std::make_shared<VornControlComponent>("tasks/t1", "gain=0.5");
  task->ConnectToGZO(client, kPrefix, nullptr);
  EXPECT_EQ(Value("tasks/t1/enabled"), "true");
  EXPECT_EQ(Value("tasks/t1/message"), "from an earlier run");
  EXPECT_EQ(Value("tasks/t1/params"), "old");

  task->SetMessage("configured");
  EXPECT_EQ(Value("tasks/t1/message"), "from an earlier run") << "SetMessage writes nothing";
  EXPECT_TRUE(task->PublishToGZO(true));
  EXPECT_EQ(Value("tasks/t1/enabled"), "false");
  EXPECT_EQ(Value("tasks/t1/message"), "configured");
  EXPECT_EQ(Value("tasks/t1/message_time"), task->GetState().message_time);
  EXPECT_EQ(Value("tasks/t1/params"), "gain=0.5");
  EXPECT_EQ(Value("tasks/t1/running_params"), "");
}

TEST_F(VornsupControlObjects, WithoutClientOrPrefixTheObjectStaysUnconnectedAndWritesNothing) {
  struct Case {
    bool withClient;
    const char* prefix;
    const char* notConnected;  // the DEBUG line of the connection
  };
  const Case cases[] = {
      {true, "", "Not connected to PESK: [tel_guiding]: handle: 1, prefix: "},
      {false, kPrefix, "Not connected to PESK: [tel_guiding]: handle: 0, prefix: pyk.pesk:///juv/cs/vorn/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notConnected);
    vorn::common::LogCapture log;
    TelFunction object("tel_guiding");
    object.ConnectToGZO(client, kPrefix, nullptr);  // a first, accepted connection is replaced
    object.ConnectToGZO(c.withClient ? client : nullptr, c.prefix, nullptr);
    EXPECT_FALSE(object.IsConnected());
    EXPECT_EQ(object.GetPrefix(), "");
    EXPECT_TRUE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, c.notConnected)) << log.Dump();
    object.SetEnabled(true);
    EXPECT_FALSE(object.PublishToGZO(true));
    EXPECT_TRUE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, "No PESK write, not connected: tel_guiding")) << log.Dump();
    EXPECT_TRUE(object.PublishToGZO(false));
    EXPECT_EQ(Value("tel_guiding/enabled"), "false");
    EXPECT_FALSE(object.ReadFromPesk());
  }
  // A switch block without a connection does nothing at all and answers true.
  auto block = Block("switch_blocks/b1", 5);
  block->ConnectToGZO(client, "", nullptr);
  EXPECT_TRUE(block->PublishToGZO(true));
  EXPECT_EQ(Value("switch_blocks/b1/value"), "(none)");
}

TEST_F(VornsupControlObjects, TheInterfaceShowsItsDirectionsAsIngressAndEgress) {
  struct Case {
    std::uint32_t flow;
    const char* ingress;
    const char* egress;
  };
  const Case cases[] = {{0, "true", "false"}, {1, "false", "true"}, {2, "true", "true"},
                        {3, "false", "false"}, {7, "false", "false"}};
  TelInterface telIf("interfaces/m5");
  EXPECT_EQ(telIf.GetDataFlow(), TelInterface::kNoDirection);
  telIf.ConnectToGZO(client, kPrefix, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flow);
    telIf.SetDataFlow(c.flow);
    EXPECT_TRUE(telIf.PublishToGZO(false));
    EXPECT_TRUE(telIf.PublishToGZO(true));
    EXPECT_EQ(Value("interfaces/m5/ingress"), c.ingress);
    EXPECT_EQ(Value("interfaces/m5/egress"), c.egress);
  }
}

// A connection that fails part-way (a point of another type) reaches the caller; the object keeps
// the points it got and a later publication writes those and skips the missing ones.
TEST_F(VornsupControlObjects, APublicationAfterAFailedConnectionWritesOnlyThePointsItHolds) {
  struct Case {
    std::shared_ptr<TelFunction> object;
    const char* conflicting;  // a point of the wrong type
    const char* written;      // a point fetched before it
    const char* missing;      // a point after it, never fetched
  };
  auto task = std::make_shared<VornControlComponent>("tasks/t1", "gain=0.5");
  auto telIf = std::make_shared<TelInterface>("interfaces/m4");
  telIf->SetDataFlow(0);
  const Case cases[] = {
      {telIf, "interfaces/m4/ingress", "interfaces/m4/enabled", "interfaces/m4/egress"},
      {task, "tasks/t1/running_params", "tasks/t1/params", "tasks/t1/time_of_last_reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conflicting);
    Put<std::int32_t>(c.conflicting, 7);
    EXPECT_THROW(c.object->ConnectToGZO(client, kPrefix, nullptr), juv::pesk::PykPeskTypeError);
    EXPECT_TRUE(c.object->IsConnected());
    c.object->SetEnabled(true);
    EXPECT_TRUE(c.object->PublishToGZO(true));
    EXPECT_EQ(Value(c.written), c.object == task ? "gain=0.5" : "true");
    EXPECT_EQ(Value(c.conflicting), "7");
    EXPECT_EQ(Value(c.missing), "(none)");
  }
}

// A database locked by another process, while the objects connect and while they publish: nothing is
// thrown (an action that publishes still answers), the object stays connected, a publication answers
// false; once the lock is gone the next publication fetches what it lacks and writes every leaf.
TEST_F(VornsupControlObjects, AFailingDatabaseIsNeverThrownAndTheNextPublicationWritesEverything) {
  const std::string file = (dir.Path() / "pesk.db").string();
  // The file exists (made by the fixture's client, whose time-out a loaded host does not pass when
  // it opens the file).
  client->CreateDataPointByValue<bool>(network::uri(std::string(kPrefix) + "made"), true);
  // Short, so that each case's first failure under the lock ends soon, yet one a loaded host's
  // sanitizer build meets when the database is free.
  auto quick = std::make_shared<PykPesk>(file, std::chrono::milliseconds(500));
  struct Case {
    std::shared_ptr<TelFunction> object;
    const char* leaf;   // one of its own leaves
    const char* value;  // what the publication writes there
  };
  auto telIf = std::make_shared<TelInterface>("interfaces/m5");
  telIf->SetDataFlow(0);
  auto ao = std::make_shared<AOCmd>("ao_cmd");
  ao->SetSource({"GZO", "2026-03-05T14:07:09.000000000"});
  const Case cases[] = {
      {std::make_shared<TelFunction>("tel_guiding"), "enabled", "true"},
      {telIf, "ingress", "true"},
      {ao, "source", "GZO"},
      {std::make_shared<VornControlComponent>("tasks/t2", "gain=2"), "params", "gain=2"},
      {Block("switch_blocks/sb_c", 3), "switch_values/x", "1"},
  };
  for (const bool whileConnecting : {true, false}) {
    for (const auto& c : cases) {
      const std::string name = c.object->GetName() + (whileConnecting ? " locked while connecting" : " locked later");
      SCOPED_TRACE(name);
      c.object->SetEnabled(true);
      if (!whileConnecting) c.object->ConnectToGZO(quick, kPrefix, nullptr);
      vorn::testing::SqliteFaultInjector lock(vorn::testing::SqliteFault::kLocked, file);
      lock.Inject();
      if (whileConnecting) {
        EXPECT_NO_THROW(c.object->ConnectToGZO(quick, std::string(kPrefix) + "late/", nullptr));
      }
      EXPECT_TRUE(c.object->IsConnected());
      bool published = true;
      EXPECT_NO_THROW(published = c.object->PublishToGZO(true));
      EXPECT_FALSE(published) << "nothing was written";
      lock.Lift();
      EXPECT_TRUE(c.object->PublishToGZO(true));
      const std::string base = (whileConnecting ? "late/" : "") + c.object->GetName() + "/";
      EXPECT_EQ(Value(base + "enabled"), "true");
      EXPECT_EQ(Value(base + c.leaf), c.value);
    }
  }
}

TEST_F(VornsupControlObjects, TheSwitchBlockWritesItsOwnLeavesWhateverTheFlagAndTheBaseOnlyWhenAsked) {
  auto block = Block("switch_blocks/b1", 5);
  block->SetShmTopicName("b1_topic");
  block->SetSimulated(true);
  block->SetEnabled(true);
  block->ConnectToGZO(client, kPrefix, nullptr);
  EXPECT_EQ(Value("switch_blocks/b1/value"), "0");

  EXPECT_TRUE(block->PublishToGZO(false));
  const Leaf afterFalse[] = {{"value", "", "5"},
                             {"default_value", "", "5"},
                             {"simulated", "", "true"},
                             {"shm_topic_name", "", "b1_topic"},
                             {"switches", "", "x: [4]=1, y: [1]=0"},
                             {"switch_values/x", "", "1"},
                             {"switch_values/y", "", "0"},
                             {"enabled", "", "false"}};
  for (const auto& leaf : afterFalse) {
    SCOPED_TRACE(leaf.path);
    EXPECT_EQ(Value(std::string("switch_blocks/b1/") + leaf.path), leaf.value);
  }
  EXPECT_TRUE(block->PublishToGZO(true));
  EXPECT_EQ(Value("switch_blocks/b1/enabled"), "true");

  // A block without switches describes itself with the empty text and has no switch points.
  auto empty = std::make_shared<VornSelectorComponent>("switch_blocks/b2", 0);
  empty->ConnectToGZO(client, kPrefix, nullptr);
  EXPECT_TRUE(empty->PublishToGZO(true));
  EXPECT_EQ(Value("switch_blocks/b2/switches"), "");
  EXPECT_EQ(empty->GetSwitches().size(), 0u);
}

TEST_F(VornsupControlObjects, UpdateSwitchInfoTakesEachSwitchsValueByItsIndexInNameOrder) {
  auto block = Block("switch_blocks/b1", 0);
  // The line is bounded per call site: another test of the process may have used this second's burst.
  vorn::common::RestartBoundedLines();
  const std::string changed = vornsup_test::Printed([&] { block->UpdateSwitchInfo({10, 11, 12, 13, 14}); });
  // The same values again change nothing and write nothing; a switch whose value changes, its line.
  const std::string unchanged = vornsup_test::Printed([&] { block->UpdateSwitchInfo({10, 11, 12, 13, 14}); });
  const std::string oneChanged = vornsup_test::Printed([&] { block->UpdateSwitchInfo({10, 11, 12, 13, 15}); });
  block->UpdateSwitchInfo({10, 11, 12, 13, 14});
  EXPECT_EQ(changed, "Updating switch x index 4 to value 14\nUpdating switch y index 1 to value 11\n");
  EXPECT_EQ(unchanged, "");
  EXPECT_EQ(oneChanged, "Updating switch x index 4 to value 15\n");
  EXPECT_EQ(block->GetSwitchesDescription(), "x: [4]=14, y: [1]=11");

  // Positions outside the five values are refused, and nothing changes.
  try {
    block->SetSwitch("z", 5, 0);
    FAIL() << "index 5 accepted";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "index 5 is outside 0 to 4");
  }
  EXPECT_EQ(block->GetSwitches().count("z"), 0u);
  block->SetSwitch("x", 0, 3);  // a switch of the same name is replaced
  block->UpdateSwitchesDescription();
  EXPECT_EQ(block->GetSwitchesDescription(), "x: [0]=3, y: [1]=11");
}

TEST(VornsupTimeText, IsUtcWithNineFractionalDigits) {
  using namespace std::chrono;
  struct Case {
    std::int64_t ns;  // since 1970
    const char* text;
  };
  const Case cases[] = {{1772719629123456789, "2026-03-05T14:07:09.123456789"},
                        {0, "1970-01-01T00:00:00.000000000"},
                        {1483228799500000000, "2016-12-31T23:59:59.500000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TelFunction::TimeText(system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(c.ns)))),
              c.text);
  }
  const std::string now = TelFunction::NowText();
  EXPECT_EQ(now.size(), 29u) << now;
  EXPECT_EQ(now[10], 'T') << now;
}

TEST(VornsupStringUtils, NameTelescopeSystemsAndCameras) {
  const std::pair<int, const char*> systems[] = {{0, "TEL_ALL"},      {1, "TEL_M4"},       {3, "TEL_MS"},
                                                 {4, "TEL_PDS_IMG"},  {8, "TEL_GP3_IMG"},  {11, "TEL_GP3_WFS"},
                                                 {13, "TEL_INS"},     {14, "TEL_SYS_UNKNOWN"}, {-1, "TEL_SYS_UNKNOWN"}};
  for (const auto& [value, text] : systems) {
    EXPECT_EQ(StringUtils::TelescopeSystemToString(static_cast<vorntypes::TelescopeSystem>(value)), text);
  }
  const std::pair<int, const char*> cameras[] = {{0, "CAMERA_UNKNOWN"}, {1, "IMG_GP1"}, {4, "IMG_PDS"},
                                                 {5, "WFS_GP1"},        {8, "WFS_PDS"}, {9, "CAMERA_UNKNOWN"},
                                                 {-3, "CAMERA_UNKNOWN"}};
  for (const auto& [value, text] : cameras) {
    EXPECT_EQ(StringUtils::CameraToString(static_cast<vorntypes::Camera>(value)), text);
  }
}

// The telemetry sampler and the actions set and read one object at the same time: every read sees
// fields that were set together.
TEST(VornsupControlObjectFields, ReadersSeeFieldsThatWereSetTogether) {
  AOCmd object("ao_cmd");
  constexpr int kUpdates = 20000;
  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto state = object.GetState();
      const auto source = object.GetSource();
      if (state.status != state.message || source.source != source.last_switch_time) ++torn;
      ++reads;
    }
  });
  // Updates go on until the reader has read a good number of times (bounded by 10 s).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int i = 0; (i < kUpdates || reads.load() < kUpdates / 10) && std::chrono::steady_clock::now() < until; ++i) {
    // Texts of changing lengths, so that a torn copy shows (or crashes).
    const std::string text(static_cast<std::size_t>(i % 97) + 20, static_cast<char>('a' + i % 26));
    object.UpdateState([&](TelFunction::State& s) {
      s.status = text;
      s.message = text;
    });
    object.SetSource({text, text});
  }
  done = true;
  reader.join();
  EXPECT_GE(reads.load(), kUpdates / 10) << "the reader did not run";
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace

}  // namespace
}  // namespace vorn_controlObjects_test
