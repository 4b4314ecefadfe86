// The pointing streams: the PFS measurement sample taken apart into its two slots (by byte offsets
// independent of the record types), the preset pointing before the first sample, the correction
// message with the centering flag, failed sends, the resampler set-up of the units that hold one
// (PFS input and output, main-structure output), and what the three output units (M5, main
// structure, pointing) held for later instants when they stopped.
#include "telescopeStreamsSupport.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "vorn/testing/thrownText.hpp"
#include "zarnlib/m5Output.hpp"
#include "zarnlib/msOutput.hpp"
#include "zarnlib/pfsDataSync.hpp"
#include "zarnlib/pfsInput.hpp"
#include "zarnlib/pfsOutput.hpp"

#include <boost/endian/conversion.hpp>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>

namespace vorn_pfsStreams_test {
namespace {

using namespace vorn::testing::telescope;
using namespace vorn::zarn;
using vorn::common::kErrorLevel;
using vorn::common::kTraceLevel;
using vorn::common::kDebugLevel;
using vorn::common::kInfoLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;

// A bound on the send instants wide enough that a stall of a loaded machine never refuses a
// correction in the tests whose subject is not the bound.
constexpr const char* kWideBound = "  send_time_bound: 60000 ms\n";

namespace {

using Bytes312 = std::array<std::uint8_t, 312>;

void PutBe(Bytes312& b, std::size_t offset, double v) {
  const std::uint64_t be = boost::endian::native_to_big(std::bit_cast<std::uint64_t>(v));
  std::memcpy(b.data() + offset, &be, 8);
}
double GetBe(const std::uint8_t* p) {
  std::uint64_t be;
  std::memcpy(&be, p, 8);
  return std::bit_cast<double>(boost::endian::big_to_native(be));
}

// A measurement sample: every byte the library does not read is 0xA5; guide probe k (1 to 3) has
// position errors (k + 0.25, -(k + 0.5)) and azimuth k * 10 + 0.125; the pointing is given.
Bytes312 Measurement(const std::array<double, 5>& pointing) {
  Bytes312 b;
  b.fill(0xa5);
  for (int k = 1; k <= 3; ++k) {
    const std::size_t base = 88 * static_cast<std::size_t>(k - 1);
    PutBe(b, 44 + base, k + 0.25);
    PutBe(b, 52 + base, -(k + 0.5));
    PutBe(b, 76 + base, k * 10 + 0.125);
  }
  for (std::size_t i = 0; i < 5; ++i) PutBe(b, 272 + 8 * i, pointing[i]);
  return b;
}

vorn::pfs::PFSTargetData AsRecord(const Bytes312& b) {
  vorn::pfs::PFSTargetData r;
  std::memcpy(&r, b.data(), sizeof(r));
  return r;
}

void ExpectGuideProbes(const PfsInputData& d, float northAngle) {
  EXPECT_EQ(d.gp1_pos_err_ra, 1.25f);
  EXPECT_EQ(d.gp1_pos_err_dec, -1.5f);
  EXPECT_EQ(d.gp2_pos_err_ra, 2.25f);
  EXPECT_EQ(d.gp2_pos_err_dec, -2.5f);
  EXPECT_EQ(d.gp3_pos_err_ra, 3.25f);
  EXPECT_EQ(d.gp3_pos_err_dec, -3.5f);
  EXPECT_EQ(d.gp1_az, 10.125f);
  EXPECT_EQ(d.gp2_az, 20.125f);
  EXPECT_EQ(d.gp3_az, 30.125f);
  EXPECT_EQ(d.tel_north_angle, northAngle);
}

void ExpectPointing(const PfsPointingData& p, const std::array<double, 5>& want) {
  EXPECT_EQ(p.pointing_angle_1, want[0]);
  EXPECT_EQ(p.pointing_angle_2, want[1]);
  EXPECT_EQ(p.pointing_angle_3, want[2]);
  EXPECT_EQ(p.pointing_angle_4, want[3]);
  EXPECT_EQ(p.north_angle, want[4]);
}

const std::array<double, 5> kPreset = {-1.3493615328852238, -0.4624148042720943, 1.9259871576545562,
                                       1.1978399934348485, 0.0};
const std::array<double, 5> kPointing = {0.5, -0.25, 2.75, 0.875, 1.0625};

// An output unit as a test drives it: built from its node's YAML, fed through its slot, read through
// its count of what a stop left unsent and its stream's state.
struct DrivenOutput {
  std::unique_ptr<Thread> unit;
  std::function<void(std::uint32_t id, Hirlo::time_point stamp)> write;
  std::function<bool()> taken;  // the unit took the slot's latest write
  std::function<std::uint64_t()> unsentAtStop;
  std::shared_ptr<OutputStreamState> stream;
};

template <class Unit, class Slot, class Value>
DrivenOutput Drive(const std::string& yaml, const Value& value, std::shared_ptr<OutputStreamState> stream) {
  auto unit = std::make_unique<Unit>(Node(yaml));
  Unit* const u = unit.get();
  const auto slot = DataSyncManager::GetInstance().GetOrRegisterDataSync<Slot>(Slot::InstanceTag::kDefault, false);
  return {std::move(unit), [slot, value](std::uint32_t id, Hirlo::time_point t) { slot->SetData(value, id, t); },
          [slot] { return !slot->GetAttribute().IsNewData(); }, [u] { return u->UnsentAtStop(); }, std::move(stream)};
}

class PfsStreams : public LibraryTest {
 protected:
  static std::shared_ptr<PfsTargetDataSync> Target() {
    return DataSyncManager::GetInstance().GetOrRegisterDataSync<PfsTargetDataSync>(PfsTargetDataSync::InstanceTag::kDefault);
  }
  static std::shared_ptr<PfsInputDataSync> Input() {
    return DataSyncManager::GetInstance().GetOrRegisterDataSync<PfsInputDataSync>(PfsInputDataSync::InstanceTag::kDefault);
  }
  static std::shared_ptr<PfsOutputDataSync> Output() {
    return DataSyncManager::GetInstance().GetOrRegisterDataSync<PfsOutputDataSync>(
        PfsOutputDataSync::InstanceTag::kDefault, false);
  }
  static vorn::common::shmif::InterfaceMetric Inbound() {
    return RuntimeMonitor::GetInstance().state_pfs_inbound->GetTopicData();
  }
  static vorn::common::shmif::InterfaceMetric Outbound() {
    return RuntimeMonitor::GetInstance().state_pfs_outbound->GetTopicData();
  }
};

}  // namespace

TEST_F(PfsStreams, BeforeTheFirstSampleThePointingIsThePreset) {
  auto target = Target();
  PfsPointingData p;
  vorn::defs::sample_id_t id = 99;
  Hirlo::time_point stamp = Hirlo::now();
  EXPECT_FALSE(target->GetAttribute().ReadData(p, id, stamp)) << "the preset is no new data";
  ExpectPointing(p, kPreset);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(stamp, Hirlo::time_point{});
}

TEST_F(PfsStreams, TheSettersTakeTheMeasurementApartByItsOffsets) {
  const auto sample = AsRecord(Measurement(kPointing));
  const auto stamp = Tai(1'700'000'000'000'000'001);
  Input()->SetData(sample, 12u, stamp);
  Target()->SetData(sample.pointing, 12u, stamp);
  PfsInputData in;
  PfsPointingData pointing;
  vorn::defs::sample_id_t id = 0;
  Hirlo::time_point t;
  EXPECT_TRUE(Input()->GetAttribute().ReadData(in, id, t));
  ExpectGuideProbes(in, 1.0625f);
  EXPECT_EQ(id, 12u);
  EXPECT_EQ(t, stamp);
  EXPECT_TRUE(Target()->GetAttribute().ReadData(pointing, id, t));
  ExpectPointing(pointing, kPointing);
  EXPECT_EQ(id, 12u);
  EXPECT_EQ(t, stamp) << "kept as given, never replaced by the time of the write";
}

TEST_F(PfsStreams, AMeasurementOnLoopbackUpdatesBothSlotsWithOneIdAndTime) {
  const int port = vorn::testing::FreeUdpPort();
  LogCapture log;
  PfsInput unit(Node("  busy: false\n" + ListenKeys(port)));
  StartAndWait(unit);
  PfsPointingData pointing;
  Target()->GetAttribute().ReadData(pointing);
  ExpectPointing(pointing, kPreset);

  QuilpSource pfs(port);
  const auto headerTime = Tai(1'700'000'000'000'123'000);
  ASSERT_FALSE(pfs.Send(Measurement(kPointing), 4242, headerTime));
  ASSERT_TRUE(vorn::testing::WaitFor([] { return Inbound().sample_count == 1; }, 3s))
      << "pfs.inbound saw " << Inbound().sample_count << " of 1 samples after 3 s";

  PfsInputData in;
  vorn::defs::sample_id_t id = 0;
  Hirlo::time_point t;
  EXPECT_TRUE(Input()->GetAttribute().ReadData(in, id, t));
  ExpectGuideProbes(in, 1.0625f);
  EXPECT_EQ(id, 4242u);
  EXPECT_EQ(t, headerTime);
  EXPECT_TRUE(Target()->GetAttribute().ReadData(pointing, id, t));
  ExpectPointing(pointing, kPointing);
  EXPECT_EQ(id, 4242u);
  EXPECT_EQ(t, headerTime);
  EXPECT_TRUE(log.Contains(kTraceLevel, "\tReceived PFS measurement data at ")) << log.Dump();

  const std::array<std::uint8_t, 311> shortSample{};
  ASSERT_FALSE(pfs.Send(shortSample, 4243, headerTime));
  ASSERT_TRUE(vorn::testing::WaitFor([] { return Inbound().error_count == 1; }, 3s))
      << "pfs.inbound saw " << Inbound().error_count << " of 1 invalid samples after 3 s";
  EXPECT_EQ(log.Count(kErrorLevel, "PfsInput: ReceiveSample(): "), 1u) << log.Dump();
  unit.Stop();
  EXPECT_EQ(Inbound().sample_count, 1u);
  EXPECT_EQ(Inbound().error_count, 1u) << "receive time-outs count nothing";
  EXPECT_EQ(unit.GetResampler()->HasSamples(), false) << "held for the bridges, never fed";
}

// A measurement of which a value read is inf or NaN (or, for a value kept as a float, beyond the
// float range) is refused: neither slot changes, it counts as an invalid sample, the 1st is logged.
TEST_F(PfsStreams, AMeasurementHoldingNaNOrInfReachesNeitherSlot) {
  const int port = vorn::testing::FreeUdpPort();
  LogCapture log;
  PfsInput unit(Node("  busy: false\n" + ListenKeys(port)));
  StartAndWait(unit);
  QuilpSource pfs(port);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::size_t offset;
    double value;
  };
  const Case cases[] = {
      {"NaN hour angle (pointing angle 1)", 272, nan},
      {"NaN declination (pointing angle 2)", 280, nan},
      {"inf pointing angle 4", 296, -inf},
      {"NaN position error of guide probe 2", 140, nan},
      {"inf azimuth of guide probe 3", 252, inf},
      {"a north angle beyond the float range", 304, 1e300},
  };
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes312 sample = Measurement(kPointing);
    PutBe(sample, c.offset, c.value);
    EXPECT_FALSE(PfsInput::IsFinite(AsRecord(sample)));
    ASSERT_FALSE(pfs.Send(sample, ++id, Hirlo::now()));
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return Inbound().error_count == id; }, 3s))
        << "pfs.inbound saw " << Inbound().error_count << " of " << id << " invalid samples after 3 s";
  }
  EXPECT_TRUE(PfsInput::IsFinite(AsRecord(Measurement(kPointing))));
  ASSERT_FALSE(pfs.Send(Measurement(kPointing), ++id, Hirlo::now()));
  ASSERT_TRUE(vorn::testing::WaitFor([] { return Inbound().sample_count == 1; }, 3s));
  unit.Stop();
  EXPECT_EQ(unit.NonFiniteSamples(), std::size(cases));
  EXPECT_EQ(Input()->GetAttribute().GetSampleId(), id) << "only the sound sample reached the input slot";
  EXPECT_EQ(Target()->GetAttribute().GetSampleId(), id);
  PfsPointingData pointing;
  Target()->GetAttribute().ReadData(pointing);
  ExpectPointing(pointing, kPointing);
  EXPECT_EQ(log.Count(kErrorLevel, "PfsInput: sample_id = 1 refused: "), 1u) << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kErrorLevel), 1u) << "the 1st only\n" << log.Dump();
}

