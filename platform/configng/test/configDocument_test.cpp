#include "configng/configDocument.hpp"

#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace vorn_configDocument_test {
namespace {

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

  // Removing a value: the rest stays, the original too; a path that names nothing changes nothing.
  const auto removed = base.WithoutValue("cfg/sub/x").Instances()["cfg"];
  EXPECT_FALSE(removed["sub"].Has("x"));
  EXPECT_EQ(removed["sub"]["y"].As<int>(), 2);
  EXPECT_EQ(removed["a"].As<int>(), 1);
  EXPECT_TRUE(base.Instances()["cfg"]["sub"].Has("x"));
  EXPECT_FALSE(base.WithoutValue("cfg/list").Instances()["cfg"].Has("list"));
  EXPECT_EQ(base.WithoutValue("cfg/none/deeper").ToYaml(), base.ToYaml());
  EXPECT_EQ(base.WithoutValue("cfg/a/deeper").ToYaml(), base.ToYaml());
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

// An alias stands for its anchored node wherever the tree is walked: one inside the node it names
// would make every walk recurse until the stack overflows, and nested repeated aliases would turn a
// few lines into billions of nodes. Both are refused at load, naming the alias's line.
TEST(PykConfigDocument, AliasesThatRecurseOrExplodeAreRefused) {
  // Nine levels of nine repeated aliases: 9^9 (387 million) leaves in a dozen lines.
  std::string laughs = "cfg:\n  l0: &l0 [x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    laughs += "  l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) laughs += prev + (i < 8 ? ", " : "]\n");
  }
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"map containing itself", "cfg: &x {a: *x}\n",
       "Cannot parse configuration <text>: alias *x refers to a node that contains it at line 1, column 13"},
      {"sequence containing itself", "cfg:\n  list: &s [1, [2, *s]]\n",
       "Cannot parse configuration <text>: alias *s refers to a node that contains it at line 2, column 20"},
      {"deeper inside the node it names", "cfg: &top\n  a:\n    b:\n      c: *top\n",
       "Cannot parse configuration <text>: alias *top refers to a node that contains it at line 4, column 10"},
      {"nested repeated aliases", laughs,
       "Cannot parse configuration <text>: aliases stand for more than 1000000 nodes in all at line 8, column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      (void)PykConfigDocument::FromText(c.text);
      ADD_FAILURE() << "loaded";
    } catch (const PykConfigError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }

  // Aliases of nodes read before them, however often, still load and read as copies.
  const auto cfg = PykConfigDocument::FromText(
                       "cfg:\n  base: &b {busy: true, cpu: 3}\n  one: *b\n  two: {inner: *b}\n  list: [*b, *b]\n"
                       "  same: &n 5\n  again: *n\n")
                       .Instances()["cfg"];
  EXPECT_EQ(cfg["one"]["cpu"].As<int>(), 3);
  EXPECT_EQ(cfg["two"]["inner"]["busy"].As<bool>(), true);
  EXPECT_EQ(cfg["list"].GetSize(), 2u);
  EXPECT_EQ(cfg["again"].As<int>(), 5);
}

}  // namespace
}  // namespace vorn_configDocument_test
