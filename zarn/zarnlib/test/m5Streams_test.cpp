// The M5 input and output on 127.0.0.1: the command's send instant on the grid, the frame
// conversions with the pointing of the moment (through a geometry the tests replace), the applied
// setpoint into both slots, failed sends counted as errors, and the send-period telemetry lines.
#include "telescopeStreamsSupport.hpp"

#include "shmif/shmBoost.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/common/math/mirrorGeometry.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "vorn/testing/thrownText.hpp"
#include "zarnlib/m5Input.hpp"
#include "zarnlib/m5Output.hpp"
#include "zarnlib/pfsInput.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace vorn_m5Streams_test {
namespace {

using namespace vorn::testing::telescope;
using namespace vorn::zarn;
using vorn::common::kErrorLevel;
using vorn::common::kTraceLevel;
using vorn::common::kDebugLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::defs::FloatVectorTT;

namespace {

// A geometry whose calls the test sees: it records its arguments and returns (tip + 10, tilt - 10)
// from M5 to the sky and (tip * 2, tilt * 3) from the sky to M5.
struct Call {
  double tip, tilt, angle1, angle2, latitude, scale;
};
std::mutex g_callsMutex;
std::vector<Call> g_m5ToSky;
std::vector<Call> g_skyToM5;

FloatVectorTT FakeM5ToSky(double tip, double tilt, double a1, double a2, double lat, double scale) {
  std::lock_guard lock(g_callsMutex);
  g_m5ToSky.push_back({tip, tilt, a1, a2, lat, scale});
  return {static_cast<float>(tip + 10.0), static_cast<float>(tilt - 10.0)};
}
FloatVectorTT FakeSkyToM5(double tip, double tilt, double a1, double a2, double lat, double scale) {
  std::lock_guard lock(g_callsMutex);
  g_skyToM5.push_back({tip, tilt, a1, a2, lat, scale});
  return {static_cast<float>(tip * 2.0), static_cast<float>(tilt * 3.0)};
}
std::vector<Call> Calls(const std::vector<Call>& v) {
  std::lock_guard lock(g_callsMutex);
  return v;
}

const M5Geometry kFakeGeometry{&FakeM5ToSky, &FakeSkyToM5};

// A bound on the send instants wide enough for the tests that place their commands well ahead or
// well behind.
constexpr const char* kWideBound = "  send_time_bound: 60000 ms\n";

class M5Streams : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    std::lock_guard lock(g_callsMutex);
    g_m5ToSky.clear();
    g_skyToM5.clear();
  }

  static std::shared_ptr<M5OutputDataSync> OutputSlot() {
    return DataSyncManager::GetInstance().GetOrRegisterDataSync<M5OutputDataSync>(
        M5OutputDataSync::InstanceTag::kDefault, false);
  }
  static vorn::common::shmif::InterfaceMetric Outbound() {
    return RuntimeMonitor::GetInstance().state_m5_outbound->GetTopicData();
  }
  static vorn::common::shmif::InterfaceMetric Inbound() {
    return RuntimeMonitor::GetInstance().state_m5_inbound->GetTopicData();
  }
};

void ExpectPresetPointing(const Call& c) {
  EXPECT_EQ(c.angle1, -1.3493615328852238);
  EXPECT_EQ(c.angle2, -0.4624148042720943);
  EXPECT_EQ(c.latitude, VornTelescopeStateManager::GetLatitude());
  EXPECT_EQ(c.scale, 1.0);
}

}  // namespace

