// The life-cycle and centroiding actions in the test's process, through the framework's standard
// command service and a chart that takes every life-cycle event at any time (data/lifecycle.xml),
// with the tests' stand-in child as the start command (tools/testChild.cpp).
#include "fakeZarn.hpp"
#include "harness.hpp"
#include "supervisorTestSupport.hpp"

#include "vornsup/childProcess.hpp"
#include "vornsup/vornCmdsImpl.hpp"
#include "vornsup/vornEvents.hpp"
#include "vornsup/zarnClient.hpp"

#include "sek/appCmdsImpl.hpp"
#include "sek/stdCmdsImpl.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/stallWitness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace vorn_lifecycle_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vornsup_test::ProcessState;
using vornsup_test::InProcessSupervisor;

// The supervisor in process with the life-cycle chart (or another), its launch keys and more
// lines, and no shared-memory function; requests its chart does not take are answered as the
// program answers them.
struct Lifecycle {
  explicit Lifecycle(const std::string& launchLines,
                     const std::string& chart = std::string(VORNSUP_TEST_DATA) + "/lifecycle.xml")
      : sup(launchLines + vornsup_test::NoSharedMemoryLines(), true, chart), std(sup.app.GetSMAdapter()),
        app(sup.app.GetSMAdapter(), sup.mgr) {
    vorn::app::RegisterDefaultRequestRejectHandlers(sup.app.GetSMAdapter());
  }

  std::string Point(const std::string& path) {
    const auto record =
        juv::pesk::PykPesk((sup.dir.Path() / "pesk.db").string()).ReadRecord(network::uri("pyk.pesk:///juv/cs/vorn/" + path));
    return record.type.empty() ? "(none)" : record.value;
  }
  // The pid of the held launch description; 0 when none can be built.
  int ChildPid() {
    try {
      const auto launch = sup.dc.GetVornLaunchProcess(false);
      return launch ? launch->GetPid() : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }

  InProcessSupervisor sup;
  sek::StdCmdsImpl std;
  sek::AppCmdsImpl app;
};

std::string ChildLaunch(const std::filesystem::path& report, const std::string& mode,
                        const std::string& endpoint = "simulated") {
  return fmt::format(
      "  vorn_start_command: {}\n  vorn_start_params: \"{} {}\"\n  vorn_start_script: \"\"\n  vorn_start_nwcfg: \"\"\n"
      "  req_endpoint_zarn: {}\n  vorn_stop_timeout_ms: 2000\n",
      VORNSUP_TEST_CHILD, report.string(), mode, endpoint);
}

// The pid the test child wrote into its report; 0 when no report came within 10 s.
int ReportedPid(const std::filesystem::path& report) {
  if (!vorn::testing::WaitFor([&] { return std::filesystem::exists(report); }, 10s)) return 0;
  std::ifstream in(report);
  std::string head;
  int pid = 0;
  in >> head >> pid;
  return pid;
}

TEST(VornsupLifecycle, EnableIsRefusedWhileTheLaunchedChildRunsAndTakenAgainOnceItIsStopped) {
  vorn::testing::TempDir dir;
  Lifecycle l(ChildLaunch(dir.Path() / "child", "term"));
  std::optional<vorn::common::LogCapture> log(std::in_place);
  EXPECT_EQ(l.sup.Reply(l.std.Enable()), "OK");
  const int first = l.ChildPid();
  ASSERT_GT(first, 0);
  // The whole argument vector is logged, each word quoted, before the fork.
  const std::string child = VORNSUP_TEST_CHILD, report = (dir.Path() / "child").string();
  EXPECT_TRUE(log->Contains(log4cplus::INFO_LOG_LEVEL, "Launching: " + child + " " + report + " term")) << log->Dump();
  EXPECT_TRUE(log->Contains(log4cplus::INFO_LOG_LEVEL,
                            "Launch arguments: [\"" + child + "\", \"" + report + "\", \"term\"]"))
      << log->Dump();
  log.reset();
  EXPECT_EQ(l.sup.Reply(l.std.Enable()),
            fmt::format("ZARN/GNU Radio already running (pid {}): Init or Exit stops it first", first));
  l.sup.Drain();
  EXPECT_EQ(l.sup.mgr.errors, 1) << "a refused Enable posts the Error event";
  EXPECT_EQ(l.ChildPid(), first) << "the running child is still the one signalled by a stop";
  EXPECT_EQ(l.Point("mon/vorn_start/pid"), std::to_string(first));

  EXPECT_EQ(l.sup.Reply(l.std.Disable()), "OK");
  EXPECT_EQ(ProcessState(first), "");
  EXPECT_EQ(l.sup.Reply(l.std.Enable()), "OK");
  const int second = l.ChildPid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_EQ(l.sup.Reply(l.std.Exit()), "OK");
  EXPECT_EQ(ProcessState(second), "") << "Exit stops and reaps the child";
  EXPECT_EQ(l.sup.CommandsReceived(), (std::vector<std::string>{"Enable", "Enable", "Disable", "Enable", "Exit"}));
}

TEST(VornsupLifecycle, AChildThatEndedByItselfDoesNotBlockTheNextEnable) {
  vorn::testing::TempDir dir;
  Lifecycle l(ChildLaunch(dir.Path() / "child", "exit:4"));
  EXPECT_EQ(l.sup.Reply(l.std.Enable()), "OK");
  const int first = l.ChildPid();
  // A zombie, or already gone when the child ended before Enable's liveness test reaped it.
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        const auto state = ProcessState(first);
        return state == "Z" || state.empty();
      },
      10s))
      << "the child did not end";
  EXPECT_EQ(l.sup.Reply(l.std.Enable()), "OK") << "the ended child is reaped and a new one launched";
  EXPECT_EQ(ProcessState(first), "");
  EXPECT_NE(l.ChildPid(), first);
  EXPECT_EQ(l.sup.Reply(l.std.Init()), "OK");
  EXPECT_EQ(l.Point("mon/vorn_start/running"), "false");
}

