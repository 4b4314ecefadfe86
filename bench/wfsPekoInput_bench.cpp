// The wavefront-sensor peko input at the sensor's real layout: 960 x 816 raw frames (206 packets,
// the descrambling table taking each image row from its raw row in shuffled order, a calibration of
// bias 95 to 105 and flat 0.9 to 1.1), 1089 regions of 24 x 24 pixels in a 33 x 33 grid with a spot
// in each, descrambled, calibrated, centroided on 1, 2, 4 and 8 pool workers, projected into 52
// modes and tip/tilt.
//
// Baselines measured in the same run, first: a plain read pass over the raw frame (16-bit adds in
// vector registers, nothing else): the memory bound of anything that looks at every raw pixel once;
// and the kernel floor (KernelFloor/1089_regions_24x24): the work the input cannot do without, alone,
// on one thread, with the frame, the table and the calibration in cache from the pass before: for
// every pixel of the 1089 regions the descrambling gather (the raw value through the table), the
// calibration in double precision ((value - bias) x 1/flat, stored as a float into a row, as the
// noise removal stores its frame) and the centroid sums (sum of v, v x, v y in double), in vector
// code of the SIMD level in use. No dynamic bias, bad pixels, slopes, projection, pool or hand-over.
//
// WfsRound/no_network: one round of the input's work with the frame already in its buffer (the
// input's own blocks, pool and split; the completion gathers the slopes, projects them and writes
// the hesp slot), timed from Run to the end of the completion task, rounds back to back.
// WfsPekoInput/loopback: the input itself on 127.0.0.1, frames sent at a fixed period (1 ms, or
// WFS_BENCH_PERIOD_US) by the benchmark thread on a CPU of its own (FrameSender below), timed from
// the moment a frame is complete (the input's receive returned it) to the moment its tip/tilt
// reaches the camera's resampler (the completion task's step 4; the hesp-slot write that follows
// is measured on its own by HespSlot/write).
// Counters:
//   p50_us, p99_us, max_us   per-frame times
//   late_rounds              frames that arrived while the previous round was still running
//   lost                     frames that never reached the resampler
//   allocs_per_frame         operator new calls per frame (the clock stand-in refreshes its state
//                            from a file now and then; nothing else may allocate)
//   readpass_us              median of the read pass measured before
//   x_readpass               p50 / read pass
//   floor_us, x_floor        median of the kernel floor measured before, p50 / floor (goal on
//                            no network, 1 worker: <= 1.15)
//   p99_over_p50             (goal on 4 workers: <= 1.5)
//   send_us, period_us       loopback: median time to send a frame, median time between the starts
//                            of two sends (the period the frames really came at)
//   refused_sends            loopback: frames whose send the socket refused
// The SIMD level in use is printed in the label. The machine's other load shows in every figure:
// run it on a quiet machine, with the workers placed on CPUs of their own (WFS_BENCH_CPUS), for
// figures that mean anything about the system.
//
// WFS_BENCH_CPUS="2,3,4,5,6,7,8,9" (optional) places the receive thread on the first CPU, the
// workers on the next ones and the loopback rows' sender on the one after the workers (left
// unplaced when the list has none left); WFS_BENCH_BUSY=0 makes them wait on condition variables
// instead of spinning (for machines with fewer free cores than threads).
#include "../zarn/zarnlib/test/cameraTestSupport.hpp"
#include "zarnlib/cameraInput/frameDump.hpp"
#include "zarnlib/cameraInput/wfsPekoInput.hpp"
#include "zarnlib/hespDataSync.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "vorn/common/math/linearAlgebra.hpp"
#include "vorn/common/numaThreadPool.hpp"
#include "vorn/image_processing/simd.hpp"

#include "allocationCounter.hpp"
#include "placement.hpp"
#include "readPass.hpp"
#include "shortRun.hpp"

#include <benchmark/benchmark.h>
#include <cblas.h>
#include <immintrin.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

using vorn::bench::g_allocations;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::defs::CentroidError;

constexpr std::uint32_t kFrames = 1000;

// The frame period: 1 ms unless WFS_BENCH_PERIOD_US says otherwise.
std::chrono::microseconds Period() {
  const char* v = std::getenv("WFS_BENCH_PERIOD_US");
  return std::chrono::microseconds(v ? std::stoi(v) : 1000);
}

