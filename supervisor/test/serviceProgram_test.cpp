// The built vornsup launching its service as a child process: the built zarn (on a free port, with
// a shared-memory prefix and an online database of the test's own, the shipped chart) brought to
// Operational and steered through vornsup, and a stand-in child (tools/testChild.cpp) with a
// simulated service client for the launch, the stop after the bound, the exit codes and a start
// command that cannot run.
#include "fakeZarn.hpp"
#include "imagingZarnConfig.hpp"
#include "appif/appCmds.hpp"
#include "vornif/vornCmds.hpp"
#include "stdif/stdCmds.hpp"
#include "zarnif/zarnCmds.hpp"

#include "pesk/pykPesk.hpp"
#include "redisServer.hpp"
#include "skolt/logText.hpp"
#include "supervisorTestSupport.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/rr/qos.hpp"
#include "wyv/wyv.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_serviceProgram_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vornsup_test::ProcessState;
using vornsup_test::ReplyTime;
using vornsup_test::WaitServing;
using vorn::testing::ChildrenOf;
using vorn::testing::ParentOf;
using vorn::testing::Program;
using vorn::testing::WaitFor;
using Clock = std::chrono::steady_clock;

std::string ExecutableOf(int pid) {
  std::error_code ec;
  return std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string();
}

// A field of /proc/<pid>/status ("CapEff", "NoNewPrivs"), empty when it cannot be read.
std::string StatusField(const std::string& pid, const std::string& field) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) != 0) continue;
    const auto value = line.find_first_not_of(" \t", field.size() + 1);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return {};
}

class VornsupService : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CFGPATH", VORNSUP_CONFIG_ROOT ":" VORN_SOURCE_ROOT ":" VORN_EXAMPLE_DATA_DIR, 1);
    vornsup_test::UseLoopbackDds();
    endpoint = fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort());
    juv::wyv::loadWyvForUri(endpoint, {});
  }
  void TearDown() override {
    // What the test's service left under its prefix (a failed test).
    vorn::testing::RemoveShmUnder(prefix);
  }

  // vornsup with the shipped configuration, the test's endpoint, database (Db(), unless another is
  // given) and publish/subscribe domain, the launch settings given (after, and so over, the
  // following), and no shared-memory function
  // (its bare topic names are left to the tests that hold the lock "shm_bare_topics"); a zarn it
  // launches inherits the test's shared-memory prefix, and the further settings `env`, through the
  // environment.
  // output: a descriptor for vornsup's standard output and error (-1: files, which Out() and Err()
  // read).
  std::unique_ptr<Program> Start(const std::vector<std::string>& launch, const std::string& database = {},
                                 const std::vector<std::string>& env = {}, int output = -1, bool waitServing = true) {
    std::vector<std::string> args{"-c", VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml", "-s",
                                  "cfg/req_endpoint=" + endpoint, "-s",
                                  "cfg/pesk_db=" + (database.empty() ? Db() : database), "-s",
                                  "cfg/ps_endpoint=dds.ps:///" + prefix};
    for (const auto& setting : vornsup_test::NoSharedMemorySettings()) args.insert(args.end(), {"-s", setting});
    for (const auto& setting : launch) args.insert(args.end(), {"-s", setting});
    std::vector<std::string> environment{vorn::testing::ZarnTestPrefixSetting(prefix)};
    environment.insert(environment.end(), env.begin(), env.end());
    auto program = std::make_unique<Program>(VORNSUP_PROGRAM, args, dir.Path(), fmt::format("vornsup{}", ++runs),
                                             environment, std::function<void()>{}, output);
    if (waitServing && !WaitServing(endpoint, *program)) {
      ADD_FAILURE() << "vornsup did not serve within 10 s:\n" << program->Out() << program->Err();
    }
    return program;
  }

  // vornsup launching the test build's zarn at `zarnEndpoint`, with a database of its own and the
  // imaging configuration whose publish period is given (`publish`: "  publish_period_ms: 100\n"),
  // and further launch settings.
  std::unique_ptr<Program> StartWithZarn(const std::string& zarnEndpoint, const char* publish,
                                         const std::vector<std::string>& more = {}) {
    const auto zarnConfig = dir.Path() / "zarn.yaml";
    std::ofstream(zarnConfig) << vornsup_test::ImagingZarnConfig(zarnEndpoint, publish);
    std::vector<std::string> launch{
        std::string("cfg/vorn_start_command=") + ZARN_PROGRAM,
        fmt::format("cfg/vorn_start_params=-s cfg/pesk_db={} -c", (dir.Path() / "zarn.db").string()),
        "cfg/vorn_start_nwcfg=" + zarnConfig.string()};
    launch.insert(launch.end(), more.begin(), more.end());
    return Start(launch);
  }

  // No launch: the service is the stand-in at its endpoint.
  static std::vector<std::string> ServedZarnLaunch(const vornsup_test::ServedZarn& zarn) {
    return {"cfg/vorn_start_command=", "cfg/vorn_start_params=", "cfg/vorn_start_script=", "cfg/vorn_start_nwcfg=",
            "cfg/req_endpoint_zarn=" + zarn.endpoint};
  }

  // The launch of the test child in a mode, with a simulated service client.
  std::vector<std::string> ChildLaunch(const std::filesystem::path& report, const std::string& mode) {
    return {std::string("cfg/vorn_start_command=") + VORNSUP_TEST_CHILD,
            "cfg/vorn_start_params=" + report.string() + " " + mode, "cfg/vorn_start_script=",
            "cfg/vorn_start_nwcfg=", "cfg/req_endpoint_zarn=simulated"};
  }

  // vornsup launching the test child in a mode (with more launch settings), brought through Init
  // and an Enable answered "OK": the program and the child's pid (0, with a test failure, when the
  // child wrote no report).
  std::pair<std::unique_ptr<Program>, int> StartEnabled(const std::filesystem::path& report, const std::string& mode,
                                                        const std::vector<std::string>& more = {}) {
    auto launch = ChildLaunch(report, mode);
    launch.insert(launch.end(), more.begin(), more.end());
    auto program = Start(launch);
    auto std = Std();
    EXPECT_EQ(std->Init(), "OK");
    EXPECT_EQ(std->Enable(), "OK") << program->Out();
    const int pid = ReportedPid(report);
    EXPECT_GT(pid, 0) << "the child wrote no report";
    return {std::move(program), pid};
  }

  // The pid the test child reported, 0 when no report came within 10 s.
  static int ReportedPid(const std::filesystem::path& report) {
    if (!WaitFor([&] { return std::filesystem::exists(report); }, 10s)) return 0;
    std::ifstream in(report);
    std::string head;
    int pid = 0;
    in >> head >> pid;
    return pid;
  }

  std::string Db() const { return (dir.Path() / "pesk.db").string(); }
  // The value of one of vornsup's points, "(none)" when it does not exist.
  std::string Point(const std::string& path) {
    const auto record = juv::pesk::PykPesk(Db()).ReadRecord(network::uri(vornsup_test::kPrefix + path));
    return record.type.empty() ? "(none)" : record.value;
  }
  std::unique_ptr<stdif::StdCmdsSync> Std(std::chrono::milliseconds time = 20s) {
    return std::make_unique<stdif::StdCmdsSync>(endpoint + "StdCmds", ReplyTime(time));
  }
  std::unique_ptr<vornif::VornCmdsSync> Vorn() {
    return std::make_unique<vornif::VornCmdsSync>(endpoint + "VornCmds", ReplyTime(10s));
  }
  bool WaitStatus(const std::string& status) {
    return WaitFor([&] { return Std()->GetStatus() == status; }, 5s);
  }
  static std::shared_ptr<vorntypes::CentOpt> Options(std::uint32_t option, float threshold, std::uint32_t pixels) {
    auto options = vorntypes::CentOpt::Create();
    options->setOption(option);
    options->setThreshold(threshold);
    options->setNumBrightestPixels(pixels);
    return options;
  }

  vorn::testing::TempDir dir;
  const std::string prefix = vorn::testing::UniquePrefix();
  std::string endpoint;
  int runs = 0;
};

