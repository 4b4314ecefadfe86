// The camera-input base: slope subtasks, the centroiding-option and region commands, the pool rules
// of the imaging and wavefront-sensor bases, the simulation output, and the receive loop of a
// wavefront-sensor input whose round is still running when the next frame arrives.
#include "zarnlib/cameraInput/cameraInput.hpp"
#include "zarnlib/cameraInput/imgCameraInput.hpp"
#include "zarnlib/cameraInput/pekoInput.hpp"

#include "cameraTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace vorn_cameraInput_test {
namespace {

using namespace std::chrono_literals;
using namespace camtest;
using vorn::common::kDebugLevel;
using vorn::common::kErrorLevel;
using vorn::common::LogCapture;
using vorn::defs::Camera;
using vorn::defs::Slope;
using vorn::image_processing::CentroidingCOG;
using vorn::image_processing::CentroidingOptions;
using vorn::image_processing::NoiseRemovalBase;
using vorn::image_processing::Roi;
using vorn::image_processing::Window;
using vorn::zarn::CameraInput;
using vorn::zarn::ImgCameraInput;
using vorn::zarn::PekoInput;
using vorn::zarn::WfsCameraInput;
using Subtask = CameraInput::ComputeSlopesSubtask;

namespace {

// Noise removal that copies the raw pixels of the region into its float frame, and remembers the
// regions it was given.
class CopyNoiseRemoval : public NoiseRemovalBase {
 public:
  // The base receives a frame of zeros and a frame of ones, but RemoveNoise below reads neither,
  // so the pixel values pass through unchanged and the tests can work out fluxes by hand.
  CopyNoiseRemoval(std::size_t c, std::size_t r)
      : NoiseRemovalBase(c, r, AlignedFrame<float>(c * r, 0.0f), AlignedFrame<float>(c * r, 1.0f)), m_frame(c * r) {}
  // Only the half-open region x_min..x_max, y_min..y_max is copied; pixels outside it keep what an
  // earlier call left. The window argument is ignored.
  void RemoveNoise(gsl::span<const std::uint16_t> raw, const std::optional<Window>&,
                   const std::optional<Roi>& roi) override {
    // The region is dereferenced without a check, so a caller has to pass one; an empty optional
    // is not allowed here.
    given.push_back(*roi);
    for (std::size_t y = roi->y_min; y < roi->y_max; ++y) {
      for (std::size_t x = roi->x_min; x < roi->x_max; ++x) m_frame[y * columns + x] = raw[y * columns + x];
    }
  }
  const AlignedFrame<float>& GetFrame() const override { return m_frame; }
  AlignedFrame<float>& GetFrame() override { return m_frame; }

  // One entry per RemoveNoise call, in call order. It is public so that a test can read it through
  // a reference after the object has moved into a subtask.
  std::vector<Roi> given;

 private:
  AlignedFrame<float> m_frame;
};

std::unique_ptr<CentroidingCOG<float>> Cog(std::size_t c, std::size_t r) {
  return std::make_unique<CentroidingCOG<float>>(c, r, 100.0);
}

CameraInput::FrameBuffer Frame(std::size_t c, std::size_t r) {
  return {AlignedFrame<std::uint16_t>(c * r, 0), std::nullopt};
}

// An imaging input that never receives: the commands and the imaging set-up, without a network peer.
class TestImgInput : public ImgCameraInput {
 public:
  // The camera id from the node becomes part of the unit name, which is why the expected error
  // texts below begin with, for example, "TestImg_IMG_GP1: ". SetUpImaging takes a factory, not a
  // finished object, for the noise removal, and the factory's frame size must match the 840 x 816
  // given to the base.
  explicit TestImgInput(const juv::configng::PykConfigNode& node)
      : ImgCameraInput("TestImg_" + node["camera_id"].As<std::string>(), node, CameraUdpDefaults(0),
                       CameraQuilpDefaults(4), CameraBroxDefaults(0, 0), 840, 816) {
    SetUpImaging(node, 840, 816, [] { return std::make_unique<CopyNoiseRemoval>(840, 816); });
  }
  // Reports a time-out with an empty sample at once, without touching a socket.
  ReceiveResult Receive() override {
    return {std::make_error_code(std::errc::timed_out), fv::brox::Receiver::Sample{}};
  }
  hirlo::Hirlo::time_point ExposureTime() const override { return {}; }
  const Roi& Region0() const { return m_regions.front(); }