TEST(VornsupLifecycle, EnableFailuresAnswerTheirTextAndPostTheErrorEvent) {
  vorn::testing::TempDir dir;
  const std::string launchKeys =
      "  vorn_start_params: \"\"\n  vorn_start_script: \"\"\n  vorn_start_nwcfg: \"\"\n";
  struct Case {
    const char* name;
    std::string lines;
    int trsHealth;
    std::string reply;
  };
  const Case cases[] = {
      {"TRS unknown", ChildLaunch(dir.Path() / "a", "term"), sek::TRS_UNKNOWN, "Poor TRS Health"},
      {"TRS bad", ChildLaunch(dir.Path() / "b", "term"), sek::TRS_BAD, "Poor TRS Health"},
      {"no endpoint for the command", "  vorn_start_command: prog\n" + launchKeys, sek::TRS_OK,
       "ZARN/GNU Radio not configured, cannot start it"},
      {"no command key", launchKeys, sek::TRS_NOT_MONITORED,
       "ZARN/GNU Radio not configured, cannot start it: Member vorn_start_command not defined in node cfg"},
      {"not an executable", "  vorn_start_command: /no/such/zarn\n  req_endpoint_zarn: simulated\n" + launchKeys,
       sek::TRS_OK,
       "Error launching ZARN/GNU Radio: Start command '/no/such/zarn' (cfg/vorn_start_command) is not an "
       "executable file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lifecycle l(c.lines);
    l.sup.dc.SetTrsHealth(static_cast<sek::TrsHealthState>(c.trsHealth));
    EXPECT_EQ(l.sup.Reply(l.std.Enable()), c.reply);
    l.sup.Drain();
    EXPECT_EQ(l.sup.mgr.errors, 1);
    EXPECT_FALSE(l.sup.dc.GetZarnClient()) << "no client after a failed start";
    EXPECT_EQ(l.ChildPid(), 0);
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "a") || std::filesystem::exists(dir.Path() / "b"))
        << "a child was launched";
  }
}

