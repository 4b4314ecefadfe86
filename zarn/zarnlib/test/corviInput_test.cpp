// The corvi input on 127.0.0.1 with the image-processing thread of its camera: a frame becomes the
// centroid error of the region, stamped with the frame's receive time; a frame the processing has not
// taken is replaced by the next; incomplete and wrong-sized samples are counted and leave the slot
// untouched; construction errors.
#include "zarnlib/cameraInput/corviInput.hpp"

#include "zarnlib/cameraInput/imageProcessing.hpp"

#include "corviTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/threadState.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <thread>

namespace vorn_corviInput_test {
namespace {

using namespace std::chrono_literals;
using namespace camtest;
using namespace corvitest;
using vorn::common::kErrorLevel;
using vorn::common::kTraceLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::defs::Camera;
using vorn::testing::ThrownText;
using vorn::testing::WaitFor;
using vorn::zarn::CorviInput;
using vorn::zarn::ImageProcessing;
using vorn::zarn::RuntimeMonitor;

namespace {

constexpr int kTopic = 7;

vorn::common::shmif::InterfaceMetric Inbound(Camera camera) {
  return RuntimeMonitor::GetInstance().GetCameraInbound(camera).state->GetTopicData();
}

// Sends one frame with its exposure time.
Datagrams Frame(BroxStream& stream, std::uint32_t id, const vorn::zarn::VisImgDataCorvi& image,
                hirlo::Hirlo::time_point exposure = hirlo::Hirlo::now()) {
  return stream.Make(id, ExposureBytes(exposure), image.pixels);
}

void AwaitCounts(Camera camera, std::uint32_t valid, std::uint32_t invalid) {
  EXPECT_TRUE(
      WaitFor([&] { return Inbound(camera).sample_count == valid && Inbound(camera).error_count == invalid; }, 5s))
      << "after 5 s: " << Inbound(camera).sample_count << " of " << valid << " valid, " << Inbound(camera).error_count
      << " of " << invalid << " invalid samples";
}

}  // namespace

TEST(CorviInput, AFrameOnLoopbackBecomesTheRegionsCentroidErrorStampedWithItsReceiveTime) {
  CorviCalibration calibration;
  Library library;
  const int port = vorn::testing::FreeUdpPort();
  const auto node = Node(EntryYaml("IMG_GP1", port, kTopic, ProcessingYaml("IMG_GP1", "[20, 20]", "[120, 120]")));
  ImageProcessing processing(node);
  CorviInput input(node);
  EXPECT_EQ(input.GetName(), "Corvi_IMG_GP1");
  EXPECT_EQ(input.GetDescription(),
            fmt::format("BROX receiver listening on: 127.0.0.1:{}, topic ID: {}", port, kTopic));
  const auto resampler = CentroidErrorResampler(Camera::IMG_GP1);
  ASSERT_TRUE(resampler);
  BroxStream stream(port, CorviInput::kPackets, CorviInput::kLeaderExtSize, kUnits, kTopic);
  LogCapture log;
  Started processingRunning(processing);
  Started inputRunning(input);

  const hirlo::Hirlo::time_point exposure = hirlo::Hirlo::now() - 2ms;
  const hirlo::Hirlo::time_point before = hirlo::Hirlo::now();
  stream.Send(Frame(stream, 500, Image({{126, 113, 4000}, {3, 3, 65535}}, 0), exposure));
  const auto got = AwaitSample(*resampler, 500);
  const hirlo::Hirlo::time_point after = hirlo::Hirlo::now();
  ASSERT_TRUE(got.has_value()) << "no centroid error within 5 s";
  EXPECT_EQ(got->slope, (vorn::defs::Slope{4000.0, 6.0, -7.0}));
  EXPECT_GE(got->timestamp, before) << "the receive time, not the exposure time";
  EXPECT_LE(got->timestamp, after);

  EXPECT_TRUE(AwaitCenteringError(6.0f, -7.0f)) << "the performance record did not get (6, -7) within 5 s";
  AwaitCounts(Camera::IMG_GP1, 1, 0);
  EXPECT_TRUE(log.Contains(kTraceLevel, fmt::format("\tReceived CORVI image for {}, at ", kTopic))) << log.Dump();

  // The region follows the reference command from the next frame on.
  processing.UpdateROISize(10, 10, 130, 110);
  stream.Send(Frame(stream, 501, Image({{126, 113, 4000}})));
  const auto moved = AwaitSample(*resampler, 501);
  ASSERT_TRUE(moved.has_value()) << "no centroid error within 5 s";
  EXPECT_EQ(moved->slope, (vorn::defs::Slope{4000.0, -4.0, 3.0}));
}

TEST(CorviInput, TwoFramesBeforeTheProcessingRunsLeaveTheSecondInTheSlot) {
  CorviCalibration calibration;
  Library library;
  const int port = vorn::testing::FreeUdpPort();
  const auto node = Node(EntryYaml("IMG_GP2", port, kTopic, ProcessingYaml("IMG_GP2")));
  ImageProcessing processing(node);
  CorviInput input(node);
  const auto slot = Slot(Camera::IMG_GP2);
  const auto resampler = CentroidErrorResampler(Camera::IMG_GP2);
  BroxStream stream(port, CorviInput::kPackets, CorviInput::kLeaderExtSize, kUnits, kTopic);
  const auto first = Image({{121, 121, 300}}, 7);
  const auto second = Image({{118, 122, 600}}, 0);
  {
    Started inputRunning(input);
    stream.Send(Frame(stream, 11, first));
    stream.Send(Frame(stream, 12, second));
    AwaitCounts(Camera::IMG_GP2, 2, 0);
  }
  EXPECT_EQ(slot->GetAttribute().GetSampleId(), 12u);
  EXPECT_TRUE(slot->GetAttribute().GetData().pixels == second.pixels);
  EXPECT_TRUE(slot->IsDataReady());

  Started processingRunning(processing);
  const auto got = AwaitSample(*resampler, 12);
  ASSERT_TRUE(got.has_value()) << "no centroid error within 5 s";
  EXPECT_EQ(got->slope, (vorn::defs::Slope{600.0, -2.0, 2.0}));
  EXPECT_FALSE(resampler->HasSamples()) << "the first frame was processed too";
}

TEST(CorviInput, IncompleteAndWrongSizedSamplesAreCountedAndLeaveTheSlotUntouched) {
  // Sleeping in the socket and polling it (a busy input) count and drop alike; the busy input never
  // sleeps in its receive, and stops at its receive time-out like the sleeping one.
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy input" : "sleeping input");
    CorviCalibration calibration;
    Library library;
    const int port = vorn::testing::FreeUdpPort();
    CorviInput input(Node(EntryYaml("IMG_PDS", port, kTopic, "", busy)));
    const auto slot = Slot(Camera::IMG_PDS);
    BroxStream stream(port, CorviInput::kPackets, CorviInput::kLeaderExtSize, kUnits, kTopic);
    BroxStream shortStream(port, CorviInput::kPackets, CorviInput::kLeaderExtSize, kUnits - 1, kTopic);
    const auto good = Image({{100, 100, 1}}, 5);
    LogCapture log;
    const auto others = vorn::testing::ThreadIds(input.GetName());
    Started running(input);
    const pid_t thread = vorn::testing::NewThreadId(others, vorn::testing::ThreadIds(input.GetName()));
    ASSERT_GT(thread, 0) << "the input's thread was not found";
    const long sleepsBefore = vorn::testing::ThreadSleeps(thread);

    stream.Send(Frame(stream, 1, good));
    AwaitCounts(Camera::IMG_PDS, 1, 0);

    // Frame 2 loses its trailer (then a datagram of no protocol comes, one invalid sample): it stays
    // in progress beside frame 3 and is given up, as one invalid sample, once frame 3 is whole; the
    // slot only ever holds whole frames.
    const auto thirdImage = Image({{60, 60, 3}}, 3);
    auto lost = Frame(stream, 2, Image({{50, 50, 9}}, 9));
    lost.pop_back();
    stream.Send(lost);
    stream.Send(std::vector<std::byte>(16));
    AwaitCounts(Camera::IMG_PDS, 1, 1);
    EXPECT_EQ(slot->GetAttribute().GetSampleId(), 1u);
    EXPECT_TRUE(slot->GetAttribute().GetData().pixels == good.pixels) << "the slot was written by an incomplete frame";
    stream.Send(Frame(stream, 3, thirdImage));
    AwaitCounts(Camera::IMG_PDS, 2, 2);
    EXPECT_EQ(slot->GetAttribute().GetSampleId(), 3u);
    EXPECT_TRUE(slot->GetAttribute().GetData().pixels == thirdImage.pixels) << "the slot holds frame 3 whole";
    EXPECT_EQ(log.Count(kWarnLevel, "ReceiveSample: "), 1u) << log.Dump();

    // A sample one pixel short of a frame.
    shortStream.Send(
        shortStream.Make(4, ExposureBytes(hirlo::Hirlo::now()), std::vector<std::uint16_t>(kUnits - 1, 4)));
    AwaitCounts(Camera::IMG_PDS, 2, 3);
    EXPECT_EQ(slot->GetAttribute().GetSampleId(), 3u);

    // The receive time-outs of 20 ms: a sleeping input sleeps in each, a busy one polls through
    // them (a wake-up from a lock the monitor or the log shares is allowed). A wait counts once it
    // ended, and the datagrams above may all have come before a time-out ended, so the sleeping
    // input is given its next time-outs (within a bound) rather than read at once.
    long sleeps = vorn::testing::ThreadSleeps(thread) - sleepsBefore;
    if (busy) {
      EXPECT_LE(sleeps, 2) << "the busy input slept in its receive";
    } else {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (sleeps < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sleeps = vorn::testing::ThreadSleeps(thread) - sleepsBefore;
      }
      EXPECT_GE(sleeps, 3) << "the sleeping input did not sleep within 2 s of its 20 ms receive time-outs: the count does "
                              "not see sleeps";
    }
    input.Stop();
    const auto record = Inbound(Camera::IMG_PDS);
    EXPECT_EQ(record.sample_count, 2u);
    EXPECT_EQ(record.error_count, 3u) << "the receive time-outs of 20 ms in between counted nothing";
    EXPECT_EQ(log.Count(kWarnLevel, "ReceiveSample: "), 1u) << "the 1st receive error only (then the 10th ...)\n"
                                                           << log.Dump();
  }
}

TEST(CorviInput, ConstructionErrorsNameTheirCause) {
  Library library;
  const int port = vorn::testing::FreeUdpPort();
  {
    LogCapture log;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { CorviInput input(Node(EntryYaml("WFS_GP1", port, kTopic, ""))); }),
              "CorviInput: Invalid camera ID: WFS_GP1");
    EXPECT_TRUE(log.Contains(kErrorLevel, "CorviInput: Invalid camera ID: WFS_GP1"));
  }
  EXPECT_EQ(ThrownText<std::out_of_range>([&] { CorviInput input(Node(EntryYaml("IMG_GP4", port, kTopic, ""))); }),
            "map::at");
  EXPECT_EQ(ThrownText<std::runtime_error>([&] {
              CorviInput input(Node(fmt::format(
                  "  camera_id: IMG_GP1\n  busy: false\n  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: lo\n",
                  port)));
            }),
            "Member quilp_topic not defined in node cfg");
}

}  // namespace
}  // namespace vorn_corviInput_test
