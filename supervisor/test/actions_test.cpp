// The supervisor's service actions and its command service, in the test's process: requests go
// through VornCmdsImpl into the framework's event loop and the test chart (data/actions.xml).
#include "harness.hpp"

#include "vornsup/vornEvents.hpp"

#include "sek/replyBound.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/thrownText.hpp"
#include "vornif/vornCmds.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/qos.hpp"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

namespace vorn_actions_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vornsup_test::InProcessSupervisor;

TEST(VornsupServiceActions, AnswerTheirCommandsAndRecordOnlyTheMonitoringCommands) {
  InProcessSupervisor sup;
  auto& cmds = *sup.cmds;
  EXPECT_EQ(sup.Reply(cmds.Ping()), "Ping!");
  EXPECT_EQ(sup.Reply(cmds.AddLog("")), "OK");
  EXPECT_EQ(sup.Reply(cmds.EnableTRSMonitoring()), "OK");
  EXPECT_EQ(sup.Reply(cmds.GetConfig("cfg/localsim")), "cfg/localsim : 0\n");
  EXPECT_EQ(sup.Reply(cmds.DisableTRSMonitoring()), "OK");
  EXPECT_EQ(sup.Reply(cmds.Ping()), "Ping!");
  EXPECT_EQ(sup.CommandsReceived(), (std::vector<std::string>{"EnableTRSMonitoring", "DisableTRSMonitoring"}));
}

