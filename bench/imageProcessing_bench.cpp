// Cost of the image-processing blocks on one core, at the wavefront sensor's sizes: a 960 x 816
// scrambled raw frame, descrambled and calibrated into 840 x 816 floats, centroided in up to 1089
// regions of interest.
//
// Bounds measured in the same run: a plain read pass over the raw frame and over the calibrated
// frame (the memory bound of anything that touches every pixel once).
//
// Counters: "allocs" is the number of operator new calls per iteration (the per-frame path must not
// allocate), "regions/s" the regions processed per second.
#include "vorn/common/fits.hpp"
#include "vorn/image_processing/badPixelCorrection.hpp"
#include "vorn/image_processing/centroiding.hpp"
#include "vorn/image_processing/descrambler.hpp"
#include "vorn/image_processing/noiseRemoval.hpp"
#include "vorn/image_processing/regionSweep.hpp"
#include "vorn/image_processing/simd.hpp"

#include "allocationCounter.hpp"
#include "readPass.hpp"

#include <benchmark/benchmark.h>

#include <limits>
#include <emmintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using vorn::bench::g_allocations;

namespace {

using namespace vorn::image_processing;
using vorn::defs::AlignedFrame;
namespace fs = std::filesystem;

constexpr std::size_t kColumns = kPekoOutColumns;
constexpr std::size_t kRows = kPekoOutRows;
constexpr std::size_t kRawLength = kPekoInColumns * kPekoInRows;

// Everything a frame needs, built once: a descrambling table (written to a FITS file in a temporary
// directory, as the noise removal reads it), calibration frames, a raw frame and the 33 x 33 grid
// of 24 x 24 regions. The table takes each output row from the same raw row, 840 of its 960 values
// in shuffled order: scrambled read-out order within a row, rows in order, as a sensor's read-out
// channels deliver them.
struct Setup {
  fs::path dir = fs::temp_directory_path() / ("vorn_bench_ip_" + std::to_string(::getpid()));
  std::string table_path = (dir / "descrambling.fits").string();
  AlignedFrame<std::uint16_t> raw = AlignedFrame<std::uint16_t>(kRawLength);
  AlignedFrame<float> bias = AlignedFrame<float>(kColumns * kRows);
  AlignedFrame<float> flat = AlignedFrame<float>(kColumns * kRows);
  std::unique_ptr<PekoNoiseRemoval> noise;
  std::vector<Roi> grid;
  std::vector<std::uint32_t> table;  // the descrambling table written to table_path

