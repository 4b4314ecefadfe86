// The Marana imaging input: the packet-by-packet receive of full and windowed frames and the cases
// it refuses (each a table row, checked on Receive itself), then a windowed frame with a spot run
// through the thread into the IMG_PDS resampler, with its one-shot dump.
#include "zarnlib/cameraInput/imgMaranaInput.hpp"

#include "zarnlib/cameraInput/frameDump.hpp"

#include "cameraTestSupport.hpp"
#include "skolt/logCapture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace vorn_imgMaranaInput_test {
namespace {

using namespace std::chrono_literals;
using namespace camtest;
using fv::RxErrc;
using vorn::common::kDebugLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::defs::Camera;
using vorn::defs::CentroidError;
using vorn::image_processing::Window;
using vorn::testing::WaitFor;
using vorn::zarn::ImgMaranaInput;

namespace {

constexpr std::uint16_t kPackets = 943;

// Receive without the thread, and the buffer it fills.
class TestMarana : public ImgMaranaInput {
 public:
  using ImgMaranaInput::ImgMaranaInput;
  const FrameBuffer& Spare() { return SpareFrame(); }
};

std::vector<std::byte> Extended(hirlo::Hirlo::time_point exposure, std::uint32_t dataType, std::uint32_t width,
                                std::uint32_t height, std::uint32_t x, std::uint32_t y) {
  std::vector<std::byte> e(28);
  hirlo::detail::TransportTimepoint(exposure).ToBytes(e.data());
  const std::uint32_t words[] = {dataType, width, height, x, y};
  for (std::size_t i = 0; i < 5; ++i) fv::wire::StoreBe32(&e[8 + 4 * i], words[i]);
  return e;
}

std::vector<std::uint16_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint16_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& p : v) {
    x = x * 1664525u + 1013904223u;
    p = static_cast<std::uint16_t>(x >> 16);
  }
  return v;
}

// A receive time limit that a loaded test host still meets for a whole frame of 943 datagrams.
std::string Yaml(int port, const std::string& timeout = "300 ms") {
  std::string yaml = ImagingYaml("IMG_PDS", port, "marana", "  cent_box: [40, 20]\n  refpos: [1000.0, 1000.0]\n");
  const std::string standard = "timeout: 20 ms";
  yaml.replace(yaml.find(standard), standard.size(), "timeout: " + timeout);
  return yaml;
}

// Receives until the queue holds nothing more (a time-out), so that the next row starts clean.
void Drain(TestMarana& input) {
  for (int i = 0; i < 100000; ++i) {
    auto [e, s] = input.Receive();
    if (e == std::errc::timed_out) return;
  }
}

}  // namespace