TEST_F(VornsupService, LaunchesZarnBringsItOnlineSteersItAndStopsIt) {
  // zarn's own configuration: its endpoint (which vornsup reads from this file), an imaging
  // camera with its image processing for the centroiding commands, the test's database on its
  // command line (and the test's prefix in its environment).
  const std::string zarnEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  auto program = StartWithZarn(zarnEndpoint, "  publish_period_ms: 50\n");
  auto std = Std();
  auto vorn = Vorn();
  stdif::StdCmdsSync zarnStd(zarnEndpoint + "StdCmds", ReplyTime(5s));
  zarnif::ZarnCmdsSync zarn(zarnEndpoint + "ZarnCmds", ReplyTime(5s));

  EXPECT_EQ(std->Init(), "OK");
  EXPECT_EQ(vorn->SetCOpt(Options(1, 0.5f, 0)), "Error: ZARN disconnected") << "no client before the first Enable";
  int lastPid = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    ASSERT_EQ(std->Enable(), "OK") << program->Out();
    EXPECT_EQ(std->GetStatus(), "On;Operational");
    const int pid = std::stoi(Point("mon/vorn_start/pid"));
    EXPECT_NE(pid, lastPid);
    lastPid = pid;
    EXPECT_EQ(ParentOf(pid), program->Pid()) << "the pid point names vornsup's child";
    EXPECT_EQ(ExecutableOf(pid), std::filesystem::canonical(ZARN_PROGRAM).string());
    EXPECT_EQ(Point("mon/vorn_start/running"), "true");
    EXPECT_EQ(zarnStd.GetStatus(), "On;Operational") << "vornsup sent zarn Init and Enable";

    EXPECT_EQ(vorn->SetCOpt(Options(2, 0.25f, 12)), "OK");
    const std::string options = vorn->GetCOpt();
    EXPECT_EQ(options, zarn.GetCOpt()) << "GetCOpt passes zarn's reply through";
    EXPECT_EQ(options.rfind(R"({"options":2, )", 0), 0u) << options;
    auto ref = vorntypes::RefPos::Create();
    ref->setRefPosX(100);
    ref->setRefPosY(110);
    ref->setCentBoxWidth(16);
    ref->setCentBoxHeight(18);
    EXPECT_EQ(vorn->SetCRef(ref), "OK");
    EXPECT_EQ(vorn->GetCRef(), R"({"refPosX":100, "refPosY":110, "centBoxWidth":16, "centBoxHeight":18})");
    EXPECT_EQ(vorn->SetCOpt(Options(7, 0.25f, 12)), zarn.SetCOpt(Options(7, 0.25f, 12)))
        << "an option the service refuses gets the service's own text";

    if (round == 0) {
      EXPECT_EQ(std->Disable(), "OK");
      EXPECT_EQ(ProcessState(pid), "") << "Disable must stop and reap zarn (a zombie shows 'Z')";
      EXPECT_EQ(Point("mon/vorn_start/running"), "false");
      EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), "0") << "zarn ends with 0 on signal 15";
      EXPECT_EQ(vorn->GetCOpt(), "Error: ZARN disconnected") << "the client is dropped with the service";
    }
  }
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
  EXPECT_EQ(ProcessState(lastPid), "") << "Exit must stop and reap zarn";
  const std::vector<std::string> left = vorn::testing::ShmEntriesUnder(prefix);
  EXPECT_TRUE(left.empty()) << "zarn left " << left.size() << " entries under its prefix, e.g. " << left.front();
}

