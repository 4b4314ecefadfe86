// The field-stabilization bridges against the test controller (another process) and against a
// controller played by the test itself: records on the TAI grid from sample id 1 with the values of
// the resamplers and slots; answers handed to the M5, main-structure, pointing and AO slots; cycles
// without controller; a controller killed and restarted; telemetry copies and lines; looped-back
// slots left to their consumers; error counters; stalls; configuration errors; the output bridge
// catching up after a start in another cycle and after a stall, and the ids and times it hands on.
#include "zarnlib/fieldStabilizationInput.hpp"
#include "zarnlib/fieldStabilizationOutput.hpp"
#include "zarnlib/m5Output.hpp"
#include "zarnlib/msOutput.hpp"
#include "zarnlib/pfsOutput.hpp"
#include "zarnlib/simSourceManager.hpp"

#include "bridgeTestSupport.hpp"
#include "fsChainTestSupport.hpp"

#include "hirlo/testing.hpp"
#include "skolt/logCapture.hpp"
#include "telegraf/telemSender.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"
#include "vorn/testing/stallWitness.hpp"
#include "vorn/testing/threadState.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn_fieldStabilizationBridges_test {
namespace {

using namespace vorn::zarn;
using namespace std::chrono_literals;
using bridgetest::Answer;
using bridgetest::BridgeEnv;
using bridgetest::ChainWaits;
using bridgetest::FsAnswerValue;
using bridgetest::HandOn;
using bridgetest::HandOnWatcher;
using bridgetest::MemoryFolder;
using bridgetest::MirrorPeers;
using bridgetest::Node;
using bridgetest::NowNs;
using bridgetest::Peer;
using bridgetest::Running;
using bridgetest::SteadyAt;
using bridgetest::Tp;
using hirlo::Hirlo;
using vorn::common::kDebugLevel;
using vorn::common::kTraceLevel;
using vorn::common::LogCapture;
using vorn::common::shmif::FieldStabilizationTopicInMetric;
using vorn::common::shmif::FieldStabilizationTopicOutMetric;
using vorn::common::shmif::FieldStablizationTopicIn;
using vorn::common::shmif::FieldStablizationTopicOut;
using vorn::defs::CentroidError;
using vorn::defs::FloatVectorTT;
using vorn::defs::VornControlMode;
using vorn::testing::WaitFor;

namespace {

std::int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }

std::string Yaml(const std::string& topic, const std::string& interval, const std::string& offset,
                 const std::string& extra = "") {
  return "  busy: false\n  shm_topic: " + topic + "\n  update_interval: " + interval + "\n  update_offset: " + offset +
         "\n" + extra;
}

template <class Slot, class... Args>
std::shared_ptr<Slot> Sync(Args... args) {
  return DataSyncManager::GetInstance().GetOrRegisterDataSync<Slot>(Slot::InstanceTag::kDefault, args...);
}

std::shared_ptr<vorn::signal_processing::Resampler<CentroidError>> CameraResampler(int camera) {
  return ResamplerManager::GetInstance()
      .GetOrRegisterResampler<CentroidError, vorn::signal_processing::NoDataAccessor<CentroidError>>(
          Node("  busy: false\n"), "cent_err_resampler", camera, false);
}

// Feeds every source of the input bridge once: camera c gets (10c + 1, 10c + 2).
void FeedAllSources() {
  for (int camera = 0; camera < 8; ++camera) {
    CentroidError e{};
    e.timestamp = Hirlo::now();
    e.sample_id = 77;
    e.slope = {1.0, 10.0 * camera + 1.0, 10.0 * camera + 2.0};
    CameraResampler(camera)->AddSample(e);
  }
  vorn::pfs::PFSTargetData pfs{};
  pfs.gp1.pos_err_ra = 1.5;
  pfs.gp1.pos_err_dec = -1.5;
  pfs.gp2.pos_err_ra = 2.5;
  pfs.gp2.pos_err_dec = -2.5;
  pfs.gp3.pos_err_ra = 3.5;
  pfs.gp3.pos_err_dec = -3.5;
  pfs.gp1.az = 0.25;
  pfs.gp2.az = 0.5;
  pfs.gp3.az = 0.75;
  pfs.pointing.north_angle = 1.125;
  Sync<PfsInputDataSync>()->SetData(pfs, 3u, Hirlo::now());
  Sync<M5InputDataSync>()->SetData(FloatVectorTT{4.5f, -4.5f}, 4u, Hirlo::now());
  Sync<FsRefDataSync>()->SetData(vorn::defs::FsRef{{5.5f, -5.5f}, {6.5f, -6.5f}, {7.5f, -7.5f}}, 0u, Hirlo::now());
}

// Each field of a record that FeedAllSources feeds (or leaves 0), with the value it was fed.
struct SourceField {
  std::string name;
  float got;
  float want;
};
std::vector<SourceField> SourceFields(const FieldStablizationTopicIn& r) {
  const float cameras[16] = {r.gp1_cent_err_x,   r.gp1_cent_err_y,   r.gp2_cent_err_x,   r.gp2_cent_err_y,
                             r.gp3_cent_err_x,   r.gp3_cent_err_y,   r.pds_cent_err_x,   r.pds_cent_err_y,
                             r.gp1_wfs_tt_err_x, r.gp1_wfs_tt_err_y, r.gp2_wfs_tt_err_x, r.gp2_wfs_tt_err_y,
                             r.gp3_wfs_tt_err_x, r.gp3_wfs_tt_err_y, r.pds_wfs_tt_err_x, r.pds_wfs_tt_err_y};
  std::vector<SourceField> fields;
  for (int c = 0; c < 8; ++c) {
    fields.push_back({fmt::format("camera {} x", c), cameras[2 * c], 10.0f * c + 1.0f});
    fields.push_back({fmt::format("camera {} y", c), cameras[2 * c + 1], 10.0f * c + 2.0f});
  }
  const SourceField others[] = {
      {"gp1_pos_err_ra", r.gp1_pos_err_ra, 1.5f},       {"gp1_pos_err_dec", r.gp1_pos_err_dec, -1.5f},
      {"gp2_pos_err_ra", r.gp2_pos_err_ra, 2.5f},       {"gp2_pos_err_dec", r.gp2_pos_err_dec, -2.5f},
      {"gp3_pos_err_ra", r.gp3_pos_err_ra, 3.5f},       {"gp3_pos_err_dec", r.gp3_pos_err_dec, -3.5f},
      {"gp1_az", r.gp1_az, 0.25f},                      {"gp2_az", r.gp2_az, 0.5f},
      {"gp3_az", r.gp3_az, 0.75f},                      {"tel_north_angle", r.tel_north_angle, 1.125f},
      {"pds_pos_err_ra", r.pds_pos_err_ra, 0.0f},       {"pds_pos_err_dec", r.pds_pos_err_dec, 0.0f},
      {"pds_az", r.pds_az, 0.0f},                       {"m5_tt_act_tip", r.m5_tt_act_tip, 4.5f},
      {"m5_tt_act_tilt", r.m5_tt_act_tilt, -4.5f},      {"tt_err_ins_tip", r.tt_err_ins_tip, 5.5f},
      {"tt_err_ins_tilt", r.tt_err_ins_tilt, -5.5f},    {"tt_ref_ins_tip", r.tt_ref_ins_tip, 6.5f},
      {"tt_ref_ins_tilt", r.tt_ref_ins_tilt, -6.5f},    {"m4_tt_applied_tip", r.m4_tt_applied_tip, 7.5f},
      {"m4_tt_applied_tilt", r.m4_tt_applied_tilt, -7.5f},
  };
  fields.insert(fields.end(), std::begin(others), std::end(others));
  return fields;
}

bool HoldsAllSources(const FieldStablizationTopicIn& r) {
  const auto fields = SourceFields(r);
  return std::all_of(fields.begin(), fields.end(), [](const SourceField& f) { return f.got == f.want; });
}

void ExpectAllSources(const FieldStablizationTopicIn& r) {
  for (const auto& f : SourceFields(r)) EXPECT_EQ(f.got, f.want) << f.name;
}

// Records on the grid {k * interval + offset}, ids from 1 rising by one per cycle, time stamps
// rising. A cycle whose record the controller had not taken in time is not written (and counted):
// its id is missing from what the controller read, so the gaps must not exceed that count.
void ExpectOnTheGrid(const std::vector<FieldStablizationTopicIn>& records, std::chrono::nanoseconds interval,
                     std::chrono::nanoseconds offset, std::uint64_t notWritten) {
  std::uint64_t missing = records.empty() ? 0 : records.front().sample_id - 1;
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      ASSERT_GT(records[i].sample_id, records[i - 1].sample_id);
      missing += records[i].sample_id - records[i - 1].sample_id - 1;
    }
    EXPECT_EQ((records[i].timestamp - Ns(offset)) % Ns(interval), 0);
    if (i > 0) {
      EXPECT_GE(records[i].timestamp - records[i - 1].timestamp, Ns(interval));
    }
  }
  EXPECT_LE(missing, notWritten) << "ids missing from what the controller read, beyond the records counted as not written";
}

// A slot's value and sample id from one write.
template <class Slot>
auto Read(Slot& slot) {
  typename std::remove_cvref_t<decltype(slot.GetAttribute().GetData())> value{};
  vorn::defs::sample_id_t id = 0;
  Hirlo::time_point t{};
  std::shared_lock lock(slot.GetAttribute().GetMutex());
  value = slot.GetAttribute().GetData();
  id = slot.GetAttribute().GetSampleId();
  t = slot.GetAttribute().GetTimestamp();
  return std::tuple(value, id, t);
}

vorn::common::shmif::InterfaceMetric Stream(const std::shared_ptr<OutputStreamState>& s) { return s->GetTopicData(); }

// Stops a bridge; fails the test when that takes more than the bound.
template <class Bridge>
void StopWithin(Bridge& bridge, std::chrono::milliseconds bound) {
  auto stopped = std::async(std::launch::async, [&] { bridge.Stop(); });
  ASSERT_EQ(stopped.wait_for(bound), std::future_status::ready) << bridge.GetName() << " did not stop in " << bound.count() << " ms";
}

// The id whose answer a slot's values are. A cycle without an answer (a slow host) holds the last
// answer's values under the next id, so they may be the answer to one of the ten ids before its
// own. When none matches, the slot's own id, so that the caller's check against it fails.
template <class Matches>
std::uint32_t AnsweredId(std::uint32_t id, Matches matches) {
  for (std::uint32_t a = id; a > 0 && a + 10 > id; --a) {
    if (matches(a)) return a;
  }
  return id;
}

}  // namespace

