// The service client against a stand-in of the service's "StdCmds" and "ZarnCmds" on a free port of
// 127.0.0.1: the replies of a simulated, a disconnected and a connected client, the interface's
// error as reply text, failures that pass to the caller, and the retries of Connect.
#include "vornsup/endpointProbe.hpp"
#include "vornsup/zarnClient.hpp"

#include "fakeZarn.hpp"

#include "skolt/logCapture.hpp"
#include "vorn/testing/cpuWait.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/requestWait.hpp"
#include "wyv/rr/server.hpp"
#include "wyv/wyv.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn_zarnClient_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::app::ZarnClient;

using vornsup_test::ServedZarn;

std::unique_ptr<ZarnClient> Client(const std::string& endpoint, std::chrono::milliseconds replyTime = 2s,
                                   std::chrono::milliseconds pause = 20ms) {
  return std::make_unique<ZarnClient>(endpoint + "ZarnCmds", endpoint + "StdCmds", false, replyTime, pause);
}

struct Call {
  const char* name;
  std::function<std::string(ZarnClient&)> call;
};

const std::vector<Call>& Commands() {
  static const std::vector<Call> calls = {
      {"SetCOpt", [](ZarnClient& c) { return c.SetCOpt(2, 0.5f, 7); }},
      {"SetCRef", [](ZarnClient& c) { return c.SetCRef(320, 240, 16, 18); }},
      {"SetMode", [](ZarnClient& c) { return c.SetMode(vorntypes::CtrlMode::INS_DRIVEN_CASCADE, vorntypes::Camera::WFS_GP2); }},
      {"Handover", [](ZarnClient& c) { return c.Handover(); }},
      {"StartGuiding", [](ZarnClient& c) { return c.StartGuiding(9); }},
      {"EnableGPCentering", [](ZarnClient& c) { return c.EnableGPCentering(); }},
      {"DisableGPCentering", [](ZarnClient& c) { return c.DisableGPCentering(); }},
      {"GetCOpt", [](ZarnClient& c) { return c.GetCOpt(); }},
      {"GetCRef", [](ZarnClient& c) { return c.GetCRef(); }},
      {"GetControlMode", [](ZarnClient& c) { return c.GetControlMode(); }},
      {"GetActiveCameraFs", [](ZarnClient& c) { return c.GetActiveCameraFs(); }},
  };
  return calls;
}

TEST(VornsupZarnClient, ASimulatedClientAnswersItselfWithoutAPeer) {
  ZarnClient client("SIM_URI/ZarnCmds", "SIM_URI/StdCmds", true);
  EXPECT_TRUE(client.IsSim());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(client.Connect());
  EXPECT_TRUE(client.IsConnected());
  const std::map<std::string, std::string> replies = {
      {"SetCOpt", "OK"}, {"SetCRef", "OK"}, {"SetMode", "OK"}, {"Handover", "OK"}, {"StartGuiding", "OK"},
      {"EnableGPCentering", "OK"}, {"DisableGPCentering", "OK"}, {"GetCOpt", "SIM"}, {"GetCRef", "SIM"},
      {"GetControlMode", "SIM"}, {"GetActiveCameraFs", "SIM"}};
  for (const auto& c : Commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(client), replies.at(c.name));
  }
  EXPECT_EQ(client.GetStatus(), "SIM");
  EXPECT_EQ(client.Init(), "OK");
  EXPECT_EQ(client.Enable(), "OK");
  EXPECT_EQ(client.Exit(), "OK");
  client.Disconnect();
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.GetCOpt(), "SIM");
}

