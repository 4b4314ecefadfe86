// The built zarn's LoadConfig: a configuration is taken whole or not at all. After each reload of
// the table, GetConfig, the service's points and its heartbeat show what is in effect.
#include "zarnTestSupport.hpp"

#include "pesk/pykPesk.hpp"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorn_configReload_test {
namespace {

using namespace zarntest;
using vorn::testing::WaitFor;

class ZarnConfigReload : public ZarnFixture {};

// The lines below "cfg" of a configuration with one M5 output unit sending to the port, at the level.
std::string M5Lines(int port, const char* level = "INFO") {
  return fmt::format(
      "  log_level: {}\n"
      "  m5:\n"
      "    output:\n"
      "      - {{busy: false, ip_dest: 127.0.0.1, udp_dest: {}, send_interval: 1 ms, send_offset: 500 us}}\n",
      level, port);
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each case's file replaces the one zarn was started with (cfg/filename) and follows the case before:
// a refused file changes nothing; a file taken changes the level, the one key a reload takes, and
// names every other change as waiting for a restart, GetConfig showing the value in effect. The
// heartbeat goes on where it was, and nothing is written under another prefix: not the file's,
// not the supervisor's, not the prefix run into the point's name ("zarnmon/heartbeat").
TEST_F(ZarnConfigReload, AConfigurationIsTakenWholeOrNotAtAll) {
  const int port = vorn::testing::FreeUdpPort();
  const int otherPort = vorn::testing::FreeUdpPort();
  const std::string config = WriteConfig(M5Lines(port));
  auto program = Start(config);
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  juv::pesk::PykPesk pesk(Db());
  const network::uri heartbeat(Point("mon/heartbeat"));
  ASSERT_TRUE(WaitFor([&] { return pesk.DataPointExists(heartbeat); }, 10s)) << "no heartbeat\n" << program->Out();
  ASSERT_TRUE(WaitFor([&] { return pesk.DataPointExists(network::uri(Point("centroid/algorithm"))); }, 10s))
      << "no centroid points\n" << program->Out();

  const std::string refused = "Error loading configuration: Configuration " + config + " refused, nothing of it taken: ";
  const std::string waiting = "OK; waiting for a restart (GetConfig shows the values in effect): ";
  struct Case {
    const char* what;
    std::string file;  // the whole file; empty: none
    std::vector<std::string> reply;  // the reply, or (more than one) parts of it
    const char* level;               // cfg/log_level after it
  };
  const Case cases[] = {
      {"the same file", "cfg:\n" + M5Lines(port), {"OK"}, "INFO"},
      {"a bad value beside a changed prefix",
       "cfg:\n" + M5Lines(port) + "  pesk_conn_timeout: soon\n  pesk_uri_prefix: \"pyk.pesk:///juv/cs/moved/zarn\"\n",
       {refused + "Data type conversion to int for node cfg/pesk_conn_timeout failed, reason: 'soon' is not an integer "
                  "in the range of the type"},
       "INFO"},
      {"the supervisor's file",
       FileText(ZARN_SOURCE_ROOT "/supervisor/config/vornsup/config.yaml"),
       {refused, "cfg/ps_endpoint, cfg/localsim, cfg/vorn_start_command, ",
        "are not in zarn's configuration (a file of another program?)",
        "cfg/pesk_uri_prefix: 'pyk.pesk:///juv/cs/vorn/' does not end in the folder 'zarn'"},
       "INFO"},
      {"a section left out", "cfg:\n  log_level: INFO\n", {waiting + "cfg/m5"}, "INFO"},
      {"a prefix changed", "cfg:\n" + M5Lines(port) + "  pesk_uri_prefix: \"pyk.pesk:///juv/cs/moved/zarn\"\n",
       {waiting + "cfg/pesk_uri_prefix"}, "INFO"},
      {"a port changed", "cfg:\n" + M5Lines(otherPort), {waiting + "cfg/m5/output/0/udp_dest"}, "INFO"},
      {"the level changed", "cfg:\n" + M5Lines(port, "DEBUG"), {"OK"}, "DEBUG"},
      {"no file", "", {"Error loading configuration: Configuration file '" + config + "' not found (as given", "CFGPATH"},
       "DEBUG"},
  };
  auto app = App();
  auto zarn = Zarn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.file.empty()) {
      std::filesystem::remove(config);
    } else {
      std::ofstream(config, std::ios::trunc) << c.file;
    }
    const std::string reply = app->LoadConfig();
    if (c.reply.size() == 1) {
      EXPECT_EQ(reply, c.reply[0]);
    } else {
      for (const auto& part : c.reply) EXPECT_NE(reply.find(part), std::string::npos) << part << "\nin: " << reply;
    }

    const YAML::Node cfg = YAML::Load(zarn->GetConfig())["cfg"];
    EXPECT_EQ(cfg["pesk_uri_prefix"].as<std::string>(), "pyk.pesk:///juv/cs/vorn/zarn");
    EXPECT_EQ(cfg["pesk_conn_timeout"].as<std::string>(), "1");
    ASSERT_TRUE(cfg["m5"]) << "the M5 unit runs on until a restart";
    EXPECT_EQ(cfg["m5"]["output"][0]["udp_dest"].as<int>(), port);
    EXPECT_FALSE(cfg["localsim"]);
    EXPECT_EQ(cfg["log_level"].as<std::string>(), c.level);
    EXPECT_EQ(cfg["publish_period_ms"].as<std::string>(), "50") << "the command line's value stays over the file's";

    // A heartbeat written after the reply, where it was; then nothing elsewhere.
    const auto replied = juv::pesk::PykPeskUtil::Now();
    juv::pesk::PykPeskTimestamp beat = 0;
    EXPECT_TRUE(WaitFor([&] { return (beat = pesk.ReadRecord(heartbeat).timestamp) > replied; }, 5s))
        << "the heartbeat went stale: last at " << beat << ", the reply at " << replied << "\n" << program->Out();
    for (const char* elsewhere : {"pyk.pesk:///juv/cs/moved/zarn/mon/heartbeat", "pyk.pesk:///juv/cs/vorn/mon/heartbeat",
                                  "pyk.pesk:///juv/cs/vorn/zarnmon/heartbeat"}) {
      EXPECT_FALSE(pesk.DataPointExists(network::uri(elsewhere))) << elsewhere;
    }
    EXPECT_TRUE(pesk.DataPointExists(network::uri(Point("centroid/algorithm"))));
  }

