// The telemetry attachment of the data context (ConnectToVorn, DisconnectFromVorn, the stream
// reset, the random update) and the two periodic activities, with producers in child processes.
// The supervisor opens its topics under their bare names, so these tests hold the ctest lock
// "shm_bare_topics" and remove the bare queues before and after each test.
#include "vornsup/activity.hpp"
#include "vornsup/commsInterfaceTelem.hpp"
#include "vornsup/controlTelem.hpp"
#include "vornsup/telemTime.hpp"

#include "harness.hpp"
#include "shmTestSupport.hpp"
#include "supervisorTestSupport.hpp"

#include "hirlo/hirlo.hpp"
#include "sek/stdCmdsImpl.hpp"
#include "shmif/fieldStabilizationTopics.hpp"
#include "shmif/hespTopics.hpp"
#include "shmif/shmBoost.hpp"
#include "shmif/shmIf.hpp"
#include "shmif/shmRt.hpp"
#include "skolt/logCapture.hpp"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <log4cplus/loglevel.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace vorn_telemetryActivities_test {
namespace {

namespace {

using namespace vorn::app;
using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using vorn::testing::ChildProcess;
using shmtest::Signal;
using vorn::testing::WaitFor;

// Each name serves twice: as the end of its shmifenabled_ key and as the file name below /dev/shm.
// The order matters too, since one test cuts the configuration text at the last entry.
constexpr const char* kTopics[] = {"vorn_performance", "vorn_state",     "wavefront",    "m4_registration",
                                   "tuning_tools_disturbance", "tuning_tools_recording", "zarn_telem",
                                   "fs_in_telem",      "fs_out_telem",   "hesp_in_telem", "hesp_out_telem"};

// The "cfg" lines that enable every telemetry topic but those given (set to 0), after the command
// paths (simulated; guiding and AO-command switching not).
std::string EnabledTopics(std::initializer_list<std::string> disabled = {}) {
  std::string lines =
      "  shmifenabled_m1_offload: 0\n  shmifenabled_telif: 0\n  shmifenabled_block_control: 0\n"
      "  shmifenabled_tel_guiding: 1\n  shmifenabled_ao_cmd_switch: 1\n";
  // A disabled topic still gets its line, with 0, because ConnectToVorn treats an absent key as an
  // error and not as disabled.
  for (const char* topic : kTopics) {
    const bool off = std::find(disabled.begin(), disabled.end(), topic) != disabled.end();
    lines += std::string("  shmifenabled_") + topic + ": " + (off ? "0" : "1") + "\n";
  }
  return lines;
}

// A fixed TAI time in nanoseconds, the same in every record, so that a point's timestamp can be
// compared exactly after TaiToUtcNanoseconds.
const std::int64_t kRecordTime = 1'772'000'000'000'000'000 + 37'000'000'000;

// What the producer process writes every 20 ms until it is told to stop (at most 30 s): the
// service's topics and the controller copies, each record stamped kRecordTime and valid.
struct Production {
  // The value 2 is shown as "INS" on ao_cmd/source; a value the supervisor does not know, such as
  // 7, is shown as "UNKNOWN".
  std::int32_t aoCommandSource = 2;
  bool countingWavefront = false;  // centering_err_x = the cycle's number instead of 1.5
};

// The child uses stop by reference, so the signal must outlive the process. The settings are
// copied into the lambda.
std::unique_ptr<ChildProcess> StartProducer(Signal& stop, Production what = {}) {
  return std::make_unique<ChildProcess>([&stop, what] {
    ShmIf::Setup("");
    ShmIf registry;
    ShmWriterRT wavefront(registry, "wavefront"), state(registry, "vorn_state"), control(registry, "vorn_performance");
    ShmWriterBoost streams(registry, "zarn_telem"), fsIn(registry, "fs_in_telem"), fsOut(registry, "fs_out_telem"),
        hespIn(registry, "hesp_in_telem"), hespOut(registry, "hesp_out_telem");
    // The wait on the signal also sets the pace. 1500 waits of 20 ms make the 30 s limit, so a
    // child whose test ended early without raising the signal still comes to an end.
    for (std::uint32_t cycle = 1; cycle <= 1500 && !stop.Wait(20ms); ++cycle) {
      WavefrontMetric w{};
      w.timestamp = kRecordTime;
      w.valid = 1;
      // A number that rises with each cycle lets a test see that records go on being read, which a
      // constant value could not show.
      w.centering_err_x = what.countingWavefront ? static_cast<float>(cycle) : 1.5f;
      w.centering_err_y = -2.5f;
      // The result is not looked at, here and in the sends below: with no time to wait, a record
      // that cannot be handed over is passed up and the next cycle offers a newer one.
      wavefront.TimedSend(&w, 0us);
      VornControlState s = VornControlState::ResetValue();
      s.timestamp = kRecordTime;
      s.valid = 1;
      s.ao_cmd_source = what.aoCommandSource;
      s.tel_guiding = 1;
      state.TimedSend(&s, 0us);
      VornControlTelemetry c{};
      c.timestamp = kRecordTime;
      c.u4_fs_tt_tip = 0.25f;
      control.TimedSend(&c, 0us);
      InterfaceMetric m{};
      m.timestamp = kRecordTime;
      m.valid = 1;
      // This is the only stream the producer writes, so its records show under
      // performance/interfaces/m5/inbound and nowhere else among the streams.
      m.stream_id = DataStreamIdentifier::M5_INBOUND;
      m.enabled = 1;
      m.sample_count = cycle;
      m.period = 0.002f;
      streams.TrySend(&m);
      FieldStabilizationTopicInMetric in{};
      in.timestamp = kRecordTime;
      in.valid = 1;
      in.record.sample_id = 500 * cycle;
      in.record.gp1_cent_err_x = 0.5f;
      fsIn.TrySend(&in);
      FieldStabilizationTopicOutMetric out{};
      out.timestamp = kRecordTime;
      out.valid = 1;
      out.record.m4_tt_cmd_tip = 0.125f;
      fsOut.TrySend(&out);
      HespTopicInMetric hi{};
      hi.timestamp = kRecordTime;
      hi.valid = 1;
      hi.record.sample_id = 500 * cycle;
      hespIn.TrySend(&hi);
      HespTopicOutMetric ho{};
      ho.timestamp = kRecordTime;
      ho.valid = 1;
      // Only the first element is set; the others stay zero from the initialisation, so the
      // point's text begins with "[0.75,".
      ho.record.hesp_command[0] = 0.75f;
      hespOut.TrySend(&ho);
    }
    return 0;
  });
}

// Setup has to come before the queues are removed, and Teardown follows so that the helper ends
// what it began before the test body runs.
void RemoveBareQueues() {
  ShmIf::Setup("");
  ShmIf::RemoveQueues("");
  ShmIf::Teardown();
}

class VornsupTelemetry : public vornsup_test::DataContextFixture {
 protected:
  // Runs once, before the first test of the suite, so the setting is in place before any test
  // creates publishers or readers.
  static void SetUpTestSuite() { vornsup_test::UseLoopbackDds(); }
  // The removal before the test covers a run that ended without its TearDown: records left in a
  // queue would otherwise be read as new ones.
  void SetUp() override { RemoveBareQueues(); }
  void TearDown() override { RemoveBareQueues(); }