// The calibration, data files and frames of the sensor, built once.
struct Setup {
  camtest::ResourceRoot root;
  std::vector<camtest::WfsRegion> grid = camtest::WfsGrid();
  std::vector<std::uint32_t> table;
  std::vector<std::uint16_t> raw;
  std::vector<float> bias, reciprocalFlat;  // the calibration, 840 x 816
  std::unique_ptr<camtest::WfsFiles> files;

  Setup() {
    std::mt19937 rng(1);
    std::vector<std::uint32_t> row(960);
    for (std::uint32_t y = 0; y < 816; ++y) {
      std::iota(row.begin(), row.end(), y * 960);
      std::shuffle(row.begin(), row.end(), rng);
      table.insert(table.end(), row.begin(), row.begin() + 840);
    }
    camtest::WfsFiles::Write(root.Resource("data/scrambling/peko_descrambling_vector.fits"), table.data(), table.size(),
                             LONG_IMG, TUINT, {table.size()});
    vorn::defs::AlignedFrame<float> dark(840 * 816), flat(840 * 816);
    std::uniform_real_distribution<float> b(95.0f, 105.0f), f(0.9f, 1.1f);
    for (auto& v : dark) v = b(rng);
    for (auto& v : flat) v = f(rng);
    bias.assign(dark.begin(), dark.end());
    for (const float v : flat) reciprocalFlat.push_back(1.0f / v);
    camtest::WfsFiles::Write(root.Resource("calib/dark.fits"), dark.data(), dark.size(), FLOAT_IMG, TFLOAT, {840, 816});
    camtest::WfsFiles::Write(root.Resource("calib/flat.fits"), flat.data(), flat.size(), FLOAT_IMG, TFLOAT, {840, 816});
    files = std::make_unique<camtest::WfsFiles>(root, grid);
    // Spots on a background with read noise, over the bias.
    auto image = camtest::SpotGridImage(grid, camtest::SpotOffsets(grid.size(), 2));
    std::normal_distribution<double> noise(0.0, 8.0);
    raw.assign(960 * 816, 100);
    for (std::size_t i = 0; i < image.size(); ++i) {
      raw[table[i]] = static_cast<std::uint16_t>(std::clamp(image[i] + 100 + noise(rng), 0.0, 65535.0));
    }
  }
};

Setup& Data() {
  static Setup setup;
  return setup;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double g_readPassUs = 0;  // set by the read pass, which runs first
double g_floorUs = 0;     // set by the kernel floor, which runs second

// p50, p99 and max of the per-frame times (us), and the ratios to the read pass and of p99 to p50.
void ReportFrameTimes(benchmark::State& state, const std::vector<double>& us);

void BM_ReadPass(benchmark::State& state) {
  const auto& raw = Data().raw;
  vorn::defs::AlignedFrame<std::uint16_t> frame(raw.begin(), raw.end());
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    vorn::bench::ReadPass(frame.data(), frame.size());
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(t);
    us.push_back(t * 1e6);
  }
  g_readPassUs = Percentile(us, 0.5);
  state.counters["median_us"] = g_readPassUs;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size() * sizeof(std::uint16_t)));
}
void ReportFrameTimes(benchmark::State& state, const std::vector<double>& us) {
  const double p50 = Percentile(us, 0.5), p99 = Percentile(us, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  state.counters["max_us"] = us.empty() ? 0 : *std::max_element(us.begin(), us.end());
  state.counters["readpass_us"] = g_readPassUs;
  state.counters["x_readpass"] = g_readPassUs > 0 ? p50 / g_readPassUs : 0;
  state.counters["floor_us"] = g_floorUs;
  state.counters["x_floor"] = g_floorUs > 0 ? p50 / g_floorUs : 0;
  state.counters["p99_over_p50"] = p50 > 0 ? p99 / p50 : 0;
}
BENCHMARK(BM_ReadPass)->Name("ReadPass/raw_960x816_u16")->UseManualTime()->Iterations(20000);

// The kernel floor (see the top). The regions lie in bands of equal rows, side by side: each row of
// a band is gathered and calibrated once over the band's columns into a row of floats, then each
// region of the band adds its part of the row to its sums.
namespace kernelfloor {

constexpr std::size_t kColumns = 840;
constexpr std::size_t kLanes = 8;  // values per step, and lanes of each region's sums

struct Band {
  std::size_t y0, y1, x0, x1;        // rows and columns of the band
  std::size_t firstRegion, regions;  // its regions, side by side in the grid's order
};

// One row of a band after its gather: raw, bias and reciprocal indexed by column, the regions'
// widths (multiples of kLanes) from column x0 on, and kLanes partial sums per region (of v, v x and
// v y) to add to. Each value is calibrated in double and rounded to a float (what the noise removal
// stores), then widened again and summed, without the store and the reload.
struct BandRow {
  const std::int32_t* raw;
  const float* bias;
  const float* reciprocal;
  const std::size_t* width;
  std::size_t regions, x0;
  double y;
  double *s, *sx, *sy;
};

void BandRowPortable(const BandRow& r) {
  std::size_t x = r.x0;
  for (std::size_t k = 0; k < r.regions; ++k) {
    double* s = r.s + k * kLanes;
    double* sx = r.sx + k * kLanes;
    double* sy = r.sy + k * kLanes;
    for (const std::size_t end = x + r.width[k]; x < end; x += kLanes) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        const double v = static_cast<float>((static_cast<double>(r.raw[x + l]) - static_cast<double>(r.bias[x + l])) *
                                            static_cast<double>(r.reciprocal[x + l]));
        s[l] += v;
        sx[l] += v * static_cast<double>(x + l);
        sy[l] += v * r.y;
      }
    }
  }
}