TEST(VornsupServiceActions, GetConfigRepliesTheConfigurationOrOneLinePerKey) {
  InProcessSupervisor sup("  req_endpoint_zarn: \"hmq.rr://127.0.0.1:14002/\"\n");
  struct Case {
    const char* keys;
    const char* reply;
  };
  const Case cases[] = {
      {"cfg/req_endpoint_zarn cfg/localsim", "cfg/req_endpoint_zarn : hmq.rr://127.0.0.1:14002/\ncfg/localsim : 0\n"},
      {"cfg/pesk_async_period", "cfg/pesk_async_period : 1000\n"},
      {"cfg/localsim cfg/localsim", "cfg/localsim : 0\ncfg/localsim : 0\n"},
      {"cfg/trs_health_enabled", "cfg/trs_health_enabled : false\n"},
      {"cfg/localsim /cfg//localsim cfg/localsim/", "cfg/localsim : 0\n/cfg//localsim : 0\ncfg/localsim/ : 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(sup.Reply(sup.cmds->GetConfig(c.keys)), c.reply);
  }

  const std::string whole = sup.Reply(sup.cmds->GetConfig(""));
  EXPECT_EQ(whole, sup.dc.PrintConfig());
  EXPECT_NE(whole.find("req_endpoint_zarn: hmq.rr://127.0.0.1:14002/"), std::string::npos) << whole;
}

TEST(VornsupServiceActions, GetConfigAnswersAKeyThatCannotBeReadWithTheReasonOnly) {
  InProcessSupervisor sup;
  struct Case {
    const char* keys;
    const char* reason;
  };
  const Case cases[] = {
      {"cfg/localsim cfg/nothing", "Member nothing not defined in node cfg"},
      {"cfg/localsim  cfg/localsim", ""},  // two blanks: an empty key in the middle
      {"cfg", "disallowed by converter"},  // a map is no value
      {" cfg/localsim", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    const std::string reply = sup.Reply(sup.cmds->GetConfig(c.keys));
    EXPECT_EQ(reply.rfind("Error while retrieving config: ", 0), 0u) << reply;
    EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
    EXPECT_EQ(reply.find("cfg/localsim : "), std::string::npos) << "earlier keys are dropped: " << reply;
  }
}

// A key longer than any a configuration holds is refused before it is looked up, with its start.
TEST(VornsupServiceActions, GetConfigRefusesAKeyOfMoreThan1024Bytes) {
  InProcessSupervisor sup;
  const std::string name(1020, 'k');
  EXPECT_EQ(sup.Reply(sup.cmds->GetConfig("cfg/localsim cfg/" + name)),
            "Error while retrieving config: Member " + name + " not defined in node cfg")
      << "a key of 1024 bytes is looked up";
  const std::string longer = "cfg/" + std::string(1021, 'k');
  EXPECT_EQ(sup.Reply(sup.cmds->GetConfig("cfg/localsim " + longer)),
            "Error while retrieving config: key 2 of 1025 bytes is longer than a key can be (at most 1024 bytes): cfg/" +
                std::string(60, 'k') + "... [cut: 961 more bytes]");
}

// The reply is held to the request/reply server's bound as it is built (counted as the server counts
// it, with a one-digit request id, which a new client's first call has): a reply of up to the bound
// reaches the client whole; at the key whose line would pass it, the command stops and answers the
// error the server would have sent, of the server's kind (RemoteException at the client).
TEST(VornsupServiceActions, GetConfigStopsAtTheKeyThatWouldPassTheReplyBound) {
  InProcessSupervisor sup("", true, std::string(VORNSUP_TEST_DATA) + "/actions.xml", "", /*serve=*/true);
  const auto call = [&](const std::string& keys) {
    return vornif::VornCmdsSync(sup.endpoint + "VornCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(20s)})
        .GetConfig(keys);
  };
  // "cfg/notes : <notes>\n" with notes of `bytes` bytes.
  const auto line = [](std::size_t bytes) { return "cfg/notes : " + std::string(bytes, 'n') + "\n"; };
  const std::size_t atBound = 1000 + (sek::kReplyBoundBytes - sek::ReplyBytes(line(1000)));
  ASSERT_EQ(sek::ReplyBytes(line(atBound)), sek::kReplyBoundBytes);
  const std::size_t localsim = sek::ReplyBytes("cfg/localsim : 0\n") - sek::ReplyBytes("");
  struct Case {
    const char* what;
    std::string keys;
    std::size_t notes;      // bytes of cfg/notes
    const char* stoppedAt;  // nullptr: answered whole
  };
  const Case cases[] = {
      {"just under the bound", "cfg/notes", atBound - 1, nullptr},
      {"at the bound", "cfg/notes", atBound, nullptr},
      {"one byte over", "cfg/notes", atBound + 1, "stopped at key 1 of 1"},
      {"over at the third of four keys", "cfg/localsim cfg/notes cfg/localsim cfg/localsim",
       atBound - 2 * localsim + 1, "stopped at key 3 of 4"},
      {"over with a later key that cannot be read", "cfg/notes cfg/localsim cfg/nothing", atBound, "stopped at key 2 of 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sup.dc.SetConfigParamString("cfg/notes", std::string(c.notes, 'n'));
    if (c.stoppedAt == nullptr) {
      const std::string reply = call(c.keys);
      EXPECT_EQ(reply.size(), c.notes + 13);
      EXPECT_EQ(reply, line(c.notes));
    } else {
      EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::rr::RemoteException>([&] { call(c.keys); }),
                fmt::format("reply of more than 1048576 bytes exceeds the bound of 1048576 ({})", c.stoppedAt));
    }
  }
  // The whole configuration, the same.
  sup.dc.SetConfigParamString("cfg/notes", std::string(sek::kReplyBoundBytes, 'n'));
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::rr::RemoteException>([&] { call(""); }),
            "reply of more than 1048576 bytes exceeds the bound of 1048576 (the whole configuration)");
  EXPECT_EQ(call("cfg/localsim"), "cfg/localsim : 0\n") << "the supervisor serves on";
}

// The online database's address may carry a password: GetConfig answers it masked, under any
// spelling of the key and in the whole configuration, and the DEBUG lines show it masked too.
TEST(VornsupServiceActions, GetConfigAndItsLogShowTheDatabasePasswordMasked) {
  InProcessSupervisor sup("  log_level: DEBUG\n");
  struct Case {
    const char* address;
    const char* shown;
  };
  const Case cases[] = {
      {"redis://:S3cr3t@db-host:6379/0", "redis://:***@db-host:6379/0"},
      {"redis://vorn:S3cr3t@db-host:6379/2", "redis://vorn:***@db-host:6379/2"},
      {"redis://db-host:6379?user=vorn&password=S3cr3t", "redis://db-host:6379?user=vorn&password=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    vorn::common::LogCapture capture;
    sup.dc.SetConfigParamString("cfg/pesk_db", c.address);
    const std::string shown = c.shown;
    EXPECT_EQ(sup.Reply(sup.cmds->GetConfig("cfg/pesk_db cfg/localsim")),
              "cfg/pesk_db : " + shown + "\ncfg/localsim : 0\n");
    EXPECT_EQ(sup.Reply(sup.cmds->GetConfig("/cfg//pesk_db")), "/cfg//pesk_db : " + shown + "\n");
    // The whole configuration: the masked address in its place, every other value as it is.
    const std::string whole = sup.Reply(sup.cmds->GetConfig(""));
    YAML::Node expected = YAML::Load(sup.dc.PrintConfig());
    expected["cfg"]["pesk_db"] = shown;
    EXPECT_EQ(YAML::Dump(YAML::Load(whole)), YAML::Dump(expected)) << whole;
    EXPECT_EQ(whole.find("S3cr3t"), std::string::npos) << whole;

    EXPECT_TRUE(capture.Contains(vorn::common::kDebugLevel, "<cfg/pesk_db> : <" + shown + ">")) << capture.Dump();
    EXPECT_TRUE(
        capture.Contains(vorn::common::kDebugLevel, "SetConfigParamString: key = cfg/pesk_db, value = " + shown))
        << capture.Dump();
    EXPECT_EQ(capture.Dump().find("S3cr3t"), std::string::npos) << capture.Dump();
  }
}

TEST(VornsupServiceActions, AddLogWritesOneRecordWithItsControlCharactersEscaped) {
  InProcessSupervisor sup;
  vorn::common::LogCapture capture;
  EXPECT_EQ(sup.Reply(sup.cmds->AddLog("first\nsecond\r\x1b[31m red\tend")), "OK");
  EXPECT_EQ(sup.Reply(sup.cmds->AddLog("")), "OK");
  std::vector<std::string> lines;
  for (const auto& r : capture.Records()) {
    if (r.logger == "vornsup" && r.message.rfind("AddLog: ", 0) == 0) lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"AddLog: first\\nsecond\\r\\x1b[31m red\\tend", "AddLog: "}));
}

TEST(VornsupServiceActions, GetConfigLogsTheOperatorsKeysEscaped) {
  InProcessSupervisor sup("  log_level: DEBUG\n");
  vorn::common::LogCapture capture;
  const std::string reply = sup.Reply(sup.cmds->GetConfig("cfg/localsim\nforged record"));
  EXPECT_EQ(reply.rfind("Error while retrieving config: ", 0), 0u) << reply;
  std::size_t seen = 0;
  for (const auto& r : capture.Records()) {
    if (r.logger != "vornsup") continue;
    ++seen;
    EXPECT_EQ(r.message.find('\n'), std::string::npos) << r.message;
  }
  EXPECT_TRUE(capture.Contains(vorn::common::kDebugLevel, "Params: [cfg/localsim\\nforged record]")) << capture.Dump();
  EXPECT_GE(seen, 2u) << capture.Dump();
}

TEST(VornsupServiceActions, TrsHealthPostsOneErrorPerNewBadHealth) {
  InProcessSupervisor sup;
  struct Step {
    sek::TrsHealthState health;
    bool bad;     // the event posted: bad or good health
    int errors;   // Error events counted afterwards
  };
  const Step steps[] = {
      {sek::TRS_BAD, true, 1},        // first bad reading
      {sek::TRS_BAD, true, 1},        // the same bad value again
      {sek::TRS_OK, false, 1},        // back to good
      {sek::TRS_BAD, true, 1},        // the last reported value: nothing
      {sek::TRS_UNKNOWN, true, 2},    // another bad value
      {sek::TRS_NOT_MONITORED, true, 2},  // an accepted state on a bad event
      {sek::TRS_BAD, false, 3},       // a good event while the health is bad counts the same
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("step {}", i++));
    sup.dc.SetTrsHealth(s.health);
    if (s.bad) {
      sup.app.GetSMAdapter().PostEvent(std::make_shared<sek::EventT<sek::TrsHealthBadEventTrait>>("test"));
    } else {
      sup.app.GetSMAdapter().PostEvent(std::make_shared<sek::EventT<sek::TrsHealthGoodEventTrait>>("test"));
    }
    sup.Drain();
    EXPECT_EQ(sup.mgr.errors.load(), s.errors);
  }
}