// The database given to vornsup (by -s, as an operator gives it) is the database of the zarn it
// launches, whatever PESK_DB vornsup inherited, unless zarn's own configuration names one. Each
// program says once, at start, where it writes, a password masked; the password reaches zarn
// through its environment, never its arguments, and is in no log line of either program nor in
// vornsup's answer to GetConfig.
TEST_F(VornsupService, TheZarnItLaunchesWritesToItsDatabaseUnlessZarnsConfigurationNamesOne) {
  vorn::testing::RedisServer redis(true, "S3cr3t");
  const std::string redisAddress = fmt::format("redis://:S3cr3t@127.0.0.1:{}", redis.Port());
  const std::string redisShown = fmt::format("redis://:***@127.0.0.1:{}", redis.Port());
  const std::string file = (dir.Path() / "deployment.db").string();
  const std::string beside = (dir.Path() / "beside-zarn.db").string();
  const std::string own = (dir.Path() / "zarn-own.db").string();
  // vornsup's environment names another database: without the hand-over zarn would write there.
  const std::string inherited = (dir.Path() / "inherited.db").string();
  struct Case {
    const char* what;
    std::string database;  // vornsup's cfg/pesk_db
    std::string params;    // cfg/vorn_start_params: zarn's options before its configuration file
    std::string zarnDb;    // where zarn's points land
    std::string shown;     // vornsup's and zarn's start lines: "Online database: <shown>"
    std::string zarnShown;
  };
  const Case cases[] = {
      {"a SQLite file", file, "-c", file, file, file},
      {"Redis with a password in the address", redisAddress, "-c", redisAddress, redisShown, redisShown},
      {"zarn's configuration names its own", beside, "-s cfg/pesk_db=" + own + " -c", own, beside, own},
  };
  const std::string zarnEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  const auto zarnConfig = dir.Path() / "zarn.yaml";
  std::ofstream(zarnConfig) << vornsup_test::ImagingZarnConfig(zarnEndpoint, "  publish_period_ms: 50\n");
  const network::uri zarnHeartbeat("pyk.pesk:///juv/cs/vorn/zarn/mon/heartbeat");
  const auto exists = [](const std::string& database, const network::uri& point) {
    try {
      return juv::pesk::PykPesk(database).DataPointExists(point);
    } catch (const juv::pesk::PykPeskException&) {
      return false;  // a file that is not there yet
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto program = Start({std::string("cfg/vorn_start_command=") + ZARN_PROGRAM, "cfg/vorn_start_params=" + c.params,
                          "cfg/vorn_start_nwcfg=" + zarnConfig.string()},
                         c.database, {std::string(juv::pesk::PykPesk::kAddressVariable) + "=" + inherited});
    ASSERT_EQ(Std()->Init(), "OK");
    ASSERT_EQ(Std()->Enable(), "OK") << program->Out();
    const auto pid = juv::pesk::PykPesk(c.database)
                         .ReadRecord(network::uri(vornsup_test::kPrefix + std::string("mon/vorn_start/pid")))
                         .value;
    EXPECT_TRUE(WaitFor([&] { return exists(c.zarnDb, zarnHeartbeat); }, 10s))
        << "zarn's heartbeat is not in " << juv::pesk::PykPesk::MaskAddress(c.zarnDb) << "\n" << program->Out();
    for (const auto& other : {c.database, own, inherited}) {
      if (other == c.zarnDb) continue;
      EXPECT_FALSE(exists(other, zarnHeartbeat)) << "zarn wrote to " << juv::pesk::PykPesk::MaskAddress(other);
    }
    std::ifstream commandLine("/proc/" + pid + "/cmdline");
    const std::string arguments((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(arguments.empty()) << "zarn (pid " << pid << ") is not running";
    EXPECT_EQ(arguments.find("S3cr3t"), std::string::npos) << "a password in zarn's arguments";
    EXPECT_EQ(Vorn()->GetConfig("cfg/pesk_db"), "cfg/pesk_db : " + c.shown + "\n") << "a password shown to a client";

    ASSERT_EQ(Std()->Exit(), "OK");
    EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
    const std::string output = program->Out() + program->Err();
    EXPECT_EQ(output.find("S3cr3t"), std::string::npos) << "a password in a log line:\n" << output;
    std::vector<std::string> told;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
      if (const auto at = line.find(", Online database: "); at != std::string::npos) {
        told.push_back(line.substr(line.rfind(", ", at - 1) + 2));
      }
    }
    EXPECT_EQ(told, (std::vector<std::string>{"vorn, Online database: " + c.shown,
                                              "zarn, Online database: " + c.zarnShown}))
        << output;
  }
}

TEST_F(VornsupService, ASimulatedServiceClientAnswersWhileTheLaunchedChildRuns) {
  const auto report = dir.Path() / "child";
  auto [program, pid] = StartEnabled(report, "term");
  ASSERT_GT(pid, 0);
  auto std = Std();
  auto vorn = Vorn();
  EXPECT_EQ(Point("mon/vorn_start/pid"), std::to_string(pid));
  EXPECT_EQ(Point("mon/vorn_start/running"), "true");
  EXPECT_EQ(Point("mon/vorn_start/cmd"), std::string(VORNSUP_TEST_CHILD) + " " + report.string() + " term");
  struct Step {
    const char* name;
    std::function<std::string()> call;
    std::string reply;
  };
  const Step steps[] = {
      {"SetCOpt", [&] { return vorn->SetCOpt(Options(3, 1.0f, 0)); }, "OK"},
      {"SetCRef", [&] { return vorn->SetCRef(vorntypes::RefPos::Create()); }, "OK"},
      {"GetCOpt", [&] { return vorn->GetCOpt(); }, "SIM"},
      {"GetCRef", [&] { return vorn->GetCRef(); }, "SIM"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.call(), s.reply);
  }
  EXPECT_EQ(std->Disable(), "OK");
  EXPECT_EQ(ProcessState(pid), "");
  EXPECT_EQ(Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), "0");
  EXPECT_EQ(Point("mon/vorn_start/pid"), "0");
  EXPECT_EQ(vorn->SetCOpt(Options(3, 1.0f, 0)), "Error: ZARN disconnected");
  program->Kill(SIGTERM);
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

TEST_F(VornsupService, SignalsFifteenAndTwoEndVornsupCleanlyAndStopTheChild) {
  // Signal 2 is what a Ctrl-C at the terminal of a supervisor run by hand sends.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    auto [program, pid] = StartEnabled(dir.Path() / fmt::format("child{}", signal), "term");
    ASSERT_GT(pid, 0);
    program->Kill(signal);
    EXPECT_EQ(program->Wait(), 0) << "ended by signal " << program->Signal() << "\n" << program->Out() << program->Err();
    const bool ended = ProcessState(pid).empty();
    EXPECT_TRUE(ended) << "the child outlived vornsup";
    if (!ended) ::kill(pid, SIGKILL);
  }
}

// One system's supervisor to a database's points, on either backend. A second vornsup (another
// endpoint) started on the database of one that runs and has launched its service ends at once, with
// exit code 1 and one ERROR naming the first (its pid and endpoint), and writes nothing: the first's
// launch points, heartbeat and claim are the same records afterwards (the first is stopped
// meanwhile, so that its own heartbeat stands still). Once the first is killed with signal 9, the next
// vornsup takes its points over with a WARN naming it, writes its own, and frees them at its end.
class VornsupDatabaseInUse : public VornsupService, public ::testing::WithParamInterface<const char*> {};

TEST_P(VornsupDatabaseInUse, ASecondSupervisorIsRefusedNamingTheFirstAndAKilledOnesPointsAreTakenOver) {
  vorn::testing::TestDatabase db(GetParam());
  juv::pesk::PykPesk client(db.Address(), 10s);
  const auto value = [&](const std::string& path) {
    return client.ReadRecord(network::uri(vornsup_test::kPrefix + path)).value;
  };
  const std::string firstEndpoint = endpoint;
  auto first = Start(ChildLaunch(dir.Path() / "child", "term"), db.Address());
  {
    auto std = Std();
    ASSERT_EQ(std->Init(), "OK");
    ASSERT_EQ(std->Enable(), "OK") << first->Out();  // Operational: the heartbeat goes
  }
  const int child = ReportedPid(dir.Path() / "child");
  ASSERT_GT(child, 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        return value("mon/vorn_start/pid") == std::to_string(child) && value("mon/vorn_start/running") == "true" &&
               !value("mon/heartbeat").empty();
      },
      10s))
      << first->Out();
  first->Kill(SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return ProcessState(first->Pid()) == "T"; }, 10s));
  const auto records = [&] {
    std::vector<std::string> seen;
    for (const char* path : {"mon/heartbeat", "mon/vorn_start/pid", "mon/vorn_start/running", "mon/supervisor"}) {
      const auto r = client.ReadRecord(network::uri(vornsup_test::kPrefix + std::string(path)));
      seen.push_back(fmt::format("{} {} {} {}", path, r.type, r.value, r.timestamp));
    }
    return seen;
  };
  const auto before = records();

  endpoint = fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort());
  auto second = Start({}, db.Address(), {}, -1, /*waitServing=*/false);
  EXPECT_EQ(second->Wait(), 1) << second->Out() << second->Err();
  const std::string out = second->Out();
  const auto at = out.find(fmt::format(
      "ERROR, vornsup, The online database {} is in use by another supervisor: vornsup (pid {} on ", db.Address(),
      first->Pid()));
  ASSERT_NE(at, std::string::npos) << out;
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find(fmt::format(", serving {}, since ", firstEndpoint)), std::string::npos) << line;
  EXPECT_NE(line.find("writes its points under pyk.pesk:///juv/cs/vorn/ and still runs. This vornsup ends before it "
                      "writes any of them, so that each system's points stay its own: stop that supervisor first, or "
                      "give this one a database of its own (cfg/pesk_db) (docs/operating.md, \"One system to a "
                      "host\")"),
            std::string::npos)
      << line;
  EXPECT_EQ(records(), before) << "the refused supervisor wrote the first's points";
  first->Kill(SIGCONT);

  first->Kill(SIGKILL);
  first->Wait();
  EXPECT_TRUE(WaitFor([&] { return ProcessState(child).empty() || ProcessState(child) == "Z"; }, 10s))
      << "the child outlived its vornsup";
  endpoint = fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort());
  auto third = Start({}, db.Address());
  EXPECT_TRUE(third->WaitForOutput(
      fmt::format("WARN, vornsup, The online database {}: its point pyk.pesk:///juv/cs/vorn/mon/supervisor named "
                  "vornsup (pid {} on ",
                  db.Address(), first->Pid())))
      << third->Out();
  EXPECT_NE(third->Out().find(fmt::format(
                "which has ended (no process has its pid): this vornsup (pid {}) takes its points over", third->Pid())),
            std::string::npos)
      << third->Out();
  EXPECT_EQ(value("mon/supervisor").rfind(fmt::format("pid={} ", third->Pid()), 0), 0u) << value("mon/supervisor");
  EXPECT_EQ(value("mon/vorn_start/pid"), "0") << "the start's launch points are not written";
  EXPECT_EQ(value("mon/vorn_start/running"), "false");
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(third->Wait(), 0) << third->Out() << third->Err();
  EXPECT_EQ(value("mon/supervisor"), "") << "the points were not freed at the end";
}

INSTANTIATE_TEST_SUITE_P(Backends, VornsupDatabaseInUse, ::testing::Values("sqlite", "redis"));

TEST_F(VornsupService, AChildEndsWithAVornsupKilledBySignal9) {
  auto [program, pid] = StartEnabled(dir.Path() / "child", "term");
  ASSERT_GT(pid, 0);
  program->Kill(SIGKILL);
  EXPECT_EQ(program->Wait(), -1);
  // The orphan belongs to the system's first process now, which may leave it a zombie.
  const bool ended = WaitFor([&] { return ProcessState(pid).empty() || ProcessState(pid) == "Z"; }, 5s);
  EXPECT_TRUE(ended) << "the child outlived vornsup (state " << ProcessState(pid) << ")";
  if (!ended) ::kill(pid, SIGKILL);
}

// A copy of a program beside it (where the relative search path of its libraries holds), removed
// with the object.
class ProgramCopy {
 public:
  explicit ProgramCopy(const std::filesystem::path& program)
      : m_path(program.parent_path() / (program.filename().string() + "-" + vorn::testing::UniquePrefix() + "copy")) {
    std::filesystem::copy_file(program, m_path);
  }
  ~ProgramCopy() {
    std::error_code ec;
    std::filesystem::remove(m_path, ec);
  }
  ProgramCopy(const ProgramCopy&) = delete;
  ProgramCopy& operator=(const ProgramCopy&) = delete;
  const std::filesystem::path& Path() const noexcept { return m_path; }

 private:
  std::filesystem::path m_path;
};

