// The whole system on loopback for the system tests: the built supervisor vornsup as a child
// process of the test, which launches the built zarn on the example configuration
// (config/zarn/config.yaml, its ports moved to free ones) when it is Enabled; the field-stabilization
// controller as a process of its own (the bridge tests' controller, zarn/zarnlib/test/tools); the
// corvi camera, the M4 mirror and the M5 mirror as processes of their own too (tools/systemPeer.cpp,
// speaking through libraryPeers.hpp), the mirrors logging every command they receive.
//
// Both programs and the controller use the shared-memory topics under their bare names, as the
// supervisor always does: the tests hold the ctest lock "shm_bare_topics" and check that nothing of
// the registry's topics is left in /dev/shm when the system has stopped.
//
// Every wait is bounded and says what it saw when it gives up.
#pragma once

#include "bridgeTestSupport.hpp"
#include "libraryPeers.hpp"
#include "supervisorTestSupport.hpp"

#include "tools/systemPeerLog.hpp"

#include "pesk/pykPesk.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/vornTelemetry.hpp"
#include "stdif/stdCmds.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vornif/vornCmds.hpp"
#include "wyv/wyv.hpp"
#include "zarnif/zarnCmds.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef VORNSUP_PROGRAM
#error "VORNSUP_PROGRAM must name the built vornsup"
#endif
#ifndef ZARN_PROGRAM
#error "ZARN_PROGRAM must name the built zarn"
#endif
#ifndef VORN_SYSTEM_PEER
#error "VORN_SYSTEM_PEER must name the camera and mirror peer program"
#endif

namespace systemtest {

using namespace std::chrono_literals;
using vorn::common::shmif::DataStreamIdentifier;
using vorn::testing::WaitFor;

// The names of the registry's topics (bare, as the system uses them) that exist in /dev/shm now.
inline std::vector<std::string> BareTopicsInDevShm() {
  vorn::common::shmif::ShmIf::Setup("");
  const auto topics = vorn::common::shmif::ShmIf().GetTopics();
  vorn::common::shmif::ShmIf::Teardown();
  std::vector<std::string> present;
  for (const auto& topic : topics) {
    std::error_code ec;
    if (std::filesystem::exists("/dev/shm/" + topic, ec)) present.push_back(topic);
    if (std::filesystem::exists("/dev/shm/" + topic + ".users", ec)) present.push_back(topic + ".users");
  }
  return present;
}

// The online-database path of a stream's leaf: "performance/interfaces/m4/inbound/sample_count".
inline std::string StreamPoint(DataStreamIdentifier id, const std::string& leaf) {
  std::string name = vorn::common::shmif::to_string(id);
  std::replace(name.begin(), name.end(), '.', '/');
  return "performance/interfaces/" + name + "/" + leaf;
}

// A mirror peer process (M4 or M5): what it received, read from its log while it runs.
class MirrorProcess {
 public:
  // What the peer counted besides the commands: receive errors other than time-outs, and frames of a
  // command received before (repeats). clean: it ended by itself on signal 15 and said so.
  struct End {
    std::size_t errors = 0;
    std::size_t repeats = 0;
    bool clean = false;
  };

  // args: "m5 <port>" or "m4 <port> <answer port>"; the log goes into dir.
  MirrorProcess(const std::filesystem::path& dir, const std::string& name, std::vector<std::string> args)
      : m_log((dir / (name + ".log")).string()) {
    args.push_back(m_log);
    m_process = std::make_unique<vorn::testing::Program>(VORN_SYSTEM_PEER, args, dir, name);
  }
  ~MirrorProcess() { Stop(); }

  // True once its socket is bound (the library's first command must find it: one sent into a closed
  // port counts as sent).
  bool WaitReady() const {
    return WaitFor([&] { return std::filesystem::exists(m_log + ".ready"); }, 10s);
  }
  std::vector<librarytest::Command> Commands() const {
    std::ifstream f(m_log, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<librarytest::Command> commands(bytes.size() / sizeof(PeerCommand));
    for (std::size_t i = 0; i < commands.size(); ++i) {
      PeerCommand c;
      std::memcpy(&c, bytes.data() + i * sizeof(c), sizeof(c));
      commands[i] = {c.id, hirlo::Hirlo::time_point(hirlo::Hirlo::duration(c.instant)),
                     hirlo::Hirlo::time_point(hirlo::Hirlo::duration(c.arrival)), c.steps};
    }
    return commands;
  }
  std::size_t Count() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(m_log, ec);
    return ec ? 0 : size / sizeof(PeerCommand);
  }
  // Ends the peer with signal 15 (once); what it counted.
  End Stop() {
    if (m_process) {
      m_process->Kill(SIGTERM);
      const int code = m_process->Wait(10s);
      if (code == -1) m_process->Kill(SIGKILL);
      std::ifstream in(m_log + ".errors");
      m_end.clean = code == 0 && static_cast<bool>(in >> m_end.errors >> m_end.repeats);
      m_process.reset();
    }
    return m_end;
  }

