#include "sek/helper.hpp"

#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace vorn_helper_test {
namespace {

namespace fs = std::filesystem;

namespace {

// Sets CFGPATH for one test and puts the previous value back.
class CfgPathGuard {
 public:
  explicit CfgPathGuard(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("CFGPATH")) m_old = old;
    if (value) {
      ::setenv("CFGPATH", value->c_str(), 1);
    } else {
      ::unsetenv("CFGPATH");
    }
  }
  ~CfgPathGuard() {
    if (m_old) {
      ::setenv("CFGPATH", m_old->c_str(), 1);
    } else {
      ::unsetenv("CFGPATH");
    }
  }

 private:
  std::optional<std::string> m_old;
};

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

}  // namespace

TEST(SekHelperFindFile, SearchesTheConfigurationPathInOrder) {
  vorn::testing::TempDir tmp;
  const auto a = tmp.Path() / "a";
  const auto b = tmp.Path() / "b";
  Touch(a / "only_a.fits");
  Touch(b / "data/both.fits");
  Touch(a / "data/both.fits");
  Touch(b / "only_b.fits");
  fs::create_directories(b / "dir_only");

  struct Case {
    const char* name;
    std::optional<std::string> cfgpath;
    std::string file;
    std::string want;
  };
  const std::string pathAB = a.string() + ":" + b.string();
  const Case cases[] = {
      {"first directory wins", pathAB, "data/both.fits", (a / "data/both.fits").string()},
      {"second directory", pathAB, "only_b.fits", (b / "only_b.fits").string()},
      {"empty entries skipped", "::" + b.string() + ":", "only_b.fits", (b / "only_b.fits").string()},
      {"a directory counts", pathAB, "dir_only", (b / "dir_only").string()},
      {"missing file", pathAB, "nothing.fits", ""},
      {"CFGPATH unset", std::nullopt, "only_a.fits", ""},
      {"CFGPATH empty", std::string(), "only_a.fits", ""},
      {"absolute name is no resource name", pathAB, (a / "only_a.fits").string(), ""},
      {"empty name", pathAB, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CfgPathGuard guard(c.cfgpath);
    EXPECT_EQ(sek::Helper::FindFile(c.file), c.want);
  }
}

}  // namespace
}  // namespace vorn_helper_test