TEST_F(M5Streams, ACommandLeavesAtItsGridInstantConvertedWithTheSampleId) {
  struct Case {
    const char* name;
    const char* interval;
    const char* offset;
    std::chrono::nanoseconds stamp;  // after a millisecond grid point G
    std::chrono::nanoseconds want;   // send instant after G
  };
  const Case cases[] = {
      {"between grid points: the next one plus the offset", "1 ms", "50 us", 1'234'567ns, 2'050'000ns},
      {"on a grid point: that one plus the offset", "1 ms", "50 us", 3ms, 3'050'000ns},
      {"a nanosecond past a grid point: rounded up to the microsecond, then the grid", "1 ms", "0 us",
       1'000'001ns, 2ms},
      {"a 500 us grid", "500 us", "0 us", 500'001ns, 1ms},
      {"no grid: the time stamp plus the offset", "0 us", "70 us", 1'234ns, 71'234ns},
  };
  std::uint32_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QuilpListener m5;
    M5Output unit(Node(fmt::format("  busy: false\n  send_interval: {}\n  send_offset: {}\n{}{}", c.interval,
                                   c.offset, m5.SendKeys(), kWideBound)),
                  kFakeGeometry);
    StartAndWait(unit);
    const auto g = NextGridPoint(10ms);
    OutputSlot()->SetData(FloatVectorTT{0.25f, -0.5f}, ++id, g + c.stamp);

    vorn::defs::M5Command command{};
    const auto r = m5.Receive(command);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.size, 24u);
    EXPECT_EQ(r.sampleId, id);
    EXPECT_EQ(r.time, g + c.want);
    EXPECT_GE(r.arrival, g + c.want) << "sent before its instant";
    EXPECT_EQ(command.piston, 0.0);
    EXPECT_EQ(command.tip, 0.5);
    EXPECT_EQ(command.tilt, -1.5);
    unit.Stop();

    const auto calls = Calls(g_skyToM5);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tip, 0.25);
    EXPECT_EQ(calls[0].tilt, -0.5);
    ExpectPresetPointing(calls[0]);
    g_skyToM5.clear();

    const auto perf = Performance().GetDataTopic();
    EXPECT_EQ(perf.u5_fs_tt_time, (g + c.want).time_since_epoch().count());
    EXPECT_EQ(perf.u5_fs_tt_tip, 0.25f);
    EXPECT_EQ(perf.u5_fs_tt_tilt, -0.5f);
    EXPECT_EQ(perf.u5_setpoint_actuator_tip, 0.5f);
    EXPECT_EQ(perf.u5_setpoint_actuator_tilt, -1.5f);
  }
  EXPECT_EQ(Outbound().sample_count, std::size(cases));
  EXPECT_EQ(Outbound().error_count, 0u);
}

// A command left in the slot while the unit was stopped (the one written while it waited for the
// instant of the command before) is from an earlier run: at the next start it is dropped, counted
// and logged once, and the first command that leaves is the first written after the start.
TEST_F(M5Streams, ACommandWrittenBeforeTheStartIsNotSent) {
  QuilpListener m5;
  M5Output unit(
      Node(fmt::format("  busy: false\n  send_interval: 1 ms\n  send_offset: 0 us\n{}{}", m5.SendKeys(), kWideBound)),
      kFakeGeometry);
  StartAndWait(unit);
  unit.Stop();
  OutputSlot()->SetData(FloatVectorTT{9.0f, 9.0f}, 7u, Hirlo::now() - 4s);
  LogCapture log;
  StartAndWait(unit);
  OutputSlot()->SetData(FloatVectorTT{0.25f, -0.5f}, 8u, NextGridPoint(10ms));
  vorn::defs::M5Command command{};
  const auto r = m5.Receive(command);
  unit.Stop();
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.sampleId, 8u) << "the command from before the start was sent";
  EXPECT_EQ(command.tip, 0.5);
  EXPECT_EQ(unit.StaleCommandsDropped(), 1u);
  EXPECT_EQ(log.Count(kDebugLevel, "M5Output: command sample_id = 7 (time stamp "), 1u) << log.Dump();
  EXPECT_EQ(Outbound().sample_count, 1u);
}

