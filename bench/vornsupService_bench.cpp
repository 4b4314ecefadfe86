// The supervisor's steering of the network-interface service, each beside the bare operation that
// bounds it in the same run, with a vornsup child process that launches the built zarn (one imaging
// camera with its image processing, the bench's own shared-memory prefix and databases):
// - a centroiding command, SetCOpt through vornsup (VornCmds -> chart -> service client -> zarn)
//   beside the same SetCOpt sent to zarn directly (the hop it adds: one request/reply round trip
//   and the supervisor's event loop);
// - one life cycle, Enable then Disable through vornsup (launch, connection with zarn's Init and
//   Enable, stop with signal 15 and reap) beside the bare launch of the same zarn command line,
//   its Init and Enable sent directly, and its stop.
// Prints p50 and p99 in microseconds (milliseconds for the life cycle).
#include "vornsup/childProcess.hpp"

#include "imagingZarnConfig.hpp"

#include "stdif/stdCmds.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"
#include "vornif/vornCmds.hpp"
#include "wyv/rr/qos.hpp"
#include "wyv/wyv.hpp"
#include "zarnif/zarnCmds.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void Report(benchmark::State& state, std::vector<double>& values, const char* unit) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return;
  state.counters[fmt::format("p50_{}", unit)] = values[values.size() / 2];
  state.counters[fmt::format("p99_{}", unit)] = values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

juv::wyv::rr::qos::QosList ReplyTime(std::chrono::milliseconds time) {
  return {std::make_shared<juv::wyv::rr::qos::ReplyTime>(time)};
}

std::shared_ptr<vorntypes::CentOpt> Options(std::uint32_t option) {
  auto options = vorntypes::CentOpt::Create();
  options->setOption(option);
  options->setThreshold(0.5f);
  options->setNumBrightestPixels(12);
  return options;
}

// zarn's configuration and command line, and a vornsup child process that launches it.
class Setup {
 public:
  Setup()
      : prefix(vorn::testing::UniquePrefix()),
        zarnEndpoint(fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort())),
        endpoint(fmt::format("hmq.rr://127.0.0.1:{}/vornsup/", vorn::testing::FreeTcpPort())) {
    const auto config = dir.Path() / "zarn.yaml";
    std::ofstream(config) << vornsup_test::ImagingZarnConfig(zarnEndpoint, "  log_level: WARN\n");
    zarnParams = fmt::format("-s cfg/pesk_db={} -c", (dir.Path() / "zarn.db").string());
    zarnConfig = config.string();
    juv::wyv::loadWyvForUri(endpoint, {});
    juv::wyv::loadWyvForUri(zarnEndpoint, {});
  }
  ~Setup() {
    vorn::testing::RemoveShmUnder(prefix);
  }

  // vornsup with zarn as its start command, once it serves and has answered Init; empty on failure.
  std::unique_ptr<vorn::testing::Program> StartVornsup() {
    std::vector<std::string> args{"-c", VORNSUP_CONFIG_ROOT "/config/vornsup/config.yaml",
                                  "-s", "cfg/req_endpoint=" + endpoint,
                                  "-s", "cfg/log_level=WARN",
                                  "-s", "cfg/pesk_db=" + (dir.Path() / "pesk.db").string(),
                                  "-s", "cfg/ps_endpoint=",
                                  "-s", std::string("cfg/vorn_start_command=") + ZARN_PROGRAM,
                                  "-s", "cfg/vorn_start_params=" + zarnParams,
                                  "-s", "cfg/vorn_start_nwcfg=" + zarnConfig};
    for (const char* name : {"vorn_performance", "vorn_state", "wavefront", "m4_registration",
                             "tuning_tools_disturbance", "tuning_tools_recording", "zarn_telem", "fs_in_telem",
                             "fs_out_telem", "hesp_in_telem", "hesp_out_telem", "m1_offload", "telif",
                             "block_control", "tel_guiding", "ao_cmd_switch"}) {
      args.insert(args.end(), {"-s", std::string("cfg/shmifenabled_") + name + "=0"});
    }
    // The zarn it launches inherits the benchmark's shared-memory prefix.
    auto program = std::make_unique<vorn::testing::Program>(
        VORNSUP_PROGRAM, args, dir.Path(), "vornsup", std::vector<std::string>{vorn::testing::ZarnTestPrefixSetting(prefix)});
    const bool serving = vorn::testing::WaitFor(
        [&] {
          try {
            return !stdif::StdCmdsSync(endpoint + "StdCmds", ReplyTime(200ms)).GetStatus().empty();
          } catch (const std::exception&) {
            return false;
          }
        },
        10s) &&
        stdif::StdCmdsSync(endpoint + "StdCmds", ReplyTime(20s)).Init() == "OK";
    if (!serving) {
      std::fprintf(stderr, "vornsup did not serve within 10 s:\n%s%s", program->Out().c_str(), program->Err().c_str());
      program.reset();
    }
    return program;
  }
  void Stop(vorn::testing::Program& program) {
    stdif::StdCmdsSync(endpoint + "StdCmds", ReplyTime(20s)).Exit();
    program.Wait(20s);
  }

  vorn::testing::TempDir dir;
  std::string prefix, zarnEndpoint, endpoint, zarnParams, zarnConfig;
};

