// The Marana imaging input: the receive of full and windowed frames and the cases it refuses (each a
// table row, checked on Receive itself), then a windowed frame with a spot run through the thread
// into the IMG_PDS resampler, with its one-shot dump; what another sender's packets can do to the
// frames (nothing), and a blind sender of guessed leaders beside a camera.
#include "zarnlib/cameraInput/imgMaranaInput.hpp"

#include "zarnlib/cameraInput/frameDump.hpp"

#include "cameraTestSupport.hpp"
#include "skolt/logCapture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <ostream>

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

// Receives until the queue holds nothing more (a time-out).
void Drain(TestMarana& input) {
  for (int i = 0; i < 100000; ++i) {
    auto [e, s] = input.Receive();
    if (e == std::errc::timed_out) return;
  }
}

// Sends a whole small frame of sample id `id` and receives until it is taken, then until the queue
// holds nothing more: the frames still in progress began before it, so they are given up (and
// reported) on the way, and the next row starts clean.
void Sweep(TestMarana& input, int port, std::uint32_t id) {
  BroxStream stream(port, 20, 28, 1000);
  stream.Send(stream.Make(id, Extended(hirlo::Hirlo::now(), 512, 100, 10, 0, 0), Pattern(1000, id)));
  for (int i = 0; i < 1000; ++i) {
    auto [e, s] = input.Receive();
    if (!e && s.leader && s.leader->SampleId() == id) break;
    ASSERT_NE(e, std::errc::timed_out) << "the sweeping frame " << id << " was not taken";
  }
  Drain(input);
}

// A sample of two packets (leader and trailer, frame count 2) of `units` data units.
void TwoPackets(Datagrams& d, std::uint32_t units) {
  SetLeaderPacketCount(d.front(), 2);
  SetLeaderDataSize(d.front(), units);
  SetLeaderDataSize(d.back(), units);  // the trailer's data size, at the same place
  d = {d.front(), d.back()};
  for (auto& p : d) SetFrameCount(p, 2);
  fv::wire::StoreBe16(&d.back()[fv::wire::kOffFrameIndex], 1);
}

// A frame as the input processed it: sample id, exposure time, window and the content tag that all
// its pixels carry (-1: pixels of another frame, or out of their places).
struct Processed {
  std::uint32_t id = 0;
  hirlo::Hirlo::time_point exposure;
  std::optional<Window> window;
  int tag = 0;
  friend bool operator==(const Processed&, const Processed&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Processed& p) {
    os << "{id " << p.id << ", exposure " << p.exposure.time_since_epoch().count() << " ns, tag " << p.tag;
    if (p.window) os << ", window (" << p.window->x_offset << ", " << p.window->y_offset << ")";
    return os << "}";
  }
};

// The Marana input on its thread, every processed frame recorded (in place of the one-shot dump),
// with the centroid error it published (taken from the resampler, which keeps only the latest).
// Once the frame of sample id `last` is processed and the receiver has reported every sample it gave
// up on the way, the input is through: its next receive waits for the stop rather than for the
// network, so that a run ends when its traffic has been handled, not one receive time limit later.
class RecordingMarana : public ImgMaranaInput {
 public:
  RecordingMarana(const juv::configng::PykConfigInstanceNode& node, std::uint32_t last)
      : ImgMaranaInput(node), m_last(last) {}

  // A new run, up to the frame of `last` and `invalid` more invalid samples (while the thread is
  // stopped).
  void Expect(std::uint32_t last, std::uint64_t invalid) {
    std::lock_guard lock(m_mutex);
    m_invalidBy = Invalid() + invalid;
    m_last = last;
    m_lastProcessed = false;
    m_through = false;
    m_frames.clear();
    m_published.clear();
  }

  ReceiveResult Receive() override {
    if (m_lastProcessed.load() && m_brox_receiver->UnreportedSamples() == 0 && Invalid() >= m_invalidBy.load()) {
      m_through = true;
    }
    if (m_through.load()) {
      WaitUntil(hirlo::Hirlo::now() + std::chrono::seconds(30));
      return {std::make_error_code(std::errc::timed_out), fv::brox::Receiver::Sample{}};
    }
    return ImgMaranaInput::Receive();
  }