// A command whose time stamp puts its send instant further than "send_time_bound" from now (the
// controller's stamp 20 s ahead would hold the unit, and every command after it, for 20 s) is
// refused: an error of m5.outbound, counted, logged at the 1st refusal; the next command leaves at
// its own grid instant.
TEST_F(M5Streams, ACommandStampedBeyondTheBoundIsRefusedAndTheNextLeavesAtItsInstant) {
  QuilpListener m5;
  EXPECT_EQ(M5Output(Node("  busy: false\n  send_interval: 1 ms\n" + m5.SendKeys())).GetSendTimeBound(), 5ms)
      << "the default: five 1 ms intervals";
  EXPECT_EQ(M5Output(Node("  busy: false\n  send_interval: 2 ms\n" + m5.SendKeys())).GetSendTimeBound(), 10ms);
  // A bound far beyond a stall of the loaded host, far below the 20 s of the cases.
  M5Output unit(Node("  busy: false\n  send_interval: 1 ms\n  send_offset: 500 us\n  send_time_bound: 1000 ms\n" +
                     m5.SendKeys()),
                kFakeGeometry);
  StartAndWait(unit);
  LogCapture log;
  std::uint32_t id = 0;
  std::uint32_t refused = 0;
  for (const auto& c : kStampsBeyondTheBound) {
    SCOPED_TRACE(c.name);
    OutputSlot()->SetData(FloatVectorTT{9.0f, 9.0f}, ++id, c.stamp());
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return unit.RefusedSendTimes() == refused + 1; }, 2s))
        << "command " << id << " was not refused within 2 s";
    ++refused;
    EXPECT_EQ(Outbound().error_count, refused);
    EXPECT_EQ(RuntimeMonitor::GetInstance().state_m5_outbound->Dropped(), refused)
        << "a command refused for its instant is dropped unsent, not a failed send";

    const Hirlo::time_point stamp = Hirlo::now();
    OutputSlot()->SetData(FloatVectorTT{0.25f, -0.5f}, ++id, stamp);
    vorn::defs::M5Command command{};
    const auto r = m5.Receive(command);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.sampleId, id) << "the refused command was sent";
    EXPECT_EQ(r.time, CeilToNextInterval(stamp, 1ms, 500us)) << "not at its own grid instant";
    EXPECT_EQ(command.tip, 0.5);
  }
  unit.Stop();
  EXPECT_EQ(Outbound().sample_count, std::size(kStampsBeyondTheBound));
  // The 1st of the stamps ahead (per decade), wrong input, at ERROR; the start of the late ones (a
  // repeating condition), which this host's own stalls make, at WARN.
  EXPECT_EQ(log.Count(kErrorLevel, "M5Output: refused the command sample_id = "), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(kErrorLevel, "sample_id = 1 stamped ")) << log.Dump();
  EXPECT_TRUE(log.Contains(kErrorLevel, "its send instant lies more than send_time_bound = 1000000 us ahead (1 "
                                        "refused so far)"))
      << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "M5Output: refused the command sample_id = "), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(kWarnLevel, "sample_id = 3 stamped ")) << log.Dump();
  EXPECT_TRUE(log.Contains(kWarnLevel, "its send instant is more than send_time_bound = 1000000 us past"))
      << log.Dump();
}

// With a send offset beyond the bound, a command stamped as it is written has its grid instant too
// far ahead: refused as ahead (at ERROR), not as late.
TEST_F(M5Streams, ACommandIsRefusedAsAheadOrLateByItsSendInstantNotItsStamp) {
  QuilpListener m5;
  M5Output unit(Node("  busy: false\n  send_interval: 1 ms\n  send_offset: 50 ms\n  send_time_bound: 1 ms\n" +
                     m5.SendKeys()),
                kFakeGeometry);
  StartAndWait(unit);
  LogCapture log;
  OutputSlot()->SetData(FloatVectorTT{0.25f, -0.5f}, 1, Hirlo::now());
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return unit.RefusedSendTimes() == 1; }, 2s)) << "not refused within 2 s";
  // The count goes up before the line is written: the line is waited for.
  ASSERT_TRUE(log.WaitFor(kErrorLevel, "M5Output: refused", std::chrono::milliseconds(2000))) << log.Dump();
  unit.Stop();
  EXPECT_TRUE(log.Contains(kErrorLevel, "M5Output: refused the command sample_id = 1 stamped ")) << log.Dump();
  EXPECT_TRUE(log.Contains(kErrorLevel, "its send instant lies more than send_time_bound = 1000 us ahead (1 "
                                        "refused so far)"))
      << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 0u) << log.Dump();
}

