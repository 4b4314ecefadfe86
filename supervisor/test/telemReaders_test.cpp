// The telemetry readers and the updates of the telemetry objects' base, with producers in child
// processes, on a shared-memory prefix of the test's own.
#include "vornsup/baseTelem.hpp"

#include "shmTestSupport.hpp"

#include "shmif/fieldStabilizationTopics.hpp"
#include "shmif/hespTopics.hpp"
#include "shmif/vornTelemetry.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/thrownText.hpp"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <sys/mman.h>

#include <functional>

namespace vorn_telemReaders_test {
namespace {

namespace {

using namespace vorn::app;
using namespace vorn::common::shmif;
using namespace std::chrono_literals;
using vorn::testing::ChildProcess;
using vorn::testing::ThrownText;

// A telemetry object that records what its base asks it to publish.
template <class T>
class RecordingTelem : public BaseTelem<T> {
 public:
  explicit RecordingTelem(const std::string& name, std::shared_ptr<TelemSubscriber<T>> subscriber = nullptr)
      : BaseTelem<T>(name) {
    // The this-> is needed because the base depends on T: without it the compiler would not look
    // for SetSubscriber in BaseTelem<T>.
    this->SetSubscriber(std::move(subscriber));
  }
  // Keeps one flag per call, so the size of published counts the publications and each element
  // says whether that one was to write the points too.
  bool PublishToGZO(bool writePesk) override {
    published.push_back(writePesk);
    return true;
  }
  void ConnectToGZO(std::shared_ptr<juv::pesk::PykPesk>, const std::string&, std::shared_ptr<PubSubInterface>) override {}
  // Leaves the sample as it is; only the returned flag decides whether a simulated update counts
  // as having made a sample.
  bool RandomizeSample() override { return randomizes; }

