// The AO tasks cycle at the sizes the system runs at: from the moment a field-stabilization
// tip/tilt is written into its trigger slot (TEL_DRIVEN) to the moment the M4 command is written
// into the M4 output slot, for m = 100, 500, 1000 and 4866 managed modes (the modes-to-positions
// matrix 5352 x m, delta scaling with a velocity limit that acts, so the scaled path runs).
//
// The AO tasks thread runs as configured for the loop: busy-waiting, OpenBLAS on one thread. A
// second thread plays the M4 output and M4: it takes each command from the M4 output slot, notes
// the slot's write time and answers at once through the M4 input slot with the same values, so the
// next cycle starts from the command just applied. The next trigger is written once the cycle has
// ended (answer processed, slots published).
//
// Baseline, in the same run, interleaved cycle by cycle on the triggering thread: the two bare
// single-precision matrix-vector products of 5352 x m that saturation management cannot avoid
// (positions of the step and of the previous setpoint), on a matrix of the same size.
// Printed per m: cycle p50/p99/max, bare p50/p99, the ratios (goal: cycle <= 1.2 x the bare pair),
// the p99 of the whole cycle (trigger to the cycle's end: command, M4's answer through the slots,
// publication, and the positions of the applied setpoint for the next command), whether both p99
// fit a 1 ms grid (a command every millisecond, each ready within it), and operator new calls per
// cycle (must be 0).
// Usage: bench_ao_tasks_cycle [--quick] [--benchmark_out=FILE]   (--quick: a tenth of the cycles;
// FILE: the rows as JSON, jsonOut.hpp)
#include "allocationCounter.hpp"
#include "jsonOut.hpp"
#include "percentiles.hpp"
#include "shortRun.hpp"

#include "configng/configDocument.hpp"
#include "sek/config.hpp"
#include "vorn/common/fits.hpp"
#include "vorn/common/math/linearAlgebra.hpp"
#include "vorn/testing/testSupport.hpp"
#include "zarnlib/aoTasks.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include <benchmark/benchmark.h>
#include <boost/endian/conversion.hpp>
#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using vorn::bench::g_allocations;
using vorn::bench::Of;
using vorn::bench::Percentiles;
using hirlo::Hirlo;
using namespace std::chrono_literals;
namespace zarn = vorn::zarn;
using vorn::defs::M4_CMD_SIZE;