// A correction stamped beyond "send_time_bound" of now (the controller's stamp 20 s ahead, 20 s
// behind, corrupt extremes), or holding inf or NaN, is refused as an error of pfs.outbound, counted
// and logged at the 1st refusal of its kind; the next correction leaves at its own instant.
TEST_F(PfsStreams, ACorrectionStampedBeyondTheBoundOrHoldingNaNIsRefused) {
  QuilpListener pfs;
  EXPECT_EQ(PfsOutput(Node("  busy: false\n" + pfs.SendKeys())).GetSendTimeBound(), 5ms)
      << "the default without a send interval";
  // A bound far beyond a stall of the loaded host, far below the 20 s of the cases.
  PfsOutput unit(Node("  busy: false\n  send_offset: 100 us\n  send_time_bound: 1000 ms\n" + pfs.SendKeys()));
  StartAndWait(unit);
  const PfsOutputData sound{0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f};
  PfsOutputData nan = sound;
  nan.gp2_cmd_dec = std::numeric_limits<float>::quiet_NaN();
  PfsOutputData inf = sound;
  inf.gp3_cmd_ra = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    PfsOutputData commands;
    std::function<Hirlo::time_point()> stamp;
    bool nonFinite;
  };
  const Case cases[] = {
      {"20 s ahead", sound, [] { return Hirlo::now() + 20s; }, false},
      {"20 s behind", sound, [] { return Hirlo::now() - 20s; }, false},
      {"the largest time stamp", sound, [] { return Hirlo::time_point::max(); }, false},
      {"the smallest time stamp", sound, [] { return Hirlo::time_point::min(); }, false},
      {"NaN", nan, [] { return Hirlo::now(); }, true},
      {"inf", inf, [] { return Hirlo::now(); }, true},
  };
  LogCapture log;
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t refused = unit.RefusedSendTimes() + unit.NonFiniteCorrections();
    Output()->SetData(c.commands, ++id, c.stamp());
    ASSERT_TRUE(vorn::testing::WaitFor(
        [&] { return unit.RefusedSendTimes() + unit.NonFiniteCorrections() == refused + 1; }, 3s))
        << "correction " << id << " was not refused within 3 s";
    EXPECT_EQ(Outbound().error_count, id / 2 + 1);
    EXPECT_EQ(RuntimeMonitor::GetInstance().state_pfs_outbound->Dropped(), unit.RefusedSendTimes())
        << "a correction refused for its instant is dropped unsent, not a failed send; one holding NaN is no drop";

    const Hirlo::time_point stamp = Hirlo::now();
    Output()->SetData(sound, ++id, stamp);
    vorn::defs::PfsCorrection message;
    const auto r = pfs.Receive(message);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.sampleId, id) << "the refused correction was sent";
    EXPECT_EQ(r.time, stamp + 100us) << "not at its own instant";
  }
  unit.Stop();
  EXPECT_EQ(unit.RefusedSendTimes(), 4u);
  EXPECT_EQ(unit.NonFiniteCorrections(), 2u);
  EXPECT_EQ(Outbound().sample_count, std::size(cases));
  EXPECT_EQ(log.Count(kErrorLevel, "PfsOutput: refused the correction sample_id = 1 stamped "), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kErrorLevel, "PfsOutput: refused the correction sample_id = 9: a guide-probe command holds inf "
                                   "or NaN (1 refused so far)"),
            1u)
      << log.Dump();
  // A late correction is this host's stall, not wrong input: at WARN, as its run starts.
  EXPECT_EQ(log.Count(kWarnLevel, "PfsOutput: refused the correction sample_id = 3 stamped "), 1u) << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kErrorLevel), 2u) << "the 1st of each kind of wrong input only\n" << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "PfsOutput: refused the correction "), 1u) << "the start of the late ones only\n"
                                                                          << log.Dump();
}