 protected:
  void DiagnoseFrame(const FrameBuffer&) const override {}
};

// The text in extra lands after refpos inside the same "cfg" mapping that Node() opens, so its
// keys need the two-space indent and a line end. A free UDP port is asked for on each call.
std::string TestImgYaml(const std::string& camera, const std::string& extra = "") {
  return fmt::format(
      "  camera_id: {}\n  busy: false\n  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: lo\n"
      "  cent_box: [40, 20]\n  refpos: [420.0, 408.0]\n{}",
      camera, vorn::testing::FreeUdpPort(), extra);
}

}  // namespace

TEST(ComputeSlopesSubtask, RangesOfTwoSubtasksGiveEverySlopeOnce) {
  // Five regions of a 100 x 20 frame, each with one bright pixel 2 columns right of and 1 row
  // below its reference point.
  std::vector<Roi> regions;
  auto frame = Frame(100, 20);
  for (std::uint16_t k = 0; k < 5; ++k) {
    const std::uint16_t x0 = k * 20;
    // For k = 3 the region spans columns 60..70 with its reference at (65, 10), and the bright
    // pixel of value 13 sits at column 67, row 11. The expected slope is therefore flux 13, x 2, y
    // 1. The flux differs per region, so swapped results would show.
    regions.emplace_back(x0, x0 + 10, 5, 15, 100, 20, x0 + 5.0, 10.0);
    frame.first[11 * 100 + x0 + 7] = static_cast<std::uint16_t>(10 + k);
  }
  // The two ranges are half-open, [0, 3) and [3, 5), and meet at 3 without overlap. Each subtask
  // gets its own noise removal and centroiding object, while both refer to the same region list.
  Subtask first(std::make_unique<CopyNoiseRemoval>(100, 20), nullptr, Cog(100, 20), 0, 3, regions);
  Subtask second(std::make_unique<CopyNoiseRemoval>(100, 20), nullptr, Cog(100, 20), 3, 5, regions);
  first.ComputeSlopes(frame);
  second.ComputeSlopes(frame);

  // The -1 entries cannot result from these frames, so an index that neither subtask writes is
  // noticed.
  std::vector<Slope> all(5, Slope{-1, -1, -1});
  first.CopySlopes(all);
  second.CopySlopes(all);
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(all[k], (Slope{10.0 + k, 2.0, 1.0}));
  }
  std::vector<Slope> one(1, Slope{-1, -1, -1});
  second.CopySlopes(one);
  EXPECT_EQ(one[0], (Slope{-1, -1, -1})) << "a subtask from region 3 on has nothing for a span of one";
  // This subtask holds three slopes but the target has room for one: the copy stops at the end of
  // the span instead of writing past it.
  first.CopySlopes(one);
  EXPECT_EQ(one[0], (Slope{10, 2, 1}));
}

