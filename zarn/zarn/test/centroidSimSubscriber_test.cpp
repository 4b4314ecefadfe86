// The simulated-centroid subscriber in the test's process, publishing on the same DDS binding over
// loopback unicast: its life (configured, started, enabled), the values it keeps from samples and
// hands out, the samples it refuses (no centroid error for every camera, inf or NaN, values no
// centroid error can have, more entries than the layout, oversized), several library threads asking
// at once, and the field-stabilization input bridge running on it: a refused sample leaves the
// records with the last sound values, and an oversized one costs the bridge's cycle nothing.
#include "zarn/centroidSimSubscriber.hpp"

#include "configng/configDocument.hpp"
#include "gzo/defaults.hpp"
#include "sek/config.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/dds/ddsWyv.hpp"
#include "wyv/ps/publisher.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/fieldStabilizationInput.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/runtimeMonitor.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

namespace vorn_centroidSimSubscriber_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::defs::CentroidError;
using vorn::defs::WfsTopic;
using vorn::testing::WaitFor;

// The eight outputs, the slope sets sized as a camera input sizes them.
struct Outputs {
  explicit Outputs(std::size_t slopes = 4) {
    for (auto& topic : wfs) topic.slopes.resize(slopes);
  }
  bool Take(zarn::CentroidSimSubscriber& s) {
    return s.GetSimCentroids(errors[0], errors[1], errors[2], errors[3], wfs[0], wfs[1], wfs[2], wfs[3]);
  }
  CentroidError errors[4]{};
  WfsTopic wfs[4]{};
};

// A sample whose every value is v, with n slopes in each slope set.
vorntypes::SimCentErrors Uniform(float v, std::size_t n) {
  vorntypes::SimCentErrors s;
  const vorntypes::CentError e{v, v, v};
  for (auto* seq : {&s.cent_err_gp1, &s.cent_err_gp2, &s.cent_err_gp3, &s.cent_err_pds}) seq->assign(1, e);
  for (auto* seq : {&s.wfs_gp1, &s.wfs_gp2, &s.wfs_gp3, &s.wfs_pds}) seq->assign(n, e);
  return s;
}

class SimSubscriber : public ::testing::Test {
 protected:
  SimSubscriber() : uri("dds.ps:///" + vorn::testing::UniquePrefix() + "SIM_CENT_ERR") {
    subscriber = std::make_shared<zarn::CentroidSimSubscriber>("");
    const auto defaults = gzo::defaults::GetDefaultWyvPropertiesForGzo("dds.ps://", "vorn_sim_centroid_sub", "");
    for (const char* key : {"dds.qos.profile.library", "dds.qos.participant.name"}) {
      zarn::CentroidSimSubscriber::SetProperty(defaults, subscriber->GetProperties(), key);
    }
    subscriber->GetProperties()["dds.config"] = juv::wyv::dds::LoopbackUnicastConfig();
  }
  // Starts the subscriber and a publisher on the binding it registered.
  void StartWithPublisher() {
    subscriber->ConfigureSim(uri);
    subscriber->StartSim();
    ASSERT_TRUE(subscriber->IsEnabled());
    publisher = juv::wyv::PykFactory::getInstance().getPublisher<vorntypes::SimCentErrors>(
        uri, juv::wyv::ps::qos::QoS::DEFAULT, {});
  }
  // Publishes the sample until the outputs show gp1's x at the value; false after 10 s.
  bool PublishUntilSeen(const vorntypes::SimCentErrors& sample, double x, Outputs& out) {
    return WaitFor(
        [&] {
          publisher->publish(sample, 1000);
          return out.Take(*subscriber) && out.errors[0].slope.x == x;
        },
        10s);
  }

  const std::string uri;
  std::shared_ptr<zarn::CentroidSimSubscriber> subscriber;
  std::unique_ptr<juv::wyv::ps::Publisher<vorntypes::SimCentErrors>> publisher;
};

