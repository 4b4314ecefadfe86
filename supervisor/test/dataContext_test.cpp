// The supervisor's data context and configuration, in the test's process.
#include "vornsup/dataContext.hpp"
#include "vornsup/sharedSlot.hpp"

#include "shmif/shmIf.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include "pesk/pykPesk.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace vorn_dataContext_test {
namespace {

namespace {

using juv::pesk::PykPesk;
using vorn::app::DataContext;
using vorn::common::shmif::ShmIf;

// GoogleTest builds a new fixture object for each test, so each test has its own `dir`, and with
// it its own configuration files and database path.
class VornsupDataContext : public ::testing::Test {
 protected:
  // A configuration file in the test's folder with these lines below "cfg".
  std::string WriteConfig(const std::string& name, const std::string& cfgLines) {
    const auto path = dir.Path() / name;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned. The caller indents its lines by two spaces, which puts them
    // below "cfg": "  localsim: -3" is read as cfg/localsim.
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
// Numbers and switches stand here as text too, since the loop over the table reads each key as a
// string. cfg/localsim has no entry: it has no default, and a file must give it.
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
  // The same values read as integers: the text "1000" gives 1000, a switch gives 0 for false and,
  // after the file below, 1 for true.
  EXPECT_EQ(dc.GetConfigParamInt("cfg/pesk_async_period"), 1000);
  EXPECT_EQ(dc.GetConfigParamInt("cfg/trs_health_enabled"), 0);
  EXPECT_FALSE(dc.GetConfig().HasParam("cfg/localsim"));

  // The file names one key without a default and two with one. cfg/req_endpoint, which it leaves
  // out, must still have its default afterwards.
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
  // With no default for this key, the 0 can only come from the shipped file.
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
    // A fatal check: it leaves the test at once, as an unread file would only give empty maps
    // below.
    ASSERT_TRUE(in) << "cannot read " << file;
    std::string comment;
    std::map<std::string, std::string> set, said;
    // Anchored at the start of the line, so a setting that is commented out does not count. A line
    // "log4cplus.logger.abc=WARN, X" gives the logger abc and the level WARN.
    const std::regex setting(R"(^log4cplus\.logger\.([A-Za-z0-9_.]+)=([A-Z]+))");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      // The comment lines are joined with a space in place of the line break, so a logger's name
      // at the end of one line still meets its level at the start of the next.
      if (line.rfind('#', 0) == 0) comment += line.substr(1) + " ";
      if (std::regex_search(line, m, setting)) set[m[1]] = m[2];
    }
    // Finds a quoted name followed by a level, as in "abc" WARN. The raw string needs its own
    // delimiter `re` because the pattern itself contains a parenthesis followed by a quote, which
    // would end a plain one.
    const std::regex named(R"re("([A-Za-z0-9_.]+)"\s+(TRACE|DEBUG|INFO|WARN|ERROR|FATAL|OFF)\b)re");
    for (auto it = std::sregex_iterator(comment.begin(), comment.end(), named); it != std::sregex_iterator(); ++it) {
      said[(*it)[1]] = (*it)[2];
    }
    // Two empty maps are equal, so without this check a file in which neither pattern matches
    // would pass.
    EXPECT_FALSE(set.empty());
    // Comparing whole maps fails in both directions: for a logger set but not mentioned, for one
    // mentioned but not set, and for a differing level.
    EXPECT_EQ(said, set) << "the comment: " << comment;
  }
}

TEST_F(VornsupDataContext, SetsKeysAndReadsThemBack) {
  DataContext dc;
  dc.SetConfigParamString("cfg/req_endpoint_zarn", "simulated");
  dc.SetConfigParamInt("cfg/shmifenabled_telif", 0);
  // An empty text is a value like others: it replaces the default instead of bringing it back.
  dc.SetConfigParamString("cfg/ps_endpoint", "");
  EXPECT_EQ(dc.GetConfigParamString("cfg/req_endpoint_zarn"), "simulated");
  EXPECT_EQ(dc.GetConfigParamInt("cfg/shmifenabled_telif"), 0);
  EXPECT_EQ(dc.GetConfigParamString("cfg/ps_endpoint"), "");
  EXPECT_THROW(dc.GetConfigParamInt("cfg/nothing"), std::exception);
  // The key exists, but its text "simulated" is no integer; the read throws, as it does for an
  // unknown key, and gives no 0.
  EXPECT_THROW(dc.GetConfigParamInt("cfg/req_endpoint_zarn"), std::exception);
}

// A reload reads the file named by the current cfg/filename and takes it whole or not at all: a
// refused file (its reply names the keys at fault) changes nothing, neither the configuration nor
// the online-database prefix nor where the heartbeat goes; of a file taken, the shared-memory
// switches (read at the next Enable) are taken and every other change waits for a restart, named,
// while GetConfig shows the value in effect. Each case's file follows the one before.
TEST_F(VornsupDataContext, AReloadIsTakenWholeOrNotAtAllAndNamesWhatWaitsForARestart) {
  // The part most cases share. It repeats the values in effect since the start, so these keys
  // never count as changed and do not appear among those waiting for a restart.
  const std::string base = "  pesk_db: " + Db() + "\n  localsim: 1\n  ps_endpoint: \"\"\n";
  DataContext dc;
  dc.GetConfig().LoadConfig(WriteConfig("start.yaml", base + "  shmifenabled_telif: 0\n"));  // as the start does
  dc.UpdateDb();
  const std::string file = (dir.Path() / "reload.yaml").string();
  dc.SetConfigParamString("cfg/filename", file);
  std::ifstream zarnFile(VORN_SOURCE_ROOT "/config/zarn/config.yaml");
  // The extra parentheses around the first iterator keep this from being parsed as the declaration
  // of a function.
  const std::string zarnConfig((std::istreambuf_iterator<char>(zarnFile)), std::istreambuf_iterator<char>());

  // An empty `refused` means that the reload must succeed; only then is `waiting` compared. A
  // negative `telif` means that the key must be absent afterwards.
  struct Case {
    const char* what;
    std::string text;                  // the file
    std::vector<std::string> refused;  // parts of the error; none: taken
    std::vector<std::string> waiting;
    int telif;                         // cfg/shmifenabled_telif after it
  };
  // The order matters, as the switch carries over. It stays 0 from the start through the three
  // refused files, though two of them set it to 1; the fourth file makes it 1, and the fifth,
  // without the key, removes it. The third file is refused for lacking cfg/localsim although the
  // running configuration has it: a file is judged by its own content.
  const Case cases[] = {
      {"bad value beside a changed prefix",
       "cfg:\n" + base + "  pesk_conn_timeout: soon\n  pesk_uri_prefix: \"pyk.pesk:///moved/\"\n  shmifenabled_telif: 1\n",
       {"Configuration " + file + " refused, nothing of it taken: ",
        "Data type conversion to int for node cfg/pesk_conn_timeout failed, reason: 'soon' is not an integer"},
       {},
       0},
      {"the service's file",
       zarnConfig,
       {"cfg/shm_prefix, cfg/publish_period_ms, cfg/resamplers, cfg/guide_probe, ",
        "are not in vornsup's configuration (a file of another program?)",
        "cfg/pesk_uri_prefix: 'pyk.pesk:///juv/cs/vorn/zarn' ends in the folder 'zarn', the service's",
        "cfg/localsim is missing: vornsup needs it"},
       {},
       0},
      {"a key missing", "cfg:\n  pesk_db: " + Db() + "\n  shmifenabled_telif: 1\n",
       {"cfg/localsim is missing: vornsup needs it"}, {}, 0},
      {"a prefix, a port and a switch changed",
       "cfg:\n" + base + "  pesk_uri_prefix: \"pyk.pesk:///moved/\"\n  shmifenabled_telif: 1\n"
       "  req_endpoint: \"hmq.rr://127.0.0.1:15001/vornsup/\"\n",
       {},
       {"cfg/req_endpoint", "cfg/pesk_uri_prefix"},
       1},
      {"the switch left out", "cfg:\n" + base, {}, {}, -1},
  };
  // A second client on the same database file, so the checks below see what was really written
  // there, not what the context holds.
  PykPesk reader(Db());
  juv::pesk::PykPeskTimestamp last = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file, std::ios::trunc) << c.text;
    const std::string before = dc.PrintConfig();
    if (c.refused.empty()) {
      dc.ReloadConfig();
      // Compared as a vector, so the order of the names counts. The last case expects none, so
      // names from the reload before it must not linger.
      EXPECT_EQ(dc.GetConfig().GetWaitingForRestart(), c.waiting);
    } else {
      const std::string error = vorn::testing::ThrownText<std::invalid_argument>([&] { dc.ReloadConfig(); });
      for (const auto& part : c.refused) EXPECT_NE(error.find(part), std::string::npos) << part << "\nin: " << error;
      EXPECT_EQ(dc.PrintConfig(), before) << "a refused file changed the configuration";
    }
    // These checks run after taken files too: the fourth case asks for another prefix and port
    // 15001, yet the getters must still give the values from the start.
    EXPECT_EQ(dc.GetConfigParamString("cfg/pesk_uri_prefix"), "pyk.pesk:///juv/cs/vorn/");
    EXPECT_EQ(dc.GetConfigParamString("cfg/req_endpoint"), "hmq.rr://127.0.0.1:14001/vornsup/");
    EXPECT_EQ(dc.GetConfigParamInt("cfg/localsim"), 1);
    EXPECT_FALSE(dc.GetConfig().HasParam("cfg/guide_probe"));
    if (c.telif < 0) {
      EXPECT_FALSE(dc.GetConfig().HasParam("cfg/shmifenabled_telif"));
    } else {
      EXPECT_EQ(dc.GetConfigParamInt("cfg/shmifenabled_telif"), c.telif);
    }
    EXPECT_EQ(dc.GetPeskInterface().GetPrefix(), "pyk.pesk:///juv/cs/vorn/");
    // The heartbeat goes where it went; nothing goes to the prefixes of the files.
    dc.UpdateHeartbeat();
    const auto heartbeat = reader.ReadRecord(network::uri("pyk.pesk:///juv/cs/vorn/mon/heartbeat"));
    EXPECT_EQ(heartbeat.type, "double");
    // Equal times are allowed, since two heartbeats in quick succession may carry the same
    // timestamp.
    EXPECT_GE(heartbeat.timestamp, last);
    last = heartbeat.timestamp;
    for (const char* elsewhere : {"pyk.pesk:///moved/mon/heartbeat", "pyk.pesk:///juv/cs/vorn/zarn/mon/heartbeat"}) {
      EXPECT_FALSE(reader.DataPointExists(network::uri(elsewhere))) << elsewhere;
    }
  }
  // A file that is not there is no file taken.
  std::filesystem::remove(file);
  const std::string before = dc.PrintConfig();
  // A missing file raises the configuration library's own error, unlike the std::invalid_argument
  // of a file that was read and refused.
  EXPECT_THROW(dc.ReloadConfig(), juv::configng::PykConfigError);
  EXPECT_EQ(dc.PrintConfig(), before);
}