  Setup() {
    fs::create_directories(dir);
    std::mt19937 rng(1);
    std::vector<std::uint32_t> all;
    all.reserve(kColumns * kRows);
    std::vector<std::uint32_t> row(kPekoInColumns);
    for (std::size_t y = 0; y < kRows; ++y) {
      std::iota(row.begin(), row.end(), static_cast<std::uint32_t>(y * kPekoInColumns));
      std::shuffle(row.begin(), row.end(), rng);
      all.insert(all.end(), row.begin(), row.begin() + kColumns);
    }
    {
      auto h = vorn::common::Fits::FitsFileWrite(table_path, true);
      vorn::common::Fits::WriteImgPriv(h, all.data(), kColumns * kRows, LONG_IMG, TUINT, {kColumns * kRows});
    }
    table = all;
    std::uniform_int_distribution<int> counts(900, 5000);
    for (auto& v : raw) v = static_cast<std::uint16_t>(counts(rng));
    std::uniform_real_distribution<float> b(95.0f, 105.0f), f(0.9f, 1.1f);
    for (auto& v : bias) v = b(rng);
    for (auto& v : flat) v = f(rng);
    noise = std::make_unique<PekoNoiseRemoval>(bias, flat, table_path);
    noise->RemoveNoise(raw, std::nullopt, std::nullopt);  // a calibrated frame for the centroiding-only runs
    for (std::uint16_t j = 0; j < 33; ++j) {
      for (std::uint16_t i = 0; i < 33; ++i) {
        const auto x = static_cast<std::uint16_t>(8 + 25 * i), y = static_cast<std::uint16_t>(12 + 24 * j);
        grid.emplace_back(x, x + 24, y, y + 24, kColumns, kRows, x + 12.0, y + 12.0);
      }
    }
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& Data() {
  static Setup setup;
  return setup;
}

// A region of w x h pixels near the frame's centre.
Roi CentreRegion(std::uint16_t w, std::uint16_t h) {
  const std::uint16_t x = 400, y = 398;
  return Roi(x, x + w, y, y + h, kColumns, kRows, x + w / 2.0, y + h / 2.0);
}

enum Algorithm { kCog, kTsh, kNbr };
const char* const kNames[] = {"cog", "tsh", "nbr"};

std::unique_ptr<Centroiding<float>> Make(Algorithm a) {
  switch (a) {
    case kCog:
      return std::make_unique<CentroidingCOG<float>>(kColumns, kRows, 10.0);
    case kTsh:
      return std::make_unique<CentroidingTSH<float>>(kColumns, kRows, 10.0, 3000.0f);
    case kNbr:
      break;
  }
  return std::make_unique<CentroidingNBR<float>>(kColumns, kRows, 10.0, 10, true);
}

void ReportAllocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

// --- Bounds --------------------------------------------------------------------------------------

// The read passes add up every value with independent vector accumulators, so that they run at
// the speed of the loads and nothing else.
void BM_ReadPass_Raw(benchmark::State& state) {
  const auto& raw = Data().raw;
  for (auto _ : state) vorn::bench::ReadPass(raw.data(), raw.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size() * sizeof(std::uint16_t)));
}
BENCHMARK(BM_ReadPass_Raw)->Name("ReadPass/raw_960x816_u16");

void BM_ReadPass_Calibrated(benchmark::State& state) {
  const auto& frame = Data().noise->GetFrame();
  for (auto _ : state) {
    __m128 a0 = _mm_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    const float* p = frame.data();
    for (std::size_t i = 0; i < frame.size(); i += 16) {
      a0 = _mm_add_ps(a0, _mm_load_ps(p + i));
      a1 = _mm_add_ps(a1, _mm_load_ps(p + i + 4));
      a2 = _mm_add_ps(a2, _mm_load_ps(p + i + 8));
      a3 = _mm_add_ps(a3, _mm_load_ps(p + i + 12));
    }
    benchmark::DoNotOptimize(a0);
    benchmark::DoNotOptimize(a1);
    benchmark::DoNotOptimize(a2);
    benchmark::DoNotOptimize(a3);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size() * sizeof(float)));
}
BENCHMARK(BM_ReadPass_Calibrated)->Name("ReadPass/calibrated_840x816_f32");

// --- Whole-frame steps -----------------------------------------------------------------------------

void BM_Descramble(benchmark::State& state) {
  auto& d = Data();
  PekoDescrambler<std::uint16_t, std::uint16_t> descrambler(d.table_path);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    descrambler.Descramble(d.raw, std::nullopt);
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.raw.size() * sizeof(std::uint16_t)));
}
BENCHMARK(BM_Descramble)->Name("Descramble/peko_whole_frame");

// Argument: calibration pixels whose master bias is not finite, one in every fifth reference row
// of the left reference columns (such pixels are looked up while block biases are measured).
void BM_RemoveNoiseWholeFrame(benchmark::State& state) {
  auto& d = Data();
  auto bias = d.bias;
  for (std::int64_t k = 0; k < state.range(0); ++k) {
    bias[static_cast<std::size_t>(k * 5 % kPekoOutRows) * kPekoOutColumns + static_cast<std::size_t>(k % 20)] =
        std::numeric_limits<float>::quiet_NaN();
  }
  PekoNoiseRemoval noise(bias, d.flat, d.table_path);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    noise.InvalidateCache();
    noise.RemoveNoise(d.raw, std::nullopt, std::nullopt);
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.raw.size() * sizeof(std::uint16_t)));
}
BENCHMARK(BM_RemoveNoiseWholeFrame)->Name("RemoveNoise/peko_whole_frame")->ArgName("bad_bias")->Arg(0)->Arg(100);