TEST_F(PfsStreams, TheCorrectionCarriesTheSampleTimeAndTheCenteringFlagOfItsControllerSample) {
  QuilpListener pfs;
  PfsOutput unit(Node("  busy: false\n  send_offset: 100 us\n" + pfs.SendKeys() + kWideBound));
  StartAndWait(unit);
  struct Case {
    const char* name;
    bool centering;
    PfsOutputData commands;
  };
  const Case cases[] = {
      {"centering on", true, {0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f}},
      {"centering off: commands still sent, flag 0, the performance record gets zeros", false,
       {0.25f, 0.75f, -0.25f, -0.75f, 4.0f, 8.0f}},
      {"centering on again from the next controller sample", true, {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}},
  };
  std::uint32_t id = 600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VornTelescopeStateManager::SetGPCenteringEnabled(c.centering);
    const auto stamp = Hirlo::now() + 3ms;
    Output()->SetData(c.commands, ++id, stamp);
    vorn::defs::PfsCorrection message;
    const auto r = pfs.Receive(message);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.size, 84u);
    EXPECT_EQ(r.sampleId, id);
    EXPECT_EQ(r.time, stamp + 100us) << "the send instant";
    EXPECT_GE(r.arrival, stamp + 100us);
    const float* cmd = &c.commands.gp1_cmd_ra;
    const auto bytes = reinterpret_cast<const std::uint8_t*>(&message);
    for (int gp = 0; gp < 3; ++gp) {
      SCOPED_TRACE(gp + 1);
      const std::uint8_t* rec = bytes + 28 * gp;
      EXPECT_EQ(hirlo::detail::TransportTimepoint::FromBytes(rec).ToTimePoint(), stamp) << "the sample's time";
      EXPECT_EQ(GetBe(rec + 8), static_cast<double>(cmd[2 * gp]));
      EXPECT_EQ(GetBe(rec + 16), static_cast<double>(cmd[2 * gp + 1]));
      EXPECT_EQ(boost::endian::load_big_u32(rec + 24), c.centering ? 1u : 0u);
    }
    const std::uint32_t n = id - 600;
    ASSERT_TRUE(vorn::testing::WaitFor([n] { return Outbound().sample_count == n; }, 3s))
        << "pfs.outbound counted " << Outbound().sample_count << " of " << n << " sends after 3 s";
    const auto perf = Performance().GetDataTopic();  // recorded before the sent sample is counted
    const std::int64_t sent = (stamp + 100us).time_since_epoch().count();
    EXPECT_EQ(perf.gp1_cmd_time, sent);
    EXPECT_EQ(perf.gp3_cmd_time, sent);
    EXPECT_EQ(perf.gp1_cmd_ra, c.centering ? cmd[0] : 0.0f);
    EXPECT_EQ(perf.gp2_cmd_dec, c.centering ? cmd[3] : 0.0f);
    EXPECT_EQ(perf.gp3_cmd_ra, c.centering ? cmd[4] : 0.0f);
    EXPECT_EQ(perf.gp_centering, c.centering ? 1 : 0);
  }
  unit.Stop();
  EXPECT_EQ(Outbound().sample_count, std::size(cases));
}