// The last look before the wire: a command whose sky pair, or whose M5 pair after the conversion,
// holds inf or NaN is refused as an error of m5.outbound and never reaches M5; the next one does.
TEST_F(M5Streams, ACommandHoldingNaNOrInfNeverReachesM5) {
  QuilpListener m5;
  M5Output unit(Node("  busy: false\n" + m5.SendKeys() + kWideBound), kFakeGeometry);
  StartAndWait(unit);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    FloatVectorTT sky;
  };
  const Case cases[] = {
      {"NaN tip", {nan, 0.5f}},
      {"inf tilt", {0.5f, -inf}},
      {"finite, but twice the tip is beyond the float range", {3e38f, 0.5f}},  // the fake doubles the tip
  };
  LogCapture log;
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputSlot()->SetData(c.sky, ++id, Hirlo::now());
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return unit.NonFiniteCommands() == id; }, 2s));
    EXPECT_EQ(Outbound().error_count, id);
  }
  OutputSlot()->SetData(FloatVectorTT{0.25f, -0.5f}, ++id, Hirlo::now());
  vorn::defs::M5Command command{};
  const auto r = m5.Receive(command);
  unit.Stop();
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.sampleId, id) << "a refused command was sent";
  EXPECT_EQ(Outbound().sample_count, 1u);
  EXPECT_EQ(log.Count(kErrorLevel, "M5Output: refused the command sample_id = 1: sky (nan, 0.5), M5 (nan, 1.5) holds "
                                   "inf or NaN (1 refused so far)"),
            1u)
      << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kErrorLevel), 1u) << "the 1st only\n" << log.Dump();
}

// A pointing sample with NaN or inf angles (the hour angle and declination that the M5 conversions
// take) is refused by the pointing input: M5 keeps getting commands converted with the last sound
// pointing, never NaN.
TEST_F(M5Streams, ANaNOrInfPointingSampleNeverReachesTheM5Conversion) {
  const int pfsPort = vorn::testing::FreeUdpPort();
  QuilpListener m5;
  PfsInput pfs(Node("  busy: false\n" + ListenKeys(pfsPort)));
  M5Output out(Node("  busy: false\n" + m5.SendKeys() + kWideBound), kFakeGeometry);
  StartAndWait(pfs);
  StartAndWait(out);
  QuilpSource source(pfsPort);
  const auto pfsInbound = [] { return RuntimeMonitor::GetInstance().state_pfs_inbound->GetTopicData(); };

  vorn::pfs::PFSTargetData sound{};
  sound.pointing.pointing_angle_1 = 0.125;
  sound.pointing.pointing_angle_2 = -0.75;
  ASSERT_FALSE(source.Send(sound, 1, Hirlo::now()));
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return pfsInbound().sample_count == 1; }, 3s));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double angle1, angle2;
  };
  const Case cases[] = {{"NaN hour angle and declination", nan, nan}, {"inf hour angle", inf, 0.5},
                        {"-inf declination", 0.5, -inf}};
  std::uint32_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::pfs::PFSTargetData bad{};
    bad.pointing.pointing_angle_1 = c.angle1;
    bad.pointing.pointing_angle_2 = c.angle2;
    ASSERT_FALSE(source.Send(bad, ++id, Hirlo::now()));
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return pfsInbound().error_count == id - 1; }, 3s))
        << "pfs.inbound counted " << pfsInbound().error_count << " invalid samples";
    EXPECT_EQ(pfs.NonFiniteSamples(), id - 1);

    OutputSlot()->SetData(FloatVectorTT{1.0f, 2.0f}, id, Hirlo::now());
    vorn::defs::M5Command command{};
    ASSERT_FALSE(m5.Receive(command).error);
    EXPECT_EQ(command.tip, 2.0);
    EXPECT_EQ(command.tilt, 6.0);
    const auto calls = Calls(g_skyToM5);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().angle1, 0.125) << "converted with a refused pointing";
    EXPECT_EQ(calls.back().angle2, -0.75);
  }
  pfs.Stop();
  out.Stop();
  EXPECT_EQ(pfsInbound().sample_count, 1u);
  EXPECT_EQ(Outbound().sample_count, std::size(cases));
  EXPECT_EQ(Outbound().error_count, 0u);
}