TEST_F(SimSubscriber, IsEnabledOnlyOnceStartedWithATopic) {
  Outputs out;
  out.errors[0].slope.x = 42;
  subscriber->StartSim();  // no topic: nothing happens
  EXPECT_FALSE(subscriber->IsEnabled());
  subscriber->ConfigureSim(uri);
  EXPECT_FALSE(subscriber->IsEnabled()) << "configured, not started";
  EXPECT_FALSE(out.Take(*subscriber));
  EXPECT_EQ(out.errors[0].slope.x, 42) << "an output was written";
  subscriber->StartSim();
  EXPECT_TRUE(subscriber->IsEnabled());
  EXPECT_EQ(juv::wyv::PykFactory::getInstance().getWyv("dds")->getDefaultProperties().at("dds.qos.participant.name"),
            "vorn_sim_centroid_sub")
      << "the participant named by the properties";
  // Before any sample: zeros, and the slope sets keep the caller's size.
  EXPECT_TRUE(out.Take(*subscriber));
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(out.errors[k].slope, vorn::defs::Slope{});
    EXPECT_EQ(out.errors[k].timestamp.time_since_epoch().count(), 0);
    EXPECT_EQ(out.wfs[k].slopes.size(), 4u);
  }
  subscriber->ConfigureSim("");
  EXPECT_FALSE(subscriber->IsEnabled()) << "an empty topic releases the subscription";
  subscriber.reset();
  EXPECT_EQ(juv::wyv::PykFactory::getInstance().getWyv("dds"), nullptr) << "the binding stays registered";
}

TEST_F(SimSubscriber, KeepsTheLatestSampleAndDropsOneWithoutACentroidErrorForEveryCamera) {
  StartWithPublisher();
  Outputs out(3);
  vorntypes::SimCentErrors first = Uniform(0.0f, 5);
  first.cent_err_gp1 = {{0.5f, -0.25f, 1000.0f}};
  for (std::size_t i = 0; i < 5; ++i) first.wfs_gp2[i] = {float(i), -float(i), 2.0f};
  ASSERT_TRUE(PublishUntilSeen(first, 0.5, out));
  EXPECT_EQ(out.errors[0].slope.y, -0.25);
  EXPECT_EQ(out.errors[0].slope.flux, 1000.0);
  ASSERT_EQ(out.wfs[1].slopes.size(), 3u) << "the caller's size";
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out.wfs[1].slopes[i], (vorn::defs::Slope{2.0, double(i), -double(i)}));

  vorntypes::SimCentErrors broken = Uniform(9.0f, 5);
  broken.cent_err_pds.clear();
  publisher->publish(broken, 1000);
  EXPECT_TRUE(WaitFor([&] { return out.Take(*subscriber) && subscriber->DroppedSamples() == 1; }, 10s));
  EXPECT_EQ(out.errors[0].slope.x, 0.5) << "the dropped sample's values were taken";
  EXPECT_EQ(out.errors[3].slope.x, 0.0);

  // Two samples in a row: the second one's values stay.
  publisher->publish(Uniform(1.0f, 5), 1000);
  publisher->publish(Uniform(2.0f, 5), 1000);
  EXPECT_TRUE(WaitFor([&] { return out.Take(*subscriber) && out.errors[3].slope.x == 2.0; }, 10s));
  EXPECT_EQ(out.wfs[3].slopes[2].y, 2.0);
}

TEST_F(SimSubscriber, ThreadsAskingAtOnceEachGetTheValuesOfOneSample) {
  StartWithPublisher();
  constexpr std::size_t kSlopes = vorn::defs::kMaxWfsSlopes;
  Outputs warmUp(kSlopes);
  ASSERT_TRUE(PublishUntilSeen(Uniform(1.0f, kSlopes), 1.0, warmUp));

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int> takes{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      auto out = std::make_unique<Outputs>(kSlopes);
      while (!stop.load()) {
        out->Take(*subscriber);
        takes.fetch_add(1);
        const double v = out->errors[0].slope.x;
        bool same = true;
        for (const auto& e : out->errors) same = same && e.slope.x == v && e.slope.flux == v;
        for (const auto& topic : out->wfs) {
          for (const auto& slope : topic.slopes) same = same && slope.x == v;
        }
        if (!same) mixed.fetch_add(1);
      }
    });
  }
  for (int k = 2; k < 400; ++k) publisher->publish(Uniform(float(k), kSlopes), 1000);
  EXPECT_TRUE(WaitFor([&] { return takes.load() > 2000; }, 20s));
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0) << "outputs mixing the values of two samples, of " << takes.load();
}


