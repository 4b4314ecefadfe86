// What a request's arguments cost the supervisor's event loop: every VornCmds command that takes
// arguments, with 1 MiB of them beside none (or the least it takes), in the same run, through the
// program's own service (VornCmdsImpl), shipped chart and actions in this process (argumentCost.hpp
// says what is timed). StdCmds takes no arguments.
//
// The supervisor: the shipped configuration and chart, in local simulation (the service's commands
// answered without a service; the switch blocks simulated, as shipped), one co-processing task "t1",
// its log at INFO into a file of its own, a shared-memory prefix of its own; after Init (state
// Ready, which takes every command).
//
// The cases ("<service>.<command>/<variant>"):
//   none                  no argument: the empty text, a structure of zeros; GetConfig one key
//                         ("cfg/localsim"), SetSwitchBlock the block "tt_err_tel" with its one value
//   1MiB                  a text of 1 MiB (kArgumentBytes): a key list of one key repeated
//                         ("cfg/localsim cfg/localsim ..."), an operator's text, a name
//   1MiB_key              GetConfig: one key of 1 MiB
//   1MiB_every_key        GetConfig: the configuration's scalar keys, over and over, to 1 MiB
//   1MiB_name, 1MiB_values   SetSwitchBlock: a block name of 1 MiB; the block "tt_err_tel" with
//                         1 MiB of values (262 000 of them)
//   largest               a structure without text: every field at the largest value its type
//                         holds (the commands check their values themselves)
#include "argumentCost.hpp"

#include "vornsup/actionMgr.hpp"
#include "vornsup/dataContext.hpp"
#include "vornsup/vornCmdsImpl.hpp"

#include "sek/application.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vornif/commandTypes.hpp"
#include "vornif/vornCmds.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <thread>

namespace {

using vorn::bench::kArgumentBytes;
using vorn::bench::Made;
using vorn::bench::Repeated;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

// The supervisor in this process (see above).
class Supervisor {
 public:
  Supervisor() : dc(prefix) {
    const std::vector<std::string> sets = {
        "cfg/req_endpoint=",
        "cfg/ps_endpoint=",
        "cfg/log_level=INFO",
        "cfg/log_properties=" + vorn::bench::FileLogProperties(dir.Path(), "INFO"),
        "cfg/pesk_db=" + (dir.Path() / "pesk.db").string(),
        "cfg/localsim=1",
        "cfg/vorn_start_command=",
        "cfg/tasks=[{ignore: false, task: t1, params: \"gain 0.5\"}]",
    };
    std::vector<std::string> args = {"vornsup", "-c", VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml"};
    for (const auto& s : sets) args.insert(args.end(), {"-s", s});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!app.Init(static_cast<int>(args.size()), argv.data(), mgr)) return;
    auto& adapter = app.GetSMAdapter();
    adapter.SetStatusRepresentation(true);
    vorn::app::RegisterDefaultRequestRejectHandlers(adapter);
    dc.ConfigureCommInterfaces();
    dc.ConfigureSwitches();
    dc.ConfigureTasks();
    dc.SetLocalSim(true);
    cmds = std::make_unique<vorn::app::VornCmdsImpl>(adapter);
    ready = vorn::bench::RunAndInit(app, loop);
  }
  ~Supervisor() {
    vorn::bench::StopLoop(app, loop);
    vorn::testing::RemoveShmUnder(prefix);
  }

