// The ZarnCmds service of the built zarn over loopback: every command's replies (also the error
// texts), the online-database points they write, the guiding and centering flags of the published
// state record, rejections by state, bad arguments, and simulated centroids from publish/subscribe
// reaching the library's field-stabilization input.
#include "zarnTestSupport.hpp"

#include "redisServer.hpp"
#include "sqliteFault.hpp"

#include "shmif/fieldStabilizationTopics.hpp"
#include "shmif/shmRt.hpp"
#include "shmif/vornTelemetry.hpp"
#include "vornTopics/vornTopics.hpp"
#include "wyv/dds/ddsWyv.hpp"
#include "wyv/ps/publisher.hpp"
#include "gzo/defaults.hpp"

#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>

namespace vorn_zarnCmds_test {
namespace {

namespace {

using namespace zarntest;
using vorn::common::shmif::ShmIf;
using vorn::testing::WaitFor;

std::shared_ptr<vorntypes::VornMode> Mode(int mode, int camera) {
  auto m = vorntypes::VornMode::Create();
  m->setCtrlMode(static_cast<vorntypes::CtrlMode>(mode));
  m->setCamera(static_cast<vorntypes::Camera>(camera));
  return m;
}
std::shared_ptr<vorntypes::CentOpt> Options(std::uint32_t option, float threshold, std::uint32_t count) {
  auto o = vorntypes::CentOpt::Create();
  o->setOption(option);
  o->setThreshold(threshold);
  o->setNumBrightestPixels(count);
  return o;
}
std::shared_ptr<vorntypes::RefPos> Ref(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  auto r = vorntypes::RefPos::Create();
  r->setRefPosX(x);
  r->setRefPosY(y);
  r->setCentBoxWidth(w);
  r->setCentBoxHeight(h);
  return r;
}

struct Step {
  std::function<std::string()> call;
  std::string reply;
};

class ZarnCmds : public ZarnFixture {
 protected:
  // zarn with the image-processing thread of IMG_GP1, serving, after Init.
  std::unique_ptr<vorn::testing::Program> StartReady(const std::string& more = "") {
    auto program = Start(WriteConfig(ImageProcessingYaml() + more));
    EXPECT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
    EXPECT_EQ(Std()->Init(), "OK");
    return program;
  }
  void RunSteps(const std::vector<Step>& steps) {
    int i = 0;
    for (const auto& s : steps) {
      SCOPED_TRACE(fmt::format("step {}", i++));
      EXPECT_EQ(s.call(), s.reply);
    }
  }
};

TEST_F(ZarnCmds, EveryCommandGetsItsReplyAndThePointsHoldWhatWasSet) {
  auto program = StartReady();
  auto z = Zarn();
  const std::string noCamera = "ERR Active Camera not specifed for control mode using FS tip/tilt";
  const std::string badMode = "ERR Control Mode handler not implemented";
  const std::string badCamera = "ERR Active Camera handler not implemented";
  RunSteps({
      {[&] { return z->GetControlMode(); }, "TEL_DRIVEN"},
      {[&] { return z->GetActiveCameraFs(); }, "IMG_GP1"},
      {[&] { return z->GetCRef(); }, R"({"refPosX":120, "refPosY":120, "centBoxWidth":20, "centBoxHeight":20})"},
      {[&] { return z->GetCOpt(); }, R"({"options":3, "threshold":0, "numBrightestPixels":0})"},
      // Control mode and camera.
      {[&] { return z->SetMode(Mode(0, 0)); }, noCamera},
      {[&] { return z->SetMode(Mode(2, 0)); }, noCamera},
      {[&] { return z->SetMode(Mode(4, 0)); }, noCamera},
      {[&] { return z->GetControlMode(); }, "TEL_DRIVEN"},
      {[&] { return z->SetMode(Mode(1, 0)); }, "OK"},
      {[&] { return z->GetControlMode(); }, "INS_DRIVEN_SEQUENTIAL"},
      {[&] { return z->GetActiveCameraFs(); }, "IMG_GP1"},
      {[&] { return z->SetMode(Mode(6, 3)); }, badMode},
      {[&] { return z->SetMode(Mode(-1, 3)); }, badMode},
      {[&] { return z->SetMode(Mode(2, 9)); }, badCamera},
      {[&] { return z->SetMode(Mode(6, 9)); }, badCamera},
      {[&] { return z->SetMode(Mode(0, -1)); }, badCamera},
      {[&] { return z->GetControlMode(); }, "INS_DRIVEN_SEQUENTIAL"},
      {[&] { return z->SetMode(Mode(0, 6)); }, "OK"},
      {[&] { return z->GetActiveCameraFs(); }, "WFS_GP2"},
      {[&] { return z->SetMode(Mode(4, 8)); }, "OK"},
      {[&] { return z->GetControlMode(); }, "HIGH_ORDER_CASCADE"},
      {[&] { return z->GetActiveCameraFs(); }, "WFS_PDS"},
      // Centroiding options.
      // (the thread keeps the threshold of the thresholded algorithm and the count of N brightest)
      {[&] { return z->SetCOpt(Options(1, 0.5f, 0)); }, "OK"},
      {[&] { return z->GetCOpt(); }, R"({"options":1, "threshold":0.5, "numBrightestPixels":0})"},
      {[&] { return z->SetCOpt(Options(1, 100.0f, 0)); }, "OK"},
      {[&] { return z->GetCOpt(); }, R"({"options":1, "threshold":100, "numBrightestPixels":0})"},
      {[&] { return z->SetCOpt(Options(2, 2.5f, 4)); }, "OK"},
      {[&] { return z->GetCOpt(); }, R"({"options":2, "threshold":0, "numBrightestPixels":4})"},
      {[&] { return z->SetCOpt(Options(7, 1.0f, 1)); }, "ERROR Zarnlib failed to set COptions for image processing"},
      {[&] { return z->SetCOpt(Options(2, 0.0f, 0)); }, "ERROR SetNBrightest: nbrightest must not be 0"},
      {[&] { return z->GetCOpt(); }, R"({"options":2, "threshold":0, "numBrightestPixels":4})"},
      // Reference position and centroid box.
      {[&] { return z->SetCRef(Ref(100, 90, 30, 10)); }, "OK"},
      {[&] { return z->GetCRef(); }, R"({"refPosX":100, "refPosY":90, "centBoxWidth":30, "centBoxHeight":10})"},
      {[&] { return z->SetCRef(Ref(0, 90, 30, 10)); }, "ERROR Zarnlib failed to set CRef for image processing"},
      {[&] { return z->GetCRef(); }, R"({"refPosX":100, "refPosY":90, "centBoxWidth":30, "centBoxHeight":10})"},
      // Flags.
      {[&] { return z->EnableGPCentering(); }, "OK"},
      {[&] { return z->DisableGPCentering(); }, "OK"},
      {[&] { return z->StartGuiding(7); }, "OK"},
      {[&] { return z->Handover(); }, "OK"},
  });
  EXPECT_NE(z->GetConfig().find("sm_scxml: config/zarn/sm.xml"), std::string::npos);
  EXPECT_TRUE(program->WaitForOutput("SetMode: Active Camera handler not implemented", 1s)) << program->Out();

  // The points hold the last successful SetCOpt, SetCRef and SetMode, written by the service's point
  // writer after the replies: each command's last point shows that all of its points are.
  juv::pesk::PykPesk pesk(Db());
  const auto text = [&](const char* name) {
    return pesk.GetDataPoint<std::string>(network::uri(Point(name)))->ReadValue().value;
  };
  const auto number = [&](const char* name) {
    return pesk.GetDataPoint<std::uint32_t>(network::uri(Point(name)))->ReadValue().value;
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        return number("centroid/num_brightest_pixels") == 4u && number("centroid/cent_box_height") == 10u &&
               text("mode/current_mode") == "HIGH_ORDER_CASCADE";
      },
      5s))
      << "the points of the last commands are not written within 5 s of their replies";
  EXPECT_EQ(text("centroid/algorithm"), "Num. Brightest");
  EXPECT_EQ(number("centroid/algorithm_index"), 2u);
  EXPECT_EQ(pesk.GetDataPoint<float>(network::uri(Point("centroid/threshold")))->ReadValue().value, 0.0f)
      << "N brightest pixels uses no threshold: what GetCOpt answers";
  EXPECT_EQ(number("centroid/num_brightest_pixels"), 4u);
  EXPECT_EQ(number("centroid/ref_pos_x"), 100u);
  EXPECT_EQ(number("centroid/ref_pos_y"), 90u);
  EXPECT_EQ(number("centroid/cent_box_width"), 30u);
  EXPECT_EQ(number("centroid/cent_box_height"), 10u);
  EXPECT_EQ(text("mode/current_mode"), "HIGH_ORDER_CASCADE");
  // One time stamp per action.
  const auto stamp = [&](const char* name) { return pesk.ReadRecord(network::uri(Point(name))).timestamp; };
  EXPECT_EQ(stamp("centroid/ref_pos_x"), stamp("centroid/cent_box_height"));
  EXPECT_EQ(stamp("centroid/algorithm"), stamp("centroid/num_brightest_pixels"));

  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out();
}

// The service's nine points as GetCOpt, GetCRef and GetControlMode would answer them, and their
// time stamps; empty texts while a point is missing or the database cannot be read.
struct PointsShown {
  std::string options, reference, mode;
  std::set<juv::pesk::PykPeskTimestamp> stamps;
};
PointsShown ReadPoints(juv::pesk::PykPesk& pesk) {
  PointsShown shown;
  try {
    const auto record = [&](const char* name) {
      const auto r = pesk.ReadRecord(network::uri(std::string("pyk.pesk:///juv/cs/vorn/zarn/") + name));
      if (r.type.empty()) throw juv::pesk::PykPeskException(std::string(name) + " is missing");
      shown.stamps.insert(r.timestamp);
      return r.value;
    };
    const std::string algorithm = record("centroid/algorithm");
    shown.options = fmt::format(R"({{"options":{}, "threshold":{}, "numBrightestPixels":{}}})",
                                record("centroid/algorithm_index"), record("centroid/threshold"),
                                record("centroid/num_brightest_pixels"));
    shown.options += " " + algorithm;
    shown.reference = fmt::format(R"({{"refPosX":{}, "refPosY":{}, "centBoxWidth":{}, "centBoxHeight":{}}})",
                                  record("centroid/ref_pos_x"), record("centroid/ref_pos_y"),
                                  record("centroid/cent_box_width"), record("centroid/cent_box_height"));
    shown.mode = record("mode/current_mode");
  } catch (const juv::pesk::PykPeskException&) {
    return {};
  }
  return shown;
}

// A restart shows what the service runs with: the configuration's centroiding and the control mode
// it starts in, stamped with the time the library took them, not what the last run was set to.
TEST_F(ZarnCmds, AfterARestartThePointsShowWhatTheServiceRunsWithNotWhatTheLastRunWasSet) {
  juv::pesk::PykPesk pesk(Db());
  {
    auto program = StartReady();
    auto z = Zarn();
    RunSteps({
        {[&] { return z->SetMode(Mode(1, 0)); }, "OK"},
        {[&] { return z->SetCOpt(Options(1, 0.33f, 0)); }, "OK"},
        {[&] { return z->SetCRef(Ref(100, 90, 30, 10)); }, "OK"},
    });
    const std::string set = R"({"options":1, "threshold":0.33, "numBrightestPixels":0} Thresholded)";
    PointsShown shown;
    EXPECT_TRUE(WaitFor(
        [&] {
          shown = ReadPoints(pesk);
          return shown.options == set && shown.mode == "INS_DRIVEN_SEQUENTIAL" &&
                 shown.reference == R"({"refPosX":100, "refPosY":90, "centBoxWidth":30, "centBoxHeight":10})";
        },
        5s))
        << shown.options << " " << shown.reference << " " << shown.mode;
    EXPECT_EQ(Std()->Exit(), "OK");
    EXPECT_EQ(program->Wait(), 0) << program->Out();
  }
  const auto restarted = juv::pesk::PykPeskUtil::Now();
  auto program = StartReady();
  const auto served = juv::pesk::PykPeskUtil::Now();
  auto z = Zarn();
  const std::string options = z->GetCOpt();
  const std::string reference = z->GetCRef();
  const std::string mode = z->GetControlMode();
  EXPECT_EQ(options, R"({"options":3, "threshold":0, "numBrightestPixels":0})");
  EXPECT_EQ(mode, "TEL_DRIVEN");
  PointsShown shown;
  EXPECT_TRUE(WaitFor(
      [&] {
        shown = ReadPoints(pesk);
        return shown.options == options + " Centre of Gravity" && shown.reference == reference && shown.mode == mode;
      },
      5s))
      << "the points of the restarted service: " << shown.options << " " << shown.reference << " " << shown.mode;
  ASSERT_EQ(shown.stamps.size(), 1u) << "one time stamp: when the library took the values";
  EXPECT_GT(*shown.stamps.begin(), restarted);
  EXPECT_LT(*shown.stamps.begin(), served);
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out();
}

// SetCOpt stores what is then in effect, as GetCOpt answers it: each algorithm keeps only its own
// parameter (the threshold of the thresholded one, the count of N brightest pixels).
TEST_F(ZarnCmds, SetCOptStoresWhatGetCOptAnswers) {
  auto program = StartReady();
  auto z = Zarn();
  juv::pesk::PykPesk pesk(Db());
  struct Case {
    std::uint32_t option;
    float threshold;
    std::uint32_t count;
    const char* answered;
    const char* algorithm;
  };
  const Case cases[] = {
      {1, 0.75f, 5, R"({"options":1, "threshold":0.75, "numBrightestPixels":0})", "Thresholded"},
      {2, 0.75f, 5, R"({"options":2, "threshold":0, "numBrightestPixels":5})", "Num. Brightest"},
      {1, 250.0f, 0, R"({"options":1, "threshold":250, "numBrightestPixels":0})", "Thresholded"},
      {3, 0.75f, 5, R"({"options":3, "threshold":0, "numBrightestPixels":0})", "Centre of Gravity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("SetCOpt {} {} {}", c.option, c.threshold, c.count));
    EXPECT_EQ(z->SetCOpt(Options(c.option, c.threshold, c.count)), "OK");
    EXPECT_EQ(z->GetCOpt(), c.answered);
    PointsShown shown;
    EXPECT_TRUE(WaitFor(
        [&] {
          shown = ReadPoints(pesk);
          return shown.options == std::string(c.answered) + " " + c.algorithm;
        },
        5s))
        << "stored: " << shown.options;
  }
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out();
}

TEST_F(ZarnCmds, GuidingAndCenteringReachThePublishedStateRecord) {
  auto program = StartReady();
  ShmSetup setup(prefix);
  ShmIf registry;
  vorn::common::shmif::ShmReaderRT state(registry, "vorn_state");
  auto z = Zarn();
  struct Case {
    std::function<std::string()> call;
    std::uint8_t guiding, centering;
  };
  const Case cases[] = {{[&] { return z->StartGuiding(0); }, 1, 0},
                        {[&] { return z->EnableGPCentering(); }, 1, 1},
                        {[&] { return z->Handover(); }, 0, 1},
                        {[&] { return z->DisableGPCentering(); }, 0, 0},
                        {[&] { return z->StartGuiding(255); }, 1, 0}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("case {}", i++));
    ASSERT_EQ(c.call(), "OK");
    vorn::common::shmif::VornControlState record{};
    EXPECT_TRUE(WaitFor(
        [&] {
          return state.TimedReceive(&record, std::chrono::microseconds(0)) && record.tel_guiding == c.guiding &&
                 record.gp_centering == c.centering;
        },
        10s))
        << "last record: guiding " << int(record.tel_guiding) << ", centering " << int(record.gp_centering);
    EXPECT_EQ(record.valid, 1);
  }
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0);
}