  // A point's value, waited for (up to 10 s) until the predicate holds; the failure names the point.
  bool PointBecomes(const std::string& path, const std::function<bool(const std::string&)>& holds) {
    std::string last;
    const bool ok = WaitFor(
        [&] {
          // A point that does not exist yet reads as "(none)", and the predicate sees that text
          // too. A predicate that converts to a number must therefore rule it out first, since
          // std::stoul throws on it.
          last = Value(path);
          return holds(last);
        },
        10000ms);
    if (!ok) ADD_FAILURE() << path << " was " << last << " after 10 s";
    return ok;
  }
  // Compares text, so the expected value must be written as the point shows it: "1.5", not "1.50".
  bool PointIs(const std::string& path, const std::string& value) {
    return PointBecomes(path, [&](const std::string& v) { return v == value; });
  }
};

TEST_F(VornsupTelemetry, ConnectToVornMakesEveryEnabledTopicsReaderAndObject) {
  auto dc = Make(EnabledTopics());
  vorn::common::LogCapture log;
  dc->ConnectToVorn();
  // The enumerators are taken as the numbers from 0 to kTelemTopicCount - 1. Stream telemetry is
  // checked apart below, as it has one reader for many objects.
  for (std::size_t i = 0; i < kTelemTopicCount; ++i) {
    EXPECT_NE(dc->GetTelemObject(static_cast<TelemTopic>(i)), nullptr) << "topic " << i;
  }
  EXPECT_NE(dc->GetStreamTelemSubscriber(), nullptr);
  EXPECT_EQ(dc->GetStreamTelemMap()->size(), 23u) << "one object per stream";
  // On Linux both kinds of shared memory, segments and queues, appear as files in /dev/shm under
  // the topic's name.
  for (const char* topic : kTopics) EXPECT_TRUE(std::filesystem::exists(std::string("/dev/shm/") + topic)) << topic;

  // Every object's points exist below the prefix; each stream was written once (zero, BAD).
  for (const char* point :
       {"performance/vorn_performance/gp_centering/valid", "ao_cmd/source", "tt_err_tel/source",
        "performance/wavefront/plate_scale_error", "performance/m4_registration/rotation",
        "performance/tuning_tools_disturbance/next_scheduled", "performance/tuning_tools_recording/ongoing",
        "performance/field_stabilization/in/fs_in_telem/tel_north_angle",
        "performance/field_stabilization/out/fs_out_telem/fs_calc_time", "performance/hesp/in/hesp_in_telem/coefficients",
        "performance/hesp/out/hesp_out_telem/spare_channel_6", "performance/interfaces/pfs/outbound/rate"}) {
    EXPECT_NE(Value(point), "(none)") << point;
  }
  // Quality 2 is the BAD of the first write. Once a valid record has reached a point, its quality
  // reads 0, as the later tests check.
  EXPECT_EQ(Record("performance/interfaces/m4/inbound/sample_count").quality, 2);
  EXPECT_TRUE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, "Adding telem topic: wavefront, sub OK? OK, obj OK? OK"));
  // Only the log line is absent for this topic; its object exists, as the loop over the topics has
  // checked.
  EXPECT_FALSE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, "Adding telem topic: hesp_in_telem"));
  EXPECT_TRUE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, "Adding obj ms.outbound to telem topic: zarn_telem, obj OK? OK"));
  EXPECT_EQ(log.CountAtLevel(log4cplus::ERROR_LOG_LEVEL), 0u) << log.Dump();
  // The two states follow from the first lines of EnabledTopics, where m1_offload is 0 and
  // tel_guiding is 1.
  EXPECT_TRUE(dc->GetControlState()->GetM1Offload()->GetState().command_simulated)
      << "no m1_offload client: its function is simulated";
  EXPECT_FALSE(dc->GetControlState()->GetTelGuiding()->GetState().command_simulated);

  // Detaching releases the readers and keeps the objects (each keeps its own reader).
  dc->DisconnectFromVorn();
  EXPECT_TRUE(log.Contains(log4cplus::INFO_LOG_LEVEL, "Disconnect from VORN"));
  // Only the context's own hold on the stream reader is given up. The map keeps its 23 objects, so
  // code that looks up a stream after detaching still finds it.
  EXPECT_EQ(dc->GetStreamTelemSubscriber(), nullptr);
  EXPECT_NE(dc->GetTelemObject(TelemTopic::kWavefront), nullptr);
  EXPECT_EQ(dc->GetStreamTelemMap()->size(), 23u) << "one object per stream";
}

