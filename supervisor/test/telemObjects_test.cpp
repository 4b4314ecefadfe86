// The telemetry objects against an online database of the test's own (SQLite) and a
// publish/subscribe interface on loopback DDS: the points they write (values, time stamps,
// qualities), the parts of the samples they fill, their connection, and the simulated records.
#include "vornsup/commsInterfaceTelem.hpp"
#include "vornsup/controlTelem.hpp"
#include "vornsup/fieldStabilizationTelem.hpp"
#include "vornsup/hespTelem.hpp"
#include "vornsup/telemTime.hpp"
#include "vornsup/toolTelem.hpp"
#include "vornsup/wavefrontTelem.hpp"

#include "supervisorTestSupport.hpp"

#include "hirlo/hirlo.hpp"
#include "skolt/logCapture.hpp"
#include "sqliteFault.hpp"
#include "vorn/testing/thrownText.hpp"

#include <date/date.h>
#include <log4cplus/loglevel.h>

#include <cstring>

namespace vorn_telemObjects_test {
namespace {

namespace {

using namespace vorn::app;
using namespace vorn::common::shmif;
using juv::pesk::PykPeskRecord;
using vornsup_test::kPrefix;

// Nanoseconds in a second; the record times and the point times are both counted in nanoseconds.
constexpr std::int64_t kSecond = 1'000'000'000;

// TAI nanoseconds of a UTC calendar time plus the offset TAI - UTC that held then.
std::int64_t Tai(date::sys_days day, std::int64_t taiMinusUtcSeconds, std::int64_t nanoseconds = 0) {
  // sys_days counts whole days, hence the cast to nanoseconds before the offset is added.
  // Tai(k2017, 37) is midnight UTC of that day plus 37 s.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(day.time_since_epoch()).count() +
         taiMinusUtcSeconds * kSecond + nanoseconds;
}
// The first instant after the leap second that ended 2016, where TAI - UTC went from 36 s to 37 s.
constexpr auto k2017 = date::sys_days{date::year{2017} / 1 / 1};
// The uneven fraction .123456789 uses all nine digits, so a loss of nanoseconds on the way to a
// point or a log line would show.
const std::int64_t kRecordTime = Tai(date::sys_days{date::year{2026} / 3 / 5}, 37, 123'456'789);
// The same instant without the offset, thus 37 s less than kRecordTime; it is the time stamp
// expected on the points.
const std::int64_t kRecordUtc =
    std::chrono::duration_cast<std::chrono::nanoseconds>(date::sys_days{date::year{2026} / 3 / 5}.time_since_epoch())
        .count() +
    123'456'789;
// kRecordTime as the clock prints a time point.
constexpr const char* kRecordTimeText = "2026-03-05T00:00:37.123456789 TAI";
// The largest simulated value at the scale 0.001: the largest draw, 9999, times 0.001f in float
// arithmetic as the simulation does it, which is 9.9990005, just above 9.999f.
constexpr float kLargestMilliValue = 9999 * 0.001f;

// Each test gets its own database file, publish/subscribe interface and endpoint, so nothing
// written by one test is seen by another. What the objects write is read back by two ways: the
// points through client and the samples through pubSub.
class VornsupTelemObjects : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so loopback is chosen before any publisher is
  // set up.
  static void SetUpTestSuite() { vornsup_test::UseLoopbackDds(); }
  // The assertion sits in SetUp because a fatal failure here keeps the test body from running
  // without publishers.
  void SetUp() override { ASSERT_TRUE(pubSub->SetupPublishers(endpoint, {})); }

  template <class Sample>
  Sample Read() {
    // The callback only copies the current sample out and leaves it as it was, so reading does not
    // disturb what the objects under test filled in.
    Sample copy;
    pubSub->UpdateSample<Sample>([&](const Sample& s) { copy = s; });
    return copy;
  }
  PykPeskRecord Point(const std::string& path) { return client->ReadRecord(network::uri(kPrefix + path)); }
  // A point's value; "(none)" when it does not exist.
  std::string Value(const std::string& path) {
    // A missing point reads as a record with an empty type. Testing the type and not the value
    // keeps a missing point apart from one that holds an empty text.
    const auto record = Point(path);
    return record.type.empty() ? "(none)" : record.value;
  }
  template <class Object>
  std::shared_ptr<Object> Connected(std::shared_ptr<Object> object, const std::string& folder) {
    // The object adds its own name to the folder: "performance/" and an object called wavefront
    // give points under performance/wavefront/.
    object->ConnectToGZO(client, std::string(kPrefix) + folder, pubSub);
    return object;
  }

