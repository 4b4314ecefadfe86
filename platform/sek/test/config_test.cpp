#include "sek/config.hpp"

#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <log4cplus/logger.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vorn_config_test {
namespace {

TEST(SekConfig, FileValuesReplaceRegisteredDefaultsKeyByKey) {
  sek::Config config("zarn", "ERROR");
  config.AddParam("cfg/filename", "config/zarn/config.yaml");
  config.AddParam("cfg/publish_period_ms", 1000);
  config.AddParam("cfg/simulation", false);
  config.AddParam("cfg/gain", 0.25);
  EXPECT_EQ(config.GetParam<int>("cfg/publish_period_ms"), 1000);
  EXPECT_TRUE(config.HasParam("cfg/simulation"));
  EXPECT_FALSE(config.HasParam("cfg/nothing"));
  EXPECT_FALSE(config.HasParam("cfg/simulation/deeper"));

  vorn::testing::TempDir dir;
  const auto file = dir.Path() / "config.yaml";
  std::ofstream(file) << "cfg:\n  publish_period_ms: 250\n  m4:\n    busy: true\n";
  const auto before = config.GetInstances();
  config.LoadConfig(file.string());
  EXPECT_EQ(config.GetParam<int>("cfg/publish_period_ms"), 250);
  EXPECT_EQ(config.GetParam<std::string>("cfg/filename"), "config/zarn/config.yaml");
  EXPECT_DOUBLE_EQ(config.GetParam<double>("cfg/gain"), 0.25);
  EXPECT_TRUE(config.GetParam<bool>("cfg/m4/busy"));
  EXPECT_EQ(config.GetLoadedFile(), file.string());
  EXPECT_EQ(before["cfg"]["publish_period_ms"].As<int>(), 1000) << "handles taken before keep their values";

  config.AddParam("cfg/publish_period_ms", 500);
  EXPECT_EQ(config.GetParam<int>("cfg/publish_period_ms"), 500);
  EXPECT_NE(config.Print().find("publish_period_ms: 500"), std::string::npos) << config.Print();
  EXPECT_NE(config.Print(config.GetInstances()["cfg"]["m4"]).find("busy: true"), std::string::npos);
}

TEST(SekConfig, MissingParameterRaisesTheConfigurationError) {
  sek::Config config("vornsup", "ERROR");
  config.AddParam("cfg/req_endpoint", "hmq.rr://127.0.0.1:14001/vornsup/");
  try {
    (void)config.GetParam<std::string>("cfg/req_endpoint_zarn");
    FAIL();
  } catch (const juv::configng::PykConfigNotFoundError& e) {
    EXPECT_STREQ(e.what(), "Member req_endpoint_zarn not defined in node cfg");
  }
  EXPECT_THROW(config.LoadConfig("/nonexistent.yaml"), juv::configng::PykConfigError);
}

TEST(SekConfig, DefaultConfigFromText) {
  sek::Config config("sek", "ERROR");
  config.CreateDefaultConfig("\ncfg:\n  resampler:\n    - type: identity\n      name: identity\n      timeout_us: 0\n");
  const auto resampler = config.GetInstances()["cfg"]["resampler"];
  ASSERT_EQ(resampler.GetSize(), 1u);
  EXPECT_EQ(resampler[0]["type"].As<std::string>(), "identity");
  EXPECT_EQ(resampler[0]["timeout_us"].As<int>(), 0);
}

namespace {

// Runs ParseOptions on a command line given as words.
bool Parse(sek::Config& config, std::vector<std::string> words) {
  words.insert(words.begin(), "/opt/vorn/bin/zarn");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return config.ParseOptions(static_cast<int>(argv.size()), argv.data());
}

}  // namespace

TEST(SekConfig, CommandLineOptionsLayOverTheFile) {
  vorn::testing::TempDir dir;
  const auto file = dir.Path() / "other.yaml";
  std::ofstream(file) << "cfg:\n  filename: ignored.yaml\n  log_level: INFO\n  period: 10\n";
  sek::Config config("zarn", "ERROR");
  config.AddParam("cfg/filename", "config/zarn/config.yaml");
  config.AddParam("cfg/log_level", "INFO");
  ASSERT_TRUE(Parse(config, {"-c", file.string(), "--log-level", "debug", "-s", "cfg/period=25", "--set",
                             "cfg/flag=true", "-s", "cfg/name=", "-s", "cfg/new/deep=x"}));
  EXPECT_EQ(config.GetParam<std::string>("cfg/filename"), file.string()) << "-c names the file to load";
  config.LoadConfig(config.GetParam<std::string>("cfg/filename"));
  config.ApplyCmdLineOptions();
  EXPECT_EQ(config.GetParam<std::string>("cfg/filename"), file.string()) << "the file does not rename itself";
  EXPECT_EQ(config.GetParam<std::string>("cfg/log_level"), "debug");
  EXPECT_EQ(config.GetParam<int>("cfg/period"), 25);
  EXPECT_TRUE(config.GetParam<bool>("cfg/flag"));
  EXPECT_EQ(config.GetParam<std::string>("cfg/name"), "");
  EXPECT_EQ(config.GetParam<std::string>("cfg/new/deep"), "x");
  EXPECT_FALSE(Parse(config, {"--help"}));
  EXPECT_FALSE(Parse(config, {"-v"}));
}

TEST(SekConfig, BadCommandLinesAreRefusedWithTheirReason) {
  struct Case { std::vector<std::string> words; const char* error; };
  const Case cases[] = {
      {{"--frobnicate"}, "Unknown option '--frobnicate'; see --help"},
      {{"-c"}, "Option '-c' needs a value; see --help"},
      {{"-l", "LOUD"}, "Option '-l': 'LOUD' is not a log level (TRACE, DEBUG, INFO, WARN, ERROR, OFF)"},
      {{"-s", "novalue"}, "Option '-s novalue' must be KEY=VALUE"},
      {{"-s", "=x"}, "Option '-s =x' must be KEY=VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    sek::Config config("zarn", "ERROR");
    EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { Parse(config, c.words); }), c.error);
  }
  sek::Config config("zarn", "ERROR");
  config.AddParam("cfg/log_level", "LOUD");
  EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { config.ValidateConfig(); }),
            "cfg/log_level: 'LOUD' is not a log level (TRACE, DEBUG, INFO, WARN, ERROR, OFF)");
}