// An applied setpoint whose piston, tip or tilt is inf or NaN, or beyond the float range the slots
// keep, is refused: neither slot changes, it counts as an invalid sample, the 1st is logged.
TEST_F(M5Streams, AnAppliedSetpointHoldingNaNOrInfReachesNeitherSlot) {
  const int port = vorn::testing::FreeUdpPort();
  LogCapture log;
  M5Input unit(Node("  busy: false\n" + ListenKeys(port)), kFakeGeometry);
  StartAndWait(unit);
  QuilpSource m5(port);
  struct Case {
    const char* name;
    double piston, tip, tilt;
  };
  const Case cases[] = {
      {"NaN tip", 0.0, std::numeric_limits<double>::quiet_NaN(), 0.0},
      {"inf piston", std::numeric_limits<double>::infinity(), 0.0, 0.0},
      {"a tilt beyond the float range", 0.0, 0.0, 1e300},
  };
  std::uint32_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorn::defs::M5PttAct::Payload sample{};
    sample.piston = c.piston;
    sample.tip = c.tip;
    sample.tilt = c.tilt;
    ASSERT_FALSE(m5.Send(sample, ++id, Hirlo::now()));
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return Inbound().error_count == id; }, 3s));
    EXPECT_EQ(unit.NonFiniteSamples(), id);
  }
  vorn::defs::M5PttAct::Payload sound{};
  sound.tip = 1.0;
  ASSERT_FALSE(m5.Send(sound, ++id, Hirlo::now()));
  ASSERT_TRUE(vorn::testing::WaitFor([] { return Inbound().sample_count == 1; }, 3s));
  unit.Stop();
  auto sky = DataSyncManager::GetInstance().GetOrRegisterDataSync<M5InputDataSync>(M5InputDataSync::InstanceTag::kDefault);
  auto ao = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoM5PttActDataSync>(
      AoM5PttActDataSync::InstanceTag::kDefault);
  EXPECT_EQ(sky->GetAttribute().GetSampleId(), id) << "only the sound sample reached the sky slot";
  EXPECT_EQ(ao->GetAttribute().GetSampleId(), id);
  EXPECT_EQ(Calls(g_m5ToSky).size(), 1u) << "a refused sample was converted";
  EXPECT_EQ(log.Count(kWarnLevel, "M5Input::Work(): sample_id = 1 refused: "), 1u) << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 1u) << "the 1st only\n" << log.Dump();
}

TEST_F(M5Streams, AnAppliedSetpointReachesBothSlotsAndTheStreamState) {
  const int port = vorn::testing::FreeUdpPort();
  LogCapture log;
  M5Input unit(Node("  busy: false\n" + ListenKeys(port)), kFakeGeometry);
  StartAndWait(unit);
  QuilpSource m5(port);

  vorn::defs::M5PttAct::Payload sample{};
  sample.piston = 0.5;
  sample.tip = 1.25;
  sample.tilt = -2.5;
  sample.further.fill(0x5a);
  const auto headerTime = Tai(1'700'000'000'123'456'789);
  const auto before = Hirlo::now();
  ASSERT_FALSE(m5.Send(sample, 31, headerTime));
  ASSERT_TRUE(vorn::testing::WaitFor([] { return Inbound().sample_count == 1; }, 3s))
      << "m5.inbound saw " << Inbound().sample_count << " of 1 samples after 3 s";
  const auto after = Hirlo::now();

  auto sky = DataSyncManager::GetInstance().GetOrRegisterDataSync<M5InputDataSync>(M5InputDataSync::InstanceTag::kDefault);
  FloatVectorTT value;
  vorn::defs::sample_id_t id = 0;
  Hirlo::time_point stamp;
  EXPECT_TRUE(sky->GetAttribute().ReadData(value, id, stamp));
  EXPECT_EQ(value, (FloatVectorTT{11.25f, -12.5f}));
  EXPECT_EQ(id, 31u);
  EXPECT_GE(stamp, before) << "the reception instant, not the header time";
  EXPECT_LE(stamp, after);
  const auto calls = Calls(g_m5ToSky);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tip, 1.25);
  EXPECT_EQ(calls[0].tilt, -2.5);
  ExpectPresetPointing(calls[0]);

  auto ao = DataSyncManager::GetInstance().GetOrRegisterDataSync<AoM5PttActDataSync>(
      AoM5PttActDataSync::InstanceTag::kDefault);
  AoM5PttActData record;
  EXPECT_TRUE(ao->GetAttribute().ReadData(record, id, stamp));
  EXPECT_EQ(record.payload.values, (std::array<float, 3>{0.5f, 1.25f, -2.5f}));
  EXPECT_EQ(record.header.m5_time.ToTimePoint(), headerTime);
  EXPECT_EQ(record.header.valid, 1);
  EXPECT_EQ(id, 31u);
  EXPECT_EQ(stamp, headerTime);
  EXPECT_TRUE(log.Contains(kTraceLevel, "\tReceived M5 setpoint applied at ")) << log.Dump();

  // A sample of the wrong size is an invalid sample with a warning; time-outs count nothing.
  const std::array<std::uint8_t, 100> shortSample{};
  ASSERT_FALSE(m5.Send(shortSample, 32, headerTime));
  ASSERT_TRUE(vorn::testing::WaitFor([] { return Inbound().error_count == 1; }, 3s))
      << "m5.inbound saw " << Inbound().error_count << " of 1 invalid samples after 3 s";
  EXPECT_EQ(log.Count(kWarnLevel, "M5Input::Work(): ReceiveSample: "), 1u) << log.Dump();
  unit.Stop();
  const auto in = Inbound();
  EXPECT_EQ(in.sample_count, 1u);
  EXPECT_EQ(in.error_count, 1u) << "the receive time-outs of 2 ms in between counted nothing";
}