TEST(FieldStabilizationBridges, RecordsOnTheGridCarryTheSourcesAndTheAnswersReachTheSlots) {
  BridgeEnv env;
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::TEL_DRIVEN);
  Peer peer(env, "fs", "fs");
  ASSERT_TRUE(peer.WaitReady()) << "the controller process did not attach within 5 s";
  Running<FieldStabilizationInput> input(Yaml("fs_in", "5 ms", "500 us"));
  Running<FieldStabilizationOutput> output(Yaml("fs_out", "5 ms", "500 us"));
  FeedAllSources();

  ASSERT_TRUE(WaitFor(
      [&] {
        const auto read = peer.Records<FieldStablizationTopicIn>();
        return read.size() >= 8 && std::any_of(read.begin(), read.end(), HoldsAllSources);
      },
      5s))
      << "the controller read " << peer.Records<FieldStablizationTopicIn>().size()
      << " records in 5 s, at least 8 wanted, one of them holding every source";
  const auto records = peer.Records<FieldStablizationTopicIn>();
  ExpectOnTheGrid(records, 5ms, 500us, input.bridge.RecordsNotWritten());
  // The sources were fed once, one after the other while the bridge ran, so a record may hold some
  // of them and not yet the others. From the first record that holds them all, every record holds
  // them (a source's last value is kept); before it, a field is 0 or its value, never another one.
  const auto fed = std::find_if(records.begin(), records.end(), HoldsAllSources);
  ASSERT_NE(fed, records.end()) << "no record holds every source";
  for (auto r = fed; r != records.end(); ++r) ExpectAllSources(*r);
  for (auto r = records.begin(); r != fed; ++r) {
    SCOPED_TRACE(fmt::format("record {} before the one holding every source", r->sample_id));
    for (const auto& f : SourceFields(*r)) {
      EXPECT_TRUE(f.got == 0.0f || f.got == f.want) << f.name << " is " << f.got;
    }
  }

  // The answers: each slot holds the answer to the record with its sample id.
  const auto m5 = Sync<M5OutputDataSync>(false);
  ASSERT_TRUE(WaitFor([&] { return std::get<1>(Read(*m5)) >= 4u; }, 5s)) << "no answer reached the M5 slot in 5 s";
  output.bridge.Stop();
  const auto [m5Value, m5Id, m5Time] = Read(*m5);
  // A cycle without an answer (a slow host) holds the last answer's values under the next id: the
  // slots then hold the answer to an earlier id, the same in every slot.
  const auto answered = AnsweredId(m5Id, [&](std::uint32_t a) {
    return m5Value == FloatVectorTT{FsAnswerValue(a, bridgetest::kM5Tip), FsAnswerValue(a, bridgetest::kM5Tilt)};
  });
  if (answered != m5Id) {
    EXPECT_GT(output.bridge.InvalidCycles(), 0u) << "values of id " << answered << " under id " << m5Id;
  }
  EXPECT_EQ(m5Value, (FloatVectorTT{FsAnswerValue(answered, bridgetest::kM5Tip), FsAnswerValue(answered, bridgetest::kM5Tilt)}));
  EXPECT_NE(m5Time, Tp(0));
  const auto [ms, msId, msTime] = Read(*Sync<MSOutputDataSync>(false));
  EXPECT_EQ(msId, m5Id);
  EXPECT_EQ(ms, (FloatVectorTT{FsAnswerValue(answered, bridgetest::kMsAlt), FsAnswerValue(answered, bridgetest::kMsAz)}));
  const auto [pfs, pfsId, pfsTime] = Read(*Sync<PfsOutputDataSync>(false));
  EXPECT_EQ(pfsId, m5Id);
  EXPECT_EQ(pfs.gp1_cmd_ra, FsAnswerValue(answered, 0));
  EXPECT_EQ(pfs.gp3_cmd_dec, FsAnswerValue(answered, 5));
  const auto aoTasks = Sync<AoTasksFsDataSync>(false);
  const auto [m4, m4Id, m4Time] = Read(*aoTasks);
  EXPECT_EQ(m4Id, m5Id);
  EXPECT_EQ(m4, (FloatVectorTT{FsAnswerValue(answered, bridgetest::kM4Tip), FsAnswerValue(answered, bridgetest::kM4Tilt)}));
  EXPECT_TRUE(aoTasks->IsDataReady()) << "TEL_DRIVEN: the field-stabilization command paces the AO tasks";
  const auto [u4, u4Id, u4Time] = Read(*Sync<AoFieldStabilizationU4DataSync>());
  EXPECT_EQ(u4Id, m5Id);
  EXPECT_EQ(u4.payload.tip, FsAnswerValue(answered, bridgetest::kM4Tip));
  EXPECT_EQ(u4.payload.tilt, FsAnswerValue(answered, bridgetest::kM4Tilt));
  const auto wavefront = RuntimeMonitor::GetPerformanceData()->GetWavefrontMetricData();
  EXPECT_EQ(wavefront.pointing_err_ra, FsAnswerValue(answered, bridgetest::kTtErrTip));
  EXPECT_EQ(wavefront.pointing_err_dec, FsAnswerValue(answered, bridgetest::kTtErrTilt));
  EXPECT_GT(output.bridge.ValidCycles(), 0u);
  input.bridge.Stop();
  const auto in = Stream(RuntimeMonitor::GetInstance().state_fs_in_outbound);
  EXPECT_EQ(in.sample_count, input.bridge.RecordsWritten());
  EXPECT_GE(in.sample_count, 8u);
}

TEST(FieldStabilizationBridges, WithoutControllerNothingCountsAsSentAndThePreviousAnswerGoesOutOnThePace) {
  struct Case {
    VornControlMode mode;
    bool wakesAoTasks;
  };
  for (const Case c : {Case{VornControlMode::HIGH_ORDER_CASCADE, true}, Case{VornControlMode::INS_DRIVEN_SEQUENTIAL, false}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    BridgeEnv env;
    VornTelescopeStateManager::SetCurrentControlMode(c.mode);
    LogCapture log;
    Running<FieldStabilizationInput> input(Yaml("fs_in", "2 ms", "300 us"));
    Running<FieldStabilizationOutput> output(Yaml("fs_out", "2 ms", "300 us"));
    ASSERT_TRUE(WaitFor([&] { return output.bridge.InvalidCycles() >= 5 && input.bridge.RecordsNotWritten() >= 5; }, 5s))
        << "after 5 s: " << output.bridge.InvalidCycles() << " output cycles, " << input.bridge.RecordsNotWritten()
        << " input cycles";
    input.bridge.Stop();
    output.bridge.Stop();

    EXPECT_EQ(input.bridge.RecordsWritten(), 0u);
    const auto in = Stream(RuntimeMonitor::GetInstance().state_fs_in_outbound);
    EXPECT_EQ(in.sample_count, 0u) << "a record that was not written counted as sent";
    EXPECT_EQ(in.error_count, input.bridge.RecordsNotWritten() + input.bridge.SkippedCycles())
        << "each record not written a send error, each instant a stall skipped a drop";

    // Every cycle handed on the last command again (before any answer: id 0, values 0) at its instant.
    EXPECT_EQ(output.bridge.ValidCycles(), 0u);
    const auto cycles = output.bridge.InvalidCycles();
    for (const auto& [value, id, time] : {Read(*Sync<MSOutputDataSync>(false)), Read(*Sync<M5OutputDataSync>(false))}) {
      EXPECT_EQ(value, (FloatVectorTT{0.0f, 0.0f}));
      EXPECT_EQ(id, 0u);
      EXPECT_EQ((time.time_since_epoch().count() - 1 - Ns(300us)) % Ns(2ms), 0) << "not 1 ns after a cycle instant";
    }
    EXPECT_EQ(Sync<AoTasksFsDataSync>(false)->IsDataReady(), c.wakesAoTasks);
    EXPECT_EQ(Stream(RuntimeMonitor::GetInstance().state_fs_out_outbound).sample_count, cycles);
    // Nothing is logged for the missing controller (a stall of this loaded host may be, and so may
    // the host's shared-memory creation lock taken over from a process that died holding it: a test
    // of another program running beside this one kills its controller as a crash would).
    EXPECT_EQ(log.CountAtLevel(vorn::common::kWarnLevel) - log.Count(vorn::common::kWarnLevel, "more than one interval late"), 0u)
        << log.Dump();
    EXPECT_EQ(log.CountAtLevel(vorn::common::kErrorLevel) -
                  log.Count(vorn::common::kErrorLevel, "by a holder that is no longer alive; taking it over."),
              0u)
        << log.Dump();
  }
}

TEST(FieldStabilizationBridges, AControllerKilledAndRestartedIsServedAgainWithinTwoIntervals) {
  BridgeEnv env;
  constexpr auto kInterval = 10ms;
  auto first = std::make_unique<Peer>(env, "fs", "first");
  ASSERT_TRUE(first->WaitReady());
  Running<FieldStabilizationInput> input(Yaml("fs_in", "10 ms", "0 us"));
  Running<FieldStabilizationOutput> output(Yaml("fs_out", "10 ms", "0 us"));
  ASSERT_TRUE(first->WaitRecords<FieldStablizationTopicIn>(3));
  ASSERT_TRUE(WaitFor([&] { return output.bridge.ValidCycles() >= 2; }, 5s));

  const std::int64_t killed = Hirlo::now().time_since_epoch().count();
  first->Kill();  // its reader stays registered in "fs_in", as after a crash
  const auto invalidBefore = output.bridge.InvalidCycles();
  ASSERT_TRUE(WaitFor([&] { return output.bridge.InvalidCycles() >= invalidBefore + 3; }, 5s))
      << "the output bridge did not go on without the controller";

  Peer second(env, "fs", "second");
  const auto attached = second.WaitReady();
  ASSERT_TRUE(attached) << "the restarted controller did not attach in 5 s";
  std::vector<FieldStablizationTopicIn> fresh;
  ASSERT_TRUE(WaitFor([&] {
    fresh.clear();
    for (const auto& r : second.Records<FieldStablizationTopicIn>()) {
      if (r.timestamp > killed) fresh.push_back(r);
    }
    return fresh.size() >= 3;
  }, 5s)) << "the restarted controller read " << fresh.size() << " new records in 5 s";
  EXPECT_LE(fresh.front().timestamp, *attached + Ns(2 * kInterval))
      << "the first new record came " << (fresh.front().timestamp - *attached) / 1000 << " us after the attach";
  // Its answers reach the slots again.
  const auto m5 = Sync<M5OutputDataSync>(false);
  ASSERT_TRUE(WaitFor([&] {
    const auto [value, id, time] = Read(*m5);
    return id >= fresh.front().sample_id && value.tip == FsAnswerValue(id, bridgetest::kM5Tip);
  }, 5s)) << "no answer of the restarted controller reached the M5 slot in 5 s";
  StopWithin(input.bridge, 2s);
  StopWithin(output.bridge, 2s);
}

TEST(FieldStabilizationBridges, TelemetryCopiesAtEveryFiveHundredthRecordAndLinesWhenConfigured) {
  BridgeEnv env;
  using vorn::common::telegraf::TelemSender;
  TelemSender::m_default_telegraph_host_ip_addr = "127.0.0.1";
  struct Defaults {
    ~Defaults() { TelemSender::m_default_telegraph_host_ip_addr.clear(); }
  } restore;
  Peer peer(env, "fs", "fs");
  ASSERT_TRUE(peer.WaitReady());
  // The input starts first, so that the output's first cycle has an answer to take.
  Running<FieldStabilizationInput> input(Yaml("fs_in", "1 ms", "0 us"));
  Running<FieldStabilizationOutput> output(Yaml("fs_out", "1 ms", "0 us"));
  bridgetest::QueueReader<FieldStabilizationTopicInMetric> inCopies("fs_in_telem");
  bridgetest::QueueReader<FieldStabilizationTopicOutMetric> outCopies("fs_out_telem");
  bridgetest::QueueReader<std::array<char, 256>> lines("vorn_telemetry_queue");
  const auto m5 = Sync<M5OutputDataSync>(false);
  ASSERT_TRUE(peer.WaitRecords<FieldStablizationTopicIn>(1001, 10s)) << "the controller read fewer than 1001 records";
  ASSERT_TRUE(WaitFor([&] { return std::get<1>(Read(*m5)) >= 1001u; }, 5s));
  // A loaded host may hold this thread up while the bridges run on past the next multiple of 500:
  // the input is stopped first, and the output only once it has taken the answer to the last record
  // that the controller read, so that the copies of both end at a point this test knows.
  input.bridge.Stop();
  const std::uint64_t cycles =
      input.bridge.RecordsWritten() + input.bridge.RecordsNotWritten() + input.bridge.RefusedRecords();
  ASSERT_TRUE(peer.WaitRecords<FieldStablizationTopicIn>(input.bridge.RecordsWritten()))
      << "the controller did not read every record written";
  const std::uint32_t last = peer.Records<FieldStablizationTopicIn>().back().sample_id;
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto [value, id, time] = Read(*m5);
        return id >= last && value == FloatVectorTT{FsAnswerValue(last, bridgetest::kM5Tip),
                                                     FsAnswerValue(last, bridgetest::kM5Tilt)};
      },
      5s))
      << "the answer to the last record read, " << last << ", did not reach the M5 slot in 5 s";
  output.bridge.Stop();

  std::vector<std::uint32_t> inIds, outIds;
  for (const auto& m : inCopies.Drain()) {
    inIds.push_back(m.record.sample_id);
    EXPECT_EQ(m.timestamp, m.record.timestamp);
    EXPECT_EQ(m.valid, 1u);
  }
  for (const auto& m : outCopies.Drain()) {
    EXPECT_EQ(m.timestamp, m.record.timestamp);
    outIds.push_back(m.record.sample_id);
  }
  // Every cycle of the input has a record, written or not, under the next id: each multiple of 500
  // up to the last one is copied once, 500 and 1000 at least.
  std::vector<std::uint32_t> every500;
  for (std::uint32_t id = 500; id <= cycles; id += 500) every500.push_back(id);
  EXPECT_GE(every500.size(), 2u);
  EXPECT_EQ(inIds, every500);
  // The output copies the 1st, 501st, 1001st ... answer it took (handed on, or superseded within
  // its cycle), counted, whatever their ids: the controller answers each record under its id, and a
  // loaded host may make the bridge miss one, so the ids copied lie at least 500 apart.
  const std::uint64_t taken = output.bridge.ValidCycles() + output.bridge.SupersededAnswers();
  ASSERT_GE(taken, 501u) << "two copies at least";
  EXPECT_EQ(outIds.size(), (taken + 499) / 500) << fmt::format("copies of {}", fmt::join(outIds, ", "));
  // A cycle's repeat of the last answer (a cycle without answer) is never copied: its id would
  // come again.
  for (std::size_t i = 1; i < outIds.size(); ++i) {
    EXPECT_GE(outIds[i], outIds[i - 1] + 500) << "copy " << i << " came before the 500th answer after the one before";
  }
  std::vector<std::string> text;
  for (const auto& l : lines.Drain()) text.emplace_back(l.data());
  const auto has = [&](const std::string& s) {
    return std::count_if(text.begin(), text.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  const auto copies = static_cast<long>(outIds.size());
  EXPECT_GE(has("/juv/cs/vorn(field_stabilization),rtc_performance=field_stabilization in_out_sample_diff=0"), copies)
      << fmt::format("{}", fmt::join(text, "\n"));
  EXPECT_GE(has("in_out_latency_max_ms="), copies);
  EXPECT_GE(has("in_out_latency_mean_ms="), copies);
  EXPECT_GE(has("in_out_latency_stddev_ms="), copies);
  EXPECT_GE(has("in_out_period_ms=1"), copies);
  EXPECT_EQ(has("in_out_period_ms="), has("in_out_latency_max_ms=")) << "one set of lines per copy";
}

TEST(FieldStabilizationInput, LoopedBackSlotsAreReadWithoutTakingTheirNewDataFromTheirConsumers) {
  BridgeEnv env;
  LogCapture log;
  vorn::common::shmif::ShmIf registry;
  vorn::common::shmif::ShmReaderRT controller(registry, "fs_in");
  // The output bridge's last commands, not yet taken by the M5 output and the AO tasks.
  const auto m5Output = Sync<M5OutputDataSync>(false);
  const auto aoTasks = Sync<AoTasksFsDataSync>(false);
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::TEL_DRIVEN);
  m5Output->SetData(FloatVectorTT{1.25f, -2.5f}, 9u, Hirlo::now());
  aoTasks->SetData(0.75f, 0.5f, 9u, Hirlo::now());
  Sync<M5InputDataSync>()->SetData(FloatVectorTT{7.0f, 7.0f}, 1u, Hirlo::now());

  Running<FieldStabilizationInput> input(
      Yaml("fs_in", "2 ms", "0 us", "  loopback_m5_output: true\n  loopback_m4_output: true\n"));
  FieldStablizationTopicIn record{};
  ASSERT_TRUE(WaitFor([&] { return controller.TimedReceive(&record, 0us) && record.sample_id >= 3; }, 5s));
  input.bridge.Stop();
  EXPECT_EQ(record.m5_tt_act_tip, 1.25f);
  EXPECT_EQ(record.m5_tt_act_tilt, -2.5f);
  EXPECT_EQ(record.m4_tt_applied_tip, 0.75f);
  EXPECT_EQ(record.m4_tt_applied_tilt, 0.5f);
  EXPECT_TRUE(m5Output->GetAttribute().IsNewData()) << "the M5 output would miss the command";
  EXPECT_TRUE(m5Output->IsDataReady());
  EXPECT_TRUE(aoTasks->GetAttribute().IsNewData()) << "the AO tasks would miss the command";
  EXPECT_TRUE(Sync<M5InputDataSync>()->GetAttribute().IsNewData()) << "the M5 input slot is not read in loop-back";
  EXPECT_EQ(input.bridge.ErrorCount(FieldStabilizationInput::kM5Input), 0u);
  EXPECT_GE(input.bridge.ErrorCount(FieldStabilizationInput::kFsRef), 3u);
  EXPECT_TRUE(log.Contains(kTraceLevel, "FieldStabilizationInput: no valid INS data, keeping the last valid data"));
  EXPECT_FALSE(log.Contains(kTraceLevel, "no valid M4 data")) << "the M4 pair comes from the AO tasks' slot";
}