TEST_F(VornsupTelemetry, DisabledTopicsAreSkippedAndAMissingKeyEndsTheConnection) {
  std::string lines = EnabledTopics({"wavefront", "zarn_telem"});
  // Erases from the key to the end of the text. That removes this one line only because
  // hesp_out_telem is the last entry of kTopics; a topic added after it would lose its key as
  // well.
  lines.erase(lines.find("  shmifenabled_hesp_out_telem"));
  auto dc = Make(lines);
  // A try block and not EXPECT_THROW, because the message has to name the key that is missing.
  try {
    dc->ConnectToVorn();
    ADD_FAILURE() << "a missing key is an error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("shmifenabled_hesp_out_telem"), std::string::npos) << e.what();
  }
  // A topic set to 0 leaves a null object. For the streams, neither the reader nor any entry of
  // the map is made.
  EXPECT_EQ(dc->GetTelemObject(TelemTopic::kWavefront), nullptr);
  EXPECT_EQ(dc->GetStreamTelemSubscriber(), nullptr);
  EXPECT_TRUE(dc->GetStreamTelemMap()->empty());
  // The exception undoes nothing: topics are connected one after another, and those already made
  // stay in the context.
  EXPECT_NE(dc->GetTelemObject(TelemTopic::kHespIn), nullptr) << "what came before the missing key was made";
  EXPECT_EQ(dc->GetTelemObject(TelemTopic::kHespOut), nullptr);
}

