// The peko imaging input on 127.0.0.1: scrambled 960 x 816 frames with a spot at a known position
// become centroid errors in the camera's resampler; invalid samples are counted and do not disturb
// the next frame; time-outs are silent; the first frame is dumped; the simulation output reaches a
// reader in another process; construction errors.
#include "zarnlib/cameraInput/imgPekoInput.hpp"

#include "zarnlib/cameraInput/frameDump.hpp"

#include "cameraTestSupport.hpp"
#include "skolt/logCapture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vorn_imgPekoInput_test {
namespace {

using namespace std::chrono_literals;
using namespace camtest;
using vorn::common::kDebugLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::defs::Camera;
using vorn::defs::CentroidError;
using vorn::testing::WaitFor;
using vorn::zarn::ImgPekoInput;
using vorn::zarn::RuntimeMonitor;

namespace {

// Sample ids of this process, so that dumps of test runs in parallel do not share names.
std::uint32_t SampleIdBase() { return 1'000'000u + static_cast<std::uint32_t>(::getpid() % 100'000) * 10u; }

std::string Box(double x, double y) { return fmt::format("  cent_box: [40, 20]\n  refpos: [{}, {}]\n", x, y); }

vorn::common::shmif::InterfaceMetric Record(Camera camera) {
  const auto& m = RuntimeMonitor::GetInstance();
  const auto& state = camera == Camera::IMG_GP1   ? m.state_gp1_img_inbound
                      : camera == Camera::IMG_GP2 ? m.state_gp2_img_inbound
                      : camera == Camera::IMG_GP3 ? m.state_gp3_img_inbound
                                                  : m.state_pds_img_inbound;
  return state->GetTopicData();
}

// A spot frame of the 840 x 816 image at (x, y), scrambled as the camera sends it.
struct SpotFrame {
  double x, y;
  std::vector<std::uint16_t> image, raw;
  SpotFrame(const PekoCalibration& calibration, double x0, double y0, double peak = 30000.0)
      : x(x0),
        y(y0),
        image(SpotImage(kPekoImageColumns, kPekoImageRows, x0, y0, 1.5, peak)),
        raw(calibration.Scramble(image)) {}
};

void ExpectCentroidError(const std::optional<CentroidError>& got, hirlo::Hirlo::time_point exposure, double x,
                         double y) {
  ASSERT_TRUE(got.has_value()) << "no centroid error within 5 s";
  EXPECT_EQ(got->timestamp, exposure);
  EXPECT_EQ(got->padding, 0u);
  EXPECT_GT(got->slope.flux, 1e5);
  EXPECT_NEAR(got->slope.x, x, 1e-3);
  EXPECT_NEAR(got->slope.y, y, 1e-3);
}

std::vector<std::uint16_t> ReadImage(const std::string& path, std::size_t columns, std::size_t rows) {
  auto h = vorn::common::Fits::FitsFile(path);
  std::vector<std::uint16_t> pixels(columns * rows);
  vorn::common::Fits::ReadImgPriv(h, pixels.data(), pixels.size(), SHORT_IMG, TUSHORT,
                                  vorn::common::Fits::Dimensions{columns, rows});
  return pixels;
}

std::string DumpName(std::uint32_t camera, std::uint32_t id, const char* kind) {
  return fmt::format("/tmp/peko_input_{}_{}_{}.fits", camera, id, kind);
}

}  // namespace

TEST(ImgPekoInput, ScrambledFramesOnLoopbackGiveTheSpotsCentroidErrorInTheCameraResampler) {
  PekoCalibration calibration;
  Registries registries;
  const int port = vorn::testing::FreeUdpPort();
  ImgPekoInput input(Node(ImagingYaml("IMG_GP1", port, "peko", Box(420.0, 408.0))));
  const auto resampler = CentroidErrorResampler(Camera::IMG_GP1);
  ASSERT_TRUE(resampler);
  BroxStream stream(port, 206, 8, 960 * 816);
  const std::uint32_t base = SampleIdBase();
  for (const char* kind : {"scrambled", "unscrambled"}) {
    std::filesystem::remove(DumpName(0, base, kind));
    std::filesystem::remove(DumpName(0, base + 1, kind));
  }
  vorn::zarn::PekoImagingDumpFlag().Rearm();
  Started running(input);

  // The first spot peaks above 32767, so its dump shows that every 16-bit value survives.
  const SpotFrame frames[] = {
      {calibration, 421.25, 407.5, 40000.0}, {calibration, 417.75, 410.0}, {calibration, 425.5, 404.25}};
  for (std::uint32_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const hirlo::Hirlo::time_point exposure = hirlo::Hirlo::now() - 1ms;
    stream.Send(stream.Make(base + k, ExposureBytes(exposure), frames[k].raw));
    ExpectCentroidError(AwaitSample(*resampler, base + k), exposure, frames[k].x - 420.0, frames[k].y - 408.0);
  }

  // The region follows the reference-position command from the next frame on.
  input.SetRoi(30, 30, 421.0f, 407.0f);
  const hirlo::Hirlo::time_point exposure = hirlo::Hirlo::now();
  stream.Send(stream.Make(base + 3, ExposureBytes(exposure), frames[1].raw));
  ExpectCentroidError(AwaitSample(*resampler, base + 3), exposure, frames[1].x - 421.0, frames[1].y - 407.0);

  // A valid frame is counted once its round has ended, after its centroid error was handed out.
  EXPECT_TRUE(WaitFor([&] { return Record(Camera::IMG_GP1).sample_count >= 4; }, 5s))
      << "valid samples: " << Record(Camera::IMG_GP1).sample_count << " of 4 after 5 s";
  const auto record = Record(Camera::IMG_GP1);
  EXPECT_EQ(record.sample_count, 4u);
  EXPECT_EQ(record.error_count, 0u);

  // Only the first frame was dumped, raw and descrambled, every pixel as sent.
  EXPECT_EQ(ReadImage(DumpName(0, base, "scrambled"), 960, 816), frames[0].raw);
  EXPECT_EQ(ReadImage(DumpName(0, base, "unscrambled"), 840, 816), frames[0].image);
  EXPECT_FALSE(std::filesystem::exists(DumpName(0, base + 1, "scrambled")));
  for (const char* kind : {"scrambled", "unscrambled"}) std::filesystem::remove(DumpName(0, base, kind));
}

TEST(ImgPekoInput, InvalidSamplesAreCountedAndTheNextGoodFrameIsProcessedIntact) {
  PekoCalibration calibration;
  Registries registries;
  const int port = vorn::testing::FreeUdpPort();
  ImgPekoInput input(Node(ImagingYaml("IMG_GP2", port, "peko", Box(420.0, 408.0))));
  const auto resampler = CentroidErrorResampler(Camera::IMG_GP2);
  BroxStream stream(port, 206, 8, 960 * 816);
  BroxStream shortStream(port, 206, 8, 960 * 816 - 1);
  const SpotFrame good(calibration, 421.25, 407.5);
  const SpotFrame other(calibration, 418.5, 409.75);
  const std::vector<std::uint16_t> shortFrame(960 * 816 - 1, 7);
  vorn::zarn::PekoImagingDumpFlag().Take();  // no dump from this test
  LogCapture log;
  Started running(input);
  std::uint32_t id = SampleIdBase() + 5;

  const auto sendGood = [&](const SpotFrame& f) {
    const hirlo::Hirlo::time_point exposure = hirlo::Hirlo::now();
    stream.Send(stream.Make(++id, ExposureBytes(exposure), f.raw));
    ExpectCentroidError(AwaitSample(*resampler, id), exposure, f.x - 420.0, f.y - 408.0);
  };
  const auto awaitErrors = [&](std::uint32_t n) {
    EXPECT_TRUE(WaitFor([&] { return Record(Camera::IMG_GP2).error_count == n; }, 5s))
        << "invalid samples: " << Record(Camera::IMG_GP2).error_count << " of " << n << " after 5 s";
  };
  const auto now = [] { return ExposureBytes(hirlo::Hirlo::now()); };

  sendGood(good);

  // A non-zero status: invalid, at the time it came (an interval after the valid frame's).
  stream.Send(stream.Make(++id, now(), other.raw, 'E'));
  awaitErrors(1);
  EXPECT_GT(Record(Camera::IMG_GP2).period, 0.0f) << "the invalid sample took the last valid frame's time";
  EXPECT_TRUE(log.WaitFor(kDebugLevel, "ImgPeko_IMG_GP2: ReceiveSample: BROX status: E", 5s));
  sendGood(other);

  // The trailer is lost: the sample is dropped when the next one begins, which is processed intact.
  auto datagrams = stream.Make(++id, now(), other.raw);
  datagrams.pop_back();
  stream.Send(datagrams);
  sendGood(good);
  awaitErrors(2);

  // A sample one pixel short of a frame.
  shortStream.Send(shortStream.Make(++id, now(), shortFrame));
  awaitErrors(3);
  sendGood(other);

  // A payload packet is lost.
  datagrams = stream.Make(++id, now(), good.raw);
  datagrams.erase(datagrams.begin() + 100);
  stream.Send(datagrams);
  sendGood(good);
  awaitErrors(4);

  // A valid frame is counted once its round has ended, after its centroid error was handed out.
  EXPECT_TRUE(WaitFor([&] { return Record(Camera::IMG_GP2).sample_count >= 5; }, 5s))
      << "valid samples: " << Record(Camera::IMG_GP2).sample_count << " of 5 after 5 s";
  const auto record = Record(Camera::IMG_GP2);
  EXPECT_EQ(record.sample_count, 5u);
  EXPECT_EQ(record.error_count, 4u);
  EXPECT_TRUE(log.WaitFor(kDebugLevel, "ImgPeko_IMG_GP2: ReceiveSample: ", 5s));
}

// A frame with a non-zero status is an invalid sample at the time it came, as a receive error is:
// before the first valid frame and after one, the stream's record measures its intervals and rate.
TEST(ImgPekoInput, AFrameWithANonZeroStatusIsAnInvalidSampleAtTheTimeItCame) {
  PekoCalibration calibration;
  Registries registries;
  const int port = vorn::testing::FreeUdpPort();
  ImgPekoInput input(Node(ImagingYaml("IMG_PDS", port, "peko", Box(420.0, 408.0))));
  const auto resampler = CentroidErrorResampler(Camera::IMG_PDS);
  BroxStream stream(port, 206, 8, 960 * 816);
  const SpotFrame good(calibration, 421.25, 407.5);
  vorn::zarn::PekoImagingDumpFlag().Take();  // no dump from this test
  Started running(input);
  std::uint32_t id = SampleIdBase() + 40;
  const hirlo::Hirlo::time_point start = hirlo::Hirlo::now();
  // Each frame is sent once the one before was counted: the receive times differ.
  const auto sendInvalid = [&](std::uint32_t errors) {
    stream.Send(stream.Make(++id, ExposureBytes(hirlo::Hirlo::now()), good.raw, 'E'));
    ASSERT_TRUE(WaitFor([&] { return Record(Camera::IMG_PDS).error_count == errors; }, 5s))
        << "invalid samples: " << Record(Camera::IMG_PDS).error_count << " of " << errors << " after 5 s";
  };
  const auto expectIntervals = [&](const char* what) {
    const auto r = Record(Camera::IMG_PDS);
    const float elapsed = std::chrono::duration<float>(hirlo::Hirlo::now() - start).count();
    EXPECT_EQ(r.valid, 1) << what << ": no interval measured";
    EXPECT_GT(r.period, 0.0f) << what;
    EXPECT_GT(r.min_period, 0.0f) << what;
    EXPECT_LE(r.max_period, elapsed) << what << ": an interval longer than the test";
    // Once silent (a stall of this host of 500 ms or more) the record reads rate 0 and the time since
    // the last sample as its period.
    if (r.period < 0.5f) {
      EXPECT_GT(r.rate, 0.0f) << what;
    }
  };

  for (std::uint32_t k = 1; k <= 3; ++k) sendInvalid(k);
  expectIntervals("three invalid frames before any valid one");

  const hirlo::Hirlo::time_point exposure = hirlo::Hirlo::now();
  stream.Send(stream.Make(++id, ExposureBytes(exposure), good.raw));
  ExpectCentroidError(AwaitSample(*resampler, id), exposure, good.x - 420.0, good.y - 408.0);
  ASSERT_TRUE(WaitFor([&] { return Record(Camera::IMG_PDS).sample_count == 1; }, 5s));
  sendInvalid(4);
  expectIntervals("an invalid frame after a valid one");
  const auto r = Record(Camera::IMG_PDS);
  EXPECT_EQ(r.sample_count, 1u);
  EXPECT_EQ(r.error_count, 4u);
}

TEST(ImgPekoInput, AFailedFrameDumpIsOneWarningAndTheCameraGoesOn) {
  PekoCalibration calibration;
  Registries registries;
  const int port = vorn::testing::FreeUdpPort();
  ImgPekoInput input(Node(ImagingYaml("IMG_GP3", port, "peko", Box(420.0, 408.0))));
  const auto resampler = CentroidErrorResampler(Camera::IMG_GP3);
  BroxStream stream(port, 206, 8, 960 * 816);
  const SpotFrame frame(calibration, 421.25, 407.5);
  // The dump descrambles with the table resource, which is gone by the time the first frame comes.
  std::filesystem::remove(calibration.root.Resource("data/scrambling/peko_descrambling_vector.fits"));
  const std::uint32_t id = SampleIdBase() + 7;
  vorn::zarn::PekoImagingDumpFlag().Rearm();
  LogCapture log;
  Started running(input);

  for (std::uint32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    const hirlo::Hirlo::time_point exposure = hirlo::Hirlo::now();
    stream.Send(stream.Make(id + k, ExposureBytes(exposure), frame.raw));
    ExpectCentroidError(AwaitSample(*resampler, id + k), exposure, frame.x - 420.0, frame.y - 408.0);
  }
  EXPECT_EQ(log.Count(kWarnLevel, "ImgPeko_IMG_GP3: frame dump failed: FileSystem: Path or file "
                                  "data/scrambling/peko_descrambling_vector.fits not found"),
            1u)
      << log.Dump();
  std::filesystem::remove(DumpName(2, id, "scrambled"));
}

TEST(ImgPekoInput, ReceiveTimeOutsAreNeitherCountedNorLogged) {
  PekoCalibration calibration;
  Registries registries;
  ImgPekoInput input(
      Node(ImagingYaml("IMG_GP3", vorn::testing::FreeUdpPort(), "peko", Box(420.0, 408.0) + "  timeout: 1 ms\n")));
  LogCapture log;
  {
    Started running(input);
    EXPECT_FALSE(log.WaitFor(kDebugLevel, "ImgPeko_IMG_GP3", 200ms)) << log.Dump();
  }
  EXPECT_EQ(log.Count(kWarnLevel, "ImgPeko_IMG_GP3"), 0u);
  const auto record = Record(Camera::IMG_GP3);
  EXPECT_EQ(record.sample_count, 0u);
  EXPECT_EQ(record.error_count, 0u);
}

TEST(ImgPekoInput, StartDiscardsSamplesLeftInTheResampler) {
  PekoCalibration calibration;
  Registries registries;
  ImgPekoInput input(Node(ImagingYaml("IMG_PDS", vorn::testing::FreeUdpPort(), "peko", Box(420.0, 408.0))));
  const auto resampler = CentroidErrorResampler(Camera::IMG_PDS);
  CentroidError old{};
  old.sample_id = 9;
  resampler->AddSample(old);
  ASSERT_TRUE(resampler->HasSamples());
  Started running(input);
  EXPECT_FALSE(resampler->HasSamples());
}

TEST(ImgPekoInput, TheSimulationOutputReachesAReaderInAnotherProcess) {
  PekoCalibration calibration;
  Registries registries;
  shmtest::ShmEnv shm;
  const int port = vorn::testing::FreeUdpPort();
  ImgPekoInput input(
      Node(ImagingYaml("IMG_GP1", port, "peko", Box(420.0, 408.0) + "  sim_out: true\n  shm_topic: gp_1_cent_err\n")));
  ASSERT_TRUE(shmtest::Exists(shm.Path("gp_1_cent_err")));
  const std::uint32_t id = SampleIdBase() + 9;
  const hirlo::Hirlo::time_point exposure = hirlo::Hirlo::now();
  shmtest::Signal attached;
  vorn::testing::ChildProcess reader([&] {
    vorn::common::shmif::ShmIf registry;
    vorn::common::shmif::ShmReaderRT in(registry, "gp_1_cent_err");
    attached.Raise();
    std::array<std::uint8_t, 24> got{};
    if (!in.TimedReceive(got.data(), 10s)) return 2;
    CentroidError e{};
    std::memcpy(static_cast<void*>(&e), got.data(), got.size());
    return e.sample_id == id && e.timestamp == exposure && e.padding == 0 && e.slope.flux > 1e5 ? 0 : 3;
  });
  ASSERT_TRUE(attached.Wait(10s)) << "the reader process did not attach within 10 s";
  BroxStream stream(port, 206, 8, 960 * 816);
  vorn::zarn::PekoImagingDumpFlag().Take();  // no dump from this test
  Started running(input);
  stream.Send(stream.Make(id, ExposureBytes(exposure), SpotFrame(calibration, 421.0, 409.0).raw));
  EXPECT_EQ(reader.Wait(10s), std::optional<int>(0))
      << "exit code 2: the reader did not wake within 10 s; 3: it read another record";
}

TEST(ImgPekoInput, ConstructionErrorsNameTheirCause) {
  PekoCalibration calibration;
  Registries registries;
  shmtest::ShmEnv shm;
  struct Case {
    const char* name;
    std::string camera;
    std::string noise;
    std::string extra;
    std::string error;
  };
  const Case cases[] = {
      {"wavefront-sensor camera", "WFS_GP1", "peko", Box(420.0, 408.0),
       "ImgPeko_WFS_GP1: Incorrect camera ID (for IMG): WFS_GP1"},
      {"unknown camera", "IMG_GP7", "peko", Box(420.0, 408.0), "map::at"},
      {"a pool worker", "IMG_GP1", "peko", Box(420.0, 408.0) + "  centroiding_pool:\n    - {cpu: -1}\n",
       "ImgPeko_IMG_GP1: Centroiding pool is configured but not used for VIS/IMG processing"},
      {"region outside the image", "IMG_GP1", "peko", Box(830.0, 408.0),
       "Roi: region (810..850),(398..418) does not fit the 840 x 816 image"},
      {"cent_box of three", "IMG_GP1", "peko", "  cent_box: [40, 20, 1]\n  refpos: [420.0, 408.0]\n",
       "ImgPeko_IMG_GP1: cent_box must hold 2 values, got 3"},
      {"no noise removal", "IMG_GP1", "", Box(420.0, 408.0),
       "CreatePekoNoiseRemoval could not create \"noise_removal\""},
      {"simulation without topic", "IMG_GP1", "peko", Box(420.0, 408.0) + "  sim_out: true\n",
       "Member shm_topic not defined in node"},
      {"simulation topic larger than the record", "IMG_GP1", "peko",
       Box(420.0, 408.0) + "  sim_out: true\n  shm_topic: fs_in\n",
       "SimulatorOutput: topic fs_in carries 160 bytes, more than the 40 bytes of its record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "(nothing thrown)";
    try {
      ImgPekoInput input(Node(ImagingYaml(c.camera, vorn::testing::FreeUdpPort(), c.noise, c.extra)));
    } catch (const std::exception& e) {
      text = e.what();
    }
    EXPECT_EQ(text.substr(0, c.error.size()), c.error);
  }
}

}  // namespace
}  // namespace vorn_imgPekoInput_test
