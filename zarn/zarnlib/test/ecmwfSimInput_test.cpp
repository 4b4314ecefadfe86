// The simulated wavefront input on 127.0.0.1: one 1808-byte sample becomes one centroid error per
// imaging camera (the entry's own time, the sample id, flux 0, the entry's x and y) in the camera's
// resampler, the payload as received in EcmWfSimDataSync and one valid sample of ecm_wf_sim.inbound;
// a wrong-sized sample is a warned invalid sample that changes nothing else; time-outs are silent.
#include "zarnlib/ecmwfSimInput.hpp"

#include "skolt/logCapture.hpp"
#include "telescopeStreamsSupport.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <typeindex>

namespace vorn_ecmwfSimInput_test {
namespace {

using namespace vorn::testing::telescope;
using vorn::common::kDebugLevel;
using vorn::common::kWarnLevel;
using vorn::common::LogCapture;
using vorn::defs::CentroidError;
using vorn::defs::WfsPayload;
using vorn::zarn::DataSyncManager;
using vorn::zarn::EcmWfSimDataSync;
using vorn::zarn::ECMWFSimInput;
using vorn::zarn::ResamplerManager;
using vorn::zarn::RuntimeMonitor;

namespace {

// Runs the simulated wavefront input against a sender on loopback and checks what arrives in the
// process-wide places it feeds: the inbound metric, one resampler per camera and the data slot.
// Reception happens on the unit's thread, so a test sends a payload, waits until the inbound
// counters show it and only then reads the results. The counters are compared with absolute
// numbers, so a test that sends needs them to start at 0. The helpers find the resamplers and the
// slot by key and not through the unit.
class ECMWFSim : public LibraryTest {
 protected:
  // Returns a snapshot by value, so a wait has to call it again on each poll instead of keeping
  // one result.
  static vorn::common::shmif::InterfaceMetric Inbound() {
    return RuntimeMonitor::GetInstance().state_ecm_wf_sim_inbound->GetTopicData();
  }
  // Only looks up, without registering: the result is null when nobody has registered this id and
  // camera, which the tests use to prove absence. The static cast holds because CentroidError is
  // part of the key.
  static std::shared_ptr<vorn::signal_processing::Resampler<CentroidError>> Resampler(const std::string& id,
                                                                                      int camera) {
    return std::static_pointer_cast<vorn::signal_processing::Resampler<CentroidError>>(
        ResamplerManager::GetInstance().GetResampler({std::type_index(typeid(CentroidError)), id, camera}));
  }
  // Registers the slot if it is not there yet, so it makes no difference whether the test or the
  // unit asks first.
  static std::shared_ptr<EcmWfSimDataSync> Slot() {
    return DataSyncManager::GetInstance().GetOrRegisterDataSync<EcmWfSimDataSync>(
        EcmWfSimDataSync::InstanceTag::kDefault);
  }
};

// A payload whose head and unread bytes are not zero, entry i timed at base + i us.
WfsPayload Payload(Hirlo::time_point base, const std::array<std::pair<double, double>, 4>& xy) {
  WfsPayload p{};
  p.head.fill(std::byte{0xa5});
  for (std::size_t i = 0; i < 4; ++i) {
    // Times 1 us apart make a mix-up of entries visible: camera 2 has to receive exactly base + 2
    // us.
    p.entries[i].time = hirlo::detail::TransportTimepoint(base + std::chrono::microseconds(i));
    // The reserved and unused bytes differ per entry as well (entry 2 gets 0x01020306 and 0x52),
    // so the byte comparison of the slot would notice swapped entries.
    p.entries[i].time_reserved = 0x01020304u + static_cast<std::uint32_t>(i);
    p.entries[i].x = xy[i].first;
    p.entries[i].y = xy[i].second;
    p.entries[i].unused.fill(std::byte{static_cast<unsigned char>(0x50 + i)});
  }
  return p;
}

bool SameBytes(const WfsPayload& a, const WfsPayload& b) { return std::memcmp(&a, &b, sizeof(WfsPayload)) == 0; }

}  // namespace

TEST_F(ECMWFSim, ASampleGivesEachImagingCameraTheCentroidErrorOfItsEntry) {
  const int port = vorn::testing::FreeUdpPort();
  ECMWFSimInput unit(Node("  busy: false\n" + ListenKeys(port)));
  EXPECT_EQ(unit.GetName(), "ECMWFSimInput");

  // Until the first sample the slot holds the stream's default payload.
  const auto slot = Slot();
  {
    std::array<std::byte, sizeof(WfsPayload)> want{};
    // The layout is a 32-byte head and four entries of 444 bytes, 32 + 4 * 444 = 1808. The default
    // payload is zero except for one byte in each entry, at offsets 43, 487, 931 and 1375.
    for (std::size_t i = 0; i < 4; ++i) want[32 + 444 * i + 11] = std::byte{1};
    EXPECT_EQ(std::memcmp(&slot->GetAttribute().GetData(), want.data(), want.size()), 0);
    // The default payload must not pass for received data, or a reader would take it for a sample.
    EXPECT_FALSE(slot->GetAttribute().IsNewData());
  }

  LogCapture log;
  StartAndWait(unit);
  QuilpSource simulator(port);
  // Old enough to differ clearly from the time of receipt, yet well within the default entry time
  // bound of 1 s.
  const auto entryTime = Hirlo::now() - 20ms;
  const WfsPayload sent = Payload(entryTime, {{{0.5, -1.0}, {2.0, 3.0}, {1.5, -0.25}, {-4.0, 0.125}}});
  // Together with the time taken after the wait, this brackets the write to the slot. The entry
  // times are about 20 ms older and the header time is years older, so a slot stamped with either
  // would fall below this value.
  const auto before = Hirlo::now();
  // The header time is far outside the entry time bound, and the sample is still taken: the bound
  // applies to the entries' times, not to the time of the quilp header.
  ASSERT_FALSE(simulator.Send(sent, 77, Tai(1'600'000'000'000'000'000)));
  // The checks after this wait read resamplers and slot at once, so the unit has to count a sample
  // only after it has filled both.
  ASSERT_TRUE(vorn::testing::WaitFor([] { return Inbound().sample_count == 1; }, 3s))
      << "ecm_wf_sim.inbound saw " << Inbound().sample_count << " of 1 samples after 3 s";
  const auto after = Hirlo::now();

  const double xy[4][2] = {{0.5, -1.0}, {2.0, 3.0}, {1.5, -0.25}, {-4.0, 0.125}};
  for (int camera = 0; camera < 4; ++camera) {
    SCOPED_TRACE(camera);
    const auto resampler = Resampler("default_resampler", camera);
    ASSERT_TRUE(resampler);
    const auto got = resampler->GetSample();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->timestamp, entryTime + std::chrono::microseconds(camera)) << "the entry's own time";
    EXPECT_EQ(got->sample_id, 77u);
    EXPECT_EQ(got->padding, 0u);
    EXPECT_EQ(got->slope, (vorn::defs::Slope{0.0, xy[camera][0], xy[camera][1]}));
    // GetSample took the sample out; nothing may remain, which shows that the camera got one
    // centroid error and not several.
    EXPECT_FALSE(resampler->HasSamples());
  }

