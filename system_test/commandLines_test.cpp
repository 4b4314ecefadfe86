// Every command of every service of both programs, from one client as fast as it is answered: the
// lines the programs write meanwhile, log and standard output together as the system test support
// captures them, stay within the bound of the lines a client can repeat (skolt/boundedLine.hpp).
// No kind of line (its text with the numbers taken out) is written more than its burst of 20 in each
// second the flood touched, and its note; a flood writes at most a few such kinds. Stop and Init on
// both programs and LoadConfig on zarn, whose lines went unbounded for long, flood 10 s each and
// write at most 300 lines; so does Handover, whose request writes several kinds of line in both
// programs (the bound of all kinds of line a program writes for requests). Every command at once,
// each from a client of its own, writes at most 600 lines in 10 s, and an operator's note a second
// meanwhile is written every time.
//
// Time: the system starts once. Each command of the table floods for half a second (Handover 10 s),
// one after the other (a flood on one program's event loop takes all of it); then all of them at
// once for 10 s; the 10 s floods of vornsup and of zarn run at once, each program's lines told
// apart by its loggers. Commands that end a program (Exit, ExitNoReply) are sent once, at the end,
// and the lines until the program has gone counted.
#include "systemTestSupport.hpp"

#include "appif/appCmds.hpp"
#include "skolt/boundedLine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn_commandLines_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::WaitFor;

constexpr auto kShortFlood = 500ms;
constexpr auto kLongFlood = 10s;
// The lines a flood of half a second may write: ten kinds of line, each its burst and its note (a
// handover writes eight kinds across both programs), beside the supervisor's own lines (about
// three a second) and the counts of the floods before it.
constexpr std::size_t kShortMost = 10 * (vorn::common::kLineBurst + 1) + 20;
// The lines a 10 s flood may write.
constexpr std::size_t kLongMost = 300;
// The lines every command at once for 10 s may write, both programs together.
constexpr std::size_t kAllMost = 600;

// A line as the programs write it: "<time>, <level>, <logger>, <message>" for a log record, the
// text alone for a line printed to standard output.
struct Line {
  std::string logger;  // empty for a printed line
  std::string kind;    // the line without its time, its numbers each replaced by '#'
};

Line Parse(const std::string& text) {
  Line line;
  std::string_view rest = text;
  // "2026-03-05T14:07:09.045+0000, WARN, zarn, ..."
  const bool record = text.size() > 30 && std::isdigit(static_cast<unsigned char>(text[0])) && text[4] == '-' &&
                      text[10] == 'T';
  if (record) {
    const auto level = text.find(", ");
    const auto logger = text.find(", ", level + 2);
    const auto message = text.find(", ", logger + 2);
    if (level != std::string::npos && logger != std::string::npos && message != std::string::npos) {
      line.logger = text.substr(logger + 2, message - logger - 2);
      rest = std::string_view(text).substr(level + 2);
    }
  }
  bool digits = false;
  for (const char c : rest) {
    const bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!digit) line.kind += c;
    if (digit && !digits) line.kind += '#';
    digits = digit;
  }
  return line;
}

// The program a line comes from: vornsup's loggers and what it prints, zarn's loggers, or either
// for the framework's loggers that both programs have ("sek", "wyv.rr", "shmif").
bool FromVornsup(const Line& line) { return line.logger.rfind("zarn", 0) != 0; }
bool FromZarn(const Line& line) { return !line.logger.empty() && line.logger != "vornsup" && line.logger != "vorn"; }

// What the programs wrote from a point on (vornsup's standard output and error; zarn writes into
// the same).
class Written {
 public:
  explicit Written(systemtest::System& sys)
      : m_sys(sys), m_out(sys.Supervisor().Out().size()), m_err(sys.Supervisor().Err().size()) {}

  std::vector<Line> Lines() const {
    std::vector<Line> lines;
    for (const auto& [text, from] : {std::pair{m_sys.Supervisor().Out(), m_out}, std::pair{m_sys.Supervisor().Err(), m_err}}) {
      std::istringstream in(text.substr(std::min(from, text.size())));
      for (std::string line; std::getline(in, line);) lines.push_back(Parse(line));
    }
    return lines;
  }