TEST(ComputeSlopesSubtask, BadPixelCorrectionCleansTheEnlargedRegionAndCorrectsBeforeCentroiding) {
  const std::vector<Roi> regions{Roi(10, 20, 5, 15, 100, 20, 15.0, 10.0)};
  auto frame = Frame(100, 20);
  frame.first[10 * 100 + 15] = 1000;  // a hot pixel at the reference point
  frame.first[10 * 100 + 14] = 8;     // its left and right neighbours
  frame.first[10 * 100 + 16] = 8;
  auto noise = std::make_unique<CopyNoiseRemoval>(100, 20);
  // The reference has to be taken before the unique_ptr is moved into the subtask. It stays usable
  // as long as the subtask keeps the object, so the regions are read while the subtask is still
  // alive.
  CopyNoiseRemoval& seen = *noise;
  // The nine weights form a 3 x 3 neighbourhood with ones left and right of the centre, so pixel
  // (15, 10) becomes (8 + 8) / 2 = 8. The flux is then 8 + 8 + 8 = 24. Uncorrected it would be
  // 1016, with both offsets still 0 because the pattern is symmetric: the flux is what proves the
  // correction.
  auto correction = std::make_unique<vorn::image_processing::bad_pixel_correction_block>(
      100, 20, std::vector<std::pair<std::uint32_t, std::uint32_t>>{{15, 10}},
      std::vector<float>{0, 0, 0, 1, 0, 1, 0, 0, 0});
  Subtask subtask(std::move(noise), std::move(correction), Cog(100, 20), 0, 1, regions);
  subtask.ComputeSlopes(frame);
  // The enlarged region is cleaned, each of its pixels once (row by row).
  const Roi enlarged = regions[0].Enlarge(1);
  std::size_t pixels = 0;
  // The number of calls is left open: containment and the summed size are checked, so cleaning in
  // one piece or row by row both satisfy the test.
  for (const Roi& r : seen.given) {
    EXPECT_TRUE(r.x_min >= enlarged.x_min && r.x_max <= enlarged.x_max && r.y_min >= enlarged.y_min &&
                r.y_max <= enlarged.y_max);
    pixels += r.size;
  }
  EXPECT_EQ(pixels, enlarged.size);
  std::vector<Slope> out(1);
  subtask.CopySlopes(out);
  EXPECT_EQ(out[0], (Slope{24.0, 0.0, 0.0})) << "the hot pixel is replaced by the mean of its neighbours";
}

TEST(ComputeSlopesSubtask, RangesOutsideTheRegionListAreRefused) {
  const std::vector<Roi> regions(5, Roi(0, 1, 0, 1, 10, 10, 0.0, 0.0));
  struct Case {
    std::size_t start, stop;
  };
  // A valid range needs start < stop <= number of regions. The cases are an empty range at the
  // beginning and in the middle, a reversed one, and one whose stop of 6 exceeds the five regions.
  for (const Case c : {Case{0, 0}, Case{3, 3}, Case{4, 3}, Case{2, 6}}) {
    SCOPED_TRACE(fmt::format("[{}, {})", c.start, c.stop));
    LogCapture log;
    const std::string text = vorn::testing::ThrownText<std::runtime_error>(
        [&] { Subtask(std::make_unique<CopyNoiseRemoval>(10, 10), nullptr, Cog(10, 10), c.start, c.stop, regions); });
    EXPECT_EQ(text, "ComputeSlopesSubtask: start/stop misconfiguration");
    EXPECT_TRUE(log.Contains(kErrorLevel, text));
  }
  // The upper limit itself is allowed: [4, 5) covers just the last region.
  EXPECT_NO_THROW(Subtask(std::make_unique<CopyNoiseRemoval>(10, 10), nullptr, Cog(10, 10), 4, 5, regions));
}

