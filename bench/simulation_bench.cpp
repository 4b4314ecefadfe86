// The simulators at their fixed sizes (840 x 816 frame, 1089 regions of 24 x 24 pixels, 607 in use;
// 52 modes, 1214 slopes, 5352 actuators), each beside the bare pass that bounds it:
//   frame synthesis      vs a plain write pass over both frames
//   slope computation    vs a plain read pass over the pixels of the regions in use
//   control matrix       vs the bare 52 x 1214 dgemv
//   gap/velocity         vs the two bare 5352 x 52 dgemv
#include "simFixtures.hpp"
#include "vorn/hespctlsim/hespCtlSimulator.hpp"
#include "vorn/shssim/shsSimulator.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using vorn::hespctlsim::HespCtlSimulator;
using vorn::shssim::ShsSimulator;
using vorn::simulation::testing::SimResources;

// Resource files and simulators made once for the whole run.
struct World {
  // Members are constructed in declaration order, so the resources exist before the two simulators
  // are built and are destroyed after them.
  SimResources resources;
  ShsSimulator shs;
  HespCtlSimulator ctl;
  std::vector<double> dx = Wave(0.0), dy = Wave(1.0);

  // One value per region, within ±0.8 and the same in every run: element 0 is 0 at phase 0 and 0.8
  // * sin(1), about 0.67, at phase 1.
  static std::vector<double> Wave(double phase) {
    std::vector<double> d(vorn::simulation::testing::kRois);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = 0.8 * std::sin(0.7 * double(i) + phase);
    return d;
  }
};

// Built on the first call, which each case makes ahead of its timed loop, so construction is never
// measured. All cases share this one object: a frame or setpoint written by one is what the next
// finds.
World& TheWorld() {
  static World world;
  return world;
}

// Call it after the loop, when iterations() holds the full count; kIsRate then divides that by the
// measured time.
void FramesPerSecond(benchmark::State& state) {
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainFrameWrite(benchmark::State& state) {
  auto& sim = TheWorld().shs;
  for (auto _ : state) {
    double* frame = sim.m_frame.data();
    std::uint16_t* frame_u16 = sim.m_frame_u16.data();
    const double base = static_cast<double>(state.iterations() & 7);
    for (std::size_t k = 0; k < sim.m_frame.size(); ++k) {
      // The mask keeps v at or below 1023 + 7 = 1030, so the narrowing to 16 bits below loses
      // nothing.
      const double v = base + static_cast<double>(k & 1023);
      frame[k] = v;
      frame_u16[k] = static_cast<std::uint16_t>(v);
    }
    // Makes the compiler treat the stores as observed; without it they could be dropped or merged
    // across iterations.
    benchmark::ClobberMemory();
  }
  FramesPerSecond(state);
}
BENCHMARK(BM_PlainFrameWrite)->Unit(benchmark::kMillisecond);

void BM_ComputeFrame(benchmark::State& state) {
  auto& w = TheWorld();
  const double noise = static_cast<double>(state.range(0));
  for (auto _ : state) {
    w.shs.ComputeFrame(w.dx, w.dy, noise, std::nullopt);
    benchmark::ClobberMemory();
  }
  FramesPerSecond(state);
}
// Two cases, noise 0 and noise 100, so the cost that the noise argument adds shows as their
// difference.
BENCHMARK(BM_ComputeFrame)->ArgName("noise")->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_PlainRegionReadPass(benchmark::State& state) {
  auto& sim = TheWorld().shs;
  for (auto _ : state) {
    // 64 bits because 607 regions of 576 pixels are 349632 values of up to 65535, whose sum can
    // pass the 32-bit range.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < sim.m_rois.size(); ++i) {
      if (sim.m_is_used[i] == 0) continue;
      const auto& roi = sim.m_rois[i];
      for (std::size_t y = roi.y_min; y < roi.y_max; ++y) {
        // Rows lie end to end, 840 pixels each: row 2 starts at element 1680. The region's max
        // bounds are exclusive.
        const std::uint16_t* row = sim.m_frame_u16.data() + y * 840;
        for (std::size_t x = roi.x_min; x < roi.x_max; ++x) sum += row[x];
      }
    }
    // The sum has no other use, so without this the whole read pass could be removed.
    benchmark::DoNotOptimize(sum);
  }
  FramesPerSecond(state);
}
BENCHMARK(BM_PlainRegionReadPass)->Unit(benchmark::kMicrosecond);