// A deployment gives the service its real-time rights as file capabilities (locked memory, real-time
// priorities). Executing such a program clears the death signal the supervisor asked for its child,
// so the service asks for it itself: it ends with a supervisor killed by signal 9 as the plain
// program does. A copy of the built zarn is given the capabilities; vornsup runs as root without
// root's capabilities (SECBIT_NOROOT), for the copy's capabilities to be new rights, as they are to
// an operator's account. (An account other than root would have the copy run in the loader's secure
// mode, which ignores the build tree's $ORIGIN search path: docs/zarn.md.)
TEST_F(VornsupService, AServiceWithFileCapabilitiesEndsWithAVornsupKilledBySignal9) {
  std::string setcap;
  for (const char* path : {"/usr/sbin/setcap", "/sbin/setcap"}) {
    if (::access(path, X_OK) == 0) setcap = path;
  }
  if (setcap.empty()) GTEST_SKIP() << "setcap (package libcap2-bin) is not installed";
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a program file capabilities and running vornsup without them takes root; this test runs "
                    "as user "
                 << ::geteuid();
  }
  if (StatusField("self", "NoNewPrivs") == "1") {
    GTEST_SKIP() << "this process runs with no_new_privs: no program it starts gains file capabilities";
  }
  const ProgramCopy copy(ZARN_PROGRAM);
  const auto& zarnCopy = copy.Path();
  vorn::testing::Program give(setcap, {"cap_ipc_lock,cap_sys_nice+ep", zarnCopy.string()}, dir.Path(), "setcap");
  if (give.Wait() != 0) {
    GTEST_SKIP() << "setcap cannot give a program file capabilities here (it needs CAP_SETFCAP, and a file system "
                    "with extended attributes): "
                 << give.Err();
  }
  const std::string zarnEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  const auto zarnConfig = dir.Path() / "zarn.yaml";
  std::ofstream(zarnConfig) << vornsup_test::ImagingZarnConfig(zarnEndpoint, "  publish_period_ms: 50\n");
  std::vector<std::string> args{"-c", VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml", "-s",
                                "cfg/req_endpoint=" + endpoint, "-s", "cfg/pesk_db=" + Db(), "-s",
                                "cfg/ps_endpoint=dds.ps:///" + prefix, "-s",
                                "cfg/vorn_start_command=" + zarnCopy.string(), "-s",
                                fmt::format("cfg/vorn_start_params=-s cfg/pesk_db={} -c", (dir.Path() / "zarn.db").string()),
                                "-s", "cfg/vorn_start_nwcfg=" + zarnConfig.string()};
  for (const auto& setting : vornsup_test::NoSharedMemorySettings()) args.insert(args.end(), {"-s", setting});
  auto program = std::make_unique<Program>(
      VORNSUP_PROGRAM, args, dir.Path(), "vornsup",
      std::vector<std::string>{vorn::testing::ZarnTestPrefixSetting(prefix)}, [] {
        if (::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED) != 0) ::_exit(126);
      });
  ASSERT_TRUE(WaitServing(endpoint, *program)) << "vornsup did not serve within 10 s:\n"
                                               << program->Out() << program->Err();
  constexpr std::uint64_t kIpcLock = std::uint64_t{1} << 14;
  const auto rights = [](int pid) {
    return std::stoull("0" + StatusField(std::to_string(pid), "CapEff"), nullptr, 16);
  };
  if ((rights(program->Pid()) & kIpcLock) != 0) {
    program->Kill(SIGTERM);
    program->Wait();
    GTEST_SKIP() << "vornsup runs with CAP_IPC_LOCK itself: the copy's capabilities would be no new rights";
  }
  ASSERT_EQ(Std()->Init(), "OK");
  ASSERT_EQ(Std()->Enable(), "OK") << program->Out() << program->Err();
  const std::vector<pid_t> children = ChildrenOf(program->Pid());
  ASSERT_EQ(children.size(), 1u) << "vornsup launched no zarn, or more";
  const int pid = children.front();
  if ((rights(pid) & kIpcLock) == 0) {
    program->Kill(SIGTERM);
    program->Wait();
    GTEST_SKIP() << "the copy of zarn runs without its file capabilities (a file system mounted nosuid?)";
  }

  program->Kill(SIGKILL);
  EXPECT_EQ(program->Wait(), -1);
  // The orphan belongs to the system's first process (or a subreaper) now, which may leave it a zombie.
  // It gets signal 15 as vornsup ends and stops as on any signal 15; without its own death signal it
  // would run on.
  const bool ended =
      WaitFor([&] { return ProcessState(pid).empty() || ProcessState(pid) == "Z"; }, vorn::testing::kOrphanEnd);
  EXPECT_TRUE(ended) << "zarn (pid " << pid << ", with file capabilities) outlived vornsup by "
                     << vorn::testing::kOrphanEnd.count() << " s (state " << ProcessState(pid) << ")";
  if (!ended) ::kill(pid, SIGKILL);
}

TEST_F(VornsupService, AnEnableThatFailsAnswersInReadyWithNothingOfItsLaunchRunning) {
  // "Simulated" is an endpoint of no known middleware: the client fails. The Enable stops its child
  // before it answers, and the Error event, taken before any later command, takes the chart back
  // to Ready: whatever the reply, status, points and processes agree at once.
  auto launch = ChildLaunch(dir.Path() / "child", "term");
  launch.back() = "cfg/req_endpoint_zarn=Simulated";
  auto program = Start(launch);
  auto std = Std();
  EXPECT_EQ(std->Init(), "OK");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    EXPECT_EQ(std->Enable(), "Error connecting to ZARN") << "a second Enable finds nothing left running";
    EXPECT_EQ(std->GetStatus(), "On;NotOperational;Ready");
    EXPECT_EQ(ChildrenOf(program->Pid()), std::vector<pid_t>{}) << "the child outlived its Enable's reply";
    EXPECT_EQ(Point("mon/vorn_start/running"), "false");
    EXPECT_EQ(Point("mon/vorn_start/pid"), "0");
  }
  EXPECT_EQ(std->Disable(), "Request rejected in state Ready") << "Ready does not take Disable";
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// A zarn that refuses its configuration ends before it is online; Enable's reply says why in zarn's
// own words, its last ERROR line, escaped and cut as outside text is in the log, and zarn's lines
// reach vornsup's output as zarn wrote them.
TEST_F(VornsupService, AZarnThatEndsAtItsStartGivesItsLastErrorLineToTheEnablesReply) {
  const std::string zarnEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  const auto zarnConfig = dir.Path() / "zarn.yaml";
  // A value zarn refuses at its start, with a terminal's colour escape and a tab in it, and longer
  // than a reply carries of it.
  std::ofstream(zarnConfig) << "cfg:\n  req_endpoint: \"" << zarnEndpoint << "\"\n  publish_period_ms: \"so\\e[31mon\\t"
                            << std::string(2000, 'z') << "\"\n";
  auto program = Start({std::string("cfg/vorn_start_command=") + ZARN_PROGRAM,
                        fmt::format("cfg/vorn_start_params=-s cfg/pesk_db={} -c", (dir.Path() / "zarn.db").string()),
                        "cfg/vorn_start_nwcfg=" + zarnConfig.string()});
  auto std = Std(60s);
  EXPECT_EQ(std->Init(), "OK");
  const std::string reply = std->Enable();
  const std::string head = fmt::format("Error launching ZARN/GNU Radio: {} (pid ", ZARN_PROGRAM);
  ASSERT_EQ(reply.rfind(head, 0), 0u) << reply << "\n" << program->Out();
  const std::string reason =
      ") ended with exit code 1 before it was online; its last ERROR: Data type conversion to unsigned int for node "
      "cfg/publish_period_ms failed, reason: 'so\\x1b[31mon\\tzzz";
  const auto at = reply.find(reason);
  EXPECT_NE(at, std::string::npos) << reply;
  const std::string error = reply.substr(reply.find("; its last ERROR: ") + 18);
  const std::string message = "Data type conversion to unsigned int for node cfg/publish_period_ms failed, reason: "
                              "'so\x1b[31mon\t" + std::string(2000, 'z') + "' is not an integer in the range of the type";
  EXPECT_EQ(error, vorn::common::EscapeLogText(message));
  EXPECT_NE(error.find("... [cut: "), std::string::npos) << error;
  EXPECT_TRUE(std::none_of(reply.begin(), reply.end(), [](char c) { return std::iscntrl(static_cast<unsigned char>(c)); }))
      << reply;
  EXPECT_EQ(std->GetStatus(), "On;NotOperational;Ready");
  EXPECT_EQ(ChildrenOf(program->Pid()), std::vector<pid_t>{});
  EXPECT_EQ(Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), "1");
  EXPECT_TRUE(program->WaitForOutput(", ERROR, zarn, Data type conversion to unsigned int for node cfg/publish_period_ms "
                                     "failed, reason: 'so\x1b[31mon\tzzz",
                                     5s))
      << program->Out();
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// vornsup reads what its service writes and passes it on to its own output through its output
// queue: with nobody reading vornsup's output (a pipe of one page, full), the service still writes
// five megabytes at its own pace, and vornsup answers and ends as ever.
TEST_F(VornsupService, AServiceWritingBesideAStalledReaderOfVornsupsOutputIsNeverHeldUp) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  struct Closer {
    int* fds;
    ~Closer() {
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } closer{fds};
  const auto report = dir.Path() / "child";
  auto program = Start(ChildLaunch(report, "print:50000"), {}, {}, fds[1]);
  auto std = Std();
  EXPECT_EQ(std->Init(), "OK");
  EXPECT_EQ(std->Enable(), "OK");
  const auto printed = std::filesystem::path(report.string() + ".printed");
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(printed); }, 30s))
      << "the service was held up writing its output";
  EXPECT_EQ(std->GetStatus(), "On;Operational");
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(30s), 0) << "vornsup did not end with its output unread";
}