// Neither program's points lie among the other's: the supervisor refuses a prefix that ends in the
// service's folder, at its start.
TEST_F(VornsupDataContext, APrefixInTheServicesFolderIsRefused) {
  struct Case {
    const char* prefix;
    bool refused;
  };
  // The last folder is compared as a whole name, with or without a closing slash: "zarn" and
  // "zarn/" are refused, while "zarnsup/" only begins with it and passes.
  const Case cases[] = {{"pyk.pesk:///juv/cs/vorn/", false}, {"pyk.pesk:///juv/cs/vorn/zarn", true},
                        {"pyk.pesk:///juv/cs/vorn/zarn/", true}, {"pyk.pesk:///site/zarnsup/", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    DataContext dc;
    // LoadConfig takes the refused prefixes too; it is ValidateConfig that throws. cfg/localsim is
    // given so that its absence adds nothing to the error, whose text is compared in full.
    dc.GetConfig().LoadConfig(WriteConfig("p.yaml", std::string("  localsim: 0\n  pesk_uri_prefix: \"") + c.prefix + "\"\n"));
    if (c.refused) {
      EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { dc.GetConfig().ValidateConfig(); }),
                std::string("cfg/pesk_uri_prefix: '") + c.prefix +
                    "' ends in the folder 'zarn', the service's: the supervisor's points never lie among the service's");
    } else {
      EXPECT_NO_THROW(dc.GetConfig().ValidateConfig());
    }
  }
}

