// The test application and the command-line client as separate processes on 127.0.0.1.
#include "vorn/testing/program.hpp"

#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace vorn_testApp_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::testing::Program;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Reply {
  int code;
  std::string out;
  std::string err;
};

class TestApp : public ::testing::Test {
 protected:
  void SetUp() override {
    endpoint = fmt::format("hmq.rr://127.0.0.1:{}/test/", vorn::testing::FreeTcpPort());
    WriteConfig(TEST_APP_CHART);
  }

  void WriteConfig(const std::string& chart) {
    std::ofstream(dir.Path() / "config.yaml") << "cfg:\n  sm_scxml: " << chart << "\n  req_endpoint: " << endpoint
                                              << "\n  log_level: INFO\n";
  }

  std::unique_ptr<Program> StartApp(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-c", (dir.Path() / "config.yaml").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Program>(SEK_TEST_APP, args, dir.Path(), fmt::format("app{}", ++runs));
  }

  Reply Call(std::vector<std::string> args) {
    Program p(VORNCTL, args, dir.Path(), fmt::format("vornctl{}", ++runs));
    const int code = p.Wait();
    std::string out = p.Out();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return {code, out, p.Err()};
  }
  Reply Call(const std::string& service, const std::string& command, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {endpoint, service, command});
    return Call(args);
  }

  vorn::testing::TempDir dir;
  std::string endpoint;
  int runs = 0;
};

TEST_F(TestApp, AnswersItsCommandsThroughTheChartAndEndsOnSigterm) {
  auto app = StartApp();
  ASSERT_TRUE(app->WaitForOutput("ready")) << "the application did not start within 10 s:\n" << app->Err();

  struct Step { const char* service; const char* command; std::vector<std::string> args; const char* reply; };
  const Step steps[] = {
      {"StdCmds", "GetStatus", {}, "NotReady"},
      {"StdCmds", "Enable", {}, "Request rejected in state NotReady"},
      {"StdCmds", "Init", {}, "OK"},
      {"StdCmds", "GetStatus", {}, "Ready"},
      {"StdCmds", "Init", {}, "Request rejected in state Ready"},
      {"StdCmds", "Enable", {}, "first reply"},
      {"ZarnCmds", "SetCRef", {"320", "240", "16", "32"}, "ref 320 240 16 32"},
      {"ZarnCmds", "SetCRef", {R"({"refPosX":1,"refPosY":2,"centBoxWidth":3,"centBoxHeight":4})"}, "ref 1 2 3 4"},
      {"StdCmds", "Disable", {}, "failing"},           // the action then posts the Error event
      {"StdCmds", "GetStatus", {}, "NotReady"},        // which took its transition back
      {"ZarnCmds", "SetCRef", {"1", "2", "3", "4"}, "Request rejected in state NotReady"},
      {"StdCmds", "Init", {}, "OK"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("{} {}", s.service, s.command));
    const auto r = Call(s.service, s.command, s.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, s.reply);
  }
  EXPECT_NE(app->Out().find("second reply refused: Reply or Exception was already sent."), std::string::npos) << app->Out();
  EXPECT_NE(app->Err().find("ERROR, sek/"), std::string::npos) << app->Err();
  EXPECT_NE(app->Err().find("Reply or Exception was already sent."), std::string::npos) << app->Err();

  EXPECT_EQ(Call("AppCmds", "LoadConfig").out, "OK");
  std::filesystem::remove(dir.Path() / "config.yaml");
  EXPECT_NE(Call("AppCmds", "LoadConfig").out.find("Error loading configuration: Configuration file '"), std::string::npos);
  const auto level = Call("AppCmds", "SetLogLevel", {"LOUD"});
  EXPECT_EQ(level.code, 1);
  EXPECT_NE(level.err.find("'LOUD' is not a log level"), std::string::npos) << level.err;

  const auto listed = Call("AppCmds", "ListActions");
  EXPECT_NE(listed.out.find("TestActions.ReplyTwice"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("activities: TestActivity"), std::string::npos) << listed.out;

  app->Kill(SIGTERM);
  EXPECT_EQ(app->Wait(), 0) << "the signal event ends the chart, the process exits normally:\n" << app->Err();
  const auto out = app->Out();
  EXPECT_NE(out.find("signal event TestEvents.SigTerm handled in state Ready"), std::string::npos) << out;
  EXPECT_NE(out.find("ended in state Off"), std::string::npos) << out;
  // The activity ran twice in Ready: stopped when Disable's Error event left Ready, and at the end.
  EXPECT_EQ(Count(out, "activity started"), 2u) << out;
  EXPECT_EQ(Count(out, "activity stopped"), 2u) << out;
}

TEST_F(TestApp, BadRequestsGetErrorRepliesAndASilentServiceTimesOut) {
  auto app = StartApp();
  ASSERT_TRUE(app->WaitForOutput("ready")) << app->Err();
  ASSERT_EQ(Call("StdCmds", "Init").out, "OK");

  const auto silent = Call({"--timeout", "300", endpoint, "ZarnCmds", "GetCRef"});
  EXPECT_EQ(silent.code, 3);
  EXPECT_NE(silent.err.find("No reply from " + endpoint + "ZarnCmds to GetCRef within 300 ms"), std::string::npos) << silent.err;

  struct Case { std::vector<std::string> args; int code; std::string err; };
  const Case cases[] = {
      {{"--json", R"(["x"])", endpoint, "ZarnCmds", "SetCRef"}, 1,
       "SetCRef argument 1 (ref): expected vorntypes::RefPos, got \"x\""},
      {{"--json", "[]", endpoint, "ZarnCmds", "Bogus"}, 1, "Unknown command 'Bogus' of service '/test/ZarnCmds'"},
      {{"--json", "[]", endpoint, "NoSuchCmds", "Ping"}, 1, "Unknown service '/test/NoSuchCmds'"},
      {{endpoint, "ZarnCmds", "SetCRef", "1", "2", "x", "4"}, 2, "SetCRef ref.centBoxWidth: 'x' is not a uint32"},
      {{endpoint, "ZarnCmds", "SetCRef", "1"}, 2, "SetCRef ref.refPosY is missing (uint32)"},
      {{endpoint, "ZarnCmds", "Bogus"}, 2, "service ZarnCmds has no command 'Bogus'"},
      {{"--timeout", "0", endpoint, "StdCmds", "GetStatus"}, 2, "Reply time must be above 0 ms, got 0 ms"},
      {{"--timeout", "-20", endpoint, "StdCmds", "GetStatus"}, 2, "Reply time must be above 0 ms, got -20 ms"},
      {{"tcp://127.0.0.1:1/", "StdCmds", "GetStatus"}, 2,
       "Malformed request/reply endpoint 'tcp://127.0.0.1:1/': it must begin with \"hmq.rr://\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = Call(c.args);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_EQ(Call("StdCmds", "GetStatus").out, "Ready") << "the server goes on serving";
  EXPECT_EQ(Call("StdCmds", "Exit").out, "OK") << "Exit is answered before the process ends";
  EXPECT_EQ(app->Wait(), 0) << app->Err();
}

TEST_F(TestApp, ConcurrentCallsEachGetTheirOwnReply) {
  auto app = StartApp();
  ASSERT_TRUE(app->WaitForOutput("ready")) << app->Err();
  ASSERT_EQ(Call("StdCmds", "Init").out, "OK");
  constexpr int kCallers = 8;
  std::vector<std::unique_ptr<Program>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::make_unique<Program>(
        VORNCTL, std::vector<std::string>{endpoint, "ZarnCmds", "SetCRef", std::to_string(i), std::to_string(10 * i), "7", "9"},
        dir.Path(), fmt::format("caller{}", i)));
  }
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(callers[static_cast<std::size_t>(i)]->Wait(), 0) << callers[static_cast<std::size_t>(i)]->Err();
    EXPECT_EQ(callers[static_cast<std::size_t>(i)]->Out(), fmt::format("ref {} {} 7 9\n", i, 10 * i));
  }
  app->Kill(SIGTERM);
  EXPECT_EQ(app->Wait(), 0);
}