 private:
  systemtest::System& m_sys;
  std::size_t m_out, m_err;
};

// The kind written most often, and how often.
std::pair<std::string, std::size_t> MostOfOneKind(const std::vector<Line>& lines) {
  std::map<std::string, std::size_t> kinds;
  for (const auto& line : lines) ++kinds[line.kind];
  std::pair<std::string, std::size_t> most;
  for (const auto& [kind, n] : kinds) {
    if (n > most.second) most = {kind, n};
  }
  return most;
}

// The most copies of one kind a flood of that length may write: the burst of each second it
// touched (the first may have begun just before it), and the note of the first copy beyond.
std::size_t KindMost(std::chrono::milliseconds flood) {
  const auto seconds = static_cast<std::size_t>((flood + 999ms) / 1s);
  return vorn::common::kLineBurst * (seconds + 1) + 2;
}

// A client's requests, one after the other, for the time; how many, and how many failed.
struct Flood {
  std::size_t requests = 0;
  std::size_t failed = 0;
};
Flood Send(const std::function<void(int)>& request, std::chrono::milliseconds time) {
  Flood flood;
  for (const auto end = std::chrono::steady_clock::now() + time; std::chrono::steady_clock::now() < end;) {
    try {
      request(static_cast<int>(flood.requests));
    } catch (const std::exception&) {
      ++flood.failed;  // refused: its lines count as any other's
    }
    ++flood.requests;
  }
  return flood;
}

// A client of each service, for one thread.
struct Clients {
  explicit Clients(const systemtest::System& sys)
      : vornsupStd(sys.Std()), vorn(sys.Vorn()), zarnStd(sys.ZarnStd()), zarn(sys.Zarn()),
        app(std::make_unique<appif::AppCmdsSync>(sys.ZarnEndpoint() + "AppCmds", vornsup_test::ReplyTime(10s))) {}
  std::unique_ptr<stdif::StdCmdsSync> vornsupStd;
  std::unique_ptr<vornif::VornCmdsSync> vorn;
  std::unique_ptr<stdif::StdCmdsSync> zarnStd;
  std::unique_ptr<zarnif::ZarnCmdsSync> zarn;
  std::unique_ptr<appif::AppCmdsSync> app;
};

struct Row {
  const char* what;  // "<program> <service> <command>"
  std::function<void(Clients&, int)> request;
  std::chrono::milliseconds flood = kShortFlood;
};

// The figures of one row, and the worst so far.
struct Tally {
  std::string worst;
  std::size_t worstLines = 0;
  void Add(const std::string& what, std::size_t lines) {
    if (lines > worstLines) {
      worst = what;
      worstLines = lines;
    }
  }
};

// The last of the programs' output, for a failure's message.
std::string Tail(const systemtest::System& sys) {
  const std::string output = sys.Output();
  return output.substr(output.size() > 20'000 ? output.size() - 20'000 : 0);
}

// The lines a flood of that length may write in all.
std::size_t TotalMost(std::chrono::milliseconds flood) { return flood >= kLongFlood ? kLongMost : kShortMost; }

// Checks what a flood of that length (`sent`: its requests) wrote, and says it.
void ExpectBounded(const std::string& what, const std::string& sent, const std::vector<Line>& lines,
                   std::chrono::milliseconds flood, Tally& tally) {
  const auto [kind, most] = MostOfOneKind(lines);
  std::cout << fmt::format("{}: {}, {} lines, {} of the kind written most: {}\n", what, sent, lines.size(), most,
                           kind.substr(0, 120));
  EXPECT_LE(lines.size(), TotalMost(flood)) << what;
  EXPECT_LE(most, KindMost(flood)) << what << ": " << kind;
  tally.Add(what, lines.size());
}