  bool Through() const { return m_through.load(); }
  // The invalid samples that the input's stream state counted.
  static std::uint64_t Invalid() {
    return vorn::zarn::RuntimeMonitor::GetInstance().state_pds_img_inbound->GetTopicData().error_count;
  }
  std::vector<Processed> Frames() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
  }
  std::vector<CentroidError> Published() const {
    std::lock_guard lock(m_mutex);
    return m_published;
  }

 protected:
  // Pixel i of a window of content tag t is t << 10 | i (Tagged below).
  void DiagnoseFrame(const FrameBuffer& frame) const override {
    const vorn::zarn::FrameStamp& stamp = RoundStamp();
    int tag = -1;
    if (frame.second && frame.second->size > 0) {
      tag = frame.first[0] >> 10;
      for (std::size_t i = 0; i < frame.second->size; ++i) {
        if (frame.first[i] != static_cast<std::uint16_t>(tag << 10 | (i & 1023))) tag = -1;
      }
    }
    {
      std::lock_guard lock(m_mutex);
      m_frames.push_back({stamp.sample_id, stamp.exposure_time, frame.second, tag});
      while (m_resampler->HasSamples()) {
        if (auto published = m_resampler->GetSample()) m_published.push_back(*published);
      }
    }
    if (stamp.sample_id == m_last) m_lastProcessed = true;
  }

 private:
  std::uint32_t m_last;  // set while the thread is stopped
  mutable std::mutex m_mutex;
  mutable std::vector<Processed> m_frames;         // guarded by m_mutex
  mutable std::vector<CentroidError> m_published;  // guarded by m_mutex
  mutable std::atomic<bool> m_lastProcessed{false};
  std::atomic<bool> m_through{false};
  std::atomic<std::uint64_t> m_invalidBy{0};
};

// A 32 x 32 window whose pixel i holds tag << 10 | i: the frame and the pixel, so that a frame
// assembled from two, or a pixel out of its place, shows.
constexpr std::uint32_t kTaggedUnits = 32 * 32;
std::vector<std::uint16_t> Tagged(int tag) {
  std::vector<std::uint16_t> v(kTaggedUnits);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(tag << 10 | i);
  return v;
}

// Samples of 20 packets (leader, 18 payload packets, trailer): every run of a table row fits even
// a receive buffer that the kernel capped at its default limit.
constexpr std::uint16_t kSmallPackets = 20;

