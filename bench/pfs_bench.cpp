// One step of the pointing and field-stabilization model beside the two observed-place computations
// it makes (the bulk of its cost), in the same run.
#include "vorn/pfs/pfsMs.hpp"

#include <benchmark/benchmark.h>
#include <erfa.h>

namespace {

void BM_BareTwoObservedPlaces(benchmark::State& state) {
  const vorn::pfs::PfsMs ms;
  double aob, zob, hob, dob, rob, eo;
  double utc2 = ms.m_utc2;
  for (auto _ : state) {
    for (const auto* p : {&ms.m_target, static_cast<const vorn::pfs::PfsPointing*>(&ms.m_gp1)}) {
      eraAtco13(p->m_rc, p->m_dc, p->m_pr, p->m_pd, p->m_px, p->m_rv, ms.m_utc1, utc2, ms.m_dut1, ms.m_elong,
                ms.m_phi, ms.m_hm, p->m_xp, p->m_yp, ms.m_phpa, ms.m_tc, ms.m_rh, p->m_wl, &aob, &zob, &hob, &dob,
                &rob, &eo);
      benchmark::DoNotOptimize(rob);
    }
    utc2 += 0.001 / 86400.0;
  }
}
BENCHMARK(BM_BareTwoObservedPlaces)->Unit(benchmark::kMicrosecond);

void BM_UpdatePfs(benchmark::State& state) {
  vorn::pfs::PfsMs ms;
  ms.SetGPDynamics(1, {1.0, -0.5}, {0.5});
  const std::array<double, 3> dra{1e-6, 0, 0}, ddec{-1e-6, 0, 0};
  for (auto _ : state) {
    ms.UpdatePfs(dra, ddec, 0.001);
    benchmark::DoNotOptimize(ms.m_gp1.m_current_ra);
  }
}
BENCHMARK(BM_UpdatePfs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
