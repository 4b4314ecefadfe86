// The supervisor's commands that reach servers outside the system over shared memory, and the
// handover, guiding and centering commands that reach the service: the supervisor runs in the
// test's process with the shipped chart and serves "StdCmds" and "VornCmds" on a free port, the
// commands come over the request/reply middleware, a stand-in service answers the service client
// (fakeZarn.hpp), and switch and telescope-interface servers run in a child process
// (shmServers.hpp), all under a shared-memory prefix of the test's own.
#include "fakeZarn.hpp"
#include "harness.hpp"
#include "shmServers.hpp"
#include "supervisorTestSupport.hpp"

#include "vornsup/aoCmd.hpp"
#include "vornsup/controlTelem.hpp"

#include "hirlo/hirlo.hpp"
#include "pesk/pykPesk.hpp"
#include "shmif/shmCmdReplyClient.hpp"
#include "skolt/logCapture.hpp"
#include "stdif/stdCmds.hpp"
#include "vorn/testing/zmtpPeer.hpp"
#include "vornif/vornCmds.hpp"
#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/qos.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn_shmCommands_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::common::shmif::ShmIf;
using vornsup_test::ServerMode;

// The switch servers, in ShmServers' order, and the blocks on them. "a_sim" is simulated (on s_2,
// which nobody serves).
constexpr std::size_t kTtServer = 0;       // s_1: tt_err_tel, one switch "camera"
constexpr std::size_t kGuidingServer = 1;  // s_7_8_9: tel_guiding, switches "a" [0] and "b" [2]
constexpr std::size_t kBlockServer = 2;    // s_4_5: b_real, switches "x" [0], "y" [1], "z" [2]
constexpr std::size_t kHighServer = 3;     // s_13_14_6: b_high, switches "p" [1] and "w" [4]
const std::vector<std::string> kSwitchBases = {"s_1", "s_7_8_9", "s_4_5", "s_13_14_6"};

// The switches of "tel_guiding" as configured by default: at positions 0 and 2.
constexpr const char* kGuidingSwitches = "{switch: a, index: 0, default_value: 0}, {switch: b, index: 2, default_value: 0}";

std::string Blocks(const std::string& guidingSwitches = kGuidingSwitches) {
  return "  switch_blocks:\n"
         "    - {ignore: false, block: a_sim, shm_topic: s_2, sim: true,\n"
         "       switches: [{switch: v, index: 0, default_value: 0}]}\n"
         "    - {ignore: false, block: b_high, shm_topic: s_13_14_6, sim: false,\n"
         "       switches: [{switch: p, index: 1, default_value: 0}, {switch: w, index: 4, default_value: 0}]}\n"
         "    - {ignore: false, block: b_real, shm_topic: s_4_5, sim: false,\n"
         "       switches: [{switch: x, index: 0, default_value: 0}, {switch: y, index: 1, default_value: 0},\n"
         "                  {switch: z, index: 2, default_value: 0}]}\n"
         "    - {ignore: false, block: tel_guiding, shm_topic: s_7_8_9, sim: false,\n"
         "       switches: [" +
         guidingSwitches +
         "]}\n"
         "    - {ignore: false, block: tt_err_tel, shm_topic: s_1, sim: false,\n"
         "       switches: [{switch: camera, index: 0, default_value: 0}]}\n"
         "  tasks:\n"
         "    - {ignore: false, task: t1, params: \"gain=1\"}\n";
}

// Every shared-memory function at the given value, then the overrides (name, value).
std::string SharedMemoryLines(int value, std::vector<std::pair<std::string, int>> overrides = {}) {
  std::string lines;
  for (const char* name : vornsup_test::kSharedMemoryFunctions) {
    int v = value;
    for (const auto& [n, o] : overrides) {
      if (n == name) v = o;
    }
    lines += fmt::format("  shmifenabled_{}: {}\n", name, v);
  }
  return lines;
}

juv::wyv::rr::qos::QosList ReplyTime(std::chrono::milliseconds time) {
  return {std::make_shared<juv::wyv::rr::qos::ReplyTime>(time)};
}

// Command servers, a stand-in service and the served supervisor, Initialized and Enabled, under a
// shared-memory prefix that is cleaned up at the end.
class Rig {
 public:
  explicit Rig(const std::string& sharedMemory, bool localSim = false, const std::string& blocks = Blocks())
      : servers(prefix, kSwitchBases, true) {  // forked before this process starts its threads
    zarn.fake->SetReply("SetMode", "OK");
    zarn.fake->SetReply("EnableGPCentering", "OK");
    zarn.fake->SetReply("DisableGPCentering", "OK");
    sup = std::make_unique<vornsup_test::InProcessSupervisor>(
        vornsup_test::NoLaunchLines() + "  req_endpoint_zarn: " + zarn.endpoint + "\n  ps_endpoint: \"\"\n" +
            sharedMemory + blocks,
        true, VORNSUP_CONFIG_ROOT "/config/vornsup/sm.xml", prefix, true);
    auto& dc = sup->dc;
    dc.ConfigureCommInterfaces();
    dc.ConfigureSwitches();
    dc.ConfigureTasks();
    dc.ConnectToGZO();
    dc.SetLocalSim(localSim);
    std = std::make_unique<stdif::StdCmdsSync>(sup->endpoint + "StdCmds", ReplyTime(20s));
    vorn = std::make_unique<vornif::VornCmdsSync>(sup->endpoint + "VornCmds", ReplyTime(20s));
  }
  ~Rig() {
    vorn.reset();
    std.reset();
    sup.reset();
    servers.Stop();
    ShmIf::Setup(prefix);
    ShmIf::RemoveQueues(prefix);
    ShmIf::Teardown();
    vorn::testing::RemoveShmUnder(prefix);
  }
  // Init then Enable, both answered "OK".
  void Start() {
    ASSERT_EQ(std->Init(), "OK");
    ASSERT_EQ(std->Enable(), "OK");
  }

  std::string Point(const std::string& path) {
    const auto record = juv::pesk::PykPesk((sup->dir.Path() / "pesk.db").string())
                            .ReadRecord(network::uri(std::string(vornsup_test::kPrefix) + path));
    return record.type.empty() ? "(none)" : record.value;
  }
  bool Exists(const std::string& topic) const { return std::filesystem::exists("/dev/shm/" + prefix + topic); }
  std::shared_ptr<vorn::app::ControlState> Control() { return sup->dc.GetControlState(); }
  std::shared_ptr<vornif::BlockArgs> Block(const std::string& name, std::vector<std::uint32_t> values) {
    auto args = vornif::BlockArgs::Create();
    args->setName(name);
    args->setValues(values);
    return args;
  }

