/*
 * These tests check the order in which FileSystem looks for a file, and the text it throws when
 * the file is nowhere. A temporary tree holds files of the same name in several places, so the
 * path that comes back tells which place won. Guards change the current directory and the
 * environment variables for one scope and put them back afterwards. Both are state of the whole
 * process, so a guard must be alive before the lookup it serves and tests cannot run side by side
 * in threads of one process.
 */
#include "vorn/common/fileSystem.hpp"

#include "skolt/logCapture.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn_fileSystem_test {
namespace {

using vorn::common::FileSystem;
namespace fs = std::filesystem;

namespace {

// Sets (or unsets) one environment variable and restores it on destruction.
class EnvGuard {
 public:
  // The old value is copied into a string before Set runs, because the pointer from getenv may no
  // longer be valid once setenv or unsetenv has changed the environment. A variable that was not
  // set leaves m_old empty, and the destructor then unsets it again.
  EnvGuard(const char* name, const std::optional<std::string>& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    Set(value);
  }
  ~EnvGuard() { Set(m_old); }

 private:
  // No value unsets the variable, while an empty string sets it to an empty value. The tests need
  // both states, since getenv returns null for the first and "" for the second.
  void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(m_name, value->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  // The pointer is borrowed, not copied, and the destructor still uses it, so the name must
  // outlive the guard. String literals do.
  const char* m_name;
  std::optional<std::string> m_old;
};

// Makes a directory the current one and returns to the previous one on destruction.
class CwdGuard {
 public:
  // m_old takes the current directory in the initializer list, before the body changes it. If dir
  // cannot be entered, current_path throws and nothing has changed.
  explicit CwdGuard(const fs::path& dir) : m_old(fs::current_path()) { fs::current_path(dir); }
  ~CwdGuard() { fs::current_path(m_old); }

 private:
  fs::path m_old;
};

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Four places that can hold a file: the configuration path, the current directory, a directory of
// the caller and the installation's resource tree.
struct Tree {
  // Declared first because the initializers of the paths below call tmp.Path(), and members are
  // initialized in the order of declaration.
  vorn::testing::TempDir tmp;
  fs::path cfg = tmp.Path() / "cfg";
  fs::path cwd = tmp.Path() / "cwd";
  fs::path extra = tmp.Path() / "extra";
  fs::path introot = tmp.Path() / "introot";

