// Datagrams that are not samples of a stream, sent to the inputs that take the telescope's and the
// simulator's streams and the camera frames on 127.0.0.1: every one is counted in the runtime
// monitor, exactly, while the log gets only the 1st, 10th and 100th, so that a flood of them cannot
// flood the log. Then every input fed a stream of datagrams (or of the samples and records the
// inputs hand on) that makes it write a line each time: each ends with a few lines.
#include "bridgeTestSupport.hpp"
#include "cameraTestSupport.hpp"
#include "corviTestSupport.hpp"
#include "datagramTestSupport.hpp"
#include "telescopeStreamsSupport.hpp"

#include "zarnlib/aoOutput.hpp"
#include "zarnlib/aoWavefrontCmdInput.hpp"
#include "zarnlib/cameraInput/corviInput.hpp"
#include "zarnlib/cameraInput/frameDump.hpp"
#include "zarnlib/cameraInput/imgMaranaInput.hpp"
#include "zarnlib/cameraInput/imgPekoInput.hpp"
#include "zarnlib/cameraInput/wfsPekoInput.hpp"
#include "zarnlib/ecmwfSimInput.hpp"
#include "zarnlib/fieldStabilizationInput.hpp"
#include "zarnlib/hespInput.hpp"
#include "zarnlib/hespOutput.hpp"
#include "zarnlib/m4Input.hpp"
#include "zarnlib/m5Input.hpp"
#include "zarnlib/pfsInput.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "fenwa/udpSocket.hpp"
#include "fenwa/wire.hpp"
#include "shmif/shmRt.hpp"
#include "skolt/boundedLine.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/common/decadeCount.hpp"
#include "vorn/testing/testSupport.hpp"

#include <boost/endian/conversion.hpp>
#include <gtest/gtest.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vorn_badDatagrams_test {
namespace {

using namespace vorn::testing::telescope;
using namespace vorn::zarn;
using vorn::common::kDebugLevel;
using vorn::common::kErrorLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::testing::WaitFor;

namespace {

// Sends 16 zero bytes, which no stream takes for a sample, to a port of 127.0.0.1.
class Stranger {
 public:
  explicit Stranger(int port) : m_socket(Config(port), nullptr) {}
  void Send() {
    const std::byte garbage[16]{};
    const ::iovec v{const_cast<std::byte*>(garbage), sizeof(garbage)};
    ASSERT_FALSE(m_socket.Send({&v, 1}));
  }

 private:
  static fv::UdpTxSocket::Config Config(int port) {
    fv::UdpTxSocket::Config c;
    c.ip.dst = fv::Ipv4("127.0.0.1");
    c.udp.dst = static_cast<std::uint16_t>(port);
    return c;
  }
  fv::UdpTxSocket m_socket;
};

class BadDatagrams : public LibraryTest {};

}  // namespace

TEST_F(BadDatagrams, EveryOneIsCountedAndOnlyTheFirstTenthAndHundredthAreLogged) {
  using Metric = vorn::common::shmif::InterfaceMetric;
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Thread>(int port)> make;
    std::function<Metric()> inbound;
    int level;
    const char* text;  // the line of a bad datagram; nullptr: logged at TRACE only
  };
  const auto& monitor = RuntimeMonitor::GetInstance();
  const Case cases[] = {
      {"corvi",
       [](int port) { return std::make_unique<CorviInput>(Node(corvitest::EntryYaml("IMG_PDS", port, 77, ""))); },
       [&] { return monitor.GetCameraInbound(vorn::defs::Camera::IMG_PDS).state->GetTopicData(); }, kWarnLevel,
       "ReceiveSample: "},
      {"M5", [](int port) { return std::make_unique<M5Input>(Node("  busy: false\n" + ListenKeys(port))); },
       [&] { return monitor.state_m5_inbound->GetTopicData(); }, kWarnLevel, "M5Input::Work(): ReceiveSample: "},
      {"pointing", [](int port) { return std::make_unique<PfsInput>(Node("  busy: false\n" + ListenKeys(port))); },
       [&] { return monitor.state_pfs_inbound->GetTopicData(); }, kErrorLevel, "PfsInput: ReceiveSample(): "},
      {"simulated wavefront",
       [](int port) { return std::make_unique<ECMWFSimInput>(Node("  busy: false\n" + ListenKeys(port))); },
       [&] { return monitor.state_ecm_wf_sim_inbound->GetTopicData(); }, kWarnLevel,
       "ECMWFSimInput: ReceiveSample(): "},
      {"M4 feedback",
       [](int port) { return std::make_unique<M4FeedbackInput>(Node("  busy: false\n" + ListenKeys(port))); },
       [&] { return monitor.state_m4_feedback_inbound->GetTopicData(); }, kWarnLevel, nullptr},
  };
  constexpr std::uint32_t kBad = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = vorn::testing::FreeUdpPort();
    auto unit = c.make(port);
    LogCapture log;
    StartAndWait(*unit);
    Stranger stranger(port);
    // One at a time, so that the socket's buffer never drops one and the count must be exact.
    for (std::uint32_t i = 1; i <= kBad; ++i) {
      stranger.Send();
      ASSERT_TRUE(WaitFor([&] { return c.inbound().error_count == i; }, 2000ms))
          << "the monitor counted " << c.inbound().error_count << " of " << i << " bad datagrams after 2 s";
    }
    unit->Stop();
    EXPECT_EQ(c.inbound().error_count, kBad);
    EXPECT_EQ(c.inbound().sample_count, 0u);
    if (c.text != nullptr) {
      EXPECT_EQ(log.Count(c.level, c.text), 3u) << "the 1st, 10th and 100th:\n" << log.Dump();
    }
    EXPECT_EQ(log.CountAtLevel(kWarnLevel) + log.CountAtLevel(kErrorLevel), c.text != nullptr ? 3u : 0u)
        << log.Dump();
  }
}