TEST_F(ZarnCmds, SettersAreRejectedBeforeInitWhileTheOthersAreAnsweredInEveryState) {
  auto program = Start(WriteConfig(ImageProcessingYaml()));
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  auto z = Zarn();
  const std::string rejected = "Request rejected in state NotReady";
  RunSteps({
      {[&] { return z->SetCRef(Ref(100, 90, 30, 10)); }, rejected},
      {[&] { return z->SetCOpt(Options(1, 0.5f, 7)); }, rejected},
      {[&] { return z->SetMode(Mode(1, 0)); }, rejected},
      {[&] { return z->GetCRef(); }, R"({"refPosX":120, "refPosY":120, "centBoxWidth":20, "centBoxHeight":20})"},
      {[&] { return z->GetControlMode(); }, "TEL_DRIVEN"},
      {[&] { return z->GetActiveCameraFs(); }, "IMG_GP1"},
      {[&] { return z->Handover(); }, "OK"},
      {[&] { return z->EnableGPCentering(); }, "OK"},
      {[&] { return Std()->Init(); }, "OK"},
      {[&] { return Std()->Enable(); }, "OK"},
      {[&] { return z->SetMode(Mode(1, 0)); }, "OK"},
      {[&] { return z->SetCRef(Ref(100, 90, 30, 10)); }, "OK"},
  });
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0);
}