 private:
  std::string m_log;
  std::unique_ptr<vorn::testing::Program> m_process;
  End m_end;
};

struct Settings {
  std::uint32_t publishPeriodMs = 100;  // zarn's publisher: monitor records, telegraf lines
  int telegrafPort = 0;                 // 0: zarn sends no telegraf line
  std::string zarnFileShmPrefix = "";   // "shm_prefix" in zarn's file (which zarn must not take)
  std::string database = "";            // the online database of both programs; "": a file of each
  // >= 0: vornsup's standard output and error (and so zarn's) go into this descriptor, a pipe the
  // test reads into the file "vornsup<n>.out" of Dir() itself; -1: into files.
  int output = -1;
};

class System {
 public:
  explicit System(Settings settings = {})
      : m_output(settings.output),
        m_controllerDir(m_dir.Path().string()),
        m_endpoint(fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort())),
        m_zarnEndpoint(fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort())),
        m_psEndpoint("dds.ps:///" + vorn::testing::UniquePrefix()),
        m_database(settings.database),
        m_before(BareTopicsInDevShm()) {
    // Both programs find their deployment files and the example's FITS data under CFGPATH; the
    // child processes inherit it and the loopback DDS configuration.
    ::setenv("CFGPATH", VORNSUP_CONFIG_ROOT ":" VORN_SOURCE_ROOT ":" VORN_EXAMPLE_DATA_DIR, 1);
    vornsup_test::UseLoopbackDds();
    juv::wyv::loadWyvForUri(m_endpoint, {});
    juv::wyv::loadWyvForUri(m_psEndpoint, {});

    auto cfg = m_example.Cfg();
    cfg["req_endpoint"] = m_zarnEndpoint;
    cfg["publish_period_ms"] = settings.publishPeriodMs;
    cfg["pesk_db"] = ZarnDb();
    cfg["shm_prefix"] = settings.zarnFileShmPrefix;
    if (settings.telegrafPort > 0) {
      cfg["telegraf_host"] = "127.0.0.1";
      cfg["telegraf_port"] = settings.telegrafPort;
    }
    // A stall of the loaded host (two cores, the sanitizers) must not make an output refuse a
    // command whose instant has passed: these tests check that nothing sent goes missing.
    m_example.SetSendTimeBounds("1000 ms");
    std::ofstream(ZarnConfig()) << m_example.Text();

    m_nwPerf = vornsup_test::Subscribe<vornif::VornNetworkPerformanceTel>(m_psEndpoint, "VORN_NW_PERF");
    StartController();
    m_m5 = std::make_unique<MirrorProcess>(m_dir.Path(), "m5",
                                           std::vector<std::string>{"m5", std::to_string(m_example.Port(32302))});
    m_m4 = std::make_unique<MirrorProcess>(
        m_dir.Path(), "m4",
        std::vector<std::string>{"m4", std::to_string(m_example.Port(32301)), std::to_string(m_example.Port(32101))});
    if (!m_m5->WaitReady() || !m_m4->WaitReady()) ADD_FAILURE() << "the mirror peers did not start within 10 s";
  }

  // A supervisor still running gets signal 15 (and stops zarn); the peers stop; what this run left
  // under the bare names goes.
  ~System() {
    if (m_supervisor && m_supervisor->Wait(0ms) == -1) {
      m_supervisor->Kill(SIGTERM);
      if (m_supervisor->Wait(30s) == -1) m_supervisor->Kill(SIGKILL);
    }
    if (m_controller) m_controller->Stop();
    m_m4.reset();  // signal 15 to the mirror peers
    m_m5.reset();
    for (const auto& topic : TopicsLeft()) {
      std::error_code ec;
      std::filesystem::remove("/dev/shm/" + topic, ec);
    }
  }

  // The registry's topics in /dev/shm under their bare names that were not there before this system
  // was made (a run before it that failed may have left some).
  std::vector<std::string> TopicsLeft() const {
    std::vector<std::string> left;
    for (const auto& topic : BareTopicsInDevShm()) {
      if (std::find(m_before.begin(), m_before.end(), topic) == m_before.end()) left.push_back(topic);
    }
    return left;
  }

  // Starts vornsup with the shipped configuration: the test's endpoints and databases, zarn on the
  // test's configuration file as its start command. False (with its output) when it does not serve
  // within 10 s.
  ::testing::AssertionResult StartSupervisor() {
    m_supervisor = LaunchSupervisor(m_endpoint, SupervisorDb(), fmt::format("vornsup{}", ++m_runs));
    if (!vornsup_test::WaitServing(m_endpoint, *m_supervisor)) {
      return ::testing::AssertionFailure() << "vornsup did not serve within 10 s:\n" << Output();
    }
    return ::testing::AssertionSuccess();
  }

  // Another vornsup beside this system's, on an endpoint and database of its own but with the same
  // start command and service endpoint (a second supervisor started by mistake); null (and a test
  // failure) when it does not serve within 10 s.
  std::unique_ptr<vorn::testing::Program> StartOtherSupervisor(const std::string& endpoint, const std::string& name) {
    auto program = LaunchSupervisor(endpoint, (m_dir.Path() / (name + ".db")).string(), name);
    if (!vornsup_test::WaitServing(endpoint, *program)) {
      ADD_FAILURE() << "the other vornsup did not serve within 10 s:\n" << program->Out() << program->Err();
      program->Kill(SIGKILL);
      return nullptr;
    }
    return program;
  }

  // vornsup started, Init and Enable answered "OK" (zarn launched and Operational), and the
  // controller reading the library's records.
  ::testing::AssertionResult StartOperational() {
    if (auto started = StartSupervisor(); !started) return started;
    if (const auto reply = Std()->Init(); reply != "OK") {
      return ::testing::AssertionFailure() << "Init answered '" << reply << "'\n" << Output();
    }
    return Enabled();
  }

  // Enable answered "OK", zarn is Operational and the controller takes the library's records.
  ::testing::AssertionResult Enabled() {
    if (const auto reply = Std()->Enable(); reply != "OK") {
      return ::testing::AssertionFailure() << "Enable answered '" << reply << "'\n" << Output();
    }
    if (const auto status = ZarnStd()->GetStatus(); status != "On;Operational") {
      return ::testing::AssertionFailure() << "zarn is " << status << "\n" << Output();
    }
    // The frames come once the library runs steadily: the start (some thirty threads made, their
    // stacks locked) may stall the first cycles.
    const std::size_t before = ControllerRecords().size();
    if (!WaitFor([&] { return ControllerRecords().size() >= before + 200; }, 20s)) {
      return ::testing::AssertionFailure() << "the controller read " << ControllerRecords().size() - before
                                           << " records in 20 s\n" << Output();
    }
    return ::testing::AssertionSuccess();
  }

  // The camera process sends n frames at 1 kHz with their bright pixel at (spotX, 118), leaving out
  // every dropEvery-th datagram (0: none); ids go on from the last frame. Returns the datagrams
  // left out.
  std::uint64_t SendFrames(std::uint32_t n, std::size_t spotX = 121, std::uint32_t dropEvery = 0) {
    auto process = StartFrames(n, spotX, dropEvery);
    auto& camera = *process;
    const int code = camera.Wait(std::chrono::milliseconds(n) + 20s);
    if (code != 0) {
      ADD_FAILURE() << "the camera process ended with " << code << ": " << camera.Err();
      if (code == -1) camera.Kill(SIGKILL);
      return 0;
    }
    m_frameId += n;
    unsigned long long dropped = 0;
    std::sscanf(camera.Out().c_str(), "dropped %llu", &dropped);
    return dropped;
  }
  std::uint32_t FramesSent() const { return m_frameId; }
  // The camera process that sends n frames as SendFrames does, left to run (the caller waits for it,
  // or its end kills it); the ids of later frames do not follow them.
  std::unique_ptr<vorn::testing::Program> StartFrames(std::uint32_t n, std::size_t spotX = 121,
                                                      std::uint32_t dropEvery = 0) const {
    return std::make_unique<vorn::testing::Program>(
        VORN_SYSTEM_PEER,
        std::vector<std::string>{"camera", std::to_string(m_example.Port(32011)), std::to_string(m_frameId + 1),
                                 std::to_string(n), std::to_string(spotX), std::to_string(dropEvery)},
        m_dir.Path(), fmt::format("camera{}", m_frameId + 1));
  }
  // Sends n frames to a zarn that has counted none yet (just launched) and waits until vornsup shows
  // that it counted every one.
  ::testing::AssertionResult ANewZarnCountsEveryFrame(std::uint32_t n) {
    SendFrames(n);
    if (WaitFor([&] { return StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND) == n; }, 10s)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "vornsup shows " << StreamCount(DataStreamIdentifier::GP1_IMG_INBOUND)
                                         << " of " << n << " frames counted by the new zarn";
  }

  // The controller process (again, after a Kill): its records go to a log of a name of its own.
  void StartController() {
    m_controller = std::make_unique<bridgetest::Peer>("", m_controllerDir, "fs",
                                                      fmt::format("controller{}", ++m_controllers));
    if (!m_controller->WaitReady()) ADD_FAILURE() << "the controller did not attach within 5 s";
  }
  std::vector<vorn::common::shmif::FieldStablizationTopicIn> ControllerRecords() const {
    return m_controller->Records<vorn::common::shmif::FieldStablizationTopicIn>();
  }

  // Clients of vornsup's and zarn's services.
  std::unique_ptr<stdif::StdCmdsSync> Std() const {
    return std::make_unique<stdif::StdCmdsSync>(m_endpoint + "StdCmds", vornsup_test::ReplyTime(60s));
  }
  std::unique_ptr<vornif::VornCmdsSync> Vorn() const {
    return std::make_unique<vornif::VornCmdsSync>(m_endpoint + "VornCmds", vornsup_test::ReplyTime(10s));
  }
  std::unique_ptr<stdif::StdCmdsSync> ZarnStd() const {
    return std::make_unique<stdif::StdCmdsSync>(m_zarnEndpoint + "StdCmds", vornsup_test::ReplyTime(10s));
  }
  std::unique_ptr<zarnif::ZarnCmdsSync> Zarn() const {
    return std::make_unique<zarnif::ZarnCmdsSync>(m_zarnEndpoint + "ZarnCmds", vornsup_test::ReplyTime(10s));
  }

  // A point of vornsup's (below "/juv/cs/vorn/") or of zarn's (below "/juv/cs/vorn/zarn/"); "(none)"
  // when it does not exist.
  std::string Point(const std::string& path) const { return Read(SupervisorDb(), vornsup_test::kPrefix + path); }
  std::string ZarnPoint(const std::string& path) const {
    return Read(ZarnDb(), std::string(vornsup_test::kPrefix) + "zarn/" + path);
  }
  // A stream's count as vornsup wrote it from zarn's monitor records; -1 before the first.
  long long StreamCount(DataStreamIdentifier id, const char* leaf = "sample_count") const {
    const std::string value = Point(StreamPoint(id, leaf));
    return value == "(none)" ? -1 : std::stoll(value);
  }
  // The pid of the launched zarn as vornsup reports it.
  int ZarnPid() const {
    const std::string value = Point("mon/vorn_start/pid");
    return value == "(none)" ? 0 : std::stoi(value);
  }

  // Waits for a VORN_NW_PERF sample that satisfies the test; the last sample seen otherwise.
  template <class Test>
  std::optional<vornif::VornNetworkPerformanceTel> WaitNetworkSample(Test test, std::chrono::seconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& sample : m_nwPerf->read(std::chrono::milliseconds(200))) {
        m_lastNwPerf = *sample;
        if (test(*sample)) return *sample;
      }
    }
    return std::nullopt;
  }
  const std::optional<vornif::VornNetworkPerformanceTel>& LastNetworkSample() const { return m_lastNwPerf; }

  // vornsup's standard output and error (zarn's lines pass through vornsup's).
  std::string Output() const {
    return m_supervisor ? "--- vornsup/zarn output:\n" + m_supervisor->Out() + "--- errors:\n" + m_supervisor->Err()
                        : std::string("(vornsup not started)");
  }

  const std::string& Endpoint() const { return m_endpoint; }
  const std::string& ZarnEndpoint() const { return m_zarnEndpoint; }
  vorn::testing::Program& Supervisor() { return *m_supervisor; }
  bridgetest::Peer& Controller() { return *m_controller; }
  MirrorProcess& M4() { return *m_m4; }
  MirrorProcess& M5() { return *m_m5; }
  const std::filesystem::path& Dir() const { return m_dir.Path(); }

 private:
  static std::string Read(const std::string& db, const std::string& uri) {
    const auto record = juv::pesk::PykPesk(db).ReadRecord(network::uri(uri));
    return record.type.empty() ? "(none)" : record.value;
  }
  std::unique_ptr<vorn::testing::Program> LaunchSupervisor(const std::string& endpoint, const std::string& db,
                                                           const std::string& name) const {
    const std::vector<std::string> args{
        "-c", VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml",
        "-s", "cfg/req_endpoint=" + endpoint,
        "-s", "cfg/pesk_db=" + db,
        "-s", "cfg/ps_endpoint=" + m_psEndpoint,
        "-s", std::string("cfg/vorn_start_command=") + ZARN_PROGRAM,
        "-s", "cfg/vorn_start_params=-c",
        "-s", "cfg/vorn_start_nwcfg=" + ZarnConfig(),
        "-s", "cfg/req_endpoint_zarn=" + m_zarnEndpoint};
    return std::make_unique<vorn::testing::Program>(VORNSUP_PROGRAM, args, m_dir.Path(), name,
                                                    std::vector<std::string>{}, std::function<void()>{}, m_output);
  }
  std::string SupervisorDb() const { return m_database.empty() ? (m_dir.Path() / "vornsup.db").string() : m_database; }
  std::string ZarnDb() const { return m_database.empty() ? (m_dir.Path() / "zarn.db").string() : m_database; }
  std::string ZarnConfig() const { return (m_dir.Path() / "zarn.yaml").string(); }

  int m_output;
  vorn::testing::TempDir m_dir;
  std::string m_controllerDir;
  std::string m_endpoint, m_zarnEndpoint, m_psEndpoint;
  std::string m_database;             // Settings::database
  std::vector<std::string> m_before;  // the bare topics in /dev/shm before this system was made
  librarytest::ExampleConfig m_example;
  std::unique_ptr<juv::wyv::ps::Subscriber<vornif::VornNetworkPerformanceTel>> m_nwPerf;
  std::optional<vornif::VornNetworkPerformanceTel> m_lastNwPerf;
  std::unique_ptr<bridgetest::Peer> m_controller;
  std::unique_ptr<MirrorProcess> m_m5;
  std::unique_ptr<MirrorProcess> m_m4;
  std::unique_ptr<vorn::testing::Program> m_supervisor;
  std::uint32_t m_frameId = 0;
  int m_runs = 0;
  int m_controllers = 0;
};