TEST(VornsupZarnClient, AConnectedClientPassesEveryCommandAndItsReplyThrough) {
  ServedZarn served;
  auto client = Client(served.endpoint);
  ASSERT_TRUE(client->Connect());
  EXPECT_TRUE(client->IsConnected());
  EXPECT_FALSE(client->IsSim());
  // Connect's status check, asked again within its try when a loaded host delays the answer.
  const auto connecting = static_cast<std::size_t>(std::ranges::count(served.fake->Calls(), "GetStatus"));
  ASSERT_GE(connecting, 1u);
  const std::map<std::string, std::string> sent = {
      {"SetCOpt", "SetCOpt 2 0.5 7"},           {"SetCRef", "SetCRef 320 240 16 18"}, {"SetMode", "SetMode 2 6"},
      {"StartGuiding", "StartGuiding 9"},       {"Handover", "Handover"},             {"GetCOpt", "GetCOpt"},
      {"EnableGPCentering", "EnableGPCentering"}, {"DisableGPCentering", "DisableGPCentering"},
      {"GetCRef", "GetCRef"},                   {"GetControlMode", "GetControlMode"},
      {"GetActiveCameraFs", "GetActiveCameraFs"}};
  for (const auto& c : Commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*client), sent.at(c.name) + " reply");
    EXPECT_EQ(served.fake->Calls().back(), sent.at(c.name));
  }
  EXPECT_EQ(client->Init(), "Init reply");
  EXPECT_EQ(client->Enable(), "Enable reply");
  EXPECT_EQ(client->Disable(), "Disable reply");
  EXPECT_EQ(client->GetStatus(), "GetStatus reply");
  EXPECT_EQ(client->Exit(), "Exit reply");
  EXPECT_TRUE(client->Connect()) << "a connected client stays connected";
  const auto calls = served.fake->Calls();
  EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(calls, "GetStatus")), connecting + 1)
      << "Connect's status checks and the one asked; none by the second Connect";
}

TEST(VornsupZarnClient, TheInterfacesErrorIsTheReplyAndOtherFailuresPassToTheCaller) {
  ServedZarn served;
  auto client = Client(served.endpoint, 300ms);
  ASSERT_TRUE(client->Connect());
  for (const auto& c : Commands()) {
    SCOPED_TRACE(c.name);
    served.fake->SetZarnError(c.name);
    const std::string reply = c.call(*client);
    EXPECT_EQ(reply.rfind("Error: refused: " + std::string(c.name), 0), 0u) << reply;
    EXPECT_TRUE(client->IsConnected());
  }
  served.fake->SetZarnError("");
  served.fake->SetSilent("GetCOpt");
  EXPECT_THROW(client->GetCOpt(), juv::wyv::rr::TimeoutException);
  EXPECT_TRUE(client->IsConnected()) << "a failed call leaves the client connected";
  served.fake->SetSilent("Init");
  EXPECT_THROW(client->Init(), juv::wyv::rr::TimeoutException);
  served.fake->SetSilent("");
  EXPECT_EQ(client->GetCRef(), "GetCRef reply");
}

TEST(VornsupZarnClient, ADisconnectedClientAnswersWithoutContactingTheService) {
  ServedZarn served;
  auto client = Client(served.endpoint);
  for (const auto& c : Commands()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*client), "Error: ZARN disconnected");
  }
  EXPECT_EQ(client->GetStatus(), "DISCONNECTED");
  EXPECT_EQ(client->Enable(), "Error: ZARN disconnected");
  EXPECT_EQ(served.fake->Calls(), std::vector<std::string>{}) << "a call reached the service before Connect";
  ASSERT_TRUE(client->Connect());
  // Connect's status check: asked again within its try when a loaded host delays the answer.
  const auto connecting = served.fake->Calls();
  EXPECT_FALSE(connecting.empty());
  EXPECT_EQ(std::ranges::count(connecting, "GetStatus"), std::ssize(connecting));
  client->Disconnect();
  client->Disconnect();  // a second time does nothing
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->SetCOpt(1, 1.0f, 1), "Error: ZARN disconnected");
  EXPECT_EQ(served.fake->Calls(), connecting) << "only Connect's status check reached it";
}

