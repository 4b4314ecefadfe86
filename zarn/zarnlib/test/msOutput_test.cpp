// The main-structure output on 127.0.0.1: a correction through a chained upsampling resampler
// becomes one record per grid instant, in the resampler's order; failed sends are errors; samples
// that reached a shared resampler before the start are dropped.
#include "telescopeStreamsSupport.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/defs/telescopeStreamTypes.hpp"
#include "zarnlib/msOutput.hpp"

#include <boost/endian/conversion.hpp>

#include <bit>
#include <cstring>
#include <limits>
#include <thread>

namespace vorn_msOutput_test {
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

double BeDoubleAt(const void* record, std::size_t offset) {
  std::uint64_t be;
  std::memcpy(&be, static_cast<const std::uint8_t*>(record) + offset, 8);
  return std::bit_cast<double>(boost::endian::big_to_native(be));
}

// A bound on the send instants wide enough for the tests that place their corrections well ahead.
constexpr const char* kWideBound = "  send_time_bound: 60000 ms\n";

class MsOutputStream : public LibraryTest {
 protected:
  static std::shared_ptr<MSOutputDataSync> Slot() {
    return DataSyncManager::GetInstance().GetOrRegisterDataSync<MSOutputDataSync>(
        MSOutputDataSync::InstanceTag::kDefault, false);
  }
  static vorn::common::shmif::InterfaceMetric Outbound() {
    return RuntimeMonitor::GetInstance().state_ms_outbound->GetTopicData();
  }
};

}  // namespace

TEST_F(MsOutputStream, AnUpsampledCorrectionLeavesAsOneRecordPerGridInstant) {
  QuilpListener ms;
  LogCapture log;
  MSOutput unit(Node("  busy: false\n  resampler: up_chain\n  send_interval: 1 ms\n  send_offset: 30 us\n" +
                     ms.SendKeys() + kWideBound));
  StartAndWait(unit);
  // 250 Hz in, 1 kHz out: the correction stamped g + 250 us gives outputs at g + 250 us + k ms,
  // each sent at the next millisecond plus the offset.
  const auto g = NextGridPoint(10ms);
  Slot()->SetData(FloatVectorTT{0.25f, -0.5f}, 77u, g + 250us);
  for (std::uint32_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const auto instant = g + std::chrono::milliseconds(k + 1) + 30us;
    vorn::defs::MsCorrection record;
    const auto r = ms.Receive(record);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.size, 28u);
    EXPECT_EQ(r.sampleId, k + 1) << "the upsampler numbers its own outputs";
    EXPECT_EQ(r.time, instant);
    EXPECT_GE(r.arrival, instant) << "sent before its instant";
    EXPECT_EQ(hirlo::detail::TransportTimepoint::FromBytes(&record).ToTimePoint(), instant);
    EXPECT_EQ(BeDoubleAt(&record, 8), 0.25);
    EXPECT_EQ(BeDoubleAt(&record, 16), -0.5);
    EXPECT_EQ(boost::endian::load_big_u32(reinterpret_cast<const unsigned char*>(&record) + 24), 1u);
  }
  unit.Stop();
  EXPECT_EQ(Outbound().sample_count, 4u);
  EXPECT_EQ(log.Count(kTraceLevel, "\t-> Sent MS correction at "), 4u) << log.Dump();
  const auto perf = Performance().GetDataTopic();
  EXPECT_EQ(perf.ms_fs_tt_time, (g + 4ms + 30us).time_since_epoch().count());
  EXPECT_EQ(perf.ms_fs_tt_tip, 0.25f);
  EXPECT_EQ(perf.ms_fs_tt_tilt, -0.5f);
}

TEST_F(MsOutputStream, SamplesHeldBeforeTheStartAreDropped) {
  QuilpListener ms;
  MSOutput unit(Node("  busy: false\n  resampler: up_chain\n" + ms.SendKeys() + kWideBound));
  unit.GetResampler()->AddSample(MsOutputSample{Hirlo::now(), 1, {1.0f, 1.0f}});
  ASSERT_TRUE(unit.GetResampler()->HasSamples());
  StartAndWait(unit);
  EXPECT_FALSE(unit.GetResampler()->HasSamples()) << "drained before the start promise";
  unit.Stop();
  EXPECT_EQ(Outbound().sample_count, 0u);
}

