// What a sender other than the camera or the telescope can do to the UDP inputs on 127.0.0.1, each a
// table over the inputs it concerns:
//   - leaders of another sample before, inside and after every frame of a sound camera stream: every
//     frame is still published, each foreign leader counted invalid;
//   - the network library's patterns of stray packets (strayPatterns.hpp) beside a camera's frames:
//     once the camera's first frame is published, every frame after it is, and each foreign sample
//     is counted invalid once;
//   - a blind sender of a guessed leader, or of a back-to-back pair of payload packets of guessed
//     samples, every 3 ms beside frames every 10 ms: at least 57 of 60 frames published (by the
//     inputs' counts);
//   - an input told its sender ("sender"): whole, valid samples of another port of the host and of
//     another address are dropped unread and counted, the sender's stream is taken whole.
#include "../../../platform/fenwa/test/strayPatterns.hpp"
#include "cameraTestSupport.hpp"
#include "corviTestSupport.hpp"
#include "datagramTestSupport.hpp"
#include "telescopeStreamsSupport.hpp"

#include "zarnlib/aoWavefrontCmdInput.hpp"
#include "zarnlib/cameraInput/corviInput.hpp"
#include "zarnlib/cameraInput/frameDump.hpp"
#include "zarnlib/cameraInput/imgMaranaInput.hpp"
#include "zarnlib/cameraInput/imgPekoInput.hpp"
#include "zarnlib/cameraInput/wfsPekoInput.hpp"
#include "zarnlib/ecmwfSimInput.hpp"
#include "zarnlib/m4Input.hpp"
#include "zarnlib/m5Input.hpp"
#include "zarnlib/pfsInput.hpp"
#include "zarnlib/rxEndpoint.hpp"

#include "fenwa/quilp.hpp"
#include "fenwa/udpSocket.hpp"
#include "fenwa/wire.hpp"
#include "vorn/defs/aoStreamTypes.hpp"
#include "vorn/defs/wfsPayload.hpp"
#include "vorn/testing/testSupport.hpp"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_foreignSenders_test {
namespace {

using namespace vorn::testing::telescope;
using camtest::Datagrams;
using vorn::common::shmif::InterfaceMetric;
using vorn::defs::Camera;
using vorn::testing::WaitFor;
namespace fv = fenwa::v1;

namespace {

// Sends raw datagrams to a port of 127.0.0.1 from the given address and port (0: the system's).
class RawSender {
 public:
  RawSender(int port, const std::string& from = "127.0.0.1", std::uint16_t fromPort = 0)
      : m_socket(Config(port, from, fromPort), nullptr) {}
  void Send(const std::vector<std::byte>& d) {
    ::iovec v{const_cast<std::byte*>(d.data()), d.size()};
    (void)m_socket.Send({&v, 1});
  }
  void Send(const Datagrams& datagrams) {
    for (const auto& d : datagrams) Send(d);
  }

 private:
  static fv::UdpTxSocket::Config Config(int port, const std::string& from, std::uint16_t fromPort) {
    fv::UdpTxSocket::Config c;
    c.ip.dst = fv::Ipv4("127.0.0.1");
    c.udp.dst = static_cast<std::uint16_t>(port);
    c.ip.src = fv::Ipv4(from);
    c.udp.src = fromPort;
    c.txbuf_size = 1 << 20;
    return c;
  }
  fv::UdpTxSocket m_socket;
};

// The datagrams of quilp samples of `bytes` bytes in `frames` frames.
class QuilpMaker {
 public:
  QuilpMaker(std::uint16_t frames, std::int32_t topic = 0) : m_sender(Config(frames, topic), m_capture, nullptr) {}
  Datagrams Make(std::span<const std::byte> payload, std::uint32_t id, Hirlo::time_point t) {
    m_capture.datagrams.clear();
    m_sender.SetSampleId(id);
    EXPECT_FALSE(m_sender.SendSample(payload, t));
    return std::move(m_capture.datagrams);
  }