TEST_F(TestApp, StartUpFailuresNameTheirCause) {
  std::ofstream(dir.Path() / "bad.xml") << "<scxml><state id=\"A\"><transition event=\"x\"><action name=\"Nope\"/></transition></state></scxml>";
  struct Case { std::vector<std::string> args; std::string err; };
  const Case cases[] = {
      {{"--set", "cfg/sm_scxml=" + (dir.Path() / "bad.xml").string()}, "bad.xml:1: unknown action 'Nope'"},
      {{"--set", "cfg/sm_scxml=nowhere.xml"}, "cfg/sm_scxml: state chart 'nowhere.xml' not found"},
      {{"--set", "cfg/req_endpoint=hmq.rr://127.0.0.1/"}, "cfg/req_endpoint: Malformed request/reply endpoint 'hmq.rr://127.0.0.1/': no port"},
      {{"--set", "cfg/log_level=LOUD"}, "cfg/log_level: 'LOUD' is not a log level"},
      {{"--bogus"}, "Unknown option '--bogus'; see --help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto app = StartApp(c.args);
    EXPECT_EQ(app->Wait(), 1);
    EXPECT_NE(app->Err().find(c.err), std::string::npos) << app->Err();
  }
  auto help = StartApp({"--help"});
  EXPECT_EQ(help->Wait(), 0);
  EXPECT_NE(help->Out().find("Usage: sek_test_app [options]"), std::string::npos) << help->Out();
  EXPECT_EQ(help->Out().find("ready"), std::string::npos) << "--help starts nothing";
}

}  // namespace

}  // namespace
}  // namespace vorn_testApp_test
