// What a request's arguments cost the network-interface service's event loop: every command of its
// services that takes arguments (AppCmds SetLogLevel; ZarnCmds StartGuiding, SetCRef, SetCOpt,
// SetMode), with 1 MiB of them, or the largest values, beside none, in the same run, through the
// program's own services (sek::AppCmdsImpl, zarn::CmdsImpl), shipped chart and actions in this
// process (argumentCost.hpp says what is timed). StdCmds takes no arguments; ZarnCmds' GetConfig
// takes none.
//
// The service: the shipped chart, a configuration of one corvi camera IMG_GP1 with its
// image-processing thread (the example data's calibration), so that the centroiding commands reach
// the library's checks; its log at INFO into a file of its own; a shared-memory prefix of its own;
// after Init (state Ready, which takes every command).
//
// The cases ("<service>.<command>/<variant>"):
//   none      the empty text, the value 0, a structure of zeros
//   1MiB      SetLogLevel: a level text of 1 MiB (kArgumentBytes)
//   largest   a structure without text (and StartGuiding's 8-bit value): every field at the largest
//             value its type holds (the commands check their values themselves)
#include "argumentCost.hpp"
#include "imageProcessingYaml.hpp"

#include "zarn/actionMgr.hpp"
#include "zarn/cmdsImpl.hpp"
#include "zarn/dataContext.hpp"
#include "zarn/events.hpp"

#include "sek/appCmdsImpl.hpp"
#include "sek/application.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vorntypes/commandTypes.hpp"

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

using vorn::bench::Made;

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

// The service in this process (see above).
class Service {
 public:
  Service() : dc(prefix) {
    const auto config = dir.Path() / "config.yaml";
    std::ofstream(config) << "cfg:\n  req_endpoint: \"\"\n  log_level: INFO\n  log_properties: "
                          << vorn::bench::FileLogProperties(dir.Path(), "INFO") << "\n  pesk_db: "
                          << (dir.Path() / "pesk.db").string() << "\n"
                          << zarntest::ImageProcessingYaml();
    std::string program = "zarn", c = "-c", path = config.string();
    char* argv[] = {program.data(), c.data(), path.data(), nullptr};
    if (!app.Init(3, argv, mgr)) return;
    auto& adapter = app.GetSMAdapter();
    adapter.SetStatusRepresentation(true);
    adapter.RegisterDefaultRequestRejectHandler<EventsStd::Init>();
    adapter.RegisterDefaultRequestRejectHandler<Events::SetCRef>();
    adapter.RegisterDefaultRequestRejectHandler<Events::SetCOpt>();
    adapter.RegisterDefaultRequestRejectHandler<Events::SetMode>();
    appCmds = std::make_unique<sek::AppCmdsImpl>(adapter, mgr);
    zarnCmds = std::make_unique<zarn::CmdsImpl>(adapter);
    ready = vorn::bench::RunAndInit(app, loop);
  }
  ~Service() {
    vorn::bench::StopLoop(app, loop);
    vorn::testing::RemoveShmUnder(prefix);
  }

  vorn::testing::TempDir dir;
  const std::string prefix = vorn::testing::UniquePrefix();
  zarn::DataContext dc;
  sek::Application app{"zarn", dc};
  zarn::ActionMgr mgr{dc};
  std::unique_ptr<sek::AppCmdsImpl> appCmds;
  std::unique_ptr<zarn::CmdsImpl> zarnCmds;
  std::thread loop;
  bool ready = false;
};

void RegisterCases(Service& service, vorn::bench::LoopUnderTest& loop) {
  auto& a = *service.appCmds;
  auto& z = *service.zarnCmds;
  const auto reg = [&loop](const std::string& name, std::function<juv::wyv::future<std::string>()> call, bool big) {
    vorn::bench::RegisterArgumentCase(name, loop, std::move(call), big ? 10 : 100);
  };
  reg("AppCmds.SetLogLevel/none", [&a] { return a.SetLogLevel(""); }, false);
  const std::string level = vorn::bench::Repeated("INFO");
  reg("AppCmds.SetLogLevel/1MiB", [&a, level] { return a.SetLogLevel(level); }, true);

  reg("ZarnCmds.StartGuiding/none", [&z] { return z.StartGuiding(0); }, false);
  reg("ZarnCmds.StartGuiding/largest", [&z] { return z.StartGuiding(255); }, false);
  const auto refZero = Made<vorntypes::RefPos>([](auto&) {});
  const auto refMax = Made<vorntypes::RefPos>([](auto& r) {
    r.setRefPosX(kMaxU32);
    r.setRefPosY(kMaxU32);
    r.setCentBoxWidth(kMaxU32);
    r.setCentBoxHeight(kMaxU32);
  });
  reg("ZarnCmds.SetCRef/none", [&z, refZero] { return z.SetCRef(refZero); }, false);
  reg("ZarnCmds.SetCRef/largest", [&z, refMax] { return z.SetCRef(refMax); }, false);
  const auto optZero = Made<vorntypes::CentOpt>([](auto&) {});
  const auto optMax = Made<vorntypes::CentOpt>([](auto& o) {
    o.setOption(2);  // N brightest: the one whose count the library takes as a size
    o.setThreshold(FLT_MAX);
    o.setNumBrightestPixels(kMaxU32);
  });
  reg("ZarnCmds.SetCOpt/none", [&z, optZero] { return z.SetCOpt(optZero); }, false);
  reg("ZarnCmds.SetCOpt/largest", [&z, optMax] { return z.SetCOpt(optMax); }, false);
  const auto modeZero = Made<vorntypes::VornMode>([](auto&) {});
  const auto modeMax = Made<vorntypes::VornMode>([](auto& m) {
    m.setCtrlMode(static_cast<vorntypes::CtrlMode>(kMaxI32));
    m.setCamera(static_cast<vorntypes::Camera>(kMaxI32));
  });
  reg("ZarnCmds.SetMode/none", [&z, modeZero] { return z.SetMode(modeZero); }, false);
  reg("ZarnCmds.SetMode/largest", [&z, modeMax] { return z.SetMode(modeMax); }, false);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("CFGPATH", ZARN_SOURCE_ROOT ":" VORN_EXAMPLE_DATA_DIR, 1);
  benchmark::Initialize(&argc, argv);
  int status = 0;
  {
    Service service;
    if (!service.ready) {
      fmt::print(stderr, "the service did not come up (Init was not answered OK)\n");
      status = 1;
    } else {
      vorn::bench::LoopUnderTest loop(service.app.GetSMAdapter(), service.loop);
      RegisterCases(service, loop);
      vorn::bench::RunBenchmarksWithoutProgramOutput();
    }
  }
  benchmark::Shutdown();
  return status;
}