TEST(SimSubscriberCheck, RefusesWhatNoCentroidErrorCanBeNamingTheValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<void(vorntypes::SimCentErrors&)> spoil;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"sound", [](auto&) {}, std::nullopt},
      {"at the bounds",
       [](auto& s) {
         s.cent_err_pds[0] = {-2048.0f, 2048.0f, 274873712640.0f};
         s.wfs_gp1.assign(1089, {0.5f, -0.5f, 0.0f});
       },
       std::nullopt},
      {"an empty centroid-error sequence", [](auto& s) { s.cent_err_gp3.clear(); },
       "without a centroid error for every camera"},
      {"a slope set of no slopes", [](auto& s) { s.wfs_gp2.clear(); }, std::nullopt},
      {"x NaN", [&](auto& s) { s.cent_err_gp1[0].x = nan; }, "cent_err_gp1[0].x is nan, not a finite value"},
      {"flux NaN in a slope set", [&](auto& s) { s.wfs_pds[2].flux = nan; },
       "wfs_pds[2].flux is nan, not a finite value"},
      {"y -inf", [&](auto& s) { s.wfs_gp1[1].y = -inf; }, "wfs_gp1[1].y is -inf, not a finite value"},
      {"x 1e38", [](auto& s) { s.cent_err_gp2[0].x = 1e38f; }, "cent_err_gp2[0].x is 1e+38, outside -2048 to 2048"},
      {"y just past the widest frame", [](auto& s) { s.cent_err_pds[0].y = -2048.5f; },
       "cent_err_pds[0].y is -2048.5, outside -2048 to 2048"},
      {"a negative flux", [](auto& s) { s.wfs_gp3[0].flux = -1.0f; },
       "wfs_gp3[0].flux is -1, outside 0 to 274873712640"},
      {"1090 slopes", [](auto& s) { s.wfs_pds.assign(1090, {}); },
       "wfs_pds holds 1090 entries, more than the 1089 of the layout"},
      {"1090 centroid errors", [](auto& s) { s.cent_err_gp1.assign(1090, {}); },
       "cent_err_gp1 holds 1090 entries, more than the 1089 of the layout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sample = Uniform(1.0f, 3);
    c.spoil(sample);
    EXPECT_EQ(zarn::CentroidSimSubscriber::Unsound(sample), c.want);
  }
}

// Over DDS: each refused sample is counted and the 1st and 10th are logged; the values handed out
// stay those of the last sound sample until the next sound one. An oversized sample (sequences of
// 10,000 entries, 960 KB: Cyclone's serialization of a larger one takes the sanitizer build most
// of a minute) is dropped by the reader before it is converted.
TEST_F(SimSubscriber, RefusedSamplesLeaveTheLastSoundOneInUse) {
  StartWithPublisher();
  vorn::common::LogCapture log;
  Outputs out(2);
  ASSERT_TRUE(PublishUntilSeen(Uniform(0.5f, 2), 0.5, out));

  auto nan = Uniform(9.0f, 2);
  nan.cent_err_gp1[0].y = std::numeric_limits<float>::quiet_NaN();
  auto huge = Uniform(9.0f, 2);
  huge.wfs_gp3[1].flux = 1e38f;
  auto long_ = Uniform(9.0f, 2);
  long_.wfs_gp2.assign(1090, {9.0f, 9.0f, 9.0f});
  auto oversized = Uniform(9.0f, 10'000);
  const vorntypes::SimCentErrors* refused[] = {&oversized, &nan, &huge, &long_};
  std::uint64_t dropped = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto* sample : refused) {
      publisher->publish(*sample, 5000);
      ++dropped;
      ASSERT_TRUE(WaitFor([&] { return subscriber->DroppedSamples() == dropped; }, 10s))
          << "dropped " << subscriber->DroppedSamples() << " of " << dropped;
      ASSERT_TRUE(out.Take(*subscriber));
      for (int k = 0; k < 4; ++k) EXPECT_EQ(out.errors[k].slope, (vorn::defs::Slope{0.5, 0.5, 0.5})) << k;
      for (int k = 0; k < 4; ++k) EXPECT_EQ(out.wfs[k].slopes[1], (vorn::defs::Slope{0.5, 0.5, 0.5})) << k;
    }
  }
  ASSERT_TRUE(PublishUntilSeen(Uniform(0.75f, 2), 0.75, out)) << "a sound sample after the refused ones";

  const std::string head = "Simulated Centroid DDS Subscriber: a sample of " + uri +
                           " was dropped, the last sound one stays in use: ";
  EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel,
                           head + "its serialized form is larger than 131072 bytes: more entries than the layout "
                                  "holds (1 so far)"))
      << log.Dump();
  EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel, head + "cent_err_gp1[0].y is nan, not a finite value (10 so far)"))
      << log.Dump();
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, head), 2u) << "the 1st and the 10th of 12\n" << log.Dump();
}

