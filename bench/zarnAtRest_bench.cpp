// What the service costs at rest: the built zarn on the example configuration (config/zarn/config.yaml,
// its UDP ports moved to free ones, a request port and a shared-memory prefix of its own), after Init
// and Enable, every peer absent (no camera, mirror, instrument or controller), sampled for N s after
// 3 s of settling:
//   rss_mb, locked_mb   VmRSS and VmLck of the process (MB of 10^6 bytes)
//   threads             its threads
//   cpu_pct             CPU time of all its threads per second, in percent of one core
//   wakeups_per_s       voluntary context switches of all its threads per second (each is a sleep
//                       that ended: a wait slice, a time-out, a timer)
// and each thread's share, printed; then the same with "spin_margin: 0 us" in every unit (no unit
// spins before its instants: the price of the spin). Beside them, "units' heap": the heap the
// example's units hold
// (frame buffers, calibration frames, descrambling tables, matrices), measured in this process as
// the allocator's bytes in use before and after LibMain::SetupThreads of the same configuration.
//
// Usage: bench_zarn_at_rest [--seconds N] [--benchmark_out=FILE]   (other arguments are ignored;
// FILE: the rows as JSON, jsonOut.hpp)
#include "jsonOut.hpp"
#include "shortRun.hpp"
#include "threadStats.hpp"
#include "libraryPeers.hpp"

#include "shmif/shmIf.hpp"
#include "stdif/stdCmds.hpp"
#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/rr/qos.hpp"
#include "wyv/wyv.hpp"
#include "zarnlib/libMain.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bytes the heap allocator has handed out and not got back (all arenas, mapped chunks included).
double HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// Sets (or, with an empty text, removes) "spin_margin" in every map of the tree that has "busy".
void SetSpinMargin(YAML::Node node, const std::string& margin) {
  if (node.IsMap()) {
    if (node["busy"]) {
      if (margin.empty()) {
        node.remove("spin_margin");
      } else {
        node["spin_margin"] = margin;
      }
    }
    for (auto entry : node) SetSpinMargin(entry.second, margin);
  } else if (node.IsSequence()) {
    for (auto element : node) SetSpinMargin(element, margin);
  }
}

struct AtRest {
  double rssMb = 0, lockedMb = 0, threads = 0, cpuPct = 0, wakeups = 0;
};

vorn::bench::JsonOut::Figures Row(const AtRest& r) {
  return {{"rss_mb", r.rssMb}, {"locked_mb", r.lockedMb}, {"threads", r.threads}, {"cpu_pct", r.cpuPct},
          {"wakeups_per_s", r.wakeups}};
}