TEST(FieldStabilizationInput, EverySilentSourceRaisesItsOwnCounter) {
  BridgeEnv env;
  LogCapture log;
  vorn::common::shmif::ShmIf registry;
  vorn::common::shmif::ShmReaderRT controller(registry, "fs_in");
  Running<FieldStabilizationInput> input(Yaml("fs_in", "2 ms", "0 us"));
  FieldStablizationTopicIn record{};
  ASSERT_TRUE(WaitFor([&] { return controller.TimedReceive(&record, 0us); }, 5s));
  EXPECT_EQ(record.sample_id, 1u);
  EXPECT_TRUE(log.WaitFor(kDebugLevel,
                          "FieldStabilizationInput: Error state counters increased by 11, current values:\n\tIMG "
                          "Centroid Error GP1 = 1\n",
                          2s))
      << log.Dump();
  // From now on M5 delivers before each record read; the other ten stay silent. The record read
  // next may have been made before the M5 value was set (its write waited for this thread to read
  // the one before, which a loaded host may hold up): reading goes on until a record holds it.
  std::uint32_t m5Id = 0;
  while (record.sample_id < 6 || record.m5_tt_act_tip != 1.0f) {
    Sync<M5InputDataSync>()->SetData(FloatVectorTT{1.0f, static_cast<float>(++m5Id)}, m5Id, Hirlo::now());
    ASSERT_TRUE(controller.TimedReceive(&record, 2s)) << "no record in 2 s";
  }
  input.bridge.Stop();
  const auto silent = input.bridge.ErrorCount(FieldStabilizationInput::kImgGp1);
  for (std::size_t s = 0; s < FieldStabilizationInput::kSources; ++s) {
    if (s == FieldStabilizationInput::kM5Input) continue;
    EXPECT_EQ(input.bridge.ErrorCount(static_cast<FieldStabilizationInput::Source>(s)), silent) << "source " << s;
  }
  EXPECT_LT(input.bridge.ErrorCount(FieldStabilizationInput::kM5Input), silent);
  // A repeating condition: the first cycle without news is written, the others within the minute
  // are counted.
  EXPECT_EQ(log.Count(kDebugLevel, "FieldStabilizationInput: Error state counters increased by "), 1u) << log.Dump();
}

// A value that is inf or NaN in a record (here a camera's centroid error, which the inputs do not
// look at) keeps the record from the controller: it is a send error of the stream, counted and
// logged at the 1st one; once the value is sound again the records go on.
TEST(FieldStabilizationInput, ARecordHoldingNaNOrInfNeverReachesTheController) {
  BridgeEnv env;
  LogCapture log;
  vorn::common::shmif::ShmIf registry;
  vorn::common::shmif::ShmReaderRT controller(registry, "fs_in");
  Running<FieldStabilizationInput> input(Yaml("fs_in", "2 ms", "0 us"));
  FieldStablizationTopicIn record{};
  ASSERT_TRUE(controller.TimedReceive(&record, 2s)) << "no first record in 2 s";
  const auto feed = [](double x) {
    CentroidError e{};
    e.timestamp = Hirlo::now();
    e.sample_id = 1;
    e.slope = {1.0, x, 0.5};
    CameraResampler(2)->AddSample(e);
  };
  feed(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(WaitFor([&] { return input.bridge.RefusedRecords() >= 3; }, 5s)) << "no record was refused in 5 s";
  // Records the controller still finds were written before the NaN came.
  while (controller.TimedReceive(&record, 0us)) EXPECT_FALSE(std::isnan(record.gp3_cent_err_x));
  EXPECT_FALSE(controller.TimedReceive(&record, 20ms)) << "a record was written while the value was NaN";
  feed(-std::numeric_limits<double>::infinity());
  const std::uint64_t refused = input.bridge.RefusedRecords();
  ASSERT_TRUE(WaitFor([&] { return input.bridge.RefusedRecords() > refused; }, 5s));
  feed(7.0);
  ASSERT_TRUE(controller.TimedReceive(&record, 2s)) << "no record in 2 s after the value was sound again";
  ASSERT_TRUE(WaitFor([&] { return controller.TimedReceive(&record, 0us) && record.gp3_cent_err_x == 7.0f; }, 2s));
  input.bridge.Stop();
  EXPECT_FALSE(FieldStabilizationInput::IsFinite([] {
    FieldStablizationTopicIn r{};
    r.tel_north_angle = std::numeric_limits<float>::infinity();
    return r;
  }())) << "the last field is looked at too";
  EXPECT_GE(RuntimeMonitor::GetInstance().state_fs_in_outbound->GetTopicData().error_count,
            input.bridge.RefusedRecords());
  // The 1st, 10th, 100th ... refusal is logged.
  const std::uint64_t refusals = input.bridge.RefusedRecords();
  const std::size_t logged = refusals >= 100 ? 3 : refusals >= 10 ? 2 : 1;
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "FSInput: record sample_id = "), logged) << log.Dump();
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "not written: a value holds inf or NaN (1 refused so far)"), 1u);
}

// A controller that is attached but does not read holds every write for its 40 ms time-out, so
// each cycle ends far past the next instant. The bridge skips the instants that passed and resumes
// on the grid; were it to run them all, it would write a burst of records stamped long before they
// were written. Shown from the bridge's own stamps and the channel's order, not from the time this
// thread reads a record (which a loaded host delays):
//  - every record on the grid, each later than the one before, with a higher sample id;
//  - a record is written only once the reader took the one before it, and the bridge's next
//    instant lies at most one interval before the end of the cycle that wrote it. So the record
//    read two after record k is stamped no earlier than one interval before the moment this thread
//    began to take record k; a held-up test thread only makes that moment later.
TEST(FieldStabilizationInput, AfterAStallItResumesOnTheGridWithoutBackDatedRecords) {
  BridgeEnv env;
  constexpr auto kInterval = 2ms;
  vorn::common::shmif::ShmIf registry;
  vorn::common::shmif::ShmReaderRT controller(registry, "fs_in");
  Running<FieldStabilizationInput> input(Yaml("fs_in", "2 ms", "0 us", "  timeout: 40 ms\n"));
  ASSERT_TRUE(WaitFor([&] { return input.bridge.RecordsNotWritten() >= 3; }, 5s));
  EXPECT_GT(input.bridge.SkippedCycles(), 0u);

  // Reading again: the first record is the one left in the slot, the second the one whose write was
  // waiting; from the third on each comes from a cycle that began after the reader came back.
  constexpr int kRecords = 12;
  std::vector<FieldStablizationTopicIn> records(kRecords);
  std::vector<std::int64_t> asked(kRecords);  // the clock just before each receive
  for (int i = 0; i < kRecords; ++i) {
    asked[i] = Hirlo::now().time_since_epoch().count();
    ASSERT_TRUE(controller.TimedReceive(&records[i], 2s)) << "record " << i;
  }
  input.bridge.Stop();
  for (int i = 0; i < kRecords; ++i) {
    SCOPED_TRACE(fmt::format("record {} (sample id {})", i, records[i].sample_id));
    EXPECT_EQ(records[i].timestamp % Ns(kInterval), 0) << "not on the grid";
    if (i == 0) continue;
    EXPECT_GT(records[i].sample_id, records[i - 1].sample_id);
    EXPECT_GT(records[i].timestamp, records[i - 1].timestamp);
    if (i >= 2) {
      EXPECT_GE(records[i].timestamp, asked[i - 2] - Ns(kInterval))
          << "back-dated: stamped " << (asked[i - 2] - records[i].timestamp) / 1000
          << " us before this thread asked for the record two before it";
    }
  }
}

