// The M4 command products: 5352 x 2 (tip/tilt to M4) and 5352 x 4866 (modes to positions).
#include "vorn/common/math/linearAlgebra.hpp"

#include <benchmark/benchmark.h>

#include <cblas.h>
#include <vector>

namespace {

void BM_Sgemv(benchmark::State& state) {
  const std::size_t rows = static_cast<std::size_t>(state.range(0));
  const std::size_t cols = static_cast<std::size_t>(state.range(1));
  // Keeps OpenBLAS on the calling thread, so the times are those of one core.
  openblas_set_num_threads(1);
  // Allocated once, outside the timed loop; at 5352 x 4866 the matrix alone takes about 104 MB.
  std::vector<float> A(rows * cols, 0.001f), x(cols, 1.0f), y(rows, 0.0f);
  for (auto _ : state) {
    vorn::common::math::cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0f, A, x, 0.0f, y);
    benchmark::DoNotOptimize(y.data());
  }
  // Counts the matrix only, not x or y: 5352 x 2 gives 42,816 bytes per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * A.size() * sizeof(float)));
}
BENCHMARK(BM_Sgemv)->Args({5352, 2})->Args({5352, 52})->Args({5352, 4866})->Unit(benchmark::kMicrosecond);

void BM_Saxpy(benchmark::State& state) {
  std::vector<float> x(5352, 1.0f), y(5352, 0.0f);
  for (auto _ : state) {
    vorn::common::math::cblas_AddVectors(0.5f, x, y);
    // Makes the result count as used, so the compiler cannot drop the work.
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_Saxpy);

}  // namespace

BENCHMARK_MAIN();