// A --set value that is no YAML is refused naming the key; the value of the database's address,
// which may carry a password, is not repeated (under any spelling of its key).
TEST(SekConfig, ASetValueThatIsNoYamlIsRefusedNamingTheKeyButNoSecret) {
  struct Case {
    const char* key;
    const char* error;
  };
  const char* const value = "redis://:a: b: S3cr3t@h:1";
  const Case cases[] = {
      {"cfg/name", "--set cfg/name: 'redis://:a: b: S3cr3t@h:1' is not a YAML value: "
                   "yaml-cpp: error at line 1, column 14: illegal map value"},
      {"cfg/pesk_db", "--set cfg/pesk_db: the value is not a YAML value: yaml-cpp: error at line 1, column 14: "
                      "illegal map value"},
      {"/cfg//pesk_db", "--set /cfg//pesk_db: the value is not a YAML value: yaml-cpp: error at line 1, column 14: "
                        "illegal map value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    sek::Config config("zarn", "ERROR");
    ASSERT_TRUE(Parse(config, {"-s", std::string(c.key) + "=" + value}));
    EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { config.ApplyCmdLineOptions(); }), c.error);
  }
}

TEST(SekConfig, OnlyTheDatabaseAddressHoldsASecret) {
  struct Case {
    const char* key;
    bool secret;
  };
  const Case cases[] = {{"cfg/pesk_db", true},      {"/cfg/pesk_db", true},     {"cfg//pesk_db/", true},
                        {"cfg/pesk_db_x", false},   {"cfg/pesk", false},        {"pesk_db", false},
                        {"cfg/pesk_db/x", false},   {"other/pesk_db", false},   {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(sek::Config::HoldsSecret(c.key), c.secret);
  }
}

TEST(SekConfig, FilesAreFoundUnderCfgPathAndBooleansReadAsIntegers) {
  vorn::testing::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "config/zarn");
  std::ofstream(dir.Path() / "config/zarn/config.yaml") << "cfg:\n  trs_health_enabled: true\n";
  const char* old = std::getenv("CFGPATH");
  const std::string saved = old ? old : "";
  ::setenv("CFGPATH", ("/nonexistent:" + dir.Path().string()).c_str(), 1);
  sek::Config config("zarn", "ERROR");
  config.AddParam("cfg/trs_health_enabled", false);
  EXPECT_EQ(config.GetParam<int>("cfg/trs_health_enabled"), 0);
  config.LoadConfig("config/zarn/config.yaml");
  EXPECT_EQ(config.GetLoadedFile(), (dir.Path() / "config/zarn/config.yaml").string());
  EXPECT_EQ(config.GetParam<int>("cfg/trs_health_enabled"), 1);
  EXPECT_EQ(vorn::testing::ThrownText<juv::configng::PykConfigError>([&] { config.LoadConfig("config/none.yaml"); }),
            "Configuration file 'config/none.yaml' not found (as given, nor under CFGPATH '/nonexistent:" +
                dir.Path().string() + "')");
  if (old) ::setenv("CFGPATH", saved.c_str(), 1); else ::unsetenv("CFGPATH");
}