TEST(VornsupZarnClient, ConnectAsksThreeTimesPerAttemptAndTriesTwice) {
  vorn::common::LogCapture log;
  // The service refuses the first status request and answers the second: the first try fails on the
  // refusal, with a line naming it, and the second connects. The refusal comes within a few
  // milliseconds; one that a loaded host holds past a probe's time (ZarnClient::kProbeTime) makes the
  // client ask again within the same try, as it should, and connect without that line. Such an
  // attempt is made again (three at most, then left out) only when the host's own account covers
  // the span from Connect's start to the second request (the probe's time is in it, from the first
  // request's sending on: a new connection's) but kAsked: the witness's lateness, or the waits for a
  // CPU of the threads the requests and the refusal pass (the server's, the client's ZeroMQ threads
  // and this one, which asks) within that span.
  {
    using Clock = std::chrono::steady_clock;
    constexpr auto kPause = 20ms;
    // What that span takes where the refusal comes in time: the try's pause, the new connections'
    // set-up and the two requests' ways (21 to 39 ms in the optimised build, 28 to 90 ms in the
    // sanitizers' on a host at a load of 15).
    constexpr auto kAsked = kPause + 80ms;
    vorn::testing::StallWitness witness;
    vorn::testing::WaitTimeline path({{"the server's thread", ::getpid(), "rr-"},
                                      {"the client's ZeroMQ threads", ::getpid(), "ZMQbg"},
                                      vorn::testing::WaitTimeline::ThisThread("the asking thread")});
    for (int attempt = 1;; ++attempt) {
      log.Clear();
      ServedZarn served;
      served.fake->failStatus = 1;
      auto client = Client(served.endpoint, 2s, kPause);
      const auto ranBefore = vorn::testing::CpuWaits::Of(::getpid());
      const auto from = Clock::now();
      const bool connected = client->Connect();
      const auto ran = vorn::testing::CpuWaits::Of(::getpid()).RanSince(ranBefore);
      const auto refused = log.Count(log4cplus::WARN_LOG_LEVEL, "Error getting ZARN status, tries left: 2: ");
      const auto asked = served.fake->StatusTimes();
      if (connected && refused == 0 && asked.size() >= 2 && asked[1] - from >= ZarnClient::kProbeTime) {
        // The client asked again within its try: the refusal did not reach it within the probe's time.
        const auto span = asked[1] - from;
        const auto judged = witness.Judge({from, asked[1], span, kAsked});
        const auto excuse = path.Of(from, span, kAsked);
        const std::string why = fmt::format(
            "the first status request came {} ms after Connect's start, the second {} ms, a probe's time {} ms ({}; {}; "
            "the process's threads ran {} ms in Connect)",
            vorn::testing::Ms(asked[0] - from), vorn::testing::Ms(span), ZarnClient::kProbeTime.count(), judged.text,
            path.Describe(from, span, excuse), ran.count());
        if (judged.hostStalled || excuse.Covers()) {
          if (attempt < 3) {
            vorn::testing::NoteHostStalled(fmt::format("refusal_stalled_{}", attempt),
                                           fmt::format("attempt {}: {}: the host stalled; made again", attempt, why));
            continue;
          }
          vorn::testing::NoteHostStalled("left_out", fmt::format("left out: the line of a refused status request (the "
                                                                 "host stalled every attempt, the last: {})",
                                                                 why));
          break;
        }
        ADD_FAILURE() << "no line for the refused status request: " << why;
      }
      std::string came = "the status requests came";
      for (const auto& at : asked) came += fmt::format(" {} ms", vorn::testing::Ms(at - from));
      came += " after Connect's start";
      EXPECT_TRUE(connected) << came;
      EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "Error getting ZARN status, tries left: 2: not yet"), 1u)
          << came << "\n" << log.Dump();
      EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "Error connecting to ZARN at"), 0u) << log.Dump();
      break;
    }
  }
  log.Clear();
  {
    // Nothing serves the endpoint: six status requests in two attempts, then false.
    const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
    auto client = Client(endpoint, 100ms, 10ms);
    EXPECT_FALSE(client->Connect());
    EXPECT_FALSE(client->IsConnected());
    const std::string attempt = "Error connecting to ZARN at " + endpoint + "ZarnCmds / " + endpoint + "StdCmds: ";
    std::vector<std::string> attemptsLeft;
    for (const auto& record : log.Records()) {
      if (record.level == log4cplus::WARN_LOG_LEVEL && record.message.rfind(attempt, 0) == 0) {
        attemptsLeft.push_back(record.message.substr(record.message.rfind(' ') + 1));
      }
    }
    EXPECT_EQ(attemptsLeft, (std::vector<std::string>{"1", "0"})) << log.Dump();
    for (int left : {2, 1, 0}) {
      EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, fmt::format("Error getting ZARN status, tries left: {}: ", left)), 2u)
          << log.Dump();
    }
    EXPECT_EQ(client->SetCRef(1, 2, 3, 4), "Error: ZARN disconnected");
  }
}