TEST_F(VornsupTelemetry, ATopicThatCannotBeOpenedIsLoggedAndSkipped) {
  // POSIX names begin with a slash, while the topic's name has none. O_EXCL makes the call fail on
  // a leftover segment, which could have the right size and spoil the test.
  const int fd = ::shm_open("/wavefront", O_CREAT | O_EXCL | O_RDWR, 0660);
  ASSERT_GE(fd, 0) << "a segment \"wavefront\" was left by another run";
  ASSERT_EQ(::ftruncate(fd, 80 + 8), 0);
  ::close(fd);
  auto dc = Make(EnabledTopics());
  vorn::common::LogCapture log;
  // The wrong segment is needed only during this call. It is unlinked straight afterwards so that
  // later tests find the name free.
  dc->ConnectToVorn();
  ::shm_unlink("/wavefront");
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL,
                           "Error connecting to topic: wavefront: Data size mismatch in shared memory"))
      << log.Dump();
  EXPECT_EQ(dc->GetTelemObject(TelemTopic::kWavefront), nullptr);
  // A topic that fails to open costs only itself, unlike a missing key, which ends the whole
  // connection.
  EXPECT_NE(dc->GetTelemObject(TelemTopic::kM4Registration), nullptr);
}

TEST_F(VornsupTelemetry, TheStreamResetMarksEveryStreamDisabledAndKeepsItsCounts) {
  auto dc = Make(EnabledTopics());
  dc->ConnectToVorn();
  InterfaceMetric r{};
  r.valid = 1;
  r.stream_id = DataStreamIdentifier::M4_OUTBOUND;
  r.enabled = 1;
  r.sample_count = 321;
  r.rate = 500;
  r.stale = 1;
  // The sample is set directly on the object, so the test needs neither a producer nor a sampler.
  dc->GetStreamTelemMap()->at(DataStreamIdentifier::M4_OUTBOUND)->SetSample(r);
  const auto before = juv::pesk::PykPeskUtil::Now();
  dc->CommInterfaceTelemPeskReset();
  const std::string folder = "performance/interfaces/m4/outbound/";
  EXPECT_EQ(Value(folder + "enabled"), "false");
  EXPECT_EQ(Value(folder + "rate"), "0");
  EXPECT_EQ(Value(folder + "stale"), "false") << "a stream whose units stop is not judged";
  EXPECT_EQ(Value(folder + "sample_count"), "321");
  EXPECT_EQ(Record(folder + "enabled").quality, 0);
  // The record's own timestamp is zero, so a reset that kept it would fall far below this bound,
  // which is the time before the call less one second.
  EXPECT_GE(Record(folder + "enabled").timestamp, before - 1'000'000'000) << "stamped now";
  // This stream never had a sample, which shows that the reset writes every stream and not only
  // those that have received something.
  EXPECT_EQ(Value("performance/interfaces/gp3_wfs/inbound/enabled"), "false");
}

TEST_F(VornsupTelemetry, TheSamplerRoutesFiftyStreamRecordsPerCycle) {
  // All topics but zarn_telem are off, so a cycle of the sampler has only stream records to deal
  // with.
  auto dc = Make(EnabledTopics({"vorn_performance", "vorn_state", "wavefront", "m4_registration",
                                "tuning_tools_disturbance", "tuning_tools_recording", "fs_in_telem", "fs_out_telem",
                                "hesp_in_telem", "hesp_out_telem"}));
  dc->ConnectToVorn();
  ChildProcess producer([] {
    ShmIf registry;
    ShmWriterBoost writer(registry, "zarn_telem");
    for (std::uint32_t i = 1; i <= 60; ++i) {
      InterfaceMetric m{};
      m.valid = 1;
      // Records 1 to 5 carry an identifier that no stream has. They must be dropped without ending
      // the cycle, yet they count towards its limit.
      m.stream_id = i <= 5 ? static_cast<DataStreamIdentifier>(99) : DataStreamIdentifier::GP2_IMG_INBOUND;
      m.sample_count = i;
      if (!writer.TrySend(&m)) return 10;
    }
    return 0;
  });
  // All 60 records must be waiting before the first cycle, so that the sampler's limit, and not
  // the producer's speed, decides how many are read.
  ASSERT_EQ(producer.Wait(10s), 0);
  ActivityTelemSampler sampler("TelemSampler", *dc);
  const auto& gp2 = dc->GetStreamTelemMap()->at(DataStreamIdentifier::GP2_IMG_INBOUND);
  sampler.Work();
  // The first cycle takes records 1 to 50: five are dropped and the last one routed carries 50.
  // The second cycle takes the other ten, ends at 60 and leaves the queue empty.
  EXPECT_EQ(gp2->Snapshot().sample_count, 50u) << "5 records of an unknown stream dropped, 45 routed";
  EXPECT_EQ(Value("performance/interfaces/gp2_img/inbound/sample_count"), "50");
  sampler.Work();
  EXPECT_EQ(gp2->Snapshot().sample_count, 60u);
  ShmIf registry;
  EXPECT_EQ(ShmReaderBoost(registry, "zarn_telem").NumMessages(), 0u);
}

// Stream telemetry that stops (the service's queue broken, its publisher stuck) is shown, not only
// as points whose time grows old: once no record came for the bound, "performance/interfaces/stale"
// is true and one WARN says so, however many cycles it lasts; the next record makes it false.
TEST_F(VornsupTelemetry, StreamTelemetryThatStopsIsShownStaleAndFreshAgainWithTheNextRecord) {
  auto dc = Make(EnabledTopics({"vorn_performance", "vorn_state", "wavefront", "m4_registration",
                                "tuning_tools_disturbance", "tuning_tools_recording", "fs_in_telem", "fs_out_telem",
                                "hesp_in_telem", "hesp_out_telem"}));
  dc->ConnectToVorn();
  vorn::common::LogCapture log;
  // A short bound passed to the constructor keeps the wait brief. It also appears in the expected
  // warning as "300 ms", so the two must be changed together.
  constexpr auto kStaleAfter = 300ms;
  ActivityTelemSampler sampler("TelemSampler", *dc, kStaleAfter);
  const auto startedAt = std::chrono::steady_clock::now();
  sampler.Work();
  EXPECT_EQ(Value("performance/interfaces/stale"), "false") << "written false when the reader is new";
  // No thread runs the activity here, so each poll performs one cycle itself; without that call
  // the state could never change.
  const auto stale = [&] {
    sampler.Work();
    return Value("performance/interfaces/stale") == "true";
  };
  ASSERT_TRUE(WaitFor(stale, 10s)) << "not shown stale without a record";
  EXPECT_GE(std::chrono::steady_clock::now() - startedAt, kStaleAfter) << "shown stale before the bound";
  // These cycles run while the streams are already stale. The count of one below shows that the
  // warning comes with the change and not with each cycle.
  for (int i = 0; i < 5; ++i) sampler.Work();
  const std::string warning =
      "Stream telemetry: no record on zarn_telem for 300 ms; the points under performance/interfaces/ are stale";
  EXPECT_EQ(log.Count(log4cplus::WARN_LOG_LEVEL, warning), 1u) << log.Dump();

  ChildProcess producer([] {
    ShmIf registry;
    ShmWriterBoost writer(registry, "zarn_telem");
    InterfaceMetric m{};
    m.valid = 1;
    m.stream_id = DataStreamIdentifier::M4_OUTBOUND;
    m.sample_count = 7;
    return writer.TrySend(&m) ? 0 : 10;
  });
  ASSERT_EQ(producer.Wait(10s), 0);
  // One cycle has to do both: make the common stale point false again and route the record to its
  // stream.
  sampler.Work();
  EXPECT_EQ(Value("performance/interfaces/stale"), "false");
  EXPECT_EQ(Value("performance/interfaces/m4/outbound/sample_count"), "7");
}

// An input that the service shows silent for 5 s and then back, record after record through the
// sampler: its rate, period and stale points follow each record.
TEST_F(VornsupTelemetry, AStreamShownSilentAndBackByItsRecordsIsSoOnItsPoints) {
  auto dc = Make(EnabledTopics({"vorn_performance", "vorn_state", "wavefront", "m4_registration",
                                "tuning_tools_disturbance", "tuning_tools_recording", "fs_in_telem", "fs_out_telem",
                                "hesp_in_telem", "hesp_out_telem"}));
  dc->ConnectToVorn();
  ActivityTelemSampler sampler("TelemSampler", *dc);
  struct Step {
    const char* name;
    std::uint8_t stale;
    float period, rate;
    const char* stalePoint;
    const char* ratePoint;
    const char* periodPoint;
  };
  // The texts are the record's own values as the points show them: 0.00215 s goes with about 465
  // Hz, and in the silent step the period is the 5 s of silence with a rate of 0.
  const Step steps[] = {{"running at 465 Hz", 0, 0.00215f, 465.0f, "false", "465", "0.00215"},
                        {"silent for 5 s", 1, 5.0f, 0.0f, "true", "0", "5"},
                        {"back", 0, 0.00215f, 465.0f, "false", "465", "0.00215"}};
  // The count goes 1000, 1500, 2000, so a sample_count that matches proves that this step's record
  // was routed and not the one before it.
  std::uint32_t count = 1000;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ChildProcess producer([&step, count] {
      ShmIf registry;
      ShmWriterBoost writer(registry, "zarn_telem");
      InterfaceMetric m{};
      m.timestamp = kRecordTime;
      m.valid = 1;
      m.stream_id = DataStreamIdentifier::PFS_INBOUND;
      m.enabled = 1;
      m.stale = step.stale;
      m.sample_count = count;
      m.period = step.period;
      m.rate = step.rate;
      return writer.TrySend(&m) ? 0 : 10;
    });
    ASSERT_EQ(producer.Wait(10s), 0);
    sampler.Work();
    const std::string folder = "performance/interfaces/pfs/inbound/";
    EXPECT_EQ(Value(folder + "sample_count"), std::to_string(count)) << "the record was not routed";
    EXPECT_EQ(Value(folder + "stale"), step.stalePoint);
    EXPECT_EQ(Value(folder + "rate"), step.ratePoint);
    EXPECT_EQ(Value(folder + "period"), step.periodPoint);
    // The quality stays 0 even in the silent step: a stale stream is told by its stale point,
    // while the record that says so is itself valid.
    EXPECT_EQ(Record(folder + "stale").quality, 0);
    count += 500;
  }
}