// The system call a process is blocked in (/proc/<pid>/syscall), -1 while it runs or is gone.
long SystemCallOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/syscall", pid));
  long number = -1;
  return (in >> number) ? number : -1;
}

// The numbers of the test child's lines ("line <9 digits> <84 x>") in `text`, in order.
std::vector<long> PrintedNumbers(const std::string& text) {
  std::vector<long> numbers;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("line ", 0) == 0 && line.size() == 99) numbers.push_back(std::stol(line.substr(5, 9)));
  }
  return numbers;
}

// vornsup stopped (signal 19) while its service writes, then continued, its output a file that takes
// every line: the lines that filled the pipe meanwhile are all written, in order, and none is said
// dropped; so are those of a service that ended while vornsup was stopped (killed at once, as at a
// crash), read after its end. Before, vornsup read 64 KiB of them at once into its queue of 256
// lines and dropped the rest, saying that its output had taken no lines.
TEST_F(VornsupService, TheServicesLinesLeftInThePipeWhileVornsupWasStoppedAreAllWritten) {
  const std::pair<std::string, long> cases[] = {{"hold-print:3000", 3000}, {"hold-print-kill:600", 600}};
  for (const auto& [mode, lines] : cases) {
    SCOPED_TRACE(mode);
    const bool killed = mode.find("kill") != std::string::npos;
    const auto report = dir.Path() / fmt::format("child{}", runs + 1);
    auto [program, pid] = StartEnabled(report, mode);
    ASSERT_GT(pid, 0);
    program->Kill(SIGSTOP);
    ::kill(pid, SIGUSR1);
    // The pipe full (the child blocked in its write), or the child ended (unreaped: its parent is
    // stopped) with its lines in the pipe.
    const bool filled =
        WaitFor([&, pid = pid] { return killed ? ProcessState(pid) == "Z" : SystemCallOf(pid) == SYS_write; }, 10s);
    program->Kill(SIGCONT);
    ASSERT_TRUE(filled) << "the child neither filled the pipe nor ended within 10 s";
    if (killed) {
      EXPECT_TRUE(WaitStatus("On;NotOperational;Ready")) << "vornsup did not see its child end";
    } else {
      EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(report.string() + ".printed"); }, 30s))
          << "the child did not write its lines within 30 s of vornsup's continuing";
    }
    EXPECT_EQ(Std()->Exit(), "OK");
    EXPECT_EQ(program->Wait(30s), 0) << program->Err();
    const std::string out = program->Out();
    const auto numbers = PrintedNumbers(out);
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(lines)) << "lines lost";
    for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], static_cast<long>(i)) << "out of order";
    const auto dropped = out.find(" dropped in the last ");
    EXPECT_EQ(dropped, std::string::npos) << out.substr(out.rfind('\n', dropped) + 1, 300);
  }
}