TEST_F(ZarnCmds, BadArgumentsGetErrorRepliesAndTheServiceGoesOn) {
  auto program = StartReady();
  struct Case {
    std::vector<std::string> args;
    int status;  // vornctl's exit status
    std::string output;
  };
  const Case cases[] = {
      {{"--json", R"([{"ctrlMode":"fast","camera":1}])", "SetMode"}, 1, "SetMode argument 1"},
      {{"--json", R"([{"option":"x","threshold":1,"numBrightestPixels":1}])", "SetCOpt"}, 1, "SetCOpt argument 1"},
      {{"--json", R"([{"refPosX":-1,"refPosY":1,"centBoxWidth":1,"centBoxHeight":1}])", "SetCRef"}, 1,
       "SetCRef argument 1"},
      {{"--json", "[300]", "StartGuiding"}, 1, "StartGuiding argument 1"},
      {{"SetMode", "9", "3"}, 0, "ERR Control Mode handler not implemented"},
      {{"SetMode", "0", "12"}, 0, "ERR Active Camera handler not implemented"},
      {{"SetCOpt", "5", "0.5", "3"}, 0, "ERROR Zarnlib failed to set COptions for image processing"},
      {{"GetControlMode"}, 0, "TEL_DRIVEN"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("case {}", i++));
    std::vector<std::string> args{endpoint, "ZarnCmds"};
    if (c.args.front() == "--json") args.insert(args.begin(), {"--json", c.args[1]}), args.push_back(c.args[2]);
    else args.insert(args.end(), c.args.begin(), c.args.end());
    vorn::testing::Program vornctl(VORNCTL, args, dir.Path(), fmt::format("vornctl{}", i));
    EXPECT_EQ(vornctl.Wait(), c.status) << vornctl.Out() << vornctl.Err();
    EXPECT_NE((vornctl.Out() + vornctl.Err()).find(c.output), std::string::npos) << vornctl.Out() << vornctl.Err();
  }
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0);
}