__attribute__((target("avx2,fma"))) void BandRowAvx2(const BandRow& r) {
  const __m256d y = _mm256_set1_pd(r.y), step = _mm256_set1_pd(kLanes);
  __m256d x0 = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(r.x0)), _mm256_setr_pd(0, 1, 2, 3));
  __m256d x1 = _mm256_add_pd(x0, _mm256_set1_pd(4));
  std::size_t x = r.x0;
  for (std::size_t k = 0; k < r.regions; ++k) {
    double* ps = r.s + k * kLanes;
    double* psx = r.sx + k * kLanes;
    double* psy = r.sy + k * kLanes;
    __m256d s0 = _mm256_loadu_pd(ps), s1 = _mm256_loadu_pd(ps + 4);
    __m256d sx0 = _mm256_loadu_pd(psx), sx1 = _mm256_loadu_pd(psx + 4);
    __m256d sy0 = _mm256_loadu_pd(psy), sy1 = _mm256_loadu_pd(psy + 4);
    for (const std::size_t end = x + r.width[k]; x < end; x += kLanes) {
      const __m128i raw0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.raw + x));
      const __m128i raw1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r.raw + x + 4));
      const __m256d c0 = _mm256_mul_pd(_mm256_sub_pd(_mm256_cvtepi32_pd(raw0), _mm256_cvtps_pd(_mm_loadu_ps(r.bias + x))),
                                       _mm256_cvtps_pd(_mm_loadu_ps(r.reciprocal + x)));
      const __m256d c1 =
          _mm256_mul_pd(_mm256_sub_pd(_mm256_cvtepi32_pd(raw1), _mm256_cvtps_pd(_mm_loadu_ps(r.bias + x + 4))),
                        _mm256_cvtps_pd(_mm_loadu_ps(r.reciprocal + x + 4)));
      const __m256d v0 = _mm256_cvtps_pd(_mm256_cvtpd_ps(c0)), v1 = _mm256_cvtps_pd(_mm256_cvtpd_ps(c1));
      s0 = _mm256_add_pd(s0, v0);
      s1 = _mm256_add_pd(s1, v1);
      sx0 = _mm256_fmadd_pd(v0, x0, sx0);
      sx1 = _mm256_fmadd_pd(v1, x1, sx1);
      sy0 = _mm256_fmadd_pd(v0, y, sy0);
      sy1 = _mm256_fmadd_pd(v1, y, sy1);
      x0 = _mm256_add_pd(x0, step);
      x1 = _mm256_add_pd(x1, step);
    }
    _mm256_storeu_pd(ps, s0);
    _mm256_storeu_pd(ps + 4, s1);
    _mm256_storeu_pd(psx, sx0);
    _mm256_storeu_pd(psx + 4, sx1);
    _mm256_storeu_pd(psy, sy0);
    _mm256_storeu_pd(psy + 4, sy1);
  }
}