  // Declared before client, whose initializer uses the path. Members are destroyed in reverse
  // order, so the fixture lets go of its client before the directory goes.
  vorn::testing::TempDir dir;
  std::shared_ptr<juv::pesk::PykPesk> client = std::make_shared<juv::pesk::PykPesk>((dir.Path() / "pesk.db").string());
  std::shared_ptr<PubSubInterface> pubSub = std::make_shared<PubSubInterface>();
  std::string endpoint = "dds.ps:///" + vorn::testing::UniquePrefix();
};

TEST(VornsupTelemTime, TaiRecordTimesBecomeUtcAcrossTheLeapSecondOf2016) {
  struct Case {
    const char* what;
    std::int64_t tai;
    std::int64_t utc;
  };
  // Midnight UTC itself, with an offset of 0; the expected values below are counted from it.
  const std::int64_t midnight = Tai(k2017, 0);
  // Half a second into the inserted second has no UTC value of its own and is held at the last
  // nanosecond before midnight. One second earlier the offset is still 36 s: midnight + 35.5 s -
  // 36 s is midnight - 0.5 s. At time 0 the offset is 10 s, hence -10 s.
  const Case cases[] = {
      {"2017-01-01T00:00:00Z", Tai(k2017, 37), midnight},
      {"half a second into the inserted second", Tai(k2017, 37) - kSecond / 2, midnight - 1},
      {"one second earlier", Tai(k2017, 37) - 3 * kSecond / 2, midnight - kSecond / 2},
      {"a record time of 0", 0, -10 * kSecond},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TaiToUtcNanoseconds(c.tai), c.utc);
  }
  // The record's valid flag becomes the quality of its points. Further down the quality is read as
  // a number: 0 goes with valid 1 and 2 with valid 0.
  EXPECT_EQ(QualityOf(1), juv::pesk::PykPeskDpQuality::GOOD);
  EXPECT_EQ(QualityOf(0), juv::pesk::PykPeskDpQuality::BAD);
  // The text stays in TAI: midnight UTC prints as 37 s past midnight.
  EXPECT_EQ(TaiText(Tai(k2017, 37)), "2017-01-01T00:00:37.000000000 TAI");
}

TEST_F(VornsupTelemObjects, StreamObjectsAreNamedAfterTheirStreams) {
  struct Case {
    std::uint32_t id;
    const char* name;
  };
  // 22 is the last number with a name here; 23, just past it, and the far-off 1000 both give the
  // fallback name instead of an error.
  const Case cases[] = {{0, "m4.inbound"},      {4, "ms.outbound"},   {17, "ecm_wf_sim.inbound"},
                        {18, "field_stabilization_in.outbound"},      {19, "field_stabilization_out.outbound"},
                        {20, "m4_feedback.inbound"},   {21, "fs_controller.inbound"},
                        {22, "hesp_controller.inbound"}, {23, "STREAM_UNKNOWN"}, {1000, "STREAM_UNKNOWN"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(CommsInterfaceTelem::GetPESKTopicNameFromDataStreamId(static_cast<DataStreamIdentifier>(c.id)), c.name);
  }
  CommsInterfaceTelem ms(DataStreamIdentifier::MS_OUTBOUND);
  // The dot of the stream name becomes a slash, so the points of a stream lie two folders deep, as
  // ms/outbound/.
  EXPECT_EQ(ms.GetName(), "ms/outbound");
  // Connecting alone creates the points: the loop below finds them before any record was set or
  // published.
  ms.ConnectToGZO(client, std::string(kPrefix) + "performance/interfaces/", pubSub);
  for (const char* leaf :
       {"enabled", "sample_count", "error_count", "max_period", "min_period", "period", "rate", "stale"}) {
    EXPECT_NE(Value(std::string("performance/interfaces/ms/outbound/") + leaf), "(none)") << leaf;
  }
}

TEST_F(VornsupTelemObjects, AStreamRecordIsWrittenToItsPointsAndItsEntry) {
  auto m5 = Connected(std::make_shared<CommsInterfaceTelem>(DataStreamIdentifier::M5_INBOUND), "performance/interfaces/");
  InterfaceMetric r{};
  // The record carries TAI; the points are expected at kRecordUtc, 37 s less.
  r.timestamp = kRecordTime;
  r.valid = 1;
  r.stream_id = DataStreamIdentifier::M5_INBOUND;
  r.enabled = 1;
  r.sample_count = 1234;
  r.error_count = 5;
  r.max_period = 0.003f;
  r.min_period = 0.001f;
  r.period = 0.002f;
  r.rate = 500.0f;
  // The stream object takes a copy of the record, so later changes to r count only after another
  // SetSample.
  m5->SetSample(r);
  // The argument says whether the points are written. The publish/subscribe sample is filled
  // either way, as the call with false further down shows.
  EXPECT_TRUE(m5->PublishToGZO(true));
  const std::string folder = "performance/interfaces/m5/inbound/";
  const std::pair<const char*, const char*> values[] = {{"enabled", "true"},     {"sample_count", "1234"},
                                                         {"error_count", "5"},    {"max_period", "0.003"},
                                                         {"min_period", "0.001"}, {"period", "0.002"},
                                                         {"rate", "500"},         {"stale", "false"}};
  for (const auto& [leaf, value] : values) {
    SCOPED_TRACE(leaf);
    const auto point = Point(folder + leaf);
    EXPECT_EQ(point.value, value);
    EXPECT_EQ(point.timestamp, kRecordUtc);
    EXPECT_EQ(point.quality, 0);
  }
  const auto sample = Read<vornif::VornNetworkPerformanceTel>();
  EXPECT_TRUE(sample.valid);
  // The stream's id is the index of its entry, 2 for M5_INBOUND. The entry holds enabled, both
  // counts and the period; the rate and the longest and shortest periods are on the points only.
  EXPECT_EQ(sample.streams[2], (vornif::NetworkStreamStats{true, 1234, 5, 0.002f}));

  // An invalid record of time 0: quality BAD at the current time. Without the write: only the entry.
  r.valid = 0;
  r.timestamp = 0;
  r.sample_count = 1300;
  m5->SetSample(r);
  // Taken before publishing: the exact time of the write is unknown, so it can only be bounded
  // from below.
  const auto before = juv::pesk::PykPeskUtil::Now();
  EXPECT_TRUE(m5->PublishToGZO(true));
  EXPECT_EQ(Point(folder + "sample_count").quality, 2);
  EXPECT_GE(Point(folder + "sample_count").timestamp, before);
  r.sample_count = 1400;
  m5->SetSample(r);
  EXPECT_TRUE(m5->PublishToGZO(false));
  // 1300 is from the write before; 1400 went to the entry alone.
  EXPECT_EQ(Value(folder + "sample_count"), "1300");
  EXPECT_EQ(Read<vornif::VornNetworkPerformanceTel>().streams[2].sample_count, 1400u);
  EXPECT_FALSE(Read<vornif::VornNetworkPerformanceTel>().valid);
}

// A silent input as the service reports it: rate 0, the time since its last sample as its period,
// and the stale mark, each on its point; the publish/subscribe entry has no place for the mark.
TEST_F(VornsupTelemObjects, AStaleStreamRecordShowsOnItsStalePoint) {
  auto pfs = Connected(std::make_shared<CommsInterfaceTelem>(DataStreamIdentifier::PFS_INBOUND), "performance/interfaces/");
  const std::string folder = "performance/interfaces/pfs/inbound/";
  struct Step {
    const char* name;
    std::uint8_t stale;
    float period, rate;
    const char* stalePoint;
    const char* ratePoint;
  };
  // The mark is copied from the record and not worked out from the period. The third step shows
  // that it goes off again once samples return.
  const Step steps[] = {{"running", 0, 0.00215f, 465.0f, "false", "465"},
                        {"silent for 5 s", 1, 5.0f, 0.0f, "true", "0"},
                        {"back", 0, 0.00215f, 465.0f, "false", "465"}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    InterfaceMetric r{};
    r.timestamp = kRecordTime;
    r.valid = 1;
    r.stream_id = DataStreamIdentifier::PFS_INBOUND;
    r.enabled = 1;
    r.stale = step.stale;
    r.sample_count = 4000;
    r.period = step.period;
    r.rate = step.rate;
    pfs->SetSample(r);
    EXPECT_TRUE(pfs->PublishToGZO(true));
    EXPECT_EQ(Value(folder + "stale"), step.stalePoint);
    EXPECT_EQ(Value(folder + "rate"), step.ratePoint);
    // The stale record is still valid: silence of the input does not turn the quality of the
    // points bad.
    EXPECT_EQ(Point(folder + "stale").quality, 0);
    EXPECT_EQ(Point(folder + "stale").timestamp, kRecordUtc);
    // The entry shows the silence only through its period, 5 s in the second step.
    const auto entry = Read<vornif::VornNetworkPerformanceTel>().streams[13];
    EXPECT_EQ(entry.period, step.period);
  }
}

// A stream whose id has no place in the entries must leave all of them untouched, since its record
// would otherwise land in another stream's statistics.
TEST_F(VornsupTelemObjects, StreamsWithoutAnEntryAreWrittenToTheirPointsOnly) {
  auto fsIn = Connected(std::make_shared<CommsInterfaceTelem>(DataStreamIdentifier::FIELD_STABILIZATION_IN_OUTBOUND),
                        "performance/interfaces/");
  InterfaceMetric r{};
  r.timestamp = kRecordTime;
  r.valid = 1;
  r.stream_id = DataStreamIdentifier::FIELD_STABILIZATION_IN_OUTBOUND;
  r.sample_count = 77;
  fsIn->SetSample(r);
  vorn::common::LogCapture log;
  EXPECT_TRUE(fsIn->PublishToGZO(true));
  EXPECT_EQ(Value("performance/interfaces/field_stabilization_in/outbound/sample_count"), "77");
  const auto sample = Read<vornif::VornNetworkPerformanceTel>();
  // The sample as a whole still takes the record's valid flag, though no entry was filled.
  EXPECT_TRUE(sample.valid);
  for (const auto& entry : sample.streams) EXPECT_EQ(entry, vornif::NetworkStreamStats{});
  EXPECT_TRUE(log.Contains(log4cplus::TRACE_LOG_LEVEL, "not implemented pkt: count: 77")) << log.Dump();
}

// Before the mend every object whose sample was never filled published its zeros into entry 0.
TEST_F(VornsupTelemObjects, AStreamObjectNeverFilledPublishesIntoItsOwnEntry) {
  auto m4 = Connected(std::make_shared<CommsInterfaceTelem>(DataStreamIdentifier::M4_INBOUND), "performance/interfaces/");
  InterfaceMetric r{};
  r.valid = 1;
  r.stream_id = DataStreamIdentifier::M4_INBOUND;
  r.enabled = 1;
  r.sample_count = 900;
  // Fills entry 0 with a count that can be recognised, so an overwrite by the second object would
  // be seen.
  m4->SetSample(r);
  m4->PublishToGZO(false);

  // No SetSample follows. In a record of zeros the stream id is 0, which is M4_INBOUND, so the
  // object has to go by the id it was made with and fill entry 5.
  auto pds = Connected(std::make_shared<CommsInterfaceTelem>(DataStreamIdentifier::PDS_IMG_INBOUND),
                       "performance/interfaces/");
  const auto before = juv::pesk::PykPeskUtil::Now();
  EXPECT_TRUE(pds->PublishToGZO(true));
  const auto sample = Read<vornif::VornNetworkPerformanceTel>();
  EXPECT_EQ(sample.streams[0].sample_count, 900u) << "entry 0 keeps stream 0's statistics";
  EXPECT_EQ(sample.streams[5], vornif::NetworkStreamStats{});
  const auto point = Point("performance/interfaces/pds_img/inbound/sample_count");
  EXPECT_EQ(point.value, "0");
  // The zero record also has valid 0 and time 0, which give bad quality and the current time.
  EXPECT_EQ(point.quality, 2);
  EXPECT_GE(point.timestamp, before);
}

TEST_F(VornsupTelemObjects, WithoutClientOrPrefixNoPointIsWrittenButTheSampleIsFilled) {
  vorn::common::LogCapture log;
  WavefrontTelem noClient("wavefront");
  // The interface is still handed over, so the sample can be filled although there is nowhere to
  // write points.
  noClient.ConnectToGZO(nullptr, kPrefix, pubSub);
  CommsInterfaceTelem noPrefix(DataStreamIdentifier::M4_OUTBOUND);
  noPrefix.ConnectToGZO(client, "", pubSub);
  // The handle in the message tells which part is missing: 0 stands for no client, 1 for a client
  // with an empty prefix.
  EXPECT_TRUE(log.Contains(log4cplus::WARN_LOG_LEVEL, "Topic not connected to PESK: [wavefront]: handle: 0, prefix: " +
                                                          std::string(kPrefix)));
  EXPECT_TRUE(log.Contains(log4cplus::WARN_LOG_LEVEL, "Topic not connected to PESK: [m4/outbound]: handle: 1, prefix: "));
  noClient.GetSample()->centering_err_x = 4.5f;
  // The result speaks of the points only: it is false here although the sample is filled a moment
  // later in the checks.
  EXPECT_FALSE(noClient.PublishToGZO(true));
  EXPECT_FALSE(noPrefix.PublishToGZO(true));
  EXPECT_TRUE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, "No PESK write, not connected: wavefront"));
  EXPECT_EQ(Read<vornif::VornPerformanceTel>().centering_err_x, 4.5f);
  EXPECT_EQ(Value("performance/wavefront/centering_err_x"), "(none)");

