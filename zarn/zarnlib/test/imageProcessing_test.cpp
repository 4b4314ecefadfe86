// The image-processing thread of a corvi camera, fed through its image slot: an image becomes one
// centroid error (the image's timestamp and sample id) in the camera's resampler and in the
// performance record; the region and option commands with their refusals; an image never meets a
// half-changed region; an image that meets an options change publishes nothing; bad pixels on the
// region's edge are corrected from cleaned neighbours; construction errors.
#include "zarnlib/cameraInput/imageProcessing.hpp"

#include "corviTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorn_imageProcessing_test {
namespace {

using namespace std::chrono_literals;
using namespace camtest;
using namespace corvitest;
using vorn::common::LogCapture;
using vorn::defs::Camera;
using vorn::defs::CentroidError;
using vorn::image_processing::CentroidingOptions;
using vorn::image_processing::Roi;
using vorn::testing::ThrownText;
using vorn::testing::WaitFor;
using vorn::zarn::ImageProcessing;
using vorn::zarn::RuntimeMonitor;

namespace {

hirlo::Hirlo::time_point Tai(std::int64_t ns) { return hirlo::Hirlo::time_point(hirlo::Hirlo::duration(ns)); }

// An image-processing thread of IMG_GP1 over its slot and resampler, with the node's extra keys.
struct Fixture {
  explicit Fixture(const std::string& processing = ProcessingYaml("IMG_GP1"))
      : unit(Node(processing)), slot(Slot(unit.GetCamera())), resampler(CentroidErrorResampler(unit.GetCamera())) {}