// The bridges' late cycles: a cycle that ends more than one interval late (a stall) skips the
// instants that passed, which are counted, and stalls are a repeating condition: WARN when they
// start, no line while they go on within the minute, INFO once none came for ten seconds. The test
// makes each stall by letting the grid's instants pass (a bounded wait on the clock) and gives the
// repeating condition its time; a cycle in time is an Advance made at once after the one before.
TEST(FieldStabilizationBridges, StallsAreCountedAndToldWhenTheyStartAndWhenTheyEnd) {
  struct Step {
    bool stall;
    int at;  // s, the repeating condition's time
    std::size_t warns;
    std::size_t infos;
  };
  const Step steps[] = {
      {true, 0, 1, 0}, {false, 5, 1, 0}, {true, 6, 1, 0}, {false, 12, 1, 0}, {false, 17, 1, 1}, {false, 18, 1, 1},
  };
  constexpr auto kInterval = 100ms;
  LogCapture log;
  bridge::CycleGrid grid("FSOutput", kInterval, 0us);
  grid.Start();
  std::uint64_t skipped = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(fmt::format("{} at {} s", step.stall ? "a stall" : "a cycle in time", step.at));
    if (step.stall) {
      const auto until = grid.Deadline() + 3 * kInterval;
      ASSERT_TRUE(WaitFor([&] { return Hirlo::now() >= until; }, 5s));
    }
    const std::uint64_t n = grid.Advance(1000s + std::chrono::seconds(step.at));
    if (step.stall) {
      EXPECT_GE(n, 3u) << "the instants that passed are skipped";
    } else {
      ASSERT_EQ(n, 0u) << "this thread was held for an interval between two Advances";
    }
    skipped += n;
    EXPECT_EQ(grid.Skipped(), skipped);
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "FSOutput: a cycle ended more than one interval late; skipped "),
              step.warns)
        << log.Dump();
    EXPECT_EQ(log.Count(vorn::common::kInfoLevel, "FSOutput: cycles end within their interval again (stalls: "),
              step.infos)
        << log.Dump();
  }
}

// A stall of a bridge: the test holds, for ten intervals, the lock of a pointing slot the bridge
// reads or writes in each cycle, without a controller. The instants the held cycle skipped got no
// record (the input) or no hand-on (the output): its stream counts each as a sample dropped, beside
// the bridge's own count and its WARN naming the bridge. `cycles` counts the bridge's cycles run,
// `sent` those its stream counts as sent, `failed` those it counts as errors beside the drops.
template <class Bridge>
void StallTheBridgeForTenIntervals(const std::string& topic, const char* unit,
                                   std::function<std::shared_mutex&()> heldLock,
                                   std::shared_ptr<OutputStreamState> RuntimeMonitor::*stream,
                                   std::function<std::uint64_t(const Bridge&)> cycles,
                                   std::function<std::uint64_t(const Bridge&)> sent,
                                   std::function<std::uint64_t(const Bridge&)> failed) {
  BridgeEnv env;
  LogCapture log;
  constexpr auto kInterval = 2ms;
  Running<Bridge> running(Yaml(topic, "2 ms", "0 us"));
  const Bridge& bridge = running.bridge;
  ASSERT_TRUE(WaitFor([&] { return cycles(bridge) >= 3; }, 5s));
  {
    std::unique_lock held(heldLock());
    const auto until = Hirlo::now() + 10 * kInterval;
    ASSERT_TRUE(WaitFor([&] { return Hirlo::now() >= until; }, 5s));
  }
  const auto after = cycles(bridge);
  ASSERT_TRUE(WaitFor([&] { return cycles(bridge) >= after + 3; }, 5s));
  running.bridge.Stop();
  const auto& state = RuntimeMonitor::GetInstance().*stream;
  const auto record = Stream(state);
  EXPECT_GE(bridge.SkippedCycles(), 8u) << "the held cycle ended ten intervals late";
  EXPECT_EQ(state->Dropped(), bridge.SkippedCycles());
  EXPECT_EQ(record.error_count, bridge.SkippedCycles() + failed(bridge));
  EXPECT_EQ(record.sample_count, sent(bridge));
  EXPECT_GE(log.Count(vorn::common::kWarnLevel, fmt::format("{}: a cycle ended more than one interval late; skipped ",
                                                            unit)),
            1u)
      << log.Dump();
}

TEST(FieldStabilizationBridges, TheInstantsAStallSkippedAreDroppedInTheBridgesStream) {
  {
    SCOPED_TRACE("the input bridge, held in its read of the pointing input");
    using In = FieldStabilizationInput;
    // Without a controller no record is placed: each cycle is a send error, none sent.
    StallTheBridgeForTenIntervals<In>(
        "fs_in", "FSInput", [&]() -> std::shared_mutex& { return Sync<PfsInputDataSync>()->GetAttribute().GetMutex(); },
        &RuntimeMonitor::state_fs_in_outbound,
        [](const In& b) { return b.RecordsWritten() + b.RecordsNotWritten(); },
        [](const In& b) { return b.RecordsWritten(); }, [](const In& b) { return b.RecordsNotWritten(); });
  }
  {
    SCOPED_TRACE("the output bridge, held in its write of the pointing correction");
    using Out = FieldStabilizationOutput;
    StallTheBridgeForTenIntervals<Out>(
        "fs_out", "FSOutput",
        [&]() -> std::shared_mutex& { return Sync<PfsOutputDataSync>(false)->GetAttribute().GetMutex(); },
        &RuntimeMonitor::state_fs_out_outbound, [](const Out& b) { return b.InvalidCycles(); },
        [](const Out& b) { return b.ValidCycles() + b.InvalidCycles(); }, [](const Out&) { return std::uint64_t{0}; });
  }
}

TEST(FieldStabilizationBridges, ConstructionRefusesBadConfigurationAndTopics) {
  BridgeEnv env;
  struct Case {
    const char* what;
    bool input;
    std::string yaml;
    std::string want;  // the text begins with it
  };
  const Case cases[] = {
      {"zero interval", true, Yaml("fs_in", "0 ms", "0 us"),
       "FSInput: update_interval '0 ms' gives a period of 0 ms; it must be 1 ms or more"},
      {"negative interval", true, Yaml("fs_in", "-5 ms", "0 us"),
       "FSInput: update_interval '-5 ms' gives a period of -5 ms; it must be 1 ms or more"},
      {"zero interval (output)", false, Yaml("fs_out", "0 ns", "0 us"),
       "FSOutput: update_interval '0 ns' gives a period of 0 ms; it must be 1 ms or more"},
      {"interval in seconds", true, Yaml("fs_in", "1 s", "0 us"), "GetTimeDurationParam(): unsupported duration unit: s"},
      {"no offset", false, "  busy: false\n  shm_topic: fs_out\n  update_interval: 1 ms\n",
       "Member update_offset not defined"},
      {"no topic", true, "  busy: false\n  update_interval: 1 ms\n  update_offset: 0 us\n", "Member shm_topic not defined"},
      {"input topic of another size", true, Yaml("hesp_in", "1 ms", "0 us"),
       "FSInput: shm_topic 'hesp_in' carries 640-byte records, the field-stabilization input record has 160 bytes"},
      {"output topic of another size", false, Yaml("fs_in", "1 ms", "0 us"),
       "FSOutput: shm_topic 'fs_in' carries 160-byte records, the field-stabilization output record has 152 bytes"},
      {"topic that is a queue", true, Yaml("fs_in_telem", "1 ms", "0 us"),
       "Shared-memory topic 'fs_in_telem' is a message queue, not a single-slot segment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string text = vorn::testing::ThrownText<std::exception>([&] {
      if (c.input) {
        FieldStabilizationInput bridge(Node(c.yaml));
      } else {
        FieldStabilizationOutput bridge(Node(c.yaml));
      }
    });
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << text;
  }
  // An interval that is not a whole number of milliseconds is rounded up; the write time-out is not.
  const auto c = FieldStabilizationInput::Configure(Node(Yaml("fs_in", "1500 us", "250 us")));
  EXPECT_EQ(c.update_interval, 2ms);
  EXPECT_EQ(c.timeout, 1500us);
  EXPECT_EQ(c.update_offset, 250us);
}

namespace {

// A simulated-centroid source that is enabled and answers as told.
class FakeSimulator : public vorn::zarn::simulation::CentroidSimulator {
 public:
  explicit FakeSimulator(bool answer) : m_answer(answer) {}
  bool GetSimCentroids(CentroidError& gp1, CentroidError& gp2, CentroidError& gp3, CentroidError& pds,
                       vorn::defs::WfsTopic&, vorn::defs::WfsTopic&, vorn::defs::WfsTopic&,
                       vorn::defs::WfsTopic&) override {
    if (!m_answer) return false;
    int i = 0;
    for (CentroidError* e : {&gp1, &gp2, &gp3, &pds}) e->slope = {1.0, -100.0 - i, 100.0 + i}, ++i;
    return true;
  }
  bool IsEnabled() override { return true; }

 private:
  bool m_answer;
};

struct SimulatorInstalled {
  explicit SimulatorInstalled(std::shared_ptr<simulation::CentroidSimulator> s) {
    SimSourceManager::GetInstance().simulator = std::move(s);
  }
  ~SimulatorInstalled() {
    SimSourceManager::GetInstance().simulator = std::make_shared<simulation::CentroidSimulator>();
  }
};

}  // namespace