namespace {

std::vector<float> Random(std::size_t n, std::uint32_t seed, float scale) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-scale, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

double Us(Hirlo::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Plays the M4 output and M4: takes each command, keeps the slot's write time, answers with it.
class Mirror {
 public:
  explicit Mirror(std::size_t cycles) : m_written(cycles + 1) {
    auto& registry = zarn::DataSyncManager::GetInstance();
    m_out = registry.GetOrRegisterDataSync<zarn::M4OutputDataSync>(zarn::M4OutputDataSync::InstanceTag::kDefault, true);
    m_in = registry.GetOrRegisterDataSync<zarn::M4InputDataSync>(zarn::M4InputDataSync::InstanceTag::kDefault, true);
    m_thread = std::thread([this] { Run(); });
  }
  ~Mirror() {
    m_running.store(0);
    m_thread.join();
  }
  Hirlo::time_point Written(std::uint32_t id) const { return m_written[id]; }
  std::uint32_t Last() const { return m_last.load(std::memory_order_acquire); }

 private:
  void Run() {
    while (m_out->GetSynchronizer()->Wait(m_running)) {
      std::uint32_t id = 0;
      const bool taken = m_out->TakeDataInPlace([&](const zarn::M4SetpointData& r, std::uint32_t sampleId,
                                                    const Hirlo::time_point& written) {
        id = sampleId;
        if (id < m_written.size()) m_written[id] = written;
        for (std::size_t i = 0; i < M4_CMD_SIZE; ++i) {
          m_answer.values_be[i] = boost::endian::native_to_big(std::bit_cast<std::uint32_t>(r.setpoint[i]));
        }
      });
      if (!taken) continue;
      m_answer.applied_time = Hirlo::now();
      m_in->SetData(m_answer, id, Hirlo::now());
      m_last.store(id, std::memory_order_release);
    }
  }

  std::shared_ptr<zarn::M4OutputDataSync> m_out;
  std::shared_ptr<zarn::M4InputDataSync> m_in;
  std::vector<Hirlo::time_point> m_written;
  vorn::defs::M4SetpointApplied::Payload m_answer{};
  std::atomic<std::uint32_t> m_last{0};
  vorn::common::RunFlag m_running{1};
  std::thread m_thread;
};

struct Row {
  std::uint32_t m;
  Percentiles cycle, whole, bare;
  double allocsPerCycle;
  std::size_t measured;
};

Row Measure(std::uint32_t m, std::size_t cycles, const vorn::testing::TempDir& dir) {
  const std::size_t kWarmUp = std::min<std::size_t>(20, cycles / 10);
  const std::string path = (dir.Path() / fmt::format("m2p_{}.fits", m)).string();
  {
    const auto p = Random(M4_CMD_SIZE * m, m, 1.0f / static_cast<float>(m));
    auto h = vorn::common::Fits::FitsFileWrite(path, true);
    vorn::common::Fits::WriteImgPriv(h, p.data(), p.size(), FLOAT_IMG, TFLOAT, {m, M4_CMD_SIZE});
  }
  zarn::DataSyncManager::CreateInstance();
  const auto yaml = fmt::format(
      "cfg:\n  busy: true\n  m4_send_delay: 0 us\n  m4_response_timeout: 1000 ms\n  hesp_highest_mode: 10\n"
      "  delta_scaling: true\n  managed_modes: {}\n  m2p_path: {}\n  threshold_velocity: 0.001\n"
      "  threshold_gap: 1.0e30\n",
      m, path);
  zarn::AoTasks aoTasks(juv::configng::PykConfigDocument::FromText(yaml).Instances()["cfg"]);
  std::filesystem::remove(path);
  auto& registry = zarn::DataSyncManager::GetInstance();
  const auto fs = registry.GetOrRegisterDataSync<zarn::AoTasksFsDataSync>(zarn::AoTasksFsDataSync::InstanceTag::kDefault, true);
  const auto hesp = registry.GetOrRegisterDataSync<zarn::AoTasksHespDataSync>(zarn::AoTasksHespDataSync::InstanceTag::kDefault, true);
  {
    zarn::HespM4SetpointData record;
    const auto values = Random(vorn::defs::kM4AppliedSize, 7, 1.0f);
    std::copy(values.begin(), values.end(), record.command.begin());
    hesp->SetData(record, 1, Hirlo::now());
  }
  Mirror mirror(cycles);

  // The bare pair on a matrix and vectors of the same sizes.
  const auto matrix = Random(M4_CMD_SIZE * m, 11, 1.0f);
  const auto x1 = Random(m, 12, 1.0f), x2 = Random(m, 13, 1.0f);
  std::vector<float> y1(M4_CMD_SIZE), y2(M4_CMD_SIZE);

  std::vector<Hirlo::time_point> triggered(cycles + 1);
  std::vector<double> bare, whole;
  bare.reserve(cycles);
  whole.reserve(cycles);
  auto started = aoTasks.Start();
  started.get();
  std::size_t allocs = 0;
  for (std::uint32_t id = 1; id <= cycles; ++id) {
    const std::size_t before = g_allocations.load();
    triggered[id] = Hirlo::now();
    fs->SetData(1e-3f * static_cast<float>(id % 17), -1e-3f * static_cast<float>(id % 13), id, triggered[id]);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (aoTasks.Cycles() < id && std::chrono::steady_clock::now() < deadline) {
    }
    const Hirlo::time_point ended = Hirlo::now();
    if (aoTasks.Cycles() < id) {
      std::fprintf(stderr, "m = %u: cycle %u did not end within 10 s\n", m, id);
      break;
    }
    if (id > kWarmUp) {
      allocs += g_allocations.load() - before;
      whole.push_back(Us(ended - triggered[id]));
    }

    const Hirlo::time_point b0 = Hirlo::now();
    vorn::common::math::cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0f, matrix, x1, 0.0f, y1);
    vorn::common::math::cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0f, matrix, x2, 0.0f, y2);
    benchmark::DoNotOptimize(y1.data());
    benchmark::DoNotOptimize(y2.data());
    const Hirlo::time_point b1 = Hirlo::now();
    if (id > kWarmUp) bare.push_back(Us(b1 - b0));
  }
  aoTasks.Stop();

