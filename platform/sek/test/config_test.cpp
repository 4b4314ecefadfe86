#include "sek/config.hpp"

#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace vorn_config_test
