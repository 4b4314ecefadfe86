#include "sek/config.hpp"

#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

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