// A correction left in the slot while the unit was stopped is from an earlier run: at the next
// start it is dropped, counted and logged once; the first record that leaves is the first
// correction written after the start.
TEST_F(MsOutputStream, ACorrectionWrittenBeforeTheStartIsNotSent) {
  QuilpListener ms;
  MSOutput unit(Node("  busy: false\n  resampler: up_chain\n  send_interval: 1 ms\n  send_offset: 0 us\n" +
                     ms.SendKeys() + kWideBound));
  StartAndWait(unit);
  unit.Stop();
  Slot()->SetData(FloatVectorTT{9.0f, 9.0f}, 7u, Hirlo::now() - 4s);
  LogCapture log;
  StartAndWait(unit);
  // 250 Hz in, 1 kHz out: the correction gives four records, from its own time stamp on.
  const auto g = NextGridPoint(10ms);
  Slot()->SetData(FloatVectorTT{0.25f, -0.5f}, 8u, g);
  vorn::defs::MsCorrection record;
  const auto r = ms.Receive(record);
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.time, g) << "the first record is not the correction written after the start";
  EXPECT_EQ(BeDoubleAt(&record, 8), 0.25);
  EXPECT_TRUE(vorn::testing::WaitFor([] { return Outbound().sample_count == 4; }, 2000ms))
      << Outbound().sample_count << " records sent, want 4";
  unit.Stop();
  EXPECT_EQ(unit.StaleCorrectionsDropped(), 1u);
  EXPECT_EQ(log.Count(kDebugLevel, "MSOutput: correction sample_id = 7 (time stamp "), 1u) << log.Dump();
}

// The upsampled series of one correction reaches a whole input period ahead; each record is judged
// against "send_time_bound" when its turn comes, so a bound shorter than the series still lets
// every record of a correction stamped now leave. 50 Hz in: a series of 20 ms, so that the bound
// (10 ms) lies well beyond a stall of the loaded host (the sanitizers) and well within the series.
// A host that still holds the output up for longer than the bound makes it refuse records, as it
// must: the unit's own count of refusals says so, every record is either sent on its instant or
// refused, and the series is sent again (up to five times) until one leaves whole. Each correction
// is written at an instant of the 50 Hz grid of the first, as the controller writes them: a
// correction off that grid would make the upsampler skip the periods it counts as missed.
TEST_F(MsOutputStream, AnUpsampledSeriesIsJudgedRecordByRecordAgainstTheBound) {
  QuilpListener ms;
  MSOutput unit(Node("  busy: false\n  resampler: up_fifty\n  send_interval: 1 ms\n  send_offset: 0 us\n"
                     "  send_time_bound: 10 ms\n" +
                     ms.SendKeys()));
  EXPECT_EQ(unit.GetSendTimeBound(), 10ms);
  StartAndWait(unit);
  std::uint64_t sent = 0;
  bool whole = false;
  std::string attempts;
  const auto first = Hirlo::now();
  for (std::uint32_t attempt = 0; attempt < 5 && !whole; ++attempt) {
    SCOPED_TRACE(attempt);
    const auto refusedBefore = unit.RefusedSendTimes();
    const auto stamp = first + std::chrono::ceil<std::chrono::duration<std::int64_t, std::ratio<1, 50>>>(
                                   Hirlo::now() - first);
    while (Hirlo::now() < stamp) std::this_thread::sleep_for(100us);  // the controller's next instant
    Slot()->SetData(FloatVectorTT{0.25f, -0.5f}, 77u + attempt, stamp);  // records at stamp + 0, 1, ..., 19 ms
    std::uint64_t received = 0;
    std::int64_t last = -1;
    for (;;) {
      vorn::defs::MsCorrection record;
      if (received + (unit.RefusedSendTimes() - refusedBefore) == 20) break;
      const auto r = ms.Receive(record, 1s);
      if (r.error) break;
      // On the grid of the series, in order.
      const auto k = std::chrono::duration_cast<std::chrono::milliseconds>(r.time - CeilToNextInterval(stamp, 1ms, 0us)).count();
      ASSERT_TRUE(k > last && k < 20) << "record " << k << " after " << last;
      EXPECT_EQ(r.time, CeilToNextInterval(stamp + std::chrono::milliseconds(k), 1ms, 0us));
      last = k;
      ++received;
    }
    const auto refused = unit.RefusedSendTimes() - refusedBefore;
    EXPECT_EQ(received + refused, 20u) << received << " records received, " << refused << " refused";
    sent += received;
    whole = received == 20 && refused == 0;
    attempts += fmt::format(" {} sent and {} refused;", received, refused);
  }
  EXPECT_TRUE(whole) << "no series of five left whole:" << attempts;
  unit.Stop();
  EXPECT_EQ(Outbound().sample_count, sent);
}