// The counts of tries left that the WARN lines of a connection give, status tries and attempts, in
// the order logged.
std::vector<std::string> TriesLeftLines(const vorn::common::LogCapture& log) {
  const std::string status = "Error getting ZARN status, tries left: ";
  std::vector<std::string> lines;
  for (const auto& record : log.Records()) {
    if (record.level != log4cplus::WARN_LOG_LEVEL) continue;
    if (record.message.rfind(status, 0) == 0) {
      lines.push_back("status " + record.message.substr(status.size(), 1));
    } else if (record.message.rfind("Error connecting to ZARN at ", 0) == 0) {
      lines.push_back("attempt " + record.message.substr(record.message.rfind(' ') + 1));
    }
  }
  return lines;
}

TEST(VornsupZarnClient, ConnectGivesUpAfterTheTryUnderWayOnceTheGiveUpTestHolds) {
  // The service refuses every status request; the give-up test holds from the n-th time it is asked.
  // The tries made are counted in the lines; the try the give-up cuts short is not, and one line
  // says that no more follow.
  //
  // The refusal comes within a few milliseconds. One that a loaded host holds past a probe's time
  // (ZarnClient::kProbeTime) makes the client ask the give-up test, and the service, once more
  // within the try, as it should: the counts then differ from these. Such an attempt is made again
  // only when the host's own account covers the wait that let the probe's time run out: between two
  // askings of the give-up test (the try's pause and a refusal, within kAsked), the witness's
  // lateness or the longest wait for a CPU of one of the process's threads (the server's and the
  // client's) made up for all but kAsked.
  using Clock = std::chrono::steady_clock;
  constexpr auto kPause = 10ms;
  constexpr auto kAsked = kPause + 20ms;
  struct Case {
    int holdsFrom;  // 0: never
    bool connected;
    int tries;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> allTries{"status 2", "status 1", "status 0", "attempt 1",
                                          "status 2", "status 1", "status 0", "attempt 0"};
  const Case cases[] = {{0, false, 6, allTries}, {1, false, 1, {}}, {3, false, 3, {"status 2", "status 1"}}};
  vorn::testing::StallWitness witness;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.holdsFrom);
    for (int attempt = 1;; ++attempt) {
      vorn::common::LogCapture log;
      ServedZarn served;
      served.fake->failStatus = 100;
      auto client = Client(served.endpoint, 2s, kPause);
      // Each asking of the give-up test: its time and the CPU waits of the process's threads then.
      struct Asked {
        Clock::time_point at;
        vorn::testing::CpuWaits waits;
      };
      std::vector<Asked> asked{{Clock::now(), vorn::testing::CpuWaits::Of(::getpid())}};
      client->SetGiveUp([&] {
        asked.push_back({Clock::now(), vorn::testing::CpuWaits::Of(::getpid())});
        return c.holdsFrom > 0 && std::ssize(asked) - 1 >= c.holdsFrom;
      });
      const bool connected = client->Connect();
      const int tries = 100 - served.fake->failStatus.load();
      const auto lines = TriesLeftLines(log);
      const std::string givingUp = "Giving up connecting to ZARN at " + served.endpoint + "ZarnCmds / " +
                                   served.endpoint + "StdCmds: the launched service has ended, so no more tries are made";
      const auto givenUp = log.Count(log4cplus::WARN_LOG_LEVEL, givingUp);
      const bool asExpected = connected == c.connected && client->IsConnected() == c.connected && tries == c.tries &&
                              lines == c.lines && givenUp == (c.holdsFrom > 0 ? 1u : 0u);
      std::string stretch;  // what the askings show where the counts differ
      if (!asExpected && asked.size() > 1) {
        // The longest stretch between two askings (the first from Connect's start), where a probe's
        // time may have run out.
        std::size_t longest = 1;
        for (std::size_t i = 1; i < asked.size(); ++i) {
          if (asked[i].at - asked[i - 1].at > asked[longest].at - asked[longest - 1].at) longest = i;
        }
        const auto& [from, before] = asked[longest - 1];
        const auto& [to, after] = asked[longest];
        const auto judged = witness.Judge({from, to, to - from, kAsked});
        const auto waited = after.LongestSince(before);
        const std::string why = fmt::format(
            "{} ms between askings {} and {} of the give-up test ({} askings), a probe's time {} ms ({}; a thread of "
            "the process waited {} ms for a CPU)",
            vorn::testing::Ms(to - from), longest - 1, longest, asked.size() - 1, ZarnClient::kProbeTime.count(),
            judged.text, waited.count());
        stretch = "; the longest stretch: " + why;
        if (to - from >= ZarnClient::kProbeTime && (judged.hostStalled || waited >= to - from - kAsked)) {
          if (attempt < 3) {
            vorn::testing::NoteHostStalled(
                fmt::format("probe_stalled_{}_{}", c.holdsFrom, attempt),
                fmt::format("attempt {} of the give-up from the {}. asking: {}: the host stalled; made again", attempt,
                            c.holdsFrom, why));
            continue;
          }
          vorn::testing::NoteHostStalled(
              fmt::format("left_out_{}", c.holdsFrom),
              fmt::format("left out: the tries and lines of the give-up from the {}. asking (the host stalled every "
                          "attempt, the last: {})",
                          c.holdsFrom, why));
          break;
        }
      }
      EXPECT_EQ(connected, c.connected);
      EXPECT_EQ(client->IsConnected(), c.connected);
      EXPECT_EQ(tries, c.tries) << "status requests made" << stretch;
      EXPECT_EQ(lines, c.lines) << log.Dump() << stretch;
      EXPECT_EQ(givenUp, c.holdsFrom > 0 ? 1u : 0u) << log.Dump();
      break;
    }
  }
}

