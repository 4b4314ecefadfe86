// vornsup keeps its hold on the zarn it launched whatever other local clients do on zarn's
// endpoint: a flood of busy clients, as many as zarn's request/reply server serves and 50 more, each
// asking GetStatus every 250 to 400 ms and reading every reply, for 60 s. The supervisor's own
// connections to zarn (its status watch and its command client) keep themselves busy, so they are
// never the ones closed for a newcomer: vornsup never stops zarn, GetStatus stays Operational
// without a note, the M5 commands go on at their rate, and a Handover and a SetCOpt sent through
// vornsup meanwhile are carried out.
#include "systemTestSupport.hpp"
#include "tools/hostileClients.hpp"

#include "skolt/descriptorLimit.hpp"
#include "vorn/testing/zmtpPeer.hpp"
#include "wyv/rr/endpoint.hpp"
#include "wyv/rr/server.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

namespace vorn_serviceHold_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::WaitFor;
using vorn::testing::ZmtpPeer;
using Clock = std::chrono::steady_clock;

constexpr auto kFlood = 60s;

TEST(SystemServiceHold, ABusyFloodAtTheCapOfZarnsEndpointNeverMakesVornsupLetGoOfZarn) {
  vorn::common::RaiseDescriptorLimit();  // the flood's sockets
  systemtest::System sys;
  ASSERT_TRUE(sys.StartOperational());
  const int zarn = sys.ZarnPid();
  ASSERT_GT(zarn, 0);
  auto std = sys.Std();
  auto vorn = sys.Vorn();

  const auto m5Start = sys.M5().Count();
  const auto before = Clock::now();
  std::this_thread::sleep_for(2s);  // the span over which the rate before the flood is measured
  const double m5Before = static_cast<double>(sys.M5().Count() - m5Start) /
                          std::chrono::duration<double>(Clock::now() - before).count();

  const auto parsed = juv::wyv::rr::ParseEndpoint(sys.ZarnEndpoint());
  systemtest::RawPeers::Behaviour busy;
  busy.hello = ZmtpPeer::Greeting(1) + ZmtpPeer::ReadyCommand();
  busy.beat = systemtest::GetStatusRequest(parsed.path + "StdCmds");
  busy.beatEvery = 250ms;
  busy.beatJitter = 150ms;
  busy.drain = true;  // reads every reply
  busy.reconnect = true;
  const std::size_t clients = juv::wyv::rr::Server::kMaxConnections + 50;

  std::vector<std::string> statuses;  // every status of vornsup other than Operational
  std::string handover, setCOpt, cOpt;
  std::size_t m5During = 0;
  double seconds = 0;
  {
    systemtest::RawPeers flood(parsed.port, clients, busy);
    const auto from = Clock::now();
    const auto m5From = sys.M5().Count();
    bool commandsSent = false;
    while (Clock::now() - from < kFlood) {
      if (const auto status = std->GetStatus(); status != "On;Operational") statuses.push_back(status);
      if (!commandsSent && Clock::now() - from >= kFlood / 2) {
        // Halfway, with the flood long at the cap: the operator's commands through vornsup.
        commandsSent = true;
        auto mode = vorntypes::VornMode::Create();
        mode->setCtrlMode(vorntypes::CtrlMode::INS_DRIVEN_SEQUENTIAL);
        mode->setCamera(vorntypes::Camera::IMG_GP1);
        handover = vorn->Handover(mode);
        auto options = vorntypes::CentOpt::Create();
        options->setOption(1);
        options->setThreshold(0.25f);
        options->setNumBrightestPixels(0);
        setCOpt = vorn->SetCOpt(options);
        cOpt = vorn->GetCOpt();
      }
      std::this_thread::sleep_for(500ms);  // the pace of the operator's status requests
    }
    m5During = sys.M5().Count() - m5From;
    seconds = std::chrono::duration<double>(Clock::now() - from).count();
    std::cout << fmt::format("flood of {} busy clients on zarn's endpoint for {:.0f} s ({} connections made): M5 "
                             "commands {:.0f} a second before, {:.0f} during\n",
                             clients, seconds, flood.Connects(), m5Before, m5During / seconds);
  }
  const std::string output = sys.Output();
  EXPECT_EQ(statuses, std::vector<std::string>{}) << output;
  EXPECT_EQ(sys.ZarnPid(), zarn) << "vornsup let go of zarn\n" << output;
  EXPECT_EQ(output.find("leaves Operational"), std::string::npos) << output;
  EXPECT_EQ(output.find("has not answered its status"), std::string::npos) << output;
  EXPECT_EQ(output.find("could be made"), std::string::npos) << output;
  EXPECT_EQ(handover, "OK") << output;
  EXPECT_EQ(setCOpt, "OK") << output;
  EXPECT_EQ(cOpt, R"({"options":1, "threshold":0.25, "numBrightestPixels":0})") << output;
  EXPECT_GE(m5During / seconds, m5Before / 2) << "the M5 commands slowed down beside the flood";
  EXPECT_EQ(std->GetStatus(), "On;Operational");
  systemtest::ExpectCleanExit(sys);
}

}  // namespace
}  // namespace vorn_serviceHold_test