  // Writes the image into the slot as the corvi input does, stamped with id seconds.
  void Write(const vorn::zarn::VisImgDataCorvi& image, std::uint32_t id) {
    slot->SetData(image, id, Tai(1'000'000'000LL * id));
  }

  CorviCalibration calibration;
  Library library;
  ImageProcessing unit;
  std::shared_ptr<vorn::zarn::ImgDataSyncCorvi> slot;
  std::shared_ptr<vorn::signal_processing::Resampler<CentroidError>> resampler;
};

// Gives tests the lock SetCOptions holds while it swaps the algorithm.
class HeldOptions : public ImageProcessing {
 public:
  using ImageProcessing::ImageProcessing;
  using ImageProcessing::OptionsMutex;
};

void ExpectSlope(const std::optional<CentroidError>& got, double flux, double x, double y) {
  ASSERT_TRUE(got.has_value()) << "no centroid error within 5 s";
  EXPECT_EQ(got->padding, 0u);
  EXPECT_DOUBLE_EQ(got->slope.flux, flux);
  EXPECT_DOUBLE_EQ(got->slope.x, x);
  EXPECT_DOUBLE_EQ(got->slope.y, y);
}

}  // namespace

TEST(ImageProcessing, AnImageGivesItsCentroidErrorInTheResamplerAndThePerformanceRecord) {
  CorviCalibration calibration;
  Library library;
  ImageProcessing unit(Node(ProcessingYaml("IMG_GP3", "[20, 20]", "[120, 120]")));
  EXPECT_EQ(unit.GetName(), "ImgProc_IMG_GP3");
  EXPECT_EQ(unit.GetDescription(), "CORVI/PDS Image processing");
  const auto slot = Slot(Camera::IMG_GP3);
  const auto resampler = CentroidErrorResampler(Camera::IMG_GP3);
  ASSERT_TRUE(resampler);
  // A sample left from an earlier run is discarded when the thread starts.
  resampler->AddSample(CentroidError{Tai(5), 99, 0, {1.0, 2.0, 3.0}});
  Started running(unit);

  // One bright pixel: the centroid is that pixel, relative to the reference.
  const auto stamp = Tai(1'700'000'000'000'000'123);
  slot->SetData(Image({{125, 117, 1000}}), 41, stamp);
  const auto got = AwaitSample(*resampler, 41);
  ExpectSlope(got, 1000.0, 5.0, -3.0);
  EXPECT_EQ(got->timestamp, stamp);
  EXPECT_FALSE(slot->IsDataReady()) << "the image was consumed";
  EXPECT_FALSE(slot->GetAttribute().IsNewData());

  EXPECT_TRUE(AwaitCenteringError(5.0f, -3.0f)) << "the performance record did not get (5, -3) within 5 s";

  // A pixel outside the region does not count; every image gives exactly one sample.
  slot->SetData(Image({{125, 117, 1000}, {10, 10, 60000}}), 42, stamp);
  ExpectSlope(AwaitSample(*resampler, 42), 1000.0, 5.0, -3.0);
  EXPECT_FALSE(resampler->HasSamples());

  // A wake-up without a new image (its mark came after the image was taken) publishes nothing.
  slot->SetDataReady();
  ASSERT_TRUE(WaitFor([&] { return !slot->IsDataReady(); }, 5s)) << "the wake-up was not taken within 5 s";
  EXPECT_FALSE(resampler->HasSamples()) << "an image was published twice";
  slot->SetData(Image({{118, 121, 500}}), 43, stamp);
  ExpectSlope(AwaitSample(*resampler, 43), 500.0, -2.0, 1.0);
}

TEST(ImageProcessing, RegionCommandsSetTheBoxAroundTheReferenceWithIntegerHalves) {
  Fixture f;
  struct Case {
    std::uint32_t w, h, x, y;
    Roi want;
  };
  const Case cases[] = {
      {20, 20, 120, 120, Roi(110, 130, 110, 130, 240, 240, 120.0, 120.0)},
      {21, 21, 120, 120, Roi(110, 130, 110, 130, 240, 240, 120.0, 120.0)},
      {2, 2, 1, 1, Roi(0, 2, 0, 2, 240, 240, 1.0, 1.0)},
      {240, 240, 120, 120, Roi(0, 240, 0, 240, 240, 240, 120.0, 120.0)},
      {40, 10, 220, 5, Roi(200, 240, 0, 10, 240, 240, 220.0, 5.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} x {} at ({}, {})", c.w, c.h, c.x, c.y));
    f.unit.UpdateROISize(c.w, c.h, c.x, c.y);
    EXPECT_EQ(f.unit.GetRegion(), c.want);
    EXPECT_EQ(f.unit.GetRefPos(), std::make_pair(c.x, c.y));
    EXPECT_EQ(f.unit.GetCentBoxSize(), std::make_pair(c.w, c.h));
  }
}

TEST(ImageProcessing, RefusedRegionCommandsChangeNothing) {
  Fixture f;
  f.unit.UpdateROISize(20, 10, 100, 90);
  const Roi before = f.unit.GetRegion();
  struct Case {
    std::uint32_t w, h, x, y;
    const char* text;
  };
  const Case runtimeErrors[] = {
      {0, 10, 120, 120, "ERR: cent_box width 0 outside of the image (1..240)"},
      {10, 0, 120, 120, "ERR: cent_box height 0 outside of the image (1..240)"},
      {241, 10, 120, 120, "ERR: cent_box width 241 outside of the image (1..240)"},
      {0, 300, 120, 120, "ERR: cent_box width 0 and height 300 outside of the image (1..240)"},
      {0, 10, 0, 120, "ERR: cent_box width 0 outside of the image (1..240)"},  // the size is checked first
      {10, 10, 241, 120, "ERR: refpos x 241 outside of the image (1..240)"},
      {10, 10, 120, 0, "ERR: refpos y 0 outside of the image (1..240)"},
      {10, 10, 0, 4'294'967'295u, "ERR: refpos x 0 and y 4294967295 outside of the image (1..240)"},
  };
  for (const Case& c : runtimeErrors) {
    SCOPED_TRACE(fmt::format("{} x {} at ({}, {})", c.w, c.h, c.x, c.y));
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { f.unit.UpdateROISize(c.w, c.h, c.x, c.y); }), c.text);
  }
  // Boxes that leave the image are refused as a whole, before any 16-bit corner could wrap.
  const Case outside[] = {
      {20, 20, 5, 120, "Roi: region (-5..15),(110..130) does not fit the 240 x 240 image"},
      {10, 10, 240, 120, "Roi: region (235..245),(115..125) does not fit the 240 x 240 image"},
      {10, 30, 120, 230, "Roi: region (115..125),(215..245) does not fit the 240 x 240 image"},
      // Integer halves of 0: a box without a pixel.
      {1, 1, 1, 1, "Roi: invalid coordinates: (1..1),(1..1)"},
      {1, 20, 120, 120, "Roi: invalid coordinates: (120..120),(110..130)"},
  };
  for (const Case& c : outside) {
    SCOPED_TRACE(fmt::format("{} x {} at ({}, {})", c.w, c.h, c.x, c.y));
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { f.unit.UpdateROISize(c.w, c.h, c.x, c.y); }), c.text);
  }
  EXPECT_EQ(f.unit.GetRegion(), before);
  EXPECT_EQ(f.unit.GetRefPos(), std::make_pair(100u, 90u));
  EXPECT_EQ(f.unit.GetCentBoxSize(), std::make_pair(20u, 10u));
}

TEST(ImageProcessing, CentroidingOptionsAreReplacedAndReportedInRecordOrder) {
  Fixture f(ProcessingYaml("IMG_GP2", "[20, 20]", "[120, 120]",
                           "    centroiding_algorithm: {type: tsh, treshold: 3.5, saturation: 2.5}\n"));
  EXPECT_EQ(f.unit.GetCOptions(), (CentroidingOptions{0, 3.5f, 1}));
  struct Case {
    std::uint32_t code;
    float threshold;
    std::uint32_t n;
    CentroidingOptions want;
  };
  const Case cases[] = {
      {1, 12.5f, 0, {0, 12.5f, 1}},
      {2, 0.0f, 7, {7, 0.0f, 2}},
      {3, 5.0f, 5, {0, 0.0f, 3}},
      {2, 9.0f, 1, {1, 0.0f, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    f.unit.SetCOptions(c.code, c.threshold, c.n);
    EXPECT_EQ(f.unit.GetCOptions(), c.want);
  }

  // Refused options leave the algorithm in place.
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { f.unit.SetCOptions(4, 0.0f, 0); }),
            "ERR: options must be in range 1..3");
  EXPECT_EQ(ThrownText<std::runtime_error>([&] { f.unit.SetCOptions(0, 0.0f, 0); }),
            "ERR: options must be in range 1..3");
  {
    LogCapture log;
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { f.unit.SetCOptions(2, 0.0f, 0); }),
              "SetNBrightest: nbrightest must not be 0");
    EXPECT_TRUE(log.Contains(vorn::common::kErrorLevel, "SetNBrightest: nbrightest must not be 0"));
  }
  EXPECT_EQ(f.unit.GetCOptions(), (CentroidingOptions{1, 0.0f, 2}));

  // The successor keeps the configured saturation: a centroid 5 pixels off is clamped to 2.5.
  f.unit.SetCOptions(3, 0.0f, 0);
  Started running(f.unit);
  f.Write(Image({{125, 116, 100}}), 7);
  ExpectSlope(AwaitSample(*f.resampler, 7), 100.0, 2.5, -2.5);
}