// ---------------------------------------------------------------------------------------------
// Streams that make an input write a line with every datagram or sample

namespace {

// How a line is paced: wrong input at the 1st, 10th, 100th ... time; a repeating condition (its
// first time, then at most once a minute); a bounded line (at most 20 a second, and a note).
enum class Pace { kDecade, kRepeating, kBounded };

struct ExpectedLine {
  Pace pace;
  int level;
  std::string text;
};

// A row's unit at work: what sends its i-th datagram or sample (i from 1), how many of them it has
// handled, and what keeps the unit and its far ends until the row ends (the unit stops first; only
// `keep` owns them).
struct Feed {
  std::function<void(std::uint32_t)> send;
  std::function<std::uint64_t()> handled;
  std::shared_ptr<void> keep;
};

// Builds and starts a unit; the pointer stops it when it goes.
template <class Unit, class... Args>
std::shared_ptr<Unit> Start(Args&&... args) {
  std::shared_ptr<Unit> unit(new Unit(std::forward<Args>(args)...), [](Unit* u) {
    u->Stop();
    delete u;
  });
  StartAndWait(*unit);
  return unit;
}

// Keeps several things alive together, destroyed in the reverse order of the list.
template <class... T>
std::shared_ptr<void> Keep(std::shared_ptr<T>... parts) {
  auto all = std::make_shared<std::vector<std::shared_ptr<void>>>();
  (all->push_back(std::move(parts)), ...);
  return std::shared_ptr<void>(new int(0), [all](int* p) mutable {
    while (!all->empty()) all->pop_back();
    delete p;
  });
}

// The counts of a stream of the runtime monitor from now on.
std::function<std::uint64_t()> ValidSince(const std::shared_ptr<InputStreamState>& state) {
  const std::uint64_t base = state->GetTopicData().sample_count;
  return [state, base] { return state->GetTopicData().sample_count - base; };
}
std::function<std::uint64_t()> InvalidSince(const std::shared_ptr<InputStreamState>& state) {
  const std::uint64_t base = state->GetTopicData().error_count;
  return [state, base] { return state->GetTopicData().error_count - base; };
}

// The Marana leader's extended information: exposure, pixel data type, window (big-endian words).
std::vector<std::byte> MaranaInfo(std::uint32_t dataType, std::uint32_t width, std::uint32_t height, std::uint32_t x,
                                  std::uint32_t y) {
  std::vector<std::byte> e(28);
  hirlo::detail::TransportTimepoint(Hirlo::now()).ToBytes(e.data());
  const std::uint32_t words[] = {dataType, width, height, x, y};
  for (std::size_t i = 0; i < 5; ++i) fv::wire::StoreBe32(&e[8 + 4 * i], words[i]);
  return e;
}

// A receive time limit that a loaded host meets for a whole frame (a frame cut by the limit would be
// an invalid sample without its row's line).
std::string SlowHostLimit(std::string yaml) {
  const std::string standard = "timeout: 20 ms";
  return yaml.replace(yaml.find(standard), standard.size(), "timeout: 300 ms");
}

std::string PekoImagingYaml(int port) {
  return SlowHostLimit(
      camtest::ImagingYaml("IMG_GP2", port, "peko", "  cent_box: [40, 20]\n  refpos: [420.0, 408.0]\n"));
}

// A peko imaging input on IMG_GP2 and a brox stream of whole frames to it.
struct PekoImaging {
  camtest::PekoCalibration calibration;
  const int port = vorn::testing::FreeUdpPort();
  std::shared_ptr<ImgPekoInput> input = Start<ImgPekoInput>(Node(PekoImagingYaml(port)));
  camtest::BroxStream stream{port, 206, 8, 960 * 816};
  const std::vector<std::uint16_t> pixels = std::vector<std::uint16_t>(960 * 816, 100);
  std::shared_ptr<InputStreamState> state =
      RuntimeMonitor::GetInstance().GetCameraInbound(vorn::defs::Camera::IMG_GP2).state;
};

Feed PekoFrames(std::uint8_t status) {
  vorn::zarn::PekoImagingDumpFlag().Take();  // no dump
  auto peko = std::make_shared<PekoImaging>();
  return {[p = peko.get(), status](std::uint32_t i) {
            p->stream.Send(p->stream.Make(i, camtest::ExposureBytes(Hirlo::now()), p->pixels, status));
          },
          status == 0 ? ValidSince(peko->state) : InvalidSince(peko->state), peko};
}

Feed PekoStrangers() {
  auto peko = std::make_shared<PekoImaging>();
  auto stranger = std::make_shared<Stranger>(peko->port);
  return {[s = stranger.get()](std::uint32_t) { s->Send(); }, InvalidSince(peko->state), Keep(stranger, peko)};
}

// Frames that the Marana input refuses, the three kinds in turn: another pixel data type, a window
// beyond the sensor, a window larger than the data.
Feed MaranaRefusals() {
  struct Marana {
    static std::string Yaml(int port) {
      return SlowHostLimit(
          camtest::ImagingYaml("IMG_PDS", port, "marana", "  cent_box: [40, 20]\n  refpos: [1000.0, 1000.0]\n"));
    }
    camtest::MaranaCalibration calibration;
    const int port = vorn::testing::FreeUdpPort();
    std::shared_ptr<ImgMaranaInput> input = Start<ImgMaranaInput>(Node(Yaml(port)));
    camtest::BroxStream stream{port, ImgMaranaInput::kPackets, 28, 100 * 10};
    const std::vector<std::uint16_t> pixels = std::vector<std::uint16_t>(100 * 10, 100);
  };
  auto marana = std::make_shared<Marana>();
  const auto state = RuntimeMonitor::GetInstance().GetCameraInbound(vorn::defs::Camera::IMG_PDS).state;
  return {[m = marana.get()](std::uint32_t i) {
            const std::vector<std::byte> kinds[] = {MaranaInfo(256, 100, 10, 0, 0), MaranaInfo(512, 100, 10, 2000, 0),
                                                    MaranaInfo(512, 100, 100, 0, 0)};
            m->stream.Send(m->stream.Make(i, kinds[i % 3], m->pixels));
          },
          InvalidSince(state), marana};
}

Feed WfsFrames() {
  struct Wfs {
    camtest::PekoCalibration calibration;
    camtest::WfsFiles files{calibration.root, camtest::WfsGrid(2)};
    const int port = vorn::testing::FreeUdpPort();
    std::shared_ptr<WfsPekoInput> input = Start<WfsPekoInput>(Node(fmt::format(
        "  camera_id: WFS_GP1\n  busy: false\n  listen_ip: 127.0.0.1\n  listen_udp: {}\n  iface_name: lo\n"
        "  timeout: 300 ms\n  rois_path: wfs/rois.fits\n  reference_points_path: wfs/refs.fits\n"
        "  control_matrix_path: wfs/cm.fits\n  modes2tt_matrix: [0.5, 0.25, -0.125, 1.0]\n"
        "  noise_removal: {{dark_path: calib/peko_dark.fits, flat_path: calib/peko_flat.fits}}\n"
        "  centroiding_pool:\n    - {{thread_name: wfs_w0}}\n",
        port)));
    camtest::BroxStream stream{port, 206, 8, 960 * 816};
    const std::vector<std::uint16_t> pixels = std::vector<std::uint16_t>(960 * 816, 100);
  };
  vorn::zarn::PekoWfsDumpFlag().Take();  // no dump
  auto wfs = std::make_shared<Wfs>();
  const auto state = RuntimeMonitor::GetInstance().GetCameraInbound(vorn::defs::Camera::WFS_GP1).state;
  return {[w = wfs.get()](std::uint32_t i) {
            w->stream.Send(w->stream.Make(i, camtest::ExposureBytes(Hirlo::now()), w->pixels));
          },
          ValidSince(state), wfs};
}

// Valid instrument commands, each answered by the AO output (to a port where nobody listens: a
// refused port counts as sent).
Feed InstrumentCommands() {
  const int port = vorn::testing::FreeUdpPort();
  auto input = Start<AoWavefrontCmdInput>(Node(AoInputYaml(port)));
  auto output = Start<AoOutput>(Node(AoOutputYaml(ClosedPort(), {100, 200, 300, 400}, "", kWideBound)));
  auto instrument = std::make_shared<Instrument>(static_cast<std::uint16_t>(port));
  const auto answered = RuntimeMonitor::GetInstance().state_ins_ao_if_outbound;
  const std::uint64_t base = answered->GetTopicData().sample_count;
  return {[ins = instrument.get()](std::uint32_t i) { ins->Send(i, Hirlo::now(), 0x01, static_cast<float>(i)); },
          [answered, base] { return answered->GetTopicData().sample_count - base; }, Keep(instrument, input, output)};
}

Feed SimulatedWavefronts() {
  const int port = vorn::testing::FreeUdpPort();
  auto input = Start<ECMWFSimInput>(Node("  busy: false\n" + ListenKeys(port)));
  auto source = std::make_shared<QuilpSource>(port);
  return {[src = source.get()](std::uint32_t i) {
            vorn::defs::WfsPayload sample{};
            for (auto& entry : sample.entries) entry.time = hirlo::detail::TransportTimepoint(Hirlo::now());
            ASSERT_FALSE(src->Send(sample, i, Hirlo::now()));
          },
          ValidSince(RuntimeMonitor::GetInstance().state_ecm_wf_sim_inbound), Keep(source, input)};
}

Feed M4FeedbackCounters() {
  const int port = vorn::testing::FreeUdpPort();
  auto input = Start<M4FeedbackInput>(Node("  busy: false\n" + ListenKeys(port)));
  auto source = std::make_shared<QuilpSource>(port, 3);
  auto feedback = std::make_shared<vorn::defs::M4Feedback::Payload>();
  return {[src = source.get(), fb = feedback.get()](std::uint32_t i) {
            fb->counter_be = boost::endian::native_to_big(i % 2 == 1 ? 1u : 3u);
            ASSERT_FALSE(src->Send(*fb, i, Hirlo::now()));
          },
          ValidSince(RuntimeMonitor::GetInstance().state_m4_feedback_inbound), Keep(feedback, source, input)};
}

// The hesp controller's answers, every one out of step (ids 2, 4, 6, ...).
Feed HespAnswersOutOfStep(const std::string& dir) {
  const std::string matrix = bridgetest::WriteMatrix(dir + "/hesp2ins.fits", vorn::defs::kM4AppliedSize,
                                                     vorn::defs::HESP_CMD_SIZE);
  auto output = Start<HespOutput>(Node("  busy: false\n  shm_topic: hesp_out\n  timeout: 1 ms\n  hesp2ins_path: " +
                                       matrix + "\n"));
  struct Controller {
    vorn::common::shmif::ShmIf registry;
    vorn::common::shmif::ShmWriterRT writer{registry, "hesp_out"};
  };
  auto controller = std::make_shared<Controller>();
  return {[c = controller.get()](std::uint32_t i) {
            vorn::common::shmif::HespTopicOut answer{};
            answer.sample_id = 2 * i;
            ASSERT_EQ(c->writer.TimedWrite(&answer, 2s), vorn::common::shmif::ShmWriterRT::WriteResult::kWritten)
                << "the bridge did not take answer " << i << " within 2 s";
          },
          [unit = output.get()] { return std::uint64_t{unit->MismatchCount()}; }, Keep(controller, output)};
}

// Coefficients of the active wavefront sensor without an applied M4 command, each record copied onto
// a diagnostic stream whose sends fail (records larger than its sample size).
Feed HespCoefficientsAlone(const std::string& dir) {
  const std::string matrix = bridgetest::WriteMatrix(dir + "/ins2hesp.fits", vorn::defs::HESP_CMD_SIZE,
                                                     vorn::defs::M4_CMD_SIZE);
  VornTelescopeStateManager::SetActiveCameraFS(vorn::defs::Camera::WFS_PDS);
  auto camera = std::shared_ptr<int>(new int(0), [](int* p) {
    VornTelescopeStateManager::SetActiveCameraFS(vorn::defs::Camera::IMG_GP1);
    delete p;
  });
  auto input = Start<HespInput>(Node(fmt::format(
      "  busy: false\n  shm_topic: hesp_in\n  timeout: 0 us\n  ins2hesp_path: {}\n  diagnostic_streams:\n"
      "    - {{ip_dest: 127.0.0.1, udp_dest: {}, quilp_topic: 3, sample_size: 8}}\n",
      matrix, ClosedPort())));
  auto coefficients = DataSyncManager::GetInstance().GetOrRegisterDataSync<HespCoefficientsDataSync>(
      HespCoefficientsDataSync::InstanceTag::kDefault, false);
  return {[slot = coefficients.get()](std::uint32_t i) {
            slot->SetData(HespCoefficients{}, vorn::defs::Camera::WFS_PDS, i, Hirlo::time_point{});
          },
          [unit = input.get()] { return std::uint64_t{unit->AppliedErrors()}; }, Keep(coefficients, camera, input)};
}

// A field-stabilization input whose eleven sources send nothing: every cycle is one without news.
Feed SilentFieldStabilizationSources() {
  auto input = Start<FieldStabilizationInput>(
      Node("  busy: false\n  shm_topic: fs_in\n  update_interval: 1 ms\n  update_offset: 0 us\n"));
  return {[](std::uint32_t) {},
          [unit = input.get()] { return std::uint64_t{unit->ErrorCount(FieldStabilizationInput::kImgGp1)}; }, input};
}

// The lines a pace allows for `causes` occurrences over `elapsed`: [least, most].
std::pair<std::size_t, std::size_t> Allowed(Pace pace, std::uint32_t causes, std::chrono::nanoseconds elapsed) {
  switch (pace) {
    case Pace::kDecade: {
      std::size_t n = 0;
      for (std::uint32_t k = 1; k <= causes; ++k) n += vorn::common::IsDecadeCount(k) ? 1 : 0;
      return {n, n};
    }
    case Pace::kRepeating:
      return {1, 1 + static_cast<std::size_t>(elapsed / 1min)};
    case Pace::kBounded: {
      // 20 in each second window the run touched, and the notes of a flood (started, once a minute).
      const auto windows = static_cast<std::size_t>(elapsed / 1s) + 2;
      return {std::min<std::size_t>(causes, vorn::common::kLineBurst),
              vorn::common::kLineBurst * windows + 2 + 2 * static_cast<std::size_t>(elapsed / 1min)};
    }
  }
  return {0, 0};
}

}  // namespace