 private:
  static fv::quilp::Sender::Config Config(std::uint16_t frames, std::int32_t topic) {
    fv::quilp::Sender::Config c;
    c.num_frames = frames;
    c.topic_id = topic;
    return c;
  }
  camtest::CaptureSocket m_capture;
  fv::quilp::Sender m_sender;
};

// The 28 bytes of a Marana leader: exposure, pixel type 512 and the window.
std::vector<std::byte> MaranaExtended(Hirlo::time_point exposure, std::uint32_t width, std::uint32_t height,
                                      std::uint32_t x, std::uint32_t y) {
  std::vector<std::byte> e(28);
  hirlo::detail::TransportTimepoint(exposure).ToBytes(e.data());
  const std::uint32_t words[] = {512, width, height, x, y};
  for (std::size_t i = 0; i < 5; ++i) fv::wire::StoreBe32(&e[8 + 4 * i], words[i]);
  return e;
}

// A UDP input under test: what it reads (alive while it runs), the input on a port of 127.0.0.1 with
// extra keys, a valid sample of it (its datagrams; made once `prepare` ran) and its inbound stream.
struct InputRow {
  const char* name;
  std::function<std::shared_ptr<void>()> prepare;
  std::function<std::unique_ptr<vorn::zarn::Thread>(int port, const std::string& extra)> make;
  std::function<Datagrams(std::uint32_t id, Hirlo::time_point t)> sample;
  std::function<InterfaceMetric()> inbound;
};

InterfaceMetric CameraInbound(Camera camera) {
  return vorn::zarn::RuntimeMonitor::GetInstance().GetCameraInbound(camera).state->GetTopicData();
}

// A camera's frames as brox samples: pixels (set by prepare), leader information per exposure.
struct CameraFrames {
  CameraFrames(std::uint16_t packets, std::uint8_t ext, std::uint32_t units, std::int32_t topic = 0)
      : stream(9, packets, ext, units, topic) {}
  camtest::BroxStream stream;
  std::vector<std::uint16_t> pixels;
};

InputRow PekoImaging() {
  auto frames = std::make_shared<CameraFrames>(206, 8, 960 * 816);
  return {"peko imaging",
          [frames] {
            auto calibration = std::make_shared<camtest::PekoCalibration>();
            frames->pixels = calibration->Scramble(camtest::SpotImage(840, 816, 421.25, 407.5));
            return std::shared_ptr<void>(calibration);
          },
          [](int port, const std::string& extra) {
            return std::make_unique<vorn::zarn::ImgPekoInput>(camtest::Node(camtest::ImagingYaml(
                "IMG_GP1", port, "peko", "  cent_box: [40, 20]\n  refpos: [420.0, 408.0]\n" + extra)));
          },
          [frames](std::uint32_t id, Hirlo::time_point t) {
            return frames->stream.Make(id, camtest::ExposureBytes(t), frames->pixels);
          },
          [] { return CameraInbound(Camera::IMG_GP1); }};
}

InputRow PekoWavefrontSensor() {
  auto frames = std::make_shared<CameraFrames>(206, 8, 960 * 816);
  struct Files {
    camtest::PekoCalibration calibration;
    std::vector<camtest::WfsRegion> grid = camtest::WfsGrid(2);
    camtest::WfsFiles files{calibration.root, grid};
  };
  return {"peko wavefront sensor",
          [frames] {
            auto files = std::make_shared<Files>();
            const std::vector<std::pair<double, double>> centred(files->grid.size(), {0.0, 0.0});
            frames->pixels = files->calibration.Scramble(camtest::SpotGridImage(files->grid, centred));
            return std::shared_ptr<void>(files);
          },
          [](int port, const std::string& extra) {
            return std::make_unique<vorn::zarn::WfsPekoInput>(camtest::Node(fmt::format(
                "  camera_id: WFS_GP1\n  busy: false\n  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: lo\n"
                "  timeout: 20 ms\n  rois_path: wfs/rois.fits\n  reference_points_path: wfs/refs.fits\n"
                "  control_matrix_path: wfs/cm.fits\n  modes2tt_matrix: [1.0, 0.0, 0.0, 1.0]\n"
                "  noise_removal: {{dark_path: calib/peko_dark.fits, flat_path: calib/peko_flat.fits}}\n"
                "  centroiding_pool:\n    - {{thread_name: wfs_w0}}\n{}",
                port, extra)));
          },
          [frames](std::uint32_t id, Hirlo::time_point t) {
            return frames->stream.Make(id, camtest::ExposureBytes(t), frames->pixels);
          },
          [] { return CameraInbound(Camera::WFS_GP1); }};
}

InputRow Marana() {
  // A 64 x 64 window at (968, 968) with a spot in the region around (1000, 1000), in 20 packets.
  auto frames = std::make_shared<CameraFrames>(20, 28, 64 * 64);
  return {"Marana",
          [frames] {
            frames->pixels = camtest::SpotImage(64, 64, 1001.25 - 968, 999.5 - 968, 1.5, 40000.0, 0);
            return std::shared_ptr<void>(std::make_shared<camtest::MaranaCalibration>());
          },
          [](int port, const std::string& extra) {
            return std::make_unique<vorn::zarn::ImgMaranaInput>(camtest::Node(camtest::ImagingYaml(
                "IMG_PDS", port, "marana", "  cent_box: [40, 20]\n  refpos: [1000.0, 1000.0]\n" + extra)));
          },
          [frames](std::uint32_t id, Hirlo::time_point t) {
            return frames->stream.Make(id, MaranaExtended(t, 64, 64, 968, 968), frames->pixels);
          },
          [] { return CameraInbound(Camera::IMG_PDS); }};
}

InputRow Corvi() {
  auto frames = std::make_shared<CameraFrames>(vorn::zarn::CorviInput::kPackets, vorn::zarn::CorviInput::kLeaderExtSize,
                                               corvitest::kUnits, 7);
  return {"corvi",
          [frames] {
            const auto image = corvitest::Image({{100, 100, 1}}, 5);
            frames->pixels.assign(image.pixels.begin(), image.pixels.end());
            return std::shared_ptr<void>();
          },
          [](int port, const std::string& extra) {
            return std::make_unique<vorn::zarn::CorviInput>(
                camtest::Node(corvitest::EntryYaml("IMG_GP2", port, 7, "") + extra));
          },
          [frames](std::uint32_t id, Hirlo::time_point t) {
            return frames->stream.Make(id, camtest::ExposureBytes(t), frames->pixels);
          },
          [] { return CameraInbound(Camera::IMG_GP2); }};
}

// A telescope or simulator input whose samples are `payload` in `frames` quilp frames.
template <class Unit>
InputRow QuilpInput(const char* name, std::vector<std::byte> payload, std::uint16_t frames,
                    std::function<InterfaceMetric()> inbound) {
  auto maker = std::make_shared<QuilpMaker>(frames);
  return {name, [] { return std::shared_ptr<void>(); },
          [frames](int port, const std::string& extra) {
            return std::make_unique<Unit>(
                Node(fmt::format("  busy: false\n  num_frames: {}\n", frames) + ListenKeys(port) + extra));
          },
          [maker, payload](std::uint32_t id, Hirlo::time_point t) { return maker->Make(payload, id, t); },
          std::move(inbound)};
}

// The simulated wavefront stream's samples, each entry stamped with the time of the sample.
InputRow SimulatedWavefront() {
  auto maker = std::make_shared<QuilpMaker>(1);
  return {"simulated wavefront", [] { return std::shared_ptr<void>(); },
          [](int port, const std::string& extra) {
            return std::make_unique<vorn::zarn::ECMWFSimInput>(Node("  busy: false\n" + ListenKeys(port) + extra));
          },
          [maker](std::uint32_t id, Hirlo::time_point t) {
            vorn::defs::WfsPayload payload{};
            for (auto& e : payload.entries) e.time = hirlo::detail::TransportTimepoint(t);
            return maker->Make(std::as_bytes(std::span(&payload, 1)), id, t);
          },
          [] { return vorn::zarn::RuntimeMonitor::GetInstance().state_ecm_wf_sim_inbound->GetTopicData(); }};
}

// The instrument's wavefront commands (valid, finite), brox in 5 packets.
InputRow InstrumentCommand() {
  struct Maker {
    camtest::CaptureSocket capture;
    fv::quilp::Sender quilp{[] {
                              fv::quilp::Sender::Config c;
                              c.topic_id = kInsTopic;
                              c.num_frames = 5;
                              return c;
                            }(),
                            capture, nullptr};
    fv::brox::Sender brox{[] {
                            fv::brox::Sender::Config c;
                            c.endianness = fv::brox::kLittleEndian;
                            c.leader_extended_info_size = 4;
                            c.frame_size = vorn::defs::kInsCmdSize;
                            c.data_unit_size = 4;
                            return c;
                          }(),
                          quilp};
  };
  auto maker = std::make_shared<Maker>();
  return {"instrument wavefront command", [] { return std::shared_ptr<void>(); },
          [](int port, const std::string& extra) {
            return std::make_unique<vorn::zarn::AoWavefrontCmdInput>(Node(AoInputYaml(port) + extra));
          },
          [maker](std::uint32_t id, Hirlo::time_point t) {
            auto payload = std::make_unique<vorn::defs::AoWavefrontCmdStream::Payload>();
            vorn::defs::AoWavefrontCmdStream::ExtInfo::Header header;
            header.flags = 1;  // valid
            maker->capture.datagrams.clear();
            maker->brox.SetSampleId(id);
            EXPECT_FALSE(maker->brox.SendSample(std::as_bytes(std::span(&header, 1)),
                                                std::as_bytes(std::span(payload.get(), 1)), {}, t));
            return std::move(maker->capture.datagrams);
          },
          [] { return vorn::zarn::RuntimeMonitor::GetInstance().state_ins_ao_if_inbound->GetTopicData(); }};
}

std::vector<InputRow> CameraRows() { return {PekoImaging(), PekoWavefrontSensor(), Marana(), Corvi()}; }

std::vector<InputRow> AllUdpInputs() {
  auto& monitor = vorn::zarn::RuntimeMonitor::GetInstance();
  std::vector<InputRow> rows = CameraRows();
  rows.push_back(QuilpInput<vorn::zarn::M4Input>(
      "M4 setpoint applied", std::vector<std::byte>(sizeof(vorn::defs::M4SetpointApplied::Payload)), 3,
      [&monitor] { return monitor.state_m4_inbound->GetTopicData(); }));
  rows.push_back(QuilpInput<vorn::zarn::M4FeedbackInput>(
      "M4 feedback", std::vector<std::byte>(sizeof(vorn::defs::M4Feedback::Payload)), 3,
      [&monitor] { return monitor.state_m4_feedback_inbound->GetTopicData(); }));
  rows.push_back(QuilpInput<vorn::zarn::M5Input>("M5", std::vector<std::byte>(sizeof(vorn::defs::M5PttAct::Payload)),
                                                 1, [&monitor] { return monitor.state_m5_inbound->GetTopicData(); }));
  rows.push_back(QuilpInput<vorn::zarn::PfsInput>("pointing", std::vector<std::byte>(sizeof(vorn::pfs::PFSTargetData)),
                                                  1, [&monitor] { return monitor.state_pfs_inbound->GetTopicData(); }));
  rows.push_back(SimulatedWavefront());
  rows.push_back(InstrumentCommand());
  return rows;
}

// The peko and Marana dumps are not wanted here (the tests that check them re-arm their flags).
void NoDumps() {
  vorn::zarn::PekoImagingDumpFlag().Take();
  vorn::zarn::PekoWfsDumpFlag().Take();
  vorn::zarn::MaranaDumpFlag().Take();
}

// Waits until the inbound stream counts `valid` valid and `invalid` invalid samples.
::testing::AssertionResult AwaitCounts(const InputRow& row, std::uint64_t valid, std::uint64_t invalid,
                                       std::chrono::milliseconds bound = 10s) {
  if (WaitFor([&] { return row.inbound().sample_count == valid && row.inbound().error_count == invalid; }, bound)) {
    return ::testing::AssertionSuccess();
  }
  const auto m = row.inbound();
  return ::testing::AssertionFailure() << "after " << bound.count() << " ms: " << m.sample_count << " valid of "
                                       << valid << ", " << m.error_count << " invalid of " << invalid;
}

// The leader of sample `id`, sent by another sender with its own exposure and time stamp.
std::vector<std::byte> ForeignLeader(const InputRow& row, std::uint32_t id) {
  auto leader = row.sample(id, Hirlo::now() - 3s)[0];
  leader[fv::wire::kOffTime + 7] ^= std::byte{0x55};
  return leader;
}

// The UDP socket bound to a port of this host as the kernel shows it (/proc/net/udp): the bytes
// waiting to be read and the datagrams it dropped (a full buffer); nothing when no socket has it.
struct UdpQueue {
  std::uint64_t waiting = 0;
  std::uint64_t drops = 0;
};
std::optional<UdpQueue> UdpQueueOf(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  const std::string local = fmt::format(":{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    if (!(fields >> slot >> address >> remote >> state >> queues)) continue;
    if (address.size() < local.size() || address.compare(address.size() - local.size(), local.size(), local) != 0) {
      continue;
    }
    UdpQueue q;
    q.waiting = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
    std::string field;
    while (fields >> field) q.drops = std::stoull(field);  // the last field
    return q;
  }
  return std::nullopt;
}

// An input under test, stopped when it goes out of scope (after a failed assertion too).
struct StopInput {
  void operator()(vorn::zarn::Thread* t) const {
    t->Stop();
    delete t;
  }
};
using RunningInput = std::unique_ptr<vorn::zarn::Thread, StopInput>;

// Runs `f` when it goes out of scope.
class StopsAtEnd {
 public:
  explicit StopsAtEnd(std::function<void()> f) : m_f(std::move(f)) {}
  StopsAtEnd(const StopsAtEnd&) = delete;
  StopsAtEnd& operator=(const StopsAtEnd&) = delete;
  ~StopsAtEnd() { m_f(); }