TEST_F(M5Streams, BothConversionsFollowThePointingOfTheLatestPfsSample) {
  const int pfsPort = vorn::testing::FreeUdpPort();
  QuilpListener m5;
  PfsInput pfs(Node("  busy: false\n" + ListenKeys(pfsPort)));
  M5Output out(Node("  busy: false\n" + m5.SendKeys() + kWideBound), kFakeGeometry);
  StartAndWait(pfs);
  StartAndWait(out);

  vorn::pfs::PFSTargetData sample{};
  sample.pointing.pointing_angle_1 = 0.125;
  sample.pointing.pointing_angle_2 = -0.75;
  QuilpSource source(pfsPort);
  ASSERT_FALSE(source.Send(sample, 5, Hirlo::now()));
  ASSERT_TRUE(vorn::testing::WaitFor(
      [] { return RuntimeMonitor::GetInstance().state_pfs_inbound->GetTopicData().sample_count == 1; }, 3s));

  OutputSlot()->SetData(FloatVectorTT{1.0f, 2.0f}, 1u, Hirlo::now());
  vorn::defs::M5Command command{};
  ASSERT_FALSE(m5.Receive(command).error);
  const auto calls = Calls(g_skyToM5);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].angle1, 0.125);
  EXPECT_EQ(calls[0].angle2, -0.75);
  EXPECT_EQ(calls[0].latitude, VornTelescopeStateManager::GetLatitude());
}

TEST_F(M5Streams, TheLibraryGeometryIsTheDefault) {
  QuilpListener m5;
  M5Output out(Node("  busy: true\n" + m5.SendKeys() + kWideBound));
  StartAndWait(out);
  OutputSlot()->SetData(FloatVectorTT{3e-6f, -1e-6f}, 8u, Hirlo::now());
  vorn::defs::M5Command command{};
  ASSERT_FALSE(m5.Receive(command).error);
  const FloatVectorTT want = vorn::common::math::applySky2M5(3e-6f, -1e-6f, -1.3493615328852238, -0.4624148042720943,
                                                            VornTelescopeStateManager::GetLatitude(), 1.0);
  EXPECT_EQ(command.tip, static_cast<double>(want.tip));
  EXPECT_EQ(command.tilt, static_cast<double>(want.tilt));
}

TEST_F(M5Streams, TheM5RoundTripFeedsTheM5Statistics) {
  RuntimeMonitor::GetInstance().stats_m5->Enable(1ms);
  const int inPort = vorn::testing::FreeUdpPort();
  QuilpListener m5;
  M5Output out(Node("  busy: false\n" + m5.SendKeys() + kWideBound), kFakeGeometry);
  M5Input in(Node("  busy: false\n" + ListenKeys(inPort)), kFakeGeometry);
  StartAndWait(out);
  StartAndWait(in);
  const auto stamp = Hirlo::now();
  OutputSlot()->SetData(FloatVectorTT{1.0f, 1.0f}, 3u, stamp);
  vorn::defs::M5Command command{};
  const auto r = m5.Receive(command);
  ASSERT_FALSE(r.error);
  QuilpSource answer(inPort);
  ASSERT_FALSE(answer.Send(vorn::defs::M5PttAct::Payload{}, 3, r.time));
  ASSERT_TRUE(vorn::testing::WaitFor([] { return Inbound().sample_count == 1 && Outbound().sample_count == 1; }, 3s))
      << "m5.inbound " << Inbound().sample_count << ", m5.outbound " << Outbound().sample_count << " of 1 after 3 s";
  const auto snap = RuntimeMonitor::GetInstance().stats_m5->GetSnapshot();
  EXPECT_TRUE(snap.started) << "one sent and one received time made a pair";
  EXPECT_EQ(snap.sent.start, stamp.time_since_epoch().count());
}