// Each input is fed a stream of datagrams (or of the samples and records it hands on) that makes
// it write its line every time, one at a time, so that none is lost on the way and each is seen
// handled. Before the lines were paced every one of them wrote its line each time.
TEST_F(BadDatagrams, AStreamThatMakesALineEveryTimeEndsWithAFewLines) {
  vorn::testing::TempDir dir;
  struct Case {
    const char* name;
    std::uint32_t items;
    std::uint32_t causes;  // the times the stream causes each line
    std::vector<ExpectedLine> lines;
    std::function<Feed()> start;
  };
  const Case cases[] = {
      {"M4 feedback, the counter 1, 3, 1, 3, ...", 101, 100,
       {{Pace::kDecade, kWarnLevel, "M4FeedbackInput::Work(): difference in counter value: "}}, M4FeedbackCounters},
      {"peko imaging frames with a status", 100, 100,
       {{Pace::kDecade, kDebugLevel, "ImgPeko_IMG_GP2: ReceiveSample: BROX status: E"}},
       [] { return PekoFrames('E'); }},
      {"datagrams that are no peko frame", 100, 100, {{Pace::kDecade, kDebugLevel, "ImgPeko_IMG_GP2: ReceiveSample: "}},
       PekoStrangers},
      {"valid peko imaging frames", 200, 200,
       {{Pace::kBounded, kDebugLevel, "ImgPeko_IMG_GP2: Received frame at "},
        {Pace::kBounded, kDebugLevel, "ImgPeko_IMG_GP2: Processed IMG frame at "}},
       [] { return PekoFrames(0); }},
      {"Marana frames of another format or window, in turn", 150, 50,
       {{Pace::kDecade, kWarnLevel, "Marana_IMG_PDS: Receveived MARANA frame with incorrect datatype: (256)"},
        {Pace::kDecade, kWarnLevel, "Marana_IMG_PDS: Receveived MARANA frame with incorrect window offsets: "},
        {Pace::kDecade, kWarnLevel, "Marana_IMG_PDS: Received MARANA frame with a window of 100 x 100 pixels"}},
       MaranaRefusals},
      {"valid wavefront-sensor frames", 200, 200,
       {{Pace::kBounded, kDebugLevel, "WfsPeko_WFS_GP1: Received frame at "},
        {Pace::kBounded, kDebugLevel, "WfsPeko_WFS_GP1: Processed WFS frame at "}},
       WfsFrames},
      {"valid instrument commands, answered", 300, 300,
       {{Pace::kBounded, kDebugLevel, "\t-> Received AO wavefront command at "},
        {Pace::kBounded, kDebugLevel, "\t-> Sent AO data, sample_id = "}},
       InstrumentCommands},
      {"simulated wavefront samples", 300, 300,
       {{Pace::kBounded, kDebugLevel, "\tReceived ECMWFSim input at "}}, SimulatedWavefronts},
      {"hesp answers out of step", 100, 100,
       {{Pace::kDecade, kDebugLevel, "HespOutput: Error state counters increased by 1, current values:"}},
       [&] { return HespAnswersOutOfStep(dir.Path().string()); }},
      {"hesp coefficients without an applied command, diagnostic sends failing", 100, 100,
       {{Pace::kRepeating, kDebugLevel, "HespInput: Error state counters increased by "},
        {Pace::kDecade, kWarnLevel, "HespInput ::SendSample(): "}},
       [&] { return HespCoefficientsAlone(dir.Path().string()); }},
      {"field-stabilization sources that send nothing", 100, 100,
       {{Pace::kRepeating, kDebugLevel, "FieldStabilizationInput: Error state counters increased by "}},
       SilentFieldStabilizationSources},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;  // also starts every bounded line afresh
    const auto debugAndAbove = [&] {
      std::size_t n = 0;
      for (const auto& r : log.Records()) n += r.level >= kDebugLevel ? 1 : 0;
      return n;
    };
    Feed feed = c.start();
    ASSERT_TRUE(feed.keep) << "the unit did not start";
    const std::size_t setUp = debugAndAbove();
    const auto start = std::chrono::steady_clock::now();
    for (std::uint32_t i = 1; i <= c.items; ++i) {
      feed.send(i);
      ASSERT_TRUE(WaitFor([&] { return feed.handled() >= i; }, 5000ms))
          << "the unit handled " << feed.handled() << " of " << i << " after 5 s";
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    feed.keep.reset();  // the unit stops: every line it was to write is written
    std::size_t most = 5;  // besides: a cycle late on a busy host, and the like
    for (const auto& line : c.lines) {
      SCOPED_TRACE(line.text);
      const auto [least, upTo] = Allowed(line.pace, c.causes, elapsed);
      const std::size_t n = log.Count(line.level, line.text);
      EXPECT_GE(n, least) << log.Dump();
      EXPECT_LE(n, upTo) << c.causes << " times in " << std::chrono::duration<double>(elapsed).count() << " s";
      most += upTo;
    }
    EXPECT_LE(debugAndAbove() - setUp, most) << "lines written while the stream lasted\n" << log.Dump();
  }
}

}  // namespace
}  // namespace vorn_badDatagrams_test