TEST(CameraInput, CentroidingOptionsAreReplacedAndReported) {
  Registries registries;
  TestImgInput input(Node(TestImgYaml("IMG_GP1")));
  using Options = std::tuple<std::size_t, float, std::size_t>;
  EXPECT_EQ(input.GetCOptions(), Options(3, 0.0f, 0)) << "no centroiding_algorithm: centre of gravity";
  struct Case {
    std::size_t code;
    float threshold;
    std::size_t nbrightest;
    Options want;
  };
  // Options that do not belong to the chosen algorithm are reported as zero, whatever was passed:
  // code 1 keeps the threshold, code 2 keeps nbrightest and drops the threshold 3.0, and code 3
  // drops both.
  const Case cases[] = {{1, 5.0f, 0, {1, 5.0f, 0}}, {2, 3.0f, 7, {2, 0.0f, 7}}, {3, 1.0f, 1, {3, 0.0f, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    input.SetCOptions(c.code, c.threshold, c.nbrightest);
    EXPECT_EQ(input.GetCOptions(), c.want);
  }
}

TEST(CameraInput, RefusedCentroidingOptionsChangeNothing) {
  Registries registries;
  TestImgInput input(Node(TestImgYaml("IMG_GP1")));
  // A state other than the default (3, 0, 0) is set first, so that keeping the old options can be
  // told apart from falling back to the default.
  input.SetCOptions(1, 2.5f, 0);
  struct Case {
    std::size_t code;
    std::size_t nbrightest;
    std::string error;
  };
  // Codes 0 and 4 are the neighbours of the valid range 1 to 3. Code 2 is valid in itself, but
  // needs a non-zero nbrightest.
  const Case cases[] = {
      {2, 0, "SetNBrightest: nbrightest must not be 0"},
      {0, 1, "TestImg_IMG_GP1: Undefined centroiding algorithm: 0"},
      {4, 1, "TestImg_IMG_GP1: Undefined centroiding algorithm: 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    LogCapture log;
    std::string text;
    // The exception is caught by hand because its type depends on the case: std::invalid_argument
    // for the zero nbrightest, some other std::exception for an unknown code. If nothing is
    // thrown, text stays empty and the comparison below fails.
    try {
      input.SetCOptions(c.code, 9.0f, c.nbrightest);
    } catch (const std::exception& e) {
      text = e.what();
      EXPECT_EQ(c.code == 2, dynamic_cast<const std::invalid_argument*>(&e) != nullptr) << "exception type";
    }
    EXPECT_EQ(text, c.error);
    EXPECT_TRUE(log.Contains(kErrorLevel, c.error));
    EXPECT_EQ(input.GetCOptions(), std::make_tuple(std::size_t{1}, 2.5f, std::size_t{0}));
  }
}

TEST(ImgCameraInput, SetRoiMovesRegionZeroAroundTheNewReference) {
  Registries registries;
  TestImgInput input(Node(TestImgYaml("IMG_GP2")));
  EXPECT_EQ(input.Region0(), Roi(400, 440, 398, 418, 840, 816, 420.0, 408.0)) << "from cent_box and refpos";
  struct Case {
    std::size_t width, height;
    float x, y;
    Roi want;
  };
  // Half the size is subtracted from the unrounded reference, and the result is cut to a whole
  // pixel. In the second case 100.5 - 20.5 = 80 gives columns 80..121, and 50.25 - 10.5 = 39.75
  // gives rows 39..60. The region keeps the fractional reference, while GetRefPos returns it
  // truncated, here (100, 50).
  const Case cases[] = {
      {40, 20, 420.0f, 408.0f, Roi(400, 440, 398, 418, 840, 816, 420.0, 408.0)},
      {41, 21, 100.5f, 50.25f, Roi(80, 121, 39, 60, 840, 816, 100.5, 50.25)},
      {840, 816, 420.0f, 408.0f, Roi(0, 840, 0, 816, 840, 816, 420.0, 408.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} x {} at ({}, {})", c.width, c.height, c.x, c.y));
    input.SetRoi(c.width, c.height, c.x, c.y);
    EXPECT_EQ(input.Region0(), c.want);
    EXPECT_EQ(input.GetRefPos(), std::make_pair(static_cast<std::size_t>(c.x), static_cast<std::size_t>(c.y)));
    // Adding a std::size_t zero converts width and height to std::size_t, so that make_pair yields
    // a pair of that type.
    EXPECT_EQ(input.GetRoiSize(), std::make_pair(c.want.width + std::size_t{0}, c.want.height + std::size_t{0}));
  }
}

TEST(ImgCameraInput, SetRoiOutsideTheImageOrEmptyIsRefusedBeforeAnyWrapAndRegionZeroStays) {
  Registries registries;
  TestImgInput input(Node(TestImgYaml("IMG_GP2")));
  input.SetRoi(40, 20, 420.0f, 408.0f);
  struct Case {
    std::size_t width, height;
    float x, y;
    std::string error;
  };
  // The limits have to be checked before they are narrowed. With width 131100 the columns are 420
  // - 65550 = -65130 to 65970; reduced to 16 bits these would read 406..434, a region that fits
  // the image. Empty regions get a different message, because their position is inside the image
  // but their start equals their end.
  const Case cases[] = {
      {40, 20, 10.0f, 408.0f, "Roi: region (-10..30),(398..418) does not fit the 840 x 816 image"},
      {40, 20, 830.0f, 408.0f, "Roi: region (810..850),(398..418) does not fit the 840 x 816 image"},
      {40, 20, 420.0f, -5.0f, "Roi: region (400..440),(-15..5) does not fit the 840 x 816 image"},
      {131100, 20, 420.0f, 408.0f, "Roi: region (-65130..65970),(398..418) does not fit the 840 x 816 image"},
      {0, 0, 420.0f, 408.0f, "Roi: invalid coordinates: (420..420),(408..408)"},
      {0, 20, 420.0f, 408.0f, "Roi: invalid coordinates: (420..420),(398..418)"},
      {40, 0, 420.5f, 408.5f, "Roi: invalid coordinates: (400..440),(408..408)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { input.SetRoi(c.width, c.height, c.x, c.y); }),
              c.error);
    // Checked after each refusal, so a partly applied region would show at the case that caused
    // it.
    EXPECT_EQ(input.Region0(), Roi(400, 440, 398, 418, 840, 816, 420.0, 408.0));
  }
}

TEST(CameraInputBases, PoolRulesOfTheImagingAndWavefrontSensorBases) {
  Registries registries;
  struct Wfs : PekoInput<WfsCameraInput> {
    using PekoInput<WfsCameraInput>::PekoInput;
  };
  // The text ends after a complete list item, so a further "- {thread_name: ...}" line can be
  // appended to get a second worker, as done below.
  const std::string pool = "  centroiding_pool:\n    - {thread_name: cam_w0}\n";
  {
    LogCapture log;
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { TestImgInput(Node(TestImgYaml("IMG_GP3", pool))); }),
              "TestImg_IMG_GP3: Centroiding pool is configured but not used for VIS/IMG processing");
    EXPECT_TRUE(log.Contains(kErrorLevel, "Centroiding pool is configured but not used"));
  }
  {
    LogCapture log;
    // The rule is the reverse of the imaging one: without a pool a wavefront-sensor input cannot
    // compute slopes, so construction fails. The pool size is logged before that.
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { Wfs("WfsTest", Node(TestImgYaml("WFS_GP1"))); }),
              "WfsTest: No configuration for the centroiding pool, unable to compute slopes");
    EXPECT_TRUE(log.Contains(kDebugLevel, "WfsTest: centroiding_pool size: 0"));
  }
  Wfs wfs("WfsTest", Node(TestImgYaml("WFS_GP1", pool + "    - {thread_name: cam_w1}\n")));
  EXPECT_EQ(wfs.GetWorkerCount(), 2u);
  // This camera id fails in a std::map::at lookup. The expected text is the one libstdc++ uses, so
  // the check depends on that standard library.
  EXPECT_EQ(vorn::testing::ThrownText<std::out_of_range>([&] { TestImgInput(Node(TestImgYaml("IMG_GP4"))); }),
            "map::at");
}