TEST(ImgMaranaInput, ReceivesFullAndWindowedFramesAndRefusesWhatDoesNotFit) {
  MaranaCalibration calibration;
  Registries registries;
  const int port = vorn::testing::FreeUdpPort();
  TestMarana input(Node(Yaml(port)));
  const bool fullFrameFits =
      input.m_socket && static_cast<fv::UdpRxSocket&>(*input.m_socket).ReceiveBufferSize() >= 25'165'824;
  const auto t = hirlo::Hirlo::now();

  // How a row changes the datagrams of its sample.
  using Edit = std::function<void(Datagrams&)>;
  const Edit asSent = [](Datagrams&) {};
  struct Case {
    const char* name;
    std::uint32_t units;
    std::vector<std::byte> ext;
    Edit edit;
    std::error_code error;         // the receive's error code (0: none)
    bool packets;                  // a sample is handed out
    std::optional<Window> window;  // the buffer's window when handed out
    std::string warning;           // a WARN line that must be logged
  };
  const std::error_code none(0, std::system_category());
  const std::error_code invalid = std::make_error_code(std::errc::invalid_argument);
  const auto brox = [](RxErrc e) { return fv::brox::make_error_code(e); };
  std::vector<Case> cases = {
      {"windowed 1024 x 512 at (512, 768)", 1024 * 512, Extended(t, 512, 1024, 512, 512, 768), asSent, none, true,
       Window(512, 768, 1024, 512), ""},
      {"window ending at the sensor's edge", 100 * 10, Extended(t, 512, 100, 10, 1948, 0), asSent, none, true,
       Window(1948, 0, 100, 10), ""},
      {"data type 256", 100 * 10, Extended(t, 256, 100, 10, 0, 0), asSent, invalid, false, std::nullopt,
       "Marana_IMG_PDS: Receveived MARANA frame with incorrect datatype: (256), ignoring"},
      {"window beyond the sensor", 100 * 10, Extended(t, 512, 100, 10, 2000, 0), asSent, invalid, false, std::nullopt,
       "Marana_IMG_PDS: Receveived MARANA frame with incorrect window offsets: (2000..2100),(0..10), ignoring"},
      {"window larger than the data", 100 * 50, Extended(t, 512, 100, 100, 0, 0), asSent, invalid, false, std::nullopt,
       "Marana_IMG_PDS: Received MARANA frame with a window of 100 x 100 pixels but only 5000 pixels"},
      {"more data than the buffer holds", 4'194'305, Extended(t, 512, 2048, 2048, 0, 0),
       [](Datagrams& d) { d.resize(1); }, brox(RxErrc::kBufferTooSmall), false, std::nullopt, ""},
      {"two packets announced, data behind them", 1000, Extended(t, 512, 100, 10, 0, 0),
       [](Datagrams& d) {
         SetLeaderPacketCount(d.front(), 2);
         d = {d.front(), d.back()};
       },
       brox(RxErrc::kPayloadIncomplete), false, std::nullopt, ""},
      {"two packets announced, no data", 1000, Extended(t, 512, 0, 0, 0, 0),
       [](Datagrams& d) {
         SetLeaderPacketCount(d.front(), 2);
         SetLeaderDataSize(d.front(), 0);
         d = {d.front(), d.back()};
       },
       brox(RxErrc::kPayloadIncomplete), false, std::nullopt, ""},
      {"a payload packet of another sample", 1000, Extended(t, 512, 100, 10, 0, 0),
       [](Datagrams& d) { SetSampleId(d[5], 999); }, none, false, std::nullopt, ""},
      {"a trailer of another sample", 1000, Extended(t, 512, 100, 10, 0, 0),
       [](Datagrams& d) { SetSampleId(d.back(), 999); }, none, false, std::nullopt, ""},
      {"payload packets out of order", 100 * 1000, Extended(t, 512, 100, 1000, 0, 0),
       [](Datagrams& d) { std::swap(d[3], d[4]); }, brox(RxErrc::kCoverage), false, std::nullopt, ""},
      {"a payload packet lost: the next one is not in its place", 100 * 1000, Extended(t, 512, 100, 1000, 0, 0),
       [](Datagrams& d) { d.erase(d.begin() + 7); }, brox(RxErrc::kCoverage), false, std::nullopt, ""},
      {"the trailer lost: the sample times out", 100 * 1000, Extended(t, 512, 100, 1000, 0, 0),
       [](Datagrams& d) { d.pop_back(); }, std::make_error_code(std::errc::timed_out), false, std::nullopt, ""},
  };
  if (fullFrameFits) {
    cases.insert(cases.begin(), Case{"full 2048 x 2048 frame", 2048 * 2048, Extended(t, 512, 2048, 2048, 0, 0), asSent,
                                     none, true, Window(0, 0, 2048, 2048), ""});
  } else {
    RecordProperty("full_frame", "not run: the kernel did not grant the 25 MB receive buffer");
  }

  std::uint32_t id = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BroxStream stream(port, kPackets, 28, c.units);
    const auto pixels = Pattern(c.units, id);
    auto datagrams = stream.Make(++id, c.ext, pixels);
    c.edit(datagrams);
    LogCapture log;
    stream.Send(datagrams);
    auto [error, sample] = input.Receive();
    EXPECT_EQ(error, c.error) << error.message();
    EXPECT_EQ(sample.leader != nullptr && sample.trailer != nullptr, c.packets);
    if (c.packets) {
      EXPECT_EQ(sample.leader->SampleId(), id);
      EXPECT_EQ(input.ExposureTime(), t);
      EXPECT_EQ(input.Spare().second, c.window);
      EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), input.Spare().first.begin()))
          << "the payload lies at the start of the buffer in arrival order";
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.Contains(kWarnLevel, c.warning)) << log.Dump();
    } else {
      EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u) << log.Dump();
    }
    sample = {};
    Drain(input);
  }
}

// One deadline covers the whole sample: a frame whose leader comes late in the wait and whose rest
// comes after the time limit is dropped as timed out, rather than waited for up to a second limit
// from its leader on (which a stop would have to wait out as well).
TEST(ImgMaranaInput, OneTimeLimitCoversTheWholeSampleFromTheStartOfTheReceive) {
  MaranaCalibration calibration;
  Registries registries;
  const int port = vorn::testing::FreeUdpPort();
  TestMarana input(Node(Yaml(port, "1000 ms")));
  const auto pixels = Pattern(1024 * 512, 7);
  BroxStream stream(port, kPackets, 28, 1024 * 512);
  const auto datagrams = stream.Make(31, Extended(hirlo::Hirlo::now(), 512, 1024, 512, 0, 0), pixels);

  // The leader comes 500 ms into the 1 s limit, the rest of the frame 750 ms after it: after the
  // limit of the receive (by 250 ms), within a limit counted from the leader (by 250 ms).
  std::atomic<bool> receiving{false};
  std::thread sender([&] {
    while (!receiving.load()) std::this_thread::yield();
    std::this_thread::sleep_for(500ms);
    stream.Send(datagrams.front());
    std::this_thread::sleep_for(750ms);
    for (std::size_t i = 1; i < datagrams.size(); ++i) stream.Send(datagrams[i]);
  });
  receiving = true;
  auto [error, sample] = input.Receive();
  sender.join();
  EXPECT_EQ(error, std::make_error_code(std::errc::timed_out)) << error.message();
  EXPECT_FALSE(sample.leader != nullptr || sample.trailer != nullptr) << "the frame was waited for past the limit";
  Drain(input);
}