// An Enable that fails once it has launched its child stops that child before it answers: the
// Error event takes the chart back to Ready, where no service runs.
TEST(VornsupLifecycle, AClientThatCannotConnectFailsTheEnableWhichStopsItsChildBeforeItAnswers) {
  vorn::testing::TempDir dir;
  const auto report = dir.Path() / "child";
  // "Simulated" is a real endpoint of no known middleware: the client fails at once.
  Lifecycle l(ChildLaunch(report, "term", "Simulated"));
  vorn::common::LogCapture log;
  EXPECT_EQ(l.sup.Reply(l.std.Enable()), "Error connecting to ZARN");
  // The stop may come before the child has written its report: its pid from the stop's line.
  int pid = 0;
  for (const auto& record : log.Records()) {
    if (record.level == log4cplus::INFO_LOG_LEVEL && record.message.rfind("Child ", 0) == 0) {
      pid = std::atoi(record.message.c_str() + 6);
    }
  }
  ASSERT_GT(pid, 0) << "no line says the child ended\n" << log.Dump();
  EXPECT_EQ(ProcessState(pid), "") << "the failed Enable left its child running";
  EXPECT_EQ(l.Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(l.Point("mon/vorn_start/pid"), "0");
  EXPECT_FALSE(l.sup.dc.GetZarnClient()) << "the client is dropped";
  l.sup.Drain();
  EXPECT_EQ(l.sup.mgr.errors, 1);
  EXPECT_EQ(l.sup.Reply(l.std.Enable()), "Error connecting to ZARN") << "nothing is left running to refuse it";
}

// The time reference turning bad while the launched service runs in Operational (the health events
// as the framework's monitor posts them, through the shipped chart): the Error event takes the chart
// back to Ready and stops the service there, with a line naming it; the child is reaped, and
// GetStatus, the points and the processes agree. Ready then has no service running: the next Enable
// launches a new one.
TEST(VornsupLifecycle, TheTimeReferenceTurningBadInOperationalStopsTheRunningService) {
  vorn::testing::TempDir dir;
  const auto report = dir.Path() / "child";
  Lifecycle l(ChildLaunch(report, "term"), VORNSUP_CONFIG_ROOT "/config/vornsup/sm.xml");
  auto& adapter = l.sup.app.GetSMAdapter();
  adapter.SetStatusRepresentation(true);
  const auto status = [&] { return l.sup.Reply(l.std.GetStatus()); };
  l.sup.dc.SetTrsHealth(sek::TRS_OK);
  ASSERT_EQ(l.sup.Reply(l.std.Init()), "OK");
  ASSERT_EQ(l.sup.Reply(l.std.Enable()), "OK");
  const int pid = ReportedPid(report);
  ASSERT_GT(pid, 0) << "the child wrote no report";
  ASSERT_EQ(l.ChildPid(), pid);
  ASSERT_EQ(status(), "On;Operational");
  ASSERT_EQ(l.Point("mon/vorn_start/running"), "true");
  const auto children = vorn::testing::ChildrenOf(::getpid());
  ASSERT_NE(std::find(children.begin(), children.end(), pid), children.end());

  vorn::common::LogCapture log;
  l.sup.dc.SetTrsHealth(sek::TRS_BAD);
  adapter.PostEvent(std::make_shared<sek::EventT<sek::TrsHealthBadEventTrait>>("clock not synchronised"));
  std::string now;
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return (now = status()) == "On;NotOperational;Ready"; }, 5s))
      << "the chart stayed in " << now << " after the time reference turned bad";
  EXPECT_EQ(ProcessState(pid), "")
      << "the service that ran when the Error event came still runs (or is unreaped) in Ready: the chart left "
         "Operational without stopping it";
  const auto left = vorn::testing::ChildrenOf(::getpid());
  EXPECT_TRUE(std::find(left.begin(), left.end(), pid) == left.end())
      << "the service (pid " << pid << ") is still a child of the supervisor";
  EXPECT_EQ(l.Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(l.Point("mon/vorn_start/pid"), "0");
  EXPECT_EQ(l.Point("mon/vorn_start/last_exit_code"), "0") << "signal 15 ends the child with 0";
  EXPECT_TRUE(log.Contains(log4cplus::WARN_LOG_LEVEL,
                           fmt::format("Stopping ZARN/GNU Radio (pid {}): the supervisor left Operational on an error",
                                       pid)))
      << log.Dump();

  // Good again: Enable launches a new service, nothing of the old one refuses it.
  l.sup.dc.SetTrsHealth(sek::TRS_OK);
  std::filesystem::remove(report);
  EXPECT_EQ(l.sup.Reply(l.std.Enable()), "OK");
  const int next = ReportedPid(report);
  EXPECT_GT(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_EQ(l.sup.Reply(l.std.Init()), "OK");
  EXPECT_EQ(ProcessState(next), "");
}

// A service answering at the endpoint before anything is launched (left by a supervisor that was
// killed, or another supervisor's) is neither launched beside nor steered: Enable refuses, naming
// the endpoint.
TEST(VornsupLifecycle, EnableRefusesToLaunchWhileAnotherProcessAnswersAtTheEndpoint) {
  vorn::testing::TempDir dir;
  vornsup_test::ServedZarn other;
  other.fake->SetReply("Init", "OK");
  other.fake->SetReply("Enable", "OK");
  Lifecycle l(ChildLaunch(dir.Path() / "child", "term", other.endpoint));
  EXPECT_EQ(l.sup.Reply(l.std.Enable()),
            "ZARN/GNU Radio not launched: " + other.endpoint +
                " already answers, served by a process this supervisor did not start; stop that process first");
  l.sup.Drain();
  EXPECT_EQ(l.sup.mgr.errors, 1);
  EXPECT_EQ(l.ChildPid(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "child")) << "a child was launched";
  EXPECT_EQ(other.fake->Calls(), std::vector<std::string>{}) << "the other process was sent commands";
  EXPECT_FALSE(l.sup.dc.GetZarnClient()) << "no client";
}

// Once the launched child has ended, whatever answers at the endpoint is another process: Enable
// answers the launch failure with the child's exit code and sends that process nothing but the
// status requests already under way (none, when the end was noticed before it came up).
TEST(VornsupLifecycle, EnableAnswersTheLaunchFailureWhenItsChildEndedAndAnotherProcessAnswers) {
  vorn::testing::TempDir dir;
  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  const auto report = dir.Path() / "child";
  Lifecycle l(ChildLaunch(report, "exit:3", endpoint));
  vorn::common::LogCapture log;
  auto reply = l.std.Enable();
  // The other process comes up only once the child has ended: a status request still waiting then
  // is answered by it.
  const int pid = ReportedPid(report);
  ASSERT_GT(pid, 0) << "the child wrote no report";
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return ProcessState(pid) == "Z" || ProcessState(pid).empty(); }, 10s))
      << "the child did not end";
  vornsup_test::ServedZarn other(endpoint);
  other.fake->SetReply("Init", "OK");
  other.fake->SetReply("Enable", "OK");
  ASSERT_EQ(reply.wait_for(boost::chrono::seconds(30)), boost::future_status::ready) << log.Dump();
  EXPECT_EQ(reply.get(), fmt::format("Error launching ZARN/GNU Radio: {} (pid {}) ended with exit code 3 before it "
                                     "was online",
                                     VORNSUP_TEST_CHILD, pid));
  l.sup.Drain();
  EXPECT_EQ(l.sup.mgr.errors, 1);
  for (const auto& call : other.fake->Calls()) EXPECT_EQ(call, "GetStatus") << "the other process was steered";
  EXPECT_FALSE(l.sup.dc.GetZarnClient()) << "the client to the other process is dropped";
  EXPECT_EQ(l.Point("mon/vorn_start/running"), "false");
  EXPECT_EQ(l.Point("mon/vorn_start/last_exit_code"), "3");
  EXPECT_EQ(ProcessState(pid), "") << "the ended child is reaped";
}