// A correction left in the slot while the unit was stopped is from an earlier run: at the next
// start it is dropped, counted and logged once; the first correction that leaves is the first
// written after the start.
TEST_F(PfsStreams, ACorrectionWrittenBeforeTheStartIsNotSent) {
  QuilpListener pfs;
  PfsOutput unit(Node("  busy: false\n  send_offset: 100 us\n" + pfs.SendKeys() + kWideBound));
  StartAndWait(unit);
  unit.Stop();
  Output()->SetData(PfsOutputData{9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f}, 7u, Hirlo::now() - 4s);
  LogCapture log;
  StartAndWait(unit);
  Output()->SetData(PfsOutputData{0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f}, 8u, Hirlo::now() + 3ms);
  vorn::defs::PfsCorrection message;
  const auto r = pfs.Receive(message);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.sampleId, 8u) << "the correction from before the start was sent";
  EXPECT_TRUE(vorn::testing::WaitFor([] { return Outbound().sample_count == 1; }, 3s));
  unit.Stop();
  EXPECT_EQ(unit.StaleCorrectionsDropped(), 1u);
  EXPECT_EQ(log.Count(kDebugLevel, "PfsOutput: correction sample_id = 7 (time stamp "), 1u) << log.Dump();
  EXPECT_EQ(Outbound().sample_count, 1u);
}