void BM_ComputeSlopes(benchmark::State& state) {
  auto& w = TheWorld();
  // Untimed: gives the slopes a noise-free frame of their own, whichever case ran before.
  w.shs.ComputeFrame(w.dx, w.dy, 0.0, std::nullopt);
  vorn::image_processing::CentroidingCOG<std::uint16_t> cog(840, 816, 10.0);
  for (auto _ : state) {
    w.shs.ComputeSlopes(cog, 5.0, std::nullopt);
    benchmark::ClobberMemory();
  }
  FramesPerSecond(state);
}
BENCHMARK(BM_ComputeSlopes)->Unit(benchmark::kMicrosecond);

void BM_BareDgemv52x1214(benchmark::State& state) {
  auto& ctl = TheWorld().ctl;
  const std::vector<double> slopes(1214, 0.5);
  std::vector<double> modes(52);
  for (auto _ : state) {
    // Row-major, so the leading dimension is the 1214 columns and the matrix holds 52 * 1214 =
    // 63128 values. Beta 0 overwrites the output instead of adding to it.
    cblas_dgemv(CblasRowMajor, CblasNoTrans, 52, 1214, 1.0, ctl.m_cm.data(), 1214, slopes.data(), 1, 0.0,
                modes.data(), 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareDgemv52x1214)->Unit(benchmark::kMicrosecond);

void BM_ApplyControlMatrix(benchmark::State& state) {
  auto& ctl = TheWorld().ctl;
  // Same input as the bare product, so the difference in time is what the method does around it.
  const std::vector<double> slopes(1214, 0.5);
  for (auto _ : state) {
    ctl.ApplyControlMatrix(slopes);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ApplyControlMatrix)->Unit(benchmark::kMicrosecond);

std::vector<double> M2P() {
  std::vector<double> m2p(HespCtlSimulator::kM2PSize);
  // The bare case reads this as 5352 rows of 52, which takes 278304 elements.
  for (std::size_t i = 0; i < m2p.size(); ++i) m2p[i] = 1e-3 * std::sin(0.01 * double(i));
  return m2p;
}

void BM_BareTwoDgemv5352x52(benchmark::State& state) {
  const auto m2p = M2P();
  const std::vector<double> x(52, 1e-6);
  // Each product has its own output, so neither overwrites the other's result.
  std::vector<double> step(5352), pos(5352);
  for (auto _ : state) {
    cblas_dgemv(CblasRowMajor, CblasNoTrans, 5352, 52, 1.0, m2p.data(), 52, x.data(), 1, 0.0, step.data(), 1);
    cblas_dgemv(CblasRowMajor, CblasNoTrans, 5352, 52, 1.0, m2p.data(), 52, x.data(), 1, 0.0, pos.data(), 1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BareTwoDgemv5352x52)->Unit(benchmark::kMicrosecond);

void BM_GapVelocityManagement(benchmark::State& state) {
  auto& ctl = TheWorld().ctl;
  const auto m2p = M2P();
  // Modes 0 and 1 keep the values they had; the rest run from 2e-6 to 5.1e-5.
  for (std::size_t k = 2; k < 52; ++k) ctl.m_setpoint[k] = 1e-6 * double(k);
  const std::vector<double> applied(5352, 1e-7);
  for (auto _ : state) {
    ctl.GapVelocityManagement(applied, m2p);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GapVelocityManagement)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
