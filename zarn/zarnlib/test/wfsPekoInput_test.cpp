// The wavefront-sensor peko input: construction from FITS data files (and its errors), the split of
// the regions over the pool, frames of a 33 x 33 spot grid on 127.0.0.1 turned into slopes, modal
// coefficients and tip/tilt on 2 and 8 workers, the hesp slot's wake-up rule, late rounds,
// simulated centroids, the frame dump and the simulation output.
#include "zarnlib/cameraInput/wfsPekoInput.hpp"

#include "zarnlib/cameraInput/frameDump.hpp"
#include "zarnlib/simSourceManager.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "cameraTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/image_processing/centroiding.hpp"
#include "vorn/image_processing/noiseRemoval.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace vorn_wfsPekoInput_test {
namespace {

using namespace std::chrono_literals;
using namespace camtest;
using vorn::common::kDebugLevel;
using vorn::common::kErrorLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::defs::Camera;
using vorn::defs::CentroidError;
using vorn::defs::Slope;
using vorn::testing::WaitFor;
using vorn::zarn::HespCoefficients;
using vorn::zarn::HespCoefficientsDataSync;
using vorn::zarn::WfsPekoInput;
using vorn::zarn::WfsRegionSplit;

namespace {

// Two rows of two, x row first: x = 0.5 c0 + 0.25 c1 and y = -0.125 c0 + 1.0 c1. The same numbers
// stand as text in WfsYaml and must change together with these. All four differ, so swapped rows
// or columns would be noticed.
const std::vector<float> kModes2tt = {0.5f, 0.25f, -0.125f, 1.0f};

// Sample ids of this process, so that dumps of test runs in parallel do not share names.
std::uint32_t SampleIdBase() { return 2'000'000u + static_cast<std::uint32_t>(::getpid() % 100'000) * 10u; }

// Builds the value of centroiding_pool as a YAML list. It begins with a line break and is indented
// deeper than the keys of WfsYaml, so it can follow "centroiding_pool:" directly. No workers gives
// "[]" and not an empty string, which WfsYaml would take as a request to drop the key.
std::string Pool(std::size_t workers) {
  std::string yaml;
  for (std::size_t k = 0; k < workers; ++k) yaml += fmt::format("\n    - {{thread_name: wfs_w{}}}", k);
  return yaml.empty() ? "[]" : yaml;
}

// The node of a wavefront-sensor input on 127.0.0.1:port with the files of WfsFiles and the peko
// calibration and workers pool workers (condition-variable waits, so that 8 of them share 2 cores).
// changes replaces the values of keys (an empty value drops the key) or adds keys.
std::string WfsYaml(const std::string& camera, int port, std::size_t workers,
                    std::vector<std::pair<std::string, std::string>> changes = {}) {
  std::vector<std::pair<std::string, std::string>> keys = {
      {"camera_id", camera},
      {"busy", "false"},
      {"listen_ip", "127.0.0.1"},
      {"listen_udp", std::to_string(port)},
      {"iface_name", "lo"},
      {"timeout", "20 ms"},
      {"rois_path", "wfs/rois.fits"},
      {"reference_points_path", "wfs/refs.fits"},
      {"control_matrix_path", "wfs/cm.fits"},
      {"modes2tt_matrix", "[0.5, 0.25, -0.125, 1.0]"},
      {"noise_removal", "{dark_path: calib/peko_dark.fits, flat_path: calib/peko_flat.fits}"},
      {"centroiding_pool", Pool(workers)},
  };
  for (auto& [key, value] : changes) {
    const auto at = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == key; });
    if (at == keys.end()) {
      // A key not in the defaults, such as sim_out or shm_topic, is added at the end.
      keys.emplace_back(key, value);
    } else {
      at->second = value;
    }
  }
  std::string yaml;
  for (const auto& [key, value] : keys) {
    // Keys are dropped here and not while merging: {"noise_removal", ""} first overwrites the
    // default and then produces no line at all.
    if (!value.empty()) yaml += fmt::format("  {}: {}\n", key, value);
  }
  return yaml;
}

// Fetches the default instance through the manager, so the test looks at the same slot that the
// input writes.
std::shared_ptr<HespCoefficientsDataSync> HespSlot() {
  return vorn::zarn::DataSyncManager::GetInstance().GetOrRegisterDataSync<HespCoefficientsDataSync>(
      HespCoefficientsDataSync::InstanceTag::kDefault, false);
}

// One frame of the spot grid: its image, its raw (scrambled) form and the slopes that the landed
// blocks give region by region (peko noise removal of the region, then centre of gravity).
struct GridFrame {
  std::vector<std::uint16_t> raw;
  std::vector<Slope> reference;
  // Planted distance of each spot from its region's reference point, x then y, in pixels. It is
  // what an ideal centroid would return, independent of reference.
  std::vector<std::pair<double, double>> offsets;