__attribute__((target("avx512f"))) void BandRowAvx512(const BandRow& r) {
  constexpr __mmask8 kAll = 0xff;
  const __m512d y = _mm512_set1_pd(r.y), step = _mm512_set1_pd(kLanes);
  __m512d xs = _mm512_add_pd(_mm512_set1_pd(static_cast<double>(r.x0)), _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7));
  std::size_t x = r.x0;
  for (std::size_t k = 0; k < r.regions; ++k) {
    double* ps = r.s + k * kLanes;
    double* psx = r.sx + k * kLanes;
    double* psy = r.sy + k * kLanes;
    __m512d s = _mm512_loadu_pd(ps), sx = _mm512_loadu_pd(psx), sy = _mm512_loadu_pd(psy);
    for (const std::size_t end = x + r.width[k]; x < end; x += kLanes) {
      // The zero-masked forms with every lane set: the plain ones leave GCC 12 warning of their
      // undefined pass-through operand.
      const __m512d raw =
          _mm512_maskz_cvtepi32_pd(kAll, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.raw + x)));
      const __m512d c = _mm512_mul_pd(_mm512_sub_pd(raw, _mm512_maskz_cvtps_pd(kAll, _mm256_loadu_ps(r.bias + x))),
                                      _mm512_maskz_cvtps_pd(kAll, _mm256_loadu_ps(r.reciprocal + x)));
      const __m512d v = _mm512_maskz_cvtps_pd(kAll, _mm512_maskz_cvtpd_ps(kAll, c));
      s = _mm512_add_pd(s, v);
      sx = _mm512_fmadd_pd(v, xs, sx);
      sy = _mm512_fmadd_pd(v, y, sy);
      xs = _mm512_add_pd(xs, step);
    }
    _mm512_storeu_pd(ps, s);
    _mm512_storeu_pd(psx, sx);
    _mm512_storeu_pd(psy, sy);
  }
}

// The descrambling table as the noise removal keeps it when it can: per row, the smallest raw index
// of the row and each pixel's 16-bit offset from it (half the table's bytes).
struct Frame {
  const std::uint16_t* raw;
  std::vector<std::size_t> rowBase;
  std::vector<std::uint16_t> offsets;
  std::size_t rawRowBytes;  // the span of a row's raw values
  const float* bias;
  const float* reciprocal;
  std::vector<Band> bands;
  std::vector<std::size_t> width;  // of each region, a multiple of kLanes
};

// What a pass writes: a row's raw values and each region's lane sums while its band is swept.
struct Scratch {
  std::vector<std::int32_t> gathered = std::vector<std::int32_t>(kColumns);  // a row's raw values
  std::vector<double> s, sx, sy;  // kLanes per region of a band
  std::vector<double> sums;       // 3 per region: v, v x, v y
};

// The raw values of a row (raw: from the row's base, table: its offsets), columns [x0, x1), widened
// to 32 bits: scalar (one index load, one value load, one store per value, as the noise removal
// gathers: cheaper than a vector gather), unrolled by hand and kept out of the vectoriser's reach.
__attribute__((noinline, optimize("no-tree-vectorize"))) void Gather(const std::uint16_t* __restrict raw,
                                                                    const std::uint16_t* __restrict table,
                                                                    std::int32_t* __restrict out, std::size_t x0,
                                                                    std::size_t x1) {
  std::size_t x = x0;
  for (; x + 4 <= x1; x += 4) {
    const std::int32_t a = raw[table[x]], b = raw[table[x + 1]], c = raw[table[x + 2]], d = raw[table[x + 3]];
    out[x] = a;
    out[x + 1] = b;
    out[x + 2] = c;
    out[x + 3] = d;
  }
  for (; x < x1; ++x) out[x] = raw[table[x]];
}

// One pass over the frame, band by band and row by row.
void Pass(const Frame& f, Scratch& w, void (*bandRow)(const BandRow&)) {
  for (const Band& b : f.bands) {
    std::fill_n(w.s.begin(), b.regions * kLanes, 0.0);
    std::fill_n(w.sx.begin(), b.regions * kLanes, 0.0);
    std::fill_n(w.sy.begin(), b.regions * kLanes, 0.0);
    for (std::size_t y = b.y0; y < b.y1; ++y) {
      const std::size_t at = y * kColumns;
      // The next row's raw values, which the gather takes in scrambled order, on their way to the
      // cache while this row is worked (the other streams are read in order).
      if (y + 1 < f.rowBase.size()) {
        const char* next = reinterpret_cast<const char*>(f.raw + f.rowBase[y + 1]);
        for (std::size_t byte = 0; byte < f.rawRowBytes; byte += 64) __builtin_prefetch(next + byte);
      }
      Gather(f.raw + f.rowBase[y], f.offsets.data() + at, w.gathered.data(), b.x0, b.x1);
      bandRow({w.gathered.data(), f.bias + at, f.reciprocal + at, f.width.data() + b.firstRegion, b.regions, b.x0,
               static_cast<double>(y), w.s.data(), w.sx.data(), w.sy.data()});
    }
    for (std::size_t r = 0; r < b.regions; ++r) {
      double* out = w.sums.data() + 3 * (b.firstRegion + r);
      out[0] = std::accumulate(w.s.begin() + r * kLanes, w.s.begin() + (r + 1) * kLanes, 0.0);
      out[1] = std::accumulate(w.sx.begin() + r * kLanes, w.sx.begin() + (r + 1) * kLanes, 0.0);
      out[2] = std::accumulate(w.sy.begin() + r * kLanes, w.sy.begin() + (r + 1) * kLanes, 0.0);
    }
  }
}

}  // namespace kernelfloor