  std::string prefix = vorn::testing::UniquePrefix();
  vornsup_test::ShmServers servers;
  vornsup_test::ServedZarn zarn;
  std::unique_ptr<vornsup_test::InProcessSupervisor> sup;
  std::unique_ptr<stdif::StdCmdsSync> std;
  std::unique_ptr<vornif::VornCmdsSync> vorn;
};

std::vector<std::uint32_t> Values(const vorn::common::shmif::ArrayUInt32Command& c, std::size_t n) {
  return {c.values, c.values + n};
}

TEST(VornsupShmCommands, EnableAttachesTheCommandClientsAndSwitchClientsAsConfigured) {
  struct Case {
    const char* name;
    std::string lines;
    bool localSim;
    bool commandClients;  // telif, m1_offload, block_control
    bool guidingSimulated;
    bool aoCmdSwitchSimulated;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"every function enabled", SharedMemoryLines(1), false, true, false, false, {}},
      // Only 0 simulates guiding; the command paths are simulated at 0 or less.
      {"command paths at 0 or less, guiding at -1",
       SharedMemoryLines(1, {{"telif", 0}, {"m1_offload", 0}, {"block_control", -1}, {"tel_guiding", -1},
                             {"ao_cmd_switch", 0}}),
       false, false, false, true,
       {"M1 offload commands will be simulated", "Telescope interface control commands will be simulated",
        "Block control commands will be simulated", "AO command switching will be simulated"}},
      {"local simulation", SharedMemoryLines(1), true, false, true, true,
       {"Guiding will be simulated", "AO command switching will be simulated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.lines, c.localSim);
    vorn::common::LogCapture log;
    rig.Start();
    auto& dc = rig.sup->dc;
    EXPECT_EQ(dc.GetTelInterfaceShmClient() != nullptr, c.commandClients);
    EXPECT_EQ(dc.GetM1OffloadShmClient() != nullptr, c.commandClients);
    EXPECT_EQ(dc.GetBlockControlShmClient() != nullptr, c.commandClients);
    EXPECT_EQ(rig.Exists("telif_cmd") && rig.Exists("telif_reply"), true) << "the server made them";
    EXPECT_EQ(rig.Exists("m1_offload_cmd") && rig.Exists("block_control_reply"), c.commandClients);
    EXPECT_EQ(dc.IsTelGuidingSimulated(), c.guidingSimulated);
    EXPECT_EQ(dc.IsAoCmdSwitchSimulated(), c.aoCmdSwitchSimulated);
    for (const auto& warning : c.warnings) EXPECT_TRUE(log.Contains(log4cplus::WARN_LOG_LEVEL, warning)) << warning;
    EXPECT_EQ(log.Contains(log4cplus::INFO_LOG_LEVEL, "Local Sim set, skipping all SHM I/F client setup"), c.localSim);
    // Switch clients do not depend on the command keys: one per non-simulated block.
    for (const char* block : {"b_real", "tel_guiding", "tt_err_tel"}) EXPECT_TRUE(dc.GetShmSwitchClient(block)) << block;
    EXPECT_FALSE(dc.GetShmSwitchClient("a_sim"));
    EXPECT_TRUE(rig.Exists("s_4_5_cmd") && rig.Exists("s_4_5_reply"));
    const auto control = rig.Control();
    ASSERT_TRUE(control);
    EXPECT_EQ(control->GetM1Offload()->GetState().command_simulated, !c.commandClients);
    EXPECT_EQ(control->GetTelGuiding()->GetState().command_simulated, c.guidingSimulated);
    EXPECT_EQ(control->GetAoCmd()->GetState().command_simulated, c.aoCmdSwitchSimulated);

    ASSERT_EQ(rig.std->Disable(), "OK");
    EXPECT_FALSE(dc.GetTelInterfaceShmClient());
    EXPECT_EQ(dc.GetShmSwitchClient("b_real") != nullptr, c.localSim) << "detached, except in local simulation";
  }
}

TEST(VornsupShmCommands, TelescopeInterfaceCommandsSendTheThirteenDirectionsAndJudgeTheStatus) {
  Rig rig(SharedMemoryLines(1));
  rig.Start();  // Init switched every direction off
  auto args = [](vorntypes::TelescopeSystem system, vorntypes::DataFlow flow) {
    auto a = vorntypes::InterfaceControlArgs::Create();
    a->setSystem(system);
    a->setDataFlow(flow);
    return a;
  };
  using S = vorntypes::TelescopeSystem;
  using F = vorntypes::DataFlow;
  const auto before = hirlo::Hirlo::now().time_since_epoch().count();
  EXPECT_EQ(rig.vorn->EnableTelIF(args(S::TEL_M4, F::BIDIRECTIONAL)), "OK");
  EXPECT_EQ(rig.vorn->EnableTelIF(args(S::TEL_INS, F::INBOUND)), "OK");
  rig.servers.SetTelIfStatus(7);
  EXPECT_EQ(rig.vorn->DisableTelIF(args(S::TEL_M4, F::OUTBOUND)), "Error in Enable/Disable TEL I/F");
  EXPECT_EQ(rig.Point("interfaces/m4/egress"), "true") << "a failed disable is not written";
  EXPECT_EQ(rig.vorn->EnableTelIF(args(S::TEL_M5, F::OUTBOUND)), "Error in Enable/Disable TEL I/F");
  EXPECT_EQ(rig.Point("interfaces/m5/egress"), "true") << "a failed enable is written all the same";
  rig.servers.SetTelIfMode(ServerMode::kSilent);
  EXPECT_EQ(rig.vorn->EnableTelIF(args(S::TEL_MS, F::INBOUND)), "Error waiting for/reading reply");
  EXPECT_EQ(rig.vorn->EnableTelIF(args(static_cast<S>(14), F::INBOUND)), "Invalid parameters");

  const auto commands = rig.servers.TelIfCommands();
  ASSERT_EQ(commands.size(), 5u);
  // The thirteen words of each command: 0 in, 1 out, 2 both, 3 none.
  const std::vector<std::vector<std::uint32_t>> words = {
      {2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
      {2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0},
      {0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0},
      {0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0},
      {0, 1, 0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 0},
  };
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(commands[i].counter, i + 1) << "the counter grows by one per command, from 1";
    EXPECT_GE(commands[i].timestamp, before);
    EXPECT_EQ(std::vector<std::uint32_t>(commands[i].data_flow, commands[i].data_flow + 13), words[i]);
  }
  const auto received = rig.sup->CommandsReceived();
  EXPECT_EQ(std::count(received.begin(), received.end(), "EnableTelIF: TEL_M4 BIDIRECTIONAL"), 1);
  EXPECT_EQ(std::count(received.begin(), received.end(), "DisableTelIF: TEL_M4 OUTBOUND"), 1);
}

// The thirteen telescope interfaces in system order: their label in GetCommInterfaces and the name
// of their points.
constexpr std::pair<const char*, const char*> kInterfaces[] = {
    {"M4", "m4"},           {"M5", "m5"},           {"MS", "ms"},           {"PDS_IMG", "pds_img"},
    {"PDS_WFS", "pds_wfs"}, {"GP1_IMG", "gp1_img"}, {"GP2_IMG", "gp2_img"}, {"GP3_IMG", "gp3_img"},
    {"GP1_WFS", "gp1_wfs"}, {"GP2_WFS", "gp2_wfs"}, {"GP3_WFS", "gp3_wfs"}, {"PFS", "pfs"},
    {"INS", "ins"}};

// A listing as GetCommInterfaces gives it: every interface with `word` ("IN; ", "OUT; ", "IN/OUT; ",
// "-;"), but those named in `others`.
std::string Listing(const std::string& word, const std::vector<std::pair<std::string, std::string>>& others = {}) {
  std::string text;
  for (const auto& [label, name] : kInterfaces) {
    std::string w = word;
    for (const auto& [l, o] : others) {
      if (l == label) w = o;
    }
    text += std::string(label) + ":" + w;
  }
  return text;
}

// What the interfaces' points "ingress" and "egress" hold, written as GetCommInterfaces lists the
// directions ("(none);" for an interface whose points are missing).
std::string PointsListing(juv::pesk::PykPesk& reader) {
  std::string text;
  for (const auto& [label, name] : kInterfaces) {
    const auto read = [&](const char* leaf) {
      return reader.ReadRecord(network::uri(fmt::format("{}interfaces/{}/{}", vornsup_test::kPrefix, name, leaf)));
    };
    const auto ingress = read("ingress");
    const auto egress = read("egress");
    text += std::string(label) + ":";
    if (ingress.type.empty() || egress.type.empty()) {
      text += "(none);";
    } else {
      const bool in = ingress.value == "true", out = egress.value == "true";
      text += in && out ? "IN/OUT; " : in ? "IN; " : out ? "OUT; " : "-;";
    }
  }
  return text;
}

// Every interface that a telescope-interface command addresses is written to the online database,
// all thirteen for TEL_ALL: after each command that succeeded, and each enable that failed, the
// points say what GetCommInterfaces says; a disable that failed leaves them as they were, until a
// later command writes its interfaces.
TEST(VornsupShmCommands, TelescopeInterfaceCommandsWriteEveryInterfaceTheyAddressTelAllIncluded) {
  Rig rig(SharedMemoryLines(1));
  rig.Start();  // Init switched every direction off
  using S = vorntypes::TelescopeSystem;
  using F = vorntypes::DataFlow;
  juv::pesk::PykPesk reader((rig.sup->dir.Path() / "pesk.db").string(), 10s);
  // The points agree with GetCommInterfaces within 10 s (a write the database did not take at once
  // is made by the supervisor's writer soon after).
  const auto expectAgreeing = [&](const std::string& when) {
    const std::string listed = rig.vorn->GetCommInterfaces();
    std::string points;
    const bool agreed = vorn::testing::WaitFor([&] { return (points = PointsListing(reader)) == listed; }, 10s);
    EXPECT_TRUE(agreed) << "after " << when << ", 10 s on, the points say\n  " << points
                        << "\nand GetCommInterfaces says\n  " << listed;
  };
  expectAgreeing("Init");
  EXPECT_EQ(rig.vorn->GetCommInterfaces(), Listing("-;"));

  struct Step {
    const char* what;
    bool enable;
    S system;
    F flow;
    std::uint32_t status;  // the telescope-interface server's answer
    const char* reply;
    std::string listing;  // GetCommInterfaces after it
  };
  const std::string failed = "Error in Enable/Disable TEL I/F";
  const Step steps[] = {
      {"EnableTelIF TEL_ALL INBOUND", true, S::TEL_ALL, F::INBOUND, 0, "OK", Listing("IN; ")},
      {"DisableTelIF TEL_ALL OUTBOUND", false, S::TEL_ALL, F::OUTBOUND, 0, "OK", Listing("IN; ")},
      {"EnableTelIF TEL_M5 OUTBOUND", true, S::TEL_M5, F::OUTBOUND, 0, "OK", Listing("IN; ", {{"M5", "IN/OUT; "}})},
      {"DisableTelIF TEL_ALL INBOUND", false, S::TEL_ALL, F::INBOUND, 0, "OK", Listing("-;", {{"M5", "OUT; "}})},
      {"EnableTelIF TEL_ALL BIDIRECTIONAL, failed", true, S::TEL_ALL, F::BIDIRECTIONAL, 7, failed.c_str(),
       Listing("IN/OUT; ")},
      {"DisableTelIF TEL_ALL OUTBOUND, failed", false, S::TEL_ALL, F::OUTBOUND, 7, failed.c_str(), Listing("IN; ")},
      {"EnableTelIF TEL_ALL INBOUND after the failed disable", true, S::TEL_ALL, F::INBOUND, 0, "OK",
       Listing("IN; ")},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string pointsBefore = PointsListing(reader);
    rig.servers.SetTelIfStatus(step.status);
    auto args = vorntypes::InterfaceControlArgs::Create();
    args->setSystem(step.system);
    args->setDataFlow(step.flow);
    EXPECT_EQ(step.enable ? rig.vorn->EnableTelIF(args) : rig.vorn->DisableTelIF(args), step.reply);
    EXPECT_EQ(rig.vorn->GetCommInterfaces(), step.listing);
    if (step.enable || step.status == 0) {
      expectAgreeing(step.what);
    } else {
      EXPECT_EQ(PointsListing(reader), pointsBefore) << "a disable that failed is not written";
    }
  }
  EXPECT_EQ(rig.servers.TelIfCommands().size(), std::size(steps)) << "each command reached the server once";
}

TEST(VornsupShmCommands, TelescopeInterfaceValuesOutsideTheirEnumerationsAreRefusedAndChangeNothing) {
  Rig rig(SharedMemoryLines(1));
  rig.Start();  // Init switched every direction off
  using S = vorntypes::TelescopeSystem;
  using F = vorntypes::DataFlow;
  auto args = [](std::int64_t system, std::int64_t flow) {
    auto a = vorntypes::InterfaceControlArgs::Create();
    a->setSystem(static_cast<S>(system));
    a->setDataFlow(static_cast<F>(flow));
    return a;
  };
  const std::string before = rig.vorn->GetCommInterfaces();
  struct Case {
    std::int64_t system;
    std::int64_t flow;
  };
  const Case cases[] = {{14, 0}, {15, 0}, {-1, 0}, {2147483647, 0}, {-2147483647 - 1, 1},
                        {1, 3}, {1, -1}, {1, 99}, {1, 2147483647}, {-1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("system {}, flow {}", c.system, c.flow));
    EXPECT_EQ(rig.vorn->EnableTelIF(args(c.system, c.flow)), "Invalid parameters");
    EXPECT_EQ(rig.vorn->DisableTelIF(args(c.system, c.flow)), "Invalid parameters");
  }
  EXPECT_EQ(rig.vorn->GetCommInterfaces(), before);
  EXPECT_TRUE(rig.servers.TelIfCommands().empty()) << "a refused command reached the telescope-interface server";
  const auto received = rig.sup->CommandsReceived();
  EXPECT_EQ(std::count_if(received.begin(), received.end(),
                          [](const std::string& r) { return r.find("TelIF") != std::string::npos; }),
            0)
      << "a refused command was recorded";
  // The last value of each enumeration is still taken.
  EXPECT_EQ(rig.vorn->EnableTelIF(args(13, 2)), "OK");
  EXPECT_EQ(rig.vorn->EnableTelIF(args(0, 0)), "OK");
}

TEST(VornsupShmCommands, SwitchBlocksAreReadAndSetThroughTheirServers) {
  Rig rig(SharedMemoryLines(1));
  rig.Start();
  auto& v = *rig.vorn;
  // Enable read every non-simulated block once.
  auto commands = rig.servers.SwitchCommands(kBlockServer);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].read, 1);
  EXPECT_EQ(commands[0].counter, 1u);
  EXPECT_EQ(commands[0].num_values, 1u) << "a read carries the count of a new client";

  EXPECT_EQ(v.SetSwitchBlock(rig.Block("b_real", {1, 0, 1})), "OK");
  commands = rig.servers.SwitchCommands(kBlockServer);
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].read, 0);
  EXPECT_EQ(commands[1].counter, 2u);
  EXPECT_EQ(commands[1].num_values, 3u);
  EXPECT_EQ(Values(commands[1], 3), (std::vector<std::uint32_t>{1, 0, 1}));
  EXPECT_EQ(rig.Point("switch_blocks/b_real/switch_values/z"), "1");
  EXPECT_EQ(rig.Point("switch_blocks/b_real/switches"), "x: [0]=1, y: [1]=0, z: [2]=1");

  EXPECT_EQ(v.GetSwitchBlock(""),
            " {Block: a_sim,  Simulated: Yes,  Shm Topic: s_2, switches: v [0]:0 }"
            " {Block: b_high,  Simulated: No,  Shm Topic: s_13_14_6, switches: p [1]:0 w [4]:0 }"
            " {Block: b_real,  Simulated: No,  Shm Topic: s_4_5, switches: x [0]:1 y [1]:0 z [2]:1 }"
            " {Block: tel_guiding,  Simulated: No,  Shm Topic: s_7_8_9, switches: a [0]:0 b [2]:0 }"
            " {Block: tt_err_tel,  Simulated: No,  Shm Topic: s_1, switches: camera [0]:0 }");
  EXPECT_EQ(rig.servers.SwitchCommands(kBlockServer).back().read, 1) << "the listing read the block again";
  EXPECT_EQ(v.GetSwitchBlock("tt_err_tel"), " {Block: tt_err_tel,  Simulated: No,  Shm Topic: s_1, switches: camera [0]:0 }");
  EXPECT_EQ(v.GetSwitchBlock("nope"), "Switch block not found: nope");

  struct Case {
    const char* name;
    std::string block;
    std::vector<std::uint32_t> values;
    ServerMode mode;
    std::string reply;
    bool sent;
    std::string shown;  // the block's switches in the database afterwards
  };
  const Case cases[] = {
      {"seven values: the first three count", "b_real", {4, 5, 6, 7, 8, 9, 10}, ServerMode::kAnswer, "OK", true,
       "x: [0]=4, y: [1]=5, z: [2]=6"},
      {"too few values: refused before anything is sent", "b_real", {1, 1}, ServerMode::kAnswer,
       "Error setting switch block, not enough values: 2 provided, 3 expected.", false, "x: [0]=4, y: [1]=5, z: [2]=6"},
      {"the server reports other values", "b_real", {0, 1, 1}, ServerMode::kReportOther,
       "Error setting switch block, requested value not set", true, "x: [0]=1, y: [1]=2, z: [2]=2"},
      {"no reply", "b_real", {0, 0, 0}, ServerMode::kSilent,
       "System setup, error setting SHM switch to default: b_real error: Error waiting for/reading reply", true,
       "x: [0]=1, y: [1]=2, z: [2]=2"},
      {"unknown block", "nope", {1}, ServerMode::kAnswer, "Switch not found: nope", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.servers.SetSwitchMode(kBlockServer, c.mode);
    const auto sentBefore = rig.servers.SwitchCommands(kBlockServer).size();
    EXPECT_EQ(v.SetSwitchBlock(rig.Block(c.block, c.values)), c.reply);
    const auto sent = rig.servers.SwitchCommands(kBlockServer);
    EXPECT_EQ(sent.size(), sentBefore + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(sent.back().num_values, 3u);
      EXPECT_EQ(Values(sent.back(), 3), std::vector<std::uint32_t>(c.values.begin(), c.values.begin() + 3));
    }
    if (!c.shown.empty()) {
      EXPECT_EQ(rig.Point("switch_blocks/b_real/switches"), c.shown);
    }
  }
  rig.servers.SetSwitchMode(kBlockServer, ServerMode::kAnswer);

  // A simulated block takes the values without a server.
  EXPECT_EQ(v.SetSwitchBlock(rig.Block("a_sim", {3})), "OK");
  EXPECT_EQ(v.GetSwitchBlock("a_sim"), " {Block: a_sim,  Simulated: Yes,  Shm Topic: s_2, switches: v [0]:3 }");

  const auto received = rig.sup->CommandsReceived();
  EXPECT_EQ(std::count(received.begin(), received.end(), "SetSwitchBlock: b_real values: 1, 0, 1"), 1);
  EXPECT_EQ(std::count(received.begin(), received.end(), "SetSwitchBlock: b_real values: 4, 5, 6, 7, 8, 9, 10"), 1);
}