TEST_F(PfsStreams, AFailedCorrectionIsAnErrorWithoutTraceOrPerformanceRecord) {
  LogCapture log;
  PfsOutput unit(Node("  busy: true\n  sample_size: 8\n" + QuilpListener().SendKeys() + kWideBound));
  StartAndWait(unit);
  for (std::uint32_t i = 1; i <= 10; ++i) {
    Output()->SetData(PfsOutputData{}, i, Hirlo::now());
    ASSERT_TRUE(vorn::testing::WaitFor([i] { return Outbound().error_count == i; }, 3s))
        << "pfs.outbound counted " << Outbound().error_count << " of " << i << " failed sends after 3 s";
  }
  unit.Stop();
  EXPECT_EQ(log.Count(kWarnLevel, "PfsOutput: SendSample(): "), 2u) << log.Dump();
  EXPECT_EQ(log.Count(kTraceLevel, "Sent PFS correction"), 0u);
  EXPECT_EQ(Outbound().sample_count, 0u);
  EXPECT_EQ(Performance().GetDataTopic().gp1_cmd_time, 0);
}

TEST_F(PfsStreams, ResamplerSetUpOfTheUnitsThatHoldOne) {
  QuilpListener far;
  using Build = std::function<std::shared_ptr<vorn::signal_processing::ResamplerBase>(const std::string&)>;
  struct Unit {
    const char* name;
    Build build;
    std::type_index sampleType;
  };
  const Unit units[] = {
      {"MSOutput",
       [&](const std::string& extra) { return MSOutput(Node("  busy: false\n" + extra + far.SendKeys())).GetResampler(); },
       typeid(MsOutputSample)},
      {"PfsOutput",
       [&](const std::string& extra) { return PfsOutput(Node("  busy: false\n" + extra + far.SendKeys())).GetResampler(); },
       typeid(PfsOutput::ResampledSample)},
      {"PfsInput",
       [&](const std::string& extra) {
         return PfsInput(Node("  busy: false\n" + extra + ListenKeys(vorn::testing::FreeUdpPort()))).GetResampler();
       },
       typeid(PfsInput::ResampledSample)},
  };
  struct Choice {
    const char* yaml;
    const char* id;
  };
  const Choice choices[] = {{"", "default_resampler"}, {"  resampler: \"\"\n", "default_resampler"},
                            {"  resampler: up_chain\n", "up_chain"}};
  struct Fault {
    const char* yaml;
    const char* error;
  };
  const Fault faults[] = {
      {"  resampler: nosuch\n", "ResamplerManager: configuration not found: id: nosuch"},
      {"  resampler: as_map\n", "CreateResampler could not recognize configuration"},
      {"  resampler: empty\n", "CreateResampler could not recognize configuration"},
  };
  for (const auto& u : units) {
    SCOPED_TRACE(u.name);
    for (const auto& c : choices) {
      SCOPED_TRACE(c.yaml);
      const auto held = u.build(c.yaml);
      ASSERT_TRUE(held);
      EXPECT_EQ(held, ResamplerManager::GetInstance().GetResampler({u.sampleType, c.id, 0}))
          << "registered under (type, id, 0) and shared";
    }
    for (const auto& f : faults) {
      SCOPED_TRACE(f.yaml);
      EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] { u.build(f.yaml); }), f.error);
    }
  }
}