// A launched child that ends before anything answers: Enable stops waiting for it after the try
// under way and answers its exit code, not the connection's failure.
TEST(VornsupLifecycle, EnableStopsWaitingForAChildThatEndedAndAnswersItsExitCode) {
  vorn::testing::TempDir dir;
  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  Lifecycle l(ChildLaunch(dir.Path() / "child", "exit:4", endpoint));
  vorn::common::LogCapture log;
  auto reply = l.std.Enable();
  ASSERT_EQ(reply.wait_for(boost::chrono::seconds(60)), boost::future_status::ready) << log.Dump();
  const std::string text = reply.get();
  EXPECT_EQ(text.rfind("Error launching ZARN/GNU Radio: ", 0), 0u) << text;
  EXPECT_NE(text.find("ended with exit code 4 before it was online"), std::string::npos) << text;
  EXPECT_TRUE(log.Contains(log4cplus::WARN_LOG_LEVEL, "Giving up connecting to ZARN at " + endpoint)) << log.Dump();
  EXPECT_FALSE(log.Contains(log4cplus::WARN_LOG_LEVEL, "tries left: 0")) << "every try was waited out";
  l.sup.Drain();
  EXPECT_EQ(l.sup.mgr.errors, 1);
}

// The shipped chart: an Enable that fails, with a Disable or an Init and a second Enable queued
// behind it (sent while it ran). The failure's Error event is taken right after the failed Enable,
// before the commands behind it, so it never takes back to Ready the Operational that the second
// Enable reached; and the check of a child that ended, queued before a Disable and an Enable, looks
// at the child held when it is taken. The event loop is held while the commands are queued, so
// that they wait behind each other as commands sent during a long Enable do.
TEST(VornsupLifecycle, AFailedEnablesErrorNeverTakesBackTheOperationalOfALaterEnable) {
  struct Case {
    const char* name;
    const char* modeA;     // the test child's mode for the first launch
    const char* endpointA;  // the service endpoint during the first Enable
    sek::TrsHealthState healthA;
    bool checkEnded;       // the first Enable succeeds, its child ends (the test ends it), its check is queued first
    bool init;             // Init between the two Enables, else Disable
    std::string replyA, replyBetween;
  };
  const std::string rejected = "Request rejected in state Ready";
  const Case cases[] = {
      {"time reference bad, Disable", "term", "simulated", sek::TRS_BAD, false, false, "Poor TRS Health", rejected},
      {"time reference bad, Init", "term", "simulated", sek::TRS_BAD, false, true, "Poor TRS Health", "OK"},
      {"launched, client fails, Disable", "term", "Simulated", sek::TRS_OK, false, false, "Error connecting to ZARN",
       rejected},
      {"launched, client fails, Init", "term", "Simulated", sek::TRS_OK, false, true, "Error connecting to ZARN", "OK"},
      {"child ended in Operational, Disable", "term", "simulated", sek::TRS_OK, true, false, "OK", rejected},
      {"child ended in Operational, Init", "term", "simulated", sek::TRS_OK, true, true, "OK", "OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::testing::TempDir dir;
    const auto report = dir.Path() / "child";
    Lifecycle l(ChildLaunch(report, c.modeA, c.endpointA), VORNSUP_CONFIG_ROOT "/config/vornsup/sm.xml");
    auto& adapter = l.sup.app.GetSMAdapter();
    auto children = vorn::testing::ChildrenOf(::getpid());
    ASSERT_EQ(l.sup.Reply(l.std.Init()), "OK");
    l.sup.dc.SetTrsHealth(c.healthA);
    std::optional<juv::wyv::future<std::string>> replyA;
    if (c.checkEnded) {
      ASSERT_EQ(l.sup.Reply(l.std.Enable()), c.replyA);
      // The child is ended by the test (signal 15), so that its launch description, which the state
      // publisher's own check may rebuild as it stops what is left (before the check queued below),
      // launches a child that stays.
      const int ended = ReportedPid(report);
      ASSERT_GT(ended, 0);
      ASSERT_EQ(::kill(ended, SIGTERM), 0);
      ASSERT_TRUE(vorn::testing::WaitFor([&] { return ProcessState(ended) == "Z" || ProcessState(ended).empty(); }, 10s))
          << "the child did not end";
    }
    // Hold the loop, then queue: the first Enable (or the check of its ended child), the launch made
    // good, the command between, the second Enable.
    auto hold = std::make_shared<std::promise<void>>();
    adapter.Post([held = hold->get_future().share()] { held.wait(); });
    // Every launch description built from now on has a child that stays.
    adapter.Post([&] { l.sup.dc.SetConfigParamString("cfg/vorn_start_params", report.string() + " term"); });
    if (c.checkEnded) {
      adapter.PostEvent(std::make_shared<VornEvents::CheckService>());
    } else {
      replyA = l.std.Enable();
    }
    adapter.Post([&] {
      l.sup.dc.SetTrsHealth(sek::TRS_OK);
      l.sup.dc.SetConfigParamString("cfg/req_endpoint_zarn", "simulated");
    });
    auto between = c.init ? l.std.Init() : l.std.Disable();
    auto replyB = l.std.Enable();
    hold->set_value();
    if (replyA) {
      EXPECT_EQ(l.sup.Reply(std::move(*replyA)), c.replyA);
    }
    EXPECT_EQ(l.sup.Reply(std::move(between)), c.replyBetween);
    EXPECT_EQ(l.sup.Reply(std::move(replyB)), "OK");
    l.sup.Drain();
    EXPECT_EQ(adapter.GetStateName(), "Operational") << "an Error event of the failed start took the later Enable back";
    const int pid = l.ChildPid();
    EXPECT_GT(pid, 0);
    EXPECT_NE(ProcessState(pid), "");
    EXPECT_NE(ProcessState(pid), "Z");
    EXPECT_EQ(l.Point("mon/vorn_start/running"), "true");
    EXPECT_EQ(l.Point("mon/vorn_start/pid"), std::to_string(pid));
    children.push_back(pid);
    std::sort(children.begin(), children.end());
    auto now = vorn::testing::ChildrenOf(::getpid());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, children) << "a child of the failed start runs on";
    EXPECT_EQ(l.sup.Reply(l.std.Init()), "OK");
    EXPECT_EQ(ProcessState(pid), "");
  }
}