// The field-stabilization input bridge with this subscriber as its simulated-centroid source, on a
// prefix of the test's own. The bridge's write time-out is short, so that a record the test does
// not take in time costs the cycle 100 us, not an interval, and it sleeps until each instant rather
// than spinning the last stretch, so that its time running is its cycles' work alone.
class FieldStabilizationOnSimulatedCentroids : public SimSubscriber {
 protected:
  static constexpr std::chrono::milliseconds kInterval{2};

  FieldStabilizationOnSimulatedCentroids() : m_prefix(vorn::testing::UniquePrefix()) {
    vorn::common::shmif::ShmIf::Setup(m_prefix);
    sek::Config config("zarn", "ERROR");
    config.CreateDefaultConfig("cfg:\n  resamplers: []\n");
    vorn::zarn::RuntimeMonitor::CreateInstance(config);
    vorn::zarn::ResamplerManager::CreateInstance(config, "resamplers");
    vorn::zarn::DataSyncManager::CreateInstance();
  }
  ~FieldStabilizationOnSimulatedCentroids() override {
    bridge.reset();
    controller.reset();
    registry.reset();
    vorn::zarn::SimSourceManager::GetInstance().simulator = std::make_shared<vorn::zarn::simulation::CentroidSimulator>();
    vorn::zarn::DataSyncManager::CreateInstance();
    vorn::common::shmif::ShmIf::Teardown();
    vorn::testing::RemoveShmUnder(m_prefix);
  }
  // Starts the subscriber with its publisher, installs it and starts the bridge.
  void StartBridge() {
    StartWithPublisher();
    vorn::zarn::SimSourceManager::GetInstance().simulator = subscriber;
    registry.emplace();
    controller = std::make_unique<vorn::common::shmif::ShmReaderRT>(*registry, "fs_in");
    bridge = std::make_unique<vorn::zarn::FieldStabilizationInput>(
        juv::configng::PykConfigDocument::FromText(
            fmt::format("unit:\n  busy: false\n  shm_topic: fs_in\n  update_interval: {} ms\n  update_offset: 0 us\n"
                        "  timeout: 100 us\n  spin_margin: 0 us\n  diagnostic_mute: true\n  centroid_sim_enabled: true\n",
                        kInterval.count()))
            .Instances()["unit"]);
    auto started = bridge->Start();
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    started.get();
  }
  // Publishes the sound sample of value v until a record shows it.
  bool RecordsShow(float v) {
    return WaitFor(
        [&] {
          publisher->publish(Uniform(v, 4), 1000);
          return Latest(v);
        },
        10s);
  }
  // Takes records until one of the last few shows v for every imaging camera.
  bool Latest(float v) {
    for (int i = 0; i < 4; ++i) {
      if (!controller->TimedReceive(&record, 20ms)) continue;
      if (record.gp1_cent_err_x == v && record.gp2_cent_err_y == v && record.gp3_cent_err_x == v &&
          record.pds_cent_err_y == v) {
        return true;
      }
    }
    return false;
  }