TEST_F(VornsupTelemetry, InLocalSimulationTheSamplerGeneratesAndReadsNoTopic) {
  auto dc = Make(EnabledTopics());
  // Set before the connection and the sampler are made, so that both find the context already in
  // simulation.
  dc->SetLocalSim(true);
  dc->ConnectToVorn();
  ShmIf registry;
  ShmWriterRT wavefront(registry, "wavefront");
  WavefrontMetric w{};
  w.centering_err_x = 20.0f;  // outside the generated range
  // The send succeeds because ConnectToVorn has registered a reader for the segment. This record
  // is the bait: a sampler that read the topic would show 20 on the point.
  ASSERT_TRUE(wavefront.TimedSend(&w, 0us));
  ActivityTelemSampler sampler("TelemSampler", *dc);
  vorn::common::LogCapture log;
  sampler.Work();
  EXPECT_EQ(log.Count(log4cplus::DEBUG_LOG_LEVEL, "Updating with random performance data"), 1u);
  const auto records = log.Records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
    return r.logger == "vornsup.ActivityTelemSampler" && r.message == "Updating with random performance data";
  }));
  // With no time to wait, a second send can succeed only if the first record has been taken, so
  // its failure proves that the sampler left the topic alone.
  EXPECT_FALSE(wavefront.TimedSend(&w, 0us)) << "the waiting record was not read";
  const float x = std::stof(Value("performance/wavefront/centering_err_x"));
  EXPECT_TRUE(x >= 0 && x <= 9.999f) << x;
  const auto count = std::stoul(Value("performance/interfaces/m4/inbound/sample_count"));
  EXPECT_TRUE(count >= 25 && count <= 34) << count;
  EXPECT_EQ(Value("performance/tuning_tools_recording/ongoing"), "false") << "the tuning tools are not simulated";
}