TEST(FieldStabilizationInput, SimulatedCentroidsReplaceTheImagingCamerasWhileTheSimulatorIsEnabled) {
  struct Case {
    const char* what;
    std::shared_ptr<simulation::CentroidSimulator> simulator;
    int setupLevel;
    const char* setupLine;
    bool imagingFromSimulator;
  };
  const char* kEnabled = "FieldStabilizationInput: Centroid simulation is enabled.";
  const Case cases[] = {
      {"enabled, with data", std::make_shared<FakeSimulator>(true), vorn::common::kInfoLevel, kEnabled, true},
      {"enabled, no data", std::make_shared<FakeSimulator>(false), vorn::common::kInfoLevel, kEnabled, false},
      {"the stub", std::make_shared<simulation::CentroidSimulator>(), vorn::common::kWarnLevel,
       "FieldStabilizationInput: Centroid simulation is enabled, but no simulator is setup.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BridgeEnv env;
    LogCapture log;
    SimulatorInstalled installed(c.simulator);
    vorn::common::shmif::ShmIf registry;
    vorn::common::shmif::ShmReaderRT controller(registry, "fs_in");
    FeedAllSources();
    Running<FieldStabilizationInput> input(Yaml("fs_in", "2 ms", "0 us", "  centroid_sim_enabled: true\n"));
    EXPECT_TRUE(log.Contains(c.setupLevel, c.setupLine)) << log.Dump();
    FieldStablizationTopicIn record{};
    ASSERT_TRUE(WaitFor([&] { return controller.TimedReceive(&record, 0us) && record.sample_id >= 2; }, 5s));
    input.bridge.Stop();
    const bool simulating = c.simulator->IsEnabled();
    EXPECT_EQ(record.gp1_cent_err_x, c.imagingFromSimulator ? -100.0f : (simulating ? 0.0f : 1.0f));
    EXPECT_EQ(record.pds_cent_err_y, c.imagingFromSimulator ? 103.0f : (simulating ? 0.0f : 32.0f));
    // The wavefront sensors' fields stay as they are while simulating; they come from their
    // resamplers otherwise.
    EXPECT_EQ(record.gp1_wfs_tt_err_x, simulating ? 0.0f : 41.0f);
    const std::uint32_t cameraErrors = input.bridge.ErrorCount(FieldStabilizationInput::kWfsGp1);
    EXPECT_EQ(input.bridge.ErrorCount(FieldStabilizationInput::kImgGp1), cameraErrors);
    if (c.imagingFromSimulator) {
      EXPECT_EQ(cameraErrors, 0u);
    }
  }
}

// A cycle without an answer hands the previous values on when its wait for an answer ends, which is
// when the next instant is due. Were that wait a whole interval from the cycle's start, a cycle that
// began late would hand on late and make the next one begin late too: each cycle would begin later
// than the one before, until a whole interval was lost and instants were skipped. What the bridge
// hands on carries the cycle's instant and the id after the last one, so the skipped instants show
// in the stamps; between them the lateness at which a consumer sees the hand-ons must not keep
// growing. That is a trend (how often the lateness rises from one hand-on to the next), not a bound
// on it: a slow host or a late consumer thread adds to the lateness, but not cycle after cycle.
// The trend is taken within each run of hand-ons on consecutive instants, without the step into a
// run's last hand-on when instants were skipped after it: a cycle that ended more than an interval
// late made the bridge skip them, and on a loaded host such a cycle is late because the host held
// it, so that step rises however sound the bridge (counted, it made the lateness rise in 3 of 4
// steps on 2 cores beside busy work). Any other step starts and ends on cycles that ended in time.
// On 2 cores beside busy work most runs are of one or two hand-ons (the host holds the bridge's
// thread for whole time slices, 4 ms and more), and steps come slowly: the trend is judged on the
// steps seen within 30 s, at least 30 of them. Fewer are left out (a NOTE line) only when the host
// held the bridge that long: for each run that ended in a skip, an interval of the time the output's
// threads waited to run, or of the stall witness's lateness.
// And no instant is skipped but for the time the host held the bridge: the bridge's own count of
// skipped instants, over a run of 2.5 s at least (longer than the 2 s between a stall that came now
// and then and the next), is judged window by window against the host's account (see below).
TEST(FieldStabilizationOutput, WithoutControllerTheCyclesDoNotFallBehindTheirInstants) {
  const vorn::testing::StallWitness witness;
  BridgeEnv env;
  constexpr auto kInterval = 4ms;
  constexpr std::size_t kSteps = 100;
  constexpr std::size_t kLeastSteps = 30;
  constexpr auto kRunAtLeast = 2500ms;
  HandOnWatcher ms(Sync<MSOutputDataSync>(false));
  const auto threadsBefore = ChainWaits::ThreadsOfThisProcess();
  ChainWaits chainWaits({});
  const auto from = std::chrono::steady_clock::now();
  const std::int64_t startTai = NowNs();
  const std::uint64_t stepsBefore = Hirlo::StepCount();
  Running<FieldStabilizationOutput> output(Yaml("fs_out", "4 ms", "0 us"));
  chainWaits.AddMadeSince(threadsBefore);
  // The output's threads (the threads made since, whatever their names: a unit names its own), and how
  // long they had waited to run when they started.
  std::map<pid_t, std::chrono::nanoseconds> outputThreads;
  for (const pid_t id : ChainWaits::ThreadsOfThisProcess()) {
    if (threadsBefore.count(id) != 0) continue;
    if (const auto waited = vorn::testing::ThreadWaitedToRun(id)) outputThreads[id] = *waited;
  }

  // Steps from one hand-on seen to the next one seen within a run of consecutive instants (no
  // instant skipped between them), but the last step of a run that instants were skipped after, and
  // how many of them the lateness rose in.
  struct Trend {
    std::size_t steps = 0;
    std::size_t rises = 0;
    std::size_t runs = 0;  // runs that instants were skipped after
  };
  const auto trend = [&](const std::vector<HandOn>& seen) {
    // Without a controller every cycle hands on the same command (id 0) just after its instant.
    const auto consecutive = [&](const HandOn& a, const HandOn& b) { return b.time - a.time == Ns(kInterval); };
    Trend t;
    for (std::size_t i = 1; i < seen.size(); ++i) {
      const auto& a = seen[i - 1];
      const auto& b = seen[i];
      if (!consecutive(a, b)) {
        ++t.runs;
        continue;
      }
      // The last hand-on seen may still be followed by a skip.
      if (i + 1 == seen.size() || !consecutive(b, seen[i + 1])) continue;
      ++t.steps;
      if (b.seen - b.time > a.seen - a.time) ++t.rises;
    }
    return t;
  };
  WaitFor([&] { return trend(ms.Seen()).steps >= kSteps && std::chrono::steady_clock::now() - from >= kRunAtLeast; },
          30s);
  std::chrono::nanoseconds waitedToRun{0};  // the longest of the output's threads
  for (const auto& [id, before] : outputThreads) {
    if (const auto waited = vorn::testing::ThreadWaitedToRun(id)) waitedToRun = std::max(waitedToRun, *waited - before);
  }
  const auto to = std::chrono::steady_clock::now();
  output.bridge.Stop();
  const std::int64_t stopTai = NowNs();

  // The stamps: every hand-on 1 ns after a cycle instant, each later than the one before, and the
  // instants from the first hand-on seen to the last all run or counted as skipped.
  const auto seen = ms.Seen();
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(fmt::format("hand-on {}: id {}", i, seen[i].id));
    EXPECT_EQ((seen[i].time - 1) % Ns(kInterval), 0) << "not 1 ns after a cycle instant";
    if (i > 0) {
      ASSERT_GT(seen[i].time, seen[i - 1].time) << "two cycles on one instant";
    }
  }
  ASSERT_FALSE(seen.empty());
  const std::uint64_t cycles = output.bridge.ValidCycles() + output.bridge.InvalidCycles();
  const auto instants = static_cast<std::uint64_t>((seen.back().time - seen.front().time) / Ns(kInterval));
  // A step of the host's clock (a time daemon, a virtual machine's agent) is no skip: the grid starts
  // afresh from the new time and leaves out the cycle of the old scale; a step ahead also stretches
  // the span by its size.
  std::uint64_t byHostSteps = 0;
  for (const hirlo::TimeStep& step : Hirlo::StepsAfter(stepsBefore)) {
    const std::int64_t size = std::chrono::abs(step.Size()).count();
    byHostSteps += static_cast<std::uint64_t>((size + Ns(kInterval) - 1) / Ns(kInterval)) + 1;
  }
  EXPECT_LE(instants, cycles - 1 + output.bridge.SkippedCycles() + byHostSteps)
      << "instants passed over without being counted as skipped (" << Hirlo::StepCount() - stepsBefore
      << " steps of the host's clock)";

  // The instants skipped: each lies in a window without a hand-on seen (before the first one seen,
  // between two seen more than an interval apart, after the last one; the watcher may also miss a
  // hand-on that was made), which the host's account may excuse (ExcuseSkips).
  std::vector<bridgetest::SkipWindow> windows{
      {startTai, seen.front().time, (seen.front().time - startTai) / Ns(kInterval)},
      {seen.back().time, stopTai, (stopTai - seen.back().time) / Ns(kInterval)}};
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const std::int64_t gap = (seen[i].time - seen[i - 1].time) / Ns(kInterval) - 1;
    if (gap > 0) windows.push_back({seen[i - 1].time, seen[i].time, gap});
  }
  const auto [excused, windowTexts] = bridgetest::ExcuseSkips(windows, kInterval, startTai, witness, chainWaits);
  const std::string skips = fmt::format("the bridge skipped {} instants (at most {} after one stall) where the host's "
                                        "account excuses {}: {}",
                                        output.bridge.SkippedCycles(), output.bridge.LongestSkip(), excused,
                                        fmt::join(windowTexts, "; "));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // At -O0 with every access checked, a cycle's work beside the suite's other processes often takes
  // longer than the interval: the skips are judged in the optimised build (scripts/test runs this
  // case there), here only said.
  if (static_cast<std::int64_t>(output.bridge.SkippedCycles()) > excused) {
    vorn::testing::NoteHostStalled("skips_unexcused", "left out: the skipped instants in the sanitizers' build (" +
                                                          skips.substr(0, 300) + ")");
  }
#else
  EXPECT_LE(static_cast<std::int64_t>(output.bridge.SkippedCycles()), excused) << skips;
#endif
  // Without a trend the lateness rises in about half the steps; a bridge falling behind its instants
  // makes it rise in nearly all of them.
  const Trend t = trend(seen);
  if (t.steps < kLeastSteps) {
    const auto held = kInterval * t.runs;
    const auto judgement = witness.Judge({from, to, held, std::chrono::nanoseconds(0)});
    const bool hostHeld = judgement.hostStalled || waitedToRun >= held;
    const std::string text = fmt::format(
        "{} hand-ons seen in {} ms, {} steps within runs of consecutive instants, {} runs ended in a skip "
        "({}; the output's threads waited {} ms to run)",
        seen.size(), std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count(), t.steps, t.runs,
        judgement.text, std::chrono::duration_cast<std::chrono::milliseconds>(waitedToRun).count());
    ASSERT_TRUE(hostHeld) << "fewer than " << kLeastSteps << " steps to judge the trend on: " << text;
    vorn::testing::NoteHostStalled(
        "cycles_behind_instants",
        fmt::format("left out: whether the lateness of the hand-ons grows from cycle to cycle: {}: the host held "
                    "the bridge",
                    text));
    return;
  }
  EXPECT_LT(t.rises, t.steps * 3 / 4) << "the lateness rose in " << t.rises << " of " << t.steps
                                      << " steps from one cycle to the next (" << t.runs
                                      << " runs of consecutive instants ended in a skip)";
}