TEST(ImageProcessing, BadPixelsAreCorrectedFromCleanedNeighboursAlsoOnTheRegionEdge) {
  // Uniform 100 with a hot pixel on the region's first column (x 110) and one inside; the region is
  // x 110..130, y 110..130, reference (120, 120).
  const auto image = Image({{110, 120, 5000}, {115, 115, 7000}}, 100);
  struct Case {
    const char* keys;
    double flux;
  };
  const Case cases[] = {
      // Both pixels replaced by the mean of their eight neighbours: a uniform region.
      {"    bad_pixels: [[110, 120], [115, 115]]\n    pixel_weights: [1, 1, 1, 1, 0, 1, 1, 1, 1]\n", 400 * 100.0},
      // Without the keys nothing is corrected.
      {"", 398 * 100.0 + 5000 + 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Fixture f(ProcessingYaml("IMG_PDS", "[20, 20]", "[120, 120]", c.keys));
    Started running(f.unit);
    f.Write(image, 3);
    const auto got = AwaitSample(*f.resampler, 3);
    ASSERT_TRUE(got.has_value()) << "no centroid error within 5 s";
    EXPECT_DOUBLE_EQ(got->slope.flux, c.flux);
  }
}

TEST(ImageProcessing, AnImageThatMeetsAnOptionsChangeIsSkippedAndCountedNotPublishedAsZero) {
  CorviCalibration calibration;
  Library library;
  HeldOptions unit(Node(ProcessingYaml("IMG_GP2")));
  const auto slot = Slot(Camera::IMG_GP2);
  const auto resampler = CentroidErrorResampler(Camera::IMG_GP2);
  LogCapture log;
  Started running(unit);

  slot->SetData(Image({{123, 121, 800}}), 1, Tai(1));
  ExpectSlope(AwaitSample(*resampler, 1), 800.0, 3.0, 1.0);
  ASSERT_TRUE(AwaitCenteringError(3.0f, 1.0f)) << "the performance record did not get (3, 1) within 5 s";
  const auto before = RuntimeMonitor::GetPerformanceData()->GetWavefrontMetricData();

  {
    std::lock_guard held(unit.OptionsMutex());
    slot->SetData(Image({{118, 119, 900}}), 2, Tai(2));
    ASSERT_TRUE(WaitFor([&] { return unit.SkippedImages() == 1; }, 5s))
        << "skipped images: " << unit.SkippedImages() << " of 1 after 5 s";
  }
  EXPECT_FALSE(resampler->HasSamples()) << "an image that was not measured was published";
  const auto after = RuntimeMonitor::GetPerformanceData()->GetWavefrontMetricData();
  EXPECT_EQ(after.timestamp, before.timestamp) << "the performance record got a value that was not measured";
  EXPECT_EQ(after.centering_err_x, 3.0f);

  slot->SetData(Image({{118, 119, 900}}), 3, Tai(3));
  ExpectSlope(AwaitSample(*resampler, 3), 900.0, -2.0, -1.0);
  unit.Stop();
  EXPECT_TRUE(log.Contains(vorn::common::kInfoLevel,
                           "ImgProc_IMG_GP2: 1 images gave no centroid error while the centroiding options were "
                           "being replaced"))
      << log.Dump();
}

// Two regions with a bright pixel each, at offsets from their references that change with the frame:
// a centroid computed wholly in one region gives that region's flux and offsets for that frame; one
// computed on a mixture (corners of both, or pixels cleaned in one region and centroided in the
// other, which then holds an older frame) gives something else.
TEST(ImageProcessing, RegionChangesRacingAThousandImagesNeverGiveACentroidOnAHalfChangedRegion) {
  Fixture f(ProcessingYaml("IMG_GP1", "[20, 20]", "[60, 60]"));  // the first region
  struct Region {
    std::uint32_t w, h, x, y;
    double flux;
    int mx, my;  // the pixel's offsets from the reference run through -mx/2 .. mx/2 and -my/2 .. my/2
    int dx(std::uint32_t k) const { return int(k % mx) - mx / 2; }
    int dy(std::uint32_t k) const { return int(k % my) - my / 2; }
  };
  const Region regions[2] = {{20, 20, 60, 60, 1000, 7, 5}, {30, 10, 180, 170, 2000, 11, 3}};
  const auto image = [&](std::uint32_t k) {
    vorn::zarn::VisImgDataCorvi img{};
    for (const Region& r : regions) {
      img.pixels[(r.y + r.dy(k)) * kSide + r.x + r.dx(k)] = static_cast<std::uint16_t>(r.flux);
    }
    return img;
  };
  Started running(f.unit);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> changes{0};
  std::thread commands([&] {
    for (std::uint32_t i = 1; !done.load(); ++i) {
      const Region& r = regions[i % 2];
      f.unit.UpdateROISize(r.w, r.h, r.x, r.y);
      changes.fetch_add(1);
    }
  });

  constexpr std::uint32_t kFrames = 1000;
  std::uint32_t processed = 0, torn = 0, seen[2] = {0, 0};
  const auto deadline = std::chrono::steady_clock::now() + 20s;  // watchdog for the whole run
  for (std::uint32_t k = 1; k <= kFrames && std::chrono::steady_clock::now() < deadline; ++k) {
    f.Write(image(k), k);
    const auto got = AwaitSample(*f.resampler, k);
    if (!got) break;
    ++processed;
    bool whole = false;
    for (int i = 0; i < 2; ++i) {
      const Region& r = regions[i];
      if (got->slope == vorn::defs::Slope{r.flux, double(r.dx(k)), double(r.dy(k))}) {
        whole = true;
        ++seen[i];
      }
    }
    if (!whole && ++torn <= 5) {
      ADD_FAILURE() << "frame " << k << ": centroid (" << got->slope.flux << ", " << got->slope.x << ", "
                    << got->slope.y << ") comes from neither region as a whole";
    }
  }
  done.store(true);
  commands.join();
  EXPECT_EQ(processed, kFrames) << "image processing gave " << processed << " of " << kFrames
                                << " centroid errors before the watchdog";
  EXPECT_EQ(torn, 0u);
  EXPECT_GT(seen[0], 0u) << "no frame was processed in the first region (" << changes.load() << " changes)";
  EXPECT_GT(seen[1], 0u) << "no frame was processed in the second region (" << changes.load() << " changes)";
}

TEST(ImageProcessing, ConstructionErrorsNameTheirCause) {
  CorviCalibration calibration;
  struct Case {
    std::string yaml;
    const char* text;
    bool logged;  // at ERROR, before it is thrown
  };
  const Case runtimeErrors[] = {
      {ProcessingYaml("WFS_GP1"), "ImageProcessing: Invalid camera ID: WFS_GP1", true},
      {"  camera_id: IMG_GP1\n", "Member image_processing not defined in node cfg", false},
      {"  image_processing:\n    camera_id: IMG_GP1\n    busy: false\n    cent_box: [20, 20]\n"
       "    refpos: [120, 120]\n",
       "CreateCorviNoiseRemoval could not create \"noise_removal\"", true},
      {"  image_processing:\n    camera_id: IMG_GP1\n    busy: false\n"
       "    noise_removal: {dark_path: calib/corvi_dark.fits}\n    cent_box: [20, 20]\n    refpos: [120, 120]\n",
       "CreateCorviNoiseRemoval: node misconfigured", true},
      {ProcessingYaml("IMG_GP1", "[0, 20]"), "ERR: cent_box width 0 outside of the image (1..240)", false},
      {ProcessingYaml("IMG_GP1", "[20, 20]", "[241, 120]"), "ERR: refpos x 241 outside of the image (1..240)", false},
      {ProcessingYaml("IMG_GP1", "[20, 20, 5]"), "ImgProc_IMG_GP1: cent_box must hold 2 values, got 3", true},
      {ProcessingYaml("IMG_GP1", "[20, 20]", "[120]"), "ImgProc_IMG_GP1: refpos must hold 2 values, got 1", true},
      {ProcessingYaml("IMG_GP1", "[20, 20]", "[120, 120]", "    centroiding_algorithm: {type: COG}\n"),
       "CreateCentroidingAlgorithm could not create \"COG\"", true},
  };
  for (const Case& c : runtimeErrors) {
    SCOPED_TRACE(c.text);
    Library library;
    LogCapture log;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { ImageProcessing unit(Node(c.yaml)); }), c.text);
    EXPECT_EQ(log.Contains(vorn::common::kErrorLevel, c.text), c.logged) << log.Dump();
  }
  Library library;
  EXPECT_EQ(ThrownText<std::out_of_range>([&] { ImageProcessing unit(Node(ProcessingYaml("IMG_GP7"))); }), "map::at");
  EXPECT_EQ(ThrownText<std::runtime_error>(
                [&] { ImageProcessing unit(Node(ProcessingYaml("IMG_GP1", "[20, 20]", "[5, 120]"))); }),
            "Roi: region (-5..15),(110..130) does not fit the 240 x 240 image");
}

}  // namespace
}  // namespace vorn_imageProcessing_test