  std::vector<bool> published;
  bool randomizes = true;
};

WavefrontMetric Wavefront(float x) {
  WavefrontMetric r{};
  r.timestamp = 1;
  r.valid = 1;
  r.centering_err_x = x;
  return r;
}

class VornsupTelemReaders : public ::testing::Test {
 protected:
  shmtest::PrivateLock lock;
  shmtest::ShmEnv env;
};

// Updates until the object published (the producer writes meanwhile); the number of updates.
template <class Object>
int UpdateUntilPublished(Object& object, std::size_t publications) {
  // The limit counts updates, not time. More publications than asked for also end the loop, so a
  // caller that needs an exact count has to check it itself.
  for (int updates = 1; updates <= 5000; ++updates) {
    object.UpdateFromSubscriber();
    if (object.published.size() >= publications) return updates;
  }
  ADD_FAILURE() << "published " << object.published.size() << " of " << publications << " times after 5000 updates";
  return -1;
}

TEST_F(VornsupTelemReaders, ASegmentReaderTakesOnlyRecordsWrittenAfterItRegistered) {
  // The signals must exist before the child starts, because its lambda uses them by reference to
  // keep step with the parent.
  shmtest::Signal written, registered, done;
  ChildProcess producer([&] {
    ShmIf registry;
    ShmWriterRT writer(registry, "wavefront");
    // The first record goes to an earlier reader, which leaves without reading it.
    const WavefrontMetric first = Wavefront(1.0f), second = Wavefront(2.0f);
    // The child can get here before the parent has made the earlier reader, so the write is
    // repeated until it reports kWritten.
    while (writer.TimedWrite(&first, 0us) != ShmWriterRT::WriteResult::kWritten) {
      if (done.Wait(1ms)) return 10;
    }
    written.Raise();
    // Each way of failing has its own exit code (10, 11 or 12), so the comparison with 0 in the
    // parent shows which step went wrong.
    if (!registered.Wait(10000ms)) return 11;
    return writer.TimedSend(&second, 5000000us) ? 0 : 12;
  });
  {
    // The earlier reader lives only in this block. It must stay until the first record is written
    // and be gone before the reader under test registers.
    auto earlier = std::make_shared<TelemSubscriber<WavefrontMetric>>("wavefront");
    ASSERT_TRUE(written.Wait(10000ms)) << "the producer did not write within 10 s";
  }
  // The subscriber is made before registered is raised. In the other order the second record could
  // be written before the registration too, and the update loop would find nothing to publish.
  RecordingTelem<WavefrontMetric> object("wavefront", std::make_shared<TelemSubscriber<WavefrontMetric>>("wavefront"));
  registered.Raise();
  UpdateUntilPublished(object, 1);
  EXPECT_EQ(object.GetSample()->centering_err_x, 2.0f) << "the record written before registration was not read";
  EXPECT_EQ(producer.Wait(10s), 0);
  // The producer has ended and its second record is already read, so a further update must add no
  // publication.
  object.UpdateFromSubscriber();
  EXPECT_EQ(object.published.size(), 1u);
}

TEST_F(VornsupTelemReaders, OneUpdateReadsEveryWaitingQueueRecordAndPublishesOnce) {
  auto subscriber = std::make_shared<TelemSubscriber<FieldStabilizationTopicInMetric>>("fs_in_telem");
  EXPECT_EQ(subscriber->GetQueueType(), SHM_QUEUE);
  RecordingTelem<FieldStabilizationTopicInMetric> object("fs_in_telem", subscriber);
  ChildProcess producer([] {
    ShmIf registry;
    ShmWriterBoost writer(registry, "fs_in_telem");
    for (std::uint32_t id = 1; id <= 3; ++id) {
      FieldStabilizationTopicInMetric m{};
      // The ids are 500, 1000 and 1500, so the sample that remains shows which record was read
      // last.
      m.record.sample_id = 500 * id;
      if (!writer.TrySend(&m)) return 10;
    }
    return 0;
  });
  // Waiting for the child to end puts all three records in the queue before the single update;
  // otherwise the count in the log would depend on timing.
  ASSERT_EQ(producer.Wait(10s), 0);
  vorn::common::LogCapture log;
  object.UpdateFromSubscriber();
  EXPECT_EQ(object.published, std::vector<bool>{true}) << "the first update that reads writes the points";
  EXPECT_EQ(object.GetSample()->record.sample_id, 1500u) << "the sample holds the third";
  EXPECT_TRUE(log.Contains(log4cplus::TRACE_LOG_LEVEL, "UpdateFromSubscriber: fs_in_telem: read 3 samples.")) << log.Dump();
  EXPECT_TRUE(log.Contains(log4cplus::TRACE_LOG_LEVEL, "Telem fs_in_telem: read sample."));
  EXPECT_TRUE(shmtest::Exists(env.Path("fs_in_telem")));
}

TEST_F(VornsupTelemReaders, ASilentTopicIsCreatedAndItsUpdatesPublishNothing) {
  // One object for each kind of transport: the tests write wavefront through ShmWriterRT and
  // zarn_telem through ShmWriterBoost. No producer runs, so what exists afterwards was created by
  // the readers.
  RecordingTelem<WavefrontMetric> rt("wavefront", std::make_shared<TelemSubscriber<WavefrontMetric>>("wavefront"));
  RecordingTelem<InterfaceMetric> queue("zarn_telem", std::make_shared<TelemSubscriber<InterfaceMetric>>("zarn_telem"));
  EXPECT_TRUE(shmtest::Exists(env.Path("wavefront")));
  EXPECT_TRUE(shmtest::Exists(env.Path("zarn_telem")));
  vorn::common::LogCapture log;
  rt.UpdateFromSubscriber();
  queue.UpdateFromSubscriber();
  EXPECT_TRUE(rt.published.empty() && queue.published.empty());
  EXPECT_TRUE(log.Contains(log4cplus::TRACE_LOG_LEVEL, "Telem wavefront: no new sample."));
  EXPECT_TRUE(log.Contains(log4cplus::TRACE_LOG_LEVEL, "Telem zarn_telem: no new sample."));

  // Without a reader an update does nothing at all.
  log.Clear();
  RecordingTelem<WavefrontMetric> none("m4.inbound");
  // The dot of the given name becomes a slash, the form in which the name can stand in a point's
  // path.
  EXPECT_EQ(none.GetName(), "m4/inbound");
  none.UpdateFromSubscriber();
  EXPECT_TRUE(none.published.empty());
  // An empty log tells this case from a silent topic, whose update does log that there is no new
  // sample.
  EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
}

TEST_F(VornsupTelemReaders, AQueueMessageOfAnotherLengthEndsTheUpdateAndLeavesTheSample) {
  RecordingTelem<InterfaceMetric> object("zarn_telem", std::make_shared<TelemSubscriber<InterfaceMetric>>("zarn_telem"));
  const std::string name = env.Prefix() + "zarn_telem";
  ChildProcess producer([name] {
    // open_only throws if the queue does not exist, so the object above, whose reader creates it,
    // has to be made first.
    boost::interprocess::message_queue queue(boost::interprocess::open_only, name.c_str());
    // Four bytes are 0xff and the other sixteen are zero, so a partial copy into the still zeroed
    // sample would leave a trace.
    const std::uint8_t shortMessage[20] = {0xff, 0xff, 0xff, 0xff};
    // Both messages have priority 0, and a queue hands out equal priorities in the order sent, so
    // the short one is received first.
    queue.send(shortMessage, sizeof(shortMessage), 0);
    InterfaceMetric full{};
    full.sample_count = 42;
    queue.send(&full, sizeof(full), 0);
    return 0;
  });
  ASSERT_EQ(producer.Wait(10s), 0);
  object.UpdateFromSubscriber();
  EXPECT_TRUE(object.published.empty());
  EXPECT_EQ(object.GetSample()->timestamp, 0) << "the short message did not reach the sample";
  // The first update took the short message out and stopped there, leaving the full one waiting.
  // This second update reads that one and publishes once.
  object.UpdateFromSubscriber();
  EXPECT_EQ(object.published.size(), 1u);
  EXPECT_EQ(object.GetSample()->sample_count, 42u);
}

TEST_F(VornsupTelemReaders, OpeningErrorsNameTheirCause) {
  // With O_EXCL the call fails if the segment already exists, so the wrong size seen below is the
  // one set here.
  const int fd = ::shm_open((env.Prefix() + "vorn_state").c_str(), O_CREAT | O_EXCL | O_RDWR, 0660);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 80 + 8), 0);
  ::close(fd);
  struct Case {
    const char* what;
    std::function<void()> open;
    const char* error;
  };
  // Each case fails at a different check: the topic's name, the size of the existing segment (88
  // bytes here), and the record type's size against the registry, 40 bytes against 32.
  const Case cases[] = {
      {"a topic the registry does not know", [] { TelemSubscriber<WavefrontMetric> s("no_such_topic"); },
       "Unknown Shmif queue type"},
      {"a segment of another size", [] { TelemSubscriber<VornControlState> s("vorn_state"); },
       "Data size mismatch in shared memory"},
      {"a record of another size than the topic's", [] { TelemSubscriber<WavefrontMetric> s("m4_registration"); },
       "Telemetry topic m4_registration: the registry gives 32 bytes, the record has 40"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ThrownText<std::runtime_error>(c.open), c.error);
  }
}

// A producer's queue, with what waits in it, outlives a reader that comes and goes.
TEST_F(VornsupTelemReaders, AReaderLeavesTheProducersQueueInPlace) {
  ShmIf registry;
  auto producer = std::make_unique<ShmWriterBoost>(registry, "hesp_out_telem");
  const HespTopicOutMetric record{};
  ASSERT_TRUE(producer->TrySend(&record));
  ASSERT_TRUE(producer->TrySend(&record));
  { TelemSubscriber<HespTopicOutMetric> reader("hesp_out_telem"); }
  EXPECT_TRUE(shmtest::Exists(env.Path("hesp_out_telem")));
  // A second reader counts what is left. Two messages mean that the first reader neither removed
  // the queue nor took anything from it when it was destroyed.
  ShmReaderBoost check(registry, "hesp_out_telem");
  EXPECT_EQ(check.NumMessages(), 2u);
}

TEST(VornsupBaseTelem, PointsAreWrittenAtMostOnceASecond) {
  RecordingTelem<WavefrontMetric> object("wavefront");
  // The times are passed in, so the test needs no sleep and can try the limit to the nanosecond.
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  struct Step {
    std::chrono::nanoseconds after;  // since t0
    bool written;
  };
  // The interval runs from the last write and must be exceeded, not just reached. After the write
  // at 0 ns, 1000 ms is refused and 1000 ms + 1 ns is written; from there 2000 ms + 1 ns is
  // exactly one second later and refused, and 1 ns more is written.
  const Step steps[] = {{0ns, true},    {500ms, false}, {1000ms, false}, {1000ms + 1ns, true},
                        {1500ms, false}, {2000ms + 1ns, false}, {2000ms + 2ns, true}};
  for (const auto& s : steps) object.PublishAfterUpdate(t0 + s.after);
  // Every step publishes, and only the flag differs. The assertion also keeps the loop below from
  // indexing past the end.
  ASSERT_EQ(object.published.size(), std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(object.published[i], steps[i].written) << "step " << i << ": " << steps[i].after.count() << " ns";
  }
}

TEST(VornsupBaseTelem, SimulatedUpdatesPublishWhenASampleWasMade) {
  RecordingTelem<WavefrontMetric> object("m4_registration");
  vorn::common::LogCapture log;
  object.randomizes = false;
  object.UpdateFromSimulatedSubscriber();
  EXPECT_TRUE(object.published.empty());
  EXPECT_TRUE(log.Contains(log4cplus::TRACE_LOG_LEVEL, "UpdateFromSimulatedSubscriber: m4_registration: no new sim sample."));
  // The update without a sample did not use up the first write, so the next one still writes the
  // points. The one right after it falls within the same second and only publishes.
  object.randomizes = true;
  object.UpdateFromSimulatedSubscriber();
  object.UpdateFromSimulatedSubscriber();
  EXPECT_EQ(object.published, (std::vector<bool>{true, false}));
  EXPECT_TRUE(log.Contains(log4cplus::TRACE_LOG_LEVEL, "UpdateFromSimulatedSubscriber: m4_registration: updated from sim sample."));
}

}  // namespace

}  // namespace
}  // namespace vorn_telemReaders_test