// Floods the row and checks what the programs wrote meanwhile.
void Check(systemtest::System& sys, Clients& clients, const Row& row, Tally& tally) {
  const Written written(sys);
  const Flood flood = Send([&](int i) { row.request(clients, i); }, row.flood);
  ExpectBounded(row.what, fmt::format("{} requests in {} ms ({} refused)", flood.requests, row.flood.count(), flood.failed),
                written.Lines(), row.flood, tally);
}

// Sends a command that ends a program once; `gone` waits (bounded) until the process has gone.
// What was written from the command on.
template <class Send, class Gone>
void CheckEnd(systemtest::System& sys, const char* what, Send&& send, Gone&& gone, Tally& tally) {
  const Written written(sys);
  send();
  EXPECT_TRUE(gone()) << what << "\n" << Tail(sys);
  ExpectBounded(what, "sent once, until the program had gone", written.Lines(), kShortFlood, tally);
}

// The service's status, or why it did not answer.
std::string Status(stdif::StdCmdsSync& client) {
  try {
    return client.GetStatus();
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::unique_ptr<appif::AppCmdsSync> AppClient(const systemtest::System& sys, std::chrono::milliseconds replyTime) {
  return std::make_unique<appif::AppCmdsSync>(sys.ZarnEndpoint() + "AppCmds", vornsup_test::ReplyTime(replyTime));
}

TEST(SystemCommandLines, EveryCommandOfEveryServiceFromOneClientWritesABoundedNumberOfLines) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  Clients clients(sys);
  const auto& vornsupStd = clients.vornsupStd;

  // The arguments: words of the client's own where a command takes any, values that change the
  // state each time where a command changes it (the mode, the switch), so that each request does
  // all its command can do.
  auto options = vorntypes::CentOpt::Create();
  options->setOption(3);
  const auto reference = [](int i) {
    auto r = vorntypes::RefPos::Create();
    r->setRefPosX(100 + static_cast<std::uint32_t>(i % 2));
    r->setRefPosY(100);
    r->setCentBoxWidth(16);
    r->setCentBoxHeight(16);
    return r;
  };
  const auto mode = [](int i) {  // handover to the instrument and back, turn about
    auto m = vorntypes::VornMode::Create();
    m->setCtrlMode(i % 2 == 0 ? vorntypes::CtrlMode::INS_DRIVEN_SEQUENTIAL : vorntypes::CtrlMode::TEL_DRIVEN);
    m->setCamera(vorntypes::Camera::IMG_GP1);
    return m;
  };
  auto guiding = vornif::StartGuidingArgs::Create();
  guiding->setCamera(vorntypes::Camera::IMG_GP1);
  guiding->setForced(true);
  auto telIf = vorntypes::InterfaceControlArgs::Create();
  telIf->setSystem(vorntypes::TelescopeSystem::TEL_M4);
  telIf->setDataFlow(vorntypes::DataFlow::INBOUND);
  const auto block = [](int i) {
    auto b = vornif::BlockArgs::Create();
    b->setName("tt_err_tel");
    b->setValues({static_cast<std::uint32_t>(i % 8)});
    return b;
  };
  auto params = vornif::ApplyParamsArgs::Create();
  params->setTask("no_such_task");
  auto disturbance = vornif::InjectDisturbanceArgs::Create();
  auto recording = vornif::RecordTelemArgs::Create();
  const auto task = [](int i) { return fmt::format("task_{}", i); };

  Tally tally;
  // Both programs Operational: the commands that leave the state as it is.
  const Row steady[] = {
      {"vornsup StdCmds GetStatus", [&](Clients& c, int) { c.vornsupStd->GetStatus(); }},
      {"vornsup VornCmds SetCOpt", [&](Clients& c, int) { c.vorn->SetCOpt(options); }},
      {"vornsup VornCmds SetCRef", [&](Clients& c, int i) { c.vorn->SetCRef(reference(i)); }},
      {"vornsup VornCmds Handover", [&](Clients& c, int i) { c.vorn->Handover(mode(i)); }, kLongFlood},
      {"vornsup VornCmds GetCRef", [&](Clients& c, int) { c.vorn->GetCRef(); }},
      {"vornsup VornCmds GetCOpt", [&](Clients& c, int) { c.vorn->GetCOpt(); }},
      {"vornsup VornCmds GetConfig", [&](Clients& c, int i) { c.vorn->GetConfig(i % 2 ? "cfg/log_level" : fmt::format("cfg/no_{}", i)); }},
      {"vornsup VornCmds Ping", [&](Clients& c, int) { c.vorn->Ping(); }},
      {"vornsup VornCmds AddLog", [&](Clients& c, int i) { c.vorn->AddLog(fmt::format("note {}", i)); }},
      {"vornsup VornCmds DisableTRSMonitoring", [&](Clients& c, int) { c.vorn->DisableTRSMonitoring(); }},
      {"vornsup VornCmds EnableTRSMonitoring", [&](Clients& c, int) { c.vorn->EnableTRSMonitoring(); }},
      {"vornsup VornCmds GetCommInterfaces", [&](Clients& c, int) { c.vorn->GetCommInterfaces(); }},
      {"vornsup VornCmds StartGuiding", [&](Clients& c, int) { c.vorn->StartGuiding(guiding); }},
      {"vornsup VornCmds StopGuiding", [&](Clients& c, int) { c.vorn->StopGuiding(); }},
      {"vornsup VornCmds EnableTelIF", [&](Clients& c, int) { c.vorn->EnableTelIF(telIf); }},
      {"vornsup VornCmds DisableTelIF", [&](Clients& c, int) { c.vorn->DisableTelIF(telIf); }},
      {"vornsup VornCmds EnableGPCentering", [&](Clients& c, int) { c.vorn->EnableGPCentering(); }},
      {"vornsup VornCmds DisableGPCentering", [&](Clients& c, int) { c.vorn->DisableGPCentering(); }},
      {"vornsup VornCmds EnableM1Offload", [&](Clients& c, int) { c.vorn->EnableM1Offload(); }},
      {"vornsup VornCmds DisableM1Offload", [&](Clients& c, int) { c.vorn->DisableM1Offload(); }},
      {"vornsup VornCmds SetTelTipTiltSource",
       [&](Clients& c, int i) { c.vorn->SetTelTipTiltSource(static_cast<vorntypes::Camera>(1 + i % 8)); }},
      {"vornsup VornCmds SetSwitchBlock", [&](Clients& c, int i) { c.vorn->SetSwitchBlock(block(i)); }},
      {"vornsup VornCmds GetSwitchBlock", [&](Clients& c, int) { c.vorn->GetSwitchBlock(""); }},
      {"vornsup VornCmds EnableCoProcessingTask", [&](Clients& c, int i) { c.vorn->EnableCoProcessingTask(task(i)); }},
      {"vornsup VornCmds DisableCoProcessingTask", [&](Clients& c, int i) { c.vorn->DisableCoProcessingTask(task(i)); }},
      {"vornsup VornCmds ResetCoProcessingTask", [&](Clients& c, int i) { c.vorn->ResetCoProcessingTask(task(i)); }},
      {"vornsup VornCmds ApplyParamsToCoProcessingTask", [&](Clients& c, int) { c.vorn->ApplyParamsToCoProcessingTask(params); }},
      {"vornsup VornCmds InjectDisturbance", [&](Clients& c, int) { c.vorn->InjectDisturbance(disturbance); }},
      {"vornsup VornCmds StopDisturbanceInjection", [&](Clients& c, int) { c.vorn->StopDisturbanceInjection(0); }},
      {"vornsup VornCmds RecordTelemetry", [&](Clients& c, int) { c.vorn->RecordTelemetry(recording); }},
      {"vornsup VornCmds StopTelemetryRecording", [&](Clients& c, int) { c.vorn->StopTelemetryRecording(0); }},
      {"zarn StdCmds GetStatus", [&](Clients& c, int) { c.zarnStd->GetStatus(); }},
      {"zarn AppCmds SetLogLevel", [&](Clients& c, int i) { c.app->SetLogLevel(i % 2 ? "INFO" : fmt::format("LOUD{}", i)); }},
      {"zarn AppCmds ListActions", [&](Clients& c, int) { c.app->ListActions(); }},
      {"zarn ZarnCmds Handover", [&](Clients& c, int) { c.zarn->Handover(); }},
      {"zarn ZarnCmds StartGuiding", [&](Clients& c, int i) { c.zarn->StartGuiding(static_cast<std::uint8_t>(i % 2)); }},
      {"zarn ZarnCmds SetCRef", [&](Clients& c, int i) { c.zarn->SetCRef(reference(i)); }},
      {"zarn ZarnCmds SetCOpt", [&](Clients& c, int) { c.zarn->SetCOpt(options); }},
      {"zarn ZarnCmds SetMode", [&](Clients& c, int i) { c.zarn->SetMode(mode(i)); }},
      {"zarn ZarnCmds GetCRef", [&](Clients& c, int) { c.zarn->GetCRef(); }},
      {"zarn ZarnCmds GetCOpt", [&](Clients& c, int) { c.zarn->GetCOpt(); }},
      {"zarn ZarnCmds GetControlMode", [&](Clients& c, int) { c.zarn->GetControlMode(); }},
      {"zarn ZarnCmds GetActiveCameraFs", [&](Clients& c, int) { c.zarn->GetActiveCameraFs(); }},
      {"zarn ZarnCmds EnableGPCentering", [&](Clients& c, int) { c.zarn->EnableGPCentering(); }},
      {"zarn ZarnCmds DisableGPCentering", [&](Clients& c, int) { c.zarn->DisableGPCentering(); }},
      {"zarn ZarnCmds GetConfig", [&](Clients& c, int) { c.zarn->GetConfig(); }},
  };
  for (const auto& row : steady) Check(sys, clients, row, tally);

  // Every one of them at once, each from a client of its own, for 10 s, but AddLog: an operator's
  // note a second meanwhile, each of which must be written.
  {
    const Written written(sys);
    std::vector<Flood> sent(std::size(steady));
    std::vector<std::thread> floods;
    for (std::size_t i = 0; i < std::size(steady); ++i) {
      if (std::string_view(steady[i].what).ends_with(" AddLog")) continue;
      floods.emplace_back([&, i] {
        Clients own(sys);
        sent[i] = Send([&](int n) { steady[i].request(own, n); }, kLongFlood);
      });
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> notes;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_until(start + i * 1s);  // the operator's pace, not a wait for the program
      notes.push_back(fmt::format("operator note {} of 10 beside every flood", i + 1));
      EXPECT_EQ(clients.vorn->AddLog(notes.back()), "OK");
    }
    for (auto& flood : floods) flood.join();
    std::size_t requests = 0;
    for (const auto& f : sent) requests += f.requests;
    const auto lines = written.Lines();
    const auto [kind, most] = MostOfOneKind(lines);
    std::cout << fmt::format("every command at once: {} requests in 10 s from {} clients, {} lines, {} of the kind "
                             "written most: {}\n",
                             requests, floods.size(), lines.size(), most, kind.substr(0, 120));
    EXPECT_LE(lines.size(), kAllMost);
    tally.Add("every command at once", lines.size());
    const std::string output = sys.Supervisor().Out();
    for (const auto& note : notes) {
      EXPECT_NE(output.find("INFO, vornsup, AddLog: " + note + "\n"), std::string::npos) << note << "\n" << Tail(sys);
    }
  }

  // 10 s of Stop from one client of vornsup, and at the same time 10 s of Stop, Init and LoadConfig
  // from a client each of zarn (whose first Stop takes it to Ready, where it takes LoadConfig):
  // each program's lines.
  {
    const Written written(sys);
    const std::function<void(int)> floods[] = {
        [s = std::shared_ptr(sys.Std())](int) { s->Stop(); },
        [s = std::shared_ptr(sys.ZarnStd())](int) { s->Stop(); },
        [s = std::shared_ptr(sys.ZarnStd())](int) { s->Init(); },
        [a = std::shared_ptr(AppClient(sys, 10s))](int) { a->LoadConfig(); },
    };
    const char* const names[] = {"vornsup StdCmds Stop", "zarn StdCmds Stop", "zarn StdCmds Init",
                                 "zarn AppCmds LoadConfig"};
    std::vector<Flood> sent(std::size(floods));
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < std::size(floods); ++i) {
      clients.emplace_back([&, i] { sent[i] = Send(floods[i], kLongFlood); });
    }
    for (auto& client : clients) client.join();
    const auto lines = written.Lines();
    std::vector<Line> vornsupLines, zarnLines;
    for (const auto& line : lines) {
      if (FromVornsup(line)) vornsupLines.push_back(line);
      if (FromZarn(line)) zarnLines.push_back(line);
    }
    for (std::size_t i = 0; i < std::size(floods); ++i) {
      EXPECT_GT(sent[i].requests, 100u) << names[i] << ": the client was not at full speed";
    }
    ExpectBounded("vornsup StdCmds Stop", fmt::format("{} requests in 10 s", sent[0].requests), vornsupLines,
                  kLongFlood, tally);
    ExpectBounded("zarn StdCmds Stop, Init and AppCmds LoadConfig at once",
                  fmt::format("{}, {} and {} requests in 10 s", sent[1].requests, sent[2].requests, sent[3].requests),
                  zarnLines, kLongFlood, tally);
  }

  // zarn back to Operational and to Ready again; vornsup to Ready (zarn stopped), 10 s of Init
  // there, and Enabled again (zarn launched, in Operational).
  const Row changing[] = {
      {"zarn StdCmds Enable", [&](Clients& c, int) { c.zarnStd->Enable(); }},
      {"zarn StdCmds Disable", [&](Clients& c, int) { c.zarnStd->Disable(); }},
      {"vornsup StdCmds Disable", [&](Clients& c, int) { c.vornsupStd->Disable(); }, 1s},
      {"vornsup StdCmds Init", [&](Clients& c, int) { c.vornsupStd->Init(); }, kLongFlood},
      {"vornsup StdCmds Enable", [&](Clients& c, int) { c.vornsupStd->Enable(); }, 3s},
  };
  for (const auto& row : changing) Check(sys, clients, row, tally);
  ASSERT_EQ(Status(*sys.ZarnStd()), "On;Operational") << Tail(sys);

  // The commands that end a program: once each, at the end. zarn's ExitNoReply (vornsup reports the
  // end of its child and goes back to Ready), Enable again, zarn's Exit, then vornsup's Exit.
  const auto backInReady = [&] {
    return WaitFor([&] { return vornsupStd->GetStatus() == "On;NotOperational;Ready"; }, 30s);
  };
  std::thread noReply;
  CheckEnd(
      sys, "zarn AppCmds ExitNoReply",
      [&] {
        // Never answered: the call ends with the client's reply time, in a thread of its own.
        noReply = std::thread([client = AppClient(sys, 3s)] {
          try {
            client->ExitNoReply();
          } catch (const std::exception&) {
          }
        });
      },
      backInReady, tally);
  noReply.join();
  ASSERT_EQ(vornsupStd->Enable(), "OK") << Tail(sys);
  const int launched = sys.ZarnPid();
  CheckEnd(
      sys, "zarn StdCmds Exit", [&] { EXPECT_EQ(sys.ZarnStd()->Exit(), "OK"); }, backInReady, tally);
  EXPECT_EQ(vornsup_test::ProcessState(launched), "") << "zarn " << launched << " is reaped";
  CheckEnd(
      sys, "vornsup StdCmds Exit", [&] { EXPECT_EQ(vornsupStd->Exit(), "OK"); },
      [&] { return sys.Supervisor().Wait(30s) == 0; }, tally);
  std::cout << fmt::format("the worst row: {}, {} lines\n", tally.worst, tally.worstLines);
  sys.Controller().Stop();
  EXPECT_EQ(sys.TopicsLeft(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn_commandLines_test