// Commands an output unit took and held for later instants (stamped 10 s ahead), and the samples its
// resampler still held beyond its schedule's 16, never go out once it stopped: the stop counts them
// (UnsentAtStop), drops each in the unit's stream (an error, counted apart as dropped) and says so in
// one INFO line. A stop with nothing waiting counts and says nothing; the start after a stop finds
// nothing of the run before to send or count again.
TEST_F(PfsStreams, WhatAnOutputHeldForLaterInstantsWhenItStoppedIsCountedAndToldOnce) {
  const auto m5 = [](const std::string& yaml) {
    return Drive<M5Output, M5OutputDataSync>(yaml, vorn::defs::FloatVectorTT{0.25f, -0.5f},
                                             RuntimeMonitor::GetInstance().state_m5_outbound);
  };
  const auto ms = [](const std::string& yaml) {
    return Drive<MSOutput, MSOutputDataSync>(yaml, vorn::defs::FloatVectorTT{0.25f, -0.5f},
                                             RuntimeMonitor::GetInstance().state_ms_outbound);
  };
  const auto pfs = [](const std::string& yaml) {
    return Drive<PfsOutput, PfsOutputDataSync>(yaml, PfsOutputData{0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f},
                                               RuntimeMonitor::GetInstance().state_pfs_outbound);
  };
  struct Case {
    const char* name;
    std::function<DrivenOutput(const std::string&)> drive;
    const char* resampler;            // the YAML of the unit's resampler choice
    std::chrono::nanoseconds ahead;   // the writes' stamps from now (1 ms apart)
    std::uint32_t writes;
    std::uint64_t unsent;
    const char* line;  // the stop's INFO line, or none
  };
  const Case cases[] = {
      {"M5: three commands waiting", m5, "", 10s, 3, 3,
       "M5Output: 3 commands waiting for their instants were not sent: the unit stopped (3 so far)"},
      {"MS: three corrections waiting", ms, "", 10s, 3, 3,
       "MSOutput: 3 corrections waiting for their instants were not sent: the unit stopped (3 so far)"},
      {"MS: one correction upsampled to 20 samples, 16 waiting and 4 held in the resampler", ms,
       "  resampler: up_fifty\n", 10s, 1, 20,
       "MSOutput: 20 corrections waiting for their instants were not sent: the unit stopped (20 so far)"},
      {"PFS: three corrections waiting", pfs, "", 10s, 3, 3,
       "PfsOutput: 3 corrections waiting for their instants were not sent: the unit stopped (3 so far)"},
      {"PFS: one correction upsampled to 20 samples, 16 waiting and 4 held in the resampler", pfs,
       "  resampler: up_fifty\n", 10s, 1, 20,
       "PfsOutput: 20 corrections waiting for their instants were not sent: the unit stopped (20 so far)"},
      {"M5: all sent before the stop", m5, "", 0s, 3, 0, nullptr},
      {"MS: all sent before the stop", ms, "", 0s, 3, 0, nullptr},
      {"PFS: all sent before the stop", pfs, "", 0s, 3, 0, nullptr},
  };
  const std::string anyLine = "waiting for their instants were not sent: the unit stopped";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuilpListener far;
    LogCapture log;
    DrivenOutput out = c.drive("  busy: false\n" + std::string(c.resampler) + far.SendKeys() + kWideBound);
    const auto before = out.stream->GetTopicData();
    const std::uint32_t droppedBefore = out.stream->Dropped();
    StartAndWait(*out.unit);
    for (std::uint32_t i = 0; i < c.writes; ++i) {
      out.write(i + 1, Hirlo::now() + c.ahead + std::chrono::milliseconds(i));
      ASSERT_TRUE(vorn::testing::WaitFor(out.taken, 5s)) << "the unit did not take write " << i + 1 << " in 5 s";
    }
    if (c.unsent == 0) {
      ASSERT_TRUE(vorn::testing::WaitFor(
          [&] { return out.stream->GetTopicData().sample_count == before.sample_count + c.writes; }, 5s))
          << out.stream->GetTopicData().sample_count - before.sample_count << " of " << c.writes
          << " sent after 5 s";
    }
    out.unit->Stop();
    const auto after = out.stream->GetTopicData();
    EXPECT_EQ(out.unsentAtStop(), c.unsent);
    EXPECT_EQ(after.error_count - before.error_count, c.unsent) << "each left unsent is an error of the stream";
    EXPECT_EQ(out.stream->Dropped() - droppedBefore, c.unsent) << "dropped unsent, not a failed send";
    EXPECT_EQ(after.sample_count - before.sample_count, c.unsent == 0 ? c.writes : 0u);
    EXPECT_EQ(log.Count(kInfoLevel, anyLine), c.line ? 1u : 0u) << log.Dump();
    if (c.line) {
      EXPECT_EQ(log.Count(kInfoLevel, c.line), 1u) << log.Dump();
    }

    StartAndWait(*out.unit);
    out.unit->Stop();
    EXPECT_EQ(out.unsentAtStop(), c.unsent) << "counted again by the start or the stop after it";
    EXPECT_EQ(out.stream->GetTopicData().error_count, after.error_count);
    EXPECT_EQ(out.stream->GetTopicData().sample_count, after.sample_count) << "the next run sent the old ones";
    EXPECT_EQ(log.Count(kInfoLevel, anyLine), c.line ? 1u : 0u) << log.Dump();
  }
}