  // The reverse case: points without an interface. The points are written, so the result is true
  // and the missing interface is only logged.
  WavefrontTelem noInterface("wavefront");
  noInterface.ConnectToGZO(client, std::string(kPrefix) + "performance/", nullptr);
  EXPECT_TRUE(noInterface.PublishToGZO(true));
  EXPECT_TRUE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, "No publishing, not connected: wavefront"));
}

TEST_F(VornsupTelemObjects, SimulatedStreamStatisticsStayInTheirRanges) {
  auto gp1 = Connected(std::make_shared<CommsInterfaceTelem>(DataStreamIdentifier::GP1_IMG_INBOUND),
                       "performance/interfaces/");
  std::vector<float> periods;
  // Three rounds, because the counts and the longest and shortest periods build up from one call
  // to the next.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(gp1->RandomizeSample());
    periods.push_back(gp1->Snapshot().period);
  }
  const auto s = gp1->Snapshot();
  EXPECT_EQ(s.stream_id, DataStreamIdentifier::GP1_IMG_INBOUND);
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.enabled, 1);
  // Bounds on the totals after three rounds: 75 to 102 samples are 25 to 34 a round on average,
  // and 3 errors are one a round.
  EXPECT_LE(s.error_count, 3u);
  EXPECT_GE(s.sample_count, 75u);
  EXPECT_LE(s.sample_count, 102u);
  for (float p : periods) {
    // The simulated period lies around 2 ms, at most 0.05 ms away from it.
    EXPECT_GE(p, 0.00195f);
    EXPECT_LT(p, 0.00205f);
  }
  // Exact comparison holds because the extremes are copies of drawn periods. The rate below is a
  // quotient, so it gets a tolerance, and it belongs to the last period alone.
  EXPECT_EQ(s.max_period, *std::max_element(periods.begin(), periods.end()));
  EXPECT_EQ(s.min_period, *std::min_element(periods.begin(), periods.end()));
  EXPECT_FLOAT_EQ(s.rate, 1.0f / periods.back());
  const auto sample = Read<vornif::VornNetworkPerformanceTel>();
  // RandomizeSample publishes by itself: there was no call of PublishToGZO, yet the sample is
  // filled and marked as simulated.
  EXPECT_TRUE(sample.valid && sample.simulated);
}

TEST_F(VornsupTelemObjects, AWavefrontRecordFillsItsPointsAndVornPerf) {
  auto wavefront = Connected(std::make_shared<WavefrontTelem>("wavefront"), "performance/");
  // A reference to the object's own record. Unlike the stream object, this one needs no SetSample:
  // what is assigned to r is what the next call publishes.
  auto& r = *wavefront->GetSample();
  // The empty braces leave the member between the valid flag and the first float at zero.
  r = WavefrontMetric{kRecordTime, 1, {}, 0.5f, -0.25f, 0.001f, 0.002f, 0.03f, -0.004f};
  EXPECT_TRUE(wavefront->PublishToGZO(true));
  const std::pair<const char*, const char*> values[] = {
      {"centering_err_x", "0.5"},     {"centering_err_y", "-0.25"},    {"pointing_err_ra", "0.001"},
      {"pointing_err_dec", "0.002"},  {"field_orientation", "0.03"},   {"plate_scale_error", "-0.004"}};
  for (const auto& [leaf, value] : values) {
    SCOPED_TRACE(leaf);
    const auto point = Point(std::string("performance/wavefront/") + leaf);
    EXPECT_EQ(point.value, value);
    EXPECT_EQ(point.timestamp, kRecordUtc);
    EXPECT_EQ(point.quality, 0);
  }
  auto sample = Read<vornif::VornPerformanceTel>();
  EXPECT_TRUE(sample.valid);
  // The sample has these two in the opposite order from the record, so the distinct values 0.002
  // and 0.001 would reveal a swap.
  EXPECT_EQ(sample.pointing_err_dec, 0.002f) << "field 3";
  EXPECT_EQ(sample.pointing_err_ra, 0.001f) << "field 4";
  EXPECT_EQ(sample.plate_scale_error, -0.004f);

  // Invalid, time 0: quality BAD at -10 s, and VORN_PERF not valid. Without the write: fields only.
  r.valid = 0;
  r.timestamp = 0;
  EXPECT_TRUE(wavefront->PublishToGZO(true));
  // Time 0 is converted like any other time here, which gives -10 s; the stream objects put the
  // current time in its place.
  EXPECT_EQ(Point("performance/wavefront/centering_err_x").timestamp, -10 * kSecond);
  EXPECT_EQ(Point("performance/wavefront/centering_err_x").quality, 2);
  EXPECT_FALSE(Read<vornif::VornPerformanceTel>().valid);
  r.centering_err_x = 7.0f;
  EXPECT_TRUE(wavefront->PublishToGZO(false));
  EXPECT_EQ(Value("performance/wavefront/centering_err_x"), "0.5");
  EXPECT_EQ(Read<vornif::VornPerformanceTel>().centering_err_x, 7.0f);
}