namespace {

// A wavefront-sensor input with one worker whose task waits at a gate the test opens, and whose
// completion task records the sample id of the frame its round processed.
class GatedWfsInput : public PekoInput<WfsCameraInput> {
 public:
  explicit GatedWfsInput(const juv::configng::PykConfigNode& node) : PekoInput("GatedWfs", node) {
    AttachMonitor();
    // The region must be in m_regions before the span below is taken: over an empty list the range
    // [0, 1) would be refused by the subtask's constructor.
    m_regions.emplace_back(0, 8, 0, 8, 960, 816, 4.0, 4.0);
    m_subtasks.emplace_back(std::make_unique<CopyNoiseRemoval>(960, 816), nullptr, Cog(960, 816), 0, 1,
                            std::span<const Roi>(m_regions));
    // The start is counted before the wait, so the test can see a round that is held at the gate.
    // The wait releases the mutex, which lets Open() and TasksStarted() take it meanwhile. The
    // lock ends before the slopes are computed.
    m_pool.ProvisionTask(0, [this] {
      {
        std::unique_lock lock(m_mutex);
        ++m_tasksStarted;
        m_cv.wait(lock, [this] { return m_open; });
      }
      // The frame is fetched after the gate has opened, when a newer one may already have arrived;
      // this is the moment at which a round could pick up the wrong frame.
      UseActiveFrame([this](const FrameBuffer& frame) { m_subtasks.front().ComputeSlopes(frame); });
    });
    m_pool.ProvisionCompletionTask([this] {
      std::lock_guard lock(m_mutex);
      m_completedIds.push_back(RoundStamp().sample_id);
    });
  }

