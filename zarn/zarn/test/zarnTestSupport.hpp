// Test helpers of the service: the built zarn as a child process on a free port of 127.0.0.1, with a
// shared-memory prefix, an online-database file and a configuration file of the test's own, the
// shipped chart and log properties found through CFGPATH; clients of its three services.
#pragma once

#include "appif/appCmds.hpp"
#include "stdif/stdCmds.hpp"
#include "zarnif/zarnCmds.hpp"

#include "imageProcessingYaml.hpp"

#include "pesk/pykPesk.hpp"
#include "shmif/shmIf.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/rr/qos.hpp"
#include "wyv/wyv.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace zarntest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A "cfg" block of library sections for a field-stabilization input bridge on "fs_in" (every
// millisecond, taking simulated centroids when told) and its output bridge on "fs_out".
inline std::string FieldStabilizationYaml(bool centroidSim) {
  return fmt::format(
      "  fieldstabilization:\n"
      "    input:\n"
      "      - {{busy: false, shm_topic: fs_in, update_interval: 1 ms, update_offset: 0 us, diagnostic_mute: true, "
      "centroid_sim_enabled: {}}}\n"
      "    output:\n"
      "      - {{busy: false, shm_topic: fs_out, update_interval: 1 ms, update_offset: 0 us, diagnostic_mute: true}}\n",
      centroidSim ? "true" : "false");
}

class ZarnFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CFGPATH", ZARN_SOURCE_ROOT ":" VORN_EXAMPLE_DATA_DIR, 1);
    endpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
    juv::wyv::loadWyvForUri(endpoint, {});
  }
  void TearDown() override {
    // Whatever a test left under its prefix (a program killed on purpose, a failed test).
    vorn::testing::RemoveShmUnder(prefix);
  }

  // Writes a configuration file of its own ("cfg:" and the block) and returns its path.
  std::string WriteConfig(const std::string& cfgBlock) {
    const auto path = dir.Path() / fmt::format("config{}.yaml", ++files);
    std::ofstream(path) << "cfg:\n" << cfgBlock;
    return path.string();
  }

  // zarn with the configuration file, the test's endpoint and database, the test's prefix (through
  // the environment, with the "NAME=value" entries of `env`), a publish period of 50 ms unless the
  // file or the extra arguments set one, and the extra arguments; prepare runs in its child before
  // it executes (vorn::testing::Program).
  std::unique_ptr<vorn::testing::Program> Start(const std::string& config, std::vector<std::string> extra = {},
                                                std::function<void()> prepare = {},
                                                const std::vector<std::string>& env = {}) {
    std::vector<std::string> environment{TestPrefixSetting()};
    environment.insert(environment.end(), env.begin(), env.end());
    return std::make_unique<vorn::testing::Program>(ZARN_PROGRAM, Arguments(config, std::move(extra)), dir.Path(),
                                                    fmt::format("zarn{}", ++runs), environment, std::move(prepare));
  }

  // The arguments Start gives zarn.
  std::vector<std::string> Arguments(const std::string& config, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"-c", config, "-s", "cfg/req_endpoint=" + endpoint, "-s", "cfg/pesk_db=" + Db()};
    std::ifstream in(config);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& arg : extra) text += arg;
    if (text.find("publish_period_ms") == std::string::npos) args.insert(args.end(), {"-s", "cfg/publish_period_ms=50"});
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The environment setting that gives zarn the test's shared-memory prefix (tests only).
  std::string TestPrefixSetting() const { return vorn::testing::ZarnTestPrefixSetting(prefix); }

  // Waits until the program answers GetStatus; false when it ended or 10 s passed.
  bool WaitServing(vorn::testing::Program& program) {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      try {
        stdif::StdCmdsSync probe(endpoint + "StdCmds", ReplyTime(200ms));
        probe.GetStatus();
        return true;
      } catch (const std::exception&) {
        if (program.Wait(1ms) != -1) return false;
      }
    }
    return false;
  }

  static juv::wyv::rr::qos::QosList ReplyTime(std::chrono::milliseconds time) {
    return {std::make_shared<juv::wyv::rr::qos::ReplyTime>(time)};
  }
  std::unique_ptr<stdif::StdCmdsSync> Std(std::chrono::milliseconds time = 5s) {
    return std::make_unique<stdif::StdCmdsSync>(endpoint + "StdCmds", ReplyTime(time));
  }
  std::unique_ptr<appif::AppCmdsSync> App(std::chrono::milliseconds time = 5s) {
    return std::make_unique<appif::AppCmdsSync>(endpoint + "AppCmds", ReplyTime(time));
  }
  std::unique_ptr<zarnif::ZarnCmdsSync> Zarn(std::chrono::milliseconds time = 5s) {
    return std::make_unique<zarnif::ZarnCmdsSync>(endpoint + "ZarnCmds", ReplyTime(time));
  }

  std::string Db() const { return (dir.Path() / "pesk.db").string(); }
  // The full URI of one of the service's points under the default prefix.
  static std::string Point(const std::string& name) { return "pyk.pesk:///juv/cs/vorn/zarn/" + name; }
  // The /dev/shm entries under the test's prefix.
  std::vector<std::string> ShmEntries() const { return vorn::testing::ShmNamesUnder(prefix); }

  vorn::testing::TempDir dir;
  const std::string prefix = vorn::testing::UniquePrefix();
  std::string endpoint;
  int runs = 0;
  int files = 0;
};

// Sets this process's registry up with the test's prefix for as long as it lives.
class ShmSetup {
 public:
  explicit ShmSetup(const std::string& prefix) { vorn::common::shmif::ShmIf::Setup(prefix); }
  ~ShmSetup() { vorn::common::shmif::ShmIf::Teardown(); }
  ShmSetup(const ShmSetup&) = delete;
  ShmSetup& operator=(const ShmSetup&) = delete;
};

}  // namespace zarntest