TEST_F(VornsupTelemObjects, SimulatedWavefrontM4RegistrationAndControlRecordsStayInTheirRanges) {
  auto wavefront = Connected(std::make_shared<WavefrontTelem>("wavefront"), "performance/");
  auto m4 = Connected(std::make_shared<M4RegistrationTelem>("m4_registration"), "performance/");
  auto control = Connected(std::make_shared<PerformanceControlTelem>("vorn_performance"), "performance/");
  // The draws are random, so the ranges are checked over 20 rounds. Every bound includes its end,
  // as the largest draw can occur.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(wavefront->RandomizeSample());
    const auto& w = *wavefront->GetSample();
    EXPECT_EQ(w.valid, 1);
    for (float v : {w.centering_err_x, w.centering_err_y}) EXPECT_TRUE(v >= 0 && v <= kLargestMilliValue) << v;
    // The largest draw times the scale of each field: 9999 * 0.000001 here and 9999 * 0.00001 for
    // the orientation. The plate scale error has the same size as these but a negative sign.
    for (float v : {w.pointing_err_ra, w.pointing_err_dec}) EXPECT_TRUE(v >= 0 && v <= 0.009999f) << v;
    EXPECT_TRUE(w.field_orientation >= 0 && w.field_orientation <= 0.09999f);
    EXPECT_TRUE(w.plate_scale_error >= -0.009999f && w.plate_scale_error <= 0);

    ASSERT_TRUE(m4->RandomizeSample());
    const auto& m = *m4->GetSample();
    EXPECT_TRUE(m.rotation >= 0 && m.rotation <= 0.09999f);
    // Ranges shifted to lie about zero: 9999 * 0.01 - 50 is 49.99 for x, and 9999 * 0.005 - 25 is
    // 24.995 for y.
    EXPECT_TRUE(m.x >= -50 && m.x <= 49.99f);
    EXPECT_TRUE(m.y >= -25 && m.y <= 24.995f);
    EXPECT_EQ(m.valid, 1);

    ASSERT_TRUE(control->RandomizeSample());
    const auto& c = *control->GetSample();
    const float gp[] = {c.gp1_cmd_ra, c.gp1_cmd_dec, c.gp2_cmd_ra, c.gp2_cmd_dec, c.gp3_cmd_ra, c.gp3_cmd_dec};
    // Each command has a base of its own with at most 0.01 on top, so the ranges do not overlap
    // and swapped channels would show. gp2_cmd_ra is at k = 2 and lies between 0.3 and 0.31.
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(gp[k] >= 0.1f * (k + 1) && gp[k] <= 0.1f * (k + 1) + 0.01f) << k;
    for (float v : {c.ms_fs_tt_tip, c.u4_fs_tt_tilt, c.u5_fs_tt_tip, c.u5_setpoint_actuator_tilt}) {
      EXPECT_TRUE(v >= 0 && v <= 0.009999f) << v;
    }
    EXPECT_EQ(c.valid, 1);
    EXPECT_EQ(c.gp_centering, 1);
  }
  // The wavefront and the M4 registration object fill different fields of this one sample and
  // share its flags.
  const auto perf = Read<vornif::VornPerformanceTel>();
  EXPECT_TRUE(perf.valid && perf.simulated);
  const auto controlPerf = Read<vornif::VornPerformanceControl>();
  EXPECT_TRUE(controlPerf.valid && controlPerf.simulated);
}

TEST_F(VornsupTelemObjects, AControlRecordIsWrittenGoodWhateverItsValidFlagAndPrintsItsTime) {
  auto control = Connected(std::make_shared<PerformanceControlTelem>("vorn_performance"), "performance/");
  auto& r = *control->GetSample();
  r.timestamp = kRecordTime;
  // Set to 0 on purpose: the points are still expected with quality 0, so for this object the flag
  // has no say in the quality.
  r.valid = 0;
  r.gp2_cmd_dec = 0.25f;
  r.gp_centering = 1;
  r.ms_fs_tt_tilt = -0.5f;
  r.u4_fs_tt_tip = 0.125f;
  r.u5_setpoint_actuator_tilt = 0.75f;
  // Printed runs the callback and returns what it wrote to the output. The line shows the time in
  // TAI as text but in UTC as the number, so the two are 37 s apart.
  EXPECT_EQ(vornsup_test::Printed([&] { EXPECT_TRUE(control->PublishToGZO(true)); }),
            "Performance Control Telemetry Publish Time: " + std::string(kRecordTimeText) +
                " int64_t: " + std::to_string(kRecordUtc) + "\n");
  // gp_centering/valid reads true while the record's valid is 0, so it does not follow that flag.
  // The last line covers a field that was not set.
  const std::pair<const char*, const char*> values[] = {{"gp_centering/gp_2_y", "0.25"},
                                                         {"gp_centering/valid", "true"},
                                                         {"ms_fs_tt/tilt", "-0.5"},
                                                         {"u4_fs_tt/tip", "0.125"},
                                                         {"u5_setpoint_actuator/tilt", "0.75"},
                                                         {"u5_fs_tt/tip", "0"}};
  for (const auto& [leaf, value] : values) {
    SCOPED_TRACE(leaf);
    const auto point = Point(std::string("performance/vorn_performance/") + leaf);
    EXPECT_EQ(point.value, value);
    EXPECT_EQ(point.quality, 0);
    EXPECT_EQ(point.timestamp, kRecordUtc);
  }
  const auto sample = Read<vornif::VornPerformanceControl>();
  // The first of each pair is ra or tip, the second dec or tilt. Only one half is set in each, so
  // exchanged halves would be noticed.
  EXPECT_EQ(sample.gp2_cmd, (vornif::FloatVector{0.0f, 0.25f}));
  EXPECT_EQ(sample.ms_fs_tt, (vornif::FloatVector{0.0f, -0.5f}));
  EXPECT_EQ(sample.u4_fs_tt, (vornif::FloatVector{0.125f, 0.0f}));
  EXPECT_EQ(sample.u5_setpoint_actuator, (vornif::FloatVector{0.0f, 0.75f}));
  EXPECT_FALSE(sample.valid || sample.simulated) << "the flags are not the record's";

  // Time 0: printed, then written at the current time.
  r.timestamp = 0;
  const auto before = juv::pesk::PykPeskUtil::Now();
  // Time 0 prints two lines: the first with the converted value of -10 s, the second to say that
  // the current time is used instead.
  EXPECT_EQ(vornsup_test::Printed([&] { EXPECT_TRUE(control->PublishToGZO(true)); }),
            "Performance Control Telemetry Publish Time: 1970-01-01T00:00:00.000000000 TAI int64_t: -10000000000\n"
            "Performance Control Telemetry Publish Time: 1970-01-01T00:00:00.000000000 TAI setting to now()\n");
  EXPECT_GE(Point("performance/vorn_performance/ms_fs_tt/tilt").timestamp, before);

  // Without the write: nothing printed or written, the vectors filled.
  r.gp1_cmd_ra = 0.5f;
  EXPECT_EQ(vornsup_test::Printed([&] { EXPECT_TRUE(control->PublishToGZO(false)); }), "");
  // Still the 0 of the write before, while the sample already has 0.5.
  EXPECT_EQ(Value("performance/vorn_performance/gp_centering/gp_1_x"), "0");
  EXPECT_EQ(Read<vornif::VornPerformanceControl>().gp1_cmd, (vornif::FloatVector{0.5f, 0.0f}));
}