  std::string m_prefix;
  std::optional<vorn::common::shmif::ShmIf> registry;  // made once the prefix is set up
  std::unique_ptr<vorn::common::shmif::ShmReaderRT> controller;
  std::unique_ptr<vorn::zarn::FieldStabilizationInput> bridge;
  vorn::common::shmif::FieldStablizationTopicIn record{};
};

// One NaN sample among sound ones (before, every record was refused for inf or NaN until the next
// sound sample came): the records go on, with the last sound values.
TEST_F(FieldStabilizationOnSimulatedCentroids, ANaNSampleLeavesTheRecordsWithTheLastSoundValues) {
  StartBridge();
  ASSERT_TRUE(RecordsShow(0.5f)) << "gp1 x " << record.gp1_cent_err_x;
  auto nan = Uniform(0.25f, 4);
  nan.cent_err_gp2[0].x = std::numeric_limits<float>::quiet_NaN();
  publisher->publish(nan, 1000);
  ASSERT_TRUE(WaitFor([&] { return subscriber->DroppedSamples() == 1; }, 10s));
  const std::uint64_t written = bridge->RecordsWritten();
  ASSERT_TRUE(WaitFor([&] { return Latest(0.5f) && bridge->RecordsWritten() >= written + 3; }, 10s))
      << "records written " << bridge->RecordsWritten() - written << " after the NaN sample, gp1 x "
      << record.gp1_cent_err_x;
  EXPECT_EQ(bridge->RefusedRecords(), 0u) << "a record held inf or NaN";
  ASSERT_TRUE(RecordsShow(0.75f)) << "the next sound sample is taken";
  EXPECT_EQ(bridge->RefusedRecords(), 0u);
}

// How long a thread of this process ran and waited to run (/proc/self/task/<tid>/schedstat: ns on
// a CPU, ns on a run queue), found by its name; nothing where the kernel does not tell.
struct ThreadTimes {
  std::chrono::nanoseconds running{0};
  std::chrono::nanoseconds waiting{0};
};
std::optional<ThreadTimes> TimesOfThread(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    if (!std::getline(comm, taskName) || taskName != name) continue;
    std::ifstream schedstat(task.path() / "schedstat");
    long long running = 0, waiting = 0;
    if (!(schedstat >> running >> waiting)) return std::nullopt;
    return ThreadTimes{std::chrono::nanoseconds(running), std::chrono::nanoseconds(waiting)};
  }
  return std::nullopt;
}