// GetSwitchBlock reads the block's server again and publishes what it holds: a client that sends it
// and leaves before its turn has it carried out all the same, as a command, not dropped as a query
// whose reply was its one effect. The loop is kept busy by an operator's SetSwitchBlock whose server
// does not answer (the loop waits out the read's 5 s); meanwhile a client sends GetSwitchBlock of
// b_real, whose server reports other values than the block holds, and closes.
TEST(VornsupShmCommands, AGetSwitchBlockOfAClientThatLeftReadsAndPublishesTheBlock) {
  Rig rig(SharedMemoryLines(1));
  rig.Start();
  ASSERT_EQ(rig.Point("switch_blocks/b_real/switches"), "x: [0]=0, y: [1]=0, z: [2]=0");
  rig.servers.SetSwitchMode(kTtServer, ServerMode::kSilent);
  rig.servers.SetSwitchMode(kBlockServer, ServerMode::kReportOther);
  const auto ttBefore = rig.servers.SwitchCommands(kTtServer).size();
  const auto blockBefore = rig.servers.SwitchCommands(kBlockServer).size();
  vorn::common::LogCapture log;
  std::atomic<bool> busyDone{false};
  std::string busyReply;
  std::thread busy([&] {
    busyReply = rig.vorn->SetSwitchBlock(rig.Block("tt_err_tel", {1}));
    busyDone = true;
  });
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return rig.servers.SwitchCommands(kTtServer).size() > ttBefore; }, 5s))
      << "the operator's SetSwitchBlock did not reach its server";
  auto& server = rig.sup->app.GetReplier()->GetServer();
  const auto connections = server.ConnectionCount();
  {
    vorn::testing::ZmtpPeer leaving(juv::wyv::rr::ParseEndpoint(rig.sup->endpoint).port);
    ASSERT_TRUE(leaving.SendRaw(vorn::testing::ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(
        1, juv::wyv::rr::ParseEndpoint(rig.sup->endpoint).path + "VornCmds", "GetSwitchBlock",
        nlohmann::json::array({"b_real"})))));
  }
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return server.ConnectionCount() == connections; }, 2s))
      << "the client's close was not seen";
  EXPECT_FALSE(busyDone) << "the loop came to the client's turn before it had left";
  busy.join();
  EXPECT_EQ(busyReply, "System setup, error setting SHM switch to default: tt_err_tel error: Error waiting for/reading reply");
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return rig.servers.SwitchCommands(kBlockServer).size() > blockBefore; }, 5s))
      << "the GetSwitchBlock of the client that left was not carried out";
  EXPECT_EQ(rig.servers.SwitchCommands(kBlockServer).back().read, 1);
  EXPECT_TRUE(vorn::testing::WaitFor(
      [&] { return rig.Point("switch_blocks/b_real/switches") == "x: [0]=1, y: [1]=1, z: [2]=1"; }, 5s))
      << "the values the server reported were not published: " << rig.Point("switch_blocks/b_real/switches");
  EXPECT_FALSE(log.Contains(log4cplus::INFO_LOG_LEVEL, "Request VornEvents.GetSwitchBlock of a client that left"))
      << log.Dump();
  rig.servers.SetSwitchMode(kBlockServer, ServerMode::kAnswer);
}