TEST(FieldStabilizationOutput, AfterAStartInAnotherCycleAndAfterAStallEachAnswerGoesOnInTheCycleOfItsRecord) {
  const vorn::testing::StallWitness witness;
  BridgeEnv env;
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::TEL_DRIVEN);
  constexpr auto kInterval = 20ms;
  const MemoryFolder logs;
  Peer peer(env.Prefix(), logs.Path(), "fs", "fs");
  ASSERT_TRUE(peer.WaitReady()) << "the controller process did not attach within 5 s";
  bridgetest::QuilpListener m5;  // M5, behind the M5 output as the library runs it
  const auto m5OutputsBefore = vorn::testing::ThreadIds("M5Output");
  Running<M5Output> m5Output("  busy: false\n  send_interval: 1 ms\n  send_offset: 500 us\n  ip_dest: 127.0.0.1\n"
                             "  udp_dest: " + std::to_string(m5.socket.LocalPort()) + "\n");
  const pid_t m5OutputThread = vorn::testing::NewThreadId(m5OutputsBefore, vorn::testing::ThreadIds("M5Output"));
  ASSERT_GT(m5OutputThread, 0) << "the M5 output's thread was not found by its name";
  // The threads of this process that the chain runs on: the watcher's, the bridges' (the threads made
  // from here on, whatever their names: a unit names its own).
  ChainWaits chainWaits({peer.Pid()});
  auto threadsBefore = ChainWaits::ThreadsOfThisProcess();
  // The AO tasks' trigger, woken by the hand-on that wakes the M5 output, just after it. It reads the
  // chain's waits at each hand-on it takes, so that a late hand-on's span (from its record's instant)
  // has a reading at its end and one near its start (at the hand-on before) even when the 5 ms
  // sampler itself waits for a CPU (seen on two loaded cores in the sanitizers' build: spans in which
  // the witness was late by 54 to 79 ms without a sample, "a thread of the chain waited 0 ms").
  HandOnWatcher ao(Sync<AoTasksFsDataSync>(false), m5OutputThread, [&] { chainWaits.Sample(); });
  const auto addNewThreads = [&] {
    const auto now = ChainWaits::ThreadsOfThisProcess();
    std::set<pid_t> added;
    std::set_difference(now.begin(), now.end(), threadsBefore.begin(), threadsBefore.end(),
                        std::inserter(added, added.end()));
    chainWaits.Add(added);
    threadsBefore = now;
  };
  addNewThreads();

  // The output bridge is attached from the start but begins its cycles after the input bridge's
  // first instant: the controller's first answer is waiting for it, an instant old.
  FieldStabilizationOutput output(Node(Yaml("fs_out", "20 ms", "0 us")));
  Running<FieldStabilizationInput> input(Yaml("fs_in", "20 ms", "0 us"));
  addNewThreads();
  ASSERT_TRUE(peer.WaitRecords<FieldStablizationTopicIn>(1)) << "the controller read no record in 5 s";
  auto started = output.Start();
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  addNewThreads();
  ASSERT_TRUE(ao.WaitSeen(10)) << "the AO tasks were woken " << ao.Seen().size() << " times in 5 s";

  // A stall of the output bridge in the middle of a cycle (the test holds the pointing slot's lock),
  // while the controller answers the next record and has the one after answered and waiting to be
  // written, and the input bridge has placed the record after that.
  std::int64_t stallEnd = 0;
  {
    std::unique_lock lock(Sync<PfsOutputDataSync>(false)->GetAttribute().GetMutex());
    const auto read = peer.Records<FieldStablizationTopicIn>().size();
    const auto written = input.bridge.RecordsWritten();
    ASSERT_TRUE(peer.WaitRecords<FieldStablizationTopicIn>(read + 2));
    ASSERT_TRUE(WaitFor([&] { return input.bridge.RecordsWritten() >= written + 3; }, 5s));
    stallEnd = NowNs();
  }
  const std::size_t beforeStall = ao.Seen().size();
  ASSERT_TRUE(ao.WaitSeen(beforeStall + 10)) << "the AO tasks were woken " << ao.Seen().size() - beforeStall
                                             << " times in 5 s after the stall";
  output.Stop();
  input.bridge.Stop();
  m5Output.bridge.Stop();

  // Each hand-on to the AO tasks carries the answer to the record of its own cycle: it came before
  // the next instant after that record's. Only the cycle that the stall held up hands on late (and
  // the host may hold up one or two more). More than that are the bridge's fault, unless the host
  // held those up: a late hand-on whose lateness past the interval the stall witness covers, or as
  // long as the threads of the chain (the bridges' threads, the controller's, the watcher's) waited
  // to run, one after another (ChainWaits::InTurn: the input bridge held, then the controller, then
  // the output bridge; seen on two loaded cores: 73 ms past the interval, the longest wait of one
  // thread 52 ms), within the span from its record's instant to its hand-on, is then left out (said
  // in a NOTE line). A cycle whose answer did not come in time at all hands on the last answer again,
  // its id and values (the hand-on after one of the same id), and the bridge counts it invalid: that
  // is no answer gone on in a later cycle, but a cycle that held an earlier one; a loaded host may
  // cause a few, but an answer put into the wrong cycle would show in most hand-ons.
  std::vector<std::string> stalled;  // late hand-ons that the host held up
  std::map<std::uint32_t, std::int64_t> instantOf;
  std::map<std::uint32_t, std::int64_t> readAt;  // when the controller read each record
  {
    const auto records = peer.Records<FieldStablizationTopicIn>();
    const auto times = peer.ReadTimes();
    for (std::size_t i = 0; i < records.size(); ++i) {
      instantOf[records[i].sample_id] = records[i].timestamp;
      if (i < times.size()) readAt[records[i].sample_id] = times[i];
    }
  }
  const auto seen = ao.Seen();
  std::vector<std::string> late;
  std::vector<std::string> held;
  bool stalledCycle = true;
  std::optional<std::uint32_t> previousId;
  for (const HandOn& h : seen) {
    if (std::exchange(previousId, h.id) == h.id) {
      held.push_back(fmt::format("id {} again", h.id));
      continue;
    }
    // A held cycle's record may be one the controller never read (a loaded controller still
    // placing its previous answer): only the records it read are in its log.
    if (h.value.tip != FsAnswerValue(h.id, bridgetest::kM4Tip)) {
      const auto answered =
          AnsweredId(h.id, [&](std::uint32_t a) { return h.value.tip == FsAnswerValue(a, bridgetest::kM4Tip); });
      EXPECT_EQ(h.value.tip, FsAnswerValue(answered, bridgetest::kM4Tip))
          << "sample id " << h.id << " carries the answer to none of the ten records before it";
      held.push_back(fmt::format("id {} with the answer to id {}", h.id, answered));
      continue;
    }
    const auto instant = instantOf.find(h.id);
    ASSERT_NE(instant, instantOf.end()) << "the AO tasks got the answer to sample id " << h.id
                                        << ", a record the controller did not read";
    if (h.seen - instant->second < Ns(kInterval)) continue;
    if (h.seen >= stallEnd && std::exchange(stalledCycle, false)) continue;
    const std::int64_t after = h.seen - instant->second;
    const auto from = SteadyAt(instant->second);
    const auto to = SteadyAt(h.seen);
    const auto judged = witness.Judge({from, to, std::chrono::nanoseconds(after), kInterval});
    const auto waited = chainWaits.InTurn(from, to);
    const bool hostStalled = judged.hostStalled || waited >= std::chrono::nanoseconds(after) - kInterval;
    (hostStalled ? stalled : late)
        .push_back(fmt::format("id {} {} us after its record (the controller read it {} us after it, the hand-on's "
                               "time {} us after it; {}; the chain's threads waited {} ms to run in turn)",
                               h.id, after / 1000,
                               readAt.count(h.id) != 0 ? std::to_string((readAt[h.id] - instant->second) / 1000) : "?",
                               (h.time - instant->second) / 1000, judged.text, vorn::testing::Ms(waited)));
  }
  if (late.size() + stalled.size() > 2 && !stalled.empty()) {
    vorn::testing::NoteHostStalled("late_hand_ons",
                                   fmt::format("left out: whether {} hand-ons the host held up went on in the cycle of "
                                               "their record: {}",
                                               stalled.size(), fmt::join(stalled, "; ")));
  } else {
    late.insert(late.end(), stalled.begin(), stalled.end());
  }
  EXPECT_LE(late.size(), 2u) << late.size() << " of " << seen.size() << " answers went on in a later cycle than "
                             << "their record's (" << output.SupersededAnswers() << " superseded): "
                             << fmt::format("{}", fmt::join(late, "; "));
  if (!held.empty()) {
    EXPECT_GT(output.InvalidCycles(), 0u) << "held values without an invalid cycle: " << fmt::format("{}", fmt::join(held, ", "));
  }
  EXPECT_LE(held.size(), seen.size() / 4) << held.size() << " of " << seen.size() << " cycles held an earlier answer: "
                                          << fmt::format("{}", fmt::join(held, ", "));

  // M5 got each command once, none before the one before it.
  std::vector<std::pair<std::uint32_t, std::int64_t>> commands;
  vorn::defs::M5Command command{};
  for (;;) {
    auto [error, packet] = m5.receiver.ReceiveSample(std::as_writable_bytes(std::span(&command, 1)), 200ms);
    if (error) break;
    commands.emplace_back(packet->SampleId(), packet->Timestamp().ToTimePoint().time_since_epoch().count());
  }
  // A command that reaches the M5 output more than its send_time_bound after its time is refused as
  // past (a WARN line), rightly. The M5 output is woken by the same hand-on as the AO tasks' watcher,
  // just before it. A hand-on whose command M5 did not get may have been refused by the host's doing:
  //  - the watcher saw it later than the bound after its time, while the host held the chain (the
  //    witness late, or a thread of the chain waiting to run, by as much as it went past the bound);
  //  - the watcher saw it in time, and the M5 output's thread, woken by the same write, waited to run
  //    for at least the bound before it took the command. It took it after the watcher saw it (in
  //    time: the command was refused) and before the next hand-on was written (else it would have
  //    taken that one in its place), so the kernel's account of that thread's waits, read at each
  //    hand-on the watcher took, covers it: its waits between this hand-on and the next (none written
  //    between them unseen), less what it
  //    may have waited for the next one from its time to the watcher's reading (seen on two loaded
  //    cores: 14 refused, the watcher in time for all but 2; a sampler of its own, every 5 ms, got 0 to
  //    2 samples into such a cycle there). A next hand-on 1 ns past an instant (a time its cycle gave
  //    it, possibly after its write) leaves that unknown: no excuse.
  // So many refusals at most are left out of the count of commands (a NOTE line); any other refusal
  // counts as a command lost.
  const std::chrono::nanoseconds m5Bound = m5Output.bridge.GetSendTimeBound();
  std::set<std::uint32_t> sentIds;
  for (const auto& c : commands) sentIds.insert(c.first);
  std::vector<std::string> heldPastBound;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const HandOn& h = seen[i];
    // A command M5 got, or the last command again (no news for the M5 output), excuses nothing.
    if (sentIds.count(h.id) != 0 || (i > 0 && seen[i - 1].id == h.id)) continue;
    const std::chrono::nanoseconds lateness(h.seen - h.time);
    if (lateness > m5Bound) {
      const auto from = SteadyAt(h.time);
      const auto to = SteadyAt(h.seen);
      const auto judged = witness.Judge({from, to, lateness, m5Bound});
      const auto waited = chainWaits.Within(from, to);
      if (!judged.hostStalled && waited < lateness - m5Bound) continue;
      heldPastBound.push_back(fmt::format("id {} seen {} us after its time ({}; a thread of the chain waited {} ms to run)",
                                          h.id, lateness.count() / 1000, judged.text, vorn::testing::Ms(waited)));
      continue;
    }
    if (i + 1 == seen.size()) continue;
    const HandOn& next = seen[i + 1];
    // The account read in time too: the M5 output, refusing it, took it later than that reading.
    if (h.followedWaited < 0 || next.followedWaited < 0 || h.followedAt - h.time > Ns(m5Bound)) continue;
    if (next.missed != h.missed || next.time > next.followedAt) continue;
    if (next.time != h.time && next.time % Ns(kInterval) == 1) continue;
    const std::chrono::nanoseconds m5OutputHeld(next.followedWaited - h.followedWaited -
                                                (next.followedAt - next.time));
    if (m5OutputHeld < m5Bound) continue;
    heldPastBound.push_back(fmt::format("id {} seen {} us after its time; the M5 output's thread then waited {} ms to "
                                        "run before the next hand-on",
                                        h.id, lateness.count() / 1000, vorn::testing::Ms(m5OutputHeld)));
  }
  const std::size_t refused = m5Output.bridge.RefusedSendTimes();
  const std::size_t excused = std::min(refused, heldPastBound.size());
  if (excused != 0 && commands.size() < seen.size() / 2) {
    vorn::testing::NoteHostStalled(
        "m5_refusals", fmt::format("left out: {} of the {} commands the M5 output refused as past, {} hand-ons the "
                                   "host held past the M5 output's send_time_bound: {}",
                                   excused, refused, heldPastBound.size(), fmt::join(heldPastBound, "; ")));
  }
  EXPECT_GE(commands.size() + excused, seen.size() / 2)
      << "M5 commands (the M5 output refused " << refused << ", " << heldPastBound.size()
      << " hand-ons the host held past its send_time_bound; superseded " << m5Output.bridge.Superseded()
      << ", dropped " << m5Output.bridge.Dropped() << ")";
  EXPECT_EQ(m5.receiver.IgnoredFrames(), 0u) << "M5 commands with the sample id and instant of an earlier one";
  for (std::size_t i = 1; i < commands.size(); ++i) {
    EXPECT_GE(commands[i].second, commands[i - 1].second) << "M5 command " << i << " (sample id " << commands[i].first
                                                          << ") has an instant before the one before";
    EXPECT_NE(commands[i], commands[i - 1]) << "M5 command " << i;
  }
}

// Two controllers attached at once, both answering every record with its id: the second answer to
// each record, and any answer that comes after a newer one was handed on, is refused and counted,
// told once at WARN; the ids the M5 slot gets never go back.
TEST(FieldStabilizationOutput, TwoControllersAnsweringAtOnceNeverMakeTheIdsGoBack) {
  BridgeEnv env;
  LogCapture log;
  Peer first(env, "fs", "first");
  Peer second(env, "fs", "second");
  ASSERT_TRUE(first.WaitReady()) << "the first controller did not attach in 5 s";
  ASSERT_TRUE(second.WaitReady()) << "the second controller did not attach in 5 s";
  HandOnWatcher m5(Sync<M5OutputDataSync>(false));
  Running<FieldStabilizationInput> input(Yaml("fs_in", "2 ms", "0 us"));
  Running<FieldStabilizationOutput> output(Yaml("fs_out", "2 ms", "0 us"));
  ASSERT_TRUE(WaitFor([&] { return output.bridge.OldIdAnswers() >= 100 && m5.Seen().size() >= 500; }, 10s))
      << "after 10 s: " << output.bridge.OldIdAnswers() << " answers refused as old, " << m5.Seen().size()
      << " hand-ons seen";
  input.bridge.Stop();
  output.bridge.Stop();

  const auto seen = m5.Seen();
  std::vector<std::string> back;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    if (seen[i].id < seen[i - 1].id) back.push_back(fmt::format("id {} after id {}", seen[i].id, seen[i - 1].id));
  }
  EXPECT_TRUE(back.empty()) << "the M5 ids went back " << back.size() << " times in " << seen.size()
                            << " hand-ons: " << fmt::format("{}", fmt::join(back, "; "));
  for (const HandOn& h : seen) {
    if (h.id != 0) {
      EXPECT_EQ(h.value.tip, FsAnswerValue(h.id, bridgetest::kM5Tip)) << "id " << h.id;
    }
  }
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "refused: sample id "), 1u)
      << "the old answers told once, within a minute\n" << log.Dump();
}