TEST_F(PfsStreams, TheWokenConsumerTakesEachWriteOnce) {
  auto slot = Output();
  PfsOutputData value;
  vorn::defs::sample_id_t id = 0;
  Hirlo::time_point t;
  struct Step {
    const char* name;
    int writes;  // writes before the consumer takes
    bool ready;  // the slot wakes its consumer
    bool taken;  // TakeData answers new data
    vorn::defs::sample_id_t id;
  };
  const Step steps[] = {
      {"nothing written", 0, false, false, 0},
      {"one write", 1, true, true, 1},
      {"taken: a second take finds nothing new", 0, false, false, 1},
      {"two writes before the consumer runs: the latest, once", 2, true, true, 3},
  };
  vorn::defs::sample_id_t next = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < s.writes; ++i) slot->SetData(PfsOutputData{}, ++next, Hirlo::now());
    EXPECT_EQ(slot->IsDataReady(), s.ready);
    EXPECT_EQ(slot->TakeData(value, id, t), s.taken);
    EXPECT_EQ(id, s.id);
    EXPECT_FALSE(slot->IsDataReady()) << "the ready bit is cleared by the take";
    EXPECT_FALSE(slot->GetAttribute().IsNewData());
  }
}

}  // namespace
}  // namespace vorn_pfsStreams_test