TEST(SekConfig, PeskPrefixEndsInASlash) {
  struct Case {
    const char* configured;
    const char* want;
  };
  const Case cases[] = {{"pyk.pesk:///juv/cs/vorn/", "pyk.pesk:///juv/cs/vorn/"},
                        {"pyk.pesk:///juv/cs/vorn/zarn", "pyk.pesk:///juv/cs/vorn/zarn/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured);
    sek::Config config("zarn", "ERROR");
    config.AddParam("cfg/pesk_uri_prefix", c.configured);
    EXPECT_EQ(config.BuildPeskPrefix(), c.want);
  }
  sek::Config none("zarn", "ERROR");
  EXPECT_THROW(none.BuildPeskPrefix(), juv::configng::PykConfigError);
}

namespace {

using Kind = sek::ConfigKey::Kind;
using OnReload = sek::ConfigKey::OnReload;

// A program's configuration as the programs make theirs: registered defaults, then its keys.
class DeclaredConfig : public sek::Config {
 public:
  DeclaredConfig() : sek::Config("prog", "ERROR") {
    AddParam("cfg/filename", "config/prog/config.yaml");
    AddParam("cfg/log_level", "INFO");
    AddParam("cfg/pesk_uri_prefix", "pyk.pesk:///juv/cs/prog");
    AddParam("cfg/pesk_conn_timeout", 1);
    AddParam("cfg/publish_period_ms", 1000);
    auto keys = FrameworkKeys();
    keys.push_back({"publish_period_ms", Kind::kUInt32, false, OnReload::kWaitsForRestart, {}});
    keys.push_back({"localsim", Kind::kFlag, true, OnReload::kWaitsForRestart, {}});
    keys.push_back({"shmifenabled_telif", Kind::kFlag, false, OnReload::kTaken, {}});
    keys.push_back({"m5", Kind::kMap, false, OnReload::kWaitsForRestart, {}});
    keys.push_back({"pesk_uri_prefix", Kind::kText, false, OnReload::kWaitsForRestart,
                    [](const juv::configng::PykConfigNode& node) {
                      if (node.As<std::string>().find("/other") != std::string::npos) {
                        throw std::invalid_argument("cfg/pesk_uri_prefix: another program's place");
                      }
                    }});
    DeclareKeys(keys);
  }
};

// The value at a slash path, sequence elements by index, as text; "(none)" where there is none.
std::string ValueAt(const sek::Config& config, const std::string& path) {
  std::vector<std::string> parts;
  std::istringstream in(path);
  for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
  const std::function<std::string(const YAML::Node&, std::size_t)> at = [&](const YAML::Node& node, std::size_t i) {
    if (!node.IsDefined()) return std::string("(none)");
    if (i == parts.size()) return node.IsScalar() ? node.Scalar() : std::string("(none)");
    if (node.IsMap()) return at(node[parts[i]], i + 1);
    if (node.IsSequence()) return std::stoul(parts[i]) < node.size() ? at(node[std::stoul(parts[i])], i + 1) : "(none)";
    return std::string("(none)");
  };
  return at(YAML::Load(config.Print()), 0);
}

// The file's text below "cfg:" and the program's usual lines (a valid configuration) before it.
constexpr const char* kValid = "  localsim: 0\n  m5:\n    output:\n      - {udp_dest: 52302}\n";

}  // namespace

// A configuration is checked whole: every fault is named, with its key, in one text; a program that
// declares no keys takes any.
TEST(SekConfig, DeclaredKeysRefuseAConfigurationNamingEveryKeyAtFault) {
  struct Case {
    const char* what;
    std::string text;
    std::string faults;  // empty: none
  };
  const Case cases[] = {
      {"valid", std::string("cfg:\n") + kValid, ""},
      {"bad value", std::string("cfg:\n") + kValid + "  pesk_conn_timeout: soon\n",
       "Data type conversion to int for node cfg/pesk_conn_timeout failed, reason: 'soon' is not an integer in the "
       "range of the type"},
      {"a key's own check", std::string("cfg:\n") + kValid + "  pesk_conn_timeout: 0\n  log_level: LOUD\n",
       "cfg/log_level: 'LOUD' is not a log level (TRACE, DEBUG, INFO, WARN, ERROR, OFF); "
       "cfg/pesk_conn_timeout: 0 is not a positive number of seconds"},
      {"required key missing", "cfg:\n  m5: {}\n", "cfg/localsim is missing: prog needs it"},
      {"unknown keys and another section", std::string("cfg:\n") + kValid + "  guide_probe: {}\n  zz: 1\nother: {}\n",
       "other, cfg/guide_probe, cfg/zz are not in prog's configuration (a file of another program?)"},
      {"wrong kinds", "cfg:\n  localsim: maybe\n  m5: [1]\n  publish_period_ms: -1\n",
       "Data type conversion to unsigned int for node cfg/publish_period_ms failed, reason: '-1' is not an integer in the "
       "range of the type; Data type conversion to int for node cfg/localsim failed, reason: 'maybe' is not an "
       "integer in the range of the type; cfg/m5 is not a map"},
      {"the program's own check", std::string("cfg:\n") + kValid + "  pesk_uri_prefix: pyk.pesk:///other/\n",
       "cfg/pesk_uri_prefix: another program's place"},
      {"cfg that is no map", "cfg: 5\n", "cfg is not a map of keys; cfg/localsim is missing: prog needs it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeclaredConfig config;
    std::string joined;
    for (const auto& fault : config.CheckKeys(juv::configng::PykConfigDocument::FromText(c.text))) {
      joined += (joined.empty() ? "" : "; ") + fault;
    }
    EXPECT_EQ(joined, c.faults);
  }
  sek::Config any("prog", "ERROR");
  EXPECT_TRUE(any.CheckKeys(juv::configng::PykConfigDocument::FromText("cfg: {anything: 1}\nother: 2\n")).empty());
}

// At the start the file and the command line are checked together: a --set value may give the
// required key, and a --set of a key the program does not know is refused like a file's.
TEST(SekConfig, TheStartRefusesAConfigurationThatFailsTheCheck) {
  vorn::testing::TempDir dir;
  const auto file = (dir.Path() / "config.yaml").string();
  std::ofstream(file) << "cfg:\n  m5: {}\n";
  struct Case {
    std::vector<std::string> words;
    std::string error;  // empty: taken
  };
  const Case cases[] = {
      {{"-c", file}, "cfg/localsim is missing: prog needs it"},
      {{"-c", file, "-s", "cfg/localsim=1"}, ""},
      {{"-c", file, "-s", "cfg/localsim=1", "-s", "cfg/locaIsim=1"},
       "cfg/locaIsim is not in prog's configuration (a file of another program?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    DeclaredConfig config;
    ASSERT_TRUE(Parse(config, c.words));
    config.LoadConfig(config.GetParam<std::string>("cfg/filename"));
    config.ApplyCmdLineOptions();
    if (c.error.empty()) {
      EXPECT_NO_THROW(config.ValidateConfig());
    } else {
      EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { config.ValidateConfig(); }), c.error);
    }
  }
}

// A reload reads the file as the next start would (the registered values, the file, the command
// line over it), checks it whole, takes the keys a reload takes and names the other changes as
// waiting for a restart; a refused file changes nothing. Each case's file follows the one before.
TEST(SekConfig, AReloadTakesAWholeFileOrNothingAndNamesWhatWaitsForARestart) {
  vorn::testing::TempDir dir;
  const auto file = (dir.Path() / "config.yaml").string();
  std::ofstream(file) << "cfg:\n" << kValid << "  shmifenabled_telif: 1\n";
  DeclaredConfig config;
  ASSERT_TRUE(Parse(config, {"-c", file, "-s", "cfg/publish_period_ms=50"}));
  config.LoadConfig(config.GetParam<std::string>("cfg/filename"));
  config.ApplyCmdLineOptions();
  config.ValidateConfig();
  log4cplus::Logger::getInstance("prog").setLogLevel(log4cplus::INFO_LOG_LEVEL);

  struct Case {
    const char* what;
    std::string lines;                 // below "cfg:"
    std::string refused;               // the error, or empty
    std::vector<std::string> waiting;  // when taken
    // After it: GetParam of these keys, as text ("(none)" when absent).
    std::vector<std::pair<std::string, std::string>> values;
  };
  const Case cases[] = {
      {"the same file", std::string(kValid) + "  shmifenabled_telif: 1\n", "", {},
       {{"cfg/publish_period_ms", "50"}, {"cfg/shmifenabled_telif", "1"}}},
      {"bad value beside a changed prefix",
       std::string(kValid) + "  pesk_conn_timeout: soon\n  pesk_uri_prefix: pyk.pesk:///juv/cs/moved\n"
                             "  shmifenabled_telif: 0\n",
       "Configuration " + file + " refused, nothing of it taken: Data type conversion to int for node "
       "cfg/pesk_conn_timeout failed, reason: 'soon' is not an integer in the range of the type",
       {},
       {{"cfg/pesk_conn_timeout", "1"}, {"cfg/pesk_uri_prefix", "pyk.pesk:///juv/cs/prog"},
        {"cfg/shmifenabled_telif", "1"}}},
      {"another program's file", "  localsim: 0\n  guide_probe: {}\n  pesk_uri_prefix: pyk.pesk:///juv/other\n",
       "Configuration " + file + " refused, nothing of it taken: cfg/guide_probe is not in prog's configuration (a "
       "file of another program?); cfg/pesk_uri_prefix: another program's place",
       {},
       {{"cfg/pesk_uri_prefix", "pyk.pesk:///juv/cs/prog"}, {"cfg/guide_probe", "(none)"}}},
      {"required key missing", "  m5: {output: [{udp_dest: 52302}]}\n",
       "Configuration " + file + " refused, nothing of it taken: cfg/localsim is missing: prog needs it", {},
       {{"cfg/localsim", "0"}}},
      {"a prefix, a port and a taken key changed",
       "  localsim: 1\n  m5:\n    output:\n      - {udp_dest: 52399}\n  pesk_uri_prefix: pyk.pesk:///juv/cs/moved\n"
       "  shmifenabled_telif: 0\n  log_level: DEBUG\n",
       "",
       {"cfg/pesk_uri_prefix", "cfg/localsim", "cfg/m5/output/0/udp_dest"},
       {{"cfg/localsim", "0"}, {"cfg/pesk_uri_prefix", "pyk.pesk:///juv/cs/prog"},
        {"cfg/m5/output/0/udp_dest", "52302"}, {"cfg/shmifenabled_telif", "0"}, {"cfg/log_level", "DEBUG"},
        {"cfg/publish_period_ms", "50"}}},
      {"the same again: the same values wait",
       "  localsim: 1\n  m5:\n    output:\n      - {udp_dest: 52399}\n  pesk_uri_prefix: pyk.pesk:///juv/cs/moved\n"
       "  shmifenabled_telif: 0\n  log_level: DEBUG\n",
       "",
       {"cfg/pesk_uri_prefix", "cfg/localsim", "cfg/m5/output/0/udp_dest"},
       {{"cfg/shmifenabled_telif", "0"}, {"cfg/log_level", "DEBUG"}}},
      {"keys left out: a taken one goes, the registered default comes back, a section waits",
       "  localsim: 0\n", "", {"cfg/m5"},
       {{"cfg/shmifenabled_telif", "(none)"}, {"cfg/log_level", "INFO"}, {"cfg/m5/output/0/udp_dest", "52302"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file, std::ios::trunc) << "cfg:\n" << c.lines;
    const std::string before = config.Print();
    if (c.refused.empty()) {
      config.Reload(file);
      EXPECT_EQ(config.GetWaitingForRestart(), c.waiting);
    } else {
      EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>([&] { config.Reload(file); }), c.refused);
      EXPECT_EQ(config.Print(), before) << "a refused file changed the configuration";
    }
    for (const auto& [key, value] : c.values) {
      EXPECT_EQ(ValueAt(config, key), value) << key;
    }
  }
  // The taken level is the program logger's.
  EXPECT_EQ(log4cplus::Logger::getInstance("prog").getLogLevel(), log4cplus::INFO_LOG_LEVEL);
  std::ofstream(file, std::ios::trunc) << "cfg:\n  localsim: 0\n  log_level: WARN\n";
  config.Reload(file);
  EXPECT_EQ(log4cplus::Logger::getInstance("prog").getLogLevel(), log4cplus::WARN_LOG_LEVEL);

  std::filesystem::remove(file);
  const std::string before = config.Print();
  EXPECT_THROW(config.Reload(file), juv::configng::PykConfigError);
  EXPECT_EQ(config.Print(), before);
}

}  // namespace
}  // namespace vorn_config_test