// A client sending refused centroiding settings as fast as it is answered: every request gets its
// refusal, and zarn's log holds the first refusals and the bound of the lines one client's requests
// cause (20 at once and 4 a second, a started note, the count at the end), not a line per request.
TEST_F(ZarnCmds, AFloodOfRefusedCentroidingSettingsWritesTheBoundOfRequestLinesNotALinePerRequest) {
  auto program = StartReady();
  auto z = Zarn();
  constexpr int kRequests = 250;  // of each
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(z->SetCOpt(Options(99, 0.5f, 0)), "ERROR Zarnlib failed to set COptions for image processing");
    ASSERT_EQ(z->SetCRef(Ref(5000, 5000, 16, 16)), "ERROR Zarnlib failed to set CRef for image processing");
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0);  // its counts written at the end

  const std::string out = program->Out();
  const auto occurrences = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
    return n;
  };
  const std::size_t refusals = occurrences(", ERROR, zarn, ImgProc_IMG_GP1: ");
  std::printf("%d refused SetCOpt and %d refused SetCRef in %lld s: %zu refusal lines, %zu ERROR lines of zarn\n",
              kRequests, kRequests, static_cast<long long>(seconds), refusals, occurrences(", ERROR, zarn, "));
  // The first refusals are written as they are; then at most one client's 20 at once and 4 a second
  // (or the key's 20 a second), the first copy beyond with its note, and the count in the ended line
  // (before the bound: a line per request, 500).
  EXPECT_GE(occurrences("ERROR, zarn, ImgProc_IMG_GP1: ERR: options must be in range 1..3\n"), 1u) << out;
  EXPECT_GE(occurrences("ERROR, zarn, ImgProc_IMG_GP1: ERR: refpos x 5000 and y 5000 outside of the image (1..240)\n"),
            1u)
      << out;
  EXPECT_GE(occurrences("are counted, not written)\n"), 1u) << out;
  // The ended line quotes a refusal, not the format of the call site that writes them.
  EXPECT_GE(occurrences("ERROR, zarn, No more lines like \"ImgProc_IMG_GP1: ERR: "), 1u) << out;
  EXPECT_EQ(occurrences("No more lines like \"{}"), 0u) << out;
  EXPECT_LE(refusals, 21u + 4u * static_cast<std::size_t>(seconds + 1)) << out;
}