template <class Call>
void RoundTrips(benchmark::State& state, Call call) {
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (call() != "OK") {
      state.SkipWithError("a command was not answered OK");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us, "us");
}

void BM_SetCOptToZarn(benchmark::State& state) {
  Setup setup;
  auto program = setup.StartVornsup();
  if (!program) return state.SkipWithError("vornsup did not serve");
  stdif::StdCmdsSync std(setup.endpoint + "StdCmds", ReplyTime(20s));
  if (std.Enable() != "OK") return state.SkipWithError("Enable was not answered OK");
  zarnif::ZarnCmdsSync zarn(setup.zarnEndpoint + "ZarnCmds", ReplyTime(5s));
  std::uint32_t option = 0;
  RoundTrips(state, [&] { return zarn.SetCOpt(Options(1 + option++ % 3)); });
  setup.Stop(*program);
}
BENCHMARK(BM_SetCOptToZarn)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SetCOptThroughVornsup(benchmark::State& state) {
  Setup setup;
  auto program = setup.StartVornsup();
  if (!program) return state.SkipWithError("vornsup did not serve");
  stdif::StdCmdsSync std(setup.endpoint + "StdCmds", ReplyTime(20s));
  if (std.Enable() != "OK") return state.SkipWithError("Enable was not answered OK");
  vornif::VornCmdsSync vorn(setup.endpoint + "VornCmds", ReplyTime(5s));
  std::uint32_t option = 0;
  RoundTrips(state, [&] { return vorn.SetCOpt(Options(1 + option++ % 3)); });
  setup.Stop(*program);
}
BENCHMARK(BM_SetCOptThroughVornsup)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LifeCycleBare(benchmark::State& state) {
  Setup setup;
  const std::vector<std::string> args{"-s", "cfg/pesk_db=" + (setup.dir.Path() / "zarn.db").string(), "-c",
                                      setup.zarnConfig};
  // The launched zarn inherits the benchmark's environment, and so its shared-memory prefix.
  const std::string setting = vorn::testing::ZarnTestPrefixSetting(setup.prefix);
  const auto equals = setting.find('=');
  ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    vorn::app::ChildProcess zarn(ZARN_PROGRAM, args);
    zarn.Launch();
    // A request that reaches zarn's server before its services are registered is refused ("Unknown
    // service"): wait until it serves, as the supervisor's client does, and never leave the child
    // running on an error.
    bool online = vorn::testing::WaitFor(
        [&] {
          try {
            return !stdif::StdCmdsSync(setup.zarnEndpoint + "StdCmds", ReplyTime(200ms)).GetStatus().empty();
          } catch (const std::exception&) {
            return false;
          }
        },
        10s);
    try {
      stdif::StdCmdsSync std(setup.zarnEndpoint + "StdCmds", ReplyTime(20s));
      online = online && std.Init() == "OK" && std.Enable() == "OK";
      std.close();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zarn: %s\n", e.what());
      online = false;
    }
    zarn.Stop(5s);
    if (!online) {
      state.SkipWithError("zarn did not come online");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  ::unsetenv(setting.substr(0, equals).c_str());
  Report(state, ms, "ms");
}
BENCHMARK(BM_LifeCycleBare)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LifeCycleThroughVornsup(benchmark::State& state) {
  Setup setup;
  auto program = setup.StartVornsup();
  if (!program) return state.SkipWithError("vornsup did not serve");
  stdif::StdCmdsSync std(setup.endpoint + "StdCmds", ReplyTime(30s));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (std.Enable() != "OK" || std.Disable() != "OK") {
      state.SkipWithError("Enable or Disable was not answered OK");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Report(state, ms, "ms");
  setup.Stop(*program);
}
BENCHMARK(BM_LifeCycleThroughVornsup)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("CFGPATH", VORNSUP_CONFIG_ROOT ":" VORN_SOURCE_ROOT ":" VORN_EXAMPLE_DATA_DIR, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
