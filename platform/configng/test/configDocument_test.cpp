#include "configng/configDocument.hpp"

#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace juv::configng;

TEST(PykConfigDocument, MergeReplacesValuesKeyByKeyAndLeavesOldHandlesAlone) {
  const auto base = PykConfigDocument::FromText("cfg:\n  a: 1\n  sub: {x: 1, y: 2}\n  list: [1, 2]\n");
  const auto over = PykConfigDocument::FromText("cfg:\n  sub: {y: 3, z: 4}\n  list: [9]\n  b: text\n");
  const auto oldHandle = base.Instances()["cfg"];
  const auto merged = base.MergedWith(over).Instances()["cfg"];
  EXPECT_EQ(merged["a"].As<int>(), 1);
  EXPECT_EQ(merged["sub"]["x"].As<int>(), 1);
  EXPECT_EQ(merged["sub"]["y"].As<int>(), 3);
  EXPECT_EQ(merged["sub"]["z"].As<int>(), 4);
  EXPECT_EQ(merged["list"].As<std::vector<int>>(), std::vector<int>{9});
  EXPECT_EQ(merged["b"].As<std::string>(), "text");
  EXPECT_EQ(oldHandle["sub"]["y"].As<int>(), 2);
  EXPECT_FALSE(oldHandle.Has("b"));

  const auto set = base.WithValue("cfg/deep/key", YAML::Node(5)).Instances()["cfg"];
  EXPECT_EQ(set["deep"]["key"].As<int>(), 5);
  EXPECT_EQ(set["a"].As<int>(), 1);
}

TEST(PykConfigDocument, LoadErrorsNameTheFileAndPosition) {
  vorn::testing::TempDir dir;
  const auto bad = dir.Path() / "bad.yaml";
  std::ofstream(bad) << "cfg:\n  a: [1, 2\n";
  try {
    PykConfigClient::Load(bad.string(), false);
    FAIL();
  } catch (const PykConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot parse configuration " + bad.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("at line"), std::string::npos) << e.what();
  }
  try {
    PykConfigClient::Load((dir.Path() / "missing.yaml").string(), false);
    FAIL();
  } catch (const PykConfigError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Configuration file '" + (dir.Path() / "missing.yaml").string() + "' not found or not readable");
  }
  EXPECT_THROW(PykConfigDocument::FromText("- a\n- b\n"), PykConfigError);
}