  GridFrame(const PekoCalibration& calibration, const std::vector<WfsRegion>& regions, unsigned seed)
      : offsets(SpotOffsets(regions.size(), seed)) {
    // The offsets come from the initializer list, so they are ready here. Different seeds give
    // different spots, which lets a test tell two frames apart.
    raw = calibration.Scramble(SpotGridImage(regions, offsets));
    vorn::image_processing::PekoNoiseRemoval noise("calib/peko_dark.fits", "calib/peko_flat.fits", std::nullopt);
    vorn::image_processing::CentroidingCOG<float> cog(840, 816, 10.0);
    const gsl::span<const std::uint16_t> pixels(raw.data(), raw.size());
    for (const auto& r : regions) {
      const vorn::image_processing::Roi roi(r.x0, r.x1, r.y0, r.y1, 840, 816, r.ref_x, r.ref_y);
      // Takes the scrambled pixels and fills this region of the noise object's frame, which
      // Compute then reads at the same coordinates. The two calls must stay in this order for each
      // region.
      noise.RemoveNoise(pixels, std::nullopt, roi);
      cog.Compute(gsl::span<const float>(noise.GetFrame().data(), noise.GetFrame().size()), roi);
      // Appended in region order, so reference[i] belongs to regions[i] and can be compared index
      // by index.
      reference.push_back(cog.slope);
    }
  }
};

// c = A^T x in double precision, A the control matrix as 2n rows of 52.
std::vector<double> NaiveCoefficients(const std::vector<float>& matrix, const std::vector<Slope>& slopes) {
  std::vector<double> c(52, 0.0);
  for (std::size_t i = 0; i < slopes.size(); ++i) {
    // Slopes are held in double but narrowed to float before the product, so only the summation
    // runs in higher precision than the inputs.
    const double x = static_cast<float>(slopes[i].x), y = static_cast<float>(slopes[i].y);
    // Rows alternate between x and y of a region. For region 1 and mode 0 the x factor is
    // matrix[104] (row 2) and the y factor matrix[156] (row 3).
    for (std::size_t m = 0; m < 52; ++m) c[m] += matrix[2 * i * 52 + m] * x + matrix[(2 * i + 1) * 52 + m] * y;
  }
  return c;
}

// A simulated-centroid source installed for the test's lifetime.
class FakeSimulator : public vorn::zarn::simulation::CentroidSimulator {
 public:
  // Fills only the first topic, so it can serve only an input for WFS_GP1. With nothing fresh it
  // returns false and leaves the topic untouched. The fresh flag is not cleared by a read: the
  // same set is offered again until Set() changes it. The lock is needed because the input's
  // thread calls this while the test calls Set().
  bool GetSimCentroids(CentroidError&, CentroidError&, CentroidError&, CentroidError&, vorn::defs::WfsTopic& gp1,
                       vorn::defs::WfsTopic&, vorn::defs::WfsTopic&, vorn::defs::WfsTopic&) override {
    std::lock_guard lock(m_mutex);
    if (!fresh) return false;
    gp1.slopes.clear();
    for (const Slope& s : slopes) gp1.slopes.push_back(s);
    return true;
  }
  bool IsEnabled() override { return true; }
  // Flag and slopes change under one lock, so a reader cannot pair a new flag with old slopes.
  void Set(bool isFresh, std::vector<Slope> s) {
    std::lock_guard lock(m_mutex);
    fresh = isFresh;
    slopes = std::move(s);
  }

 private:
  std::mutex m_mutex;
  bool fresh = false;
  std::vector<Slope> slopes;
};

// Swaps the process-wide simulator for the length of a scope and puts the former one back. It is
// declared before the input that uses it, so the input is destroyed first and does not outlive its
// simulator.
class InstalledSimulator {
 public:
  explicit InstalledSimulator(std::shared_ptr<vorn::zarn::simulation::CentroidSimulator> s)
      : m_saved(vorn::zarn::SimSourceManager::GetInstance().simulator) {
    vorn::zarn::SimSourceManager::GetInstance().simulator = std::move(s);
  }
  ~InstalledSimulator() { vorn::zarn::SimSourceManager::GetInstance().simulator = m_saved; }

 private:
  std::shared_ptr<vorn::zarn::simulation::CentroidSimulator> m_saved;
};

// The input with the regions it read and the thread that receives for it.
class ProbedInput : public WfsPekoInput {
 public:
  using CameraInput::m_regions;
  using CameraInput::m_subtasks;
  using WfsPekoInput::WfsPekoInput;
  // Notes the kernel thread id on each call, as it runs on the receive thread. That id, unlike
  // std::thread::id, is what BlockedIn can look up under /proc.
  ReceiveResult Receive() override {
    m_receiveTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    return WfsPekoInput::Receive();
  }
  pid_t ReceiveTid() const { return m_receiveTid.load(); }
  std::uint64_t LateRounds() const { return m_statistics->LateCentroidingCount(); }