  Tree() {
    for (const auto& d : {cfg, cwd, extra, introot / "resource"}) fs::create_directories(d);
    // Each further file is left out of one more place, so a search passes over the earlier places
    // and stops at a known one: data/all.fits is in all four, not_cfg.fits is missing from cfg,
    // and extra_introot.fits is missing from cwd too.
    for (const auto& d : {cfg, cwd, extra, introot / "resource"}) Touch(d / "data/all.fits");
    for (const auto& d : {cwd, extra, introot / "resource"}) Touch(d / "not_cfg.fits");
    for (const auto& d : {extra, introot / "resource"}) Touch(d / "extra_introot.fits");
    Touch(introot / "resource/introot_only.fits");
    Touch(extra / "extra_only.fits");
  }
};

}  // namespace

TEST(FileSystemFindFile, FirstMatchWinsInLookupOrder) {
  Tree t;
  // Declared after the tree, so the process leaves t.cwd before the tree's members are destroyed.
  CwdGuard cwd(t.cwd);
  struct Case {
    const char* what;
    bool cfgpath;
    bool introot;
    std::string name;
    std::string want;
  };
  // The same name with other variables shows the order: extra_introot.fits is found under introot
  // while INTROOT is set and under extra once it is unset. For "/extra_only.fits", gluing the name
  // to the caller's directory would give an existing file, so the empty result shows that this is
  // not done.
  const Case cases[] = {
      {"framework path first", true, true, "data/all.fits", (t.cfg / "data/all.fits").string()},
      {"then the current directory", true, true, "not_cfg.fits", (t.cwd / "not_cfg.fits").string()},
      {"then $INTROOT/resource, before the caller's directories", true, true, "extra_introot.fits",
       (t.introot / "resource/extra_introot.fits").string()},
      {"INTROOT unset: the caller's directories", true, false, "extra_introot.fits",
       (t.extra / "extra_introot.fits").string()},
      {"then the caller's directories", true, true, "extra_only.fits", (t.extra / "extra_only.fits").string()},
      {"CFGPATH unset: the current directory", false, true, "data/all.fits", (t.cwd / "data/all.fits").string()},
      {"INTROOT unset: install tree not searched", true, false, "introot_only.fits", ""},
      {"nothing unset, file nowhere", true, true, "missing.fits", ""},
      {"absolute name returned unchanged", false, false, (t.extra / "not_cfg.fits").string(),
       (t.extra / "not_cfg.fits").string()},
      {"an absolute name is not looked for elsewhere", true, true, "/extra_only.fits", ""},
      {"a directory counts as found", true, true, "data", (t.cfg / "data").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case and destroyed at the end of the pass, so no case inherits the
    // variables of the one before.
    EnvGuard cfg("CFGPATH", c.cfgpath ? std::optional<std::string>(t.cfg.string()) : std::nullopt);
    EnvGuard introot("INTROOT", c.introot ? std::optional<std::string>(t.introot.string()) : std::nullopt);
    EXPECT_EQ(FileSystem::FindFile(c.name, {t.extra.string()}), c.want);
  }
}

TEST(FileSystemFindFile, EmptyIntrootIsNotSearched) {
  Tree t;
  CwdGuard cwd(t.cwd);
  EnvGuard cfg("CFGPATH", std::nullopt);
  // An empty string here, not nullopt: the variable exists but has no value.
  EnvGuard introot("INTROOT", std::string());
  // "" / "resource" / name would be a relative path under the current directory.
  Touch(t.cwd / "resource/under_cwd.fits");
  EXPECT_EQ(FileSystem::FindFile("under_cwd.fits"), "");
}

// The list names the places in the order they are tried, the current directory and the variables
// with their values, so that an operator sees where to put the file or what to set. The text is
// thrown, not logged: the caller, which knows what the file was for, logs it once.
TEST(FileSystemFindFileOrThrow, ListsThePlacesSearchedInTheirOrder) {
  Tree t;
  CwdGuard cwd(t.cwd);
  // Taken after the guard has changed the directory and from the process itself, since this
  // spelling can differ from t.cwd when the temporary path goes through a symbolic link.
  const std::string here = fs::current_path().string();
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> cfgpath;
    std::optional<std::string> introot;
    std::vector<std::string> dirs;
    std::string want;
  };
  const Case cases[] = {
      {"both set, two directories", "missing.fits", "/etc/cfg:/etc/cfg2", "/opt/intr", {"/a", "/b"},
       "FileSystem: Path or file missing.fits not found, searched in:\n$CFGPATH (/etc/cfg:/etc/cfg2)\n./ (" + here +
           ")\n$INTROOT/resource (/opt/intr/resource)\n/a\n/b"},
      {"INTROOT unset", "data/missing.fits", "/etc/cfg", std::nullopt, {"/a"},
       "FileSystem: Path or file data/missing.fits not found, searched in:\n$CFGPATH (/etc/cfg)\n./ (" + here +
           ")\n$INTROOT/resource (not set)\n/a"},
      {"neither set, no directory", "missing.fits", std::nullopt, std::nullopt, {},
       "FileSystem: Path or file missing.fits not found, searched in:\n$CFGPATH (not set)\n./ (" + here +
           ")\n$INTROOT/resource (not set)"},
      {"empty counts as not set", "missing.fits", std::string(), std::string(), {},
       "FileSystem: Path or file missing.fits not found, searched in:\n$CFGPATH (not set)\n./ (" + here +
           ")\n$INTROOT/resource (not set)"},
      {"an absolute name", "/nonexistent/missing.fits", "/etc/cfg", "/opt/intr", {"/a"},
       "FileSystem: Path or file /nonexistent/missing.fits not found, searched in:\n/nonexistent/missing.fits (an "
       "absolute name, looked for only there)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvGuard cfg("CFGPATH", c.cfgpath);
    EnvGuard introot("INTROOT", c.introot);
    // A fresh capture for each case, in place before the call, so the check below sees only
    // records of this case.
    const vorn::common::LogCapture log;
    try {
      (void)FileSystem::FindFileOrThrow(c.name, c.dirs);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
    EXPECT_TRUE(log.Records().empty()) << log.Dump();
  }
}

TEST(FileSystemFindFileOrThrow, ReturnsTheFoundPath) {
  Tree t;
  CwdGuard cwd(t.cwd);
  EnvGuard cfg("CFGPATH", std::nullopt);
  EnvGuard introot("INTROOT", t.introot.string());
  // CFGPATH is unset and the file is in neither the current directory nor any given one, so only
  // the INTROOT step can supply this path.
  EXPECT_EQ(FileSystem::FindFileOrThrow("introot_only.fits"), (t.introot / "resource/introot_only.fits").string());
}

}  // namespace
}  // namespace vorn_fileSystem_test