TEST(VornsupLifecycle, AnEmptyCommandOnlyConnectsTheClient) {
  Lifecycle l(vornsup_test::NoLaunchLines());
  EXPECT_EQ(l.sup.Reply(l.std.Enable()), "OK");
  ASSERT_TRUE(l.sup.dc.GetZarnClient());
  EXPECT_TRUE(l.sup.dc.GetZarnClient()->IsSim());
  EXPECT_EQ(l.ChildPid(), 0);
  EXPECT_EQ(l.sup.Reply(l.std.Disable()), "OK");
  EXPECT_FALSE(l.sup.dc.GetZarnClient());
}

TEST(VornsupLifecycle, InitSwitchesEveryInterfaceOffAndStopsNothingWithoutAChild) {
  Lifecycle l(vornsup_test::NoLaunchLines());
  l.sup.dc.ConfigureCommInterfaces();
  EXPECT_EQ(l.sup.Reply(l.std.Init()), "OK");
  for (int system = 1; system <= 13; ++system) {
    EXPECT_EQ(static_cast<int>(l.sup.dc.GetCommInterfaceEnabledDataFlow(static_cast<vorntypes::TelescopeSystem>(system))),
              3);
  }
  EXPECT_EQ(l.sup.CommandsReceived(), std::vector<std::string>{"Init"});
}