TEST_F(VornsupDataContext, UpdateDbPassesOnAnErrorThatIsNotTheDatabases) {
  DataContext dc;
  // Setting the 0 succeeds; the error comes only when UpdateDb uses the value, and it must name
  // the key.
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
  // The client exists by now, so this shows that the switch makes the getter return null even
  // after UpdateDb.
  dc.SetNoPesk(true);
  EXPECT_EQ(dc.GetPeskClientHandle(), nullptr);
  dc.SetLocalSim(true);
  EXPECT_TRUE(dc.IsLocalSim());
}

TEST_F(VornsupDataContext, SetsTheRegistryUpOnceAndTearsItDownOnce) {
  // The counter is static and shared by the whole process, so the test compares with its value at
  // entry instead of assuming 0.
  const int before = ShmIf::shm_initialized;
  {
    DataContext dc;
    EXPECT_EQ(ShmIf::shm_initialized, before + 1);
    EXPECT_EQ(ShmIf().GetPrefix(), "");
    {
      DataContext second;
      // Each living context adds one to the count, and its destructor takes back only its own:
      // before + 2 here, before + 1 once `second` is gone.
      EXPECT_EQ(ShmIf::shm_initialized, before + 2);
    }
    EXPECT_EQ(ShmIf::shm_initialized, before + 1);
  }
  EXPECT_EQ(ShmIf::shm_initialized, before);
}