// The trace lines of the stream, wavefront, field-stabilization and hesp objects show the record's
// time as the clock prints it (the stream line once showed raw nanoseconds).
TEST_F(VornsupTelemObjects, TheTelemetryLinesShowTheRecordTimeAsTheClockPrintsIt) {
  // Starts before the objects are made and used, so that every line they log is captured.
  vorn::common::LogCapture log;
  auto m5 = Connected(std::make_shared<CommsInterfaceTelem>(DataStreamIdentifier::M5_INBOUND), "performance/interfaces/");
  InterfaceMetric stream{};
  stream.timestamp = kRecordTime;
  stream.valid = 1;
  stream.stream_id = DataStreamIdentifier::M5_INBOUND;
  stream.enabled = 1;
  stream.sample_count = 1234;
  stream.error_count = 5;
  stream.period = 0.002f;
  stream.rate = 500.0f;
  m5->SetSample(stream);
  EXPECT_TRUE(m5->PublishToGZO(true));

  auto wavefront = Connected(std::make_shared<WavefrontTelem>("wavefront"), "performance/");
  *wavefront->GetSample() = WavefrontMetric{kRecordTime, 1, {}, 0.5f, -0.25f, 0.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_TRUE(wavefront->PublishToGZO(true));

  auto fsIn = Connected(std::make_shared<FieldStabilizationInTelem>("fs_in_telem"), "performance/field_stabilization/in/");
  auto fsOut = Connected(std::make_shared<FieldStabilizationOutTelem>("fs_out_telem"),
                         "performance/field_stabilization/out/");
  // Just the times and two values of each record are set. The valid flags stay 0, which does not
  // keep the lines from being logged.
  for (auto* m : {&fsIn->GetSample()->timestamp, &fsOut->GetSample()->timestamp}) *m = kRecordTime;
  fsIn->GetSample()->record.gp1_cent_err_x = 0.5f;
  fsIn->GetSample()->record.gp1_cent_err_y = -0.5f;
  fsOut->GetSample()->record.gp1_cent_err_x = 1.5f;
  fsOut->GetSample()->record.gp1_cent_err_y = -1.5f;
  EXPECT_TRUE(fsIn->PublishToGZO(true));
  EXPECT_TRUE(fsOut->PublishToGZO(true));

  auto hesp = Connected(std::make_shared<HespInTelem>("hesp_in_telem"), "performance/hesp/in/");
  hesp->GetSample()->timestamp = kRecordTime;
  hesp->GetSample()->record.coefficients[0] = 0.25f;
  hesp->GetSample()->record.coefficients[1] = 0.75f;
  EXPECT_TRUE(hesp->PublishToGZO(true));

  const std::string time = kRecordTimeText;
  // The times are in TAI, as in the records, and not the UTC of the points. Each line must appear
  // once, since each object publishes once.
  const std::string lines[] = {
      "UpdateNetworkPerformanceSample stream id: 2 ts: " + time + " ok: 1 en: 1 cnt: 1234 err: 5 per: 0.002 Hz: 500",
      "Wavefront Telemetry Publish Time: " + time + " Centroid Err: 0.5, -0.25",
      "Field Stabilization Input Telemetry Publish Time: " + time + " Centroid Err: 0.5, -0.5",
      "Field Stabilization Output Telemetry Publish Time: " + time + " Centroid Err: 1.5, -1.5",
      "Hesp In Telemetry Publish Time: " + time + " Coefficients: 0.25, 0.75",
  };
  for (const auto& line : lines) {
    EXPECT_EQ(log.Count(log4cplus::TRACE_LOG_LEVEL, line), 1u) << line << "\n" << log.Dump();
  }
}

// Adds the control state to the fixture. Its functions lie directly under the prefix, so the
// folder is empty and a point is called ao_cmd/source, for example.
class VornsupControlState : public VornsupTelemObjects {
 protected:
  // Member initializers run before SetUp, so the object is connected before the publishers are set
  // up; the interface only has to be ready when something is published.
  std::shared_ptr<ControlState> state = Connected(std::make_shared<ControlState>("vorn_state"), "");
  VornControlState& Record() { return *state->GetSample(); }
};

TEST_F(VornsupControlState, TheRecordSetsTheFourFunctionsAndAllFivePublish) {
  struct Case {
    std::uint8_t valid;
    const char* status;
  };
  // Both rounds use the same object, so the second also shows that a status of OK is taken back
  // when the record turns invalid.
  for (const auto& c : {Case{1, "OK"}, Case{0, "NOT OK"}}) {
    SCOPED_TRACE(c.status);
    // Starts each round from the reset record, so no field is carried over from the round before.
    Record() = VornControlState::ResetValue();
    Record().valid = c.valid;
    // Source 2 is shown as INS and 1 as GZO/TEL. No separate flag is set for ao_cmd, yet with this
    // source it is expected to be enabled and active.
    Record().ao_cmd_source = 2;
    Record().tel_guiding = 1;
    Record().gp_centering = 0;
    Record().m1_offload = 1;
    EXPECT_TRUE(state->PublishToGZO(true));
    EXPECT_EQ(state->GetAoCmd()->GetSource().source, "INS");
    EXPECT_EQ(Value("ao_cmd/source"), "INS");
    EXPECT_NE(Value("ao_cmd/last_switch_time"), "");
    const std::tuple<const char*, const char*> flags[] = {
        {"ao_cmd", "true"}, {"tel_guiding", "true"}, {"gp_centering", "false"}, {"m1_offload", "true"}};
    for (const auto& [object, on] : flags) {
      SCOPED_TRACE(object);
      // The record has one flag for each function, and both enabled and active follow it. The
      // status comes from the valid flag of the whole record, so a function that is off can still
      // be OK.
      EXPECT_EQ(Value(std::string(object) + "/enabled"), on);
      EXPECT_EQ(Value(std::string(object) + "/active"), on);
      EXPECT_EQ(Value(std::string(object) + "/status"), c.status);
    }
    // The fifth function: the test sets no field for it in the record, so only the existence of
    // its point is checked.
    EXPECT_NE(Value("tt_err_tel/enabled"), "(none)");
    const auto sample = Read<vornif::VornStatusTel>();
    EXPECT_EQ(sample.ao_cmd.source, "INS");
    EXPECT_EQ(sample.tel_guiding.status, c.status);
    EXPECT_TRUE(sample.m1_offload.active);
  }
}

TEST_F(VornsupControlState, ASimulatedFunctionKeepsWhatTheActionsSetAndIsStillPublished) {
  // command_simulated shields the function from the record: the 0 in tel_guiding below would
  // otherwise switch it off and replace the status.
  state->GetTelGuiding()->UpdateState([](TelFunction::State& s) {
    s.command_simulated = true;
    s.enabled = true;
    s.status = "SIM";
  });
  Record().valid = 1;
  Record().tel_guiding = 0;
  EXPECT_TRUE(state->PublishToGZO(true));
  EXPECT_EQ(Value("tel_guiding/enabled"), "true");
  EXPECT_EQ(Value("tel_guiding/status"), "SIM");
  EXPECT_EQ(Read<vornif::VornStatusTel>().tel_guiding.status, "SIM");

  // Not connected to anything, so no point can be written and the call answers false instead of
  // throwing.
  ControlState unconnected("vorn_state");
  EXPECT_FALSE(unconnected.PublishToGZO(true));
}

// Before the mend an unknown source threw "Unknown enum value." and ended the sampler for good.
TEST_F(VornsupControlState, AnUnknownSourceShowsAsUnknownAndTheOthersArePublished) {
  vorn::common::LogCapture log;
  Record().valid = 1;
  Record().ao_cmd_source = 7;
  Record().tel_guiding = 1;
  // Three records with the same unknown source give one log line, because a repeated value is not
  // reported again.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(state->PublishToGZO(true));
  EXPECT_EQ(Value("ao_cmd/source"), "UNKNOWN");
  // The record is valid, so NOT OK comes from the source alone. tel_guiding, from the same record,
  // stays OK.
  EXPECT_EQ(Value("ao_cmd/status"), "NOT OK");
  EXPECT_EQ(Value("tel_guiding/enabled"), "true") << "the functions after ao_cmd are published";
  EXPECT_EQ(Value("tel_guiding/status"), "OK");
  EXPECT_EQ(log.Count(log4cplus::ERROR_LOG_LEVEL, "unknown AO command source 7"), 1u) << "once per value\n"
                                                                                        << log.Dump();
  // A known source afterwards brings the status back to OK; the unknown one leaves nothing behind.
  Record().ao_cmd_source = 1;
  EXPECT_TRUE(state->PublishToGZO(true));
  EXPECT_EQ(Value("ao_cmd/source"), "GZO/TEL");
  EXPECT_EQ(Value("ao_cmd/status"), "OK");
}

// Records whose unknown source changes from one to the next are wrong input: counted, and logged
// the 1st, 10th, 100th ... time rather than with every record (before: a line with each).
TEST_F(VornsupControlState, UnknownSourcesThatChangeAreCountedAndLoggedAtTheFirstTenthHundredth) {
  struct Case {
    const char* what;
    std::vector<std::int32_t> sources;  // in turn, 100 records
    std::uint64_t counted;
    std::size_t lines;
  };
  // An unknown source counts when it differs from the one in the record before. 7 throughout
  // counts once. 4 and 5 in turn count 100 times, logged at the 1st, 10th and 100th. 0 and 7 in
  // turn count 50 times, logged at the 1st and 10th.
  const Case cases[] = {
      {"one unknown source that stays", {7}, 1, 1},
      {"two unknown sources in turn", {4, 5}, 100, 3},
      {"a known and an unknown source in turn", {0, 7}, 50, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, so that its count starts at zero and the thresholds for logging
    // are met afresh.
    auto object = Connected(std::make_shared<ControlState>("vorn_state"), "");
    vorn::common::LogCapture log;
    object->GetSample()->valid = 1;
    for (std::size_t i = 0; i < 100; ++i) {
      object->GetSample()->ao_cmd_source = c.sources[i % c.sources.size()];
      // Publishing without writing the points is enough for the source to be judged and counted.
      EXPECT_TRUE(object->PublishToGZO(false));
    }
    EXPECT_EQ(object->UnknownSources(), c.counted);
    // The text stops before the number, so the lines for 4 and for 5 are counted together.
    EXPECT_EQ(log.Count(log4cplus::ERROR_LOG_LEVEL, "ControlState: unknown AO command source "), c.lines)
        << log.Dump();
  }
}

TEST_F(VornsupTelemObjects, M4RegistrationAndTuningToolsRecords) {
  auto m4 = Connected(std::make_shared<M4RegistrationTelem>("m4_registration"), "performance/");
  *m4->GetSample() = M4RegistrationMetric{kRecordTime, 1, {}, 1.5f, -2.0f, 0.01f, {}};
  EXPECT_TRUE(m4->PublishToGZO(true));
  for (const auto& [leaf, value] : {std::pair{"x", "1.5"}, std::pair{"y", "-2"}, std::pair{"rotation", "0.01"}}) {
    const auto point = Point(std::string("performance/m4_registration/") + leaf);
    EXPECT_EQ(point.value, value) << leaf;
    EXPECT_EQ(point.quality, 0);
    EXPECT_EQ(point.timestamp, kRecordUtc);
  }
  auto perf = Read<vornif::VornPerformanceTel>();
  EXPECT_TRUE(perf.valid);
  EXPECT_EQ(perf.m4_registration_x, 1.5f);
  EXPECT_EQ(perf.m4_registration_y, -2.0f);
  EXPECT_EQ(perf.m4_registration_rotation, 0.01f);
  // The same record is published first without and then with the write: the sample turns invalid
  // at once, while the points keep 1.5 until the second call.
  m4->GetSample()->valid = 0;
  m4->GetSample()->timestamp = 0;
  m4->GetSample()->x = 3.0f;
  EXPECT_TRUE(m4->PublishToGZO(false));
  EXPECT_EQ(Value("performance/m4_registration/x"), "1.5");
  EXPECT_FALSE(Read<vornif::VornPerformanceTel>().valid);
  EXPECT_TRUE(m4->PublishToGZO(true));
  EXPECT_EQ(Point("performance/m4_registration/x").quality, 2);
  // Time 0 is converted and not replaced by the current time, as with the wavefront object.
  EXPECT_EQ(Point("performance/m4_registration/x").timestamp, -10 * kSecond);

  auto tool = Connected(std::make_shared<TuningToolsTelem>("tuning_tools_recording"), "performance/");
  struct Case {
    const char* what;
    std::string field;  // the bytes of the next-scheduled field
    std::string written;
  };
  // The field has a fixed size and its text ends at the first NUL, or at the end of the field if
  // there is none. The bytes after the NUL, here "junk", must not reach the point. The NUL is
  // added as a separate character, because a literal turned into a string would end at it.
  const Case cases[] = {
      {"a text", std::string("2026-01-01T12:00:00") + '\0', "2026-01-01T12:00:00"},
      {"an empty text", std::string(1, '\0') + "junk", ""},
      {"no NUL in the field: the whole field", std::string(TuningToolsMetric::kNextScheduledSize, 'a'),
       std::string(TuningToolsMetric::kNextScheduledSize, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& t = *tool->GetSample();
    // Clears the whole record, so no bytes of a longer text from the case before remain behind the
    // new one.
    t = TuningToolsMetric{};
    t.timestamp = kRecordTime;
    t.valid = 1;
    t.ongoing = 1;
    // The copy is limited to the field, because the first text has a NUL appended and the last one
    // fills the field to its end.
    std::memcpy(t.next_scheduled, c.field.data(), std::min(c.field.size(), sizeof(t.next_scheduled)));
    EXPECT_TRUE(tool->PublishToGZO(true));
    EXPECT_EQ(Value("performance/tuning_tools_recording/ongoing"), "true");
    // For the empty text this expects an existing point with an empty value, which Value keeps
    // apart from "(none)".
    EXPECT_EQ(Value("performance/tuning_tools_recording/next_scheduled"), c.written);
  }
  tool->GetSample()->valid = 0;
  EXPECT_TRUE(tool->PublishToGZO(false));
  // The tuning tools publish into the same status sample as the control functions and set its
  // valid flag from their own record.
  EXPECT_FALSE(Read<vornif::VornStatusTel>().valid);
}

TEST_F(VornsupTelemObjects, FieldStabilizationRecordsFillTheirPointsAndSamples) {
  auto in = Connected(std::make_shared<FieldStabilizationInTelem>("fs_in_telem"), "performance/field_stabilization/in/");
  // The outer timestamp and valid flag belong to the metric and give the points their time and
  // quality; the measured values lie in its inner record.
  auto& mi = *in->GetSample();
  mi.timestamp = kRecordTime;
  mi.valid = 1;
  mi.record.sample_id = 500;
  mi.record.gp1_cent_err_x = 0.5f;
  mi.record.gp1_cent_err_y = -0.5f;
  mi.record.pds_pos_err_dec = 0.02f;
  mi.record.gp3_az = 1.25f;
  mi.record.tt_ref_ins_tilt = 0.0625f;
  mi.record.tel_north_angle = 180.0f;
  EXPECT_TRUE(in->PublishToGZO(true));
  const std::string inFolder = "performance/field_stabilization/in/fs_in_telem/";
  const std::pair<const char*, const char*> inValues[] = {
      {"sample_id", "500"},   {"gp1_cent_err_x", "0.5"},     {"gp1_cent_err_y", "-0.5"},
      {"pds_pos_err_dec", "0.02"}, {"gp3_az", "1.25"},        {"tt_ref_ins_tilt", "0.0625"},
      {"tel_north_angle", "180"},  {"m5_tt_act_tip", "0"}};
  for (const auto& [leaf, value] : inValues) {
    SCOPED_TRACE(leaf);
    const auto point = Point(inFolder + leaf);
    EXPECT_EQ(point.value, value);
    EXPECT_EQ(point.timestamp, kRecordUtc);
    EXPECT_EQ(point.quality, 0);
  }
  // The point has the integer type of the record's field and is not turned into a float.
  EXPECT_EQ(Point(inFolder + "sample_id").type, "uint32");
  const auto inSample = Read<vorntypes::FieldStablizationTopicIn>();
  EXPECT_TRUE(inSample.valid);
  EXPECT_FALSE(inSample.simulated);
  // The sample's time is in seconds and stays in TAI, unlike the points. A double of this size has
  // steps of about 0.24 microseconds, so the last digits of the nanoseconds are lost.
  EXPECT_DOUBLE_EQ(inSample.time, static_cast<double>(kRecordTime) * 1e-9);
  EXPECT_EQ(inSample.sample_id, 500u);
  EXPECT_EQ(inSample.gp1_cent_err, (vornif::FloatVector{0.5f, -0.5f}));
  EXPECT_EQ(inSample.pds_pos_err, (vornif::FloatVector{0.0f, 0.02f}));
  EXPECT_EQ(inSample.tt_ref_ins, (vornif::FloatVector{0.0f, 0.0625f}));
  EXPECT_EQ(inSample.gp3_az, 1.25f);
  EXPECT_EQ(inSample.tel_north_angle, 180.0f);

  auto out = Connected(std::make_shared<FieldStabilizationOutTelem>("fs_out_telem"),
                       "performance/field_stabilization/out/");
  auto& mo = *out->GetSample();
  mo.timestamp = kRecordTime;
  // An invalid record is still written in full; only the quality of its points tells, which is 2
  // below.
  mo.valid = 0;
  // This second time stamp, inside the record, is the one the calculation time is worked out from;
  // the outer one only dates the points.
  mo.record.timestamp = kRecordTime;
  mo.record.sample_id = 1000;
  mo.record.in_sample_id = 998;
  // The input is 1.5 ms older than the output, which gives fs_calc_time 0.0015. The ids 1000 and
  // 998 give in_out_sample_id_diff 2.
  mo.record.in_timestamp = kRecordTime - 1'500'000;
  mo.record.m4_tt_cmd_tilt = 0.125f;
  const float aux[] = {3.0f, 4.0f};
  // The two floats are stored as raw bytes in reserved_2 and must come out of the sample as
  // m4_tt_aux.
  std::memcpy(mo.record.reserved_2, aux, sizeof(aux));
  mo.record.spare_channel_6 = 6.5f;
  EXPECT_TRUE(out->PublishToGZO(true));
  const std::string outFolder = "performance/field_stabilization/out/fs_out_telem/";
  const std::pair<const char*, const char*> outValues[] = {{"sample_id", "1000"},
                                                           {"m4_tt_cmd_tilt", "0.125"},
                                                           {"fs_calc_time", "0.0015"},
                                                           {"in_out_sample_id_diff", "2"},
                                                           {"spare_channel_6", "6.5"}};
  for (const auto& [leaf, value] : outValues) {
    SCOPED_TRACE(leaf);
    EXPECT_EQ(Value(outFolder + leaf), value);
    EXPECT_EQ(Point(outFolder + leaf).quality, 2);
  }
  // Signed, because the difference is negative when the answered id is the larger one.
  EXPECT_EQ(Point(outFolder + "in_out_sample_id_diff").type, "int32");
  const auto outSample = Read<vorntypes::FieldStablizationTopicOut>();
  EXPECT_FALSE(outSample.valid);
  EXPECT_EQ(outSample.m4_tt_cmd, (vornif::FloatVector{0.0f, 0.125f}));
  EXPECT_EQ(outSample.m4_tt_aux, (vornif::FloatVector{3.0f, 4.0f})) << "the pair after the M4 command";
  EXPECT_EQ(outSample.in_sample_id, 998u);
  EXPECT_EQ(outSample.spare_channel_6, 6.5f);
  EXPECT_EQ(outSample.gp1_cent_err.size(), 2u);
}

// Both functions are static and work on the metric alone, so neither a database nor an interface
// is needed.
TEST(VornsupFieldStabilizationOut, DerivedValues) {
  struct Case {
    std::uint32_t id, answered;
    std::int64_t time, answeredTime;
    float calcTime;
    std::int32_t diff;
  };
  // The time is cut to whole microseconds towards zero: 1999 ns become 1 microsecond, 999 ns
  // become 0 and -2500 ns become -2 microseconds. The ids are subtracted with wrap-around: 0 after
  // 0xffffffff is a difference of 1, and 5 against 7 is -2.
  const Case cases[] = {{1000, 998, 1'500'000, 0, 0.0015f, 2},
                        {5, 7, 1999, 0, 0.000001f, -2},
                        {0, 0xffffffffu, 999, 0, 0.0f, 1},
                        {3, 3, 0, 2500, -0.000002f, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    FieldStabilizationTopicOutMetric m{};
    m.record.sample_id = c.id;
    m.record.in_sample_id = c.answered;
    m.record.timestamp = c.time;
    m.record.in_timestamp = c.answeredTime;
    EXPECT_EQ(FieldStabilizationOutTelem::CalculationTime(m), c.calcTime);
    EXPECT_EQ(FieldStabilizationOutTelem::SampleIdDifference(m), c.diff);
  }
}

TEST_F(VornsupTelemObjects, SimulatedFieldStabilizationAndHespRecordsStayInTheirRanges) {
  auto in = Connected(std::make_shared<FieldStabilizationInTelem>("fs_in_telem"), "performance/field_stabilization/in/");
  auto out = Connected(std::make_shared<FieldStabilizationOutTelem>("fs_out_telem"),
                       "performance/field_stabilization/out/");
  auto hespOut = Connected(std::make_shared<HespOutTelem>("hesp_out_telem"), "performance/hesp/out/");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(in->RandomizeSample());
    const auto& r = in->GetSample()->record;
    // The scales stretch the largest draw of 9999 over each range: times 0.036 it is 359.964,
    // short of a full turn, and times 0.0003 it is 2.9997 for gp2_az.
    EXPECT_TRUE(r.tel_north_angle >= 0 && r.tel_north_angle <= 359.964f) << r.tel_north_angle;
    EXPECT_TRUE(r.pds_cent_err_y >= 0 && r.pds_cent_err_y <= kLargestMilliValue) << r.pds_cent_err_y;
    EXPECT_TRUE(r.gp2_az >= 0 && r.gp2_az <= 2.9997f);
    EXPECT_TRUE(r.gp1_wfs_tt_err_x == 0) << "not filled";
    ASSERT_TRUE(out->RandomizeSample());
    EXPECT_TRUE(out->GetSample()->record.m5_tt_cmd_tilt <= 2.9997f);
    // The simulation does not fill in the answered id.
    EXPECT_EQ(out->GetSample()->record.in_sample_id, 0u);
    ASSERT_TRUE(hespOut->RandomizeSample());
    const auto& h = *hespOut->GetSample();
    // With the answered id left at 0, the difference is the sample's own id.
    EXPECT_EQ(HespOutTelem::SampleIdDifference(h), static_cast<std::int32_t>(h.record.sample_id));
    for (float s : {h.record.spare_channel_1, h.record.spare_channel_6}) EXPECT_TRUE(s >= 0 && s <= 0.009999f);
  }
  EXPECT_TRUE(Read<vorntypes::FieldStablizationTopicIn>().simulated);
  EXPECT_TRUE(Read<vorntypes::FieldStablizationTopicOut>().valid);
  EXPECT_TRUE(Read<vorntypes::HespTopicOut>().simulated);
}

TEST_F(VornsupTelemObjects, HespRecordsWriteWholeModeVectors) {
  auto in = Connected(std::make_shared<HespInTelem>("hesp_in_telem"), "performance/hesp/in/");
  auto& mi = *in->GetSample();
  mi.timestamp = kRecordTime;
  mi.valid = 1;
  mi.record.sample_id = 1500;
  // The two vectors get opposite signs, so neither can be mistaken for the other.
  for (std::size_t i = 0; i < kHespModes; ++i) {
    mi.record.coefficients[i] = static_cast<float>(i);
    mi.record.m4_setpoints_hesp[i] = -static_cast<float>(i);
  }
  EXPECT_TRUE(in->PublishToGZO(true));
  const auto coefficients = Point("performance/hesp/in/hesp_in_telem/coefficients");
  // One point holds the whole vector as a list, not one point for each mode.
  EXPECT_EQ(coefficients.type, "float[]");
  EXPECT_EQ(coefficients.value.substr(0, 8), "[0,1,2,3");
  // 52 values are separated by 51 commas. The same holds below for m4_setpoints_applied, which was
  // not filled: it is written at full length too.
  EXPECT_EQ(std::count(coefficients.value.begin(), coefficients.value.end(), ','), 51) << "52 values";
  const auto applied = Value("performance/hesp/in/hesp_in_telem/m4_setpoints_applied");
  EXPECT_EQ(std::count(applied.begin(), applied.end(), ','), 51);
  const auto inSample = Read<vorntypes::HespTopicIn>();
  EXPECT_EQ(inSample.coefficients.size(), kHespModes);
  EXPECT_EQ(inSample.m4_setpoints_hesp[51], -51.0f);
  EXPECT_EQ(inSample.sample_id, 1500u);

  auto out = Connected(std::make_shared<HespOutTelem>("hesp_out_telem"), "performance/hesp/out/");
  auto& mo = *out->GetSample();
  mo.timestamp = kRecordTime;
  mo.valid = 1;
  mo.record.sample_id = 5;
  mo.record.input_sample_id = 7;
  // Index 51 is the last mode, so a vector cut short on the way would lose this value.
  mo.record.hesp_command[51] = 0.5f;
  mo.record.spare_channel_2 = 2.5f;
  EXPECT_TRUE(out->PublishToGZO(true));
  // The ids 5 and 7 give -2, an output that carries a smaller id than the input it names.
  EXPECT_EQ(Value("performance/hesp/out/hesp_out_telem/in_out_sample_id_diff"), "-2");
  EXPECT_EQ(Value("performance/hesp/out/hesp_out_telem/spare_channel_2"), "2.5");
  const auto outSample = Read<vorntypes::HespTopicOut>();
  EXPECT_EQ(outSample.hesp_command[51], 0.5f);
  EXPECT_EQ(outSample.spare_channel_2, 2.5f);
}

// A database locked by another process when the telemetry objects connect, and later: the sampler's
// updates go on without an exception and answer false; once the lock is gone the next write fetches
// the points and writes the sample.
TEST_F(VornsupTelemObjects, AFailingDatabaseIsNeverThrownAndTheNextWriteFetchesThePoints) {
  const std::string file = (dir.Path() / "pesk.db").string();
  // A time-out a loaded host's sanitizer build still meets when the database is free (its first
  // failure under the lock waits that long; those after it do not wait for the lock).
  auto bounded = std::make_shared<juv::pesk::PykPesk>(file, std::chrono::milliseconds(1000));
  // Also makes sure that the database exists before it is locked, so the failures below come from
  // the lock.
  bounded->CreateDataPointByValue<bool>(network::uri(std::string(kPrefix) + "made"), true);  // the file exists
  vorn::testing::SqliteFaultInjector lock(vorn::testing::SqliteFault::kLocked, file);
  lock.Inject();
  auto wavefront = std::make_shared<WavefrontTelem>("wavefront");
  auto stream = std::make_shared<CommsInterfaceTelem>(DataStreamIdentifier::M5_INBOUND);
  auto state = std::make_shared<ControlState>("vorn_state");
  // All three connect under the lock. The failure is kept inside, and the object goes on without
  // its points.
  EXPECT_NO_THROW(wavefront->ConnectToGZO(bounded, std::string(kPrefix) + "performance/", pubSub));
  EXPECT_NO_THROW(stream->ConnectToGZO(bounded, std::string(kPrefix) + "performance/interfaces/", pubSub));
  EXPECT_NO_THROW(state->ConnectToGZO(bounded, kPrefix, pubSub));
  EXPECT_FALSE(wavefront->IsPeskConnected());
  wavefront->GetSample()->centering_err_x = 1.5f;
  InterfaceMetric r{};
  r.stream_id = DataStreamIdentifier::M5_INBOUND;
  r.sample_count = 31;
  stream->SetSample(r);
  state->GetSample()->tel_guiding = 1;
  // Starts as true, so that a first call which threw, and thus assigned nothing, would fail the
  // check for false as well.
  bool written = true;
  EXPECT_NO_THROW(written = wavefront->PublishToGZO(true));
  EXPECT_FALSE(written);
  EXPECT_NO_THROW(written = stream->PublishToGZO(true));
  EXPECT_FALSE(written);
  // For the control state only the absence of an exception is required while the lock holds.
  EXPECT_NO_THROW(state->PublishToGZO(true));
  EXPECT_EQ(Read<vornif::VornPerformanceTel>().centering_err_x, 1.5f) << "the sample is published all the same";

  lock.Lift();
  // Nothing connects again by hand: the write itself fetches the points that could not be had
  // under the lock.
  EXPECT_TRUE(wavefront->PublishToGZO(true));
  EXPECT_TRUE(wavefront->IsPeskConnected());
  EXPECT_TRUE(stream->PublishToGZO(true));
  EXPECT_TRUE(state->PublishToGZO(true));
  // Read through the fixture's client, a second connection to the same file, so the values have
  // arrived in the database and not merely in the writing client.
  EXPECT_EQ(Value("performance/wavefront/centering_err_x"), "1.5");
  EXPECT_EQ(Value("performance/interfaces/m5/inbound/sample_count"), "31");
  EXPECT_EQ(Value("tel_guiding/active"), "true");
}

// A wrong type is treated differently from a failing database: connecting throws, since waiting
// would not change the type of the point.
TEST_F(VornsupTelemObjects, APointOfAnotherTypeLeavesTheObjectWithoutAnyPoint) {
  // A single float takes the name under which the object needs a vector of floats.
  client->CreateDataPointByValue<float>(network::uri(std::string(kPrefix) + "performance/hesp/in/hesp_in_telem/m4_setpoints_hesp"), 0.0f);
  HespInTelem in("hesp_in_telem");
  EXPECT_THROW(in.ConnectToGZO(client, std::string(kPrefix) + "performance/hesp/in/", pubSub), juv::pesk::PykPeskTypeError);
  EXPECT_FALSE(in.IsPeskConnected());
  // A value other than 0, so a write in spite of the failed connection would be visible.
  in.GetSample()->record.sample_id = 9;
  EXPECT_FALSE(in.PublishToGZO(true));
  // The point exists with its initial 0, although the object failed to connect. One unsuitable
  // point keeps the object from writing the others as well, so no half-updated set appears.
  EXPECT_EQ(Value("performance/hesp/in/hesp_in_telem/sample_id"), "0") << "no point is written";
}

}  // namespace

}  // namespace
}  // namespace vorn_telemObjects_test