TEST(FieldStabilizationOutput, AnAnswerLeftWaitingIsSupersededByTheAnswerOfTheCycleAndStillCopiedToTheTelemetry) {
  BridgeEnv env;
  LogCapture log;
  bridgetest::QueueReader<FieldStabilizationTopicOutMetric> copies("fs_out_telem");
  FieldStabilizationOutput output(Node(Yaml("fs_out", "100 ms", "0 us")));
  HandOnWatcher ms(Sync<MSOutputDataSync>(false));
  vorn::common::shmif::ShmIf registry;
  vorn::common::shmif::ShmWriterRT controller(registry, "fs_out");
  using Written = vorn::common::shmif::ShmWriterRT::WriteResult;

  // An answer to a record of this start of the units made before the bridge's first instant waits
  // when the bridge's first cycle begins (one of the run before would be dropped).
  const auto old = Answer(500, NowNs(), NowNs());
  ASSERT_EQ(controller.TimedWrite(&old, 0us), Written::kWritten);
  auto started = output.Start();
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  // The answer to a record of the cycle or later comes once the old one is taken.
  const auto fresh = Answer(501, NowNs() + Ns(1h), NowNs());
  ASSERT_EQ(controller.TimedWrite(&fresh, 2s), Written::kWritten) << "the bridge did not take the waiting answer";
  ASSERT_TRUE(ms.WaitSeen(1)) << "nothing was handed on in 5 s";
  output.Stop();

  const HandOn first = ms.Seen().front();
  EXPECT_EQ(first.id, 501u) << "the answer left waiting went on before the one of the cycle";
  EXPECT_EQ(first.value, (FloatVectorTT{FsAnswerValue(501, bridgetest::kMsAlt), FsAnswerValue(501, bridgetest::kMsAz)}));
  EXPECT_EQ(output.SupersededAnswers(), 1u);
  EXPECT_EQ(output.ValidCycles(), 1u);
  EXPECT_TRUE(log.Contains(vorn::common::kInfoLevel, "1 older answer(s) superseded by answer 501 (for the record of "))
      << log.Dump();
  // The superseded answer still counts in the telemetry: it is the first answer taken.
  std::vector<std::uint32_t> ids;
  for (const auto& m : copies.Drain()) ids.push_back(m.record.sample_id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{500}));
}

// A start of the units that finds the controller's last answer of the run before in the segment
// (a zarn killed while its segments stay, a Disable and Enable): that answer (id 50000, to a record
// made 5 s before) is dropped and counted, told once at INFO, and the controller's fresh answers,
// numbered from 1, go on from the first, with nothing refused as old nor taken for a second
// controller's; so too when the clock steps a second back after the start (this process's clock,
// hirlo/testing.hpp), which puts the fresh records before the start's own reading on the TAI clock.
// Before, the leftover went on in the first cycle, and the fresh answers were refused as old for 100
// cycles (990 after the step).
TEST(FieldStabilizationOutput, AnAnswerLeftFromTheRunBeforeIsDroppedAndTheFreshAnswersGoOnFromTheFirst) {
  for (const bool stepBack : {false, true}) {
    SCOPED_TRACE(stepBack ? "the clock a second back after the start" : "no step of the clock");
    struct StepsTakenBack {
      ~StepsTakenBack() {
        hirlo::testing::ResetClockSteps();
        Hirlo::now();
      }
    } stepsTakenBack;
    BridgeEnv env;
    LogCapture log;
    FieldStabilizationOutput output(Node(Yaml("fs_out", "10 ms", "0 us")));
    HandOnWatcher ms(Sync<MSOutputDataSync>(false));
    vorn::common::shmif::ShmIf registry;
    vorn::common::shmif::ShmWriterRT controller(registry, "fs_out");
    using Written = vorn::common::shmif::ShmWriterRT::WriteResult;
    const auto leftover = Answer(50000, NowNs() - Ns(5s), NowNs() - Ns(5s) + Ns(300us));
    ASSERT_EQ(controller.TimedWrite(&leftover, 0us), Written::kWritten);
    auto started = output.Start();
    ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
    if (stepBack) hirlo::testing::StepClock(-1s);
    // The controller of this start: each answer to a record made now, written once the one before
    // went on (written sooner, it would supersede that one in its cycle).
    constexpr std::uint32_t kFresh = 5;
    for (std::uint32_t id = 1; id <= kFresh; ++id) {
      ASSERT_TRUE(id == 1 || WaitFor([&] { return !ms.Seen().empty() && ms.Seen().back().id == id - 1; }, 5s))
          << "answer " << id - 1 << " did not go on within 5 s (" << output.OldIdAnswers() << " refused as old, "
          << output.LeftoverAnswers() << " dropped as left from before)";
      const std::int64_t now = NowNs();
      const auto answer = Answer(id, now, now);
      ASSERT_EQ(controller.TimedWrite(&answer, 2s), Written::kWritten) << "the bridge did not take answer " << id - 1;
    }
    ASSERT_TRUE(WaitFor(
        [&] {
          const auto seen = ms.Seen();
          return !seen.empty() && seen.back().id == kFresh;
        },
        5s))
        << "answer " << kFresh << " did not go on within 5 s (" << output.OldIdAnswers() << " refused as old, "
        << output.LeftoverAnswers() << " dropped as left from before)";
    output.Stop();

    std::vector<std::uint32_t> ids;
    for (const HandOn& h : ms.Seen()) {
      if (ids.empty() || ids.back() != h.id) ids.push_back(h.id);  // a cycle without answer repeats its id
      if (h.id != 0) {
        EXPECT_EQ(h.value.tip, FsAnswerValue(h.id, bridgetest::kMsAlt)) << "id " << h.id;
      }
    }
    if (!ids.empty() && ids.front() == 0) ids.erase(ids.begin());  // cycles before the first answer
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 3, 4, 5})) << "the ids handed on";
    EXPECT_EQ(output.LeftoverAnswers(), 1u);
    EXPECT_EQ(output.OldIdAnswers(), 0u);
    EXPECT_EQ(output.IdsBegunAnew(), 0u);
    EXPECT_EQ(output.ValidCycles(), kFresh);
    EXPECT_EQ(log.Count(vorn::common::kInfoLevel, "FSOutput: answer sample_id = 50000 dropped: it answers a record made "),
              1u)
        << log.Dump();
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "a second controller"), 0u) << log.Dump();
    EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "answer ids begin anew"), 0u) << log.Dump();
  }
}

TEST(FieldStabilizationOutput, TheBridgeWaitsForTheAnswerAsleepOnTheSegmentBusyOrNot) {
  // Busy-waiting for its instants or not, the bridge waits for the answer asleep on the segment's
  // futex word, never spinning on it: over cycles without an answer it sleeps at least once per two
  // cycles (a bridge that spins for the answer until its next instant never sleeps). Sleeps are
  // counted as voluntary context switches, which a loaded host does not add.
  constexpr std::uint64_t kCycles = 10;
  for (const bool busy : {true, false}) {
    SCOPED_TRACE(busy ? "busy bridge" : "sleeping bridge");
    BridgeEnv env;
    const std::string yaml = std::string("  busy: ") + (busy ? "true" : "false") +
                             "\n  shm_topic: fs_out\n  update_interval: 20 ms\n  update_offset: 0 us\n";
    FieldStabilizationOutput output(Node(yaml));
    vorn::common::shmif::ShmIf registry;
    vorn::common::shmif::ShmWriterRT controller(registry, "fs_out");  // attached, silent
    const auto others = vorn::testing::ThreadIds(FieldStabilizationOutput::kThreadName);
    ASSERT_EQ(output.Start().wait_for(5s), std::future_status::ready);
    const pid_t bridge =
        vorn::testing::NewThreadId(others, vorn::testing::ThreadIds(FieldStabilizationOutput::kThreadName));
    ASSERT_GT(bridge, 0) << "the bridge's thread was not found";
    ASSERT_TRUE(WaitFor([&] { return output.InvalidCycles() >= 1; }, 5s));
    const std::uint64_t first = output.InvalidCycles();
    const long sleepsBefore = vorn::testing::ThreadSleeps(bridge);
    ASSERT_TRUE(WaitFor([&] { return output.InvalidCycles() >= first + kCycles; }, 10s));
    const long sleeps = vorn::testing::ThreadSleeps(bridge) - sleepsBefore;
    output.Stop();
    EXPECT_GE(sleeps, static_cast<long>(kCycles / 2))
        << "without an answer the bridge slept " << sleeps << " times in " << kCycles << " cycles";
  }
}