  ReceiveResult Receive() override {
    // Stores the kernel's thread id, which names the thread's directory under /proc/self/task and
    // is what BlockedIn() needs. The value is atomic because the test thread reads it while the
    // receive thread writes it.
    m_receiveTid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    return PekoInput::Receive();
  }

  // The gate is never closed again, so one call releases the waiting round and lets later rounds
  // pass. Opening before a task waits is not lost either, since the wait tests m_open first.
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_cv.notify_all();
  }
  int TasksStarted() {
    std::lock_guard lock(m_mutex);
    return m_tasksStarted;
  }
  // Returns a copy made under the lock, so the caller can compare it while the completion task may
  // still append.
  std::vector<std::uint32_t> CompletedIds() {
    std::lock_guard lock(m_mutex);
    return m_completedIds;
  }
  pid_t ReceiveTid() const { return m_receiveTid.load(); }
  std::uint64_t LateRounds() const { return m_statistics->LateCentroidingCount(); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_open = false;
  int m_tasksStarted = 0;
  std::vector<std::uint32_t> m_completedIds;
  std::atomic<pid_t> m_receiveTid{0};
};

}  // namespace

TEST(CameraInput, AFrameDuringARunningRoundWaitsCountsALateRoundAndTheRoundKeepsItsOwnFrame) {
  Registries registries;
  GatedWfsInput input(
      Node(TestImgYaml("WFS_GP2", "  timeout: 20 ms\n  centroiding_pool:\n    - {thread_name: gated_w0}\n")));
  // The 206 packets are a leader, a trailer and 204 payload packets. A frame of 960 x 816 two-byte
  // pixels has 1566720 bytes, which is 7680 bytes or four rows per payload packet. The extension
  // size 8 matches the length of ExposureBytes.
  BroxStream stream(input.m_udp_cfg.udp.listen, 206, 8, 960 * 816);
  const std::vector<std::uint16_t> pixels(960 * 816, 1);
  const auto exposure = ExposureBytes(hirlo::Hirlo::now());
  LogCapture log;
  // Declared after the input and the log capture, so at the end of the test the input is stopped
  // before either of them is destroyed.
  Started running(input);

  stream.Send(stream.Make(101, exposure, pixels));
  // Frame 102 may be sent only once the round of frame 101 is held at the gate; otherwise there
  // would be no running round for it to meet.
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return input.TasksStarted() == 1; }, 5s))
      << "the round of frame 101 did not start within 5 s";
  stream.Send(stream.Make(102, exposure, pixels));
  ASSERT_TRUE(log.WaitFor(kDebugLevel, "GatedWfs: Received frame at", 5s));
  ASSERT_TRUE(log.WaitFor(kDebugLevel, "sample_id = 102", 5s)) << log.Dump();
  // The receive thread now waits for the round of frame 101: blocked on a futex, not in a receive.
  const bool waitSeen = vorn::testing::WaitFor([&] { return BlockedIn(input.ReceiveTid()) == SYS_futex; }, 5s);
  // Opened after the receive thread was seen waiting, so that the late round has been noticed by
  // then. Both rounds can now finish.
  input.Open();
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return input.CompletedIds().size() == 2; }, 5s))
      << "rounds completed: " << input.CompletedIds().size() << " of 2 after 5 s";
  EXPECT_EQ(input.CompletedIds(), (std::vector<std::uint32_t>{101, 102}))
      << "each round reports the frame it processed, although frame 102 had arrived during the first";
  // Where the thread's system call cannot be read, the gate may open before the receive thread
  // looks at the round, and then no late round is seen: only the round's own frame is checked.
  if (waitSeen) {
    EXPECT_EQ(input.LateRounds(), 1u);
    EXPECT_TRUE(log.Contains(kDebugLevel, "GatedWfs: ComputeSlopes: Centroiding task has not completed on time"));
  } else {
    RecordProperty("late_round", "not checked: /proc/self/task/<tid>/syscall unreadable");
  }
}