  vorn::testing::TempDir dir;
  const std::string prefix = vorn::testing::UniquePrefix();
  vorn::app::DataContext dc;
  sek::Application app{"vornsup", dc};
  vorn::app::ActionMgr mgr{dc};
  std::unique_ptr<vorn::app::VornCmdsImpl> cmds;
  std::thread loop;
  bool ready = false;
};

// The configuration's scalar keys, blank-separated, over and over to 1 MiB.
std::string EveryKey(vorn::app::DataContext& dc) {
  std::string keys;
  const auto cfg = dc.GetConfig().GetInstances()["cfg"];
  for (const auto& name : cfg.GetKeys()) {
    if (cfg[name].IsScalar()) keys += "cfg/" + name + " ";
  }
  return vorn::bench::RepeatedWords(keys);
}

void RegisterCases(Supervisor& sup, vorn::bench::LoopUnderTest& loop) {
  auto& c = *sup.cmds;
  const auto reg = [&loop](const std::string& name, std::function<juv::wyv::future<std::string>()> call,
                           bool big) { vorn::bench::RegisterArgumentCase("VornCmds." + name, loop, std::move(call), big ? 10 : 100); };
  const std::string mib = Repeated("Loop closed on GP2 after re-centering; seeing 0.8 arcsec. ");
  const std::string name = Repeated("x");

  // Structures without text.
  const auto optZero = vorntypes::CentOpt::Create();
  const auto optMax = Made<vorntypes::CentOpt>([](auto& o) {
    o.setOption(kMaxU32);
    o.setThreshold(FLT_MAX);
    o.setNumBrightestPixels(kMaxU32);
  });
  reg("SetCOpt/none", [&c, optZero] { return c.SetCOpt(optZero); }, false);
  reg("SetCOpt/largest", [&c, optMax] { return c.SetCOpt(optMax); }, false);
  const auto refZero = vorntypes::RefPos::Create();
  const auto refMax = Made<vorntypes::RefPos>([](auto& r) {
    r.setRefPosX(kMaxU32);
    r.setRefPosY(kMaxU32);
    r.setCentBoxWidth(kMaxU32);
    r.setCentBoxHeight(kMaxU32);
  });
  reg("SetCRef/none", [&c, refZero] { return c.SetCRef(refZero); }, false);
  reg("SetCRef/largest", [&c, refMax] { return c.SetCRef(refMax); }, false);
  const auto modeZero = vorntypes::VornMode::Create();
  const auto modeMax = Made<vorntypes::VornMode>([](auto& m) {
    m.setCtrlMode(static_cast<vorntypes::CtrlMode>(kMaxI32));
    m.setCamera(static_cast<vorntypes::Camera>(kMaxI32));
  });
  reg("Handover/none", [&c, modeZero] { return c.Handover(modeZero); }, false);
  reg("Handover/largest", [&c, modeMax] { return c.Handover(modeMax); }, false);

  // GetConfig's key list.
  reg("GetConfig/none", [&c] { return c.GetConfig("cfg/localsim"); }, false);
  const std::string repeatedKey = vorn::bench::RepeatedWords("cfg/localsim ");
  reg("GetConfig/1MiB", [&c, repeatedKey] { return c.GetConfig(repeatedKey); }, true);
  reg("GetConfig/1MiB_key", [&c, name] { return c.GetConfig(name); }, true);
  const std::string everyKey = EveryKey(sup.dc);
  reg("GetConfig/1MiB_every_key", [&c, everyKey] { return c.GetConfig(everyKey); }, true);

  reg("AddLog/none", [&c] { return c.AddLog(""); }, false);
  reg("AddLog/1MiB", [&c, mib] { return c.AddLog(mib); }, true);

  const auto guideZero = vornif::StartGuidingArgs::Create();
  const auto guideMax = Made<vornif::StartGuidingArgs>([](auto& g) {
    g.setCamera(static_cast<vorntypes::Camera>(kMaxI32));
    g.setForced(true);
  });
  reg("StartGuiding/none", [&c, guideZero] { return c.StartGuiding(guideZero); }, false);
  reg("StartGuiding/largest", [&c, guideMax] { return c.StartGuiding(guideMax); }, false);

  const auto ifZero = vorntypes::InterfaceControlArgs::Create();
  const auto ifMax = Made<vorntypes::InterfaceControlArgs>([](auto& a) {
    a.setSystem(static_cast<vorntypes::TelescopeSystem>(kMaxI32));
    a.setDataFlow(static_cast<vorntypes::DataFlow>(kMaxI32));
  });
  reg("EnableTelIF/none", [&c, ifZero] { return c.EnableTelIF(ifZero); }, false);
  reg("EnableTelIF/largest", [&c, ifMax] { return c.EnableTelIF(ifMax); }, false);
  reg("DisableTelIF/none", [&c, ifZero] { return c.DisableTelIF(ifZero); }, false);
  reg("DisableTelIF/largest", [&c, ifMax] { return c.DisableTelIF(ifMax); }, false);

  reg("SetTelTipTiltSource/none", [&c] { return c.SetTelTipTiltSource(vorntypes::Camera::NONE); }, false);
  reg("SetTelTipTiltSource/largest",
      [&c] { return c.SetTelTipTiltSource(static_cast<vorntypes::Camera>(kMaxI32)); }, false);

  // Switch blocks: the shipped block "tt_err_tel" has one switch.
  const auto blockNone = Made<vornif::BlockArgs>([](auto& b) {
    b.setName("tt_err_tel");
    b.setValues({0});
  });
  const auto blockName = Made<vornif::BlockArgs>([&name](auto& b) { b.setName(name); });
  const auto blockValues = Made<vornif::BlockArgs>([](auto& b) {
    b.setName("tt_err_tel");
    b.setValues(std::vector<std::uint32_t>(kArgumentBytes / sizeof(std::uint32_t), kMaxU32));
  });
  reg("SetSwitchBlock/none", [&c, blockNone] { return c.SetSwitchBlock(blockNone); }, false);
  reg("SetSwitchBlock/1MiB_name", [&c, blockName] { return c.SetSwitchBlock(blockName); }, true);
  reg("SetSwitchBlock/1MiB_values", [&c, blockValues] { return c.SetSwitchBlock(blockValues); }, true);
  reg("GetSwitchBlock/none", [&c] { return c.GetSwitchBlock(""); }, false);
  reg("GetSwitchBlock/1MiB", [&c, name] { return c.GetSwitchBlock(name); }, true);

  // Co-processing tasks.
  reg("EnableCoProcessingTask/none", [&c] { return c.EnableCoProcessingTask(""); }, false);
  reg("EnableCoProcessingTask/1MiB", [&c, name] { return c.EnableCoProcessingTask(name); }, true);
  reg("DisableCoProcessingTask/none", [&c] { return c.DisableCoProcessingTask(""); }, false);
  reg("DisableCoProcessingTask/1MiB", [&c, name] { return c.DisableCoProcessingTask(name); }, true);
  reg("ResetCoProcessingTask/none", [&c] { return c.ResetCoProcessingTask(""); }, false);
  reg("ResetCoProcessingTask/1MiB", [&c, name] { return c.ResetCoProcessingTask(name); }, true);
  const auto applyNone = vornif::ApplyParamsArgs::Create();
  const auto applyName = Made<vornif::ApplyParamsArgs>([&name](auto& a) {
    a.setTask(name);
    a.setReset(true);
  });
  reg("ApplyParamsToCoProcessingTask/none", [&c, applyNone] { return c.ApplyParamsToCoProcessingTask(applyNone); },
      false);
  reg("ApplyParamsToCoProcessingTask/1MiB", [&c, applyName] { return c.ApplyParamsToCoProcessingTask(applyName); },
      true);

  // Disturbance injection and telemetry recording.
  const auto injectZero = vornif::InjectDisturbanceArgs::Create();
  const auto injectMax = Made<vornif::InjectDisturbanceArgs>([](auto& a) {
    a.setPoint(static_cast<vornif::DisturbanceInjectionInterface>(kMaxI32));
    a.setValue(DBL_MAX);
  });
  reg("InjectDisturbance/none", [&c, injectZero] { return c.InjectDisturbance(injectZero); }, false);
  reg("InjectDisturbance/largest", [&c, injectMax] { return c.InjectDisturbance(injectMax); }, false);
  reg("StopDisturbanceInjection/none", [&c] { return c.StopDisturbanceInjection(0.0); }, false);
  reg("StopDisturbanceInjection/largest", [&c] { return c.StopDisturbanceInjection(DBL_MAX); }, false);
  const auto recordZero = vornif::RecordTelemArgs::Create();
  const auto recordMax = Made<vornif::RecordTelemArgs>([](auto& a) {
    a.setPoint(static_cast<vornif::TelemExtractionInterface>(kMaxI32));
    a.setValue(DBL_MAX);
  });
  reg("RecordTelemetry/none", [&c, recordZero] { return c.RecordTelemetry(recordZero); }, false);
  reg("RecordTelemetry/largest", [&c, recordMax] { return c.RecordTelemetry(recordMax); }, false);
  reg("StopTelemetryRecording/none", [&c] { return c.StopTelemetryRecording(0.0); }, false);
  reg("StopTelemetryRecording/largest", [&c] { return c.StopTelemetryRecording(DBL_MAX); }, false);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("CFGPATH", VORNSUP_CONFIG_ROOT, 1);
  benchmark::Initialize(&argc, argv);
  int status = 0;
  {
    Supervisor sup;
    if (!sup.ready) {
      fmt::print(stderr, "the supervisor did not come up (Init was not answered OK)\n");
      status = 1;
    } else {
      vorn::bench::LoopUnderTest loop(sup.app.GetSMAdapter(), sup.loop);
      RegisterCases(sup, loop);
      vorn::bench::RunBenchmarksWithoutProgramOutput();
    }
  }
  benchmark::Shutdown();
  return status;
}