// The dynamic biases of a frame's 204 blocks of 4 rows (160 reference pixels each), measured
// afresh every frame, beside a bare pass that adds the same reference pixels' raw values through
// the descrambling table.
void BM_BlockBiases(benchmark::State& state) {
  auto& d = Data();
  PekoNoiseRemoval noise(d.bias, d.flat, d.table_path);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    noise.InvalidateCache();
    double sum = 0.0;
    for (std::size_t b = 0; b < PekoNoiseRemoval::kBlocks; ++b) sum += noise.ComputeDynamicBias(d.raw, b);
    benchmark::DoNotOptimize(sum);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_BlockBiases)->Name("RemoveNoise/peko_block_biases_204");

void BM_BlockBiasesBare(benchmark::State& state) {
  auto& d = Data();
  std::vector<std::uint32_t> at;  // raw positions of the reference pixels, block by block
  for (std::size_t y = 0; y < kRows; ++y) {
    for (const std::size_t first : {std::size_t{0}, std::size_t{820}}) {
      for (std::size_t c = first; c < first + 20; ++c) at.push_back(d.table[y * kColumns + c]);
    }
  }
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const std::uint32_t k : at) sum += d.raw[k];
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BlockBiasesBare)->Name("ReadPass/peko_reference_pixels_32640");

// --- Per region ------------------------------------------------------------------------------------