// A service that takes a status request and never answers: each try asks again every 0.2 s and
// fails, once its reply time is used up, with that time in its line, not the 0.2 s of a request.
TEST(VornsupZarnClient, ATryThatGetsNoAnswerNamesItsWholeReplyTime) {
  vorn::common::LogCapture log;
  ServedZarn served;
  served.fake->SetSilent("GetStatus");
  auto client = Client(served.endpoint, 450ms, 10ms);
  EXPECT_FALSE(client->Connect());
  const std::string noReply =
      "Error getting ZARN status, tries left: 2: No reply from " + served.endpoint + "StdCmds to GetStatus within 450 ms";
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, noReply), 2u) << log.Dump();
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, "within 200 ms"), 0u) << log.Dump();
}

TEST(VornsupZarnClient, AnEndpointOfNoKnownMiddlewareFailsToConnectAtOnce) {
  vorn::common::LogCapture log;
  ZarnClient client("SimulatedZarnCmds", "SimulatedStdCmds", false);
  EXPECT_FALSE(client.Connect());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(log.Contains(log4cplus::WARN_LOG_LEVEL, "Error connecting to ZARN at SimulatedZarnCmds / SimulatedStdCmds"))
      << log.Dump();
}

// Kept active, the client asks each of the service's two services on its own connection again and
// again while no command comes. A command that gets no reply names why: on a connection that is up,
// the time-out; with no connection (the service's server gone), that none could be made.
TEST(VornsupZarnClient, KeptActiveItAsksBothServicesAndACommandWithoutAConnectionSaysSo) {
  auto served = std::make_unique<ServedZarn>();
  const std::string endpoint = served->endpoint;
  auto client = Client(endpoint, 500ms);
  ASSERT_TRUE(client->Connect());
  const auto count = [&](const char* call) {
    const auto calls = served->fake->Calls();
    return static_cast<std::size_t>(std::ranges::count(calls, call));
  };
  const std::size_t statuses = count("GetStatus");
  client->KeepActive();
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return count("GetControlMode") >= 3 && count("GetStatus") >= statuses + 3; },
                                     10s))
      << count("GetControlMode") << " GetControlMode, " << count("GetStatus") - statuses << " GetStatus in 10 s";

  served->fake->SetSilent("GetCOpt");
  try {
    client->GetCOpt();
    ADD_FAILURE() << "a silent service answered";
  } catch (const juv::wyv::rr::TimeoutException& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("No reply from {}ZarnCmds to GetCOpt within 500 ms", endpoint));
  }
  served.reset();
  try {
    client->GetCOpt();
    ADD_FAILURE() << "a service that is gone answered";
  } catch (const juv::wyv::rr::TimeoutException& e) {
    EXPECT_EQ(std::string(e.what()), fmt::format("No connection to {}ZarnCmds could be made within 500 ms (its server "
                                                 "did not accept one, or closed it)",
                                                 endpoint));
  }
  client->Disconnect();
  EXPECT_FALSE(client->IsConnected());
}