// Runs zarn on the configuration, Init and Enable, samples it and makes it Exit; prints the figures
// and each thread's share. Empty when it did not come up or did not end cleanly.
std::optional<AtRest> Sample(const std::string& configText, int seconds) {
  vorn::testing::TempDir dir;
  const std::string prefix = vorn::testing::UniquePrefix();
  const std::string endpoint = fmt::format("hmq.rr://127.0.0.1:{}/", vorn::testing::FreeTcpPort());
  const auto configPath = dir.Path() / "config.yaml";
  std::ofstream(configPath) << configText;
  vorn::testing::Program zarn(ZARN_PROGRAM,
                              {"-c", configPath.string(), "-s", "cfg/req_endpoint=" + endpoint, "-s",
                               "cfg/pesk_db=" + (dir.Path() / "pesk.db").string(), "-s", "cfg/log_level=WARN"},
                              dir.Path(), "zarn", {vorn::testing::ZarnTestPrefixSetting(prefix)});
  juv::wyv::loadWyvForUri(endpoint, {});
  const juv::wyv::rr::qos::QosList qos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::milliseconds(5000))};
  const juv::wyv::rr::qos::QosList probeQos{std::make_shared<juv::wyv::rr::qos::ReplyTime>(std::chrono::milliseconds(200))};
  const bool serving = vorn::testing::WaitFor(
      [&] {
        try {
          stdif::StdCmdsSync(endpoint + "StdCmds", probeQos).GetStatus();
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      20s);
  stdif::StdCmdsSync std(endpoint + "StdCmds", qos);
  if (!serving || std.Init() != "OK" || std.Enable() != "OK") {
    std::fprintf(stderr, "zarn did not come up Enabled:\n%s%s\n", zarn.Out().c_str(), zarn.Err().c_str());
    zarn.Kill(SIGTERM);
    zarn.Wait();
    vorn::testing::RemoveShmUnder(prefix);
    return std::nullopt;
  }
  std::this_thread::sleep_for(3s);  // the units settle

  const pid_t pid = zarn.Pid();
  const auto before = vorn::bench::Threads(pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto after = vorn::bench::Threads(pid);
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string status = fmt::format("/proc/{}/status", pid);
  AtRest r;
  r.rssMb = vorn::bench::StatusField(status, "VmRSS") * 1024 / 1e6;
  r.lockedMb = vorn::bench::StatusField(status, "VmLck") * 1024 / 1e6;
  r.threads = static_cast<double>(after.size());

  struct Share {
    std::string name;
    pid_t tid;
    double cpuPct, sleepsPerS, preemptionsPerS;
  };
  std::vector<Share> shares;
  for (const auto& [tid, a] : after) {
    const auto b = before.find(tid);
    if (b == before.end()) continue;
    Share s{a.name, tid, (a.cpuNs - b->second.cpuNs) / wall / 1e7, (a.wakeUps - b->second.wakeUps) / wall,
            (a.preemptions - b->second.preemptions) / wall};
    r.cpuPct += s.cpuPct;
    r.wakeups += s.sleepsPerS;
    shares.push_back(s);
  }
  std::sort(shares.begin(), shares.end(), [](const Share& x, const Share& y) { return x.cpuPct > y.cpuPct; });
  std::printf("zarn at rest (example configuration%s, Enabled, peers absent), sampled %d s\n",
              configText.find("spin_margin") != std::string::npos ? ", no unit spinning" : "", seconds);
  std::printf("VmRSS %.1f MB, VmLck %.1f MB, %.0f threads, CPU %.1f %% of a core, %.0f wake-ups/s\n", r.rssMb, r.lockedMb,
              r.threads, r.cpuPct, r.wakeups);
  std::printf("%-18s %8s %8s %12s %12s\n", "thread", "tid", "cpu %", "wake-ups/s", "preempted/s");
  for (const auto& s : shares) {
    std::printf("%-18s %8d %8.2f %12.1f %12.1f\n", s.name.c_str(), static_cast<int>(s.tid), s.cpuPct, s.sleepsPerS,
                s.preemptionsPerS);
  }

  const std::string exit = std.Exit();
  const int code = zarn.Wait(20s);
  vorn::testing::RemoveShmUnder(prefix);
  if (exit != "OK" || code != 0) {
    std::fprintf(stderr, "zarn did not end cleanly (Exit: %s, exit code %d):\n%s%s\n", exit.c_str(), code,
                 zarn.Out().c_str(), zarn.Err().c_str());
    return std::nullopt;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  vorn::bench::JsonOut out(argc, argv);
  ::setenv("VORN_LOG_LEVEL", "WARN", 0);
  librarytest::ExampleConfig example;
  ::setenv("CFGPATH", VORN_SOURCE_ROOT ":" VORN_EXAMPLE_DATA_DIR, 1);  // the child's; ExampleData sets its own

  // The units' heap, in this process.
  double unitsHeapMb = 0;
  {
    librarytest::ExampleData data;
    const std::string prefix = vorn::testing::UniquePrefix();
    {
      vorn::zarn::LibMain lib(prefix);
      const auto config = example.Make();
      const double before = HeapInUse();
      lib.SetupThreads(*config);
      unitsHeapMb = (HeapInUse() - before) / 1e6;
    }
    vorn::common::shmif::ShmIf::RemoveQueues(prefix);
    vorn::testing::RemoveShmUnder(prefix);
  }

  // The service as configured, then with no unit spinning before its instants (in the short run, only
  // the latter: it starts the service as the former does, and leaves the CPUs to the others).
  decltype(Sample(example.Text(), seconds)) spinning;
  if (!vorn::bench::ShortRun()) {
    SetSpinMargin(example.Cfg(), "");
    spinning = Sample(example.Text(), seconds);
    if (!spinning) return 1;
  }
  SetSpinMargin(example.Cfg(), "0 us");
  const auto sleeping = Sample(example.Text(), seconds);
  if (!sleeping) return 1;
  std::printf("units' heap (the buffers, matrices and tables of the configuration): %.1f MB\n", unitsHeapMb);
  if (spinning) out.Add("zarn at rest", Row(*spinning));
  out.Add("zarn at rest, no spin", Row(*sleeping));
  out.Add("units' heap", {{"heap_mb", unitsHeapMb}});
  return out.Write() ? 0 : 1;
}