void BM_KernelFloor(benchmark::State& state) {
  auto& data = Data();
  kernelfloor::Frame f{data.raw.data(), {}, {}, 0, data.bias.data(), data.reciprocalFlat.data(), {}, {}};
  for (std::size_t at = 0; at < data.table.size(); at += kernelfloor::kColumns) {
    const auto row = std::span(data.table).subspan(at, kernelfloor::kColumns);
    const auto [low, high] = std::minmax_element(row.begin(), row.end());
    if (*high - *low > 0xffff) return state.SkipWithError("a row's raw indices span more than 16 bits");
    f.rawRowBytes = std::max<std::size_t>(f.rawRowBytes, (*high - *low + 1) * sizeof(std::uint16_t));
    f.rowBase.push_back(*low);
    for (const std::uint32_t index : row) f.offsets.push_back(static_cast<std::uint16_t>(index - *low));
  }
  std::size_t widest = 0;
  for (std::size_t i = 0; i < data.grid.size();) {
    const auto& first = data.grid[i];
    kernelfloor::Band b{first.y0, first.y1, first.x0, first.x0, i, 0};
    for (; i < data.grid.size() && data.grid[i].y0 == first.y0 && data.grid[i].x0 == b.x1; ++i) {
      b.x1 = data.grid[i].x1;
      ++b.regions;
      f.width.push_back(static_cast<std::size_t>(data.grid[i].x1 - data.grid[i].x0));
      if (f.width.back() % kernelfloor::kLanes != 0) return state.SkipWithError("a region's width is not whole lanes");
    }
    if (b.regions == 0) return state.SkipWithError("the regions do not lie in bands");
    widest = std::max(widest, b.regions);
    f.bands.push_back(b);
  }
  kernelfloor::Scratch w;
  w.s.resize(widest * kernelfloor::kLanes);
  w.sx.resize(widest * kernelfloor::kLanes);
  w.sy.resize(widest * kernelfloor::kLanes);
  w.sums.resize(3 * data.grid.size());
  namespace ip = vorn::image_processing;
  const auto bandRow = ip::ActiveSimdLevel() == ip::SimdLevel::kAvx512 ? kernelfloor::BandRowAvx512
                       : ip::ActiveSimdLevel() == ip::SimdLevel::kAvx2 ? kernelfloor::BandRowAvx2
                                                                       : kernelfloor::BandRowPortable;
  const auto pass = [&] { kernelfloor::Pass(f, w, bandRow); };
  pass();  // the frame, the table and the calibration into the caches
  std::vector<double> us;
  us.reserve(state.max_iterations);
  for (auto _ : state) {
    const auto start = Clock::now();
    pass();
    benchmark::DoNotOptimize(w.sums.data());
    benchmark::ClobberMemory();
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(t);
    us.push_back(t * 1e6);
  }
  g_floorUs = Percentile(us, 0.5);
  state.counters["median_us"] = g_floorUs;
  state.SetLabel(fmt::format("{} regions, {}", data.grid.size(), ip::to_string(ip::ActiveSimdLevel())));
}
BENCHMARK(BM_KernelFloor)->Name("KernelFloor/1089_regions_24x24")->UseManualTime()->Iterations(2000);

std::vector<int> BenchCpus() {
  std::vector<int> cpus;
  if (const char* v = std::getenv("WFS_BENCH_CPUS")) {
    std::stringstream s(v);
    for (std::string item; std::getline(s, item, ',');) cpus.push_back(std::stoi(item));
  }
  return cpus;
}