// Before the mend a vorn_state record with an unknown AO source ended the sampler for good.
TEST_F(VornsupTelemetry, TheSamplerGoesOnAfterAnUnknownAoSource) {
  auto dc = Make(EnabledTopics());
  dc->ConnectToVorn();
  Signal stop;
  // Source 7 is one the supervisor does not know. The wavefront counts the cycles, so its progress
  // can be followed after the bad record.
  auto producer = StartProducer(stop, Production{7, true});
  ActivityTelemSampler sampler("TelemSampler", *dc);
  vorn::common::LogCapture log;
  sampler.start(nullptr);
  EXPECT_TRUE(PointIs("ao_cmd/source", "UNKNOWN"));
  // Taken once "UNKNOWN" is shown, so the bad record has been handled by then. A rise of more than
  // 20 needs over 20 further producer cycles of 20 ms, at least 0.4 s of continued reading.
  const float first = std::stof(Value("performance/wavefront/centering_err_x"));
  EXPECT_TRUE(PointBecomes("performance/wavefront/centering_err_x",
                           [&](const std::string& v) { return std::stof(v) > first + 20; }))
      << "the wavefront goes on being read";
  sampler.stop(nullptr);
  stop.Raise();
  EXPECT_EQ(producer->Wait(10s), 0);
  // The producer repeats source 7 in every cycle, yet the error is logged once and not for each
  // record.
  EXPECT_EQ(log.Count(log4cplus::ERROR_LOG_LEVEL, "unknown AO command source 7"), 1u) << log.Dump();
  EXPECT_FALSE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "Exiting TelemSampler activity"));
  EXPECT_TRUE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, "TelemSampler has stopped."));
}