TEST(ImgMaranaInput, AWindowedSpotFrameBecomesTheCentroidErrorOfImgPdsAndIsDumpedOnce) {
  MaranaCalibration calibration;
  Registries registries;
  const int port = vorn::testing::FreeUdpPort();
  ImgMaranaInput input(Node(Yaml(port)));
  const auto resampler = CentroidErrorResampler(Camera::IMG_PDS);
  ASSERT_TRUE(resampler);
  const std::uint32_t base = 2'000'000u + static_cast<std::uint32_t>(::getpid() % 100'000) * 10u;
  const std::string dump = fmt::format("/tmp/marana_input_3_{}.fits", base);
  std::filesystem::remove(dump);
  vorn::zarn::MaranaDumpFlag().Rearm();
  // A window of 1024 x 512 at (512, 768) with a spot at (1001.25, 999.5) of the sensor.
  const auto windowed = SpotImage(1024, 512, 1001.25 - 512, 999.5 - 768, 1.5, 40000.0, 0);
  BroxStream stream(port, kPackets, 28, 1024 * 512);
  LogCapture log;
  Started running(input);

  const auto exposure = hirlo::Hirlo::now();
  stream.Send(stream.Make(base, Extended(exposure, 512, 1024, 512, 512, 768), windowed));
  const std::optional<CentroidError> got = AwaitSample(*resampler, base);
  ASSERT_TRUE(got) << "no centroid error of sample " << base << " within 5 s";
  EXPECT_EQ(got->timestamp, exposure);
  EXPECT_NEAR(got->slope.x, 1.25, 1e-3);
  EXPECT_NEAR(got->slope.y, -0.5, 1e-3);

  // A frame of another pixel format is counted invalid; the next good one is processed.
  stream.Send(stream.Make(base + 1, Extended(exposure, 256, 1024, 512, 512, 768), windowed));
  const auto& state = vorn::zarn::RuntimeMonitor::GetInstance().state_pds_img_inbound;
  EXPECT_TRUE(WaitFor([&] { return state->GetTopicData().error_count == 1; }, 5s));
  stream.Send(stream.Make(base + 2, Extended(exposure, 512, 1024, 512, 512, 768), windowed));
  EXPECT_TRUE(AwaitSample(*resampler, base + 2)) << "no centroid error of sample " << base + 2 << " within 5 s";
  // The receive loop counts a valid frame once its round has ended, that is after the centroid
  // error was handed to the resampler: wait for the count itself.
  EXPECT_TRUE(WaitFor([&] { return state->GetTopicData().sample_count >= 2; }, 5s))
      << "the stream state counted " << state->GetTopicData().sample_count << " valid samples of 2 within 5 s";
  EXPECT_EQ(state->GetTopicData().sample_count, 2u);
  EXPECT_TRUE(log.Contains(kDebugLevel, "Marana_IMG_PDS: ReceiveSample: Invalid argument"));

  // The first frame's whole buffer (the window's pixels first, every value above 32767 kept).
  auto h = vorn::common::Fits::FitsFile(dump);
  std::vector<std::uint16_t> pixels(2048 * 2048);
  vorn::common::Fits::ReadImgPriv(h, pixels.data(), pixels.size(), SHORT_IMG, TUSHORT,
                                  vorn::common::Fits::Dimensions{2048, 2048});
  EXPECT_TRUE(std::equal(windowed.begin(), windowed.end(), pixels.begin()));
  EXPECT_FALSE(std::filesystem::exists(fmt::format("/tmp/marana_input_3_{}.fits", base + 2)));
  std::filesystem::remove(dump);
}

TEST(ImgMaranaInput, OnlyImgPdsIsAccepted) {
  MaranaCalibration calibration;
  Registries registries;
  std::string text;
  try {
    ImgMaranaInput input(Node(ImagingYaml("IMG_GP1", vorn::testing::FreeUdpPort(), "marana",
                                          "  cent_box: [40, 20]\n  refpos: [1000.0, 1000.0]\n")));
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "Marana_IMG_GP1: Incorrect camera ID (for IMG): IMG_GP1");
}

}  // namespace
}  // namespace vorn_imgMaranaInput_test