// Busy-waiting receive thread and workers unless WFS_BENCH_BUSY=0 (condition variables).
bool Busy() {
  const char* v = std::getenv("WFS_BENCH_BUSY");
  return !(v && std::string(v) == "0");
}

std::string Yaml(int port, std::size_t workers) {
  const auto cpus = BenchCpus();
  const auto cpu = [&](std::size_t k) { return k < cpus.size() ? cpus[k] : -1; };
  std::string yaml = fmt::format(
      "  camera_id: WFS_GP1\n  busy: {}\n  cpu: {}\n  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: lo\n"
      "  timeout: 100 ms\n  rois_path: wfs/rois.fits\n  reference_points_path: wfs/refs.fits\n"
      "  control_matrix_path: wfs/cm.fits\n  modes2tt_matrix: [1.0, 0.0, 0.0, 1.0]\n"
      "  noise_removal: {{dark_path: calib/dark.fits, flat_path: calib/flat.fits}}\n  centroiding_pool:\n",
      Busy(), cpu(0), port);
  for (std::size_t k = 0; k < workers; ++k)
    yaml += fmt::format("    - {{thread_name: wfs_w{}, cpu: {}}}\n", k, cpu(k + 1));
  return yaml;
}

// One round of the input's work without the network: the raw frame already in its buffer, the
// pool's workers each running their slope subtask (the input's own blocks, built the way the input
// builds them), the worker finishing last gathering the slopes, projecting them through the
// control matrix, forming the tip/tilt and writing the hesp slot. Timed from Run (what the receive
// thread does once a frame is complete) to the end of the completion task; rounds follow each other
// without a pause.
void BM_WfsRound(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  auto& data = Data();
  camtest::Registries registries;
  openblas_set_num_threads(1);
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(vorn::defs::Camera::WFS_GP1);
  namespace ip = vorn::image_processing;
  using Subtask = vorn::zarn::CameraInput::ComputeSlopesSubtask;
  const auto node = camtest::Node(Yaml(vorn::testing::FreeUdpPort(), workers));
  std::vector<ip::Roi> regions;
  for (const auto& r : data.grid) regions.emplace_back(r.x0, r.x1, r.y0, r.y1, 840, 816, r.ref_x, r.ref_y);
  vorn::common::NumaThreadPool pool(node, "centroiding_pool", Busy());
  std::vector<Subtask> subtasks;
  for (const auto& [start, end] : vorn::zarn::WfsRegionSplit(regions.size(), workers)) {
    subtasks.emplace_back(ip::factory::CreatePekoNoiseRemoval(node, "noise_removal"), nullptr,
                          ip::factory::CreateCentroiding<float>(node, "centroiding_algorithm", 840, 816), start, end,
                          regions);
  }
  const vorn::zarn::CameraInput::FrameBuffer frame{
      vorn::defs::AlignedFrame<std::uint16_t>(data.raw.begin(), data.raw.end()), std::nullopt};
  const std::vector<float>& matrix = data.files->matrix;
  auto coefficients = std::make_unique<vorn::zarn::HespCoefficients>();
  coefficients->slopes.resize(regions.size());
  std::vector<float> flat(2 * regions.size());
  vorn::zarn::HespCoefficientsDataSync slot(Busy());
  std::atomic<std::int64_t> end{0};
  for (std::size_t k = 0; k < subtasks.size(); ++k) pool.ProvisionTask(k, [&, k] { subtasks[k].ComputeSlopes(frame); });
  std::uint32_t id = 0;
  pool.ProvisionCompletionTask([&] {
    const std::span<vorn::defs::Slope> out(coefficients->slopes.data(), coefficients->slopes.size());
    for (const Subtask& subtask : subtasks) subtask.CopySlopes(out);
    for (std::size_t i = 0; i < out.size(); ++i) {
      flat[2 * i] = static_cast<float>(out[i].x);
      flat[2 * i + 1] = static_cast<float>(out[i].y);
    }
    vorn::common::math::cblas_MultiplyMatrixByVector(CblasTrans, 1.0f, matrix, flat, 0.0f, coefficients->coefficients);
    slot.SetData(*coefficients, vorn::defs::Camera::WFS_GP1, ++id, hirlo::Hirlo::now());
    end.store(Clock::now().time_since_epoch().count());
  });

  std::vector<double> us;
  us.reserve(4096);
  pool.Run();  // the first round touches every buffer
  pool.Wait();
  const std::size_t allocsBefore = g_allocations.load();
  for (auto _ : state) {
    const auto start = Clock::now();
    pool.Run();
    pool.Wait();
    const auto t = std::chrono::duration<double>(Clock::duration(end.load()) - start.time_since_epoch()).count();
    state.SetIterationTime(t);
    if (us.size() < us.capacity()) us.push_back(t * 1e6);
  }
  ReportFrameTimes(state, us);
  state.counters["allocs_per_frame"] =
      static_cast<double>(g_allocations.load() - allocsBefore) / static_cast<double>(state.iterations());
  state.SetLabel(fmt::format("1089 regions, {} {} workers, {}", workers, Busy() ? "busy" : "sleeping",
                             ip::to_string(ip::ActiveSimdLevel())));
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(vorn::defs::Camera::IMG_GP1);
}
BENCHMARK(BM_WfsRound)
    ->Name("WfsRound/no_network")
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(vorn::bench::ShortCount(2000, 50))
    ->Unit(benchmark::kMicrosecond);

