// zarn stopped (signal 19, as a debugger, a loaded host or an operator's Ctrl-Z stop it) while the
// whole system runs (systemTestSupport.hpp): a command that waits for zarn's answer meanwhile gets
// the time-out as its reply and changes nothing else, also once zarn is continued and reads the
// request at last (it is past its deadline); vornsup stays Operational with the same zarn, and once
// zarn is continued the M5 commands go on.
#include "systemTestSupport.hpp"

#include "vorn/testing/stallWitness.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <functional>
#include <thread>

namespace vorn_stoppedService_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::Ms;
using vorn::testing::StallWitness;
using vorn::testing::WaitFor;
using Clock = std::chrono::steady_clock;

constexpr auto kStopped = 7s;  // how long zarn is stopped: past the 5 s vornsup waits for an answer

// From Operational, with pointing samples flowing and the M5 commands going out: zarn is stopped
// while the command waits for its answer and continued 7 s later. The reply names the time-out;
// zarn, continued, refuses the request it finds waiting (past its deadline) rather than carry it
// out behind the operator's back: its control mode, its point and its answer stay what they were,
// and the refusal is logged once for the spell. vornsup stays Operational with the same zarn (its
// pid, its points) and never says it left on an error; the M5 mirror gets commands again within 1 s
// of the continue.
TEST(SystemStoppedZarn, ACommandZarnAnswersLateGetsTheTimeOutAndTheSystemStaysOperational) {
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const int zarn = sys.ZarnPid();
  ASSERT_GT(zarn, 0);
  // A reply time past anything vornsup may take (its wait for zarn, a stop of zarn after it).
  vornif::VornCmdsSync vornCmds(sys.Endpoint() + "VornCmds", vornsup_test::ReplyTime(60s));
  auto* vorn = &vornCmds;
  const std::string noReply = "No reply from " + sys.ZarnEndpoint() + "ZarnCmds to ";
  struct Case {
    const char* name;
    std::function<std::string()> command;
    std::string reply;
  };
  const Case cases[] = {
      {"Handover {ctrlMode 1, camera 1}",
       [&] {
         auto mode = vorntypes::VornMode::Create();
         mode->setCtrlMode(vorntypes::CtrlMode::INS_DRIVEN_SEQUENTIAL);
         mode->setCamera(vorntypes::Camera::IMG_GP1);
         return vorn->Handover(mode);
       },
       "Error calling Handover in ZARN " + noReply + "SetMode within 5000 ms"},
      {"EnableGPCentering", [&] { return vorn->EnableGPCentering(); },
       "Error calling Enable/DisableGPCentering in ZARN " + noReply + "EnableGPCentering within 5000 ms"},
      {"StartGuiding {camera 1, forced}",
       [&] {
         auto args = vornif::StartGuidingArgs::Create();
         args->setCamera(vorntypes::Camera::IMG_GP1);
         args->setForced(true);  // a Handover before may show AO control on INS
         return vorn->StartGuiding(args);
       },
       "Error: " + noReply + "SetMode within 5000 ms"},
  };
  // zarn's lines for the requests it refused past their deadline (one a spell: the first of them).
  const std::string refusal = "Request/reply server " + sys.ZarnEndpoint() + ": request of peer ";
  const auto refusals = [&](const std::string& out) {
    std::size_t n = 0;
    for (std::size_t at = out.find(refusal); at != std::string::npos; at = out.find(refusal, at + 1)) {
      const std::size_t end = out.find('\n', at);
      if (out.substr(at, end - at).find(" not carried out: its turn came ") != std::string::npos) ++n;
    }
    return n;
  };
  StallWitness witness;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t from = sys.Supervisor().Out().size();
    // The M5 commands flow before the stop.
    const std::size_t before = sys.M5().Count();
    ASSERT_TRUE(WaitFor([&] { return sys.M5().Count() >= before + 100; }, 5s))
        << "the M5 mirror got " << sys.M5().Count() - before << " commands in 5 s before the stop\n" << sys.Output();

    const std::string mode = sys.Zarn()->GetControlMode();
    const std::string modePoint = sys.ZarnPoint("mode/current_mode");
    const auto stopped = Clock::now();
    ASSERT_EQ(::kill(zarn, SIGSTOP), 0);
    std::string reply;
    std::thread command([&] {
      try {
        reply = c.command();
      } catch (const std::exception& e) {
        reply = std::string("(no reply: ") + e.what() + ")";
      }
    });
    std::this_thread::sleep_until(stopped + kStopped);
    command.join();  // vornsup's own wait for zarn (5 s) ends it; the client's reply time bounds it
    const auto continued = Clock::now();
    const std::size_t atContinue = sys.M5().Count();
    ASSERT_EQ(::kill(zarn, SIGCONT), 0);
    std::printf("[  CASE    ] %s: answered '%s' after zarn was stopped %lld ms\n", c.name, reply.c_str(),
                static_cast<long long>(Ms(continued - stopped)));

    EXPECT_EQ(reply, c.reply);
    // The M5 commands go on within 1 s of the continue (a host that held zarn's threads excuses a
    // longer wait only as far as the witness was held too).
    Clock::time_point back{};
    ASSERT_TRUE(WaitFor([&] { return sys.M5().Count() > atContinue; }, 10s))
        << "the M5 mirror got no command within 10 s of the continue\n" << sys.Output();
    back = Clock::now();
    if (back - continued > 1s) {
      const auto judged = witness.Judge({continued, back, back - continued, 1s});
      if (judged.hostStalled) {
        vorn::testing::NoteHostStalled("left_out", std::string("left out: that the M5 commands came back within "
                                                               "1 s of the continue (") +
                                                       c.name + ": " + judged.text + ")");
      } else {
        ADD_FAILURE() << "the M5 commands came back " << Ms(back - continued) << " ms after the continue ("
                      << judged.text << ")";
      }
    }
    // vornsup stays Operational with the same zarn, and its points say so.
    std::string status;
    EXPECT_TRUE(WaitFor([&] { return (status = sys.Std()->GetStatus()) == "On;Operational"; }, 5s))
        << "vornsup says " << status << "\n" << sys.Output();
    EXPECT_EQ(sys.ZarnPid(), zarn);
    EXPECT_EQ(sys.Point("mon/vorn_start/running"), "true");
    const std::string state = vornsup_test::ProcessState(zarn);
    EXPECT_TRUE(!state.empty() && state != "Z") << "zarn " << zarn << " is " << (state.empty() ? "gone" : state);
    EXPECT_EQ(sys.ZarnStd()->GetStatus(), "On;Operational");
    // The command zarn found waiting when continued was refused, not carried out: zarn read it in the
    // first round of its I/O thread, long before these requests (of a connection of their own, made
    // after the M5 commands and the answers above came back).
    EXPECT_EQ(sys.Zarn()->GetControlMode(), mode) << sys.Output();
    EXPECT_EQ(sys.ZarnPoint("mode/current_mode"), modePoint);
    const std::string out = sys.Supervisor().Out().substr(from);
    EXPECT_EQ(out.find("left Operational on an error"), std::string::npos) << out;
    // The refusals are logged as a spell: its first at once, the others counted in it.
    EXPECT_LE(refusals(out), 1u) << out;
    if (HasFailure()) break;
  }
  // zarn refused at least the commands above (the status probes of its start carry the end of
  // vornsup's try as their deadline, so they are answered): at least one line, no more than one a spell.
  const std::size_t lines = refusals(sys.Supervisor().Out());
  EXPECT_GE(lines, 1u) << sys.Output();
  EXPECT_LE(lines, std::size(cases) + 1) << sys.Output();
  systemtest::ExpectCleanExit(sys);
}

}  // namespace
}  // namespace vorn_stoppedService_test