TEST(SimulatorOutput, TopicsLargerThanTheRecordAreRefused) {
  shmtest::ShmEnv shm;
  LogCapture log;
  using Output = CameraInput::SimulatorOutput<vorn::defs::CentroidError>;
  // A topic must not carry more bytes than the record has, because sending copies the topic's size
  // from the record. A smaller topic is accepted: gp_2_cent_err below takes just the first 24
  // bytes.
  EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([] { Output("fs_in"); }),
            "SimulatorOutput: topic fs_in carries 160 bytes, more than the 40 bytes of its record");
  EXPECT_TRUE(log.Contains(kErrorLevel, "SimulatorOutput: topic fs_in carries 160 bytes"));
  EXPECT_FALSE(shmtest::Exists(shm.Path("fs_in"))) << "the refusal comes before the segment is made";
  EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([] { Output("no_such_topic"); }),
            "SHM queue 'no_such_topic' not found!");
}

TEST(SimulatorOutput, EverySendOverwritesTheSlotAndAdvancesTheWriteCounterWithoutAReader) {
  shmtest::ShmEnv shm;
  CameraInput::SimulatorOutput<vorn::defs::CentroidError> output("gp_2_cent_err");
  for (std::uint32_t id = 1; id <= 3; ++id) {
    // Value-initialised so that the padding is zero; the padding bytes are part of what is
    // compared below.
    vorn::defs::CentroidError e{};
    e.timestamp = hirlo::Hirlo::time_point(hirlo::Hirlo::duration(1000 + id));
    e.sample_id = id;
    e.slope = {2.5 * id, 7.0, 8.0};
    output.TrySend(e);
    const shmtest::RawSegment segment(shm.Path("gp_2_cent_err"));
    // An 80-byte header is followed by one slot of 24 bytes. The size stays the same after each
    // send, because a new record replaces the previous one in that slot.
    ASSERT_EQ(segment.Size(), 80u + 24u);
    EXPECT_EQ(segment.U64(40), id) << "write counter";
    const auto slot = segment.Bytes(80, 24);
    std::vector<std::uint8_t> want(24, 0);
    // The 24 bytes are time stamp 8, sample id 4, padding 4 and flux 8. The offsets 7.0 and 8.0
    // lie behind them in the record and are not transmitted.
    std::memcpy(want.data(), &e, 24);
    EXPECT_EQ(slot, want) << "timestamp, sample id, zero padding and flux of record " << id;
  }
}

TEST(SimulatorOutput, AReaderInAnotherProcessWakesOnTheRecord) {
  shmtest::ShmEnv shm;
  // Created before the child process starts, so the topic's segment is there when the reader
  // attaches.
  CameraInput::SimulatorOutput<vorn::defs::CentroidError> output("gp_3_cent_err");
  shmtest::Signal attached;
  // The lambda runs in another process, where a failed expectation would not reach this test, so
  // the result is handed back as an exit code.
  vorn::testing::ChildProcess reader([&] {
    vorn::common::shmif::ShmIf registry;
    vorn::common::shmif::ShmReaderRT in(registry, "gp_3_cent_err");
    // Raised after the reader is constructed; the parent waits for it before sending, so the
    // record cannot be written before the reader is attached.
    attached.Raise();
    std::array<std::uint8_t, 24> got{};
    if (!in.TimedReceive(got.data(), 10s)) return 2;
    vorn::defs::CentroidError e{};
    // Copies the 24 transmitted bytes into the front of a zeroed record. The cast to void* avoids
    // the compiler warning about raw writes into a class object.
    std::memcpy(static_cast<void*>(&e), got.data(), 24);
    return e.sample_id == 77 && e.timestamp.time_since_epoch().count() == 123456789 && e.padding == 0 &&
                   e.slope.flux == 42.0
               ? 0
               : 3;
  });
  ASSERT_TRUE(attached.Wait(10s)) << "the reader process did not attach within 10 s";
  vorn::defs::CentroidError e{};
  e.timestamp = hirlo::Hirlo::time_point(hirlo::Hirlo::duration(123456789));
  e.sample_id = 77;
  e.slope.flux = 42.0;
  output.TrySend(e);
  // An empty optional, for a child that has not ended in time, differs from exit code 0 and so
  // fails the check as well.
  EXPECT_EQ(reader.Wait(10s), std::optional<int>(0))
      << "exit code 2: the reader did not wake within 10 s; 3: it read another record";
}

}  // namespace
}  // namespace vorn_cameraInput_test