TEST_F(M5Streams, AFailedSendIsAnErrorNotASentSampleAndWarnsOncePerDecade) {
  LogCapture log;
  // The endpoint takes samples of at most 8 bytes: every 24-byte command fails with a size error.
  M5Output unit(Node("  busy: false\n  sample_size: 8\n" + QuilpListener().SendKeys() + kWideBound), kFakeGeometry);
  StartAndWait(unit);
  for (std::uint32_t i = 1; i <= 12; ++i) {
    OutputSlot()->SetData(FloatVectorTT{1.0f, 1.0f}, i, Hirlo::now());
    ASSERT_TRUE(vorn::testing::WaitFor([i] { return Outbound().error_count == i; }, 3s))
        << "m5.outbound counted " << Outbound().error_count << " of " << i << " failed sends after 3 s";
  }
  unit.Stop();
  EXPECT_EQ(unit.FailedSends(), 12u);
  const std::string text = "M5Output: SendSample(): " + std::make_error_code(std::errc::message_size).message() + " " +
                           std::to_string(EMSGSIZE);
  EXPECT_EQ(log.Count(kWarnLevel, text), 2u) << "the 1st and the 10th\n" << log.Dump();
  EXPECT_EQ(log.Count(kTraceLevel, "Sent M5 setpoint"), 0u);
  EXPECT_EQ(Outbound().sample_count, 0u);
  EXPECT_EQ(Performance().GetDataTopic().u5_fs_tt_time, 0) << "nothing reached M5";
}

// Commands replaced in the slot before the unit took them (the unit's thread held, here in the
// conversion of the command before, whose lock the test holds), judged on the unit's 1 ms grid:
// replaced by commands for later instants, their instants went without them: each counted as dropped
// in m5.outbound's error count and told at WARN once for the run (a repeating condition); replaced by
// newer commands for the same instant, they are superseded as the unit's schedule would have done:
// counted, no error, no log line. Either way the command that replaced them leaves.
TEST_F(M5Streams, ACommandReplacedInTheSlotBeforeTheUnitTookItIsDroppedWhenItsInstantWentWithoutIt) {
  struct Case {
    const char* what;
    std::chrono::microseconds step;  // between the stamps of commands 2, 3 and 4
    std::uint64_t missed;
    std::size_t warns;
  };
  const Case cases[] = {
      {"each replaced by one for the next instant", 1000us, 2, 1},
      {"each replaced by a newer one for the same instant", 200us, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    QuilpListener m5;
    M5Output unit(Node("  busy: false\n  send_interval: 1 ms\n  send_offset: 0 us\n" + m5.SendKeys() + kWideBound),
                  kFakeGeometry);
    StartAndWait(unit);
    const auto before = Outbound();
    const auto slot = OutputSlot();
    const auto g = NextGridPoint(10ms);
    {
      std::unique_lock held(g_callsMutex);  // the unit's conversion of command 1 waits for it
      slot->SetData(FloatVectorTT{1.0f, 1.0f}, 1u, g + 1ms);
      ASSERT_TRUE(vorn::testing::WaitFor([&] { return !slot->GetAttribute().IsNewData(); }, 5s))
          << "the unit did not take command 1 in 5 s";
      for (std::uint32_t id = 2; id <= 4; ++id) {
        slot->SetData(FloatVectorTT{1.0f, 1.0f}, id, g + 1100us + (id - 2) * c.step);
      }
    }
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 2; ++i) {
      vorn::defs::M5Command command{};
      const auto r = m5.Receive(command);
      ASSERT_FALSE(r.error) << r.error.message();
      ids.push_back(r.sampleId);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 4}));
    unit.Stop();
    EXPECT_EQ(unit.OverwrittenUnread(), 2u);
    EXPECT_EQ(unit.MissedUnread(), c.missed);
    EXPECT_EQ(Outbound().error_count - before.error_count, c.missed)
        << "the commands whose instants went without them, dropped";
    EXPECT_EQ(Outbound().sample_count - before.sample_count, 2u);
    EXPECT_EQ(log.Count(kWarnLevel, "M5Output: 2 commands replaced in the slot before the unit took them, each by one "
                                    "for a later instant (their instants went without them; 2 so far)"),
              c.warns)
        << log.Dump();
    EXPECT_EQ(log.Count(kWarnLevel, "replaced in the slot"), c.warns) << log.Dump();
  }
}

