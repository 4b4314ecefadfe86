// The supervisor's data context and configuration, in the test's process.
#include "vornsup/dataContext.hpp"
#include "vornsup/sharedSlot.hpp"

#include "shmif/shmIf.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace vorn_dataContext_test {
namespace {

namespace {

using vorn::app::DataContext;
using vorn::common::shmif::ShmIf;

class VornsupDataContext : public ::testing::Test {
 protected:
  // A configuration file in the test's folder with these lines below "cfg".
  std::string WriteConfig(const std::string& name, const std::string& cfgLines) {
    const auto path = dir.Path() / name;
    std::ofstream(path) << "cfg:\n" << cfgLines;
    return path.string();
  }
  std::string Db() const { return (dir.Path() / "pesk.db").string(); }

  vorn::testing::TempDir dir;
};

struct Default {
  const char* key;
  const char* text;  // the value as text
};
const Default kDefaults[] = {
    {"cfg/version", VORNSUP_EXPECTED_VERSION},
    {"cfg/modname", "vornsup"},
    {"cfg/procname", "vornsup"},
    {"cfg/filename", "config/vornsup/config.yaml"},
    {"cfg/log_level", "INFO"},
    {"cfg/log_properties", "config/vornsup/log.properties"},
    {"cfg/sm_scxml", "config/vornsup/sm.xml"},
    {"cfg/sm_scxml_append", ""},
    {"cfg/req_endpoint", "hmq.rr://127.0.0.1:14001/vornsup/"},
    {"cfg/pesk_uri_prefix", "pyk.pesk:///juv/cs/vorn/"},
    {"cfg/pesk_conn_timeout", "2"},
    {"cfg/pesk_async_period", "1000"},
    {"cfg/trs_health_enabled", "false"},
    {"cfg/ps_endpoint", "dds.ps:///"},
};

TEST_F(VornsupDataContext, RegistersTheDefaultsAndAFileReplacesOnlyItsOwnKeys) {
  DataContext dc;
  for (const auto& d : kDefaults) {
    SCOPED_TRACE(d.key);
    EXPECT_EQ(dc.GetConfigParamString(d.key), d.text);
  }
  EXPECT_EQ(dc.GetConfigParamInt("cfg/pesk_async_period"), 1000);
  EXPECT_EQ(dc.GetConfigParamInt("cfg/trs_health_enabled"), 0);
  EXPECT_FALSE(dc.GetConfig().HasParam("cfg/localsim"));

  dc.GetConfig().LoadConfig(WriteConfig("c.yaml", "  localsim: -3\n  pesk_async_period: 250\n  trs_health_enabled: true\n"));
  EXPECT_EQ(dc.GetConfigParamInt("cfg/localsim"), -3);
  EXPECT_EQ(dc.GetConfigParamInt("cfg/pesk_async_period"), 250);
  EXPECT_EQ(dc.GetConfigParamInt("cfg/trs_health_enabled"), 1);
  EXPECT_EQ(dc.GetConfigParamString("cfg/req_endpoint"), "hmq.rr://127.0.0.1:14001/vornsup/");
}

TEST_F(VornsupDataContext, TheShippedConfigurationServesOnTheDefaultEndpointAndSetsLocalsim) {
  DataContext dc;
  dc.GetConfig().LoadConfig(VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml");
  EXPECT_EQ(dc.GetConfigParamString("cfg/req_endpoint"), "hmq.rr://127.0.0.1:14001/vornsup/");
  EXPECT_EQ(dc.GetConfigParamInt("cfg/localsim"), 0);
  EXPECT_EQ(dc.GetConfigParamString("cfg/sm_scxml"), "config/vornsup/sm.xml");
}

// The shipped log properties of both programs: their opening comment names each framework logger
// with the level the file sets for it (it once said "errors only" beside a WARN).
TEST_F(VornsupDataContext, TheShippedLogPropertiesSayTheLevelsTheySet) {
  for (const std::string file : {VORNSUP_CONFIG_ROOT "/config/vornsup/log.properties",
                                 VORN_SOURCE_ROOT "/config/zarn/log.properties"}) {
    SCOPED_TRACE(file);
    std::ifstream in(file);
    ASSERT_TRUE(in) << "cannot read " << file;
    std::string comment;
    std::map<std::string, std::string> set, said;
    const std::regex setting(R"(^log4cplus\.logger\.([A-Za-z0-9_.]+)=([A-Z]+))");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (line.rfind('#', 0) == 0) comment += line.substr(1) + " ";
      if (std::regex_search(line, m, setting)) set[m[1]] = m[2];
    }
    const std::regex named(R"re("([A-Za-z0-9_.]+)"\s+(TRACE|DEBUG|INFO|WARN|ERROR|FATAL|OFF)\b)re");
    for (auto it = std::sregex_iterator(comment.begin(), comment.end(), named); it != std::sregex_iterator(); ++it) {
      said[(*it)[1]] = (*it)[2];
    }
    EXPECT_FALSE(set.empty());
    EXPECT_EQ(said, set) << "the comment: " << comment;
  }
}

TEST_F(VornsupDataContext, SetsKeysAndReadsThemBack) {
  DataContext dc;
  dc.SetConfigParamString("cfg/req_endpoint_zarn", "simulated");
  dc.SetConfigParamInt("cfg/shmifenabled_telif", 0);
  dc.SetConfigParamString("cfg/ps_endpoint", "");
  EXPECT_EQ(dc.GetConfigParamString("cfg/req_endpoint_zarn"), "simulated");
  EXPECT_EQ(dc.GetConfigParamInt("cfg/shmifenabled_telif"), 0);
  EXPECT_EQ(dc.GetConfigParamString("cfg/ps_endpoint"), "");
  EXPECT_THROW(dc.GetConfigParamInt("cfg/nothing"), std::exception);
  EXPECT_THROW(dc.GetConfigParamInt("cfg/req_endpoint_zarn"), std::exception);
}

TEST_F(VornsupDataContext, ReloadConfigReadsTheCurrentFileAndHandsItToTheOnlineDatabase) {
  DataContext dc;
  const auto first = WriteConfig("first.yaml", "  pesk_db: " + Db() + "\n  pesk_uri_prefix: \"pyk.pesk:///a/\"\n");
  const auto second = WriteConfig("second.yaml", "  pesk_db: " + Db() + "\n  pesk_uri_prefix: \"pyk.pesk:///b/\"\n");
  dc.SetConfigParamString("cfg/filename", first);
  dc.ReloadConfig();
  EXPECT_EQ(dc.GetPeskInterface().GetPrefix(), "pyk.pesk:///a/");
  dc.SetConfigParamString("cfg/filename", second);
  dc.ReloadConfig();
  EXPECT_EQ(dc.GetPeskInterface().GetPrefix(), "pyk.pesk:///b/");

  dc.SetConfigParamString("cfg/filename", (dir.Path() / "missing.yaml").string());
  EXPECT_THROW(dc.ReloadConfig(), std::exception);
}

TEST_F(VornsupDataContext, UpdateDbPassesOnAnErrorThatIsNotTheDatabases) {
  DataContext dc;
  dc.SetConfigParamInt("cfg/pesk_conn_timeout", 0);
  try {
    dc.UpdateDb();
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("cfg/pesk_conn_timeout"), std::string::npos) << e.what();
  }
}

TEST_F(VornsupDataContext, StartsEmptyAndHandsOutTheDatabaseClientUnlessSwitchedOff) {
  DataContext dc;
  EXPECT_EQ(dc.GetZarnClient(), nullptr);
  EXPECT_EQ(dc.GetM1OffloadShmClient(), nullptr);
  EXPECT_EQ(dc.GetTelInterfaceShmClient(), nullptr);
  EXPECT_EQ(dc.GetBlockControlShmClient(), nullptr);
  EXPECT_EQ(dc.GetTaskControlShmClient(), nullptr);
  EXPECT_FALSE(dc.IsLocalSim());
  EXPECT_FALSE(dc.IsNoPesk());
  EXPECT_FALSE(dc.IsTelGuidingSimulated());
  EXPECT_FALSE(dc.IsAoCmdSwitchSimulated());
  EXPECT_EQ(dc.GetPeskInterface().GetPeskAsyncWriter(), nullptr);

  dc.SetConfigParamString("cfg/pesk_db", Db());
  dc.UpdateDb();
  EXPECT_NE(dc.GetPeskClientHandle(), nullptr);
  dc.SetNoPesk(true);
  EXPECT_EQ(dc.GetPeskClientHandle(), nullptr);
  dc.SetLocalSim(true);
  EXPECT_TRUE(dc.IsLocalSim());
}

TEST_F(VornsupDataContext, SetsTheRegistryUpOnceAndTearsItDownOnce) {
  const int before = ShmIf::shm_initialized;
  {
    DataContext dc;
    EXPECT_EQ(ShmIf::shm_initialized, before + 1);
    EXPECT_EQ(ShmIf().GetPrefix(), "");
    {
      DataContext second;
      EXPECT_EQ(ShmIf::shm_initialized, before + 2);
    }
    EXPECT_EQ(ShmIf::shm_initialized, before + 1);
  }
  EXPECT_EQ(ShmIf::shm_initialized, before);
}

TEST_F(VornsupDataContext, TheAsynchronousWriterRunsWithTheCurrentPrefixUntilDestruction) {
  std::shared_ptr<sek::PeskAsyncWriter> writer;
  {
    DataContext dc;
    dc.SetConfigParamString("cfg/pesk_db", Db());
    dc.UpdateDb();
    dc.SetupPeskAsyncWriter(std::chrono::seconds(2), std::chrono::milliseconds(1000));
    writer = dc.GetPeskInterface().GetPeskAsyncWriter();
    ASSERT_NE(writer, nullptr);
    EXPECT_TRUE(writer->IsRunning());
    EXPECT_EQ(writer->GetPrefix(), "pyk.pesk:///juv/cs/vorn/");
    EXPECT_EQ(writer->GetPeriod(), std::chrono::milliseconds(1000));
    EXPECT_EQ(writer->GetConnectionTimeout(), std::chrono::seconds(2));

    dc.SetupPeskAsyncWriter(std::chrono::seconds(1), std::chrono::milliseconds(100));
    EXPECT_NE(dc.GetPeskInterface().GetPeskAsyncWriter(), writer);
    writer = dc.GetPeskInterface().GetPeskAsyncWriter();
  }
  EXPECT_FALSE(writer->IsRunning());
}

// Members that actions replace while the activities read them: every read sees one whole object.
TEST(VornsupSharedSlot, ReadersSeeWholeSnapshotsWhileTheMainThreadReplacesThem) {
  using Map = std::map<int, int>;  // every value of one snapshot is its generation
  constexpr int kSize = 16, kStores = 20000;
  auto make = [](int generation) {
    Map m;
    for (int i = 0; i < kSize; ++i) m[i] = generation;
    return std::make_shared<const Map>(std::move(m));
  };
  vorn::app::SharedSlot<const Map> slot(make(0));
  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, torn{0};
  auto reader = [&] {
    int last = 0;
    while (!done.load()) {
      const auto snapshot = slot.Load();
      const int generation = snapshot->begin()->second;
      bool whole = static_cast<int>(snapshot->size()) == kSize && generation >= last;
      for (const auto& [k, v] : *snapshot) whole = whole && v == generation;
      if (!whole) ++torn;
      last = generation;
      ++reads;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int g = 1; g <= kStores; ++g) slot.Store(make(g));
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(slot.Load()->at(0), kStores);
  EXPECT_EQ(slot.Exchange(nullptr)->at(kSize - 1), kStores);
  EXPECT_EQ(slot.Load(), nullptr);
}

}  // namespace

}  // namespace
}  // namespace vorn_dataContext_test