TEST_F(ZarnCmds, TheLibraryTakesTheSimulatedCentroidsPublishedAfterEnable) {
  const std::string loopback = juv::wyv::dds::LoopbackUnicastConfig();
  ::setenv("CYCLONEDDS_URI", loopback.c_str(), 1);
  const std::string topic = "dds.ps:///" + prefix + "SIM_CENT_ERR";
  auto program = Start(WriteConfig(fmt::format("  sim_cent_err_uri: \"{}\"\n", topic) + FieldStabilizationYaml(true)));
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  ASSERT_EQ(Std()->Init(), "OK");
  ASSERT_EQ(Std()->Enable(), "OK");

  auto properties = gzo::defaults::GetDefaultWyvPropertiesForDds("zarn_test_publisher", "", "", "");
  properties["dds.config"] = loopback;
  auto binding = juv::wyv::loadWyv("dds", properties);
  juv::wyv::PykFactory::getInstance().registerWyv("dds", binding);
  auto publisher = juv::wyv::PykFactory::getInstance().getPublisher<vorntypes::SimCentErrors>(
      topic, juv::wyv::ps::qos::QoS::DEFAULT, {});
  const auto sample = [](float base) {
    auto s = std::make_shared<vorntypes::SimCentErrors>();
    s->cent_err_gp1 = {{base, -0.25f, 1000.0f}};
    s->cent_err_gp2 = {{base + 1, 2.0f, 1.0f}};
    s->cent_err_gp3 = {{base + 2, 3.0f, 1.0f}};
    s->cent_err_pds = {{base + 3, 4.0f, 1.0f}};
    return s;
  };
  auto empty = sample(0.0f);
  empty->cent_err_gp3.clear();

  ShmSetup setup(prefix);
  ShmIf registry;
  vorn::common::shmif::ShmReaderRT controller(registry, "fs_in");
  vorn::common::shmif::FieldStablizationTopicIn record{};
  const auto seen = [&](float base) {
    return WaitFor(
        [&] {
          publisher->publish(*sample(base), 1000);
          publisher->publish(*empty, 1000);  // dropped by the service, never taken by the library
          return controller.TimedReceive(&record, std::chrono::microseconds(20'000)) && record.gp1_cent_err_x == base &&
                 record.gp1_cent_err_y == -0.25f && record.gp2_cent_err_x == base + 1 &&
                 record.gp3_cent_err_x == base + 2 && record.pds_cent_err_y == 4.0f;
        },
        20s);
  };
  EXPECT_TRUE(seen(0.5f)) << "last record: gp1 " << record.gp1_cent_err_x << ", " << record.gp1_cent_err_y << "\n"
                          << program->Out();
  EXPECT_TRUE(seen(5.5f)) << "later samples replace the kept values";
  EXPECT_TRUE(program->WaitForOutput("without a centroid error for every camera was dropped", 1s)) << program->Out();
  EXPECT_EQ(Std()->GetStatus(), "On;Operational");
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out();
}

// --- The online database failing as operators' machines fail ---------------------------------

constexpr auto kPublishPeriod = std::chrono::milliseconds(500);

// The lines of the program's output at the level ("ERROR", "WARN") that hold the text.
std::size_t LinesAt(const vorn::testing::Program& program, const std::string& level, const std::string& text) {
  std::istringstream in(program.Out());
  std::size_t found = 0;
  for (std::string line; std::getline(in, line);) {
    found += line.find(", " + level + ", ") != std::string::npos && line.find(text) != std::string::npos ? 1 : 0;
  }
  return found;
}

class ZarnDatabaseFault : public ZarnCmds, public ::testing::WithParamInterface<vorn::testing::SqliteFaultCase> {};

// zarn on a database file with a fault (from its start, or once it has made its points): the
// commands whose effect the library took answer "OK" and the service goes on, one ERROR names the
// file, and once the fault is lifted the publisher writes the heartbeat again within two of its
// periods, the points of the commands answered during the fault are written without another
// command, and the next SetCOpt writes its points.
TEST_P(ZarnDatabaseFault, AnswersTruthfullyAndWritesAgainOnceTheFaultIsLifted) {
  const auto [fault, whileRunning] = GetParam();
  const std::string file = Db();
  juv::pesk::PykPesk(file).CreateDataPointByValue<std::string>(network::uri(Point("mode/current_mode")), "");
  vorn::testing::SqliteFaultInjector injector(fault, file);
  if (!whileRunning) injector.Inject();
  auto program = Start(WriteConfig(ImageProcessingYaml() + fmt::format("  publish_period_ms: {}\n", kPublishPeriod.count())),
                       {}, [&injector] { injector.PrepareProcess(); });
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  auto z = Zarn();
  RunSteps({
      {[&] { return Std()->Init(); }, "OK"},
      {[&] { return Std()->Enable(); }, "OK"},
  });
  if (whileRunning) injector.Inject();
  RunSteps({
      {[&] { return z->SetCOpt(Options(1, 0.5f, 0)); }, "OK"},
      {[&] { return z->GetCOpt(); }, R"({"options":1, "threshold":0.5, "numBrightestPixels":0})"},
      {[&] { return z->SetCRef(Ref(100, 90, 30, 10)); }, "OK"},
      {[&] { return z->SetMode(Mode(1, 0)); }, "OK"},
      {[&] { return z->GetControlMode(); }, "INS_DRIVEN_SEQUENTIAL"},
      {[&] { return Std()->GetStatus(); }, "On;Operational"},
  });
  // Commands of an outage left unwritten are said at the 1st, 10th, 100th ... of them: about twenty
  // here (the start-up's values too when the fault came first) make at most two lines.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(fmt::format("round {}", i));
    RunSteps({
        {[&] { return z->SetCOpt(Options(1, 0.25f * static_cast<float>(i + 1), 0)); }, "OK"},
        {[&] { return z->SetMode(Mode(i % 2 == 0 ? 3 : 1, 0)); }, "OK"},
        {[&] { return z->SetCRef(Ref(100, 90 + static_cast<std::uint32_t>(i), 30, 10)); }, "OK"},
    });
  }
  ASSERT_TRUE(program->WaitForOutput("Online database '" + file + "' fails: ")) << program->Out();
  EXPECT_EQ(LinesAt(*program, "ERROR", file), 1u) << program->Out();
  ASSERT_TRUE(program->WaitForOutput("not written to the online database")) << program->Out();
  EXPECT_LE(LinesAt(*program, "WARN", "not written to the online database"), 2u) << program->Out();

  const auto lifted = juv::pesk::PykPeskUtil::Now();
  injector.Lift(program->Pid());
  juv::pesk::PykPesk reader(file);
  juv::pesk::PykPeskTimestamp resumed = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        try {
          resumed = reader.ReadRecord(network::uri(Point("mon/heartbeat"))).timestamp;
        } catch (const juv::pesk::PykPeskException&) {
          return false;
        }
        return resumed > lifted;
      },
      10s))
      << program->Out();
  EXPECT_LE(std::chrono::nanoseconds(resumed - lifted), 2 * kPublishPeriod);
  // SetCOpt's points: its algorithm index and text (written in this order).
  const auto holds = [&](std::uint32_t index, const std::string& algorithm) {
    try {
      const auto indexPoint = reader.GetDataPoint<std::uint32_t>(network::uri(Point("centroid/algorithm_index")));
      const auto textPoint = reader.GetDataPoint<std::string>(network::uri(Point("centroid/algorithm")));
      return indexPoint && textPoint && indexPoint->ReadValue().value == index &&
             textPoint->ReadValue().value == algorithm;
    } catch (const juv::pesk::PykPeskException&) {
      return false;
    }
  };
  EXPECT_TRUE(WaitFor([&] { return holds(1u, "Thresholded"); }, 5s))
      << "the points of the SetCOpt answered during the fault are not written within 5 s of its end\n"
      << program->Out();
  EXPECT_EQ(z->SetCOpt(Options(2, 2.5f, 4)), "OK");
  EXPECT_TRUE(WaitFor([&] { return holds(2u, "Num. Brightest"); }, 5s))
      << "SetCOpt's points are not written within 5 s of its reply\n" << program->Out();
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << "signal " << program->Signal() << "\n" << program->Out();
}

