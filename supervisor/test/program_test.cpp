// The built vornsup as a child process with the shipped chart and log properties (found through
// CFGPATH), on a free port of 127.0.0.1 with an online-database file of the test's own; commands
// through the interfaces' clients and through vornctl. Its telemetry is read under the bare topic
// names: a service it did not launch is played by a stand-in of its commands (fakeZarn.hpp) and a
// child process that writes its telemetry.
#include "vornif/vornCmds.hpp"
#include "stdif/stdCmds.hpp"
#include "fakeZarn.hpp"
#include "imagingZarnConfig.hpp"
#include "hirlo/hirlo.hpp"
#include "pesk/pykPesk.hpp"
#include "redisServer.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "shmif/vornTelemetry.hpp"
#include "sqliteFault.hpp"
#include "supervisorTestSupport.hpp"
#include "skolt/descriptorLimit.hpp"
#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/threadHold.hpp"
#include "vorn/testing/zmtpPeer.hpp"

#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/envelope.hpp"
#include "wyv/rr/qos.hpp"
#include "wyv/wyv.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace vorn_program_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::testing::Program;
using vorn::testing::StallWitness;
using vorn::testing::ZmtpPeer;
using Clock = std::chrono::steady_clock;

// The standard output of a shell command.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "<popen failed>";
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

using vorn::testing::Ms;
using vorn::testing::NoteHostStalled;

class VornsupProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CFGPATH", VORNSUP_CONFIG_ROOT, 1);
    vornsup_test::UseLoopbackDds();
    endpoint = fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort());
    juv::wyv::loadWyvForUri(endpoint, {});
  }
  // Enable attaches the supervisor's telemetry under the bare topic names: the queues its readers
  // made (no producer owns them here) are removed afterwards.
  void TearDown() override {
    vorn::common::shmif::ShmIf::Setup("");
    vorn::common::shmif::ShmIf::RemoveQueues("");
    vorn::common::shmif::ShmIf::Teardown();
  }

  // The shipped configuration with the test's endpoint and database, no service to launch and a
  // simulated service client, and more -s settings (and environment settings).
  std::unique_ptr<Program> Start(std::vector<std::string> args = {}, std::function<void()> prepare = {},
                                 std::vector<std::string> env = {}) {
    std::vector<std::string> all{"-c", VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml", "-s",
                                 "cfg/req_endpoint=" + endpoint, "-s",
                                 "cfg/pesk_db=" + (dir.Path() / "pesk.db").string(), "-s",
                                 "cfg/ps_endpoint=dds.ps:///" + vorn::testing::UniquePrefix(), "-s",
                                 "cfg/vorn_start_command=", "-s", "cfg/req_endpoint_zarn=simulated"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Program>(VORNSUP_PROGRAM, all, dir.Path(), fmt::format("vornsup{}", ++runs),
                                     std::move(env), std::move(prepare));
  }

  juv::wyv::rr::qos::QosList ReplyTime(std::chrono::milliseconds time) {
    return {std::make_shared<juv::wyv::rr::qos::ReplyTime>(time)};
  }
  // Waits until the program answers its standard commands; false after 10 s.
  bool WaitServing(Program& program) {
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      try {
        stdif::StdCmdsSync probe(endpoint + "StdCmds", ReplyTime(200ms));
        probe.GetStatus();
        return true;
      } catch (const std::exception&) {
        if (program.Wait(1ms) != -1) return false;  // it ended
      }
    }
    return false;
  }
  std::unique_ptr<stdif::StdCmdsSync> Std() {
    return std::make_unique<stdif::StdCmdsSync>(endpoint + "StdCmds", ReplyTime(5s));
  }
  std::unique_ptr<vornif::VornCmdsSync> Vorn() {
    return std::make_unique<vornif::VornCmdsSync>(endpoint + "VornCmds", ReplyTime(5s));
  }
  // vornctl's output without its final new line, and its exit code.
  std::pair<int, std::string> Vornctl(std::vector<std::string> args) {
    Program p(VORNCTL, args, dir.Path(), fmt::format("vornctl{}", ++runs));
    const int code = p.Wait();
    std::string out = p.Out();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {code, out + p.Err()};
  }

  // A request of the "StdCmds" service as a DEALER sends it, for the test's own connections.
  std::string StdRequest(std::uint64_t id, const std::string& command) const {
    auto parsed = juv::wyv::rr::ParseEndpoint(endpoint);
    return ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(id, parsed.path + "StdCmds", command,
                                                                   nlohmann::json::array()));
  }
  // A request of the "VornCmds" service with one text argument, as a DEALER sends it.
  std::string VornRequest(std::uint64_t id, const std::string& command, const std::string& text) const {
    auto parsed = juv::wyv::rr::ParseEndpoint(endpoint);
    return ZmtpPeer::Request(juv::wyv::rr::envelope::EncodeRequest(id, parsed.path + "VornCmds", command,
                                                                   nlohmann::json::array({text})));
  }
  // GetConfig's keys, repeated to about `bytes`: a request whose reply and work grow with it.
  static std::string ConfigKeys(std::size_t bytes) {
    std::string keys = "cfg/sm_scxml";
    while (keys.size() + 13 < bytes) keys += " cfg/sm_scxml";
    return keys;
  }
  int Port() const { return juv::wyv::rr::ParseEndpoint(endpoint).port; }
  // An operator's client, connected (its first GetStatus answered) before the test sends the work
  // the operator's GetStatus is to be answered beside: every GetStatus timed then meets that work.
  std::unique_ptr<stdif::StdCmdsSync> ConnectedOperator() {
    auto operatorClient = std::make_unique<stdif::StdCmdsSync>(endpoint + "StdCmds", ReplyTime(10s));
    (void)operatorClient->GetStatus();
    return operatorClient;
  }
  // The threads an operator's GetStatus waits on: vornsup's request/reply thread, which answers it
  // (and reads and parses every client's requests), and the operator's side, the client's ZeroMQ
  // threads and the asking thread, which sends the request and sees the reply.
  static vorn::testing::WaitTimeline StatusPath(const Program& program) {
    using vorn::testing::WaitTimeline;
    return WaitTimeline({{"vornsup's request/reply thread", program.Pid(), "rr-io"},
                         {"the client's ZeroMQ threads", ::getpid(), "ZMQbg"},
                         WaitTimeline::ThisThread("the asking thread")});
  }
  // 20 of an operator's GetStatus (through its client connected beforehand), one every `pace`, each
  // within 100 ms: an overrun is excused only when the witness, or the time the threads of its path
  // (StatusPath) waited for a CPU within the answer's own span, covers it; then the GetStatus is
  // asked again (a note says so), 3 times at most. The thread that answers it also parses every
  // request as it completes, which the sanitizers' build does many times slower: there the bound is
  // 1 s (the 100 ms are checked in the optimised build, where scripts/test runs these tests too).
  ::testing::AssertionResult StatusAnsweredAtOnce(const Program& program, stdif::StdCmdsSync& operatorClient,
                                                  const std::string& beside,
                                                  std::chrono::milliseconds pace = 50ms) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr auto kBound = 1000ms;
#else
    constexpr auto kBound = 100ms;
#endif
    StallWitness witness;
    auto path = StatusPath(program);
    std::vector<long long> took;
    int excused = 0;
    for (int i = 0; i < 20; ++i) {
      const auto ran = vorn::testing::CpuWaits::Of(program.Pid(), "rr-io");
      const auto from = Clock::now();
      std::string status;
      try {
        status = operatorClient.GetStatus();
      } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "an operator's GetStatus beside " << beside << ": " << e.what();
      }
      const auto t = Clock::now() - from;
      if (status.rfind("On;", 0) != 0) return ::testing::AssertionFailure() << "the status was " << status;
      if (t > kBound) {
        const auto judged = witness.Judge({from, from + t, t, kBound});
        const auto excuse = path.Of(from, t, kBound);
        const std::string text = fmt::format("{} ms ({}; {})", Ms(t), judged.text, path.Describe(from, t, excuse));
        if (!judged.hostStalled && !excuse.Covers()) {
          // What the thread did with the rest of the time: its own work (reading and parsing the
          // clients' requests) when it ran, or waits of its own.
          return ::testing::AssertionFailure()
                 << "an operator's GetStatus beside " << beside << " took " << text
                 << "; vornsup's request/reply thread ran "
                 << vorn::testing::CpuWaits::Of(program.Pid(), "rr-io").RanSince(ran).count() << " ms meanwhile";
        }
        if (++excused <= 3) {
          NoteHostStalled(fmt::format("status_stalled_{}", excused),
                          fmt::format("attempt {}: an operator's GetStatus beside {} took {}: the host stalled; made "
                                      "again",
                                      excused, beside, text));
          --i;
          continue;
        }
        NoteHostStalled("left_out", fmt::format("left out: that an operator's GetStatus beside {} is answered within "
                                                "{} ms (the host stalled it 4 times)",
                                                beside, kBound.count()));
        return ::testing::AssertionSuccess();
      }
      took.push_back(Ms(t));
      std::this_thread::sleep_for(pace);  // the operator's
    }
    std::sort(took.begin(), took.end());
    std::cout << fmt::format("an operator's GetStatus beside {}: {} to {} ms (median {} ms)\n", beside, took.front(),
                             took.back(), took[took.size() / 2]);
    return ::testing::AssertionSuccess();
  }
  // An operator's GetStatus, answered within `bound` of `from` (the end of what it was sent beside).
  // When it was not, the witness says whether the host stalled over that span: then the test notes it
  // (key) and returns nullopt, to make the attempt again; otherwise the failure.
  std::optional<::testing::AssertionResult> OperatorAnsweredWithin(Clock::time_point from,
                                                                   std::chrono::milliseconds bound,
                                                                   const StallWitness& witness,
                                                                   const std::string& beside, int attempt) {
    std::string failure;
    try {
      stdif::StdCmdsSync operatorClient(endpoint + "StdCmds", ReplyTime(10s));
      const std::string status = operatorClient.GetStatus();
      if (status.rfind("On;", 0) != 0) failure = "the reply was " + status;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    const auto took = Clock::now() - from;
    std::cout << fmt::format("an operator's GetStatus beside {}: {} {} ms after them\n", beside,
                             failure.empty() ? "answered" : failure, Ms(took));
    if (failure.empty() && took <= bound) return ::testing::AssertionSuccess();
    const auto judged = witness.Judge({from, from + took, took, bound});
    if (!failure.empty() || !judged.hostStalled) {
      return ::testing::AssertionFailure() << "an operator's GetStatus beside " << beside << " came " << Ms(took)
                                           << " ms after them" << (failure.empty() ? "" : ": " + failure) << " ("
                                           << judged.text << ")";
    }
    NoteHostStalled(fmt::format("operator_stalled_{}", attempt),
                    fmt::format("attempt {}: an operator's GetStatus beside {} came {} ms after them ({}): the host "
                                "stalled; made again",
                                attempt, beside, Ms(took), judged.text));
    return std::nullopt;
  }

  vorn::testing::TempDir dir;
  std::string endpoint;
  int runs = 0;
};