  WfsPayload kept;
  vorn::defs::sample_id_t id = 0;
  Hirlo::time_point stamp;
  EXPECT_TRUE(slot->GetAttribute().ReadData(kept, id, stamp));
  EXPECT_TRUE(SameBytes(kept, sent)) << "the slot holds the payload as received, head and unread bytes included";
  EXPECT_EQ(id, 77u);
  EXPECT_GE(stamp, before) << "the time of the write, not a time of the payload";
  EXPECT_LE(stamp, after);
  EXPECT_TRUE(log.Contains(kDebugLevel, "\tReceived ECMWFSim input at ")) << log.Dump();
  EXPECT_TRUE(log.Contains(kDebugLevel, "SampleId = 77")) << log.Dump();
}

TEST_F(ECMWFSim, AWrongSizedSampleIsAWarnedInvalidSampleAndTimeOutsAreSilent) {
  const int port = vorn::testing::FreeUdpPort();
  ECMWFSimInput unit(Node("  busy: false\n" + ListenKeys(port)));
  LogCapture log;
  StartAndWait(unit);
  QuilpSource simulator(port);

  // One byte less than the 1808 of a payload.
  const std::array<std::uint8_t, 1807> shortSample{};
  ASSERT_FALSE(simulator.Send(shortSample, 5, Hirlo::now()));
  ASSERT_TRUE(vorn::testing::WaitFor([] { return Inbound().error_count == 1; }, 3s))
      << "ecm_wf_sim.inbound saw " << Inbound().error_count << " of 1 invalid samples after 3 s";
  EXPECT_EQ(log.Count(kWarnLevel, "ECMWFSimInput: ReceiveSample(): "), 1u) << log.Dump();
  // Stopping first keeps later receive time-outs from touching the metric while it is being
  // checked.
  unit.Stop();

  const auto in = Inbound();
  EXPECT_EQ(in.sample_count, 0u);
  EXPECT_EQ(in.error_count, 1u) << "the receive time-outs of 2 ms in between counted nothing";
  EXPECT_FALSE(Slot()->GetAttribute().IsNewData());
  for (int camera = 0; camera < 4; ++camera) EXPECT_FALSE(Resampler("default_resampler", camera)->HasSamples());
}

TEST_F(ECMWFSim, TheFourResamplersAreThoseOfTheNamedDefinitionSharedWithTheirConsumers) {
  const int port = vorn::testing::FreeUdpPort();
  const auto node = Node("  busy: false\n  cent_err_resampler: up_chain\n" + ListenKeys(port));
  ECMWFSimInput unit(node);
  for (int camera = 0; camera < 4; ++camera) {
    SCOPED_TRACE(camera);
    // The consumer's node holds nothing but the resampler key. Comparing the shared pointers tests
    // identity: the unit registered the object first and the consumer must get that same one, not
    // an equal copy.
    const auto consumer =
        ResamplerManager::GetInstance()
            .GetOrRegisterResampler<CentroidError, vorn::signal_processing::NoDataAccessor<CentroidError>>(
                Node("  cent_err_resampler: up_chain\n"), "cent_err_resampler", camera, false);
    EXPECT_EQ(consumer, Resampler("up_chain", camera));
    // Holds only if no default_resampler registered earlier in the process survives into this
    // test.
    EXPECT_FALSE(Resampler("default_resampler", camera));
  }
  EXPECT_FALSE(Resampler("up_chain", 4)) << "only the imaging cameras";
}

// A sample with an x or y that is inf or NaN, or beyond the float range the field-stabilization
// record keeps, is refused: no resampler and not the slot get it, it counts as an invalid sample
// and the 1st is logged.
TEST_F(ECMWFSim, ASampleHoldingNaNOrInfReachesNoResampler) {
  const int port = vorn::testing::FreeUdpPort();
  ECMWFSimInput unit(Node("  busy: false\n" + ListenKeys(port)));
  LogCapture log;
  StartAndWait(unit);
  QuilpSource simulator(port);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each case has a single bad value, placed in a different entry, so one bad coordinate must be
  // enough to refuse the whole sample. 1e300 is finite as a double but lies above the largest
  // float, about 3.4e38.
  const std::array<std::pair<double, double>, 4> cases[] = {
      {{{0.5, -1.0}, {nan, 3.0}, {1.5, -0.25}, {-4.0, 0.125}}},
      {{{0.5, -1.0}, {2.0, 3.0}, {1.5, -0.25}, {-4.0, -inf}}},
      {{{1e300, -1.0}, {2.0, 3.0}, {1.5, -0.25}, {-4.0, 0.125}}},
  };
  std::uint32_t id = 0;
  for (const auto& xy : cases) {
    SCOPED_TRACE(id);
    const WfsPayload bad = Payload(Hirlo::now(), xy);
    EXPECT_FALSE(ECMWFSimInput::IsFinite(bad));
    ASSERT_FALSE(simulator.Send(bad, ++id, Hirlo::now()));
    // The ids run from 1 and all samples so far are refused, so the latest id is also the expected
    // error count: 1, 2, 3.
    ASSERT_TRUE(vorn::testing::WaitFor([&] { return Inbound().error_count == id; }, 3s));
  }
  // The valid sample gets id 4. It shows that the unit goes on after refusals, and since it is the
  // only sample a resampler may hold, any refused one before it would be noticed.
  ASSERT_FALSE(simulator.Send(Payload(Hirlo::now(), {{{0.5, -1.0}, {2.0, 3.0}, {1.5, -0.25}, {-4.0, 0.125}}}), ++id,
                              Hirlo::now()));
  ASSERT_TRUE(vorn::testing::WaitFor([] { return Inbound().sample_count == 1; }, 3s));
  unit.Stop();
  EXPECT_EQ(unit.NonFiniteSamples(), std::size(cases));
  for (int camera = 0; camera < 4; ++camera) {
    SCOPED_TRACE(camera);
    const auto resampler = Resampler("default_resampler", camera);
    ASSERT_TRUE(resampler);
    const auto got = resampler->GetSample();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->sample_id, id) << "a refused sample reached the resampler";
    EXPECT_FALSE(resampler->HasSamples());
  }
  EXPECT_EQ(Slot()->GetAttribute().GetSampleId(), id);
  EXPECT_EQ(log.Count(kWarnLevel, "ECMWFSimInput: SampleId = 1 refused: "), 1u) << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 1u) << "the 1st only\n" << log.Dump();
}