Datagrams Join(std::initializer_list<std::span<const std::vector<std::byte>>> parts) {
  Datagrams all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Runs the input on traffic sent before it starts (so that no receive time limit can cut a sample
// whatever the host's load), up to and including the frame of sample id `last`, and until it counted
// `invalid` invalid samples (a foreign sample that cannot complete is given up once a later sample
// of its sender is whole, or after the receiver's give-up time, a second); what the input reports
// of the run: the frames processed, the stream state's valid and invalid samples, and the packets
// ignored as those of a sample already handled (the brox receiver's count).
struct RunResult {
  std::vector<Processed> frames;
  std::uint32_t valid = 0, invalid = 0;
  std::size_t ignored = 0;
};
RunResult RunOnTraffic(RecordingMarana& input, const Datagrams& traffic, std::uint32_t last, BroxStream& to,
                       std::uint64_t invalid) {
  const auto& state = vorn::zarn::RuntimeMonitor::GetInstance().state_pds_img_inbound;
  const auto before = state->GetTopicData();
  const std::size_t ignoredBefore = input.m_brox_receiver->IgnoredFrames();
  input.Expect(last, invalid);
  to.Send(traffic);
  {
    Started running(input);
    EXPECT_TRUE(WaitFor([&] { return input.Through(); }, 5s))
        << "the input processed " << input.Frames().size() << " frames within 5 s, not the one of sample " << last
        << ", or counted " << RecordingMarana::Invalid() - before.error_count << " invalid samples, not " << invalid;
  }
  const auto after = state->GetTopicData();
  return {input.Frames(), after.sample_count - before.sample_count, after.error_count - before.error_count,
          input.m_brox_receiver->IgnoredFrames() - ignoredBefore};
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
  const std::error_code timedOut = std::make_error_code(std::errc::timed_out);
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
      {"two packets, data announced", 1000, Extended(t, 512, 100, 10, 0, 0),
       [](Datagrams& d) { TwoPackets(d, 1000); }, brox(RxErrc::kPayloadIncomplete), false, std::nullopt, ""},
      {"two packets, no data", 1000, Extended(t, 512, 0, 0, 0, 0), [](Datagrams& d) { TwoPackets(d, 0); },
       brox(RxErrc::kPayloadIncomplete), false, std::nullopt, ""},
      {"a leader announcing fewer packets than its frames", 1000, Extended(t, 512, 100, 10, 0, 0),
       [](Datagrams& d) { SetLeaderPacketCount(d.front(), 2); }, brox(RxErrc::kMalformedBrox), false, std::nullopt,
       ""},
      // A frame without one of its own packets is never whole: the receive waits it out. The other
      // sample (id 400, some 100 ids before the sweeping frame) is given up when that is whole.
      {"a payload packet of another sample in place of one", 1000, Extended(t, 512, 100, 10, 0, 0),
       [](Datagrams& d) { SetSampleId(d[5], 400); }, timedOut, false, std::nullopt, ""},
      {"a trailer of another sample", 1000, Extended(t, 512, 100, 10, 0, 0),
       [](Datagrams& d) { SetSampleId(d.back(), 400); }, timedOut, false, std::nullopt, ""},
      {"payload packets out of order: assembled by their offsets", 100 * 1000, Extended(t, 512, 100, 1000, 0, 0),
       [](Datagrams& d) { std::swap(d[3], d[4]); }, none, true, Window(0, 0, 100, 1000), ""},
      {"a payload packet lost", 100 * 1000, Extended(t, 512, 100, 1000, 0, 0),
       [](Datagrams& d) { d.erase(d.begin() + 7); }, timedOut, false, std::nullopt, ""},
      {"the trailer lost", 100 * 1000, Extended(t, 512, 100, 1000, 0, 0), [](Datagrams& d) { d.pop_back(); },
       timedOut, false, std::nullopt, ""},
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
          << "the payload lies at the start of the buffer in its order";
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(log.Contains(kWarnLevel, c.warning)) << log.Dump();
    } else {
      EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u) << log.Dump();
    }
    sample = {};
    Sweep(input, port, ++id);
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

// A frame is published only whole and of one sample: its packets must carry the leader's sample id,
// time stamp, topic and frame count; packets of other samples around it or among its packets are
// assembled apart and never cost it. Each row sends its traffic, then a closing frame (sample id
// 999) that every row must see processed, and which gives up every sample still in progress; the
// input reports what it processed (each frame checked pixel by pixel), its valid and invalid samples
// and the packets it ignored as those of a sample already handled.
TEST(ImgMaranaInput, PublishesOnlyWholeFramesOfOneSampleAndEachSampleOnce) {
  MaranaCalibration calibration;
  Registries registries;
  const int port = vorn::testing::FreeUdpPort();
  RecordingMarana input(Node(Yaml(port, "1000 ms")), 999);
  // Each row sends from t0 + 10 s x row on, so that no sample of one row is a sample of another.
  const auto t0 = hirlo::Hirlo::now();
  hirlo::Hirlo::time_point rowStart = t0;
  const auto at = [&](int ms) { return rowStart + std::chrono::milliseconds(ms); };
  const auto exposure = [&](int ms) { return rowStart - 1s + std::chrono::milliseconds(ms); };
  const Window window(984, 984, 32, 32);

  struct Sent {
    Datagrams datagrams;
    Processed processed;  // as the input must see it when it takes the frame
  };
  // A frame of content `tag` as `stream` sends it: quilp time stamp `time`, exposure `exposureTime`.
  const auto frame = [&](BroxStream& stream, std::uint32_t id, int tag, hirlo::Hirlo::time_point time,
                         hirlo::Hirlo::time_point exposureTime, Window w) {
    const auto pixels = Tagged(tag);
    return Sent{stream.Make(id, Extended(exposureTime, 512, w.width, w.height, w.x_offset, w.y_offset), pixels, 0, time),
                Processed{id, exposureTime, w, tag}};
  };
  const auto leader = [](const Sent& s) { return std::span(s.datagrams).first(1); };
  const auto firstHalf = [](const Sent& s) { return std::span(s.datagrams).first(10); };  // leader, packets 1-9
  const auto secondHalf = [](const Sent& s) { return std::span(s.datagrams).subspan(10); };  // 10-18, trailer
  const auto whole = [](const Sent& s) { return std::span(s.datagrams); };

  struct Case {
    const char* name;
    // The row's traffic and the frames the input must process, from the real sender and another one.
    std::function<std::pair<Datagrams, std::vector<Processed>>(BroxStream& real, BroxStream& other)> traffic;
    std::uint32_t invalid;
    std::size_t ignored;
  };
  const Case cases[] = {
      {"the second half from another sender: the same sample id, another time stamp; then the real second half",
       [&](BroxStream& real, BroxStream& other) {
         const Sent a = frame(real, 20, 1, at(1), exposure(1), window);
         const Sent b = frame(other, 20, 2, at(2), exposure(2), window);
         return std::pair{Join({firstHalf(a), secondHalf(b), secondHalf(a)}), std::vector<Processed>{a.processed}};
       },
       1, 0},
      {"the second half with the frame's sample id and time stamp, but another topic",
       [&](BroxStream& real, BroxStream& other) {
         const Sent a = frame(real, 20, 1, at(1), exposure(1), window);
         Sent b = frame(other, 20, 2, at(1), exposure(1), window);
         for (auto& d : b.datagrams) SetTopic(d, 7);
         return std::pair{Join({firstHalf(a), secondHalf(b)}), std::vector<Processed>{}};
       },
       2, 0},
      {"the second half with the frame's sample id and time stamp, but another frame count",
       [&](BroxStream& real, BroxStream& other) {
         const Sent a = frame(real, 20, 1, at(1), exposure(1), window);
         Sent b = frame(other, 20, 2, at(1), exposure(1), window);
         for (auto& d : b.datagrams) SetFrameCount(d, kSmallPackets + 1);
         // Its trailer, frame 19 of 21, is no trailer's place: refused as malformed.
         return std::pair{Join({firstHalf(a), secondHalf(b)}), std::vector<Processed>{}};
       },
       3, 0},
      {"a repeated sample id, the first frame's tail and the second frame's head lost",
       [&](BroxStream& real, BroxStream&) {
         const Sent a = frame(real, 20, 1, at(1), exposure(1), window);
         const Sent b = frame(real, 20, 2, at(2), exposure(2), window);
         return std::pair{Join({firstHalf(a), secondHalf(b)}), std::vector<Processed>{}};
       },
       2, 0},
      {"another sender's leader (exposure -3 s, window moved by +100, +50) before an unchanged frame",
       [&](BroxStream& real, BroxStream& other) {
         const Sent a = frame(real, 20, 1, at(1), exposure(1), window);
         const Sent spoof = frame(other, 20, 3, at(5), exposure(1) - 3s, Window(1084, 1034, 32, 32));
         return std::pair{Join({leader(spoof), whole(a)}), std::vector<Processed>{a.processed}};
       },
       1, 0},
      {"another sender's leader between the frame's leader and its payload",
       [&](BroxStream& real, BroxStream& other) {
         const Sent a = frame(real, 20, 1, at(1), exposure(1), window);
         const Sent spoof = frame(other, 20, 3, at(5), exposure(1) - 3s, Window(1084, 1034, 32, 32));
         // The spoofed sample waits beside the frame, which is taken whole, and is given up after the
         // receiver's give-up time (no later sample of its sender comes).
         return std::pair{Join({leader(a), leader(spoof), std::span(a.datagrams).subspan(1)}),
                          std::vector<Processed>{a.processed}};
       },
       1, 0},
      {"another sender's leader between the frame's payload packets, and one after the frame",
       [&](BroxStream& real, BroxStream& other) {
         const Sent a = frame(real, 20, 1, at(1), exposure(1), window);
         const Sent spoof = frame(other, 20, 3, at(5), exposure(1) - 3s, Window(1084, 1034, 32, 32));
         const Sent spoof2 = frame(other, 21, 4, at(6), exposure(1) - 2s, Window(1084, 1034, 32, 32));
         return std::pair{Join({firstHalf(a), leader(spoof), secondHalf(a), leader(spoof2)}),
                          std::vector<Processed>{a.processed}};
       },
       2, 0},
      {"a frame sent twice",
       [&](BroxStream& real, BroxStream&) {
         const Sent a = frame(real, 20, 1, at(1), exposure(1), window);
         return std::pair{Join({whole(a), whole(a)}), std::vector<Processed>{a.processed}};
       },
       0, kSmallPackets},
      {"frame 40 again after 41 to 43",
       [&](BroxStream& real, BroxStream&) {
         std::vector<Sent> f;
         for (int k = 0; k < 4; ++k) f.push_back(frame(real, 40 + k, 10 + k, at(k), exposure(k), window));
         return std::pair{Join({whole(f[0]), whole(f[1]), whole(f[2]), whole(f[3]), whole(f[0])}),
                          std::vector<Processed>{f[0].processed, f[1].processed, f[2].processed, f[3].processed}};
       },
       0, kSmallPackets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rowStart += 10s;
    BroxStream real(port, kSmallPackets, 28, kTaggedUnits);
    BroxStream other(port, kSmallPackets, 28, kTaggedUnits);
    auto [traffic, want] = c.traffic(real, other);
    const Sent closing = frame(real, 999, 63, at(100), exposure(100), window);
    traffic.insert(traffic.end(), closing.datagrams.begin(), closing.datagrams.end());
    want.push_back(closing.processed);

    const RunResult got = RunOnTraffic(input, traffic, 999, real, c.invalid);
    EXPECT_EQ(got.frames, want);
    EXPECT_EQ(got.valid, want.size()) << "valid samples";
    EXPECT_EQ(got.invalid, c.invalid) << "invalid samples";
    EXPECT_EQ(got.ignored, c.ignored) << "packets ignored as those of a sample already handled";
  }
}

// Through the running thread into the IMG_PDS resampler: leaders of another sender (exposure 3 s
// earlier, window moved by +100, +50) before a frame, between a frame's leader and its payload, and
// before the next frame. What is published as valid is every real frame, with its own exposure time
// and centroid; each spoofed leader is counted invalid.
TEST(ImgMaranaInput, ASpoofedLeaderNeverChangesWhatIsPublishedAsValid) {
  MaranaCalibration calibration;
  Registries registries;
  const int port = vorn::testing::FreeUdpPort();
  RecordingMarana input(Node(Yaml(port, "1000 ms")), 302);
  // A window of 64 x 64 at (968, 968) with a spot at (1001.25, 999.5) of the sensor: slopes 1.25, -0.5
  // in the region around (1000, 1000).
  const auto spot = SpotImage(64, 64, 1001.25 - 968, 999.5 - 968, 1.5, 40000.0, 0);
  BroxStream real(port, kSmallPackets, 28, 64 * 64);
  BroxStream other(port, kSmallPackets, 28, 64 * 64);
  const auto t0 = hirlo::Hirlo::now();
  Datagrams traffic;
  const auto add = [&](const Datagrams& d, std::size_t from, std::size_t to) {
    traffic.insert(traffic.end(), d.begin() + static_cast<std::ptrdiff_t>(from),
                   d.begin() + static_cast<std::ptrdiff_t>(std::min(to, d.size())));
  };
  std::vector<hirlo::Hirlo::time_point> exposures;
  for (std::uint32_t k = 0; k < 3; ++k) {
    const auto exposure = t0 - 1s + std::chrono::milliseconds(10 * k);
    exposures.push_back(exposure);
    const auto frame = real.Make(300 + k, Extended(exposure, 512, 64, 64, 968, 968), spot, 0, t0 + std::chrono::milliseconds(10 * k));
    const auto spoof = other.Make(300 + k, Extended(exposure - 3s, 512, 64, 64, 1068, 1018), spot, 0,
                                  t0 + std::chrono::milliseconds(10 * k + 5));
    if (k == 1) {  // between the leader and the payload
      add(frame, 0, 1);
      add(spoof, 0, 1);
      add(frame, 1, frame.size());
    } else {  // before the leader
      add(spoof, 0, 1);
      add(frame, 0, frame.size());
    }
  }

  const RunResult run = RunOnTraffic(input, traffic, 302, real, 3);
  std::vector<std::uint32_t> ids;
  for (const CentroidError& p : input.Published()) {
    SCOPED_TRACE(p.sample_id);
    ids.push_back(p.sample_id);
    ASSERT_TRUE(p.sample_id >= 300 && p.sample_id < 303);
    EXPECT_EQ(p.timestamp, exposures[p.sample_id - 300]) << "the real frame's exposure time";
    EXPECT_NEAR(p.slope.x, 1.25, 1e-3);
    EXPECT_NEAR(p.slope.y, -0.5, 1e-3);
  }
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{300, 301, 302})) << "every real frame, 301 too";
  EXPECT_EQ(run.valid, 3u);
  EXPECT_EQ(run.invalid, 3u) << "the three spoofed leaders, each given up";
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