void BM_CentroidRegion(benchmark::State& state) {
  auto& d = Data();
  const auto algorithm = Make(static_cast<Algorithm>(state.range(0)));
  const Roi roi = CentreRegion(static_cast<std::uint16_t>(state.range(1)), static_cast<std::uint16_t>(state.range(2)));
  const auto& frame = d.noise->GetFrame();
  algorithm->Compute(frame, roi);  // NBR sizes its work list once
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    algorithm->Compute(frame, roi);
    benchmark::DoNotOptimize(algorithm->slope);
  }
  ReportAllocations(state, before);
  state.SetLabel(kNames[state.range(0)]);
  state.counters["regions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CentroidRegion)
    ->Name("Centroid/region")
    ->ArgNames({"alg", "w", "h"})
    ->Args({kCog, 24, 24})
    ->Args({kTsh, 24, 24})
    ->Args({kNbr, 24, 24})
    ->Args({kCog, 40, 20})
    ->Args({kTsh, 40, 20})
    ->Args({kNbr, 40, 20});

// Noise removal of the region (block biases cached, as for every region but the first of a block
// row) followed by its centroid: what one slope subtask spends per region.
void BM_RemoveNoiseAndCentroidRegion(benchmark::State& state) {
  auto& d = Data();
  PekoNoiseRemoval noise(d.bias, d.flat, d.table_path);
  const auto algorithm = Make(static_cast<Algorithm>(state.range(0)));
  const Roi roi = CentreRegion(static_cast<std::uint16_t>(state.range(1)), static_cast<std::uint16_t>(state.range(2)));
  noise.RemoveNoise(d.raw, std::nullopt, roi);
  algorithm->Compute(noise.GetFrame(), roi);
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    noise.RemoveNoise(d.raw, std::nullopt, roi);
    algorithm->Compute(noise.GetFrame(), roi);
    benchmark::DoNotOptimize(algorithm->slope);
  }
  ReportAllocations(state, before);
  state.SetLabel(kNames[state.range(0)]);
  state.counters["regions/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RemoveNoiseAndCentroidRegion)
    ->Name("RemoveNoiseAndCentroid/region")
    ->ArgNames({"alg", "w", "h"})
    ->Args({kCog, 24, 24})
    ->Args({kTsh, 24, 24})
    ->Args({kNbr, 24, 24})
    ->Args({kCog, 40, 20})
    ->Args({kTsh, 40, 20})
    ->Args({kNbr, 40, 20});

// --- Per frame: 1089 regions of 24 x 24 --------------------------------------------------------------

// One frame as a camera input processes it on one worker: start a new frame, then for every region
// noise removal (enlarged by one pixel when bad pixels are corrected), bad-pixel correction and
// centroid.
void BM_FullFrame(benchmark::State& state) {
  auto& d = Data();
  PekoNoiseRemoval noise(d.bias, d.flat, d.table_path);
  const auto algorithm = Make(static_cast<Algorithm>(state.range(0)));
  std::unique_ptr<bad_pixel_correction_block> bad_pixels;
  if (state.range(1) > 0) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
    std::mt19937 rng(2);
    std::uniform_int_distribution<std::uint32_t> x(1, kColumns - 2), y(1, kRows - 2);
    for (std::int64_t i = 0; i < state.range(1); ++i) list.emplace_back(x(rng), y(rng));
    bad_pixels = std::make_unique<bad_pixel_correction_block>(kColumns, kRows, std::move(list),
                                                              std::vector<float>{1, 1, 1, 1, 0, 1, 1, 1, 1});
  }
  std::vector<vorn::defs::Slope> slopes(d.grid.size());
  auto frame = [&] {
    noise.InvalidateCache();
    for (std::size_t r = 0; r < d.grid.size(); ++r) {
      const Roi& roi = d.grid[r];
      if (bad_pixels) {
        noise.RemoveNoise(d.raw, std::nullopt, roi.Enlarge(1));
        bad_pixels->work(noise.GetFrame(), roi);
      } else {
        noise.RemoveNoise(d.raw, std::nullopt, roi);
      }
      algorithm->Compute(noise.GetFrame(), roi);
      slopes[r] = algorithm->slope;
    }
  };
  frame();
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    frame();
    benchmark::DoNotOptimize(slopes.data());
  }
  ReportAllocations(state, before);
  state.SetLabel(std::string(kNames[state.range(0)]) + (bad_pixels ? " +bad pixels" : ""));
  state.counters["regions/s"] = benchmark::Counter(static_cast<double>(state.iterations() * d.grid.size()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullFrame)
    ->Name("FullFrame/1089_regions_24x24")
    ->ArgNames({"alg", "bad_pixels"})
    ->Args({kCog, 0})
    ->Args({kTsh, 0})
    ->Args({kNbr, 0})
    ->Args({kCog, 200})
    ->Unit(benchmark::kMicrosecond);

// The same frame as a slope subtask processes it now: the planned sweep cleans each needed row once
// and measures the regions band by band. Second argument: the SIMD level (0 portable, 1 AVX2,
// 2 AVX-512; a level the CPU lacks runs as the best it has).
void BM_FullFrameSweep(benchmark::State& state) {
  auto& d = Data();
  const SimdLevel active = ActiveSimdLevel();
  const SimdLevel level = SetSimdLevel(static_cast<SimdLevel>(state.range(1)));
  PekoNoiseRemoval noise(d.bias, d.flat, d.table_path);
  const auto algorithm = Make(static_cast<Algorithm>(state.range(0)));
  const RegionSweep sweep(d.grid, 0, d.grid.size(), nullptr);
  RegionSweep run = sweep;
  std::vector<vorn::defs::Slope> slopes(d.grid.size());
  const auto frame = [&] {
    noise.InvalidateCache();
    run.Run(d.raw, std::nullopt, noise, nullptr, *algorithm, slopes);
  };
  frame();
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    frame();
    benchmark::DoNotOptimize(slopes.data());
  }
  ReportAllocations(state, before);
  SetSimdLevel(active);
  state.SetLabel(std::string(kNames[state.range(0)]) + ", " + to_string(level));
  state.counters["regions/s"] = benchmark::Counter(static_cast<double>(state.iterations() * d.grid.size()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullFrameSweep)
    ->Name("FullFrameSweep/1089_regions_24x24")
    ->ArgNames({"alg", "simd"})
    ->Args({kCog, 0})
    ->Args({kCog, 1})
    ->Args({kCog, 2})
    ->Args({kTsh, 2})
    ->Args({kNbr, 2})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
