// The built zarn as a child process: its services and life cycle through the shipped chart, the
// publisher's shared-memory topics, heartbeat and telegraf forwarding, start-up failures, and the
// end by signal with the removal of what it made in /dev/shm.
#include "zarnTestSupport.hpp"

#include "redisServer.hpp"

#include "vorn/testing/thrownText.hpp"

#include "shmif/shmBoost.hpp"
#include "shmif/shmRt.hpp"
#include "shmif/vornTelemetry.hpp"
#include "telegraf/telemSender.hpp"
#include "wyv/dds/ddsWyv.hpp"

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <yaml-cpp/yaml.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace vorn_program_test {
namespace {

namespace {

using namespace zarntest;
using vorn::common::shmif::ShmIf;
using vorn::testing::WaitFor;

class ZarnProgram : public ZarnFixture {};

// A UDP socket on 127.0.0.1 standing in for the telegraf agent, on a port above 32767.
class Agent {
 public:
  Agent() {
    for (int attempt = 0; attempt < 100 && m_port <= 32767; ++attempt) {
      if (m_socket >= 0) ::close(m_socket);
      m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      socklen_t length = sizeof(address);
      ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
      m_port = ntohs(address.sin_port);
    }
    timeval timeout{0, 100'000};
    ::setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~Agent() { ::close(m_socket); }
  int Port() const { return m_port; }
  // One datagram, or empty when none came within 100 ms.
  std::string Receive() {
    char buffer[512];
    const ssize_t n = ::recv(m_socket, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int m_socket = -1;
  int m_port = 0;
};

TEST_F(ZarnProgram, ServesItsThreeServicesAndTheLifeCycleThroughTheShippedChart) {
  const std::string config = WriteConfig("  log_level: INFO\n");
  auto program = Start(config);
  ASSERT_TRUE(WaitServing(*program)) << "zarn did not serve within 10 s:\n" << program->Out() << program->Err();
  auto std = Std();
  auto zarn = Zarn();
  auto app = App();
  struct Step {
    std::function<std::string()> call;
    std::string reply;
  };
  const Step steps[] = {
      {[&] { return std->GetStatus(); }, "On;NotOperational;NotReady"},
      {[&] { return std->Enable(); }, "Request rejected in state NotReady"},
      {[&] { return std->Disable(); }, "Request rejected in state NotReady"},
      {[&] { return zarn->GetControlMode(); }, "TEL_DRIVEN"},
      {[&] { return std->Init(); }, "OK"},
      {[&] { return std->GetStatus(); }, "On;NotOperational;Ready"},
      {[&] { return std->Disable(); }, "Request rejected in state Ready"},
      {[&] { return std->Enable(); }, "OK"},
      {[&] { return std->GetStatus(); }, "On;Operational"},
      {[&] { return std->Enable(); }, "Request rejected in state Operational"},
      {[&] { return app->LoadConfig(); }, "Request rejected in state Operational"},
      {[&] { return std->Disable(); }, "OK"},
      {[&] { return std->Enable(); }, "OK"},
      {[&] { return std->Stop(); }, "OK"},
      {[&] { return std->GetStatus(); }, "On;NotOperational;Ready"},
      {[&] { return app->LoadConfig(); }, "OK"},
      {[&] { return std->Enable(); }, "OK"},
      {[&] { return std->Init(); }, "OK"},
      {[&] { return std->Enable(); }, "OK"},
      {[&] { return std->Exit(); }, "OK"},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {}", i++));
    EXPECT_EQ(s.call(), s.reply);
  }
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// The read-write anonymous mappings of a process of at least `least` bytes, as "<start> <size>".
[[maybe_unused]] std::vector<std::string> LargeAnonymousMappings(pid_t pid, std::size_t least) {
  std::vector<std::string> found;
  std::ifstream maps(fmt::format("/proc/{}/maps", pid));
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode >> name;
    const auto dash = range.find('-');
    const std::size_t size = std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16);
    if (name.empty() && perms.rfind("rw", 0) == 0 && size >= least) found.push_back(fmt::format("{} {}", range, size));
  }
  return found;
}

// The value of a variable in a process's environment as it was executed ("" when it has none).
std::string EnvironmentValue(pid_t pid, const std::string& name) {
  std::ifstream environ(fmt::format("/proc/{}/environ", pid));
  for (std::string entry; std::getline(environ, entry, '\0');) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return "";
}

// OpenBLAS sizes its pool of server threads, one per CPU, from OPENBLAS_NUM_THREADS as it loads,
// before any code of the program runs; each thread may map a work buffer of 128 MiB, which under
// locked memory stands in the process before any product. zarn, started with the variable at 4,
// starts itself again with it at 1, under its own name, and keeps exactly the one work buffer
// that the library's set-up makes on purpose (so that no unit's first product maps one).
TEST_F(ZarnProgram, RunsOpenBlasWithoutItsIdleThreadPoolAndItsBuffers) {
  const std::string config = WriteConfig("  log_level: WARN\n");
  auto program = Start(config, {}, {}, {"OPENBLAS_NUM_THREADS=4"});
  ASSERT_TRUE(WaitServing(*program)) << "zarn did not serve within 10 s:\n" << program->Out() << program->Err();
  EXPECT_EQ(Std()->Init(), "OK");
  EXPECT_EQ(EnvironmentValue(program->Pid(), "OPENBLAS_NUM_THREADS"), "1")
      << "zarn did not start itself again with OpenBLAS on one thread";
  std::ifstream comm(fmt::format("/proc/{}/comm", program->Pid()));
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "zarn") << "started again, the program keeps its name";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime reserves anonymous mappings of its own in every process (its shadow, from
  // 81 MiB to terabytes), which cannot be told from OpenBLAS's buffers by their size: the buffers
  // are counted in the optimised build, where CI runs this test too.
#else
  const auto large = LargeAnonymousMappings(program->Pid(), std::size_t{64} << 20);
  EXPECT_EQ(large.size(), 1u) << "anonymous mappings of 64 MiB or more (the set-up's work buffer alone expected): "
                              << fmt::format("{}", fmt::join(large, ", "));
#endif
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

TEST_F(ZarnProgram, GetConfigShowsTheDefaultsOfEveryKeyTheFileLeavesOut) {
  const std::string config = WriteConfig("  log_level: WARN\n");
  auto program = Start(config);
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  const YAML::Node cfg = YAML::Load(Zarn()->GetConfig())["cfg"];
  struct Key {
    const char* leaf;
    std::string value;
  };
  const Key keys[] = {{"version", ZARN_EXPECTED_VERSION},
                      {"modname", "zarn"},
                      {"procname", "zarn"},
                      {"filename", config},
                      {"log_level", "WARN"},
                      {"log_properties", "config/zarn/log.properties"},
                      {"sm_scxml", "config/zarn/sm.xml"},
                      {"sm_scxml_append", ""},
                      {"req_endpoint", endpoint},
                      {"pesk_uri_prefix", "pyk.pesk:///juv/cs/vorn/zarn"},
                      {"pesk_conn_timeout", "1"},
                      {"pesk_async_period", "1000"},
                      {"trs_health_enabled", "false"},
                      {"shm_prefix", ""}};
  for (const auto& key : keys) {
    SCOPED_TRACE(key.leaf);
    ASSERT_TRUE(cfg[key.leaf]) << "missing";
    EXPECT_EQ(cfg[key.leaf].as<std::string>(), key.value);
  }
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0);
}

// A configuration whose text would pass the request/reply server's bound of 1 MiB: GetConfig gives
// up building it there and answers the error the server would have sent in its place (an error of
// the server's kind, which the client raises as RemoteException), and the program serves on.
TEST_F(ZarnProgram, GetConfigOfAConfigurationPastTheReplyBoundIsAnsweredWithTheError) {
  // A key of the program's (a key it does not know is refused at the start) whose value it only shows.
  auto program = Start(WriteConfig("  version: " + std::string(std::size_t{1} << 20, 'n') + "\n"));
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::rr::RemoteException>([&] { Zarn()->GetConfig(); }),
            "reply of more than 1048576 bytes exceeds the bound of 1048576 (the whole configuration)");
  EXPECT_NE(Std()->GetStatus(), "");
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// An online database whose address carries a password: GetConfig answers the address masked, the
// log (at DEBUG) holds no password, and the address is used as given (the heartbeat reaches the
// server that asks for the password).
TEST_F(ZarnProgram, GetConfigAndTheLogShowTheDatabasePasswordMasked) {
  vorn::testing::RedisServer redis(/*durable=*/false, "S3cr3t");
  const std::string address = fmt::format("redis://:S3cr3t@127.0.0.1:{}/0", redis.Port());
  const std::string shown = fmt::format("redis://:***@127.0.0.1:{}/0", redis.Port());
  auto program = Start(WriteConfig("  log_level: DEBUG\n"), {"-s", "cfg/pesk_db=" + address});
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  const std::string reply = Zarn()->GetConfig();
  EXPECT_EQ(YAML::Load(reply)["cfg"]["pesk_db"].as<std::string>(), shown) << reply;
  EXPECT_EQ(YAML::Load(reply)["cfg"]["log_level"].as<std::string>(), "DEBUG") << reply;
  EXPECT_EQ(reply.find("S3cr3t"), std::string::npos) << reply;
  const network::uri heartbeat(Point("mon/heartbeat"));
  EXPECT_TRUE(WaitFor([&] { return juv::pesk::PykPesk(address).DataPointExists(heartbeat); }, 10s))
      << "no heartbeat on the server\n" << program->Out();
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
  const std::string output = program->Out() + program->Err();
  EXPECT_NE(output.find("Online database: " + shown), std::string::npos) << output;
  EXPECT_EQ(output.find("S3cr3t"), std::string::npos) << "a password in a log line:\n" << output;
}

TEST_F(ZarnProgram, PublishesTheMonitorToSharedMemoryAndTheHeartbeatToTheOnlineDatabase) {
  const std::string config = WriteConfig("  publish_period_ms: 20\n");
  auto program = Start(config);
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  // Each single-slot segment has its user record beside it.
  const std::vector<std::string> topics{"vorn_performance", "vorn_performance.users", "vorn_state",
                                        "vorn_state.users", "vorn_telemetry_queue", "wavefront",
                                        "wavefront.users", "zarn_loop", "zarn_loop.users", "zarn_telem"};
  EXPECT_EQ(ShmEntries(), topics) << "the service's topics under its prefix";

  ShmSetup setup(prefix);
  ShmIf registry;
  vorn::common::shmif::ShmReaderRT state(registry, "vorn_state");
  vorn::common::shmif::ShmReaderRT performance(registry, "vorn_performance");
  vorn::common::shmif::ShmReaderBoost streams(registry, "zarn_telem");
  int states = 0;
  int performances = 0;
  vorn::common::shmif::VornControlState stateRecord{};
  vorn::common::shmif::VornControlTelemetry performanceRecord{};
  EXPECT_TRUE(WaitFor(
      [&] {
        states += state.TimedReceive(&stateRecord, std::chrono::microseconds(0)) ? 1 : 0;
        performances += performance.TimedReceive(&performanceRecord, std::chrono::microseconds(0)) ? 1 : 0;
        return states >= 5 && performances >= 5;
      },
      10s))
      << "a reader got " << states << " state and " << performances << " performance records in 10 s";
  EXPECT_EQ(stateRecord.control_mode, 1) << "TEL_DRIVEN";

  // One InterfaceMetric per stream state, in the monitor's order, each cycle.
  const std::uint32_t order[] = {7, 10, 8, 11, 9, 12, 5, 6, 15, 0, 2, 13, 17, 16, 1, 3, 4, 18, 19, 14};
  for (std::uint32_t id : order) {
    vorn::common::shmif::InterfaceMetric metric{};
    ASSERT_TRUE(streams.TimedReceive(&metric, 5s)) << "no record of stream " << id;
    EXPECT_EQ(static_cast<std::uint32_t>(metric.stream_id), id);
    EXPECT_EQ(metric.enabled, 1);
  }

  juv::pesk::PykPesk pesk(Db());
  const network::uri heartbeat(Point("mon/heartbeat"));
  double first = 0;
  ASSERT_TRUE(WaitFor([&] { return pesk.DataPointExists(heartbeat); }, 10s)) << "no heartbeat point";
  first = pesk.GetDataPoint<double>(heartbeat)->ReadValue().value;
  double later = first;
  EXPECT_TRUE(WaitFor(
      [&] {
        later = pesk.GetDataPoint<double>(heartbeat)->ReadValue().value;
        return later > first;
      },
      10s))
      << "the heartbeat stayed at " << first;
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out();
}

TEST_F(ZarnProgram, TheSharedMemoryPrefixNeverComesFromTheConfiguration) {
  // The file's prefix and the command line's are both ignored with a WARN: the topics stay under
  // the prefix the program was started with (the test's own here, the supervisor's empty one in a
  // deployment), where the supervisor looks for them.
  const std::string filePrefix = vorn::testing::UniquePrefix();
  const std::string linePrefix = vorn::testing::UniquePrefix();
  struct Case {
    const char* what;
    std::string cfg;
    std::vector<std::string> extra;
    std::string ignored;
  };
  const Case cases[] = {{"file", "  shm_prefix: " + filePrefix + "\n", {}, filePrefix},
                        {"command line", "", {"-s", "cfg/shm_prefix=" + linePrefix}, linePrefix}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto program = Start(WriteConfig(c.cfg + "  log_level: WARN\n"), c.extra);
    ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
    EXPECT_TRUE(WaitFor([&] { return !ShmEntries().empty(); }, 5s)) << "no topic under the program's prefix";
    EXPECT_EQ(vorn::testing::ShmEntriesUnder(c.ignored), std::vector<std::string>{})
        << "topics under the configured prefix";
    EXPECT_TRUE(program->WaitForOutput(fmt::format("cfg/shm_prefix '{}' is ignored", c.ignored), 1s))
        << program->Out();
    EXPECT_TRUE(program->WaitForOutput(fmt::format("Shared-memory prefix '{}' (a test's", prefix), 1s))
        << program->Out();
    EXPECT_EQ(Std()->Exit(), "OK");
    EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
    vorn::testing::RemoveShmUnder(c.ignored);
  }
}

TEST_F(ZarnProgram, ForwardsTheLibrarysTelegrafLinesOnlyToAnAgentWithAHostAndAPort) {
  struct Case {
    const char* what;
    bool host;
    int port;  // -2: the agent's own port, above 32767
    bool forwarded;
  };
  const Case cases[] = {{"host and a port above 32767", true, -2, true},
                        {"port 0", true, 0, false},
                        {"port -1", true, -1, false},
                        {"no host", false, -2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agent agent;
    ASSERT_GT(agent.Port(), 32767);
    std::string block = "  publish_period_ms: 20\n";
    if (c.host) block += "  telegraf_host: 127.0.0.1\n";
    block += fmt::format("  telegraf_port: {}\n", c.port == -2 ? agent.Port() : c.port);
    auto program = Start(WriteConfig(block));
    ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
    {
      ShmSetup setup(prefix);
      vorn::common::telegraf::SHMTelemSender line;
      line.Setup("rtc_performance", "zarn_test", "");
      line.RecordPoint("stream", "m4", "late_ms", 1.5);
      ASSERT_EQ(line.LinesSent(), 1u);
      if (c.forwarded) {
        std::string got;
        EXPECT_TRUE(WaitFor(
            [&] {
              got = agent.Receive();
              return !got.empty();
            },
            10s));
        EXPECT_EQ(got, "/juv/cs/vorn(zarn_test),stream=m4 late_ms=1.5\n");
      } else {
        // Several cycles pass (the state reader gets their records); the line stays in the queue.
        ShmIf registry;
        vorn::common::shmif::ShmReaderRT state(registry, "vorn_state");
        vorn::common::shmif::VornControlState record{};
        int cycles = 0;
        EXPECT_TRUE(WaitFor([&] { return (cycles += state.TimedReceive(&record, 0us) ? 1 : 0) >= 3; }, 10s));
        EXPECT_EQ(agent.Receive(), "");
        vorn::common::shmif::ShmReaderBoost queue(registry, "vorn_telemetry_queue");
        char message[256] = {};
        EXPECT_TRUE(queue.TimedReceive(message, 0us)) << "the service drained the line queue";
      }
    }
    EXPECT_EQ(Std()->Exit(), "OK");
    EXPECT_EQ(program->Wait(), 0) << program->Out();
  }
}

TEST_F(ZarnProgram, ABadConfigurationEndsStartUpWithExitCode1AndAnErrorNamingTheKeyOrFile) {
  struct Case {
    const char* what;
    std::string block;              // the file's "cfg" block
    std::vector<std::string> args;  // more options
    std::string logged;
    // The line comes once; a fault of the library's own configuration is logged by the library
    // too, for the library's other users.
    bool once = true;
  };
  const Case cases[] = {
      {"port beyond 65535", "  telegraf_host: 127.0.0.1\n  telegraf_port: 70000\n", {},
       "cfg/telegraf_port: 70000 is not a UDP port (1 to 65535, or 0 for no telemetry)"},
      {"port that is no number", "  telegraf_port: many\n", {}, "cfg/telegraf_port"},
      {"negative period", "  publish_period_ms: -1\n", {}, "cfg/publish_period_ms"},
      {"period that is a map", "  publish_period_ms: {a: 1}\n", {}, "disallowed by converter"},
      {"topic that is a sequence", "  sim_cent_err_uri: [a, b]\n", {}, "disallowed by converter"},
      {"writer period 0", "  pesk_async_period: 0\n", {},
       "cfg/pesk_async_period: 0 is not a positive number of milliseconds"},
      {"database time-out 0", "  pesk_conn_timeout: 0\n", {},
       "cfg/pesk_conn_timeout: 0 is not a positive number of seconds"},
      {"database address of no backend", "", {"-s", "cfg/pesk_db=ftp://x"},
       "cfg/pesk_db: Unknown pesk database address 'ftp://x'"},
      {"agent that is no IPv4 address", "  telegraf_host: telegraf.local\n  telegraf_port: 8094\n", {},
       "Error setting up TelemUDPDispatcher"},
      {"library unit without busy", "  m4:\n    output:\n      - {ip_dest: 127.0.0.1, udp_dest: 9, send_interval: 1 ms}\n",
       {}, "busy-waiting configuration not found", false},
      {"log level", "", {"-l", "LOUD"}, "'LOUD' is not a log level"},
      {"missing configuration file", "", {"-c", "/nonexistent/zarn.yaml"},
       "Configuration file '/nonexistent/zarn.yaml' not found"},
      {"the supervisor's configuration file", "", {"-c", ZARN_SOURCE_ROOT "/supervisor/config/vornsup/config.yaml"},
       "cfg/ps_endpoint, cfg/localsim, cfg/vorn_start_command, cfg/vorn_start_params, cfg/vorn_start_script, "
       "cfg/vorn_start_nwcfg, cfg/vorn_stop_timeout_ms, "},
      {"a misspelt key", "  publish_period: 50\n", {},
       "cfg/publish_period is not in zarn's configuration (a file of another program?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto program = Start(WriteConfig(c.block), c.args);
    EXPECT_EQ(program->Wait(), 1) << program->Out() << program->Err();
    const std::string output = program->Out() + program->Err();
    std::size_t named = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("ERROR") != std::string::npos && line.find(c.logged) != std::string::npos) ++named;
    }
    if (c.once) {
      EXPECT_EQ(named, 1u) << "ERROR lines naming '" << c.logged << "' (one is enough):\n" << output;
    } else {
      EXPECT_GE(named, 1u) << "no ERROR line naming '" << c.logged << "':\n" << output;
    }
  }
}

TEST_F(ZarnProgram, SignalsEndItWithoutAReplyStoppingTheThreadsAndRemovingWhatItMadeInSharedMemory) {
  struct Case {
    const char* what;
    int signal;
    bool operational;
  };
  const Case cases[] = {{"SIGTERM while Operational", SIGTERM, true}, {"SIGINT in NotReady", SIGINT, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto program = Start(WriteConfig(FieldStabilizationYaml(false)), {"-l", "DEBUG"});
    ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
    if (c.operational) {
      auto std = Std();
      ASSERT_EQ(std->Init(), "OK");
      ASSERT_EQ(std->Enable(), "OK");
      ASSERT_EQ(std->GetStatus(), "On;Operational");
    }
    const std::vector<std::string> made{"fs_in",           "fs_in.users",         "fs_in_telem",
                                        "fs_out",          "fs_out.users",        "fs_out_telem",
                                        "vorn_performance", "vorn_performance.users", "vorn_state",
                                        "vorn_state.users", "vorn_telemetry_queue", "wavefront",
                                        "wavefront.users", "zarn_loop", "zarn_loop.users", "zarn_telem"};
    EXPECT_EQ(ShmEntries(), made);
    program->Kill(c.signal);
    EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
    if (c.operational) {
      EXPECT_TRUE(program->WaitForOutput("Stopping all threads...", 1s)) << program->Out();
    }
    EXPECT_EQ(ShmEntries(), std::vector<std::string>{}) << "left in /dev/shm";
  }
}

// A second system's zarn beside a running one, on the same host's topics (here the test's prefix) with
// its own endpoint and database: it ends at start-up with exit code 1 and one ERROR naming the first
// (its pid, its program and the topics it is the creator of) and what to do, before it makes or
// opens anything; the first's segments, user records and its six queues stay the same files, and the
// first goes on and ends as ever, removing them.
TEST_F(ZarnProgram, ASecondZarnOnTheSameTopicsIsRefusedNamingTheFirstAndLeavesItsTopicsAlone) {
  const std::string config = WriteConfig(
      FieldStabilizationYaml(false) +
      "  hesp:\n"
      "    input:\n"
      "      - {busy: false, shm_topic: hesp_in, timeout: 1000 us, ins2hesp_path: vorn_example/ins2hesp.fits, "
      "diagnostic_mute: true}\n"
      "    output:\n"
      "      - {busy: false, shm_topic: hesp_out, timeout: 1000 us, hesp2ins_path: vorn_example/hesp2ins.fits, "
      "diagnostic_mute: true}\n");
  auto first = Start(config);
  ASSERT_TRUE(WaitServing(*first)) << first->Out() << first->Err();
  auto std = Std();
  ASSERT_EQ(std->Init(), "OK");
  ASSERT_EQ(std->Enable(), "OK");
  const auto files = [&] {
    std::vector<std::pair<std::string, ino_t>> seen;
    for (const auto& name : ShmEntries()) {
      struct stat st {};
      seen.emplace_back(name, ::stat(("/dev/shm/" + prefix + name).c_str(), &st) == 0 ? st.st_ino : 0);
    }
    return seen;
  };
  const auto before = files();
  for (const char* queue : {"fs_in_telem", "fs_out_telem", "hesp_in_telem", "hesp_out_telem", "vorn_telemetry_queue",
                            "zarn_telem"}) {
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [&](const auto& f) { return f.first == queue; }))
        << "the first zarn has no " << queue;
  }

  const std::string otherEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  auto second = Start(config, {"-s", "cfg/req_endpoint=" + otherEndpoint, "-s",
                               "cfg/pesk_db=" + (dir.Path() / "second.db").string()});
  EXPECT_EQ(second->Wait(), 1) << second->Out() << second->Err();
  const std::string refusal = fmt::format(
      "ERROR, zarn, Another service runs on this host's shared-memory topics of the prefix '{}': process {} (zarn) is "
      "the creator of fs_in, fs_out, hesp_in, hesp_out, vorn_performance and 3 more, and still runs. This zarn ends "
      "before it makes or opens any topic, so that each system's controller topics stay its own (one host runs one "
      "system): stop that one first (its supervisor's Disable, or kill {}), or run this system in namespaces of its "
      "own (docs/operating.md, \"One system to a host\")",
      prefix, first->Pid(), first->Pid());
  EXPECT_NE(second->Out().find(refusal), std::string::npos) << second->Out();
  EXPECT_EQ(files(), before) << "the second zarn changed what the first made";

  EXPECT_EQ(std->GetStatus(), "On;Operational");
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(first->Wait(), 0) << first->Out() << first->Err();
  EXPECT_EQ(ShmEntries(), std::vector<std::string>{}) << "left in /dev/shm";
}

// Launched by a supervisor, which names itself in the environment, zarn ends at once when that
// supervisor is no longer its parent (nor its parent's forebear) as it starts: the supervisor ended
// before zarn could ask for the death signal, which would never come. Nothing is made.
TEST_F(ZarnProgram, ASupervisorThatIsGoneAtItsStartEndsItAtOnce) {
  vorn::testing::ChildProcess other([] {  // a live process that did not launch zarn
    ::pause();
    return 0;
  });
  struct Case {
    const char* what;
    std::string value;
    std::string logged;
  };
  const Case cases[] = {
      {"another process", std::to_string(other.Pid()),
       fmt::format("The supervisor that launched zarn (pid {}, VORN_SUPERVISOR_PID) has ended: zarn ends (its parent "
                   "is now pid {})",
                   other.Pid(), ::getpid())},
      {"no process id", "12abc", "VORN_SUPERVISOR_PID: '12abc' is not a process id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto program = Start(WriteConfig("  log_level: INFO\n"), {}, {}, {"VORN_SUPERVISOR_PID=" + c.value});
    EXPECT_EQ(program->Wait(), 1) << program->Out() << program->Err();
    EXPECT_NE(program->Out().find("ERROR, zarn, " + c.logged), std::string::npos) << program->Out();
    EXPECT_EQ(ShmEntries(), std::vector<std::string>{}) << "made in /dev/shm";
  }
}

// zarn asks for the death signal itself: run by a start script that does not execute it in its own
// process (nothing between that script's fork and zarn's start asks for the signal), zarn, its
// supervisor being the script's parent, runs, and ends as on signal 15 when the script is killed
// by signal 9.
TEST_F(ZarnProgram, LaunchedThroughAScriptItEndsWithTheScript) {
  std::vector<std::string> args{"-c", "\"$0\" \"$@\"; exit $?", ZARN_PROGRAM};
  for (auto& arg : Arguments(WriteConfig(FieldStabilizationYaml(false)))) args.push_back(arg);
  vorn::testing::Program script("/bin/sh", args, dir.Path(), "script",
                                {TestPrefixSetting(), fmt::format("VORN_SUPERVISOR_PID={}", ::getpid())});
  ASSERT_TRUE(WaitServing(script)) << "zarn did not serve within 10 s:\n" << script.Out() << script.Err();
  const std::vector<pid_t> children = vorn::testing::ChildrenOf(script.Pid());
  ASSERT_EQ(children.size(), 1u) << "the script runs no zarn, or more";
  const pid_t zarn = children.front();
  EXPECT_NE(ShmEntries(), std::vector<std::string>{});
  script.Kill(SIGKILL);
  EXPECT_EQ(script.Wait(), -1);
  // The orphan belongs to the system's first process (or a subreaper) now, which may leave it a zombie.
  const auto gone = [&] { return vorn::testing::ProcessState(zarn).empty() || vorn::testing::ProcessState(zarn) == "Z"; };
  const bool ended = WaitFor(gone, vorn::testing::kOrphanEnd);
  EXPECT_TRUE(ended) << "zarn outlived the script by " << vorn::testing::kOrphanEnd.count() << " s";
  if (!ended) ::kill(zarn, SIGKILL);
  EXPECT_EQ(ShmEntries(), std::vector<std::string>{}) << "left in /dev/shm";
}

TEST_F(ZarnProgram, ExitNoReplyEndsItWithoutAnAnswer) {
  auto program = Start(WriteConfig("  log_level: INFO\n"));
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  EXPECT_THROW(App(500ms)->ExitNoReply(), juv::wyv::rr::TimeoutException);
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// The log line behind "ERROR - see logs" says why: a topic the middleware refuses, or a participant
// that Cyclone refuses under a CYCLONEDDS_URI whose file is not there (named, with the file's state).
TEST_F(ZarnProgram, AnEnableWhoseLibraryFailsToStartAnswersAnErrorAndTheNextDisableStopsWhatStarted) {
  ::setenv("CYCLONEDDS_URI", juv::wyv::dds::LoopbackUnicastConfig().c_str(), 1);
  const std::string missing = (dir.Path() / "nonexistent.xml").string();
  struct Case {
    const char* what;
    const char* topic;
    std::vector<std::string> env;
    std::string logged;  // after "Unable to start zarn network threads! msg:"
    std::string ending;  // of that line
  };
  const Case cases[] = {
      {"a topic the middleware refuses", "dds.ps:///not-a-topic", {}, "", ""},
      {"a participant Cyclone refuses", "dds.ps:///VORN_SIM_CENT_ERR",
       {"CYCLONEDDS_URI=file://" + missing}, "Cannot create the DDS participant '",
       "; CYCLONEDDS_URI=file://" + missing + ": no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto program = Start(WriteConfig(fmt::format("  sim_cent_err_uri: \"{}\"\n", c.topic) + FieldStabilizationYaml(true)),
                         {}, {}, c.env);
    ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
    auto std = Std();
    EXPECT_EQ(std->Init(), "OK");
    EXPECT_EQ(std->Enable(), "ERROR - see logs");
    const std::string logged = "Unable to start zarn network threads! msg:" + c.logged;
    EXPECT_TRUE(program->WaitForOutput(logged, 1s)) << program->Out();
    const std::string out = program->Out();
    const std::size_t at = out.find(logged);
    const std::string line = at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(c.ending)) << line;
    EXPECT_EQ(std->GetStatus(), "On;Operational");
    EXPECT_EQ(std->Disable(), "OK");
    EXPECT_EQ(std->Exit(), "OK");
    EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_program_test