TEST_F(VornsupDataContext, TheAsynchronousWriterRunsWithTheCurrentPrefixUntilDestruction) {
  // Declared outside the block so that the writer outlives the context and can still be asked for
  // its state afterwards.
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
    // `writer` still holds the first object, so the new one cannot have the same address and the
    // comparison is reliable.
    EXPECT_NE(dc.GetPeskInterface().GetPeskAsyncWriter(), writer);
    writer = dc.GetPeskInterface().GetPeskAsyncWriter();
  }
  // The test still shares ownership, so the writer has not been destroyed: the context's
  // destructor must have stopped it.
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
  // Holds generation 0 before the readers start, as they dereference what they load without a null
  // check.
  vorn::app::SharedSlot<const Map> slot(make(0));
  std::atomic<bool> done{false};
  std::atomic<long> reads{0}, torn{0};
  auto reader = [&] {
    int last = 0;
    while (!done.load()) {
      // The reader's own shared pointer keeps this map alive while the main thread stores the next
      // ones.
      const auto snapshot = slot.Load();
      const int generation = snapshot->begin()->second;
      // A generation may repeat, as a reader can load twice between two stores, but must never go
      // back. A map with 7 at key 0 and 8 at key 5 would count as torn in the loop below.
      bool whole = static_cast<int>(snapshot->size()) == kSize && generation >= last;
      for (const auto& [k, v] : *snapshot) whole = whole && v == generation;
      if (!whole) ++torn;
      last = generation;
      ++reads;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int g = 1; g <= kStores; ++g) slot.Store(make(g));
  // Must come before the joins, since the readers loop until they see it.
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(slot.Load()->at(0), kStores);
  // Exchange hands back the last map stored and leaves the slot empty. This is done only after
  // both readers have ended, because they would dereference the null.
  EXPECT_EQ(slot.Exchange(nullptr)->at(kSize - 1), kStores);
  EXPECT_EQ(slot.Load(), nullptr);
}

}  // namespace

}  // namespace
}  // namespace vorn_dataContext_test