  std::vector<double> cycle;
  for (std::uint32_t id = kWarmUp + 1; id <= cycles; ++id) {
    const auto w = mirror.Written(id);
    if (w != Hirlo::time_point{}) cycle.push_back(Us(w - triggered[id]));
  }
  const std::size_t measured = cycle.size();
  return {m, Of(std::move(cycle)), Of(std::move(whole)), Of(std::move(bare)), measured ? static_cast<double>(allocs) / measured : 0.0,
          measured};
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  for (int i = 1; i < argc; ++i) quick = quick || std::string(argv[i]) == "--quick";
  vorn::bench::JsonOut out(argc, argv);
  openblas_set_num_threads(1);
  zarn::RuntimeMonitor::CreateInstance(sek::Config("zarn", "ERROR"));
  zarn::VornTelescopeStateManager::GetInstance();
  const vorn::testing::TempDir dir;

  struct Size {
    std::uint32_t m;
    std::size_t cycles;
  };
  const Size sizes[] = {{100, 5000}, {500, 2000}, {1000, 1000}, {4866, 200}};
  std::printf("AO tasks cycle: FS trigger written -> M4 command written into the M4 output slot (us)\n");
  std::printf("bare: two cblas_sgemv of 5352 x m, same run, interleaved; goal: cycle <= 1.2 x bare\n\n");
  std::printf("%6s %8s %9s %9s %9s %9s %9s %9s %9s %10s %8s %10s\n", "m", "cycles", "p50", "p99", "max", "bare p50",
              "bare p99", "p50/bare", "p99/bare", "whole p99", "fits 1ms", "allocs/cyc");
  for (const auto& s : sizes) {
    if (vorn::bench::ShortRun() && s.m != sizes[0].m) continue;  // the short run: the smallest size
    const Row r = Measure(s.m, quick ? s.cycles / 10 : s.cycles, dir);
    std::printf("%6u %8zu %9.1f %9.1f %9.1f %9.1f %9.1f %9.2f %9.2f %10.1f %8s %10.2f\n", r.m, r.measured,
                r.cycle.p50, r.cycle.p99, r.cycle.max, r.bare.p50, r.bare.p99,
                r.bare.p50 > 0 ? r.cycle.p50 / r.bare.p50 : 0.0, r.bare.p99 > 0 ? r.cycle.p99 / r.bare.p99 : 0.0,
                r.whole.p99, r.cycle.p99 < 1000.0 && r.whole.p99 < 1000.0 ? "yes" : "no", r.allocsPerCycle);
    std::fflush(stdout);
    out.Add(fmt::format("cycle/m:{}", r.m), {{"p50_us", r.cycle.p50},
                                             {"p99_us", r.cycle.p99},
                                             {"max_us", r.cycle.max},
                                             {"whole_p99_us", r.whole.p99},
                                             {"cycles", static_cast<double>(r.measured)},
                                             {"allocs_per_cycle", r.allocsPerCycle}});
    out.Add(fmt::format("bare_two_sgemv/m:{}", r.m), {{"p50_us", r.bare.p50}, {"p99_us", r.bare.p99}, {"max_us", r.bare.max}});
  }
  return out.Write() ? 0 : 1;
}