 private:
  std::function<void()> m_f;
};

class ForeignSamples : public LibraryTest {};
class SenderFilter : public LibraryTest {};

}  // namespace

// A sound stream of 4 frames, each with a foreign leader before it, one between its packets and one
// after it, then a closing frame: every frame is published (a valid sample), every foreign leader is
// given up and counted (an invalid sample).
TEST_F(ForeignSamples, ALeaderBeforeInsideAndAfterEveryFrameCostsNoFrameAndIsCounted) {
  NoDumps();
  for (const InputRow& row : CameraRows()) {
    SCOPED_TRACE(row.name);
    const auto files = row.prepare();
    const int port = vorn::testing::FreeUdpPort();
    const RunningInput input(row.make(port, "").release());
    const auto before = row.inbound();
    RawSender camera(port), other(port);
    StartAndWait(*input);
    constexpr std::uint32_t kFrames = 4;
    for (std::uint32_t k = 0; k < kFrames; ++k) {
      const Datagrams frame = row.sample(100 + k, Hirlo::now());
      other.Send(ForeignLeader(row, 200 + k));
      for (std::size_t i = 0; i < frame.size(); ++i) {
        camera.Send(frame[i]);
        if (i == frame.size() / 2) other.Send(ForeignLeader(row, 300 + k));
      }
      other.Send(ForeignLeader(row, 400 + k));
      ASSERT_TRUE(WaitFor([&] { return row.inbound().sample_count == before.sample_count + k + 1; }, 10s))
          << "frame " << k << " not published within 10 s: " << row.inbound().sample_count - before.sample_count
          << " valid";
    }
    camera.Send(row.sample(100 + kFrames, Hirlo::now()));
    EXPECT_TRUE(AwaitCounts(row, before.sample_count + kFrames + 1, before.error_count + 3 * kFrames));
    input->Stop();
  }
}

// The network library's patterns of stray packets, from another port of the host, beside a camera's
// frames: the camera's first frame alone (so that the input knows its stream), then the patterns one
// after another, each over kFrames frames; every frame is published, each foreign sample counted
// invalid once (when a frame needs its place or buffer, or after the give-up time). The datagrams are
// sent as fast as the input reads them (the socket's queue kept short), so that none is lost.
TEST_F(ForeignSamples, StrayPacketsNeverCostAFrameOfTheCamera) {
  NoDumps();
  constexpr std::uint32_t kFrames = 4;
  for (const InputRow& row : CameraRows()) {
    SCOPED_TRACE(row.name);
    const auto files = row.prepare();
    const int port = vorn::testing::FreeUdpPort();
    const RunningInput input(row.make(port, "").release());
    const auto before = row.inbound();
    RawSender camera(port), other(port);
    StartAndWait(*input);
    const auto send = [&](const fenwa_test::StrayTraffic& traffic) {
      for (std::size_t i = 0; i < traffic.items.size(); ++i) {
        (traffic.items[i].foreign ? other : camera).Send(traffic.items[i].datagram);
        if (i % 32 != 31) continue;
        ASSERT_TRUE(WaitFor(
            [&] {
              const auto queue = UdpQueueOf(port);
              return !queue || queue->waiting < (1u << 20);
            },
            10s))
            << "the input left " << UdpQueueOf(port)->waiting << " bytes at its socket for 10 s";
      }
    };
    const auto published = [&](std::uint64_t n) {
      return WaitFor([&] { return row.inbound().sample_count >= before.sample_count + n; }, 10s);
    };
    std::uint32_t id = 100;
    camera.Send(row.sample(id++, Hirlo::now()));
    ASSERT_TRUE(published(1)) << "the first frame, alone, not published within 10 s";
    std::uint32_t strays = 0;
    const auto patterns = fenwa_test::StrayPatterns();
    for (std::size_t p = 0; p < patterns.size(); ++p) {
      SCOPED_TRACE(patterns[p].name);
      // Foreign samples: the camera's, with sample ids of their own (from 5000 + 1000 p) and an older time.
      fenwa_test::ForeignSamples foreign(row.sample(0, Hirlo::now() - 3s),
                                         [p](std::vector<std::byte>& d, std::uint32_t n) {
                                           fv::wire::StoreBe32(&d[fv::wire::kOffSampleId],
                                                               static_cast<std::uint32_t>(5000 + 1000 * p + n));
                                         });
      fenwa_test::StrayTraffic traffic;
      patterns[p].before(traffic, foreign);
      send(traffic);
      for (std::uint32_t k = 0; k < kFrames; ++k) {
        traffic.items.clear();
        patterns[p].sample(traffic, row.sample(id++, Hirlo::now()), foreign);
        send(traffic);
        ASSERT_TRUE(published(id - 100)) << "frame " << k << " not published within 10 s: "
                                         << row.inbound().sample_count - before.sample_count << " of " << id - 100;
      }
      strays += foreign.Count();
    }
    EXPECT_TRUE(AwaitCounts(row, before.sample_count + id - 100, before.error_count + strays));
    input->Stop();
  }
}

// A blind sender guesses samples (other sample ids, the current time) and sends every 3 ms a leader,
// or a back-to-back pair of payload packets each of another guessed sample, while the camera sends a
// frame every 10 ms, or once the input has published the one before or read all that was sent when
// it takes longer (so that no frame is lost in a full socket buffer on a slow host): at least 57 of
// 60 frames are published, by the inputs' own counts.
TEST_F(ForeignSamples, ABlindSenderEvery3MsBesideFramesEvery10MsCostsAtMost3FramesIn60) {
  NoDumps();
  struct Blind {
    const char* name;
    std::vector<std::size_t> packets;  // of the guessed sample, sent back-to-back
  };
  const Blind blinds[] = {{"a leader", {0}}, {"a pair of payload packets", {1, 2}}};
  const std::vector<InputRow> rows = {PekoImaging(), Marana(), Corvi()};
  for (const Blind& blindRow : blinds) {
    for (const InputRow& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", " + blindRow.name);
      const auto files = row.prepare();
      const int port = vorn::testing::FreeUdpPort();
      const RunningInput input(row.make(port, "").release());
      const auto before = row.inbound();
      StartAndWait(*input);
      std::atomic<bool> sending{true};
      std::atomic<std::uint64_t> guesses{0};
      std::jthread blind([&, model = row.sample(0, Hirlo::now() - 3s)]() mutable {
        RawSender blindSender(port);
        std::mt19937 rng(17);  // seed 17: the guessed sample ids
        for (auto next = std::chrono::steady_clock::now(); sending.load(); next += 3ms) {
          for (const std::size_t k : blindRow.packets) {
            auto& packet = model[k];
            fv::wire::StoreBe32(&packet[fv::wire::kOffSampleId], static_cast<std::uint32_t>(rng()));
            hirlo::detail::TransportTimepoint(Hirlo::now()).ToBytes(&packet[fv::wire::kOffTime]);
            blindSender.Send(packet);
          }
          guesses.fetch_add(1);
          std::this_thread::sleep_until(next + 3ms);
        }
      });
      const StopsAtEnd stopBlind([&] { sending = false; });  // before the thread is joined
      constexpr std::uint32_t kFrames = 60;  // with some 200 guesses
      RawSender camera(port);
      auto next = std::chrono::steady_clock::now();
      for (std::uint32_t k = 0; k < kFrames; ++k) {
        std::this_thread::sleep_until(next);
        next += 10ms;
        // The frame before published, or all that was sent read (a frame the guesses cost is never
        // published).
        const bool ready = WaitFor(
            [&] {
              const auto queue = UdpQueueOf(port);
              return row.inbound().sample_count >= before.sample_count + k || (queue && queue->waiting == 0);
            },
            10s);
        ASSERT_TRUE(ready) << "frame " << k << ": in 10 s the input neither published the frame before nor read "
                           << "what was sent: " << row.inbound().sample_count - before.sample_count << " published, "
                           << (UdpQueueOf(port) ? UdpQueueOf(port)->waiting : 0) << " bytes waiting at its socket";
        camera.Send(row.sample(1000 + k, Hirlo::now()));
      }
      WaitFor([&] { return row.inbound().sample_count >= before.sample_count + kFrames; }, 5s);
      sending = false;
      blind.join();
      input->Stop();
      const std::uint64_t published = row.inbound().sample_count - before.sample_count;
      const auto queue = UdpQueueOf(port);
      EXPECT_GE(published, 57u) << published << " of " << kFrames << " frames published beside " << guesses.load()
                                << " guesses (the socket dropped " << (queue ? queue->drops : 0) << " datagrams)";
      RecordProperty(std::string(row.name) + ", " + blindRow.name + ": published", std::to_string(published));
    }
  }
}