// DisconnectFromVorn gives a service it told to exit 250 ms to end before it lets the service's
// topics go; with none connected (the stopping actions stop a launched service and disconnect its
// client before they call it) it waits for nothing.
TEST(VornsupLifecycle, DisconnectingWaitsOnlyForAServiceItToldToExit) {
  vornsup_test::ServedZarn served;
  Lifecycle l(vornsup_test::NoLaunchLines() + "  req_endpoint_zarn: \"" + served.endpoint + "\"\n");
  ASSERT_TRUE(l.sup.dc.ConnectZarnClient());
  vorn::testing::StallWitness witness;
  const auto exits = [&] {
    const auto calls = served.fake->Calls();
    return std::count(calls.begin(), calls.end(), "Exit");
  };
  using Clock = std::chrono::steady_clock;
  auto from = Clock::now();
  l.sup.dc.DisconnectFromVorn();
  EXPECT_GE(Clock::now() - from, 250ms) << "the service told to exit was not given its time";
  EXPECT_EQ(exits(), 1);
  EXPECT_FALSE(l.sup.dc.IsZarnClientConnected());

  from = Clock::now();
  l.sup.dc.DisconnectFromVorn();
  const auto to = Clock::now();
  EXPECT_EQ(exits(), 1) << "no service is connected: none is told to exit";
  // Its own work takes a few milliseconds; the wait alone would take 250.
  if (to - from > 100ms) {
    const auto judged = witness.Judge({from, to, to - from, 100ms});
    if (!judged.hostStalled) {
      ADD_FAILURE() << "with no service connected, DisconnectFromVorn took "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count() << " ms (" << judged.text
                    << ")";
    } else {
      vorn::testing::NoteHostStalled(
          "left_out", "left out: that DisconnectFromVorn without a service waits for nothing (the host stalled: " +
                          judged.text + ")");
    }
  }
}