// Oversized samples from another process, between small sound ones, as they come to zarn: dropped
// by the subscriber's reader, and the bridge skips no instant for them. Before, the bridge's cycle
// read and converted each one itself, 35 to 45 ms for one of 9.6 MB (sequences of 100,000
// entries), and skipped instants of its 2 ms grid for it; here they are of 4.8 MB.
//
// The skipped instants are judged in the optimised build only (scripts/test runs the test there
// too): the sanitizers slow the cycle and the peer's serialization of a sample of megabytes to most
// of a minute, so there the samples are of 960 KB and only their refusal and the records are
// checked.
// A loaded host may still hold the bridge's thread up. Skipped instants are put down to the host
// only when the thread's own account (/proc schedstat) shows it held up rather than busy: it waited
// to run at least half as long as the instants skipped, or the time it ran beyond what as many
// cycles took just before stays within half again (and an interval) of that, or within half the
// time of the instants skipped (in a virtual machine its time running also counts time the host took
// the CPU away, and interrupts served while it ran; cold caches beside compilers slow each cycle),
// or when the witness thread was late as long as the instants skipped (a virtual machine's pause
// shows there, and as the thread's time running). The test then says so. A conversion on the
// thread, as before, shows as time running, tens of milliseconds and many instants a sample: the
// thread then runs beyond its usual about as long as the instants it skips, while the witness keeps
// its time on a host with a CPU to spare.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr const char* kLargeEntries = "10000";
constexpr bool kJudgeSkippedInstants = false;
#else
constexpr const char* kLargeEntries = "50000";
constexpr bool kJudgeSkippedInstants = true;
#endif
TEST_F(FieldStabilizationOnSimulatedCentroids, AnOversizedSampleCostsTheCycleNothing) {
  vorn::testing::StallWitness witness;
  StartBridge();
  ASSERT_TRUE(RecordsShow(0.5f));
  const auto cycles = [&] { return bridge->RecordsWritten() + bridge->RecordsNotWritten() + bridge->RefusedRecords(); };
  const auto times = [] { return TimesOfThread(vorn::zarn::FieldStabilizationInput::kThreadName); };
  // What the thread's cycles take when nothing comes, over 100 of them.
  const auto quietTimes = times();
  const std::uint64_t quietFrom = cycles();
  ASSERT_TRUE(WaitFor([&] { return cycles() >= quietFrom + 100; }, 10s));
  const auto quietUntil = times();
  const std::uint64_t quietCycles = cycles() - quietFrom;

  const std::uint64_t skipped = bridge->SkippedCycles();
  const auto timesBefore = times();
  const std::uint64_t cyclesBefore = cycles();
  const std::uint64_t taken = subscriber->TakenSamples();
  const auto from = std::chrono::steady_clock::now();
  {
    // A small sample of value 1 and a large one of value 2, in turn (the large one 100 ms the newest).
    // The peer's samples take their time to come (a loaded host's sanitizer build serializes one of
    // 960 KB in seconds); how soon they come is not what is checked here.
    vorn::testing::ChildProcess peer({WYV_DDS_PEER, "simcent", uri, "30", kLargeEntries});
    ASSERT_TRUE(WaitFor(
        [&] { return subscriber->DroppedSamples() >= 3 && subscriber->TakenSamples() >= taken + 3; }, 90s))
        << "in 90 s the subscriber dropped " << subscriber->DroppedSamples() << " of 3 large samples and took "
        << subscriber->TakenSamples() - taken << " of 3 small ones";
    peer.Kill(SIGKILL);
  }
  const std::uint64_t written = bridge->RecordsWritten();
  ASSERT_TRUE(WaitFor([&] { return Latest(1.0f) && bridge->RecordsWritten() >= written + 3; }, 10s))
      << "records after the oversized samples, gp1 x " << record.gp1_cent_err_x;
  const std::uint64_t more = bridge->SkippedCycles() - skipped;
  const auto timesAfter = times();
  const std::uint64_t cyclesDuring = cycles() - cyclesBefore;
  const auto to = std::chrono::steady_clock::now();
  EXPECT_EQ(bridge->RefusedRecords(), 0u);
  if (more == 0 || !kJudgeSkippedInstants) return;

  const auto overrun = more * kInterval;
  const auto late = witness.Within(from, to);
  bool host = late.Covers(overrun);
  std::string account = "the kernel keeps no account of the bridge's thread";
  if (quietTimes && quietUntil && timesBefore && timesAfter && quietCycles > 0) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    const auto usual = (quietUntil->running - quietTimes->running) * cyclesDuring / quietCycles;
    const auto running = timesAfter->running - timesBefore->running;
    const auto waiting = timesAfter->waiting - timesBefore->waiting;
    const auto beyondUsual = running - usual;
    host = host || beyondUsual <= usual / 2 + kInterval || 2 * beyondUsual <= overrun || 2 * waiting >= overrun;
    account = fmt::format("in its {} cycles the bridge's thread ran {} us ({} us as usual for as many) and waited {} "
                          "us to run",
                          cyclesDuring, duration_cast<microseconds>(running).count(),
                          duration_cast<microseconds>(usual).count(), duration_cast<microseconds>(waiting).count());
  }
  const std::string text = fmt::format("the bridge skipped {} instants ({} ms) while oversized samples came; {}; {}",
                                       more, vorn::testing::Ms(overrun), account, late.Describe());
  if (!host) {
    ADD_FAILURE() << text;
  } else {
    vorn::testing::NoteHostStalled("skipped_instants", "left out: " + text);
  }
}

}  // namespace

}  // namespace
}  // namespace vorn_centroidSimSubscriber_test