TEST_F(VornsupTelemetry, AnErrorEndsTheSamplerAndThePublisherGoesOn) {
  // A queue made by an outside process with larger messages than the topic's: every receive fails.
  {
    ShmIf::Setup("");
    // The temporary object is gone at the end of the statement, but the queue stays in shared
    // memory until it is removed. Boost refuses a receive whose buffer is smaller than the queue's
    // largest message, here 1000 bytes.
    boost::interprocess::message_queue(boost::interprocess::create_only, "fs_in_telem", 10, 1000,
                                       boost::interprocess::permissions(0660));
    ShmIf::Teardown();
  }
  auto dc = Make(EnabledTopics());
  dc->ConnectToVorn();
  ActivityTelemSampler sampler("TelemSampler", *dc);
  ActivityStateVariablePublisher publisher("StatePublisher", *dc);
  vorn::common::LogCapture log;
  sampler.start(nullptr);
  publisher.start(nullptr);
  EXPECT_TRUE(log.WaitFor(log4cplus::ERROR_LOG_LEVEL, "Exiting TelemSampler activity.", 10000ms)) << log.Dump();
  EXPECT_TRUE(log.Contains(log4cplus::ERROR_LOG_LEVEL, "std::exception: Boost exception:"));
  // Read after the sampler has ended, so a later change of the value can come only from a
  // publisher that is still running.
  const std::string heartbeat = Value("mon/heartbeat");
  EXPECT_TRUE(PointBecomes("mon/heartbeat", [&](const std::string& v) { return v != heartbeat && v != "(none)"; }))
      << "the publisher still writes the heartbeat";
  publisher.stop(nullptr);
  sampler.stop(nullptr);
  EXPECT_TRUE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, "StatePublisher has stopped."));
  // An activity that ended by an error does not log the normal message, even though stop was
  // called on it; the publisher, ended by stop, does.
  EXPECT_FALSE(log.Contains(log4cplus::DEBUG_LOG_LEVEL, "TelemSampler has stopped."));
}