 private:
  // Written by the receive thread and read by the test; it is 0 until the first Receive().
  std::atomic<pid_t> m_receiveTid{0};
};

// A copy of the slot's content. The coefficients sit behind a pointer, so returning a HespRead
// moves only that pointer. An id of 0 with no slopes is what a slot reads as while it has kept
// nothing.
struct HespRead {
  std::unique_ptr<HespCoefficients> value = std::make_unique<HespCoefficients>();
  vorn::defs::sample_id_t id = 0;
  hirlo::Hirlo::time_point timestamp{};
};

// The result of ReadData is dropped on purpose: callers judge by the id, either by waiting for it
// beforehand or by checking it in the copy.
HespRead ReadSlot(HespCoefficientsDataSync& slot) {
  HespRead r;
  (void)slot.GetAttribute().ReadData(*r.value, r.id, r.timestamp);
  return r;
}

// Recomputes the coefficients from the given slopes and the tip/tilt from the first two of them.
// With c0 = 2 and c1 = 4 the tip/tilt would be x = 1 + 1 = 2 and y = -0.25 + 4 = 3.75. The
// tolerance of 1e-4 allows for single-precision rounding in the input's result.
void ExpectCoefficientsAndTipTilt(const HespCoefficients& got, const std::vector<float>& matrix,
                                  const std::vector<Slope>& slopes, const CentroidError& tipTilt) {
  const auto want = NaiveCoefficients(matrix, slopes);
  for (std::size_t m = 0; m < 52; ++m) EXPECT_NEAR(got.coefficients[m], want[m], 1e-4) << "mode " << m;
  EXPECT_EQ(tipTilt.slope.flux, 0.0);
  EXPECT_NEAR(tipTilt.slope.x, kModes2tt[0] * want[0] + kModes2tt[1] * want[1], 1e-4);
  EXPECT_NEAR(tipTilt.slope.y, kModes2tt[2] * want[0] + kModes2tt[3] * want[1], 1e-4);
}

}  // namespace

TEST(WfsRegionSplit, ContiguousRangesOfTheCeilingAndIdleWorkersBeyondThem) {
  using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::size_t n, w;
    Ranges want;
  };
  Ranges r1089;
  // 1089 / 8 rounded up is 137. Seven full ranges end at 959, and the eighth, 959..1089, is cut to
  // the 130 regions that remain.
  for (std::size_t s = 0; s < 1089; s += 137) r1089.emplace_back(s, std::min<std::size_t>(s + 137, 1089));
  // Covers exact multiples, remainders, fewer regions than workers and none at all. For 10 over 4
  // the size is 3, so the last range holds one region; for 3 over 8 only three ranges come back,
  // not eight with empty ones.
  const Case cases[] = {
      {1089, 8, r1089},
      {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {8, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},  // floor(n / w) + 1 would give the fourth worker 9..8
      {16, 8, {{0, 2}, {2, 4}, {4, 6}, {6, 8}, {8, 10}, {10, 12}, {12, 14}, {14, 16}}},
      {12, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 12}}},
      {9, 4, {{0, 3}, {3, 6}, {6, 9}}},  // the fourth worker idles
      {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
      {1, 1, {{0, 1}}},
      {0, 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("n {} w {}", c.n, c.w));
    EXPECT_EQ(WfsRegionSplit(c.n, c.w), c.want);
  }
}