// Stamps the moment each frame's tip/tilt arrives.
class StampingResampler final : public vorn::signal_processing::Resampler<CentroidError> {
 public:
  explicit StampingResampler(std::vector<std::atomic<std::int64_t>>& added) : m_added(added) {}
  bool HasSamples() override { return false; }
  std::optional<CentroidError> GetSample() override { return std::nullopt; }
  void AddSample(const CentroidError& sample) override {
    if (sample.sample_id < m_added.size()) m_added[sample.sample_id].store(Clock::now().time_since_epoch().count());
  }

 private:
  std::vector<std::atomic<std::int64_t>>& m_added;
};

// Stamps the moment each frame is complete.
class Stamped : public vorn::zarn::WfsPekoInput {
 public:
  Stamped(const juv::configng::PykConfigNode& node, std::vector<std::atomic<std::int64_t>>& complete)
      : WfsPekoInput(node), m_complete(complete) {}
  ReceiveResult Receive() override {
    auto result = WfsPekoInput::Receive();
    if (!result.first && result.second.leader && result.second.trailer) {
      const std::uint32_t id = result.second.leader->SampleId();
      if (id < m_complete.size()) m_complete[id].store(Clock::now().time_since_epoch().count());
    }
    return result;
  }

 private:
  std::vector<std::atomic<std::int64_t>>& m_complete;
};