// A block whose switches leave positions free (b_high: "p" at 1, "w" at 4): values are positional,
// so it needs five; the write carries every position up to the highest switch, and the server's
// report is judged at the switches' own positions. Once a write of two values (the number of
// switches) left "w" at 0 and answered "OK"; later two values passed the count check and set "w",
// which the operator had not named, to 0.
TEST(VornsupShmCommands, ABlockWithFreePositionsIsSetAndJudgedAtItsSwitchesIndices) {
  Rig rig(SharedMemoryLines(1));
  rig.Start();
  auto& v = *rig.vorn;
  struct Case {
    const char* name;
    std::string block;
    std::vector<std::uint32_t> values;
    ServerMode mode;
    std::string reply;
    std::uint32_t count;  // values the command carried
    std::string shown;    // the block's switches in the database afterwards
  };
  const Case cases[] = {
      {"every position up to the highest switch", "b_high", {0, 5, 0, 0, 7}, ServerMode::kAnswer, "OK", 5,
       "p: [1]=5, w: [4]=7"},
      {"the switch at 4 reported otherwise", "b_high", {0, 1, 0, 0, 2}, ServerMode::kReportOtherAtTheLast,
       "Error setting switch block, requested value not set", 5, "p: [1]=1, w: [4]=3"},
      // Fewer values than positions up to the highest switch: refused, nothing sent, the block as it was.
      {"two values for two switches", "b_high", {7, 7}, ServerMode::kAnswer,
       "Error setting switch block, not enough values: 2 provided, 5 expected.", 0, "p: [1]=1, w: [4]=3"},
      {"four values", "b_high", {0, 6, 0, 0}, ServerMode::kAnswer,
       "Error setting switch block, not enough values: 4 provided, 5 expected.", 0, "p: [1]=1, w: [4]=3"},
      {"one value", "b_high", {4}, ServerMode::kAnswer,
       "Error setting switch block, not enough values: 1 provided, 5 expected.", 0, "p: [1]=1, w: [4]=3"},
      {"six values: the sixth ignored", "b_high", {0, 8, 0, 0, 9, 5}, ServerMode::kAnswer, "OK", 5,
       "p: [1]=8, w: [4]=9"},
      // Position 4 is no switch of b_real: what the server reports there does not count.
      {"a free position reported otherwise", "b_real", {1, 2, 3}, ServerMode::kReportOtherAtTheLast, "OK", 3,
       "x: [0]=1, y: [1]=2, z: [2]=3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t server = c.block == "b_high" ? kHighServer : kBlockServer;
    rig.servers.SetSwitchMode(server, c.mode);
    const auto sentBefore = rig.servers.SwitchCommands(server).size();
    EXPECT_EQ(v.SetSwitchBlock(rig.Block(c.block, c.values)), c.reply);
    const auto sent = rig.servers.SwitchCommands(server);
    ASSERT_EQ(sent.size(), sentBefore + (c.count > 0 ? 1 : 0));
    if (c.count > 0) {
      EXPECT_EQ(sent.back().read, 0);
      EXPECT_EQ(sent.back().num_values, c.count);
      std::vector<std::uint32_t> want(c.values.begin(), c.values.begin() + std::min<std::size_t>(c.values.size(), c.count));
      want.resize(c.count, 0);
      EXPECT_EQ(Values(sent.back(), c.count), want);
    }
    EXPECT_EQ(rig.Point("switch_blocks/" + c.block + "/switches"), c.shown);
    rig.servers.SetSwitchMode(server, ServerMode::kAnswer);
  }
}

// A known block with a long value list (the request's limit allows some 300,000 values): the
// "Command Received" point holds the text of the log line, escaped and cut, not the whole list.
TEST(VornsupShmCommands, ALongValueListIsRecordedAsTheLogLineHasItCut) {
  Rig rig(SharedMemoryLines(1));
  rig.Start();
  const std::vector<std::uint32_t> values(100000, 1);
  vorn::common::LogCapture log;
  EXPECT_EQ(rig.vorn->SetSwitchBlock(rig.Block("b_real", values)), "OK");
  EXPECT_EQ(Values(rig.servers.SwitchCommands(kBlockServer).back(), 3), (std::vector<std::uint32_t>{1, 1, 1}));

  std::vector<std::string> lines;
  for (const auto& r : log.Records()) {
    if (r.message.rfind("SetSwitchBlock: b_real values: 1, 1, 1", 0) == 0) lines.push_back(r.message);
  }
  ASSERT_EQ(lines.size(), 1u) << log.Dump().substr(0, 4000);
  EXPECT_NE(lines[0].find("... [cut: "), std::string::npos) << lines[0].substr(0, 200);
  EXPECT_LE(lines[0].size(), 1100u);
  std::vector<std::string> recorded;
  for (const auto& command : rig.sup->CommandsReceived()) {
    if (command.rfind("SetSwitchBlock: b_real", 0) == 0) recorded.push_back(command);
  }
  ASSERT_EQ(recorded.size(), 1u);
  ASSERT_LE(recorded[0].size(), 1100u) << "the point holds " << recorded[0].size() << " bytes";
  EXPECT_EQ(recorded[0], lines[0]) << "the point differs from the log line";
}

TEST(VornsupShmCommands, TipTiltSourceAndGuidingSwitchTheirBlocksAndReportFailures) {
  Rig rig(SharedMemoryLines(1));
  rig.Start();
  auto& v = *rig.vorn;
  const auto control = rig.Control();
  ASSERT_TRUE(control);
  auto lastTt = [&] { return rig.servers.SwitchCommands(kTtServer).back(); };

  EXPECT_EQ(v.SetTelTipTiltSource(vorntypes::Camera::WFS_GP1), "OK");
  EXPECT_EQ(Values(lastTt(), 1), std::vector<std::uint32_t>{4}) << "camera 5 is position 4";
  EXPECT_EQ(control->GetTtErrTel()->GetSource(), "WFS_GP1");
  // No camera, or none of the eight: refused, nothing written to the switch.
  for (const int camera : {0, 9}) {
    SCOPED_TRACE(camera);
    const auto sent = rig.servers.SwitchCommands(kTtServer).size();
    EXPECT_EQ(v.SetTelTipTiltSource(static_cast<vorntypes::Camera>(camera)),
              fmt::format("Invalid camera: {} (cameras are 1 to 8)", camera));
    auto args = vornif::StartGuidingArgs::Create();
    args->setCamera(static_cast<vorntypes::Camera>(camera));
    EXPECT_EQ(v.StartGuiding(args), fmt::format("Invalid camera: {} (cameras are 1 to 8)", camera));
    EXPECT_EQ(rig.servers.SwitchCommands(kTtServer).size(), sent);
    EXPECT_EQ(control->GetTtErrTel()->GetSource(), "WFS_GP1");
  }

  auto start = [&](vorntypes::Camera camera) {
    auto args = vornif::StartGuidingArgs::Create();
    args->setCamera(camera);
    return v.StartGuiding(args);
  };
  EXPECT_EQ(start(vorntypes::Camera::IMG_GP2), "OK");
  EXPECT_EQ(rig.zarn.fake->Commands().back(), "SetMode 0 2") << "telescope-driven on the camera";
  EXPECT_EQ(Values(lastTt(), 1), std::vector<std::uint32_t>{1});
  auto guiding = rig.servers.SwitchCommands(kGuidingServer).back();
  EXPECT_EQ(guiding.num_values, 3u);
  EXPECT_EQ(Values(guiding, 3), (std::vector<std::uint32_t>{1, 0, 1})) << "switches at positions 0 and 2";
  EXPECT_EQ(rig.Point("switch_blocks/tel_guiding/switches"), "a: [0]=1, b: [2]=1");
  EXPECT_TRUE(control->GetTelGuiding()->GetState().active);
  EXPECT_EQ(control->GetAoCmd()->GetSource().source, "GZO");
  EXPECT_FALSE(control->GetAoCmd()->GetState().active);

  const auto calls = rig.zarn.fake->Commands().size();
  EXPECT_EQ(v.StopGuiding(), "OK");
  EXPECT_EQ(rig.zarn.fake->Commands().size(), calls) << "stopping does not set the mode";
  EXPECT_EQ(Values(lastTt(), 1), std::vector<std::uint32_t>{0}) << "stop passes camera 1";
  EXPECT_EQ(Values(rig.servers.SwitchCommands(kGuidingServer).back(), 3), (std::vector<std::uint32_t>{0, 0, 0}));
  EXPECT_FALSE(control->GetTelGuiding()->GetState().active);

  // A failed switch command is the reply, and only values the server reports reach the block.
  struct Case {
    const char* name;
    ServerMode mode;
    std::string reply;
    std::string shown;
  };
  const Case cases[] = {
      {"no reply", ServerMode::kSilent,
       "System setup, error setting SHM switch to default: tel_guiding error: Error waiting for/reading reply",
       "a: [0]=0, b: [2]=0"},
      {"other values reported", ServerMode::kReportOther, "Error setting switch block, requested value not set",
       "a: [0]=2, b: [2]=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.servers.SetSwitchMode(kGuidingServer, c.mode);
    EXPECT_EQ(start(vorntypes::Camera::IMG_GP1), c.reply);
    EXPECT_EQ(rig.Point("switch_blocks/tel_guiding/switches"), c.shown);
    EXPECT_FALSE(control->GetTelGuiding()->GetState().active) << "guiding is not shown as started";
  }
  rig.servers.SetSwitchMode(kGuidingServer, ServerMode::kAnswer);

  // The service refuses the mode: its text, and no switch is touched.
  rig.zarn.fake->SetReply("SetMode", "Error: mode refused");
  const auto ttSent = rig.servers.SwitchCommands(kTtServer).size();
  EXPECT_EQ(start(vorntypes::Camera::IMG_GP1), "Error: mode refused");
  EXPECT_EQ(rig.servers.SwitchCommands(kTtServer).size(), ttSent);

  const auto received = rig.sup->CommandsReceived();
  EXPECT_EQ(std::count(received.begin(), received.end(), "Start Guiding, on camera IMG_GP2, forced=0"), 1);
  EXPECT_EQ(std::count(received.begin(), received.end(), "Stop Guiding"), 1);
}

// A "tel_guiding" switch at position 4: guiding sends every position up to it (five values, more
// than the three it sends otherwise), so that the switch is set and the server's report confirms it.
// Once three values went, the switch stayed 0 and every StartGuiding failed.
TEST(VornsupShmCommands, GuidingSetsASwitchAtTheLastPosition) {
  Rig rig(SharedMemoryLines(1), false,
          Blocks("{switch: a, index: 1, default_value: 0}, {switch: b, index: 4, default_value: 0}"));
  rig.Start();
  auto& v = *rig.vorn;
  auto args = vornif::StartGuidingArgs::Create();
  args->setCamera(vorntypes::Camera::IMG_GP1);
  EXPECT_EQ(v.StartGuiding(args), "OK");
  auto guiding = rig.servers.SwitchCommands(kGuidingServer).back();
  EXPECT_EQ(guiding.num_values, 5u);
  EXPECT_EQ(Values(guiding, 5), (std::vector<std::uint32_t>{0, 1, 0, 0, 1}));
  EXPECT_EQ(rig.Point("switch_blocks/tel_guiding/switches"), "a: [1]=1, b: [4]=1");
  EXPECT_TRUE(rig.Control()->GetTelGuiding()->GetState().active);

  EXPECT_EQ(v.StopGuiding(), "OK");
  guiding = rig.servers.SwitchCommands(kGuidingServer).back();
  EXPECT_EQ(guiding.num_values, 5u);
  EXPECT_EQ(Values(guiding, 5), (std::vector<std::uint32_t>{0, 0, 0, 0, 0}));
  EXPECT_EQ(rig.Point("switch_blocks/tel_guiding/switches"), "a: [1]=0, b: [4]=0");
  EXPECT_FALSE(rig.Control()->GetTelGuiding()->GetState().active);
}

TEST(VornsupShmCommands, HandoverAndCenteringPassTheServiceRepliesThrough) {
  Rig rig(SharedMemoryLines(1));
  rig.Start();
  auto& v = *rig.vorn;
  const auto control = rig.Control();
  ASSERT_TRUE(control);
  auto mode = [](int ctrl, int camera) {
    auto m = vorntypes::VornMode::Create();
    m->setCtrlMode(static_cast<vorntypes::CtrlMode>(ctrl));
    m->setCamera(static_cast<vorntypes::Camera>(camera));
    return m;
  };
  EXPECT_EQ(v.Handover(mode(2, 1)), "OK");
  EXPECT_EQ(rig.zarn.fake->Commands().back(), "SetMode 2 1");
  auto received = rig.sup->CommandsReceived();
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received[received.size() - 3], "Handover");
  EXPECT_TRUE(std::regex_match(received[received.size() - 2],
                               std::regex(R"(Handover commenced at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} UTC, duration: \d+ us)")))
      << received[received.size() - 2];
  EXPECT_EQ(received.back(), "Handover: INS_DRIVEN_CASCADE");

  rig.zarn.fake->SetReply("SetMode", "Error: no such mode");
  EXPECT_EQ(v.Handover(mode(9, 1)), "Error: no such mode") << "the mode is passed on unchecked";
  received = rig.sup->CommandsReceived();
  EXPECT_EQ(received.back(), "Handover: Unknown");
  // The record of its time says that it failed, and why.
  EXPECT_TRUE(std::regex_match(
      received[received.size() - 2],
      std::regex(R"(Handover commenced at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} UTC failed after \d+ us: Error: no such mode)")))
      << received[received.size() - 2];
  for (const auto& object : {control->GetTelGuiding(), std::shared_ptr<vorn::app::TelFunction>(control->GetAoCmd())}) {
    EXPECT_EQ(object->GetState().status, "NOT OK") << object->GetName();
    EXPECT_EQ(object->GetState().message, "Error: no such mode") << object->GetName();
  }

  // The service's answer to a centering change is the reply, also when it refuses.
  EXPECT_EQ(v.EnableGPCentering(), "OK");
  rig.zarn.fake->SetReply("EnableGPCentering", "Error: centering refused");
  EXPECT_EQ(v.EnableGPCentering(), "Error: centering refused");
  EXPECT_EQ(v.DisableGPCentering(), "OK");
  rig.zarn.fake->SetZarnError("DisableGPCentering");
  EXPECT_EQ(v.DisableGPCentering(), "Error: refused: DisableGPCentering");
  received = rig.sup->CommandsReceived();
  EXPECT_EQ(std::count(received.begin(), received.end(), "EnableGPCentering"), 2);

  // A service that does not answer a command in time: the reply names the time-out, and nothing else
  // changes: the chart stays Operational (one late answer is no end of the service: its watch, which
  // the service still answers, judges that).
  const std::string late = "No reply from " + rig.zarn.endpoint + "ZarnCmds to ";
  struct Case {
    const char* silent;
    std::function<std::string()> command;
    std::string reply;
  };
  const Case cases[] = {
      {"SetMode", [&] { return v.Handover(mode(0, 1)); },
       "Error calling Handover in ZARN " + late + "SetMode within 5000 ms"},
      {"EnableGPCentering", [&] { return v.EnableGPCentering(); },
       "Error calling Enable/DisableGPCentering in ZARN " + late + "EnableGPCentering within 5000 ms"},
      {"DisableGPCentering", [&] { return v.DisableGPCentering(); },
       "Error calling Enable/DisableGPCentering in ZARN " + late + "DisableGPCentering within 5000 ms"},
      {"SetMode",
       [&] {
         auto args = vornif::StartGuidingArgs::Create();
         args->setCamera(vorntypes::Camera::IMG_GP1);
         args->setForced(true);
         return v.StartGuiding(args);
       },
       "Error: " + late + "SetMode within 5000 ms"},
  };
  rig.zarn.fake->SetZarnError("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    rig.zarn.fake->SetSilent(c.silent);
    EXPECT_EQ(c.command(), c.reply);
    rig.sup->Drain();
    // The state, before any note of the watch (the stand-in writes no record of a loop: after 5 s
    // the watch notes that it sees no progress of one).
    const std::string status = rig.std->GetStatus();
    EXPECT_EQ(status.substr(0, status.find(';')), "Operational") << "a late answer took the chart out of Operational";
  }
  rig.zarn.fake->SetSilent("");
  EXPECT_EQ(v.GetCOpt(), "GetCOpt reply") << "the service client is still held";
  EXPECT_EQ(control->GetAoCmd()->GetState().message, cases[0].reply) << "the failed Handover's reply";
}

TEST(VornsupShmCommands, WithSimulatedGuidingAHandoverToTheInstrumentHoldsGuidingUntilForced) {
  Rig rig(SharedMemoryLines(1, {{"tel_guiding", 0}}));
  rig.Start();
  auto& v = *rig.vorn;
  const auto control = rig.Control();
  ASSERT_TRUE(control);
  auto mode = vorntypes::VornMode::Create();
  mode->setCtrlMode(vorntypes::CtrlMode::INS_DRIVEN_SEQUENTIAL);
  EXPECT_EQ(v.Handover(mode), "OK");
  EXPECT_EQ(control->GetAoCmd()->GetSource().source, "INS");
  EXPECT_TRUE(control->GetAoCmd()->GetState().active);
  EXPECT_FALSE(control->GetTelGuiding()->GetState().active);

  auto start = [&](bool forced) {
    auto args = vornif::StartGuidingArgs::Create();
    args->setCamera(vorntypes::Camera::IMG_GP3);
    args->setForced(forced);
    return v.StartGuiding(args);
  };
  const auto guidingSent = rig.servers.SwitchCommands(kGuidingServer).size();
  EXPECT_EQ(start(false), "Cannot start guiding, AO Control is INS");
  EXPECT_EQ(v.StopGuiding(), "Cannot stop guiding, AO Control is INS");
  EXPECT_EQ(start(true), "OK");
  EXPECT_EQ(control->GetAoCmd()->GetSource().source, "GZO");
  EXPECT_TRUE(control->GetTelGuiding()->GetState().active);
  EXPECT_EQ(rig.servers.SwitchCommands(kGuidingServer).size(), guidingSent) << "simulated guiding sends no switch";
  EXPECT_EQ(Values(rig.servers.SwitchCommands(kTtServer).back(), 1), std::vector<std::uint32_t>{2});
  EXPECT_EQ(rig.std->Stop(), "OK") << "Stop stops guiding";
  EXPECT_FALSE(control->GetTelGuiding()->GetState().active);
}

// A name that tries to forge a log record, padded to half a MiB: each command writes one line, with
// the name escaped and cut, and an unknown block's name is stored nowhere. A reply that names it
// shows it as GetConfig's reply shows a refused key: escaped and cut at 64 bytes.
TEST(VornsupShmCommands, OperatorNamesReachTheLogEscapedAndCutAndAnUnknownBlockStoresNothing) {
  Rig rig(SharedMemoryLines(1));
  rig.Start();
  auto& v = *rig.vorn;
  const std::string forged = "x\n2030-01-01T00:00:00.000+0000, ERROR, vornsup, FORGED" + std::string(512 * 1024, 'A');
  const std::string escaped = "x\\n2030-01-01T00:00:00.000+0000, ERROR, vornsup, FORGED";
  // The first 64 bytes of the escaped name, and the count of the name's bytes left out.
  const std::string shown =
      fmt::format("{}{}... [cut: {} more bytes]", escaped, std::string(64 - escaped.size(), 'A'), forged.size() - 63);
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string reply;
  };
  const Case cases[] = {
      {"GetSwitchBlock", [&] { return v.GetSwitchBlock(forged); }, "Switch block not found: " + shown},
      {"SetSwitchBlock", [&] { return v.SetSwitchBlock(rig.Block(forged, {1})); }, "Switch not found: " + shown},
      {"EnableCoProcessingTask", [&] { return v.EnableCoProcessingTask(forged); }, "Error - not implemented"},
      {"DisableCoProcessingTask", [&] { return v.DisableCoProcessingTask(forged); }, "Error - not implemented"},
      {"ResetCoProcessingTask", [&] { return v.ResetCoProcessingTask(forged); }, "Task not found: " + shown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::common::LogCapture log;
    EXPECT_EQ(c.call(), c.reply);
    std::vector<std::string> lines;
    for (const auto& r : log.Records()) {
      if (r.message.find("FORGED") != std::string::npos) lines.push_back(r.message);
    }
    ASSERT_EQ(lines.size(), 1u) << log.Dump().substr(0, 4000);
    EXPECT_NE(lines[0].find(escaped), std::string::npos) << lines[0].substr(0, 200);
    EXPECT_EQ(lines[0].find('\n'), std::string::npos) << "a second record begins in the line";
    EXPECT_NE(lines[0].find("... [cut: "), std::string::npos) << "not cut";
    EXPECT_LE(lines[0].size(), 1200u);
  }
  for (const auto& command : rig.sup->CommandsReceived()) {
    EXPECT_EQ(command.find("FORGED"), std::string::npos) << "an unknown block's name was stored";
  }
}

TEST(VornsupShmCommands, UnimplementedFunctionsAnswerSoAndMarkOnlyTheirTask) {
  Rig rig(SharedMemoryLines(1) + "  log_level: TRACE\n");
  rig.Start();
  auto& v = *rig.vorn;
  auto apply = [](const std::string& task, bool reset) {
    auto a = vornif::ApplyParamsArgs::Create();
    a->setTask(task);
    a->setReset(reset);
    return a;
  };
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string reply;
  };
  const Case cases[] = {
      {"EnableM1Offload", [&] { return v.EnableM1Offload(); }, "Not implemented"},
      {"DisableM1Offload", [&] { return v.DisableM1Offload(); }, "Not implemented"},
      {"EnableCoProcessingTask", [&] { return v.EnableCoProcessingTask("t1"); }, "Error - not implemented"},
      {"DisableCoProcessingTask", [&] { return v.DisableCoProcessingTask("other"); }, "Error - not implemented"},
      {"ResetCoProcessingTask", [&] { return v.ResetCoProcessingTask("t1"); }, "Error - not implemented"},
      {"ResetCoProcessingTask unknown", [&] { return v.ResetCoProcessingTask("t9"); }, "Task not found: t9"},
      {"ApplyParamsToCoProcessingTask", [&] { return v.ApplyParamsToCoProcessingTask(apply("t1", true)); },
       "Error - not implemented"},
      {"ApplyParamsToCoProcessingTask unknown", [&] { return v.ApplyParamsToCoProcessingTask(apply("t9", false)); },
       "Task not found: t9"},
      {"InjectDisturbance", [&] { return v.InjectDisturbance(vornif::InjectDisturbanceArgs::Create()); },
       "Error - not implemented"},
      {"StopDisturbanceInjection", [&] { return v.StopDisturbanceInjection(1.0); }, "Error - not implemented"},
      {"RecordTelemetry", [&] { return v.RecordTelemetry(vornif::RecordTelemArgs::Create()); },
       "Error - not implemented"},
      {"StopTelemetryRecording", [&] { return v.StopTelemetryRecording(1.0); }, "Error - not implemented"},
  };
  vorn::common::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.reply);
  }
  // Each action's entry record names the action (its body is a lambda, whose own name is
  // "operator()").
  for (const auto& c : cases) {
    const std::string action = std::string(c.name).substr(0, std::string(c.name).find(' '));
    if (action.find("M1Offload") != std::string::npos) continue;
    const std::regex entry("actionsTasks\\.cpp " + action + " [0-9]+");
    const auto records = log.Records();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(),
                            [&](const auto& r) {
                              return r.level == log4cplus::TRACE_LOG_LEVEL && std::regex_match(r.message, entry);
                            }))
        << action << "\n" << log.Dump();
  }
  EXPECT_FALSE(log.Contains(log4cplus::TRACE_LOG_LEVEL, "operator()")) << log.Dump();
  EXPECT_EQ(rig.Point("tasks/t1/status"), "OK");
  EXPECT_EQ(rig.Point("tasks/t1/message"), "params applied and reset");
  const auto received = rig.sup->CommandsReceived();
  EXPECT_EQ(std::count(received.begin(), received.end(), "EnableM1Offload"), 1);
  EXPECT_EQ(std::count(received.begin(), received.end(), "DisableM1Offload"), 1);
}

}  // namespace

}  // namespace
}  // namespace vorn_shmCommands_test