// An entry time that cannot be true (0, the end of the clock's range, an hour ahead or past) is
// refused as other wrong input is: the sample reaches no resampler and not the slot, counts as an
// invalid sample and the 1st refusal is logged. Entry times within the bound are taken, whichever
// entry holds them. The bound is "entry_time_bound" (10 s here, so that no stall of a loaded host
// moves a taken time out of it), 1 s without the key.
TEST_F(ECMWFSim, AnEntryTimeFurtherThanTheBoundFromItsReceiptIsRefused) {
  const int port = vorn::testing::FreeUdpPort();
  ECMWFSimInput unit(Node("  busy: false\n  entry_time_bound: 10000 ms\n" + ListenKeys(port)));
  EXPECT_EQ(unit.EntryTimeBound(), 10s);
  LogCapture log;
  StartAndWait(unit);
  QuilpSource simulator(port);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::size_t entry;
    // A function and not a value, because the table is built before the first send: a stored "now
    // + 1 s" would age while the earlier cases wait for their counters.
    std::function<Hirlo::time_point()> stamp;
    bool taken;
  };
  const Case cases[] = {
      {"0, the epoch", 0, [] { return Tai(0); }, false},
      {"INT64_MAX", 3, [] { return Tai(kMax); }, false},
      {"INT64_MIN", 1, [] { return Tai(kMin); }, false},
      {"an hour ahead", 2, [] { return Hirlo::now() + 1h; }, false},
      {"an hour past", 0, [] { return Hirlo::now() - 1h; }, false},
      {"a second ahead", 3, [] { return Hirlo::now() + 1s; }, true},
      {"a second past", 1, [] { return Hirlo::now() - 1s; }, true},
  };
  std::uint32_t id = 0;
  std::uint64_t refused = 0, taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All four entries start out valid and then one gets the case's time, so a refusal is due to
    // that entry alone.
    WfsPayload sample = Payload(Hirlo::now(), {{{0.5, -1.0}, {2.0, 3.0}, {1.5, -0.25}, {-4.0, 0.125}}});
    sample.entries[c.entry].time = hirlo::detail::TransportTimepoint(c.stamp());
    ASSERT_FALSE(simulator.Send(sample, ++id, Hirlo::now()));
    (c.taken ? taken : refused) += 1;
    // Waiting for both counters also catches a sample counted on the wrong side. The cases end at
    // 5 refused and 2 taken.
    ASSERT_TRUE(vorn::testing::WaitFor(
        [&] { return Inbound().error_count == refused && Inbound().sample_count == taken; }, 3s))
        << "ecm_wf_sim.inbound: " << Inbound().sample_count << " valid, " << Inbound().error_count << " invalid";
    const auto got = Resampler("default_resampler", static_cast<int>(c.entry))->GetSample();
    // The id is compared as well, because a camera may still hold an older sample: the sixth one
    // goes to all four cameras, but only camera 3 is read after it.
    EXPECT_EQ(got.has_value() && got->sample_id == id, c.taken);
    EXPECT_EQ(Slot()->GetAttribute().GetSampleId() == id, c.taken);
  }
  unit.Stop();
  EXPECT_EQ(unit.EntryTimeRefusals(), refused);
  // The two kinds of refusal have separate counters; a wrong time must not count as a non-finite
  // value.
  EXPECT_EQ(unit.NonFiniteSamples(), 0u);
  // Only the first refusal is logged, so this text depends on the epoch case with entry 0 staying
  // first in the table.
  EXPECT_TRUE(log.Contains(kWarnLevel, "ECMWFSimInput: SampleId = 1 refused: the entry of IMG_GP1 is stamped "
                                       "00:00:00.000000 TAI ("))
      << log.Dump();
  // The configured 10000 ms appears in microseconds, as 10000000 us.
  EXPECT_TRUE(log.Contains(kWarnLevel, " s from now), further than entry_time_bound = 10000000 us from now (1 so far)"))
      << log.Dump();
  EXPECT_EQ(log.CountAtLevel(kWarnLevel), 1u) << "the 1st only\n" << log.Dump();
}

TEST_F(ECMWFSim, TheEntryTimeBoundIsOneSecondUnlessConfiguredAboveZero) {
  // The unit is a temporary that is never started; the bound is already known after construction.
  EXPECT_EQ(ECMWFSimInput(Node("  busy: false\n" + ListenKeys(vorn::testing::FreeUdpPort()))).EntryTimeBound(), 1s);
  LogCapture log;
  EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([] {
              // A bound of 0 is refused by the constructor, and the message quotes the value as it
              // was written in the configuration. The rest of the node is complete, so nothing
              // else in it can cause the error.
              ECMWFSimInput(Node("  busy: false\n  entry_time_bound: 0 ms\n" + ListenKeys(vorn::testing::FreeUdpPort())));
            }),
            "ECMWFSimInput: entry_time_bound '0 ms' must be above 0");
}
}  // namespace
}  // namespace vorn_ecmwfSimInput_test