INSTANTIATE_TEST_SUITE_P(Faults, ZarnDatabaseFault, ::testing::ValuesIn(vorn::testing::kSqliteFaultCases),
                         [](const auto& info) { return vorn::testing::TestName(info.param); });

// zarn on a Redis server that stops and starts again empty: commands are answered meanwhile, and
// within two publish periods of the server's return every point of the service is back.
TEST_F(ZarnCmds, ARedisServerThatComesBackEmptyGetsEveryPointAgain) {
  vorn::testing::RedisServer server(/*durable=*/false);
  auto program = Start(WriteConfig(ImageProcessingYaml() + fmt::format("  publish_period_ms: {}\n", kPublishPeriod.count())),
                       {"-s", "cfg/pesk_db=" + server.Address()});
  ASSERT_TRUE(WaitServing(*program)) << program->Out() << program->Err();
  EXPECT_EQ(Std()->Init(), "OK");
  auto z = Zarn();
  EXPECT_EQ(z->SetCOpt(Options(1, 0.5f, 0)), "OK");
  auto keys = [&] {
    std::set<std::string> found;
    FILE* pipe = ::popen(("redis-cli -p " + std::to_string(server.Port()) + " --scan --pattern 'pesk:*'").c_str(), "r");
    char buffer[256];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) found.insert(std::string(buffer));
    if (pipe) ::pclose(pipe);
    return found;
  };
  std::set<std::string> held;
  ASSERT_TRUE(WaitFor(
      [&] {
        held = keys();
        return held.size() == 10;  // the nine points and the heartbeat
      },
      10s))
      << held.size() << " points";
  server.Stop();
  EXPECT_EQ(z->SetCOpt(Options(2, 2.5f, 4)), "OK");
  EXPECT_EQ(z->GetCOpt(), R"({"options":2, "threshold":0, "numBrightestPixels":4})");
  server.Start();
  // From the server's return (Start returns once it answers), not from before the start: on a
  // loaded host starting the server takes a good part of the bound.
  const auto back = Clock::now();
  EXPECT_TRUE(WaitFor([&] { return keys() == held; }, 10s)) << keys().size() << " points after the restart";
  EXPECT_LE(Clock::now() - back, 2 * kPublishPeriod);
  EXPECT_EQ(Std()->Exit(), "OK");
  EXPECT_EQ(program->Wait(), 0) << program->Out();
}

}  // namespace

}  // namespace
}  // namespace vorn_zarnCmds_test