// A correction stamped far ahead or far behind (or with a corrupt extreme) by the controller is
// refused as an error of ms.outbound, counted and logged at the 1st refusal; the next correction
// leaves at its own grid instant.
TEST_F(MsOutputStream, ACorrectionStampedBeyondTheBoundIsRefusedAndTheNextLeavesAtItsInstant) {
  QuilpListener ms;
  EXPECT_EQ(MSOutput(Node("  busy: false\n  send_interval: 1 ms\n" + ms.SendKeys())).GetSendTimeBound(), 5ms)
      << "the default: five 1 ms intervals";
  // A bound far beyond a stall of the loaded host, far below the 20 s of the cases.
  MSOutput unit(Node("  busy: false\n  send_interval: 1 ms\n  send_offset: 30 us\n  send_time_bound: 1000 ms\n" +
                     ms.SendKeys()));
  StartAndWait(unit);
  const Hirlo::time_point stamps[] = {Hirlo::now() + 20s, Hirlo::now() - 20s, Hirlo::time_point::max(),
                                      Hirlo::time_point::min()};
  LogCapture log;
  std::uint32_t id = 0;
  std::uint32_t refused = 0;
  for (const auto& bad : stamps) {
    SCOPED_TRACE(refused);
    Slot()->SetData(FloatVectorTT{9.0f, 9.0f}, ++id, bad);
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return unit.RefusedSendTimes() == refused + 1; }, 2s))
        << "correction " << id << " was not refused within 2 s";
    ++refused;
    EXPECT_EQ(Outbound().error_count, refused);
    EXPECT_EQ(RuntimeMonitor::GetInstance().state_ms_outbound->Dropped(), refused)
        << "a correction refused for its instant is dropped unsent, not a failed send";

    const Hirlo::time_point stamp = Hirlo::now();
    Slot()->SetData(FloatVectorTT{0.25f, -0.5f}, ++id, stamp);
    vorn::defs::MsCorrection record;
    const auto r = ms.Receive(record);
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.sampleId, id) << "the refused correction was sent";
    EXPECT_EQ(r.time, CeilToNextInterval(stamp, 1ms, 30us)) << "not at its own grid instant";
  }
  unit.Stop();
  EXPECT_EQ(Outbound().sample_count, std::size(stamps));
  // The 1st of the stamps ahead (per decade), wrong input, at ERROR; the start of the late ones (a
  // repeating condition), which this host's own stalls make, at WARN.
  EXPECT_EQ(log.Count(kErrorLevel, "MSOutput: refused the correction sample_id = 1 stamped "), 1u) << log.Dump();
  EXPECT_EQ(log.Count(kWarnLevel, "MSOutput: refused the correction sample_id = 3 stamped "), 1u) << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kErrorLevel), 1u) << log.Dump();
}

TEST_F(MsOutputStream, ACorrectionHoldingNaNOrInfIsRefused) {
  QuilpListener ms;
  MSOutput unit(Node("  busy: false\n" + ms.SendKeys() + kWideBound));
  StartAndWait(unit);
  LogCapture log;
  const FloatVectorTT bad[] = {{std::numeric_limits<float>::quiet_NaN(), 0.0f},
                               {0.0f, -std::numeric_limits<float>::infinity()}};
  std::uint32_t id = 0;
  for (const auto& value : bad) {
    Slot()->SetData(value, ++id, Hirlo::now());
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return unit.NonFiniteCorrections() == id; }, 2s));
    EXPECT_EQ(Outbound().error_count, id);
  }
  Slot()->SetData(FloatVectorTT{0.25f, -0.5f}, ++id, Hirlo::now());
  vorn::defs::MsCorrection record;
  const auto r = ms.Receive(record);
  unit.Stop();
  ASSERT_FALSE(r.error) << r.error.message();
  EXPECT_EQ(r.sampleId, id);
  EXPECT_EQ(Outbound().sample_count, 1u);
  EXPECT_EQ(log.Count(kErrorLevel, "MSOutput: refused the correction sample_id = 1: (nan, 0) holds inf or NaN (1 "
                                   "refused so far)"),
            1u)
      << log.Dump();
}

TEST_F(MsOutputStream, AFailedSendWarnsPerDecadeWithoutTraceAndCountsAnError) {
  LogCapture log;
  MSOutput unit(Node("  busy: false\n  sample_size: 8\n" + QuilpListener().SendKeys() + kWideBound));
  StartAndWait(unit);
  for (std::uint32_t i = 1; i <= 11; ++i) {
    Slot()->SetData(FloatVectorTT{}, i, Hirlo::now());
    ASSERT_TRUE(vorn::testing::WaitFor([i] { return Outbound().error_count == i; }, 3s))
        << "ms.outbound counted " << Outbound().error_count << " of " << i << " failed sends after 3 s";
  }
  unit.Stop();
  EXPECT_EQ(unit.FailedSends(), 11u);
  EXPECT_EQ(log.Count(kWarnLevel, "MsOutput: SendSample(): "), 2u) << log.Dump();
  EXPECT_EQ(log.Count(kTraceLevel, "Sent MS correction"), 0u);
  EXPECT_EQ(Outbound().sample_count, 0u);
  EXPECT_EQ(Performance().GetDataTopic().ms_fs_tt_time, 0);
}

}  // namespace
}  // namespace vorn_msOutput_test