// What a system test ends with: Exit stops zarn and ends vornsup cleanly, and nothing of the
// registry's topics (nor a segment's user record) is left in /dev/shm: the endpoints of a killed
// process are counted out by the next attach or detach of the segment.
// The lines of the programs' output with the level, the logger ("vorn" in vornsup, "zarn" in zarn)
// and the text: "<time>, <level>, <logger>, <text>".
inline std::size_t Lines(const std::string& output, const std::string& level, const std::string& logger,
                         const std::string& text) {
  std::istringstream in(output);
  std::size_t found = 0;
  const std::string head = ", " + level + ", " + logger + ", ";
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(head);
    found += at != std::string::npos && line.find(text, at) != std::string::npos ? 1 : 0;
  }
  return found;
}

inline void ExpectCleanExit(System& sys) {
  const int zarn = sys.ZarnPid();
  EXPECT_EQ(sys.Std()->Exit(), "OK") << sys.Output();
  EXPECT_EQ(sys.Supervisor().Wait(30s), 0) << sys.Output();
  if (zarn > 0) {
    EXPECT_EQ(vornsup_test::ProcessState(zarn), "") << "zarn outlived vornsup\n" << sys.Output();
  }
  sys.Controller().Stop();
  EXPECT_EQ(sys.TopicsLeft(), std::vector<std::string>{});
}

}  // namespace systemtest