TEST(VornsupServiceActions, AnActionHandedAnotherEventDoesNothing) {
  InProcessSupervisor sup;
  vorn::common::LogCapture capture;
  sup.dc.SetTrsHealth(sek::TRS_BAD);
  auto notPing = sup.cmds->GetCRef();  // the chart runs ActionsVorn.Ping on it
  auto notTrs = sup.cmds->GetCOpt();   // and ActionsApp.TrsHealth on this one
  EXPECT_EQ(sup.Reply(sup.cmds->Ping()), "Ping!");
  sup.Drain();
  // Unanswered: once the loop lets the events go, their promises are broken, with no reply.
  for (auto* request : {&notPing, &notTrs}) {
    ASSERT_TRUE(request->is_ready());
    EXPECT_THROW(request->get(), boost::broken_promise);
  }
  EXPECT_EQ(sup.mgr.errors.load(), 0);
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, "Got Ping Command"), 1u) << capture.Dump();
  EXPECT_EQ(capture.Count(vorn::common::kErrorLevel, "Last event is not a supported TRS event!"), 1u) << capture.Dump();
  EXPECT_TRUE(sup.CommandsReceived().empty());
}

// A client's flood of commands: at most 20 lines of each kind and 20 recorded commands a second,
// the rest counted and summed up, the counts written by the event loop once the flood is over.
TEST(VornsupServiceActions, AFloodOfCommandsWritesAndRecordsABurstASecondAndCountsTheRest) {
  InProcessSupervisor sup;
  vorn::common::LogCapture capture;
  constexpr std::size_t kCopies = 200;
  const auto start = std::chrono::steady_clock::now();
  std::vector<juv::wyv::future<std::string>> replies;
  for (std::size_t i = 0; i < kCopies; ++i) {
    replies.push_back(sup.cmds->Ping());
    replies.push_back(sup.cmds->AddLog(fmt::format("flood {}", i)));
    replies.push_back(sup.cmds->EnableTRSMonitoring());
  }
  for (auto& reply : replies) EXPECT_NE(sup.Reply(std::move(reply)), "(no reply)");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  // Each second's burst and the started note (the harness started the call sites afresh: no burst
  // began before this test).
  const std::size_t most = 21 * static_cast<std::size_t>(seconds + 1);

  const std::size_t pings = capture.Count(vorn::common::kInfoLevel, "Got Ping Command");
  const std::size_t notes = capture.Count(vorn::common::kInfoLevel, "AddLog: flood ");
  EXPECT_LE(pings, most) << "in " << seconds << " s";
  EXPECT_LE(notes, most) << "in " << seconds << " s";
  // The note of the first copy beyond Ping's own burst, or beyond the bound of all kinds of line
  // (the three kinds of this flood write more than its 40 at once).
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel,
                          "Got Ping Command (more than 20 lines like this a second: the rest are counted, not written)") +
                capture.Count(vorn::common::kInfoLevel,
                              "Got Ping Command (more than 40 at once or 8 a second of all lines that clients' requests "
                              "cause: the rest like this are counted, not written)"),
            1u)
      << capture.Dump();
  const auto recorded = sup.CommandsReceived();
  EXPECT_LE(recorded.size(), most) << "in " << seconds << " s";
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(),
                       "EnableTRSMonitoring (more than 20 commands a second: the rest are counted, not recorded)"),
            1);

  // 10 s after the last copy beyond the burst: the counts, in one line of each kind and one point.
  // The ended line of a key (it quotes a line of the key: its start given), when it says how many
  // were not written.
  const auto ended = [&](const std::string& start, std::size_t notWritten) {
    std::size_t n = 0;
    for (const auto& r : capture.Records()) {
      n += r.level == vorn::common::kInfoLevel && r.message.rfind("No more lines like \"" + start, 0) == 0 &&
           r.message.find(" beyond 20 a second") != std::string::npos &&
           r.message.find(fmt::format(" ({} not written in the last", notWritten)) != std::string::npos;
    }
    return n;
  };
  const std::string recordEnd = fmt::format("No more commands beyond 20 a second ({} not recorded in the last",
                                            kCopies - recorded.size());
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        const auto points = sup.CommandsReceived();
        return capture.Count(vorn::common::kInfoLevel, "No more lines like \"Got Ping Command\"") == 1 &&
               capture.Count(vorn::common::kInfoLevel, "No more lines like \"AddLog: flood ") == 1 &&
               !points.empty() && points.back().rfind(recordEnd, 0) == 0;
      },
      15s))
      << capture.Dump() << "\nlast point: " << sup.CommandsReceived().back();
  EXPECT_EQ(ended("Got Ping Command", kCopies - pings), 1u) << capture.Dump();
  EXPECT_EQ(ended("AddLog: flood ", kCopies - notes), 1u) << capture.Dump();
}

TEST(VornsupServiceActions, TakeOverAnExistingTelemetrySource) {
  vorn::testing::TempDir db;
  auto& telemetry = pyk::telem::TelemManager::GetInstance();
  telemetry.Reset();
  telemetry.SetDatabase((db.Path() / "telem.db").string());
  const auto existing = telemetry.CreateSource("vornif");

  InProcessSupervisor sup("", /*freshTelemetry=*/false);
  EXPECT_EQ(telemetry.GetSource("vornif"), existing);
  EXPECT_EQ(sup.Reply(sup.cmds->EnableTRSMonitoring()), "OK");
  const auto series = existing->GetSeries("Command Received");
  EXPECT_EQ(series->Read(10).size(), 1u);
  const auto& d = series->GetDescription();
  EXPECT_EQ((std::vector<std::string>{d.id, d.path, d.system, d.subsystem, d.component, d.device, d.property, d.name,
                                      d.unit}),
            (std::vector<std::string>{"", "/juv/cs/vorn/vornsup", "", "", "vornsup", "", "", "Command Received", ""}));
}

}  // namespace

}  // namespace
}  // namespace vorn_actions_test