TEST_F(VornsupService, AChildThatIgnoresSignal15IsKilledAfterTheBound) {
  auto [program, pid] = StartEnabled(dir.Path() / "child", "ignore-term", {"cfg/vorn_stop_timeout_ms=300"});
  ASSERT_GT(pid, 0);
  auto std = Std();
  const auto start = Clock::now();
  EXPECT_EQ(std->Disable(), "OK");
  EXPECT_GE(Clock::now() - start, 300ms) << "signal 9 came before the bound";
  EXPECT_EQ(ProcessState(pid), "") << "the child outlived the stop";
  EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), std::to_string(128 + SIGKILL));
  EXPECT_EQ(Point("mon/vorn_start/running"), "false");
  // The line is written by vornsup's output thread, soon after the reply.
  EXPECT_TRUE(program->WaitForOutput("did not end within 300 ms of signal 15: sending signal 9", 5s)) << program->Out();
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// A child the kernel is still ending when the bound after signal 9 has passed (here: 512 MB to give
// back, against a bound of 1 ms): the stop answers its error and the points go on saying the child
// runs, with its pid (before, the stop answered "OK" and the points said stopped, pid 0, while it
// lived). The next Init stops it again and reaps it.
TEST_F(VornsupService, AChildNotEndedByTheBoundAfterSignal9IsNotReportedStopped) {
  auto [program, pid] = StartEnabled(dir.Path() / "child", "ignore-term-holding:512", {"cfg/vorn_stop_timeout_ms=1"});
  ASSERT_GT(pid, 0);
  auto std = Std();
  const std::string reply = std->Disable();
  EXPECT_EQ(reply, fmt::format("Error stopping ZARN/GNU Radio: {} (pid {}) has not ended 1 ms after signal 9; Init "
                               "stops it again",
                               VORNSUP_TEST_CHILD, pid));
  if (reply.rfind("Error stopping", 0) == 0) {
    EXPECT_EQ(Point("mon/vorn_start/running"), "true");
    EXPECT_EQ(Point("mon/vorn_start/pid"), std::to_string(pid));
  }
  ASSERT_TRUE(WaitFor([&] { const auto s = ProcessState(pid); return s == "Z" || s.empty(); }, 30s))
      << "the child did not end within 30 s of signal 9 (state " << ProcessState(pid) << ")";
  EXPECT_EQ(std->Init(), "OK");
  EXPECT_EQ(ProcessState(pid), "") << "the ended child must be reaped";
  EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), std::to_string(128 + SIGKILL));
  EXPECT_EQ(Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(Point("mon/vorn_start/pid"), "0");
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

TEST_F(VornsupService, TheExitCodeOfAChildThatEndedByItselfIsReported) {
  auto [program, pid] = StartEnabled(dir.Path() / "child", "exit:3");
  ASSERT_GT(pid, 0);
  auto std = Std();
  // Init must find the child ended by itself, not stop it: wait for its exit (a zombie until reaped).
  ASSERT_TRUE(vorn::testing::WaitFor([&] { const auto s = ProcessState(pid); return s == "Z" || s.empty(); }, 10s))
      << "the child did not exit by itself (state " << ProcessState(pid) << ")";
  EXPECT_EQ(std->Init(), "OK");
  EXPECT_EQ(ProcessState(pid), "") << "the ended child must be reaped";
  EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), "3");
  EXPECT_EQ(Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

TEST_F(VornsupService, AChildThatEndsInOperationalIsReportedAndTheChartGoesBackToReady) {
  const auto report = dir.Path() / "child";
  auto [program, pid] = StartEnabled(report, "exit:3");
  ASSERT_GT(pid, 0);
  auto std = Std();
  EXPECT_TRUE(WaitStatus("On;NotOperational;Ready")) << "the chart stayed in " << std->GetStatus();
  EXPECT_EQ(ProcessState(pid), "") << "the ended child must be reaped";
  EXPECT_EQ(Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), "3");
  EXPECT_EQ(Point("mon/vorn_start/pid"), "0") << "the chart left Operational on the error: what it held is stopped";
  const std::string line =
      fmt::format("ZARN/GNU Radio (pid {}) has ended with exit code 3 without being stopped: back to Ready, Enable "
                  "starts it again\n",
                  pid);
  EXPECT_TRUE(program->WaitForOutput(line, 5s)) << program->Out();
  // Reported once, and the next Enable launches a new child.
  std::filesystem::remove(report);
  EXPECT_EQ(std->Enable(), "OK");
  const int next = ReportedPid(report);
  EXPECT_GT(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
  std::size_t reports = 0;
  for (std::size_t at = program->Out().find(line); at != std::string::npos; at = program->Out().find(line, at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << program->Out();
}

// A child killed with signal 9 in Operational: vornsup's lines say that the signal ended it, and
// quote the last ERROR line it wrote as what it last said, with how long before its end it came, not
// as why it ended; the point "last_exit_code" holds 128 + 9.
TEST_F(VornsupService, AChildKilledInOperationalIsReportedAsEndedBySignal9) {
  const auto began = std::chrono::steady_clock::now();
  auto [program, pid] = StartEnabled(dir.Path() / "child", "error-term");
  ASSERT_GT(pid, 0);
  // The kill a known while after vornsup has read the ERROR line (it passes the line on to its own
  // standard error once read): that line came at least so long before the end.
  ASSERT_TRUE(WaitFor([&] { return program->Err().find("ERROR, zarn, a routine error\n") != std::string::npos; }, 10s))
      << program->Err();
  constexpr auto kBefore = 300ms;
  std::this_thread::sleep_for(kBefore);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto std = Std();
  EXPECT_TRUE(WaitStatus("On;NotOperational;Ready")) << "the chart stayed in " << std->GetStatus();
  EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), std::to_string(128 + SIGKILL));
  EXPECT_TRUE(program->WaitForOutput(fmt::format("Child {} ({}) ended by signal 9 (SIGKILL)\n", pid, VORNSUP_TEST_CHILD),
                                     5s))
      << program->Out();
  const std::string head = fmt::format(
      "ZARN/GNU Radio (pid {}) has ended by signal 9 (SIGKILL) without being stopped: back to Ready, Enable starts "
      "it again; the last ERROR it wrote, ",
      pid);
  ASSERT_TRUE(program->WaitForOutput(" before it ended: a routine error\n", 5s)) << program->Out();
  const double most = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const std::string out = program->Out();
  const auto at = out.find(head);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string rest = out.substr(at + head.size(), out.find('\n', at) - at - head.size());
  double seconds = -1;
  char unit[4] = {};
  ASSERT_EQ(std::sscanf(rest.c_str(), "%lf %1s", &seconds, unit), 2) << rest;
  EXPECT_EQ(std::string(unit), "s") << rest;
  EXPECT_GE(seconds, std::chrono::duration<double>(kBefore).count() - 0.05) << rest;
  EXPECT_LE(seconds, most + 0.05) << rest;
  EXPECT_EQ(rest.substr(rest.find(" before it ended: ")), " before it ended: a routine error") << rest;
  EXPECT_EQ(program->Out().find("exit code 137"), std::string::npos) << program->Out();
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// The built zarn, launched by vornsup and Operational, killed (signal 9) in steady running, and again
// after it was stopped (signal 19) 300 ms, so that a request of the supervisor's is surely under way
// at the kill (its keep-alive requests go every 250 ms; a zarn whose request/reply thread is slow
// leaves one under way as well): vornsup's GetStatus, asked every 50 ms, says Ready within a cycle of
// the state publisher (100 ms) and the handling of the child's end, 400 ms of the kill. Nothing the
// supervisor does on that end waits on a request to the process that ended: before, stopping its
// keep-alive requests waited for the one under way to time out (1 s), and GetStatus answered
// "On;Operational" for up to a second after the end was seen. The bound is excused only for the time
// the stall witness covers.
TEST_F(VornsupService, AZarnKilledInSteadyRunningIsShownReadyWithinACycle) {
  const std::string zarnEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  auto program = StartWithZarn(zarnEndpoint, "  publish_period_ms: 100\n");
  auto std = Std(60s);
  ASSERT_EQ(std->Init(), "OK");
  constexpr auto kBound = 400ms;
  for (int trial = 1; trial <= 2; ++trial) {
    SCOPED_TRACE(trial);
    ASSERT_EQ(std->Enable(), "OK") << program->Out();
    const int pid = std::stoi(Point("mon/vorn_start/pid"));
    ASSERT_GT(pid, 0);
    // Steady running: the service watch has had zarn's status, and the keep-alive requests go on.
    ASSERT_TRUE(WaitFor([&] { return Point("mon/vorn_start/status") == "On;Operational"; }, 10s))
        << Point("mon/vorn_start/status");
    auto operatorClient = Std(5s);
    ASSERT_EQ(operatorClient->GetStatus(), "On;Operational");

    vorn::testing::StallWitness witness;
    if (trial == 2) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
      std::this_thread::sleep_for(300ms);  // the span of the stop, in which a keep-alive request goes out
    }
    const auto killed = Clock::now();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    std::string status;
    Clock::time_point shown;
    std::vector<long long> asked;  // ms after the kill, of each "On;Operational"
    while (true) {
      status = operatorClient->GetStatus();
      shown = Clock::now();
      if (status != "On;Operational" || shown - killed > 10s) break;
      asked.push_back(vorn::testing::Ms(shown - killed));
      std::this_thread::sleep_for(50ms);  // the operator's pace
    }
    EXPECT_EQ(status, "On;NotOperational;Ready") << program->Out();
    std::cout << fmt::format("trial {}: Ready {} ms after the kill ({} answers On;Operational before)\n", trial,
                             vorn::testing::Ms(shown - killed), asked.size());
    if (shown - killed > kBound) {
      const auto judged = witness.Judge({killed, shown, shown - killed, kBound});
      if (judged.hostStalled) {
        vorn::testing::NoteHostStalled("left_out", "left out: that GetStatus followed zarn's end within 400 ms (" +
                                                       judged.text + ")");
      } else {
        std::string times;
        for (const auto t : asked) times += fmt::format("{} ", t);
        ADD_FAILURE() << "GetStatus answered On;Operational until " << vorn::testing::Ms(shown - killed)
                      << " ms after zarn's kill (at " << times << "ms; " << judged.text << ")\n" << program->Out();
      }
    }
    EXPECT_EQ(Point("mon/vorn_start/running"), "false");
    EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), std::to_string(128 + SIGKILL));
  }
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// zarn connected but not answering a command that vornsup relays to it: vornsup answers, after its
// own wait of 5 s for zarn, with the reason naming zarn, and that reply reaches an operator who runs
// vornctl as the README shows it, without --timeout (vornctl's own wait ran out first, and it
// blamed vornsup, when it was as long as vornsup's).
TEST_F(VornsupService, AZarnThatDoesNotAnswerIsNamedInTheReplyVornctlGetsWithItsDefaultTimeout) {
  vornsup_test::ServedZarn zarn;
  auto program = Start(ServedZarnLaunch(zarn));
  auto std = Std();
  ASSERT_EQ(std->Init(), "OK");
  ASSERT_EQ(std->Enable(), "OK") << program->Out();
  zarn.fake->SetSilent("GetCOpt");
  Program vornctl(VORNCTL, {endpoint, "VornCmds", "GetCOpt"}, dir.Path(), "vornctl");
  EXPECT_EQ(vornctl.Wait(), 0) << vornctl.Out() << vornctl.Err();
  EXPECT_EQ(vornctl.Out(), fmt::format("Error: No reply from {}ZarnCmds to GetCOpt within 5000 ms\n", zarn.endpoint))
      << vornctl.Err();
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// An operator's command that vornsup relays to zarn carries on the time the operator still waits:
// with zarn held (its stand-in's server stands still, as a stopped zarn's), `vornctl --timeout 300
// VornCmds SetCOpt` is told that no reply came (exit status 3, or vornsup's "Error: No reply ..."),
// and zarn, going on 500 ms after that, does not carry the SetCOpt out: it refuses it, or vornsup
// never sent it. Before, vornsup relayed it with its own 5000 ms, and zarn carried it out about 1.3 s
// after its operator had been told no reply came.
TEST_F(VornsupService, ARelayedCommandIsNotCarriedOutAfterItsOperatorStoppedWaiting) {
  vornsup_test::ServedZarn zarn;
  auto program = Start(ServedZarnLaunch(zarn));
  auto std = Std();
  ASSERT_EQ(std->Init(), "OK");
  ASSERT_EQ(std->Enable(), "OK") << program->Out();
  // The next request zarn takes (a keep-alive or the watch's, within 250 ms) holds it.
  zarn.fake->HoldNext();
  ASSERT_TRUE(WaitFor([&] { return zarn.fake->Holding(); }, 5s)) << "zarn's stand-in was asked nothing for 5 s";
  Program vornctl(VORNCTL, {"--timeout", "300", endpoint, "VornCmds", "SetCOpt", "1", "0.5", "3"}, dir.Path(),
                  "vornctl");
  const int status = vornctl.Wait();
  const auto told = Clock::now();
  std::this_thread::sleep_until(told + 500ms);  // zarn stays held past the operator's wait
  const std::size_t before = zarn.fake->Calls().size();
  zarn.fake->Release();
  if (status == 3) {
    EXPECT_EQ(vornctl.Err(), fmt::format("vornctl: No reply from {}VornCmds to SetCOpt within 300 ms\n", endpoint));
  } else {
    EXPECT_EQ(status, 0) << vornctl.Err();
    EXPECT_EQ(vornctl.Out().rfind(fmt::format("Error: No reply from {}ZarnCmds to SetCOpt within ", zarn.endpoint), 0), 0u)
        << vornctl.Out();
  }
  // What zarn found waiting is taken before the keep-alives sent after it on the same connection: the
  // second after it went on came after whatever waited.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto calls = zarn.fake->Calls();
        return std::count(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(), "GetControlMode") >= 2;
      },
      10s))
      << "zarn's stand-in was asked no second GetControlMode within 10 s of going on\n" << program->Out();
  const auto commands = zarn.fake->Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(), [](const std::string& c) { return c.rfind("SetCOpt", 0) == 0; }),
            0)
      << "the SetCOpt was carried out after its operator had been told no reply came";
  std::printf("[  CASE    ] vornctl's exit status %d; zarn refused %llu requests past their callers' wait\n", status,
              static_cast<unsigned long long>(zarn.server.ExpiredRequestCount()));
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// The built zarn, launched by vornsup and stopped (signal 19) while Operational. A Handover meanwhile
// (once vornsup's connection to its ZarnCmds is served) is answered with the time-out and changes
// nothing else. The watch of its status then shows in GetStatus ("On;Operational;ZarnNotAnswering",
// once 5 s went unanswered: about 5.3 s after the stop) and, once 15 s went unanswered (its
// telemetry is not read here), vornsup leaves Operational, stops zarn (signal 15, and 18 to let a
// stopped zarn take it: it ends with 0) and says why; the points and the processes agree. A later
// Enable launches a new zarn.
TEST_F(VornsupService, AZarnThatStopsAnsweringIsNamedInGetStatusThenStoppedButALateAnswerChangesNothing) {
  const std::string zarnEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  // Guiding not simulated (its block is): a Handover's reply is then the service's, not the control
  // state's that a simulated guiding needs and that this vornsup, without its shared memory, lacks.
  // Its telemetry is not read (the shared-memory functions are off): the watch judges the status
  // alone.
  auto program = StartWithZarn(zarnEndpoint, "  publish_period_ms: 100\n", {"cfg/shmifenabled_tel_guiding=1"});
  auto std = Std(60s);
  ASSERT_EQ(std->Init(), "OK");
  ASSERT_EQ(std->Enable(), "OK") << program->Out();
  const int pid = std::stoi(Point("mon/vorn_start/pid"));
  ASSERT_GT(pid, 0);
  const std::string operational = "On;Operational", noted = "On;Operational;ZarnNotAnswering";

  // vornsup's ZarnCmds connection is served before the stop: a command relayed to zarn is answered.
  // Enable answers once zarn answers its status on the StdCmds connection; on a loaded host the
  // ZarnCmds one can still wait in zarn's listening socket then, and a stop at that moment makes the
  // Handover's reply "No connection to ... could be made" (true, but not the case this test is for).
  vornif::VornCmdsSync vorn(endpoint + "VornCmds", ReplyTime(30s));
  const std::string options = vorn.GetCOpt();
  ASSERT_EQ(options.rfind("Error", 0), std::string::npos) << options;

  vorn::testing::StallWitness witness;
  const auto stopped = Clock::now();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto mode = vorntypes::VornMode::Create();
  mode->setCtrlMode(vorntypes::CtrlMode::INS_DRIVEN_SEQUENTIAL);
  mode->setCamera(vorntypes::Camera::IMG_GP1);
  EXPECT_EQ(vorn.Handover(mode), fmt::format("Error calling Handover in ZARN No reply from {}ZarnCmds to SetMode "
                                            "within 5000 ms",
                                            zarnEndpoint));
  std::string status = std->GetStatus();
  EXPECT_TRUE(status == operational || status == noted) << "after the late Handover vornsup says " << status;
  EXPECT_EQ(Point("mon/vorn_start/pid"), std::to_string(pid));
  EXPECT_EQ(Point("mon/vorn_start/running"), "true");

  // Named in GetStatus: not before 5 s went unanswered (the first request left unanswered may have
  // been sent up to its reply time, 1 s, before the stop), well within 10 s.
  ASSERT_TRUE(WaitFor([&] { return (status = std->GetStatus()) != operational; }, 20s))
      << "vornsup still says " << status << "\n" << program->Out();
  const auto named = Clock::now();
  EXPECT_EQ(status, noted);
  EXPECT_GE(named - stopped, 4s);
  if (named - stopped > 10s) {
    const auto judged = witness.Judge({stopped, named, named - stopped, 10s});
    if (judged.hostStalled) {
      vorn::testing::NoteHostStalled("left_out", "left out: that GetStatus named the stopped zarn within 10 s (" +
                                                     judged.text + ")");
    } else {
      ADD_FAILURE() << "GetStatus named the stopped zarn " << vorn::testing::Ms(named - stopped)
                    << " ms after the stop (" << judged.text << ")\n" << program->Out();
    }
  }
  EXPECT_TRUE(program->WaitForOutput(fmt::format("ZARN/GNU Radio (pid {}) has not answered its status for 5 s on a "
                                                 "connection that is up: GetStatus shows \"ZarnNotAnswering\"; at 15 s "
                                                 "without an answer the supervisor leaves Operational and stops it (it "
                                                 "reads none of its telemetry)\n",
                                                 pid),
                                     5s))
      << program->Out();

  // Left at 15 s unanswered, with the service stopped.
  ASSERT_TRUE(WaitFor([&] { return (status = std->GetStatus()) != noted; }, 30s))
      << "vornsup still says " << status << "\n" << program->Out();
  const auto left = Clock::now();
  EXPECT_EQ(status, "On;NotOperational;Ready") << program->Out();
  EXPECT_GE(left - stopped, 14s);
  EXPECT_TRUE(program->WaitForOutput(
      fmt::format("ZARN/GNU Radio (pid {}) did not answer its status for 15 s: the supervisor leaves Operational and "
                  "stops it\n",
                  pid),
      5s))
      << program->Out();
  EXPECT_TRUE(program->WaitForOutput(
      fmt::format("Stopping ZARN/GNU Radio (pid {}): the supervisor left Operational on an error\n", pid), 5s));
  EXPECT_EQ(ProcessState(pid), "") << "the stopped zarn must be stopped for good and reaped";
  EXPECT_EQ(ChildrenOf(program->Pid()), std::vector<pid_t>{});
  EXPECT_EQ(Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(Point("mon/vorn_start/pid"), "0");
  EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), "0") << "continued, zarn ends with 0 on signal 15";
  EXPECT_EQ(vorn.GetCOpt(), "Error: ZARN disconnected") << "the client is dropped with the service";

  ASSERT_EQ(std->Enable(), "OK") << program->Out();
  EXPECT_EQ(std->GetStatus(), operational);
  EXPECT_NE(Point("mon/vorn_start/pid"), std::to_string(pid));
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// The built zarn, launched by vornsup and Operational, taken out of Operational by a command sent
// to it directly (not through vornsup), as an operator who reloads its configuration does: vornsup's
// GetStatus shows it within a second (the watch asks zarn's status every 250 ms) with the note
// "ZarnNotOperational", one WARN names it, the point "mon/vorn_start/status" holds zarn's own
// status, and zarn is neither stopped nor brought back; zarn's configuration reloaded and Enable
// sent to it take the note away. The second is judged from the reply of the command to zarn and
// excused only for the time the stall witness covers.
TEST_F(VornsupService, AZarnTakenOutOfOperationalByACommandSentToItDirectlyIsShownAtOnce) {
  const std::string zarnEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  auto program = StartWithZarn(zarnEndpoint, "  publish_period_ms: 100\n");
  auto std = Std(60s);
  ASSERT_EQ(std->Init(), "OK");
  ASSERT_EQ(std->Enable(), "OK") << program->Out();
  const int pid = std::stoi(Point("mon/vorn_start/pid"));
  ASSERT_GT(pid, 0);
  const std::string operational = "On;Operational", noted = "On;Operational;ZarnNotOperational",
                    ready = "On;NotOperational;Ready";
  stdif::StdCmdsSync zarn(zarnEndpoint + "StdCmds", ReplyTime(10s));
  ASSERT_TRUE(WaitFor([&] { return Point("mon/vorn_start/status") == operational; }, 5s))
      << Point("mon/vorn_start/status");

  for (const std::string command : {"Stop", "Init"}) {
    SCOPED_TRACE(command);
    ASSERT_EQ(zarn.GetStatus(), operational);
    const std::size_t from = program->Out().size();
    vorn::testing::StallWitness witness;
    ASSERT_EQ(command == "Stop" ? zarn.Stop() : zarn.Init(), "OK");
    const auto sent = Clock::now();
    std::string status;
    ASSERT_TRUE(WaitFor([&] { return (status = std->GetStatus()) != operational; }, 20s))
        << "vornsup still says " << status << "\n" << program->Out();
    const auto shown = Clock::now();
    EXPECT_EQ(status, noted);
    if (shown - sent > 1s) {
      const auto judged = witness.Judge({sent, shown, shown - sent, 1s});
      if (judged.hostStalled) {
        vorn::testing::NoteHostStalled("left_out", "left out: that GetStatus showed zarn out of Operational within 1 s (" +
                                                       judged.text + ")");
      } else {
        ADD_FAILURE() << "GetStatus showed zarn out of Operational " << vorn::testing::Ms(shown - sent)
                      << " ms after the " << command << " (" << judged.text << ")\n" << program->Out();
      }
    }
    const std::string warn = fmt::format(
        "ZARN/GNU Radio (pid {}) reports \"On;NotOperational;Ready\": it left Operational by a command sent to it "
        "directly, not through the supervisor; GetStatus shows \"ZarnNotOperational\" until it is Operational again "
        "(StdCmds Enable sent to it), or Disable and Enable of the supervisor start it anew\n",
        pid);
    EXPECT_TRUE(program->WaitForOutput(warn, 5s)) << program->Out();
    EXPECT_TRUE(WaitFor([&] { return Point("mon/vorn_start/status") == ready; }, 5s)) << Point("mon/vorn_start/status");
    EXPECT_EQ(Point("mon/vorn_start/running"), "true");

    // The configuration reloaded and zarn enabled again, as an operator does: the note goes.
    appif::AppCmdsSync app(zarnEndpoint + "AppCmds", ReplyTime(10s));
    EXPECT_EQ(app.LoadConfig().rfind("OK", 0), 0u);
    ASSERT_EQ(zarn.Enable(), "OK");
    EXPECT_TRUE(WaitFor([&] { return (status = std->GetStatus()) == operational; }, 5s)) << status;
    EXPECT_TRUE(program->WaitForOutput(
        fmt::format("ZARN/GNU Radio (pid {}) reports \"On;Operational\": Operational again\n", pid), 5s));
    const std::string out = program->Out().substr(from);
    std::size_t warns = 0;
    for (auto at = out.find(warn); at != std::string::npos; at = out.find(warn, at + 1)) ++warns;
    EXPECT_EQ(warns, 1u) << out;
    EXPECT_EQ(Point("mon/vorn_start/pid"), std::to_string(pid)) << "zarn is the same";
  }
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

// zarn killed (signal 9) while a Handover waits for its answer: the Handover answers with the
// failure, and vornsup then leaves Operational with nothing of the service left, as for any end of
// zarn; the points and the processes agree.
TEST_F(VornsupService, AZarnKilledWhileAHandoverWaitsLeavesOperationalWithTheServiceStopped) {
  const std::string zarnEndpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  // Guiding not simulated (its block is): a Handover's reply is then the service's, not the control
  // state's that a simulated guiding needs and that this vornsup, without its shared memory, lacks.
  auto program = StartWithZarn(zarnEndpoint, "  publish_period_ms: 100\n", {"cfg/shmifenabled_tel_guiding=1"});
  auto std = Std(60s);
  ASSERT_EQ(std->Init(), "OK");
  ASSERT_EQ(std->Enable(), "OK") << program->Out();
  const int pid = std::stoi(Point("mon/vorn_start/pid"));
  ASSERT_GT(pid, 0);

  // Stopped first, so that the Handover surely waits, then killed once vornsup took the command.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::size_t from = program->Out().size();
  std::string reply;
  std::thread handover([&] {
    auto mode = vorntypes::VornMode::Create();
    mode->setCtrlMode(vorntypes::CtrlMode::INS_DRIVEN_SEQUENTIAL);
    mode->setCamera(vorntypes::Camera::IMG_GP1);
    try {
      reply = vornif::VornCmdsSync(endpoint + "VornCmds", ReplyTime(30s)).Handover(mode);
    } catch (const std::exception& e) {
      reply = std::string("(no reply: ") + e.what() + ")";
    }
  });
  const bool taken =
      WaitFor([&] { return program->Out().find(", INFO, vornsup, Handover\n", from) != std::string::npos; }, 10s);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  handover.join();
  ASSERT_TRUE(taken) << "vornsup did not take the Handover within 10 s\n" << program->Out();
  EXPECT_EQ(reply.rfind("Error calling Handover in ZARN ", 0), 0u) << reply;

  std::string status;
  EXPECT_TRUE(WaitFor([&] { return (status = std->GetStatus()) == "On;NotOperational;Ready"; }, 10s))
      << "vornsup says " << status << "\n" << program->Out();
  EXPECT_TRUE(program->WaitForOutput(
      fmt::format("ZARN/GNU Radio (pid {}) has ended by signal 9 (SIGKILL) without being stopped", pid), 5s))
      << program->Out();
  EXPECT_EQ(ProcessState(pid), "") << "the killed zarn must be reaped";
  EXPECT_EQ(ChildrenOf(program->Pid()), std::vector<pid_t>{});
  EXPECT_EQ(Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(Point("mon/vorn_start/pid"), "0");
  EXPECT_EQ(Point("mon/vorn_start/last_exit_code"), std::to_string(128 + SIGKILL));
  EXPECT_EQ(std->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
}

TEST_F(VornsupService, AStartCommandThatCannotRunFailsTheEnableWithItsReason) {
  const auto notExecutable = dir.Path() / "zarn.txt";
  std::ofstream(notExecutable) << "not a program\n";
  struct Case {
    std::string command;
    std::string reply;
  };
  const Case cases[] = {
      {"/no/such/zarn",
       "Error launching ZARN/GNU Radio: Start command '/no/such/zarn' (cfg/vorn_start_command) is not an executable "
       "file"},
      {"no-such-zarn",
       "Error launching ZARN/GNU Radio: Start command 'no-such-zarn' (cfg/vorn_start_command) is not an executable "
       "file in PATH"},
      {notExecutable.string(), "Error launching ZARN/GNU Radio: Start command '" + notExecutable.string() +
                                   "' (cfg/vorn_start_command) is not an executable file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto program = Start({"cfg/vorn_start_command=" + c.command, "cfg/vorn_start_params=",
                          "cfg/vorn_start_nwcfg=", "cfg/req_endpoint_zarn=simulated"});
    auto std = Std();
    EXPECT_EQ(std->Init(), "OK");
    EXPECT_EQ(std->Enable(), c.reply);
    EXPECT_TRUE(WaitStatus("On;NotOperational;Ready")) << "the Error event takes the chart back to Ready";
    EXPECT_EQ(Point("mon/vorn_start/pid"), "0") << "nothing was forked";
    EXPECT_EQ(Point("mon/vorn_start/running"), "false");
    EXPECT_EQ(std->Exit(), "OK");
    EXPECT_EQ(program->Wait(), 0) << program->Out() << program->Err();
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_serviceProgram_test