// The camera's side of the loopback rows. One frame's datagrams are made once; each frame goes out
// with its own sample id written into every packet's quilp header (the frames carry no checksum),
// in batches of sendmmsg on a socket of its own. In the telescope the camera is another machine:
// here it runs in the benchmark thread, placed on a CPU of its own (the one after the workers in
// WFS_BENCH_CPUS), where the loopback's kernel work (each packet's way up to the input's socket)
// also runs, and it reads its frame from its own cache rather than a fresh one per frame.
class FrameSender {
 public:
  FrameSender(int port, camtest::Datagrams frame) : m_frame(std::move(frame)) {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int size = 4 << 20;
    (void)::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const ::sockaddr*>(&to), sizeof to) != 0) {
      throw std::runtime_error("frame sender: cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    m_iovs.resize(m_frame.size());
    m_msgs.resize(m_frame.size());
    for (std::size_t i = 0; i < m_frame.size(); ++i) {
      m_iovs[i] = ::iovec{m_frame[i].data(), m_frame[i].size()};
      m_msgs[i].msg_hdr.msg_iov = &m_iovs[i];
      m_msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~FrameSender() { ::close(m_fd); }
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Sends the frame as sample `id`; false when the socket refused a datagram.
  bool Send(std::uint32_t id) {
    for (auto& d : m_frame) fenwa::v1::wire::StoreBe32(d.data() + fenwa::v1::wire::kOffSampleId, id);
    for (std::size_t sent = 0; sent < m_msgs.size();) {
      const int n = ::sendmmsg(m_fd, m_msgs.data() + sent, static_cast<unsigned>(m_msgs.size() - sent), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  camtest::Datagrams m_frame;
  std::vector<::iovec> m_iovs;
  std::vector<::mmsghdr> m_msgs;
  int m_fd = -1;
};

void BM_WfsPekoInput(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  auto& data = Data();
  camtest::Registries registries;
  openblas_set_num_threads(1);
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(vorn::defs::Camera::WFS_GP1);
  std::vector<std::atomic<std::int64_t>> complete(kFrames), added(kFrames);
  vorn::zarn::ResamplerManager::GetInstance().RegisterResampler(
      {std::type_index(typeid(CentroidError)), "default_resampler", static_cast<int>(vorn::defs::Camera::WFS_GP1)},
      std::make_shared<StampingResampler>(added));
  const int port = vorn::testing::FreeUdpPort();
  Stamped input(camtest::Node(Yaml(port, workers)), complete);
  camtest::BroxStream stream(port, 206, 8, 960 * 816);
  FrameSender sender(port, stream.Make(0, camtest::ExposureBytes(hirlo::Hirlo::now()), data.raw));
  const auto cpus = BenchCpus();
  const int senderCpu = workers + 1 < cpus.size() ? cpus[workers + 1] : -1;
  vorn::zarn::PekoWfsDumpFlag().Take();  // no dump while measuring

  for (auto _ : state) {
    for (auto& t : complete) t.store(0);
    for (auto& t : added) t.store(0);
    input.Start().get();
    const std::uint64_t lateBefore = vorn::zarn::RuntimeMonitor::GetInstance().stats_gp1_wfs->LateCentroidingCount();
    const std::size_t allocsBefore = g_allocations.load();
    std::vector<double> sendUs, periodUs;
    sendUs.reserve(kFrames);
    periodUs.reserve(kFrames);
    std::size_t refused = 0;
    {
      const vorn::bench::PlacedHere placed(senderCpu);
      auto next = Clock::now();
      Clock::time_point previous{};
      for (std::uint32_t id = 0; id < kFrames; ++id) {
        std::this_thread::sleep_until(next);
        const auto start = Clock::now();
        if (!sender.Send(id)) ++refused;
        sendUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (id != 0) periodUs.push_back(std::chrono::duration<double, std::micro>(start - previous).count());
        previous = start;
        next += Period();
      }
    }
    (void)vorn::testing::WaitFor([&] { return added[kFrames - 1].load() != 0; }, 2s);
    const std::size_t allocs = g_allocations.load() - allocsBefore;
    input.Stop();

    std::vector<double> us;
    std::size_t lost = 0;
    for (std::uint32_t id = 1; id < kFrames; ++id) {  // frame 0 warms up
      const auto c = complete[id].load(), a = added[id].load();
      if (c == 0 || a == 0) {
        ++lost;
        continue;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::duration(a - c)).count());
    }
    ReportFrameTimes(state, us);
    state.counters["late_rounds"] = static_cast<double>(
        vorn::zarn::RuntimeMonitor::GetInstance().stats_gp1_wfs->LateCentroidingCount() - lateBefore);
    state.counters["lost"] = static_cast<double>(lost);
    state.counters["send_us"] = Percentile(sendUs, 0.5);
    state.counters["period_us"] = Percentile(periodUs, 0.5);
    state.counters["refused_sends"] = static_cast<double>(refused);
    state.counters["allocs_per_frame"] = static_cast<double>(allocs) / kFrames;
  }
  state.SetLabel(fmt::format("1089 regions, {} {} workers, {}, {} frames every {} us, sender on CPU {}", workers,
                             Busy() ? "busy" : "sleeping",
                             vorn::image_processing::to_string(vorn::image_processing::ActiveSimdLevel()), kFrames,
                             Period().count(), senderCpu < 0 ? std::string("any") : std::to_string(senderCpu)));
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(vorn::defs::Camera::IMG_GP1);
}
BENCHMARK(BM_WfsPekoInput)
    ->Name("WfsPekoInput/loopback")
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The completion task's hand-over to the hesp slot that follows the tip/tilt: 52 coefficients and
// 1089 slopes copied under the slot's lock.
void BM_HespSlotWrite(benchmark::State& state) {
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(vorn::defs::Camera::WFS_GP1);
  vorn::zarn::HespCoefficientsDataSync slot(true);
  auto record = std::make_unique<vorn::zarn::HespCoefficients>();
  record->slopes.resize(1089);
  std::uint32_t id = 0;
  for (auto _ : state) {
    slot.SetData(*record, vorn::defs::Camera::WFS_GP1, ++id, hirlo::Hirlo::now());
    slot.ClearDataReady();
  }
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(vorn::defs::Camera::IMG_GP1);
}
BENCHMARK(BM_HespSlotWrite)->Name("HespSlot/write_1089_slopes");

}  // namespace

BENCHMARK_MAIN();
