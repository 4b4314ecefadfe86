// A switch-block write, each level beside the one below it in the same run, against a switch server
// in a child process (supervisor/test/shmServers.hpp) on the pair s_4_5 under the bench's own
// shared-memory prefix, the block having three switches:
// - bare: one command on the client (ShmCmdReplyClient::SendCommand: the command into the segment,
//   the server's reply back), the round trip that bounds every level above;
// - the data context's SetShmSwitchValue: the same round trip with the command filled and the
//   reply's values taken (what the guiding and switch-block actions call);
// - SetSwitchBlock through the supervisor: the "VornCmds" request over loopback request/reply, the
//   shipped chart in Operational, the action's checks, the round trip, the block's points written to
//   the online database (SQLite in a temporary folder), the reply.
// Prints p50 and p99 in microseconds.
#include "shmServers.hpp"

#include "vornsup/actionMgr.hpp"
#include "vornsup/dataContext.hpp"
#include "vornsup/vornCmdsImpl.hpp"

#include "sek/application.hpp"
#include "sek/pyk/replier.hpp"
#include "sek/stdCmdsImpl.hpp"
#include "shmif/shmCmdReplyClient.hpp"
#include "shmif/shmIf.hpp"
#include "stdif/stdCmds.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vornif/vornCmds.hpp"
#include "wyv/rr/qos.hpp"
#include "wyv/wyv.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vorn::common::shmif::ShmIf;
using namespace std::chrono_literals;

constexpr const char* kBase = "s_4_5";

void Report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// The prefix, the server (forked first) and, at the end, nothing left under the prefix.
struct Rig {
  Rig() : servers(prefix, {kBase}, false) {}
  ~Rig() {
    servers.Stop();
    ShmIf::Setup(prefix);
    ShmIf::RemoveQueues(prefix);
    ShmIf::Teardown();
    vorn::testing::RemoveShmUnder(prefix);
  }
  std::string prefix = vorn::testing::UniquePrefix();
  vornsup_test::ShmServers servers;
};

void BM_SwitchWriteBare(benchmark::State& state) {
  Rig rig;
  ShmIf::Setup(rig.prefix);
  {
    vorn::app::SwitchShmClient client(kBase);
    std::vector<double> us;
    std::uint32_t n = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      auto& command = *client.GetCommand();
      ++command.counter;
      command.read = 0;
      command.num_values = 3;
      command.values[0] = n++ % 2;
      std::promise<vorn::common::shmif::ArrayUInt32Reply> promise;
      auto reply = promise.get_future();
      try {
        client.SendCommand(promise, 5s);
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        break;
      }
      benchmark::DoNotOptimize(reply.get());
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Report(state, us);
  }
  ShmIf::Teardown();
}
BENCHMARK(BM_SwitchWriteBare)->Iterations(5000)->UseRealTime();

// The supervisor in this process, on the shipped chart, serving on a free port, with one switch
// block "b" on the server's pair; Initialized and Enabled.
class Supervisor {
 public:
  explicit Supervisor(const std::string& prefix)
      : endpoint(fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort())), dc(prefix) {
    const auto config = dir.Path() / "config.yaml";
    std::ofstream out(config);
    out << "cfg:\n  sm_scxml: " << VORNSUP_CONFIG_ROOT << "/config/vornsup/sm.xml\n  req_endpoint: \"" << endpoint
        << "\"\n  log_properties: \"\"\n  log_level: WARN\n  localsim: 0\n  ps_endpoint: \"\"\n  pesk_db: "
        << (dir.Path() / "pesk.db").string() << "\n  vorn_start_command: \"\"\n  vorn_start_params: \"\"\n"
        << "  vorn_start_script: \"\"\n  vorn_start_nwcfg: \"\"\n  req_endpoint_zarn: simulated\n"
        << "  switch_blocks:\n    - {ignore: false, block: b, shm_topic: " << kBase << ", sim: false,\n"
        << "       switches: [{switch: x, index: 0, default_value: 0}, {switch: y, index: 1, default_value: 0},\n"
        << "                  {switch: z, index: 2, default_value: 0}]}\n";
    for (const char* name : {"vorn_performance", "vorn_state", "wavefront", "m4_registration",
                             "tuning_tools_disturbance", "tuning_tools_recording", "zarn_telem", "fs_in_telem",
                             "fs_out_telem", "hesp_in_telem", "hesp_out_telem", "m1_offload", "telif",
                             "block_control", "tel_guiding", "ao_cmd_switch"}) {
      out << "  shmifenabled_" << name << ": 0\n";
    }
    out.close();
    std::string program = "vornsup", c = "-c", path = config.string();
    char* argv[] = {program.data(), c.data(), path.data(), nullptr};
    if (!app.Init(3, argv, mgr)) return;
    app.GetReplier()->RegisterService("StdCmds", std::make_shared<sek::StdCmdsImpl>(app.GetSMAdapter()));
    app.GetReplier()->RegisterService("VornCmds", std::make_shared<vorn::app::VornCmdsImpl>(app.GetSMAdapter()));
    dc.ConfigureSwitches();
    dc.ConnectToGZO();
    loop = std::thread([this] { app.Run(); });
    juv::wyv::loadWyvForUri(endpoint, {});
    stdif::StdCmdsSync std(endpoint + "StdCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(20s)});
    ready = std.Init() == "OK" && std.Enable() == "OK";
  }
  ~Supervisor() {
    if (loop.joinable()) {
      stdif::StdCmdsSync(endpoint + "StdCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(20s)}).Disable();
      app.StopEventLoop();
      loop.join();
    }
  }

  vorn::testing::TempDir dir;
  std::string endpoint;
  vorn::app::DataContext dc;
  sek::Application app{"vornsup", dc};
  vorn::app::ActionMgr mgr{dc};
  std::thread loop;
  bool ready = false;
};

void BM_SwitchWriteDataContext(benchmark::State& state) {
  Rig rig;
  {
    Supervisor sup(rig.prefix);
    if (!sup.ready) return state.SkipWithError("the supervisor did not come up");
    std::vector<double> us;
    std::uint32_t n = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      vorn::app::SwitchValues values{n++ % 2, 0, 1, 0, 0};
      try {
        sup.dc.SetShmSwitchValue("b", 3, values, 5000);
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Report(state, us);
  }
}
BENCHMARK(BM_SwitchWriteDataContext)->Iterations(5000)->UseRealTime();

void BM_SetSwitchBlockThroughSupervisor(benchmark::State& state) {
  Rig rig;
  {
    Supervisor sup(rig.prefix);
    if (!sup.ready) return state.SkipWithError("the supervisor did not come up");
    vornif::VornCmdsSync vorn(sup.endpoint + "VornCmds", {std::make_shared<juv::wyv::rr::qos::ReplyTime>(10s)});
    auto args = vornif::BlockArgs::Create();
    args->setName("b");
    std::vector<double> us;
    std::uint32_t n = 0;
    for (auto _ : state) {
      args->setValues({n++ % 2, 0, 1});
      const auto t0 = Clock::now();
      if (vorn.SetSwitchBlock(args) != "OK") {
        state.SkipWithError("SetSwitchBlock was not answered OK");
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    Report(state, us);
  }
}
BENCHMARK(BM_SetSwitchBlockThroughSupervisor)->Iterations(2000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