// The program's own chart and actions: in Operational both activities run every 100 ms, and what
// the producers write reaches the points (with the records' times and qualities) and the eight
// publish/subscribe topics.
TEST_F(VornsupTelemetry, InOperationalTheRecordsReachThePointsAndTheSubscribers) {
  Signal stop;
  // A fork copies only the calling thread, so a lock held by any other thread at that moment would
  // stay locked in the child for good.
  auto producer = StartProducer(stop);  // before any thread of the supervisor exists
  vornsup_test::InProcessSupervisor sup(EnabledTopics() + vornsup_test::NoLaunchLines() + "  ps_endpoint: " + endpoint + "\n", true,
                                        std::string(VORNSUP_CONFIG_ROOT) + "/config/vornsup/sm.xml");
  // The fixture's client is set to this supervisor's own database, so that Value and Record look
  // up what this supervisor writes.
  client = std::make_shared<juv::pesk::PykPesk>((sup.dir.Path() / "pesk.db").string());
  sup.dc.ConnectToGZO();
  // The readers are made before Init and Enable, so they are in place before the activities
  // publish their first samples.
  vornsup_test::TopicReaders readers(endpoint);
  sek::StdCmdsImpl std(sup.app.GetSMAdapter());
  EXPECT_EQ(sup.Reply(std.Init()), "OK");
  EXPECT_EQ(sup.Reply(std.Enable()), "OK");
  EXPECT_EQ(sup.Reply(std.GetStatus()), "Operational");

  const auto utc = TaiToUtcNanoseconds(kRecordTime);
  // Waiting for the value comes first; once it is there, the time and quality of the same point
  // can be read without waiting.
  EXPECT_TRUE(PointIs("performance/wavefront/centering_err_x", "1.5"));
  EXPECT_EQ(Record("performance/wavefront/centering_err_x").timestamp, utc);
  EXPECT_EQ(Record("performance/wavefront/centering_err_x").quality, 0);
  EXPECT_TRUE(PointIs("ao_cmd/source", "INS"));
  EXPECT_TRUE(PointIs("tel_guiding/enabled", "true"));
  EXPECT_TRUE(PointIs("performance/vorn_performance/u4_fs_tt/tip", "0.25"));
  // The count depends on when the sampler reads, so only a number above zero is asked for.
  EXPECT_TRUE(PointBecomes("performance/interfaces/m5/inbound/sample_count", [](const std::string& v) {
    return v != "(none)" && std::stoul(v) > 0;
  }));
  EXPECT_EQ(Record("performance/interfaces/m5/inbound/sample_count").timestamp, utc);
  EXPECT_TRUE(PointIs("performance/field_stabilization/in/fs_in_telem/gp1_cent_err_x", "0.5"));
  EXPECT_TRUE(PointIs("performance/field_stabilization/out/fs_out_telem/m4_tt_cmd_tip", "0.125"));
  EXPECT_TRUE(PointBecomes("performance/hesp/in/hesp_in_telem/sample_id",
                           [](const std::string& v) { return v != "(none)" && v != "0"; }));
  EXPECT_TRUE(PointBecomes("performance/hesp/out/hesp_out_telem/hesp_command",
                           [](const std::string& v) { return v.rfind("[0.75,", 0) == 0; }));
  const std::string heartbeat = Value("mon/heartbeat");
  EXPECT_TRUE(PointBecomes("mon/heartbeat", [&](const std::string& v) { return v != heartbeat; }));

  // The samples as a subscriber sees them (the latest of what arrived).
  auto last = [](auto& reader, auto holds) {
    // Reads in slices of 200 ms until a sample fulfils the condition or 10 s are over. Earlier
    // samples that do not match are passed over, and a timeout is reported here, so the callers
    // need not look at the result.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& sample : reader->read(std::chrono::milliseconds(200))) {
        if (holds(*sample)) return true;
      }
    }
    ADD_FAILURE() << reader->getTopic() << ": no such sample within 10 s";
    return false;
  };
  last(readers.perf, [](const auto& s) { return s.valid && s.centering_err_x == 1.5f && s.centering_err_y == -2.5f; });
  last(readers.status, [](const auto& s) { return s.ao_cmd.source == "INS" && s.tel_guiding.enabled; });
  // The size is tested before the element, here and in the conditions below, because an early
  // sample may hold an empty sequence.
  last(readers.controlPerf, [](const auto& s) { return s.u4_fs_tt.size() == 2 && s.u4_fs_tt[0] == 0.25f; });
  // The producer writes only the M5_INBOUND stream, so a count above zero at index 2 means that
  // its records have arrived there.
  last(readers.nwPerf, [](const auto& s) { return s.valid && s.streams[2].sample_count > 0; });
  last(readers.fsIn, [](const auto& s) { return s.valid && s.gp1_cent_err.size() == 2 && s.gp1_cent_err[0] == 0.5f; });
  last(readers.fsOut, [](const auto& s) { return s.m4_tt_cmd.size() == 2 && s.m4_tt_cmd[0] == 0.125f; });
  last(readers.hespIn, [](const auto& s) { return s.valid && s.sample_id > 0 && s.coefficients.size() == 52; });
  // The subscriber gets the record's time in seconds without the conversion to UTC that the
  // points' timestamps go through. The equality is exact, so the publisher has to arrive at the
  // same double.
  last(readers.hespOut, [](const auto& s) {
    return s.hesp_command.size() == 52 && s.hesp_command[0] == 0.75f && s.time == static_cast<double>(kRecordTime) * 1e-9;
  });

  // The producer is still writing at this point, so leaving Operational is tested with records
  // coming in.
  EXPECT_EQ(sup.Reply(std.Disable()), "OK");
  EXPECT_EQ(sup.Reply(std.GetStatus()), "Ready");
  stop.Raise();
  EXPECT_EQ(producer->Wait(10s), 0);
}

}  // namespace

}  // namespace
}  // namespace vorn_telemetryActivities_test