TEST_F(M5Streams, ARefusedDestinationCountsAsSent) {
  M5Output unit(Node(fmt::format("  busy: false\n  ip_dest: 127.0.0.1\n  udp_dest: {}\n{}", ClosedPort(), kWideBound)),
                kFakeGeometry);
  StartAndWait(unit);
  for (std::uint32_t i = 1; i <= 3; ++i) {
    OutputSlot()->SetData(FloatVectorTT{1.0f, 1.0f}, i, Hirlo::now());
    ASSERT_TRUE(vorn::testing::WaitFor([i] { return Outbound().sample_count == i; }, 3s))
        << "m5.outbound counted " << Outbound().sample_count << " of " << i << " sends after 3 s";
  }
  EXPECT_EQ(Outbound().error_count, 0u);
  EXPECT_EQ(unit.FailedSends(), 0u);
}

// The send-period window goes out after every 500th send, the first included, counted: a
// controller's ids are not read for it, so commands that all carry id 0 (no controller answers, a
// cycle without an answer repeats the last id) publish no more often than ids counting up.
TEST_F(M5Streams, SendPeriodLinesFollowEvery500thSendOnlyWithTelegrafDefaults) {
  using vorn::common::telegraf::TelemSender;
  struct Case {
    const char* name;
    std::string host;
    std::int32_t port;
    std::uint32_t commands;
    std::function<std::uint32_t(std::uint32_t)> id;  // of the i-th command
    std::vector<std::string> lines;
  };
  const std::string head = "/juv/cs/vorn(m5_output),rtc_performance=m5_output m5_time_since_last_send_";
  // Commands 1.5 ms apart. The first send opens the first window and publishes it empty; the first
  // interval after a publication opens the next window, the others fill it: 1001 sends, 3 windows.
  const std::vector<std::string> threeWindows = {head + "max_ms=0",   head + "mean_ms=0",   head + "stddev_ms=0",
                                                 head + "max_ms=1.5", head + "mean_ms=1.5", head + "stddev_ms=0",
                                                 head + "max_ms=1.5", head + "mean_ms=1.5", head + "stddev_ms=0"};
  const Case cases[] = {
      {"defaults set, ids counting up from 0", "127.0.0.1", 8094, 1001, [](std::uint32_t i) { return i; },
       threeWindows},
      {"defaults set, every id 0", "127.0.0.1", 8094, 1001, [](std::uint32_t) { return 0u; }, threeWindows},
      {"defaults set, ids counting up from 1", "127.0.0.1", 8094, 1001, [](std::uint32_t i) { return i + 1; },
       threeWindows},
      {"no host", "", 8094, 3, [](std::uint32_t) { return 0u; }, {}},
      {"port 0", "127.0.0.1", 0, 3, [](std::uint32_t) { return 0u; }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TelemSender::m_default_telegraph_host_ip_addr = c.host;
    TelemSender::m_default_telegraph_port = c.port;
    vorn::common::shmif::ShmIf registry;
    vorn::common::shmif::ShmReaderBoost queue(registry, "vorn_telemetry_queue");
    QuilpListener m5;
    M5Output unit(Node("  busy: false\n" + m5.SendKeys() + kWideBound), kFakeGeometry);
    StartAndWait(unit);
    const auto base = NextGridPoint(0ns) - 3s;  // in the past: every command leaves at once
    const std::uint32_t sentBefore = Outbound().sample_count;
    for (std::uint32_t i = 0; i < c.commands; ++i) {
      OutputSlot()->SetData(FloatVectorTT{}, c.id(i), base + std::chrono::microseconds(1500 * i));
      // Judged by the unit's own count: a receiver may take a repeated id for a repeat.
      ASSERT_TRUE(vorn::testing::WaitFor([&] { return Outbound().sample_count == sentBefore + i + 1; }, 3s))
          << "command " << i << " not sent within 3 s";
    }
    unit.Stop();
    std::vector<std::string> got;
    std::array<char, 256> message{};
    while (queue.TimedReceive(message.data(), 0us)) got.emplace_back(message.data());
    EXPECT_EQ(got, c.lines);
  }
}

}  // namespace
}  // namespace vorn_m5Streams_test