TEST(VornsupLifecycle, ExitNoReplyStopsTheChildAndEndsTheLoopWithoutAnAnswer) {
  vorn::testing::TempDir dir;
  vorn::common::LogCapture log;
  Lifecycle l(ChildLaunch(dir.Path() / "child", "term"));
  EXPECT_EQ(l.sup.Reply(l.std.Enable()), "OK");
  const int pid = l.ChildPid();
  // The Exit action handed another event answers nothing and the loop goes on.
  auto ping = l.sup.cmds->Ping();
  l.sup.Drain();
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Exit event has no associated request!"));
  EXPECT_NE(ProcessState(pid), "");
  auto exit = l.app.ExitNoReply();
  l.sup.loop.join();
  l.sup.loop = std::thread([] {});  // the harness joins it again
  EXPECT_EQ(ProcessState(pid), "");
  EXPECT_FALSE(exit.is_ready() && exit.has_value()) << "ExitNoReply answers nothing";
  EXPECT_EQ(l.sup.CommandsReceived(), (std::vector<std::string>{"Enable", "Exit"}));
}

TEST(VornsupLifecycle, CentroidingCommandsBeforeTheFirstEnableAnswerThatTheServiceIsDisconnected) {
  Lifecycle l(vornsup_test::NoLaunchLines());
  auto& cmds = *l.sup.cmds;
  EXPECT_EQ(l.sup.Reply(cmds.SetCOpt(vorntypes::CentOpt::Create())), "Error: ZARN disconnected");
  EXPECT_EQ(l.sup.Reply(cmds.SetCRef(vorntypes::RefPos::Create())), "Error: ZARN disconnected");
  EXPECT_EQ(l.sup.Reply(cmds.GetCOpt()), "Error: ZARN disconnected");
  EXPECT_EQ(l.sup.Reply(cmds.GetCRef()), "Error: ZARN disconnected");
  EXPECT_EQ(l.sup.CommandsReceived(), (std::vector<std::string>{"SetCOpt", "SetCRef"}));
  EXPECT_EQ(l.sup.Reply(l.std.Enable()), "OK");
  EXPECT_EQ(l.sup.Reply(cmds.SetCOpt(vorntypes::CentOpt::Create())), "OK");
  EXPECT_EQ(l.sup.Reply(cmds.GetCRef()), "SIM");
}

}  // namespace

}  // namespace
}  // namespace vorn_lifecycle_test