  // The level taken by the reload is the program's: its DEBUG lines are written now.
  EXPECT_EQ(zarn->EnableGPCentering(), "OK");
  EXPECT_TRUE(program->WaitForOutput("Received EnableGPCentering", 5s)) << program->Out();
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// The service's points lie in a folder of their own: a prefix that does not end in the folder
// "zarn" (the supervisor's, or one a "/" short of it) ends the start, naming the key; nothing is
// written.
TEST_F(ZarnConfigReload, APrefixOutsideTheServicesFolderEndsTheStart) {
  for (const char* prefix : {"pyk.pesk:///juv/cs/vorn/", "pyk.pesk:///juv/cs/vorn", "pyk.pesk:///juv/cs/vorn/zarn2"}) {
    SCOPED_TRACE(prefix);
    auto program = Start(WriteConfig(fmt::format("  pesk_uri_prefix: \"{}\"\n", prefix)));
    EXPECT_EQ(program->Wait(), 1) << program->Out() << program->Err();
    EXPECT_NE(program->Out().find(fmt::format(
                  "ERROR, zarn, cfg/pesk_uri_prefix: '{}' does not end in the folder 'zarn': the service's points lie "
                  "in a folder of their own (pyk.pesk:///juv/cs/vorn/zarn), never among the supervisor's",
                  prefix)),
              std::string::npos)
        << program->Out() << program->Err();
  }
  juv::pesk::PykPesk pesk(Db());
  EXPECT_FALSE(pesk.DataPointExists(network::uri("pyk.pesk:///juv/cs/vorn/mon/heartbeat")));
}

}  // namespace
}  // namespace vorn_configReload_test