TEST_F(VornsupProgram, ServesItsCommandsThroughTheShippedChart) {
  auto program = Start();
  ASSERT_TRUE(WaitServing(*program)) << "vornsup did not serve within 10 s:\n" << program->Out() << program->Err();
  auto stdCmds = Std();
  auto vornCmds = Vorn();
  struct Step {
    std::function<std::string()> call;
    std::string reply;
  };
  const std::string keys = "cfg/req_endpoint cfg/localsim";
  const std::string config = "cfg/req_endpoint : " + endpoint + "\ncfg/localsim : 0\n";
  const Step steps[] = {
      {[&] { return stdCmds->GetStatus(); }, "On;NotOperational;NotReady"},
      {[&] { return vornCmds->Ping(); }, "Request rejected in state NotReady"},
      {[&] { return vornCmds->GetConfig(keys); }, config},  // GetConfig is taken in every state
      {[&] { return stdCmds->Enable(); }, "Request rejected in state NotReady"},
      {[&] { return stdCmds->Init(); }, "OK"},
      {[&] { return stdCmds->GetStatus(); }, "On;NotOperational;Ready"},
      {[&] { return vornCmds->Ping(); }, "Ping!"},
      {[&] { return vornCmds->GetConfig(keys); }, config},
      {[&] { return stdCmds->Disable(); }, "Request rejected in state Ready"},
      {[&] { return stdCmds->Enable(); }, "OK"},
      {[&] { return stdCmds->GetStatus(); }, "On;Operational"},
      {[&] { return stdCmds->Enable(); }, "Request rejected in state Operational"},
      {[&] { return vornCmds->EnableTRSMonitoring(); }, "OK"},
      {[&] { return vornCmds->GetConfig(keys); }, config},
      {[&] { return stdCmds->Stop(); }, "OK"},
      {[&] { return stdCmds->Disable(); }, "OK"},
      {[&] { return stdCmds->GetStatus(); }, "On;NotOperational;Ready"},
      {[&] { return stdCmds->Exit(); }, "OK"},
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {}", i++));
    EXPECT_EQ(s.call(), s.reply);
  }
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// What docs/supervisor.md says a structure command without its structure is answered, in every
// state: over the wire the interface's error, which never reaches the chart; from vornctl given no
// words, its own refusal, nothing sent.
TEST_F(VornsupProgram, AStructureCommandWithoutItsStructureIsAnsweredByTheInterface) {
  auto program = Start();
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  struct Case {
    std::vector<std::string> words;  // after the endpoint
    int code;
    std::string printed;
  };
  const Case cases[] = {
      {{"--json", "[]", "VornCmds", "SetCRef"}, 1, "vornctl: SetCRef takes 1 argument (ref: vorntypes::RefPos), got 0\n"},
      {{"--json", "[null]", "VornCmds", "SetCRef"},
       1,
       "vornctl: SetCRef argument 1 (ref): expected vorntypes::RefPos, got null\n"},
      {{"--json", "[]", "VornCmds", "SetCOpt"}, 1, "vornctl: SetCOpt takes 1 argument (opt: vorntypes::CentOpt), got 0\n"},
      {{"VornCmds", "SetCRef"},
       2,
       "vornctl: SetCRef ref is missing (vorntypes::RefPos{refPosX: uint32, refPosY: uint32, centBoxWidth: uint32, "
       "centBoxHeight: uint32})\nTry 'vornctl --help'.\n"},
  };
  for (const bool ready : {false, true}) {
    if (ready) {
      ASSERT_EQ(Std()->Init(), "OK");
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", ready ? "Ready: " : "NotReady: ", fmt::join(c.words, " ")));
      std::vector<std::string> args{c.words.begin(), c.words.end()};
      args.insert(args.begin() + (c.words.front() == "--json" ? 2 : 0), endpoint);
      EXPECT_EQ(Vornctl(args), std::make_pair(c.code, c.printed));
    }
  }
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
  EXPECT_EQ(program->Out().find("the command carries no argument"), std::string::npos) << program->Out();
}

TEST_F(VornsupProgram, RejectsEveryCommandInAStateThatDoesNotTakeIt) {
  auto program = Start();
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  auto stdCmds = Std();
  auto v = Vorn();
  using vornif::VornCmdsSync;
  struct Case {
    const char* command;
    std::function<std::string()> call;
  };
  const Case cases[] = {
      {"Enable", [&] { return stdCmds->Enable(); }},
      {"Disable", [&] { return stdCmds->Disable(); }},
      {"SetCOpt", [&] { return v->SetCOpt(vorntypes::CentOpt::Create()); }},
      {"SetCRef", [&] { return v->SetCRef(vorntypes::RefPos::Create()); }},
      {"Handover", [&] { return v->Handover(vorntypes::VornMode::Create()); }},
      {"GetCRef", [&] { return v->GetCRef(); }},
      {"GetCOpt", [&] { return v->GetCOpt(); }},
      {"Ping", [&] { return v->Ping(); }},
      {"AddLog", [&] { return v->AddLog("text"); }},
      {"DisableTRSMonitoring", [&] { return v->DisableTRSMonitoring(); }},
      {"EnableTRSMonitoring", [&] { return v->EnableTRSMonitoring(); }},
      {"GetCommInterfaces", [&] { return v->GetCommInterfaces(); }},
      {"StartGuiding", [&] { return v->StartGuiding(vornif::StartGuidingArgs::Create()); }},
      {"StopGuiding", [&] { return v->StopGuiding(); }},
      {"EnableTelIF", [&] { return v->EnableTelIF(vorntypes::InterfaceControlArgs::Create()); }},
      {"DisableTelIF", [&] { return v->DisableTelIF(vorntypes::InterfaceControlArgs::Create()); }},
      {"EnableGPCentering", [&] { return v->EnableGPCentering(); }},
      {"DisableGPCentering", [&] { return v->DisableGPCentering(); }},
      {"EnableM1Offload", [&] { return v->EnableM1Offload(); }},
      {"DisableM1Offload", [&] { return v->DisableM1Offload(); }},
      {"SetTelTipTiltSource", [&] { return v->SetTelTipTiltSource(vorntypes::Camera::IMG_GP1); }},
      {"SetSwitchBlock", [&] { return v->SetSwitchBlock(vornif::BlockArgs::Create()); }},
      {"GetSwitchBlock", [&] { return v->GetSwitchBlock(""); }},
      {"EnableCoProcessingTask", [&] { return v->EnableCoProcessingTask("t"); }},
      {"DisableCoProcessingTask", [&] { return v->DisableCoProcessingTask("t"); }},
      {"ResetCoProcessingTask", [&] { return v->ResetCoProcessingTask("t"); }},
      {"ApplyParamsToCoProcessingTask", [&] { return v->ApplyParamsToCoProcessingTask(vornif::ApplyParamsArgs::Create()); }},
      {"InjectDisturbance", [&] { return v->InjectDisturbance(vornif::InjectDisturbanceArgs::Create()); }},
      {"StopDisturbanceInjection", [&] { return v->StopDisturbanceInjection(0.0); }},
      {"RecordTelemetry", [&] { return v->RecordTelemetry(vornif::RecordTelemArgs::Create()); }},
      {"StopTelemetryRecording", [&] { return v->StopTelemetryRecording(0.0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(c.call(), "Request rejected in state NotReady");
  }
  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

TEST_F(VornsupProgram, AddLogWritesOneEscapedLine) {
  auto program = Start();
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  EXPECT_EQ(Vornctl({endpoint, "StdCmds", "Init"}), std::make_pair(0, std::string("OK")));
  const std::string text = "first\n2030-01-01T00:00:00.000+0000, ERROR, vornsup, forged\r\x1b[31mred\\";
  EXPECT_EQ(Vornctl({endpoint, "VornCmds", "AddLog", text}), std::make_pair(0, std::string("OK")));
  EXPECT_EQ(Vornctl({endpoint, "StdCmds", "Exit"}), std::make_pair(0, std::string("OK")));
  ASSERT_EQ(program->Wait(), 0) << program->Out() << program->Err();

  std::vector<std::string> records;
  for (const auto& line : Lines(program->Out())) {
    if (line.find("AddLog: ") != std::string::npos) {
      records.push_back(line);
    } else {
      EXPECT_EQ(line.find("forged"), std::string::npos) << "a forged record: " << line;
    }
  }
  ASSERT_EQ(records.size(), 1u) << program->Out();
  const std::string escaped = "AddLog: first\\n2030-01-01T00:00:00.000+0000, ERROR, vornsup, forged\\r\\x1b[31mred\\\\";
  EXPECT_EQ(records[0].substr(records[0].size() - escaped.size()), escaped) << records[0];
}

TEST_F(VornsupProgram, SignalFifteenEndsTheProgramThroughItsChart) {
  for (const bool operational : {false, true}) {
    SCOPED_TRACE(operational ? "in Operational" : "in NotReady");
    auto program = Start();
    ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
    if (operational) {
      auto stdCmds = Std();
      ASSERT_EQ(stdCmds->Init(), "OK");
      ASSERT_EQ(stdCmds->Enable(), "OK");
    }
    program->Kill(SIGTERM);
    EXPECT_EQ(program->Wait(), 0) << "signal " << program->Signal() << "\n" << program->Out() << program->Err();
  }
}

// vornsup on the shipped launch settings where the service's file is not found (started by hand in
// build/supervisor, without CFGPATH to the source folder): never Enabled, its Init, Exit and signal
// 15 log no ERROR, since nothing is launched; the Enable that would launch the service names the
// fault at ERROR.
TEST_F(VornsupProgram, NeverEnabledItStopsWithoutAnErrorAboutTheLaunch) {
  auto start = [&] {
    auto program = std::make_unique<Program>(
        VORNSUP_PROGRAM,
        std::vector<std::string>{"-c", VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml", "-s", "cfg/req_endpoint=" + endpoint,
                                 "-s", "cfg/pesk_db=" + (dir.Path() / "pesk.db").string(), "-s",
                                 "cfg/ps_endpoint=dds.ps:///" + vorn::testing::UniquePrefix()},
        dir.Path(), fmt::format("vornsup{}", ++runs));
    EXPECT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
    return program;
  };
  // The longest that a thread of the program had waited for a CPU once its Init was answered. An
  // online-database operation that found no answer within its deadline (1 s; tens of milliseconds on
  // an idle host) is the host's when a thread waited half of that: its ERROR is then left out, and
  // the output says so.
  std::chrono::milliseconds cpuWait{0};
  auto errors = [&](const Program& program) {
    std::vector<std::string> found;
    for (const auto& line : Lines(program.Out() + program.Err())) {
      if (line.find(", ERROR, ") == std::string::npos) continue;
      if (line.find(", ERROR, vorn, Online database '") != std::string::npos &&
          line.find(": no answer within ") != std::string::npos && cpuWait >= 500ms) {
        NoteHostStalled("database_stalled", fmt::format("left out: the ERROR '{}' (a thread of vornsup waited {} ms "
                                                        "for a CPU by its Init's reply: the host stalled)",
                                                        line, cpuWait.count()));
        continue;
      }
      found.push_back(line);
    }
    return found;
  };
  for (const bool exitCommand : {false, true}) {
    SCOPED_TRACE(exitCommand ? "Init, Exit" : "Init, signal 15");
    auto program = start();
    EXPECT_EQ(Vornctl({endpoint, "StdCmds", "Init"}), std::make_pair(0, std::string("OK")));
    cpuWait = vorn::testing::CpuWaits::Of(program->Pid()).LongestSince({});
    if (exitCommand) {
      EXPECT_EQ(Vornctl({endpoint, "StdCmds", "Exit"}), std::make_pair(0, std::string("OK")));
    } else {
      program->Kill(SIGTERM);
    }
    EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
    EXPECT_EQ(errors(*program), std::vector<std::string>{}) << program->Out() << program->Err();
  }

  auto program = start();
  EXPECT_EQ(Vornctl({endpoint, "StdCmds", "Init"}), std::make_pair(0, std::string("OK")));
  const auto [code, reply] = Vornctl({endpoint, "StdCmds", "Enable"});
  EXPECT_NE(reply, "OK");
  EXPECT_EQ(Vornctl({endpoint, "StdCmds", "Exit"}), std::make_pair(0, std::string("OK")));
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
  const auto found = errors(*program);
  for (const std::string text : {"Loading config file config/zarn/config.yaml: ",
                                 "Invalid command configuration for ZARN/GNUR launch: cmd: zarn args:  "
                                 "-cconfig/zarn/config.yaml req_endpoint: "}) {
    EXPECT_TRUE(std::any_of(found.begin(), found.end(), [&](const auto& line) { return line.find(text) != std::string::npos; }))
        << "no ERROR line with '" << text << "' at the Enable:\n" << program->Out() << program->Err();
  }
}

TEST_F(VornsupProgram, StartUpFailuresExitWithOneAndAnErrorLine) {
  const auto noLocalsim = dir.Path() / "no-localsim.yaml";
  std::ofstream(noLocalsim) << "cfg:\n  req_endpoint: \"" << endpoint << "\"\n";
  const std::string file = (dir.Path() / "x.db").string();
  const std::string missing = (dir.Path() / "missing.pass").string();
  struct Case {
    std::vector<std::string> args;
    std::string names;  // what the ERROR line names
  };
  const Case cases[] = {
      {{"-c", noLocalsim.string()}, "localsim"},
      // The service's file: its keys and prefix named, and the supervisor's one required key.
      {{"-c", VORN_SOURCE_ROOT "/config/zarn/config.yaml"},
       "cfg/shm_prefix, cfg/publish_period_ms, cfg/resamplers, cfg/guide_probe, cfg/pds, cfg/ao, cfg/m4, cfg/m5, "
       "cfg/ms, cfg/pfs, cfg/ecmwfsim, cfg/fieldstabilization, cfg/hesp are not in vornsup's configuration (a file of "
       "another program?); cfg/pesk_uri_prefix: 'pyk.pesk:///juv/cs/vorn/zarn' ends in the folder 'zarn', the "
       "service's: the supervisor's points never lie among the service's; cfg/localsim is missing: vornsup needs it"},
      {{"-c", (dir.Path() / "missing.yaml").string()}, "missing.yaml"},
      {{"-s", "cfg/log_level=LOUD"}, "cfg/log_level"},
      {{"-s", "cfg/sm_scxml=config/vornsup/none.xml"}, "cfg/sm_scxml"},
      {{"-s", "cfg/pesk_async_period=0"}, "period"},
      {{"-s", "cfg/pesk_conn_timeout=0"}, "cfg/pesk_conn_timeout: 0 is not a positive number of seconds"},
      {{"-s", "cfg/pesk_db=ftp://x"}, "cfg/pesk_db: Unknown pesk database address 'ftp://x'"},
      {{"-s", "cfg/pesk_db=redis://:S3cr3t@127.0.0.1:0"},
       "cfg/pesk_db: pesk database address 'redis://:***@127.0.0.1:0': the port is not a number"},
      {{"-s", "cfg/pesk_db=sqlite://" + file + "?password=S3cr3t"},
       "cfg/pesk_db: pesk database address 'sqlite://" + file + "?password=***': a sqlite:// address takes no query"},
      {{"-s", "cfg/pesk_db=sqlite://" + file + "#password=S3cr3t"},
       "cfg/pesk_db: pesk database address 'sqlite://" + file + "#password=***': a sqlite:// address takes no query"},
      {{"-s", "cfg/pesk_db=redis://127.0.0.1:6390/0?user=v&password_file=" + missing + "#password=S3cr3t"},
       "(password_file) cannot be read"},
      {{"--frobnicate"}, "--frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    auto program = Start(c.args);
    EXPECT_EQ(program->Wait(), 1) << program->Out() << program->Err();
    std::size_t named = 0;
    for (const auto& line : Lines(program->Out() + program->Err())) {
      if (line.find("ERROR") != std::string::npos && line.find(c.names) != std::string::npos) ++named;
    }
    EXPECT_EQ(named, 1u) << "ERROR lines naming '" << c.names << "' (one is enough):\n"
                         << program->Out() << program->Err();
    EXPECT_EQ((program->Out() + program->Err()).find("S3cr3t"), std::string::npos) << "a password in a log line";
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("x.db", 0), std::string::npos)
        << "a refused database address made " << entry.path();
  }

  auto help = Start({"--help"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Out().find("Usage:"), std::string::npos) << help->Out();
}

// The machine's creation lock made by a user outside the deployment: the start ends with exit code 1
// and one ERROR naming the lock, its owner and what that user or root does about it (before, the
// library's line on the logger "vorn" and the program's own on "vornsup" said it twice). The program
// runs in a /dev/shm of its own (a tmpfs in a private mount name space) where it finds that lock.
TEST_F(VornsupProgram, ACreationLockOfAUserOutsideTheDeploymentEndsTheStartWithOneErrorSayingWhatToDo) {
  constexpr int kNoPrivateDevShm = 77;
  const auto prepare = [] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=1777") != 0) {
      _exit(kNoPrivateDevShm);
    }
    sem_t* lock = sem_open("/shm_mtx", O_CREAT | O_EXCL, 0666, 1);
    if (lock == SEM_FAILED || chown("/dev/shm/sem.shm_mtx", 65534, 65534) != 0 ||
        chmod("/dev/shm/sem.shm_mtx", 0666) != 0) {
      _exit(kNoPrivateDevShm + 1);
    }
    sem_close(lock);
  };
  auto program = Start({}, prepare);
  const int code = program->Wait(30s);
  if (code == kNoPrivateDevShm) {
    std::cout << "[  NOTE    ] left out: this host gives the test no /dev/shm of its own (a tmpfs in a private "
                 "mount name space)"
              << std::endl;
    GTEST_SKIP() << "no private /dev/shm on this host";
  }
  EXPECT_EQ(code, 1) << program->Out() << program->Err();
  const std::string refusal =
      ", ERROR, vorn, Refusing the shared-memory creation lock /dev/shm/sem.shm_mtx: owner nobody (65534), group "
      "nogroup (65534), mode 0666; it must be owned by this process's user or root or belong to one of its groups, "
      "and give others no access. Give it the deployment's group and mode 0660 (as nobody (65534) or root: chgrp "
      "<group> /dev/shm/sem.shm_mtx && chmod 0660 /dev/shm/sem.shm_mtx), or remove it (as nobody (65534) or root: rm "
      "/dev/shm/sem.shm_mtx) while no process of the deployment runs\n";
  const std::string out = program->Out() + program->Err();
  EXPECT_NE(out.find(refusal), std::string::npos) << out;
  std::size_t named = 0;
  for (const auto& line : Lines(out)) named += line.find("sem.shm_mtx") != std::string::npos ? 1 : 0;
  EXPECT_EQ(named, 1u) << "not one line naming the lock:\n" << out;
}

// CYCLONEDDS_URI naming a folder, which Cyclone DDS would read as no configuration (every interface,
// with no more than an INFO line): the start ends with the error that says so.
TEST_F(VornsupProgram, ACycloneDdsConfigurationThatIsAFolderEndsTheStartWithItsError) {
  const auto folder = dir.Path() / "dds.xml";
  std::filesystem::create_directory(folder);
  const std::string uri = "file://" + folder.string();
  auto program = Start({}, {}, {"CYCLONEDDS_URI=" + uri});
  EXPECT_EQ(program->Wait(), 1) << program->Out() << program->Err();
  const std::string log = program->Out() + program->Err();
  std::size_t named = 0;
  for (const auto& line : Lines(log)) {
    if (line.find("ERROR") != std::string::npos &&
        line.find("Cannot create the DDS participant 'vornsup': a file of its configuration cannot be read; "
                  "CYCLONEDDS_URI=" + uri + ": is a folder, not a file") != std::string::npos) {
      ++named;
    }
  }
  EXPECT_EQ(named, 1u) << log;
  EXPECT_EQ(log.find("listen on every interface"), std::string::npos) << log;
}

// What a user learns from the three programs alone: --version names the program and the build's
// version (vornctl once answered "unknown option"); the services' --help names the default
// configuration file and the environment they read (CYCLONEDDS_URI too, which decides whether
// publish/subscribe listens on every interface, with the loopback configuration, and where a
// database password goes instead of the command line that every user reads), and its example
// endpoint is neither shipped program's (vornsup's once named zarn's port, which the zarn it
// launches then found taken); vornctl's --help tells a script that a refusal in the reply text ends with exit status 0.
TEST_F(VornsupProgram, EachProgramTellsItsVersionAndItsHelpNamesItsFilesAndEnvironment) {
  const std::string version = VORNSUP_EXPECTED_VERSION;
  // Where publish/subscribe listens: the installed loopback configuration, whose prefix a program
  // of the build tree does not know.
  const std::string kDdsLoopback = "CYCLONEDDS_URI=file://<prefix>/share/vorn/config/dds/loopback.xml\n";
  // A password given with --set is in the command line, which every user of the host reads.
  const std::string kPasswordPlaces = "?password_file=FILE or ?password_env=VARIABLE), not in\n";
  struct Case {
    const char* program;
    const char* option;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  const Case cases[] = {
      {VORNSUP_PROGRAM, "--version", {"vornsup " + version + "\n"}, {}},
      {ZARN_PROGRAM, "--version", {"zarn " + version + "\n"}, {}},
      {VORNCTL, "--version", {"vornctl " + version + "\n"}, {}},
      {VORNSUP_PROGRAM, "--help",
       {"Usage: vornsup [options]", "default config/vornsup/config.yaml", "CFGPATH", "PESK_DB", "VORN_LOG_LEVEL",
        kDdsLoopback, "the zarn that vornsup launches inherits it", kPasswordPlaces},
       {"cfg/req_endpoint=hmq.rr://127.0.0.1:14001/", "cfg/req_endpoint=hmq.rr://127.0.0.1:14002/"}},
      {ZARN_PROGRAM, "--help",
       {"Usage: zarn [options]", "default config/zarn/config.yaml", "CFGPATH", "PESK_DB", "VORN_LOG_LEVEL",
        kDdsLoopback, "Read only when cfg/sim_cent_err_uri is set", kPasswordPlaces},
       {"cfg/req_endpoint=hmq.rr://127.0.0.1:14001/", "cfg/req_endpoint=hmq.rr://127.0.0.1:14002/"}},
      {VORNCTL, "--help", {"Usage: vornctl [options]", "vornctl --version", "in its reply text ends with 0 as well"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.program, c.option));
    Program program(c.program, {c.option}, dir.Path(), fmt::format("info{}", ++runs));
    const int code = program.Wait();
    EXPECT_EQ(code, 0) << program.Out() << program.Err();
    const std::string out = program.Out();
    if (std::string(c.option) == "--version") {
      EXPECT_EQ(out, c.shown.front());
      continue;
    }
    for (const auto& text : c.shown) EXPECT_NE(out.find(text), std::string::npos) << "no '" << text << "' in:\n" << out;
    for (const auto& text : c.notShown) EXPECT_EQ(out.find(text), std::string::npos) << "'" << text << "' in:\n" << out;
  }
}

// Start-up on a database of either backend as an earlier run left it, in local simulation, with two
// switch blocks and a task: once the program serves, every object's points exist (those the earlier
// run did not make too) and hold what the program now runs with, stamped after its start, not what
// the earlier run wrote; and the telescope-interface commands change and write the interfaces.
class VornsupStartUp : public VornsupProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(VornsupStartUp, WritesWhatItRunsWithOverWhatAnEarlierRunLeftAndServesTheInterfaceCommands) {
  vorn::testing::TestDatabase db(GetParam());
  // The test's own client, for the set-up and the reads (their time is not checked).
  juv::pesk::PykPesk client(db.Address(), std::chrono::seconds(10));
  const auto point = [](const std::string& path) { return network::uri(vornsup_test::kPrefix + path); };
  // An earlier run's: M4 switched off, the block and task set otherwise, a service that ran.
  client.CreateDataPointByValue(point("interfaces/m4/ingress"), false);
  client.CreateDataPointByValue(point("interfaces/m4/egress"), false);
  client.CreateDataPointByValue(point("switch_blocks/sb1/value"), std::uint32_t{7});
  client.CreateDataPointByValue(point("switch_blocks/sb1/switch_values/s1"), std::uint32_t{0});
  client.CreateDataPointByValue(point("tasks/t1/params"), std::string("gain=9"));
  client.CreateDataPointByValue(point("mon/vorn_start/running"), true);
  client.CreateDataPointByValue(point("mon/vorn_start/pid"), std::int32_t{4242});
  client.CreateDataPointByValue(point("mon/vorn_start/last_exit_code"), std::int32_t{3});
  const auto started = juv::pesk::PykPeskUtil::Now();
  auto program = Start({"-s", "cfg/pesk_db=" + db.Address(), "-s", "cfg/localsim=1", "-s",
                        "cfg/switch_blocks=[{ignore: false, block: sb1, shm_topic: sb1_t, sim: true, default_value: 2,"
                        " switches: [{switch: s1, index: 0, default_value: 1}]},"
                        " {ignore: false, block: sb2, shm_topic: sb2_t, sim: false}]",
                        "-s", "cfg/tasks=[{ignore: false, task: t1, params: \"gain=1\"}]"});
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();

  const std::pair<const char*, const char*> inEffect[] = {
      {"switch_blocks/sb1/value", "2"},           {"switch_blocks/sb1/default_value", "2"},
      {"switch_blocks/sb1/simulated", "true"},    {"switch_blocks/sb1/switches", "s1: [0]=1"},
      {"switch_blocks/sb1/switch_values/s1", "1"}, {"switch_blocks/sb1/enabled", "true"},
      {"switch_blocks/sb2/shm_topic_name", "sb2_t"}, {"switch_blocks/sb2/simulated", "false"},
      {"tasks/t1/params", "gain=1"},              {"tasks/t1/time_of_last_reset", ""},
      {"interfaces/m4/ingress", "true"},          {"interfaces/m4/egress", "true"},
      {"interfaces/ins/egress", "true"},          {"interfaces/pds_wfs/enabled", "false"},
      {"mon/vorn_start/running", "false"},        {"mon/vorn_start/pid", "0"},
      {"mon/vorn_start/last_exit_code", "0"}};
  for (const auto& [path, value] : inEffect) {
    SCOPED_TRACE(path);
    const auto record = client.ReadRecord(point(path));
    EXPECT_EQ(record.type.empty() ? std::string("(none)") : record.value, value);
    EXPECT_GT(record.timestamp, started) << "written by this run";
  }
  const auto value = [&](const std::string& path) {
    const auto record = client.ReadRecord(point(path));
    return record.type.empty() ? std::string("(none)") : record.value;
  };

  auto stdCmds = Std();
  auto vornCmds = Vorn();
  auto args = [](int system, int flow) {
    auto a = vorntypes::InterfaceControlArgs::Create();
    a->setSystem(static_cast<vorntypes::TelescopeSystem>(system));
    a->setDataFlow(static_cast<vorntypes::DataFlow>(flow));
    return a;
  };
  // Init switches every interface off.
  EXPECT_EQ(stdCmds->Init(), "OK");
  EXPECT_EQ(vornCmds->GetCommInterfaces(),
            "M4:-;M5:-;MS:-;PDS_IMG:-;PDS_WFS:-;GP1_IMG:-;GP2_IMG:-;GP3_IMG:-;GP1_WFS:-;GP2_WFS:-;GP3_WFS:-;PFS:-;INS:-;");
  EXPECT_EQ(value("interfaces/m4/ingress"), "false");
  EXPECT_EQ(vornCmds->EnableTelIF(args(1, 2)), "OK");   // M4 both ways
  EXPECT_EQ(vornCmds->DisableTelIF(args(1, 1)), "OK");  // M4 without OUTBOUND
  EXPECT_EQ(value("interfaces/m4/ingress"), "true");
  EXPECT_EQ(value("interfaces/m4/egress"), "false");
  EXPECT_EQ(vornCmds->EnableTelIF(args(1, 1)), "OK");
  EXPECT_EQ(value("interfaces/m4/egress"), "true");
  EXPECT_EQ(vornCmds->EnableTelIF(args(14, 0)), "Invalid parameters");
  EXPECT_EQ(vornCmds->DisableTelIF(args(2, 3)), "Invalid parameters");
  EXPECT_EQ(vornCmds->GetCommInterfaces().substr(0, 16), "M4:IN/OUT; M5:-;");
  EXPECT_EQ(stdCmds->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

INSTANTIATE_TEST_SUITE_P(Backends, VornsupStartUp, ::testing::Values("sqlite", "redis"));

// --- The online database failing as operators' machines fail ---------------------------------

// The lines of the program's output at ERROR that hold the text.
std::vector<std::string> ErrorLines(const Program& program, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : Lines(program.Out())) {
    if (line.find(", ERROR, ") != std::string::npos && line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The sampler's write period of a telemetry object's points, and one of the points it writes in
// local simulation.
constexpr auto kSamplerPeriod = std::chrono::seconds(1);
constexpr const char* kSampledPoint = "performance/field_stabilization/in/fs_in_telem/gp1_az";

// That what vornsup's sampler writes came within two of its periods of `from`: `took` after it, past
// them the host's when the witness, or the longest wait for a CPU of a thread of vornsup meanwhile
// (`waited`), covers the overrun (a `left out` note, under `key`); a failure otherwise. `seen` says
// what came when ("the sampler wrote again 2215 ms after the lift"), `check` what the check is.
void ExpectWithinTwoSamplerPeriods(const StallWitness& witness, Clock::time_point from, Clock::duration took,
                                   std::chrono::milliseconds waited, const std::string& seen, const std::string& key,
                                   const std::string& check) {
  if (took <= 2 * kSamplerPeriod) return;
  const auto judged = witness.Judge({from, from + took, took, 2 * kSamplerPeriod});
  const std::string text =
      fmt::format("{}; {}; a thread of vornsup waited {} ms for a CPU meanwhile", seen, judged.text, waited.count());
  if (judged.hostStalled || waited >= took - 2 * kSamplerPeriod) {
    NoteHostStalled(key, "left out: " + check + " (" + text + ": the host stalled)");
  } else {
    ADD_FAILURE() << text;
  }
}

class VornsupDatabaseFault : public VornsupProgram,
                             public ::testing::WithParamInterface<vorn::testing::SqliteFaultCase> {};

// vornsup in local simulation on a database file with a fault: it keeps running, answers every
// command with what became of the command's effect (applied: its success reply), logs one ERROR
// naming the file, and once the fault is lifted its telemetry sampler writes again within two of its
// write periods.
TEST_P(VornsupDatabaseFault, KeepsRunningAnswersTruthfullyAndWritesAgainOnceTheFaultIsLifted) {
  const auto [fault, whileOperational] = GetParam();  // while running: once Operational
  const std::string file = (dir.Path() / "faulty.db").string();
  // The database as an earlier run left it (a set-up: its time is not checked).
  juv::pesk::PykPesk(file, std::chrono::seconds(10))
      .CreateDataPointByValue<std::string>(network::uri(vornsup_test::kPrefix + std::string("mon/state")), "Off");
  vorn::testing::SqliteFaultInjector injector(fault, file);
  if (!whileOperational) injector.Inject();
  auto program = Start({"-s", "cfg/pesk_db=" + file, "-s", "cfg/localsim=1", "-s", "cfg/pesk_conn_timeout=1"},
                       [&injector] { injector.PrepareProcess(); });
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  juv::pesk::PykPesk reader(file);
  const network::uri sampled(vornsup_test::kPrefix + std::string(kSampledPoint));
  auto stdCmds = Std();
  auto vornCmds = Vorn();
  EXPECT_EQ(stdCmds->Init(), "OK");
  EXPECT_EQ(stdCmds->Enable(), "OK");
  if (whileOperational) {
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return reader.DataPointExists(sampled); }, 10s)) << "the sampler writes";
    injector.Inject();
  }
  EXPECT_EQ(vornCmds->SetTelTipTiltSource(vorntypes::Camera::IMG_GP3), "OK");
  EXPECT_NE(vornCmds->GetSwitchBlock("tt_err_tel").find("switches: camera [0]:2"), std::string::npos)
      << vornCmds->GetSwitchBlock("tt_err_tel");
  EXPECT_EQ(vornCmds->SetCOpt(vorntypes::CentOpt::Create()), "OK");
  for (const int flow : {2, 1}) {  // M5 both ways, then outbound off: inbound is the newest
    auto args = vorntypes::InterfaceControlArgs::Create();
    args->setSystem(vorntypes::TelescopeSystem::TEL_M5);
    args->setDataFlow(static_cast<vorntypes::DataFlow>(flow));
    EXPECT_EQ(flow == 2 ? vornCmds->EnableTelIF(args) : vornCmds->DisableTelIF(args), "OK");
  }
  EXPECT_EQ(stdCmds->GetStatus(), "On;Operational");
  ASSERT_TRUE(program->WaitForOutput("Online database '" + file + "' fails: ")) << program->Out();
  EXPECT_EQ(ErrorLines(*program, file).size(), 1u) << program->Out();

  // What vornsup's threads waited for a CPU from the lift to the last look that found no new write:
  // a loaded host's share, which, or the witness's lateness, excuses a write later than the bound.
  StallWitness witness;
  using vorn::testing::CpuWaits;
  const auto waitsFrom = CpuWaits::Of(program->Pid());
  auto waitsMissing = waitsFrom;
  const auto liftedAt = Clock::now();
  const auto lifted = juv::pesk::PykPeskUtil::Now();
  injector.Lift(program->Pid());
  juv::pesk::PykPeskTimestamp resumed = 0;
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        const auto waits = CpuWaits::Of(program->Pid());
        try {
          resumed = reader.ReadRecord(sampled).timestamp;
        } catch (const juv::pesk::PykPeskException&) {
          waitsMissing = waits;
          return false;  // the database still fails for the test's client too
        }
        if (resumed <= lifted) waitsMissing = waits;
        return resumed > lifted;
      },
      10s))
      << "the sampler did not write again\n" << program->Out();
  const auto took = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(resumed - lifted));
  ExpectWithinTwoSamplerPeriods(witness, liftedAt, took, waitsMissing.LongestSince(waitsFrom),
                                fmt::format("the sampler wrote again {} ms after the lift", Ms(took)),
                                "sampler_stalled", "that the sampler writes again within two of its periods of the lift");
  // What the commands could not write during the fault is written, each point with its newest
  // value, without another command.
  const std::pair<std::string, std::string> newest[] = {
      {"switch_blocks/tt_err_tel/switch_values/camera", "2"},
      {"switch_blocks/tt_err_tel/switches", "camera: [0]=2"},
      {"interfaces/m5/ingress", "true"},
      {"interfaces/m5/egress", "false"},
      {"interfaces/m4/ingress", "false"}};
  const auto value = [&](const std::string& path) {
    try {
      const auto record = reader.ReadRecord(network::uri(vornsup_test::kPrefix + path));
      return record.type.empty() ? std::string("(none)") : record.value;
    } catch (const juv::pesk::PykPeskException& e) {
      return std::string(e.what());
    }
  };
  EXPECT_TRUE(vorn::testing::WaitFor(
      [&] {
        return std::all_of(std::begin(newest), std::end(newest), [&](const auto& p) { return value(p.first) == p.second; });
      },
      5s))
      << [&] {
           std::string seen;
           for (const auto& [path, v] : newest) seen += path + ": " + value(path) + " (newest " + v + ")\n";
           return seen;
         }()
      << program->Out();
  EXPECT_TRUE(program->WaitForOutput("Online database '" + file + "' works again")) << program->Out();
  EXPECT_EQ(stdCmds->GetStatus(), "On;Operational");
  EXPECT_EQ(stdCmds->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << "signal " << program->Signal() << "\n" << program->Out() << program->Err();
}

INSTANTIATE_TEST_SUITE_P(Faults, VornsupDatabaseFault, ::testing::ValuesIn(vorn::testing::kSqliteFaultCases),
                         [](const auto& info) { return vorn::testing::TestName(info.param); });

// vornsup Operational on a Redis server that stops and starts again empty (as a server without
// persistence does): commands are answered meanwhile, the heartbeat's failures cost a few lines,
// and within two of the sampler's periods every point the program holds is back.
// An operator's GetStatus is answered from the state as it stands, without waiting for the work the
// clients queued (the loop runs it in turn, client by client): beside 1,000 clients each with one
// Init in flight (200 in the sanitizers' build, where each Init takes three to four times as long),
// 20 GetStatus of the operator's, each within 100 ms, one every 150 ms from right after the Inits, so
// that they meet the loop's work over 3 s of it (the Inits took 4 to 17 s on two loaded cores; asked
// every 50 ms, a stall of the thread that answers them once every 2 s went unseen in 9 of 10 runs).
// The operator's connection was made before them: the loop takes seconds over the Inits, so a
// GetStatus that waited for the loop would wait that long. Each Init is answered too (a client that
// stays gets its reply). A GetStatus over its bound is excused only when the witness, or the
// kernel's count of the time the threads of its path waited for a CPU within its own span
// (StatusPath), covers the overrun. Before, the operator's GetStatus took its turn behind one Init
// of each client: 8.7 s (median) beside 1,000.
TEST_F(VornsupProgram, AnOperatorsGetStatusIsAnsweredAtOnceBesideAThousandInitsInFlight) {
  vorn::common::RaiseDescriptorLimit();  // the test's own connections
  auto program = Start();
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kClients = 200;
#else
  constexpr int kClients = 1000;
#endif
  auto operatorClient = ConnectedOperator();
  std::vector<std::unique_ptr<ZmtpPeer>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<ZmtpPeer>(Port()));
  for (int i = 0; i < kClients; ++i) ASSERT_TRUE(clients[i]->SendRaw(StdRequest(1, "Init")));
  const auto sent = Clock::now();
  EXPECT_TRUE(StatusAnsweredAtOnce(*program, *operatorClient, fmt::format("{} Inits in flight", kClients), 150ms));
  const auto asked = Clock::now();
  int ok = 0;
  for (auto& c : clients) {
    const auto reply = c->ReadMessage(120000ms);
    if (reply && reply->back().find("\"reply\":\"OK\"") != std::string::npos) ++ok;
  }
  EXPECT_EQ(ok, kClients) << "Inits answered \"OK\"";
  std::cout << fmt::format("the operator asked over {} ms of the {} ms the Inits took\n", Ms(asked - sent),
                           Ms(Clock::now() - sent));
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// 50 clients keep costly commands queued all along (GetConfig of 1 MiB of keys, Init, GetConfig of
// 200 KB, each sent again as its reply comes): an operator's GetStatus is answered within 100 ms,
// every time of 20, where it took its turn behind one command of each client before.
TEST_F(VornsupProgram, AnOperatorsGetStatusIsAnsweredAtOnceBesideFiftyClientsWithCostlyCommandsQueued) {
  auto program = Start();
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  auto operatorClient = ConnectedOperator();
  constexpr int kClients = 50;
  const std::string large = ConfigKeys(1'000'000), small = ConfigKeys(200'000);
  const std::string mix[] = {VornRequest(1, "GetConfig", large), StdRequest(2, "Init"), VornRequest(3, "GetConfig", small)};
  std::atomic<bool> sending{true};
  std::atomic<int> replies{0}, lost{0};
  std::vector<std::thread> costly;
  for (int c = 0; c < kClients; ++c) {
    costly.emplace_back([&, c] {
      ZmtpPeer peer(Port());
      for (const auto& request : mix) {
        if (!peer.SendRaw(request, 30000ms)) return;
      }
      auto lastReply = Clock::now();
      for (int next = c; sending;) {
        if (!peer.ReadMessage(200ms)) {
          if (Clock::now() - lastReply < 30s) continue;
          ++lost;
          return;
        }
        lastReply = Clock::now();
        ++replies;
        if (!peer.SendRaw(mix[next++ % 3], 30000ms)) return;  // its queue stays full
      }
    });
  }
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return replies.load() >= kClients; }, 60s)) << replies.load() << " replies";
  EXPECT_TRUE(StatusAnsweredAtOnce(*program, *operatorClient, "50 clients with costly commands queued"));
  sending = false;
  for (auto& t : costly) t.join();
  EXPECT_EQ(lost.load(), 0) << "the costly clients waited 30 s for a reply";
  std::cout << fmt::format("{} replies to the costly clients meanwhile\n", replies.load());
  program->Kill(SIGKILL);  // what the clients left queued would take the loop a while
  (void)program->Wait();
}

// Peers that each connect, greet and send 64 KiB of requests without a body (4 bytes each: the
// delimiter and an empty frame, a bad request the server answers), reading nothing (a receive buffer
// of 4 KiB), until the flood ends; one the server closes stays closed. A thread of its own sends.
class EmptyRequestFlood {
 public:
  EmptyRequestFlood(int port, int peers) {
    m_burst = ZmtpPeer::Greeting() + ZmtpPeer::ReadyCommand();
    for (int i = 0; i < 16384; ++i) m_burst += ZmtpPeer::Request("");
    for (int i = 0; i < peers; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      const int buffer = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<std::uint16_t>(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        continue;
      }
      m_peers.push_back({fd, 0});
    }
    m_thread = std::thread([this] { Send(); });
  }
  ~EmptyRequestFlood() {
    m_running = false;
    m_thread.join();
    for (const auto& p : m_peers) ::close(p.fd);
  }
  EmptyRequestFlood(const EmptyRequestFlood&) = delete;
  EmptyRequestFlood& operator=(const EmptyRequestFlood&) = delete;
  std::uint64_t BytesSent() const { return m_sent.load(); }

 private:
  struct Peer {
    int fd;
    std::size_t sent;  // of the burst; its size once done or closed
  };
  void Send() {
    std::vector<pollfd> waiting;
    while (m_running) {
      waiting.clear();
      for (const auto& p : m_peers) {
        if (p.sent < m_burst.size()) waiting.push_back({p.fd, POLLOUT, 0});
      }
      if (waiting.empty()) return;
      if (::poll(waiting.data(), waiting.size(), 50) <= 0) continue;
      for (auto& p : m_peers) {
        if (p.sent >= m_burst.size()) continue;
        const ssize_t n = ::send(p.fd, m_burst.data() + p.sent, m_burst.size() - p.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          p.sent += static_cast<std::size_t>(n);
          m_sent += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ENOTCONN) {
          p.sent = m_burst.size();  // closed by the server
        }
      }
    }
  }

  std::string m_burst;
  std::vector<Peer> m_peers;
  std::atomic<bool> m_running{true};
  std::atomic<std::uint64_t> m_sent{0};
  std::thread m_thread;
};

// A fresh operator (a client of its own for each ask: its connection's handshake, then its request)
// asks GetStatus every 300 ms while 300 peers flood vornsup with 64 KiB of requests without a body
// each, three rounds of 4 s in a row: 99 of 100 asks are answered within 100 ms, and every one within
// 500 ms. An ask over its bound is excused only when the witness, or the time vornsup's request/reply
// thread, the client's ZeroMQ threads and the asking thread waited for a CPU within the ask's own
// span (a moment at which several waited counted once), covers the overrun (a note says so); one
// that is not names what vornsup's thread ran. Before, the newcomer's handshake and
// request were read behind every flooding connection that had bytes to read, four of them a round:
// the longest ask took 1.1 to 4.3 s.
TEST_F(VornsupProgram, AFreshOperatorsGetStatusIsAnsweredAtOnceBesideAFloodOfRequestsWithoutABody) {
  vorn::common::RaiseDescriptorLimit();  // the test's own connections
  auto program = Start();
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kMost = 3000ms, kMostAt99 = 1000ms;
#else
  constexpr auto kMost = 500ms, kMostAt99 = 100ms;
#endif
  StallWitness witness;
  auto path = StatusPath(*program);
  std::vector<long long> took;
  int over99 = 0;
  std::string overruns;
  for (int round = 0; round < 3; ++round) {
    EmptyRequestFlood flood(Port(), 300);
    const auto end = Clock::now() + 4s;
    while (Clock::now() < end) {
      const auto ran = vorn::testing::CpuWaits::Of(program->Pid(), "rr-io");
      const auto from = Clock::now();
      std::string status;
      try {
        stdif::StdCmdsSync operatorClient(endpoint + "StdCmds", ReplyTime(10s));
        status = operatorClient.GetStatus();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "a fresh operator's GetStatus beside the flood: " << e.what();
        return;
      }
      const auto t = Clock::now() - from;
      ASSERT_EQ(status.rfind("On;", 0), 0u) << status;
      took.push_back(Ms(t));
      if (t > kMostAt99) {
        // The ask spans the server's thread (which answers GetStatus itself) and the client's own: the
        // test's ZeroMQ threads, and this thread, which makes the connection and sees the reply. What
        // they waited for a CPU within the ask is the host's (a moment at which several waited, once);
        // what the server's thread ran is its own work.
        const auto judged = witness.Judge({from, from + t, t, kMostAt99});
        const auto excuse = path.Of(from, t, kMostAt99);
        const std::string text =
            fmt::format("{} ms ({}; {}; vornsup's request/reply thread ran {} ms)", Ms(t), judged.text,
                        path.Describe(from, t, excuse),
                        vorn::testing::CpuWaits::Of(program->Pid(), "rr-io").RanSince(ran).count());
        if (judged.hostStalled || excuse.Covers()) {
          NoteHostStalled(fmt::format("status_stalled_{}", took.size()), "excused: " + text + ": the host stalled");
        } else {
          ++over99;
          overruns += "\n  " + text;
          EXPECT_LE(t, kMost) << "a fresh operator's GetStatus beside the flood took " << text;
        }
      }
      std::this_thread::sleep_for(300ms);  // the operator's pace
    }
    EXPECT_GT(flood.BytesSent(), 300u * 4096) << "round " << round << ": the flood's requests were not read";
  }
  std::sort(took.begin(), took.end());
  EXPECT_LE(over99 * 100, static_cast<int>(took.size())) << "asks over " << kMostAt99.count() << " ms, not the host's, of "
                                                         << took.size() << ":" << overruns;
  std::cout << fmt::format("a fresh operator's GetStatus beside 300 peers sending requests without a body: median {} "
                           "ms, 99th percentile {} ms, longest {} ms ({} asks)\n",
                           took[took.size() / 2], took[(took.size() * 99 + 99) / 100 - 1], took.back(), took.size());
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// A leap-seconds.list (NTP seconds, TAI - UTC) with the 28 leap seconds from 1972 to 2017 and one
// more at each of the given UTC days (whole days since 1970), the first 38 s, the next 39 s, ...
std::string LeapSecondsList(const std::vector<std::int64_t>& moreDays) {
  constexpr std::int64_t kNtpToUnix = 2208988800;
  constexpr std::int64_t kLeaps[] = {2272060800, 2287785600, 2303683200, 2335219200, 2366755200, 2398291200, 2429913600,
                                     2461449600, 2492985600, 2524521600, 2571782400, 2603318400, 2634854400, 2698012800,
                                     2776982400, 2840140800, 2871676800, 2918937600, 2950473600, 2982009600, 3029443200,
                                     3076704000, 3124137600, 3345062400, 3439756800, 3550089600, 3644697600, 3692217600};
  std::string text = "# a test's leap-second list\n";
  int offset = 10;
  for (const std::int64_t ntp : kLeaps) text += fmt::format("{}\t{}\n", ntp, offset++);
  for (const std::int64_t day : moreDays) text += fmt::format("{}\t{}\n", day * 86400 + kNtpToUnix, offset++);
  return text;
}

// A caller whose TAI clock is a second behind or ahead of the server's is served within a reply time
// of 500 ms: vornsup reads a leap-second table with one leap second more than vornctl's own (its TAI
// a second ahead, as a host with a newer table than another's has it), or vornctl one with a leap
// second more than vornsup's. The request carries the time its caller waits, judged from its arrival
// on the server's host; before, it carried the caller's instant of giving up, and vornsup refused a
// GetStatus or Init of a caller a second behind it as come after its deadline. vornsup names the
// table it took and its newest entry, beyond the built-in table's.
TEST_F(VornsupProgram, ACallerWhoseClockIsASecondOffTheServersIsServedWithinAReplyTimeOf500Ms) {
  using Days = std::chrono::duration<std::int64_t, std::ratio<86400>>;
  const auto today = std::chrono::floor<Days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day date{std::chrono::sys_days(today)};
  // The first day of this month and of the month before: past instants, beyond the built-in table.
  const std::chrono::sys_days thisMonth{date.year() / date.month() / 1};
  const std::chrono::year_month_day before{thisMonth - Days(1)};
  const std::chrono::sys_days lastMonth{before.year() / before.month() / 1};
  const auto serverTable = dir.Path() / "server-leap-seconds.list";
  const auto aheadTable = dir.Path() / "ahead-leap-seconds.list";
  std::ofstream(serverTable) << LeapSecondsList({lastMonth.time_since_epoch().count()});
  std::ofstream(aheadTable) << LeapSecondsList({lastMonth.time_since_epoch().count(),
                                                thisMonth.time_since_epoch().count()});
  auto program = Start({}, {}, {"HIRLO_LEAP_SECONDS_LIST=" + serverTable.string()});
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  const std::chrono::year_month_day newest{lastMonth};
  const std::string named = fmt::format("leap-second table {}: last entry {:04}-{:02}-01 UTC (TAI - UTC = 38 s)",
                                        serverTable.string(), static_cast<int>(newest.year()),
                                        static_cast<unsigned>(newest.month()));
  ASSERT_TRUE(program->WaitForOutput(named, 5s)) << program->Out();
  if (program->Out().find("Time source: CLOCK_TAI") != std::string::npos) {
    NoteHostStalled("left_out", "left out: a caller a second off the server's clock (this host keeps TAI in its "
                                "kernel, which both programs read: a leap-second table moves neither)");
  }

  struct Case {
    const char* name;
    std::vector<std::string> env;  // vornctl's
  };
  const Case cases[] = {
      {"the caller a second behind the server (the built-in table, its file missing)",
       {"HIRLO_LEAP_SECONDS_LIST=" + (dir.Path() / "no-such.list").string()}},
      {"the caller a second ahead of the server", {"HIRLO_LEAP_SECONDS_LIST=" + aheadTable.string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* command : {"GetStatus", "Init", "GetStatus"}) {
      Program vornctl(VORNCTL, {"--timeout", "500", endpoint, "StdCmds", command}, dir.Path(),
                      fmt::format("vornctl{}", ++runs), c.env);
      EXPECT_EQ(vornctl.Wait(), 0) << command << ": " << vornctl.Out() << vornctl.Err();
      const std::string reply = vornctl.Out();
      EXPECT_TRUE(reply == "OK\n" || reply.rfind("On;NotOperational;", 0) == 0)
          << command << " answered " << reply << vornctl.Err();
    }
  }
  EXPECT_EQ(program->Out().find("after its deadline"), std::string::npos) << program->Out();
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// A command a client sent whole is carried out though the client left before its turn; a query of a
// client that left is dropped unrun, and said so. Four clients keep the loop busy with GetConfig of
// 1 MiB of keys; meanwhile a client sends Init and closes at once, and another sends GetConfig and
// closes: the state is Ready once the loop is through, and vornsup's output names the dropped query.
// Before, both were dropped without a line (the state stayed NotReady).
TEST_F(VornsupProgram, ACommandSentWholeIsCarriedOutThoughItsClientLeftAndAQueryIsDroppedSayingSo) {
  auto program = Start();
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  std::string busy;
  for (std::uint64_t id = 1; id <= 8; ++id) busy += VornRequest(id, "GetConfig", ConfigKeys(1'000'000));
  std::vector<std::unique_ptr<ZmtpPeer>> keeping;
  for (int c = 0; c < 4; ++c) {
    keeping.push_back(std::make_unique<ZmtpPeer>(Port()));
    ASSERT_TRUE(keeping.back()->SendRaw(busy, 30000ms));
  }
  {
    ZmtpPeer query(Port());
    ASSERT_TRUE(query.SendRaw(VornRequest(1, "GetConfig", "cfg/sm_scxml")));
  }
  {
    ZmtpPeer command(Port());
    ASSERT_TRUE(command.SendRaw(StdRequest(1, "Init")));
  }
  for (auto& k : keeping) {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(k->ReadMessage(60000ms).has_value()) << "a busy client's reply " << i;
  }
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return Std()->GetStatus() == "On;NotOperational;Ready"; }, 10s))
      << "the Init of a client that left was not carried out: " << Std()->GetStatus();
  EXPECT_TRUE(program->WaitForOutput("Request VornEvents.GetConfig of a client that left before its turn was dropped, "
                                     "not run: its reply was its one effect (1 such request dropped so far)",
                                     10s))
      << program->Out();
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// 1,500 clients, one after another, connect, send Init and leave at once (300 in the sanitizers'
// build). Their Inits are commands sent whole, so the loop carries them out in turn; an operator who
// asks for the status when they are done is answered within 1 s all the same (the status waits for
// no client's work), and an operator's Init, queued behind one of each, is carried out after them.
TEST_F(VornsupProgram, InitsOfClientsThatLeftAreCarriedOutAndAnOperatorIsAnsweredWithinASecondOfTheirEnd) {
  auto program = Start();
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  StallWitness witness;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kCycles = 300;
#else
  constexpr int kCycles = 1500;
#endif
  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto begun = Clock::now();
    for (int i = 0; i < kCycles; ++i) {
      ZmtpPeer client(Port());
      ASSERT_TRUE(client.SendRaw(StdRequest(1, "Init")));
    }
    const auto ended = Clock::now();
    std::cout << fmt::format("{} clients connected, sent Init and left in {} ms\n", kCycles, Ms(ended - begun));
    const auto answered = OperatorAnsweredWithin(ended, 1000ms, witness,
                                                 fmt::format("{} clients that sent Init and left", kCycles), attempt);
    if (answered) {
      EXPECT_TRUE(*answered);
      break;
    }
    if (attempt == 3) {
      NoteHostStalled("left_out", fmt::format("left out: that an operator is answered within 1 s of the end of {} "
                                              "clients that sent Init and left (the host stalled every attempt)",
                                              kCycles));
    }
  }
  stdif::StdCmdsSync operatorClient(endpoint + "StdCmds", ReplyTime(300s));
  const auto initFrom = Clock::now();
  EXPECT_EQ(operatorClient.Init(), "OK");
  std::cout << fmt::format("an operator's Init after them: answered in {} ms, once their Inits were carried out\n",
                           Ms(Clock::now() - initFrom));
  EXPECT_EQ(operatorClient.GetStatus(), "On;NotOperational;Ready");
  EXPECT_EQ(operatorClient.Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

TEST_F(VornsupProgram, ARedisServerThatComesBackEmptyGetsEveryPointAgain) {
  vorn::testing::RedisServer server(/*durable=*/false);
  auto program = Start({"-s", "cfg/pesk_db=" + server.Address(), "-s", "cfg/localsim=1", "-s", "cfg/pesk_conn_timeout=1"});
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  auto stdCmds = Std();
  auto vornCmds = Vorn();
  EXPECT_EQ(stdCmds->Init(), "OK");
  EXPECT_EQ(stdCmds->Enable(), "OK");
  const std::string keys = "redis-cli -p " + std::to_string(server.Port()) + " --scan --pattern 'pesk:*'";
  auto keySet = [&] {
    const auto lines = Lines(RunCommand(keys));
    return std::set<std::string>(lines.begin(), lines.end());
  };
  // The objects make their points when they connect, through the point writer, which a loaded host
  // may leave behind the publisher's first cycle and its heartbeat: the points are taken once both
  // are there.
  std::set<std::string> held;
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        held = keySet();
        return held.count("pesk:/juv/cs/vorn/mon/heartbeat") == 1 && held.size() > 300;
      },
      10s))
      << held.size() << " points, the heartbeat " << (held.count("pesk:/juv/cs/vorn/mon/heartbeat") == 1 ? "among them" : "not among them");

  // The lines of the outage from here on: a loaded host may have given the start-up an outage of its
  // own (an Init whose operations spent their budget waiting for the CPU), told by its own lines.
  const std::size_t stopAt = [&] {
    const std::string out = program->Out();
    const auto end = out.rfind('\n');
    return end == std::string::npos ? 0 : end + 1;
  }();
  auto linesSinceStop = [&](const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : Lines(program->Out().substr(stopAt))) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  };
  server.Stop();
  EXPECT_EQ(vornCmds->SetTelTipTiltSource(vorntypes::Camera::IMG_GP2), "OK");
  const std::string heartbeat = "Cannot write to PESK the key " + std::string(vornsup_test::kPrefix) + "mon/heartbeat";
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] { return !linesSinceStop(heartbeat + " (10 writes failed in a row)").empty(); }, 10s))
      << program->Out();
  EXPECT_EQ(linesSinceStop(heartbeat).size(), 2u) << "the 1st and the 10th failure\n" << program->Out();
  // Its start, told once: an ERROR, or a WARN that it fails again when the start-up's outage ended
  // less than the relapse window before.
  const std::string database = "Online database '" + server.Address() + "' fails";
  std::size_t told = 0;
  for (const auto& line : linesSinceStop(database)) {
    told += line.find(", ERROR, ") != std::string::npos || line.find("fails again within") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(told, 1u) << program->Out();

  StallWitness witness;
  server.Start();
  // From the server's return (Start returns once it answers), not from before the start: on a
  // loaded host starting the server takes a good part of the bound.
  const auto started = Clock::now();
  std::set<std::string> back;
  // When the last look that found a point missing began: a point was still missing then or later.
  // (Not the end of the look that found them all: on a loaded host one look, a redis-cli run, takes
  // a good part of the bound itself.)
  auto missingAt = started;
  // What vornsup's threads waited for a CPU from the return to that look: a loaded host's share.
  using vorn::testing::CpuWaits;
  const auto waitsFrom = CpuWaits::Of(program->Pid());
  auto waitsMissing = waitsFrom;
  EXPECT_TRUE(vorn::testing::WaitFor(
      [&] {
        const auto looking = Clock::now();
        const auto waits = CpuWaits::Of(program->Pid());
        back = keySet();
        const bool all = std::includes(back.begin(), back.end(), held.begin(), held.end());
        if (!all) {
          missingAt = looking;
          waitsMissing = waits;
        }
        return all;
      },
      10s))
      << held.size() << " points before, " << back.size() << " after";
  // Within two sampler periods of the server's return, unless the witness, or a thread of vornsup
  // kept waiting for a CPU, shows the host held the programs that long.
  const auto took = missingAt - started;
  std::cout << fmt::format("after the server's return: a point missing at {} ms at the latest, all seen at {} ms\n",
                           Ms(took), Ms(Clock::now() - started));
  ExpectWithinTwoSamplerPeriods(witness, started, took, waitsMissing.LongestSince(waitsFrom),
                                fmt::format("a point still missing {} ms after the server's return", Ms(took)),
                                "points_back_stalled",
                                "that every point is back within two sampler periods of the server's return");
  EXPECT_EQ(stdCmds->GetStatus(), "On;Operational");
  EXPECT_EQ(stdCmds->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// --- A thread of zarn's loop held -----------------------------------------------------------------

// The built zarn, launched by vornsup and Operational (one corvi camera and its image processing),
// one thread of its loop held where it stands while the others run, as a debugger holds it: the
// camera's input, Corvi_IMG_GP1. While it is held, zarn names it (WARN, with how long), zarn's and
// vornsup's GetStatus show "ZarnLoopStalled", vornsup names it too (WARN), and the points say so:
// performance/interfaces/stale, performance/loop/stalled and the camera's stream stale. Released, it
// passes again: both tell it (INFO), the note goes, the points are false again; zarn runs on. Before,
// a held unit showed nowhere until it ran again.
TEST_F(VornsupProgram, AThreadOfZarnsLoopHeldIsShownWhileItIsHeldAndToldOnceItRunsAgain) {
  ::setenv("CFGPATH", VORNSUP_CONFIG_ROOT ":" VORN_SOURCE_ROOT ":" VORN_EXAMPLE_DATA_DIR, 1);
  const std::string zarnEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  const auto zarnConfig = dir.Path() / "zarn.yaml";
  std::ofstream(zarnConfig) << vornsup_test::ImagingZarnConfig(zarnEndpoint, "  publish_period_ms: 200\n");
  auto program = Start({"-s", std::string("cfg/vorn_start_command=") + ZARN_PROGRAM, "-s",
                        fmt::format("cfg/vorn_start_params=-s cfg/pesk_db={} -c", (dir.Path() / "zarn.db").string()),
                        "-s", "cfg/vorn_start_nwcfg=" + zarnConfig.string(), "-s",
                        "cfg/req_endpoint_zarn=" + zarnEndpoint});
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  stdif::StdCmdsSync lifecycle(endpoint + "StdCmds", ReplyTime(60s));
  ASSERT_EQ(lifecycle.Init(), "OK");
  ASSERT_EQ(lifecycle.Enable(), "OK") << program->Out();
  const auto children = vorn::testing::ChildrenOf(program->Pid());
  ASSERT_EQ(children.size(), 1u) << "vornsup's children: " << children.size();
  const pid_t zarnPid = children.front();
  auto stdCmds = Std();
  stdif::StdCmdsSync zarn(zarnEndpoint + "StdCmds", ReplyTime(10s));
  const std::string operational = "On;Operational", stalled = operational + ";ZarnLoopStalled";
  ASSERT_EQ(stdCmds->GetStatus(), operational);
  juv::pesk::PykPesk db((dir.Path() / "pesk.db").string());
  const auto value = [&](const std::string& path) {
    try {
      const auto record = db.ReadRecord(network::uri(std::string(vornsup_test::kPrefix) + path));
      return record.type.empty() ? std::string("(none)") : record.value;
    } catch (const std::exception& e) {
      return std::string("(") + e.what() + ")";  // a read the loaded host's file did not answer in time
    }
  };
  const char* const kPoints[] = {"performance/interfaces/stale", "performance/loop/stalled",
                                 "performance/interfaces/gp1_img/inbound/stale"};
  const auto points = [&](const std::string& shown) {
    return std::all_of(std::begin(kPoints), std::end(kPoints), [&](const char* path) { return value(path) == shown; });
  };
  const auto shownPoints = [&] {
    std::string text;
    for (const char* path : kPoints) text += fmt::format("{} {}; ", path, value(path));
    return text;
  };
  EXPECT_EQ(program->Out().find("stalled"), std::string::npos) << "a healthy loop named stalled\n" << program->Out();

  vorn::testing::ThreadHold hold(zarnPid, "Corvi_IMG_GP1");
  if (!hold.Held()) {
    NoteHostStalled("left_out", "left out: that a thread of zarn's loop held is shown: it cannot be held here (" +
                                    hold.Error() + ")");
    EXPECT_EQ(lifecycle.Exit(), "OK");
    EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
    return;
  }
  // Named within its bound (2 s) and a publish period or two of zarn's, and a few of vornsup's cycles.
  std::string status;
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return (status = stdCmds->GetStatus()) == stalled; }, 20s))
      << "vornsup still says " << status << " 20 s after the hold\n" << program->Out();
  EXPECT_EQ(zarn.GetStatus(), stalled) << "zarn's own status";
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return points("true"); }, 5s)) << shownPoints();
  EXPECT_TRUE(program->WaitForOutput("Corvi_IMG_GP1: stalled: its loop has not passed for ", 5s)) << program->Out();
  EXPECT_TRUE(program->WaitForOutput("; its stream gp1_img.inbound is stale\n", 5s)) << program->Out();
  EXPECT_TRUE(program->WaitForOutput(fmt::format("ZARN/GNU Radio (pid {}): its loop has stalled: a unit has not "
                                                 "passed within its bound: Corvi_IMG_GP1 for ",
                                                 zarnPid),
                                     5s))
      << program->Out();
  // Shown while it lasts (the lines are not repeated within a minute).
  EXPECT_EQ(stdCmds->GetStatus(), stalled);

  hold.Release();
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return (status = stdCmds->GetStatus()) == operational; }, 10s))
      << "vornsup still says " << status << " 10 s after the release\n" << program->Out();
  EXPECT_EQ(zarn.GetStatus(), operational);
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return points("false"); }, 5s)) << shownPoints();
  EXPECT_TRUE(program->WaitForOutput("Corvi_IMG_GP1: passes its loop again after at least ", 5s)) << program->Out();
  EXPECT_TRUE(program->WaitForOutput(fmt::format("ZARN/GNU Radio (pid {}): its loop passes again (", zarnPid), 5s))
      << program->Out();
  EXPECT_EQ(vorn::testing::ChildrenOf(program->Pid()), std::vector<pid_t>{zarnPid}) << "zarn is kept";
  EXPECT_EQ(lifecycle.Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// --- The hold on a service whose endpoint does not answer ---------------------------------------

// What a running service's publisher writes, from a child process of the test's (made before the test
// starts a thread of its own), for at most 200 s: a stream record every 50 ms on "zarn_telem" and the
// record of its loop every 100 ms on "zarn_loop" (one unit, its passes moving on). Signal 10
// (SIGUSR1) holds the loop: the records go on coming, its passes stand still, as when every unit of
// a zarn is held and its publisher runs. Signal 19 stops it all, as it stops the service.
volatile sig_atomic_t g_loopHeld = 0;

std::unique_ptr<vorn::testing::ChildProcess> StartServicePublisher() {
  return std::make_unique<vorn::testing::ChildProcess>([] {
    namespace shmif = vorn::common::shmif;
    ::signal(SIGUSR1, [](int) { g_loopHeld = 1; });
    shmif::ShmIf::Setup("");
    shmif::ShmIf registry;
    shmif::ShmWriterBoost streams(registry, "zarn_telem");
    shmif::ShmWriterRT loop(registry, "zarn_loop");
    std::uint64_t passes = 0;
    for (std::uint32_t n = 1; n <= 4000; ++n) {
      const std::int64_t now = hirlo::Hirlo::now().time_since_epoch().count();
      shmif::InterfaceMetric record{};
      record.timestamp = now;
      record.valid = 1;
      record.stream_id = shmif::DataStreamIdentifier::M5_INBOUND;
      record.enabled = 1;
      record.sample_count = n;
      record.period = 0.05f;
      streams.TrySend(&record);
      if (n % 2 == 0) {
        if (g_loopHeld == 0) passes += 100;
        shmif::ZarnLoopMetric state{};
        state.timestamp = now;
        state.valid = 1;
        state.records = n / 2;
        state.running = 1;
        state.unit_count = 1;
        std::strcpy(state.units[0].name, "M5Output");
        state.units[0].passes = passes;
        state.units[0].bound_ms = 2000;
        state.fs_answerless_share = -1.0f;
        loop.TimedSend(&state, std::chrono::microseconds(0));
      }
      std::this_thread::sleep_for(50ms);  // the service's publish periods
    }
    return 0;
  });
}

// How the service's endpoint stops answering the supervisor's watch while the service's loop runs.
struct Withheld {
  const char* name;
  bool held;         // no connection can be made (else: requests on a connection go unanswered)
  const char* note;  // GetStatus's note
};

void PrintTo(const Withheld& withheld, std::ostream* out) { *out << withheld.name; }

class VornsupServiceHold : public VornsupProgram, public ::testing::WithParamInterface<Withheld> {};

// vornsup Operational with a service it did not launch (a stand-in of the service's commands on a
// free port, fakeZarn.hpp) whose loop runs: the record on "zarn_loop" shows its units' passes moving
// on. Its status goes unanswered on a connection that is up (the stand-in never answers GetStatus),
// or no connection to its endpoint can be made (the endpoint taken by a listening socket that
// accepts none, as a flood at the server's cap leaves newcomers waiting). vornsup shows it in
// GetStatus's note after 5 s with the WARN that says which and that the loop runs, and keeps the
// service Operational well past the 15 s of the status alone. Once the loop stands still while its
// records and the stream telemetry go on coming (a zarn whose units are all held while its publisher
// runs), vornsup shows "ZarnLoopStalled" as well after 5 s and leaves Operational 15 s after the
// last progress, not before: the arrival of telemetry is no evidence that the loop runs; the bound is
// excused only for the time the stall witness covers. Before, the status alone decided (a flood on
// zarn's endpoint made vornsup stop a zarn whose loop ran), then the telemetry's arrival (a zarn
// whose units were all held was kept for good, its WARN saying its loop ran).
TEST_P(VornsupServiceHold, AServiceWhoseLoopRunsIsKeptWhateverItsEndpointAnswersAndLeftOnceItStandsStill) {
  const Withheld& withheld = GetParam();
  auto publisher = StartServicePublisher();
  auto served = std::make_unique<vornsup_test::ServedZarn>();
  served->fake->SetReply("GetStatus", "On;Operational");
  const std::string zarn = served->endpoint;
  auto program = Start({"-s", "cfg/req_endpoint_zarn=" + zarn});
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  auto stdCmds = Std();
  ASSERT_EQ(stdCmds->Init(), "OK");
  ASSERT_EQ(stdCmds->Enable(), "OK") << program->Out();
  ASSERT_EQ(stdCmds->GetStatus(), "On;Operational");

  struct Listener {
    int fd = -1;
    ~Listener() {
      if (fd >= 0) ::close(fd);
    }
  } listener;
  if (withheld.held) {
    // The stand-in's server gone, its port taken by a socket that listens and accepts none: the
    // kernel completes the connections, which wait in its queue, and no handshake is ever answered.
    const int port = juv::wyv::rr::ParseEndpoint(zarn).port;
    served.reset();
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener.fd, 0);
    const int on = 1;
    ::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << errno;
    ASSERT_EQ(::listen(listener.fd, 8), 0);
  } else {
    served->fake->SetSilent("GetStatus");
  }
  const std::string operational = "On;Operational", noted = operational + ";" + withheld.note,
                    stalled = noted + ";ZarnLoopStalled";
  std::string status;
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return (status = stdCmds->GetStatus()) != operational; }, 20s))
      << "vornsup still says " << status << "\n" << program->Out();
  ASSERT_EQ(status, noted) << program->Out();
  const std::string warn =
      withheld.held
          ? fmt::format("ZARN at {}: no connection to its endpoint {} could be made for 5 s (the status watch's "
                        "connection ended, or was not accepted); the endpoint holds 0 connections",
                        zarn, zarn)
          : fmt::format("ZARN at {} has not answered its status for 5 s on a connection that is up; its loop runs: its "
                        "units go on passing: GetStatus shows \"ZarnNotAnswering\"; at 15 s without an answer and "
                        "without progress of its loop the supervisor leaves Operational and stops it\n",
                        zarn);
  EXPECT_TRUE(program->WaitForOutput(warn, 5s)) << program->Out();
  if (withheld.held) {
    EXPECT_TRUE(program->WaitForOutput("; its loop runs: its units go on passing: GetStatus shows \"ZarnEndpointHeld\"; "
                                       "the supervisor stops it only once its loop has also shown no progress for 15 s\n",
                                       5s))
        << program->Out();
  }

  // Kept: 12 s more, the status left unanswered for about 17 s by their end.
  const auto keptUntil = Clock::now() + 12s;
  while (Clock::now() < keptUntil) {
    ASSERT_EQ(status = stdCmds->GetStatus(), noted) << program->Out();
    std::this_thread::sleep_for(250ms);  // the operator's pace
  }
  EXPECT_EQ(program->Out().find("did not answer its status"), std::string::npos) << program->Out();

  // The loop stands still while its records and the telemetry go on: shown stalled after 5 s, left
  // 15 s after its last progress.
  StallWitness witness;
  publisher->Kill(SIGUSR1);
  const auto held = Clock::now();
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return (status = stdCmds->GetStatus()) != noted; }, 20s))
      << "vornsup still says " << status << "\n" << program->Out();
  EXPECT_EQ(status, stalled) << program->Out();
  EXPECT_TRUE(program->WaitForOutput(fmt::format("ZARN at {}: its loop has stalled: its units' passes have not moved "
                                                 "for 5 s: GetStatus shows \"ZarnLoopStalled\"",
                                                 zarn),
                                     5s))
      << program->Out();
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return (status = stdCmds->GetStatus()) != stalled; }, 40s))
      << "vornsup still says " << status << "\n" << program->Out();
  const auto left = Clock::now();
  EXPECT_EQ(status, "On;NotOperational;Ready") << program->Out();
  EXPECT_GE(left - held, 14s) << "left Operational while the loop still ran\n" << program->Out();
  if (left - held > 17s) {
    const auto judged = witness.Judge({held, left, left - held, 17s});
    if (judged.hostStalled) {
      NoteHostStalled("left_out", "left out: that vornsup left Operational within 17 s of the loop's hold (" +
                                      judged.text + ")");
    } else {
      ADD_FAILURE() << "vornsup left Operational " << Ms(left - held) << " ms after the loop's hold ("
                    << judged.text << ")\n" << program->Out();
    }
  }
  EXPECT_TRUE(program->WaitForOutput(fmt::format("ZARN at {} did not answer its status and its loop showed no "
                                                 "progress for 15 s: the supervisor leaves Operational and stops it\n",
                                                 zarn),
                                     5s))
      << program->Out();
  publisher->Kill(SIGKILL);
  EXPECT_EQ(stdCmds->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

INSTANTIATE_TEST_SUITE_P(Withheld, VornsupServiceHold,
                         ::testing::Values(Withheld{"unanswered", false, "ZarnNotAnswering"},
                                           Withheld{"held", true, "ZarnEndpointHeld"}),
                         [](const ::testing::TestParamInfo<Withheld>& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace
}  // namespace vorn_program_test