// A ZarnCmds command relayed for an operator's request (made while the supervisor serves it, as its
// framework serves a request's work: juv::wyv::rr::ServingRequest) carries at most the time the
// operator still waits and is not sent once the operator no longer waits (before, it carried the
// client's 5000 ms, and a zarn stopped for a while carried out a command its operator had been told
// got no reply); a life-cycle command keeps the client's reply time; the keep-alive requests carry no
// wait, so that a zarn that takes them up late, after a stop, answers them instead of refusing them
// with lines about nothing an operator did.
TEST(VornsupZarnClient, ARelayedCommandCarriesTheTimeItsOperatorStillWaitsAndAKeepAliveNone) {
  ServedZarn served;
  auto client = Client(served.endpoint, 5s);
  ASSERT_TRUE(client->Connect());
  const auto operatorWait = [](std::chrono::milliseconds waited, std::chrono::milliseconds waits) {
    return juv::wyv::rr::RequestWait(
        "VornCmds.SetCOpt", juv::wyv::rr::Arrival::At(std::chrono::steady_clock::now() - waited), waits);
  };
  {
    const auto waiting = operatorWait(100ms, 300ms);
    const juv::wyv::rr::ServingRequest serving(waiting);
    EXPECT_EQ(client->SetCOpt(2, 0.5f, 7), "SetCOpt 2 0.5 7 reply");
    const std::string waited = served.fake->Waited("SetCOpt");
    ASSERT_FALSE(waited.empty() || waited == "none") << waited;
    EXPECT_LE(std::stoll(waited), 200);
    EXPECT_EQ(client->Init(), "Init reply");
    EXPECT_GT(std::stoll(served.fake->Waited("Init")), 300) << "a life-cycle command keeps its reply time";
  }
  {
    const auto gone = operatorWait(400ms, 300ms);
    const juv::wyv::rr::ServingRequest serving(gone);
    const std::size_t calls = served.fake->Calls().size();
    EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::rr::TimeoutException>([&] { client->SetCRef(320, 240, 16, 18); }),
              fmt::format("SetCRef not sent to {}ZarnCmds: its caller no longer waits for the reply", served.endpoint));
    EXPECT_EQ(served.fake->Calls().size(), calls);
  }
  EXPECT_EQ(client->GetCOpt(), "GetCOpt reply");
  EXPECT_GT(std::stoll(served.fake->Waited("GetCOpt")), 300) << "outside an operator's request a command keeps its reply time";
  client->KeepActive();
  EXPECT_TRUE(vorn::testing::WaitFor([&] { return served.fake->Waited("GetControlMode") == "none"; }, 10s))
      << "the keep-alive GetControlMode carried " << served.fake->Waited("GetControlMode");
  client->Disconnect();
}

// How this host sees an endpoint's port held: the connections its server accepted, and those that
// wait in its listening socket; nothing for a port nobody listens on, or a text that is no endpoint.
TEST(VornsupZarnClient, TheHoldOfAnEndpointIsTheKernelsAccountOfItsPort) {
  const int port = vorn::testing::FreeTcpPort();
  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/", port);
  EXPECT_EQ(vorn::app::EndpointHold(endpoint), "") << "nobody listens";
  EXPECT_EQ(vorn::app::EndpointHold("not an endpoint"), "");

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  const std::string atCap = fmt::format("(its server serves at most {})", juv::wyv::rr::Server::kMaxConnections);
  EXPECT_EQ(vorn::app::EndpointHold(endpoint), "holds 0 connections " + atCap);

  std::vector<int> clients, accepted;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(clients.back(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }
  EXPECT_EQ(vorn::app::EndpointHold(endpoint), "holds 0 connections " + atCap +
                                                   ", 3 more waiting in its listening socket to be accepted");
  for (int i = 0; i < 2; ++i) accepted.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(vorn::app::EndpointHold(endpoint), "holds 2 connections " + atCap +
                                                   ", 1 more waiting in its listening socket to be accepted");
  for (const int fd : clients) ::close(fd);
  for (const int fd : accepted) ::close(fd);
  ::close(listener);
}

}  // namespace

}  // namespace
}  // namespace vorn_zarnClient_test