// An input told its sender takes only that sender's samples: whole, valid samples from another port of
// the host and from another address (127.0.0.2) are dropped before they are read and counted, each
// datagram an invalid sample and a datagram of another sender at the socket; the sender's samples all
// arrive.
TEST_F(SenderFilter, EveryUdpInputTakesOnlyTheSenderItIsGiven) {
  NoDumps();
  for (const InputRow& row : AllUdpInputs()) {
    SCOPED_TRACE(row.name);
    const auto files = row.prepare();
    const int port = vorn::testing::FreeUdpPort();
    const std::uint16_t senderPort = static_cast<std::uint16_t>(vorn::testing::FreeUdpPort());
    const RunningInput input(row.make(port, fmt::format("  sender: 127.0.0.1:{}\n", senderPort)).release());
    auto* rx = dynamic_cast<vorn::zarn::Rx*>(input.get());
    ASSERT_NE(rx, nullptr);
    const auto& socket = static_cast<const fv::UdpRxSocket&>(*rx->m_socket);
    RawSender sender(port, "127.0.0.1", senderPort), otherPort(port), otherAddress(port, "127.0.0.2");
    const auto before = row.inbound();
    StartAndWait(*input);
    std::uint64_t foreign = 0;
    for (std::uint32_t k = 0; k < 2; ++k) {
      // Samples another sender could pass off as the stream's, then the sender's own.
      for (RawSender* stranger : {&otherPort, &otherAddress}) {
        const Datagrams sample = row.sample(500 + 10 * k + (stranger == &otherPort ? 1 : 2), Hirlo::now());
        stranger->Send(sample);
        foreign += sample.size();
        ASSERT_TRUE(AwaitCounts(row, before.sample_count + k, before.error_count + foreign));
      }
      sender.Send(row.sample(500 + 10 * k, Hirlo::now()));
      ASSERT_TRUE(AwaitCounts(row, before.sample_count + k + 1, before.error_count + foreign));
    }
    input->Stop();
    EXPECT_EQ(socket.ForeignDatagrams(), foreign);
  }
}

}  // namespace
}  // namespace vorn_foreignSenders_test
