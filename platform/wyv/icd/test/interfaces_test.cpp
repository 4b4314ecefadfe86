/*
 * Checks the command interfaces in two ways: by calls over a real loopback connection, and by
 * reading their descriptions directly. For the calls, a server in the test process runs ZarnEcho,
 * which turns the arguments it received into text, so comparing that text at the client covers the
 * path there and back. The other tests need no server: they look at the data objects' defaults and
 * copies, and at the command names, argument types and lookup by service name.
 */
#include "appif/appCmds.hpp"
#include "stdif/stdCmds.hpp"
#include "vornif/vornCmds.hpp"
#include "wyv/icd/interfaces.hpp"
#include "wyv/rr/server.hpp"
#include "zarnif/zarnCmds.hpp"

#include "vorn/testing/testSupport.hpp"
#include "vorn/testing/thrownText.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorn_interfaces_test {
namespace {

namespace {

using namespace std::chrono_literals;
using juv::wyv::future;

// The future is ready when returned, so an echo handler answers at once and needs no thread of its
// own.
future<std::string> Reply(std::string text) { return boost::make_ready_future(std::move(text)); }

// Answers every command with what it received.
class ZarnEcho : public zarnif::AsyncZarnCmds {
 public:
  future<std::string> Handover() override { return Reply("Handover"); }
  // fmt prints an unsigned 8-bit integer as a number, not as a character: 255 comes back as "255".
  future<std::string> StartGuiding(std::uint8_t v) override { return Reply(fmt::format("StartGuiding {}", v)); }
  future<std::string> SetCRef(const std::shared_ptr<const vorntypes::RefPos>& r) override {
    return Reply(fmt::format("SetCRef {} {} {} {}", r->getRefPosX(), r->getRefPosY(), r->getCentBoxWidth(), r->getCentBoxHeight()));
  }
  future<std::string> SetCOpt(const std::shared_ptr<const vorntypes::CentOpt>& o) override {
    return Reply(fmt::format("SetCOpt {} {} {}", o->getOption(), o->getThreshold(), o->getNumBrightestPixels()));
  }
  future<std::string> SetMode(const std::shared_ptr<const vorntypes::VornMode>& m) override {
    // The casts print the numbers behind the enumerators, so a value without an enumerator, such
    // as 6, still shows in the reply.
    return Reply(fmt::format("SetMode {} {}", static_cast<int>(m->getCtrlMode()), static_cast<int>(m->getCamera())));
  }
  future<std::string> GetCRef() override { return Reply("GetCRef"); }
  future<std::string> GetCOpt() override { return Reply("GetCOpt"); }
  future<std::string> GetControlMode() override { return Reply("GetControlMode"); }
  future<std::string> GetActiveCameraFs() override { return Reply("GetActiveCameraFs"); }
  future<std::string> EnableGPCentering() override { return Reply("EnableGPCentering"); }
  future<std::string> DisableGPCentering() override { return Reply("DisableGPCentering"); }
  // Throws instead of returning a failed future; the client is still expected to get a
  // ZarnException with this text.
  future<std::string> GetConfig() override { throw zarnif::ZarnException("no configuration here"); }
};

// Bounds the wait for each reply, so a lost one fails the test after two seconds instead of
// hanging it.
juv::wyv::rr::qos::QosList TwoSeconds() { return {std::make_shared<juv::wyv::rr::qos::ReplyTime>(2000ms)}; }

TEST(Interfaces, ZarnCmdsCarryEveryArgumentAndTheInterfaceError) {
  // The final "/" matters: the service name is appended straight to this text to form the client's
  // URI.
  const auto endpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  juv::wyv::rr::Server server(endpoint);
  server.RegisterService("ZarnCmds", std::make_shared<ZarnEcho>());
  auto client = juv::wyv::rr::createClient<zarnif::ZarnCmdsSync>(endpoint + "ZarnCmds", TwoSeconds());

  auto ref = client->createDataEntity<vorntypes::RefPos>();
  // The largest unsigned 32-bit value, which a signed 32-bit step on the way would not preserve.
  // The other three fields differ from it and from each other, so swapped fields would change the
  // reply.
  ref->setRefPosX(4294967295u);
  ref->setRefPosY(1);
  ref->setCentBoxWidth(16);
  ref->setCentBoxHeight(32);
  auto opt = client->createDataEntity<vorntypes::CentOpt>();
  opt->setOption(2);
  // 0.5 is exact in binary, so it prints as "0.5" with no rounding digits.
  opt->setThreshold(0.5f);
  opt->setNumBrightestPixels(7);
  auto mode = client->createDataEntity<vorntypes::VornMode>();
  mode->setCtrlMode(static_cast<vorntypes::CtrlMode>(6));  // out of the enumerators: carried as it is
  mode->setCamera(vorntypes::Camera::WFS_PDS);

  // The calls are stored as lambdas and run later in the loop; they capture by reference, so
  // client, ref, opt and mode must outlive the table.
  struct Case { std::function<std::string()> call; const char* reply; };
  const Case cases[] = {
      {[&] { return client->Handover(); }, "Handover"},
      {[&] { return client->StartGuiding(255); }, "StartGuiding 255"},
      {[&] { return client->SetCRef(ref); }, "SetCRef 4294967295 1 16 32"},
      {[&] { return client->SetCOpt(opt); }, "SetCOpt 2 0.5 7"},
      {[&] { return client->SetMode(mode); }, "SetMode 6 8"},
      {[&] { return client->GetCRef(); }, "GetCRef"},
      {[&] { return client->GetCOpt(); }, "GetCOpt"},
      {[&] { return client->GetControlMode(); }, "GetControlMode"},
      {[&] { return client->GetActiveCameraFs(); }, "GetActiveCameraFs"},
      {[&] { return client->EnableGPCentering(); }, "EnableGPCentering"},
      {[&] { return client->DisableGPCentering(); }, "DisableGPCentering"},
  };
  for (const auto& c : cases) {
    // Adds the expected reply to a failure message, which tells the cases apart inside the loop.
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(c.call(), c.reply);
  }
  EXPECT_EQ(vorn::testing::ThrownText<zarnif::ZarnException>([&] { client->GetConfig(); }), "no configuration here");
  // An empty pointer must end in an error that names the argument's type, not arrive as a position
  // of zeros.
  EXPECT_EQ(vorn::testing::ThrownText<juv::wyv::WyvException>([&] { client->SetCRef(nullptr); }),
            "A command argument of type vorntypes::RefPos is empty");
}

TEST(Interfaces, DataObjectsStartAtZeroAndCloneIntoIndependentCopies) {
  auto block = vornif::BlockArgs::Create();
  EXPECT_EQ(block->getName(), "");
  EXPECT_TRUE(block->getValues().empty());
  block->setName("fs_select");
  block->setValues({1, 0, 1});
  auto copy = block->clone();
  // Emptying the original after the clone is what proves independence: if the two shared their
  // values, the copy would now be empty as well.
  block->setValues({});
  EXPECT_EQ(copy->getName(), "fs_select");
  EXPECT_EQ(copy->getValues(), (std::vector<std::uint32_t>{1, 0, 1}));
  auto mode = vorntypes::VornMode::Create();
  EXPECT_EQ(mode->getCtrlMode(), vorntypes::CtrlMode::TEL_DRIVEN);
  EXPECT_EQ(mode->getCamera(), vorntypes::Camera::NONE);
}

// Keeps the order of the description, so comparing the result with a list catches a moved command
// as well as a missing or extra one.
std::vector<std::string> CommandNames(const juv::wyv::rr::InterfaceDesc& d) {
  std::vector<std::string> names;
  for (const auto& c : d.commands) names.push_back(c.name);
  return names;
}

TEST(Interfaces, CommandsAreListedInInterfaceOrderWithTheirArgumentTypes) {
  EXPECT_EQ(CommandNames(vornif::AsyncVornCmds::Describe()),
            (std::vector<std::string>{"SetCOpt", "SetCRef", "Handover", "GetCRef", "GetCOpt", "GetConfig", "Ping", "AddLog",
                                      "DisableTRSMonitoring", "EnableTRSMonitoring", "GetCommInterfaces", "StartGuiding",
                                      "StopGuiding", "EnableTelIF", "DisableTelIF", "EnableGPCentering", "DisableGPCentering",
                                      "EnableM1Offload", "DisableM1Offload", "SetTelTipTiltSource", "SetSwitchBlock",
                                      "GetSwitchBlock", "EnableCoProcessingTask", "DisableCoProcessingTask",
                                      "ResetCoProcessingTask", "ApplyParamsToCoProcessingTask", "InjectDisturbance",
                                      "StopDisturbanceInjection", "RecordTelemetry", "StopTelemetryRecording"}));
  EXPECT_EQ(CommandNames(stdif::AsyncStdCmds::Describe()),
            (std::vector<std::string>{"Init", "Enable", "Disable", "Stop", "Exit", "GetStatus"}));
  const auto* block = vornif::AsyncVornCmds::Describe().Find("SetSwitchBlock");
  // ASSERT rather than EXPECT, because the next check dereferences the pointer and the test has to
  // stop here if the command was not found.
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(juv::wyv::rr::Describe(block->args.at(0).type), "vornif::BlockArgs{name: string, values: sequence<uint32>}");
  const auto* tt = vornif::AsyncVornCmds::Describe().Find("SetTelTipTiltSource");
  // The text holds the numbers as well as the names, so renumbering a camera fails here even if
  // its name stays. WFS_PDS=8 is also the 8 in the "SetMode 6 8" reply.
  EXPECT_EQ(juv::wyv::rr::Describe(tt->args.at(0).type),
            "vorntypes::Camera{NONE=0, IMG_GP1=1, IMG_GP2=2, IMG_GP3=3, IMG_PDS=4, WFS_GP1=5, WFS_GP2=6, WFS_GP3=7, WFS_PDS=8}");
  // Compares addresses, not contents: the lookup has to return the one static object of Describe.
  // The key is the bare service name, without the "zarnif::" of the interface's own name.
  EXPECT_EQ(juv::wyv::icd::FindInterfaceForService("ZarnCmds"), &zarnif::AsyncZarnCmds::Describe());
  EXPECT_EQ(juv::wyv::icd::FindInterfaceForService("Nope"), nullptr);
}

}  // namespace

}  // namespace
}  // namespace vorn_interfaces_test