TEST(WfsPekoInput, ReadsItsRegionsFromEveryFileTypeAndSplitsThemOverThePool) {
  PekoCalibration calibration;
  Registries registries;
  const auto grid = WfsGrid(3);  // 9 regions
  struct Case {
    const char* name;
    RoiType roi;
    MatrixType matrix;
    std::size_t workers;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
  };
  const Case cases[] = {
      {"int16 table, float matrices, 4 workers (one idles)",
       RoiType::kInt16,
       MatrixType::kFloat,
       4,
       {{0, 3}, {3, 6}, {6, 9}}},
      {"int32 table, double matrices, 2 workers", RoiType::kInt32, MatrixType::kDouble, 2, {{0, 5}, {5, 9}}},
      {"int16 table, double matrices, 9 workers",
       RoiType::kInt16,
       MatrixType::kDouble,
       9,
       {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before the input is built, since the constructor reads these files. Each case
    // overwrites those of the case before.
    WfsFiles files(calibration.root, grid, c.roi, c.matrix);
    LogCapture log;
    ProbedInput input(Node(WfsYaml("WFS_GP3", vorn::testing::FreeUdpPort(), c.workers)));
    ASSERT_EQ(input.RegionCount(), grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i) {
      const auto& r = input.m_regions[i];
      // Equality also covers the 840 x 816 frame size and the reference point, so a row of the
      // region table paired with the wrong reference row would fail.
      EXPECT_EQ(r, vorn::image_processing::Roi(grid[i].x0, grid[i].x1, grid[i].y0, grid[i].y1, 840, 816, grid[i].ref_x,
                                               grid[i].ref_y))
          << "region " << i;
    }
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    // Only ranges with work become subtasks: 9 regions over 4 workers leave three entries here,
    // not four.
    for (const auto& s : input.m_subtasks) ranges.emplace_back(s.Start(), s.Stop());
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_TRUE(log.Contains(kDebugLevel, "WfsPeko_WFS_GP3: Active sub-appertures: 9"));
    // The section size is the length of the first range, for example 5 for 9 regions on 2 workers,
    // where the last range has only 4.
    EXPECT_TRUE(log.Contains(kDebugLevel, fmt::format("WfsPeko_WFS_GP3: Balancing centroiding task pool, ROI section "
                                                      "size {}",
                                                      c.ranges.front().second - c.ranges.front().first)));
    EXPECT_TRUE(log.Contains(kDebugLevel, fmt::format("WfsPeko_WFS_GP3: Constructing centroiding task {}..{} / 9",
                                                      c.ranges.back().first, c.ranges.back().second)));
  }
}

TEST(WfsPekoInput, ConstructionErrorsNameTheirCause) {
  PekoCalibration calibration;
  Registries registries;
  const auto grid = WfsGrid(3);
  const std::string root = calibration.root.Resource("").string();
  struct Case {
    const char* name;
    std::function<void()> breakFiles;  // run after the good files are written
    std::string camera;
    std::vector<std::pair<std::string, std::string>> changes;
    // Expected beginning of the exception text; what follows it is not compared.
    std::string error;
  };
  // Dimensions are in FITS order, the fastest axis first, so {2, 10} means 10 rows of 2 columns.
  // The values are all 1, because these cases are about shape and type.
  const auto writeFloats = [&](const char* file, std::vector<std::size_t> dims) {
    std::size_t count = 1;
    for (auto d : dims) count *= d;
    const std::vector<float> values(count, 1.0f);
    WfsFiles::Write(calibration.root.Resource(file), values.data(), values.size(), FLOAT_IMG, TFLOAT, dims);
  };
  // Two regions whose table is replaced by the given corners.
  const auto writeCorners = [&](std::vector<std::int32_t> corners) {
    // First writes a consistent set of files for two regions, so that the table written next is
    // the only thing wrong. Otherwise the reference points for 9 regions would be refused before
    // the corners are looked at.
    WfsFiles two(calibration.root, {grid[0], grid[1]});
    // Stored as 32-bit integers, four to a row in the order x0, x1, y0, y1, so that values too
    // large for 16 bits can reach the input.
    WfsFiles::Write(calibration.root.Resource("wfs/rois.fits"), corners.data(), corners.size(), LONG_IMG, TINT,
                    {4, corners.size() / 4});
  };
  const Case cases[] = {
      {"an imaging camera", nullptr, "IMG_GP1", {}, "WfsPeko_IMG_GP1: Incorrect camera ID (for WFS): IMG_GP1"},
      {"a region table of three axes",
       [&] {
         writeFloats("wfs/rois.fits", {4, 9, 2});
       },
       "WFS_GP1",
       {},
       "Unexpecded dimensions for " + root + "wfs/rois.fits, expected: 2D, got: 3D"},
      {"reference points of one axis",
       [&] { writeFloats("wfs/refs.fits", {18}); },
       "WFS_GP1",
       {},
       "Unexpecded dimensions for " + root + "wfs/refs.fits, expected: 2D, got: 1D"},
      {"reference points for 10 regions",
       [&] {
         // The region table has 9 rows and sets the number expected here.
         writeFloats("wfs/refs.fits", {2, 10});
       },
       "WFS_GP1",
       {},
       "Unexpecded Y (rows) dimension for " + root + "wfs/refs.fits, expected: 9, got: 10"},
      {"a control matrix n wide instead of 2n",
       [&] {
         // The matrix needs two columns for each region, one for x and one for y, thus 18 for 9
         // regions, and one row for each of the 52 modes.
         writeFloats("wfs/cm.fits", {9, 52});
       },
       "WFS_GP1",
       {},
       "Unexpecded X (columns) dimension for " + root + "wfs/cm.fits, expected: 18, got: 9"},
      {"a control matrix of 51 modes",
       [&] {
         // The column count is right, so the dimension check passes and the failure comes from
         // reading the matrix itself.
         writeFloats("wfs/cm.fits", {18, 51});
       },
       "WFS_GP1",
       {},
       "WfsPeko_WFS_GP1: cannot read the control matrix " + root + "wfs/cm.fits, Fits: "},
      {"a region table of floats",
       [&] {
         writeFloats("wfs/rois.fits", {4, 9});
       },
       "WFS_GP1",
       {},
       "WfsPeko_WFS_GP1: cannot read the region table " + root + "wfs/rois.fits, "},
      {"a region table value beyond 16 bits",
       [&] {
         // 65536 + 8 = 65544 would become 8 if cut to 16 bits, and the second region would then
         // silently equal the first. The check has to come before the narrowing. Rows are counted
         // from 0.
         writeCorners({8, 32, 12, 36, 65536 + 8, 65536 + 32, 12, 36});
       },
       "WFS_GP1",
       {},
       "WfsPeko_WFS_GP1: region table " + root + "wfs/rois.fits: value 65544 in row 1 does not fit 16 bits"},
      {"a region outside the frame",
       [&] {
         // The corners fit 16 bits but 841 lies beyond the frame width of 840, so the refusal
         // comes from Roi and carries no camera prefix.
         writeCorners({8, 32, 12, 36, 830, 841, 12, 36});
       },
       "WFS_GP1",
       {},
       "Roi: invalid coordinates: (830..841),(12..36)"},
      {"modes2tt_matrix of three values",
       nullptr,
       "WFS_GP1",
       {{"modes2tt_matrix", "[1, 0, 0]"}},
       "WfsPeko_WFS_GP1: modes2tt_matrix (cfg/modes2tt_matrix) must hold 4 values, got 3"},
      {"no pool worker",
       nullptr,
       "WFS_GP1",
       {{"centroiding_pool", "[]"}},
       "WfsPeko_WFS_GP1: No configuration for the centroiding pool, unable to compute slopes"},
      {"no noise removal",
       nullptr,
       "WFS_GP1",
       {{"noise_removal", ""}},
       "CreatePekoNoiseRemoval could not create \"noise_removal\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh good files for each case undo the damage done by the previous one.
    WfsFiles files(calibration.root, grid);
    if (c.breakFiles) c.breakFiles();
    const std::string yaml = WfsYaml(c.camera, vorn::testing::FreeUdpPort(), 2, c.changes);
    // Stays in place if the constructor succeeds, so the comparison fails with a readable text.
    std::string text = "(nothing thrown)";
    try {
      WfsPekoInput input(Node(yaml));
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_EQ(text.substr(0, c.error.size()), c.error);
  }
}

TEST(WfsPekoInput, MoreThan1089RegionsFailRightAfterTheirCountIsReported) {
  PekoCalibration calibration;
  Registries registries;
  std::vector<WfsRegion> regions;
  for (std::size_t i = 0; i < 1090; ++i) {
    // Regions of one pixel, 800 to a row of the frame: number 1089 lands at x = 289, y = 1. All of
    // them are valid, which leaves their number, one above 1089, as the only reason to fail.
    const auto x = static_cast<std::uint16_t>(i % 800), y = static_cast<std::uint16_t>(i / 800);
    regions.push_back({x, static_cast<std::uint16_t>(x + 1), y, static_cast<std::uint16_t>(y + 1), x + 0.5f, y + 0.5f});
  }
  WfsFiles files(calibration.root, regions);
  LogCapture log;
  // std::bad_alloc carries no cause, so the two log lines checked below are what tells an operator
  // why construction failed.
  EXPECT_THROW(WfsPekoInput(Node(WfsYaml("WFS_GP1", vorn::testing::FreeUdpPort(), 1))), std::bad_alloc);
  EXPECT_TRUE(log.Contains(kDebugLevel, "WfsPeko_WFS_GP1: Active sub-appertures: 1090"));
  EXPECT_TRUE(log.Contains(kErrorLevel, "WfsPeko_WFS_GP1: 1090 regions of interest in " +
                                            calibration.root.Resource("wfs/rois.fits").string() +
                                            ", more than the 1089 of a slope set"))
      << log.Dump();
}

TEST(WfsPekoInput, SpotGridFramesBecomeSlopesCoefficientsAndTipTiltOnTwoAndEightWorkers) {
  PekoCalibration calibration;
  const auto grid = WfsGrid();
  WfsFiles files(calibration.root, grid);
  // Built once and used for both pool sizes, so 2 and 8 workers are held to the same slopes.
  const GridFrame frames[] = {{calibration, grid, 1}, {calibration, grid, 2}};
  for (const std::size_t workers : {2u, 8u}) {
    SCOPED_TRACE(fmt::format("{} workers", workers));
    // New for each pool size and declared before the input, so that it outlives it. The exact
    // count of 2 samples at the end needs a monitor that starts from zero.
    Registries registries;
    // The hesp slot keeps data only from the active camera; with another one set, the wait for the
    // sample id below would time out.
    vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(Camera::WFS_GP1);
    const int port = vorn::testing::FreeUdpPort();
    WfsPekoInput input(Node(WfsYaml("WFS_GP1", port, workers)));
    ASSERT_EQ(input.RegionCount(), 1089u);
    const auto resampler = CentroidErrorResampler(Camera::WFS_GP1);
    ASSERT_TRUE(resampler);
    const auto slot = HespSlot();
    BroxStream stream(port, 206, 8, 960 * 816);
    vorn::zarn::PekoWfsDumpFlag().Take();  // no dump from this test
    Started running(input);

    const std::uint32_t base = SampleIdBase() + static_cast<std::uint32_t>(workers) * 10;
    for (std::uint32_t k = 0; k < 2; ++k) {
      SCOPED_TRACE(fmt::format("frame {}", k));
      const GridFrame& frame = frames[k];
      // Set 1 ms into the past, so that the equal timestamps below prove that the exposure time
      // travelled with the frame and was not replaced by the time of arrival.
      const hirlo::Hirlo::time_point exposure = hirlo::Hirlo::now() - 1ms;
      stream.Send(stream.Make(base + k, ExposureBytes(exposure), frame.raw));
      const auto tipTilt = AwaitSample(*resampler, base + k);
      ASSERT_TRUE(tipTilt.has_value()) << "no tip/tilt within 5 s";
      EXPECT_EQ(tipTilt->timestamp, exposure);
      // The tip/tilt is published before the slot is written, so its arrival does not yet mean
      // that the slot holds this sample.
      ASSERT_TRUE(WaitFor([&] { return slot->GetAttribute().GetSampleId() == base + k; }, 5s))
          << "the hesp slot holds sample " << slot->GetAttribute().GetSampleId() << " after 5 s";
      const HespRead read = ReadSlot(*slot);
      EXPECT_EQ(read.timestamp, exposure);
      ASSERT_EQ(read.value->slopes.size(), 1089u);
      std::size_t mismatches = 0, offTarget = 0;
      for (std::size_t i = 0; i < 1089; ++i) {
        // Exact equality is intended: splitting the regions over workers must not alter a single
        // bit of the result.
        if (!(read.value->slopes[i] == frame.reference[i])) ++mismatches;
        // Compares with the planted spot as well, since an error shared by the input and the
        // reference would pass the check above.
        const double dx = read.value->slopes[i].x - frame.offsets[i].first;
        const double dy = read.value->slopes[i].y - frame.offsets[i].second;
        if (std::abs(dx) > 0.02 || std::abs(dy) > 0.02) ++offTarget;
      }
      EXPECT_EQ(mismatches, 0u) << "slopes differing from the region-by-region reference";
      EXPECT_EQ(offTarget, 0u) << "slopes more than 0.02 px from the planted spot";
      ExpectCoefficientsAndTipTilt(*read.value, files.matrix, frame.reference, *tipTilt);
    }
    // The receive thread counts a valid frame after it started the frame's round, so the count may
    // come after the round's outputs.
    const auto& state = vorn::zarn::RuntimeMonitor::GetInstance().state_gp1_wfs_inbound;
    EXPECT_TRUE(WaitFor([&] { return state->GetTopicData().sample_count >= 2; }, 5s))
        << "valid samples: " << state->GetTopicData().sample_count << " of 2 after 5 s";
    const auto record = state->GetTopicData();
    EXPECT_EQ(record.sample_count, 2u);
    EXPECT_EQ(record.error_count, 0u);
  }
}

TEST(WfsPekoInput, TheHespSlotTakesAndWakesOnlyForTheActiveFieldStabilizationCamera) {
  PekoCalibration calibration;
  Registries registries;
  const auto grid = WfsGrid(5);
  WfsFiles files(calibration.root, grid);
  const GridFrame frame(calibration, grid, 3);
  // Deliberately not the camera of the input, so its first frame must not reach the slot's
  // readers.
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(Camera::WFS_GP1);
  const int port = vorn::testing::FreeUdpPort();
  WfsPekoInput input(Node(WfsYaml("WFS_GP2", port, 2)));
  const auto resampler = CentroidErrorResampler(Camera::WFS_GP2);
  const auto slot = HespSlot();
  BroxStream stream(port, 206, 8, 960 * 816);
  vorn::zarn::PekoWfsDumpFlag().Take();

  // A waiter on the slot's synchronizer, as the hesp input bridge waits.
  vorn::common::RunFlag waiting{1};
  std::atomic<int> wakeUps{0};
  std::thread waiter([&] {
    while (slot->GetSynchronizer()->Wait(waiting)) {
      // Counts only wake-ups that come with data. Clearing the flag makes one write count once.
      if (slot->IsDataReady()) {
        ++wakeUps;
        slot->ClearDataReady();
      }
    }
  });
  Started running(input);
  const std::uint32_t id = SampleIdBase() + 100;

  // WFS_GP2 is not the active camera: the write marks new data but keeps nothing and wakes nobody.
  stream.Send(stream.Make(id, ExposureBytes(hirlo::Hirlo::now()), frame.raw));
  // The tip/tilt is delivered whether or not the camera is the active one; only the slot applies
  // that rule.
  ASSERT_TRUE(AwaitSample(*resampler, id).has_value());
  // Waits for the write attempt itself. Without it the checks for "nothing happened" could pass
  // simply because the write had not been tried yet.
  ASSERT_TRUE(WaitFor([&] { return slot->GetAttribute().IsNewData(); }, 5s)) << "no write into the slot in 5 s";
  EXPECT_FALSE(slot->IsDataReady());
  EXPECT_EQ(wakeUps.load(), 0);
  const HespRead before = ReadSlot(*slot);
  EXPECT_EQ(before.id, 0u);
  EXPECT_EQ(before.value->slopes.size(), 0u);

  // Switched while the input is running: the rule must be applied at each write, not once at
  // construction.
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(Camera::WFS_GP2);
  stream.Send(stream.Make(id + 1, ExposureBytes(hirlo::Hirlo::now()), frame.raw));
  EXPECT_TRUE(WaitFor([&] { return wakeUps.load() == 1; }, 5s)) << "wake-ups: " << wakeUps.load() << " of 1 after 5 s";
  const HespRead after = ReadSlot(*slot);
  EXPECT_EQ(after.id, id + 1);
  EXPECT_EQ(after.value->slopes.size(), 25u);
  // The waiter's loop ends only when Wait() sees this flag at 0, so the join would hang without
  // it.
  waiting.store(0);
  waiter.join();
  // The active camera belongs to the process, so it is put back for tests that run later.
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(Camera::IMG_GP1);
}

TEST(WfsPekoInput, ALateRoundIsCountedAndEachRoundKeepsItsOwnFrame) {
  PekoCalibration calibration;
  Registries registries;
  const auto grid = WfsGrid(5);
  WfsFiles files(calibration.root, grid);
  const GridFrame frames[] = {{calibration, grid, 4}, {calibration, grid, 5}};
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(Camera::WFS_PDS);
  const int port = vorn::testing::FreeUdpPort();
  ProbedInput input(Node(WfsYaml("WFS_PDS", port, 2)));
  const auto resampler = CentroidErrorResampler(Camera::WFS_PDS);
  const auto slot = HespSlot();
  BroxStream stream(port, 206, 8, 960 * 816);
  vorn::zarn::PekoWfsDumpFlag().Take();
  LogCapture log;
  Started running(input);
  const std::uint32_t id = SampleIdBase() + 200;
  // Two distinct times, so that a round which picked up the other frame's timestamp is noticed.
  const hirlo::Hirlo::time_point exposures[] = {hirlo::Hirlo::now() - 2ms, hirlo::Hirlo::now() - 1ms};

  bool waitSeen = false;
  {
    // Holding the slot's lock holds the first round's completion task (it writes the slot last).
    std::shared_lock hold(slot->GetAttribute().GetMutex());
    stream.Send(stream.Make(id, ExposureBytes(exposures[0]), frames[0].raw));
    const auto first = AwaitSample(*resampler, id);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->timestamp, exposures[0]);
    stream.Send(stream.Make(id + 1, ExposureBytes(exposures[1]), frames[1].raw));
    // Shows that the second frame has been received while the first round is still open, the
    // situation that makes a round late. Leaving the block releases the slot and lets both rounds
    // finish.
    ASSERT_TRUE(log.WaitFor(kDebugLevel, fmt::format("sample_id = {}", id + 1), 5s)) << log.Dump();
    // The receive thread now waits for the held round: blocked on a futex, not in a receive.
    waitSeen = WaitFor([&] { return BlockedIn(input.ReceiveTid()) == SYS_futex; }, 5s);
  }
  const auto second = AwaitSample(*resampler, id + 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->timestamp, exposures[1]);
  ASSERT_TRUE(WaitFor([&] { return slot->GetAttribute().GetSampleId() == id + 1; }, 5s));
  const HespRead read = ReadSlot(*slot);
  EXPECT_EQ(read.timestamp, exposures[1]);
  ASSERT_EQ(read.value->slopes.size(), 25u);
  // The frames have different seeds, so pixels mixed from both would give slopes unlike frames[1].
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(read.value->slopes[i], frames[1].reference[i]) << "region " << i;
  // The late count is certain only if the receive thread was seen waiting. Otherwise the lock may
  // have been released before the thread got that far, and the round would have been on time.
  if (waitSeen) {
    EXPECT_EQ(input.LateRounds(), 1u);
    EXPECT_TRUE(
        log.Contains(kDebugLevel, "WfsPeko_WFS_PDS: ComputeSlopes: Centroiding task has not completed on time"));
  } else {
    RecordProperty("late_round", "not checked: /proc/self/task/<tid>/syscall unreadable");
  }
}

TEST(WfsPekoInput, SimulatedSlopeSetsReplaceTheCameraAndAWrongSizedOneKeepsThePreviousSlopes) {
  PekoCalibration calibration;
  Registries registries;
  const auto grid = WfsGrid(4);  // 16 regions
  WfsFiles files(calibration.root, grid);
  const GridFrame frame(calibration, grid, 6);
  auto simulator = std::make_shared<FakeSimulator>();
  InstalledSimulator installed(simulator);
  vorn::zarn::VornTelescopeStateManager::SetActiveCameraFS(Camera::WFS_GP1);
  const int port = vorn::testing::FreeUdpPort();
  WfsPekoInput input(Node(WfsYaml("WFS_GP1", port, 2)));
  const auto resampler = CentroidErrorResampler(Camera::WFS_GP1);
  const auto slot = HespSlot();
  BroxStream stream(port, 206, 8, 960 * 816);
  vorn::zarn::PekoWfsDumpFlag().Take();
  LogCapture log;
  Started running(input);
  std::uint32_t id = SampleIdBase() + 300;

  std::vector<Slope> simulated(16);
  // Each region gets its own pair, up to x = 1.5 and y = -0.75 for region 15, so slopes stored at
  // the wrong index are caught.
  for (std::size_t i = 0; i < 16; ++i) simulated[i] = {1.0, 0.1 * static_cast<double>(i), -0.05 * i};
  std::vector<Slope> tooMany(17, Slope{1.0, 0.5, 0.5});
  // given is what the simulator offers, projected the slopes that the round must work with.
  struct Step {
    const char* name;
    bool fresh;
    std::vector<Slope> given;
    std::vector<Slope> projected;
  };
  // The order matters: the second and third steps expect the slopes left by the first. The last
  // step shows that a refusal does not block later sets.
  const Step steps[] = {
      {"fresh slopes of this camera", true, simulated, simulated},
      {"nothing fresh: the previous slopes again", false, {}, simulated},
      {"17 slopes for 16 regions: refused, the previous slopes again", true, tooMany, simulated},
      {"fresh slopes again", true, std::vector<Slope>(frame.reference), frame.reference},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    simulator->Set(step.fresh, step.given);
    ++id;
    // The camera frame still starts the round, although its own slopes must not appear. The same
    // image is sent each time, so changes in the output come from the simulator alone.
    stream.Send(stream.Make(id, ExposureBytes(hirlo::Hirlo::now()), frame.raw));
    const auto tipTilt = AwaitSample(*resampler, id);
    ASSERT_TRUE(tipTilt.has_value());
    ASSERT_TRUE(WaitFor([&] { return slot->GetAttribute().GetSampleId() == id; }, 5s));
    const HespRead read = ReadSlot(*slot);
    ASSERT_EQ(read.value->slopes.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(read.value->slopes[i], step.projected[i]) << "region " << i;
    // Coefficients and tip/tilt must follow the slopes actually used, including in the two steps
    // that repeat the previous set.
    ExpectCoefficientsAndTipTilt(*read.value, files.matrix, step.projected, *tipTilt);
  }
  // Only the set of 17 counts as refused; the step with nothing fresh is an ordinary repeat.
  EXPECT_EQ(input.RefusedSimulatedSlopeSets(), 1u);
  EXPECT_EQ(log.Count(kErrorLevel, "WfsPeko_WFS_GP1: Unsolicited change of active subapertures not supported"), 1u);
}

TEST(WfsPekoInput, CentroidSimulationWithoutAnEnabledSimulatorOnlyWarns) {
  PekoCalibration calibration;
  Registries registries;
  WfsFiles files(calibration.root, WfsGrid(2));
  LogCapture log;
  // Enabled in the configuration while no simulator is installed: construction must still succeed,
  // with a single warning.
  WfsPekoInput input(Node(WfsYaml("WFS_GP1", vorn::testing::FreeUdpPort(), 1, {{"centroid_sim_enabled", "true"}})));
  EXPECT_EQ(log.Count(kWarnLevel, "WfsPekoInput: Centroid simulation is enabled, but no simulator is setup."), 1u);
}

TEST(WfsPekoInput, TheFirstFrameIsDumpedAndEveryFrameReachesTheSimulationTopic) {
  PekoCalibration calibration;
  Registries registries;
  shmtest::ShmEnv shm;
  const auto grid = WfsGrid(3);
  WfsFiles files(calibration.root, grid);
  const GridFrame frame(calibration, grid, 7);
  const int port = vorn::testing::FreeUdpPort();
  WfsPekoInput input(Node(WfsYaml("WFS_GP3", port, 2, {{"sim_out", "true"}, {"shm_topic", "gp3_wfs_img"}})));
  const auto resampler = CentroidErrorResampler(Camera::WFS_GP3);
  // Opened after the input has been built, because the input creates the topic's segment.
  shmtest::RawSegment segment(shm.Path("gp3_wfs_img"));
  BroxStream stream(port, 206, 8, 960 * 816);
  const std::uint32_t id = SampleIdBase() + 400;
  const auto dumpName = [](std::uint32_t sample, const char* kind) {
    return fmt::format("/tmp/peko_input_6_{}_{}.fits", sample, kind);
  };
  for (const char* kind : {"scrambled", "unscrambled"}) {
    // Process ids repeat, so files of an earlier run may bear these names and would make the
    // existence checks below meaningless.
    std::filesystem::remove(dumpName(id, kind));
    std::filesystem::remove(dumpName(id + 1, kind));
  }
  // The dump flag is shared by the process and used up by one Take(), as the tests above do to
  // prevent dumps. It must be armed again before the input starts receiving.
  vorn::zarn::PekoWfsDumpFlag().Rearm();
  Started running(input);

  const hirlo::Hirlo::time_point exposure = hirlo::Hirlo::now();
  for (std::uint32_t k = 0; k < 2; ++k) {
    stream.Send(stream.Make(id + k, ExposureBytes(exposure), frame.raw));
    ASSERT_TRUE(AwaitSample(*resampler, id + k).has_value());
    // The counter goes to 1 and then 2. Waiting for it before reading, and sending the next frame
    // only afterwards, keeps the topic from being read halfway through a write.
    ASSERT_TRUE(WaitFor([&] { return segment.U64(40) == k + 1; }, 5s)) << "write counter " << segment.U64(40);
    // The slot holds the WfsTopic: timestamp, sample id, 1089 slope slots, count.
    vorn::defs::WfsTopic topic{};
    const auto bytes = segment.Bytes(80, sizeof topic);
    std::memcpy(static_cast<void*>(&topic), bytes.data(), bytes.size());
    EXPECT_EQ(topic.sample_id, id + k);
    EXPECT_EQ(topic.timestamp, exposure);
    ASSERT_EQ(topic.slopes.size(), 9u);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(topic.slopes[i], frame.reference[i]);
  }
  EXPECT_TRUE(std::filesystem::exists(dumpName(id, "scrambled")));
  EXPECT_TRUE(std::filesystem::exists(dumpName(id, "unscrambled")));
  // The first frame used up the flag, so the second must leave no file.
  EXPECT_FALSE(std::filesystem::exists(dumpName(id + 1, "scrambled")));
  for (const char* kind : {"scrambled", "unscrambled"}) std::filesystem::remove(dumpName(id, kind));
}

}  // namespace
}  // namespace vorn_wfsPekoInput_test