TEST(FieldStabilizationOutput, HandedOnIdsAndTimesNeverRepeatNorGoBackAndALateAnswerGoesOnAtOnce) {
  const vorn::testing::StallWitness witness;
  BridgeEnv env;
  constexpr std::int64_t kInterval = 50'000'000;  // ns
  vorn::common::shmif::ShmIf registry;
  // The threads that take an answer to where the test sees it: the watcher's and the bridge's.
  ChainWaits chainWaits({});
  const auto threadsBefore = ChainWaits::ThreadsOfThisProcess();
  HandOnWatcher ms(Sync<MSOutputDataSync>(false));
  Running<FieldStabilizationOutput> output(Yaml("fs_out", "50 ms", "0 us"));
  chainWaits.AddMadeSince(threadsBefore);
  vorn::common::shmif::ShmWriterRT controller(registry, "fs_out");
  // The test plays the controller: it writes one answer at 10 ms into the cycle in which the one
  // before went on, or into the cycle after the one before went on.
  const auto cycleInstant = [&] { return NowNs() / kInterval * kInterval; };
  std::vector<std::int64_t> writtenAt;
  const auto write = [&](const FieldStablizationTopicOut& answer, std::int64_t at) {
    ASSERT_TRUE(WaitFor([&] { return NowNs() >= at; }, 1s));
    writtenAt.push_back(NowNs());
    ASSERT_EQ(controller.TimedWrite(&answer, 1s), vorn::common::shmif::ShmWriterRT::WriteResult::kWritten);
  };
  const auto handOnOf = [&](std::uint32_t id) {
    std::optional<HandOn> found;
    WaitFor([&] {
      for (const HandOn& h : ms.Seen()) {
        if (h.id == id && h.value.tip == FsAnswerValue(id, bridgetest::kMsAlt)) {
          found = h;  // the first: cycles without answer after it repeat it
          break;
        }
      }
      return found.has_value();
    }, 5s);
    return found;
  };
  ASSERT_TRUE(ms.WaitSeen(1)) << "no first cycle in 5 s";

  // Answer 7, stamped just before the instant after next (as a cycle that took its answer late would
  // hand it on): the next cycle, without answer, falls in answer 7's cell, where the units hold
  // answer 7 already (they would otherwise round both to one instant): they get nothing new. The
  // cycle after it hands answer 7 on again, in the next cell of the grid.
  const std::int64_t cycle7 = cycleInstant();
  write(Answer(7, cycle7, cycle7 + 2 * kInterval - 100'000), cycle7 + 10'000'000);
  const auto seven = handOnOf(7);
  ASSERT_TRUE(seven) << "answer 7 did not go on";
  // Answer 8 comes late, stamped before the instant of the cycle that went on without it, and with
  // no answer waiting before it: it goes on at once, with its own id, in the cell after that cycle's.
  ASSERT_TRUE(WaitFor([&] { return ms.Seen().back().time > seven->time; }, 5s))
      << "no cycle without answer after answer 7";
  const HandOn without = ms.Seen().back();
  const std::int64_t cycle8 = cycleInstant();
  write(Answer(8, cycle8 - kInterval, cycle8 - 2 * kInterval), cycle8 + 10'000'000);
  const auto eight = handOnOf(8);
  ASSERT_TRUE(eight) << "answer 8 did not go on";
  // Held back, it would go on in the cycle of the next instant after its write: seen at that instant
  // or later. (The watcher's own delay counts against the rest of the cycle, not a fixed bound.)
  const auto nextInstant = [&](std::int64_t t) { return (t / kInterval + 1) * kInterval; };
  // Seen at that instant or later is the bridge's fault unless the host held the bridge or the
  // watcher as long, over the time from the write to the hand-on seen: the stall witness late by as
  // much, or one of those threads kept that long from running (a busy thread waits behind other
  // work while the witness, a light sleeper, gets a CPU at once).
  const auto wentOnAtOnce = [&](const HandOn& h, std::int64_t written, std::uint32_t id) {
    const std::int64_t next = nextInstant(written);
    if (h.seen < next) return;
    const auto from = SteadyAt(written);
    const auto to = SteadyAt(h.seen);
    const auto overrun = std::chrono::nanoseconds(h.seen - next);
    const auto waited = chainWaits.Within(from, to);
    const auto judgement = witness.Judge({from, to, std::chrono::nanoseconds(h.seen - written),
                                          std::chrono::nanoseconds(next - written)});
    const std::string text = fmt::format(
        "answer {} seen {} us after its write, the next instant {} us after it ({}; the bridge's or the watcher's "
        "thread waited {} ms to run)",
        id, (h.seen - written) / 1000, (next - written) / 1000, judgement.text, vorn::testing::Ms(waited));
    if (judgement.hostStalled || waited >= overrun) {
      vorn::testing::NoteHostStalled("late_answer_at_once",
                                     fmt::format("left out: whether a late answer goes on at once: {}: the host held it", text));
      return;
    }
    ADD_FAILURE() << "a late answer with none waiting before it was held back: " << text;
  };
  wentOnAtOnce(*eight, writtenAt.back(), 8);
  // Answer 10 (9 never comes), stamped a second ago, in the next cycle: it goes on just after the
  // instant of that cycle.
  const std::int64_t cycle10 = cycleInstant() + kInterval;
  write(Answer(10, cycle10 - kInterval, cycle10 - 1'000'000'000), cycle10 + 10'000'000);
  const auto ten = handOnOf(10);
  ASSERT_TRUE(ten) << "answer 10 did not go on";
  output.bridge.Stop();

  EXPECT_EQ(seven->time, cycle7 + 2 * kInterval - 100'000) << "answer 7 went on with another time than its own";
  EXPECT_EQ(without.value, seven->value) << "a cycle without answer hands the previous values on";
  EXPECT_EQ(without.id, 7u) << "a cycle without answer hands the previous command on under its id";
  EXPECT_EQ(without.time, cycle7 + 2 * kInterval + 1) << "a cycle without answer went on in answer 7's cell";
  EXPECT_GE(output.bridge.RepeatsHeld(), 1u) << "the cycle without answer in answer 7's cell went to the units";
  EXPECT_GE(eight->time, without.time + kInterval) << "answer 8 went on in the cell of a cycle before it";
  // Just after its cycle's instant, or one interval later where a hand-on moved to the next cell
  // left the cycles after it one cell behind.
  EXPECT_TRUE(ten->time == cycle10 + 1 || ten->time == cycle10 + kInterval + 1)
      << "answer 10 went on " << ten->time - cycle10 << " ns after its cycle's instant";
  wentOnAtOnce(*ten, writtenAt.back(), 10);
  // And in all: every hand-on after the one before, never the same id and time twice.
  const auto seen = ms.Seen();
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_GT(seen[i].time, seen[i - 1].time) << "hand-on " << i << " (sample id " << seen[i].id << ")";
  }
}

// A controller answer stamped 20 s ahead, or holding inf or NaN, is refused by the output bridge:
// it reaches none of the units (the M5, main-structure and pointing outputs would otherwise wait for
// its instant, or send NaN, and the bridge would hand every later answer on at that time), it is
// counted and logged at the 1st refusal, and the next sound answer reaches M5, the main structure
// and the PFS as usual.
TEST(FieldStabilizationOutput, AnAnswerStampedFarAheadOrHoldingNaNIsRefusedAndTheNextReachesTheTelescope) {
  BridgeEnv env;
  MirrorPeers peers;
  // The test writes its answers between the bridge's cycles, so an answer may wait up to an
  // interval before the bridge reads it and hands its time stamp on: the outputs' bounds are wide
  // enough for that, and for a loaded host.
  const std::string bound = "  send_time_bound: 1000 ms\n";
  Running<M5Output> m5("  busy: false\n  send_interval: 1 ms\n  send_offset: 500 us\n" + bound + peers.Keys(0));
  Running<MSOutput> ms("  busy: false\n  send_interval: 1 ms\n  send_offset: 500 us\n" + bound + peers.Keys(1));
  Running<PfsOutput> pfs("  busy: false\n" + bound + peers.Keys(2));
  LogCapture log;
  Running<FieldStabilizationOutput> output(Yaml("fs_out", "10 ms", "0 us"));
  vorn::common::shmif::ShmIf registry;
  vorn::common::shmif::ShmWriterRT controller(registry, "fs_out");
  const auto write = [&](const FieldStablizationTopicOut& answer) {
    ASSERT_EQ(controller.TimedWrite(&answer, 2s), vorn::common::shmif::ShmWriterRT::WriteResult::kWritten)
        << "the bridge did not take the answer before it within 2 s";
  };
  const auto nan = std::numeric_limits<float>::quiet_NaN();
  const auto inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::function<void(FieldStablizationTopicOut&)> spoil;
  };
  const Case cases[] = {
      {"stamped 20 s ahead", [](FieldStablizationTopicOut& a) { a.timestamp = NowNs() + Ns(20s); }},
      {"stamped with the largest time", [](FieldStablizationTopicOut& a) { a.timestamp = INT64_MAX; }},
      {"NaN M5 tip", [&](FieldStablizationTopicOut& a) { a.m5_tt_cmd_tip = nan; }},
      {"inf guide-probe command", [&](FieldStablizationTopicOut& a) { a.gp2_cmd_dec = -inf; }},
      {"NaN main-structure command", [&](FieldStablizationTopicOut& a) { a.ms_tt_cmd_az = nan; }},
      {"NaN in a spare channel, which the telemetry would copy", [&](FieldStablizationTopicOut& a) {
         a.spare_channel_4 = nan;
       }},
  };
  // The command each peer gets from the answer to id, as its output sends it.
  const auto command = [&](int peer, std::uint32_t id) -> std::vector<double> {
    const auto value = [&](int field) { return FsAnswerValue(id, field); };
    if (peer == MirrorPeers::kM5) {
      const FloatVectorTT m5Frame = m5.bridge.ApplySky2m5({value(bridgetest::kM5Tip), value(bridgetest::kM5Tilt)});
      return {m5Frame.tip, m5Frame.tilt};
    }
    if (peer == MirrorPeers::kMs) return {value(bridgetest::kMsAlt), value(bridgetest::kMsAz)};
    std::vector<double> gp;
    for (int i = 0; i < 6; ++i) gp.push_back(value(bridgetest::kGp1CmdRa + i));
    return gp;
  };
  std::uint32_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids far apart, so that no cycle without answer hands on one of them.
    const std::uint32_t bad = 900'000 + 1'000 * refused;
    const std::uint32_t good = bad + 500;
    const std::int64_t now = NowNs();
    FieldStablizationTopicOut answer = Answer(bad, now, now);
    c.spoil(answer);
    write(answer);
    ASSERT_TRUE(WaitFor([&] { return output.bridge.RefusedAnswers() == refused + 1; }, 2s))
        << "the answer was not refused within 2 s";
    ++refused;
    const std::int64_t later = NowNs();
    write(Answer(good, later, later));
    // Each output sends the newest command in its slot. One held off its CPU until the bridge's next
    // cycle, which has no answer and hands the same command on again under the next id, sends it
    // under that id: what must reach every peer is the answer's command, first of all that follow it.
    const std::uint32_t below = good + 500;  // the next case's ids are far above
    ASSERT_TRUE(WaitFor(
        [&] {
          for (int peer = 0; peer < 3; ++peer) {
            if (!peers.FirstIn(peer, good, below)) return false;
          }
          return true;
        },
        3s))
        << "the next sound answer did not reach every peer within 3 s: M5 " << peers.Count(MirrorPeers::kM5)
        << ", MS " << peers.Count(MirrorPeers::kMs) << ", PFS " << peers.Count(MirrorPeers::kPfs) << " samples in all";
    for (int peer = 0; peer < 3; ++peer) {
      const auto first = peers.FirstIn(peer, good, below);
      EXPECT_EQ(first->values, command(peer, good))
          << MirrorPeers::kNames[peer] << " got sample id " << first->id << " with another command than answer " << good
          << "'s";
    }
    EXPECT_FALSE(peers.ReceivedByAny(bad)) << "the refused answer reached a peer";
  }
  output.bridge.Stop();
  EXPECT_EQ(output.bridge.ValidCycles(), std::size(cases)) << "cycles that took an answer: each sound one, once";
  EXPECT_EQ(m5.bridge.RefusedSendTimes() + m5.bridge.NonFiniteCommands(), 0u) << "the M5 output had to refuse";
  EXPECT_EQ(ms.bridge.RefusedSendTimes() + ms.bridge.NonFiniteCorrections(), 0u);
  EXPECT_EQ(pfs.bridge.RefusedSendTimes() + pfs.bridge.NonFiniteCorrections(), 0u);
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "FSOutput: answer sample_id = 900000 refused: "), 1u) << log.Dump();
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, " refused: it holds inf or NaN, or its timestamp "), 1u)
      << "the 1st only\n"
      << log.Dump();
}

// A corrupt record: time stamps whose difference leaves 64 bits, or is negative. The latency is
// computed without overflow (the sanitizer build aborts on one), counted as impossible and kept
// out of the statistics; the answer's values go on. One whose record is stamped with the smallest
// time answers a record made before the units' start: it is dropped before its latency is judged.
TEST(FieldStabilizationOutput, AnImpossibleLatencyOfACorruptRecordIsCountedNotUsed) {
  BridgeEnv env;
  HandOnWatcher ms(Sync<MSOutputDataSync>(false));
  LogCapture log;
  Running<FieldStabilizationOutput> output(Yaml("fs_out", "10 ms", "0 us"));
  vorn::common::shmif::ShmIf registry;
  vorn::common::shmif::ShmWriterRT controller(registry, "fs_out");
  struct Case {
    const char* name;
    std::int64_t timestamp;
    std::int64_t inTimestamp;
    bool beforeTheStart = false;  // its record was made before the units' start
  };
  const std::int64_t now = NowNs();
  const Case cases[] = {
      {"now minus the smallest time: beyond 64 bits", now, INT64_MIN, true},
      {"the smallest time minus the largest: beyond 64 bits", INT64_MIN, INT64_MAX},
      {"an answer stamped before its record", now, now + Ns(1s)},
  };
  std::uint32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(bridge::Latency(c.timestamp, c.inTimestamp).has_value());
    const std::uint64_t before = output.bridge.ImpossibleLatencies();
    FieldStablizationTopicOut answer = Answer(++id, c.inTimestamp, c.timestamp);
    ASSERT_EQ(controller.TimedWrite(&answer, 2s), vorn::common::shmif::ShmWriterRT::WriteResult::kWritten);
    if (c.beforeTheStart) {
      EXPECT_TRUE(WaitFor([&] { return output.bridge.LeftoverAnswers() == 1; }, 3s))
          << "the answer to a record made before the start was not dropped";
      continue;
    }
    // The watcher sees the newest write of the slot: held off its CPU until the bridge's next cycle,
    // which has no answer and hands the same values on under the next id, it sees them under that id.
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const HandOn& h : ms.Seen()) {
            if (h.id >= id && h.value.tip == FsAnswerValue(id, bridgetest::kMsAlt)) return true;
          }
          return false;
        },
        3s))
        << "the answer's values did not go on; handed on: " << [&] {
             std::string ids;
             for (const HandOn& h : ms.Seen()) ids += fmt::format("{}:{} ", h.id, h.value.tip);
             return ids;
           }();
    // The latency is judged after the values are handed on.
    EXPECT_TRUE(WaitFor([&] { return output.bridge.ImpossibleLatencies() > before; }, 3s))
        << "the impossible latency was not counted";
  }
  output.bridge.Stop();
  EXPECT_EQ(output.bridge.RefusedAnswers(), 0u);
  EXPECT_EQ(bridge::Latency(5, 2), std::chrono::nanoseconds(3));
  EXPECT_EQ(bridge::Latency(INT64_MAX, 0), std::chrono::nanoseconds(INT64_MAX));
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "FSOutput: answer sample_id = 12 gives an impossible latency"), 1u)
      << log.Dump();
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "gives an impossible latency"), 1u) << "the 1st only\n" << log.Dump();
  for (const HandOn& h : ms.Seen()) EXPECT_NE(h.id, 11u) << "the answer to a record made before the start went on";
}

}  // namespace
}  // namespace vorn_fieldStabilizationBridges_test
