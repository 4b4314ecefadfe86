/*
 * Exercises publishing and subscribing through the "dds" binding, within this process and against
 * a peer program run as a child. The fixture registers a loopback binding with the factory, so the
 * tests get typed publishers and subscribers by topic URI and poll the subscriber until the
 * expected samples are in or the time runs out. Around that delivery path they check size limits,
 * merged properties, closed entities, the exact error texts and quality-of-service profiles. The
 * test of the shipped configuration does its own registering and unregistering, since it needs
 * another configuration and domain than the fixture's.
 */
#include "vornTopics/vornTopics.hpp"

#include "ddsTestSupport.hpp"
#include "skolt/logCapture.hpp"
#include "vorn/testing/thrownText.hpp"
#include "wyv/ps/publisher.hpp"
#include "wyv/ps/subscriber.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace vorn_pubSub_test {
namespace {

namespace {

using juv::wyv::PykFactory;
using juv::wyv::WyvException;
using juv::wyv::ps::qos::QoS;
using vorn::testing::ThrownText;
using namespace std::chrono_literals;

// The factory is one shared instance, so a registration outlives the test body unless it is taken
// back. Each test therefore registers "dds" anew and removes it afterwards.
class PubSub : public ::testing::Test {
 protected:
  // The participant name given here is what the property test below expects back from a publisher.
  void SetUp() override { m_binding = vorn::testing::RegisterLoopbackDds("pub_sub_test"); }
  void TearDown() override { PykFactory::getInstance().unregisterWyv("dds"); }
  std::shared_ptr<juv::wyv::Wyv> m_binding;
};

TEST_F(PubSub, ASampleCrossesToAnotherProcess) {
  const std::string uri = vorn::testing::UniqueTopicUri("VORN_PERF");
  // The subscriber exists before the peer is started, so no sample has to be kept for a late
  // reader.
  auto subscriber = PykFactory::getInstance().getSubscriber<vornif::VornPerformanceTel>(uri, QoS::DEFAULT, {});
  // The peer publishes every 10 ms for up to 10 s; it is killed once a sample has arrived.
  vorn::testing::ChildProcess peer([&] {
    ::execl(WYV_DDS_PEER, WYV_DDS_PEER, "publish", uri.c_str(), "10", "1.25", static_cast<char*>(nullptr));
    // execl returns only when it fails, so 3 is the result of a peer that could not be started.
    return 3;
  });
  std::vector<std::shared_ptr<vornif::VornPerformanceTel>> got;
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        // Each poll replaces the previous result, and polling stops at the first read that is not
        // empty. The assertion leaves the test on a timeout, so got.front() below always has an
        // element.
        got = subscriber->read(100ms);
        return !got.empty();
      },
      10s))
      << "the subscriber saw no sample of the other process in 10 s";
  EXPECT_TRUE(got.front()->valid);
  // 1.25 is exact in binary, so the value passed to the peer as text can be compared with a float
  // without a tolerance.
  EXPECT_EQ(got.front()->centering_err_x, 1.25f);
  peer.Kill(SIGKILL);
}

TEST_F(PubSub, ReadTakesWhatArrivedInOrderOnce) {
  const std::string uri = vorn::testing::UniqueTopicUri("SIM");
  auto& factory = PykFactory::getInstance();
  auto subscriber = factory.getSubscriber<vorntypes::SimCentErrors>(uri, QoS::DEFAULT, {});
  auto publisher = factory.getPublisher<vorntypes::SimCentErrors>(uri, QoS::DEFAULT, {});
  // Nothing has been published yet, so a read with a wait of 0 comes back empty instead of
  // failing.
  EXPECT_TRUE(subscriber->read(0).empty());
  for (float x : {0.5f, 0.75f}) {
    auto sample = publisher->createDataEntity();
    sample->cent_err_gp1 = {{x, -0.25f, 1000.0f}};
    publisher->publish(sample, 1000);
  }
  std::vector<std::shared_ptr<vorntypes::SimCentErrors>> got;
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        // A read hands over only what has arrived since the last one, so the two samples may come
        // in separate polls and have to be collected.
        for (auto& s : subscriber->read(0)) got.push_back(s);
        return got.size() >= 2;
      },
      5s))
      << "read " << got.size() << " of 2 samples in 5 s";
  // The wait is content with two or more; this line also rules out a duplicate.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->cent_err_gp1.at(0).x, 0.5f);
  EXPECT_EQ(got[1]->cent_err_gp1.at(0).x, 0.75f);
  EXPECT_TRUE(subscriber->read(0).empty()) << "a sample is taken once";
}

// A subscriber with a MaxSampleSize takes a larger sample from its reader and drops it before
// converting it, counted; the samples around it come through, and a subscriber without the bound
// gets them all.
TEST_F(PubSub, ASampleLargerThanTheSubscribersMaxSampleSizeIsDroppedUnconvertedAndCounted) {
  const std::string uri = vorn::testing::UniqueTopicUri("SIM");
  auto& factory = PykFactory::getInstance();
  // The limit lies between the two sizes used: 10 slopes of three 4-byte floats are 120 bytes,
  // 1,000 slopes are 12,000, well over 4096.
  const juv::wyv::ps::qos::QoSList bounded = {std::make_shared<juv::wyv::ps::qos::MaxSampleSize>(4096)};
  auto small = factory.getSubscriber<vorntypes::SimCentErrors>(uri, bounded, {});
  auto any = factory.getSubscriber<vorntypes::SimCentErrors>(uri, QoS::DEFAULT, {});
  auto publisher = factory.getPublisher<vorntypes::SimCentErrors>(uri, bounded, {});  // ignored by a publisher
  // The value x marks the sample, so the lists collected below show which samples came through and
  // in what order.
  const auto sample = [](float x, std::size_t slopes) {
    vorntypes::SimCentErrors s;
    s.cent_err_gp1 = {{x, -0.25f, 1000.0f}};
    s.wfs_gp1.assign(slopes, {x, x, x});
    return s;
  };
  publisher->publish(sample(1.0f, 10), 1000);
  publisher->publish(sample(2.0f, 1000), 1000);  // 12 kB of slopes
  publisher->publish(sample(3.0f, 10), 1000);
  std::vector<float> gotSmall, gotAny;
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        for (auto& s : small->read(0)) gotSmall.push_back(s->cent_err_gp1.at(0).x);
        for (auto& s : any->read(0)) gotAny.push_back(s->cent_err_gp1.at(0).x);
        // Both subscribers must reach their count. The sample marked 3 was published after the
        // large one, so once it has come through the large one has been dealt with too.
        return gotSmall.size() >= 2 && gotAny.size() >= 3;
      },
      5s))
      << "read " << gotSmall.size() << " of 2 and " << gotAny.size() << " of 3 samples in 5 s";
  EXPECT_EQ(gotSmall, (std::vector<float>{1.0f, 3.0f}));
  // The counter belongs to the subscriber: the unbounded one on the same topic stays at 0.
  EXPECT_EQ(small->oversizeSamples(), 1u);
  EXPECT_EQ(gotAny, (std::vector<float>{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(any->oversizeSamples(), 0u);
}

// The same for samples of another process, which arrive in Cyclone's receive path: the large ones
// (every sequence of 2,000 entries, 192 kB) are dropped unconverted, the small ones come through.
TEST_F(PubSub, ALargerSampleOfAnotherProcessIsDroppedUnconvertedToo) {
  const std::string uri = vorn::testing::UniqueTopicUri("SIM");
  const juv::wyv::ps::qos::QoSList bounded = {std::make_shared<juv::wyv::ps::qos::MaxSampleSize>(4096)};
  auto subscriber = PykFactory::getInstance().getSubscriber<vorntypes::SimCentErrors>(uri, bounded, {});
  vorn::testing::ChildProcess peer([&] {
    ::execl(WYV_DDS_PEER, WYV_DDS_PEER, "simcent", uri.c_str(), "20", "2000", static_cast<char*>(nullptr));
    return 3;
  });
  std::size_t small = 0, large = 0;
  ASSERT_TRUE(vorn::testing::WaitFor(
      [&] {
        // The length of wfs_pds tells the two kinds apart: one entry is a small sample, any other
        // length is a large one that got through.
        for (const auto& s : subscriber->read(100ms)) (s->wfs_pds.size() == 1 ? small : large) += 1;
        // Waiting for three of each shows that small samples keep coming while large ones are
        // dropped. The counter is read after the poll, as dropping happens when samples are taken
        // from the reader.
        return small >= 3 && subscriber->oversizeSamples() >= 3;
      },
      20s))
      << "in 20 s: " << small << " small samples read, " << subscriber->oversizeSamples() << " large ones dropped";
  EXPECT_EQ(large, 0u) << "a large sample was converted";
  peer.Kill(SIGKILL);
}

// The shipped configuration (config/dds/loopback.xml) has Cyclone drop a sample larger than 1 MiB
// of another process as it arrives, before any of it is held or reaches a reader, with a WARN line
// on the logger "dds"; the small samples around it come through. In a domain of its own, as the
// configuration is another than the other tests'.
TEST(ShippedDdsConfiguration, DropsASampleOfMoreThanOneMebibyteAsItArrives) {
  // Capturing starts before the binding is loaded, so nothing Cyclone logs from then on is missed.
  vorn::common::LogCapture log;
  auto properties = vorn::testing::LoopbackDdsProperties("shipped_configuration_test");
  // The two literals are joined by the compiler, so the macro has to expand to a quoted path.
  properties["dds.config"] = "file://" VORN_DDS_LOOPBACK_FILE;
  // The peer gets the same number as its last argument; in different domains the two would never
  // find each other.
  properties["dds.domain.id"] = "212";
  auto binding = juv::wyv::loadWyv("dds", properties);
  PykFactory::getInstance().registerWyv("dds", binding);
  binding->setDefaultProperties(properties);
  const std::string uri = vorn::testing::UniqueTopicUri("SIM");
  {
    // No size limit is set here, so the subscriber itself drops nothing. The block ends its life,
    // and the peer's, before the binding is unregistered.
    auto subscriber = PykFactory::getInstance().getSubscriber<vorntypes::SimCentErrors>(uri, QoS::DEFAULT, {});
    // Large samples of 8 sequences of 11,000 entries: 1,056,036 bytes serialized. A small one, a
    // large one, a small one: the large one dropped between the two.
    vorn::testing::ChildProcess peer({WYV_DDS_PEER, "simcent", uri, "60", "11000", "212"});
    std::size_t small = 0, large = 0;
    ASSERT_TRUE(vorn::testing::WaitFor(
        [&] {
          for (const auto& s : subscriber->read(100ms)) (s->wfs_pds.size() == 1 ? small : large) += 1;
          // 8 sequences of 11,000 entries of 12 bytes make 1,056,000 bytes, and 36 more give the
          // 1,056,036 in the message; the limit is 1024 * 1024 = 1,048,576.
          return small >= 2 && log.Contains(vorn::common::kWarnLevel, "dropping oversize (1056036 > 1048576)");
        },
        60s))
        << "in 60 s: " << small << " small samples read\n" << log.Dump();
    EXPECT_EQ(large, 0u) << "a large sample reached the reader";
    EXPECT_EQ(subscriber->oversizeSamples(), 0u) << "dropped by Cyclone, not by the reader";
    peer.Kill(SIGKILL);
  }
  bool onDds = false;
  for (const auto& r : log.Records()) {
    // The wait checked only level and text. This also requires the logger, and the prefix at
    // position 0 of the message.
    onDds = onDds || (r.logger == "dds" && r.message.find("Cyclone DDS: ") == 0 &&
                      r.message.find("dropping oversize (1056036 > 1048576)") != std::string::npos);
  }
  EXPECT_TRUE(onDds) << log.Dump();
  PykFactory::getInstance().unregisterWyv("dds");
}

TEST_F(PubSub, EntitiesStartFromTheBindingDefaultsOverriddenByTheirOwnProperties) {
  const std::string uri = vorn::testing::UniqueTopicUri("VORN_STATUS");
  // One property overrides a binding default, one is unknown to the defaults, and the writer
  // profile is left alone, so the merged result shows all three cases.
  auto publisher = PykFactory::getInstance().getPublisher<vornif::VornStatusTel>(
      uri, QoS::DEFAULT, {{"dds.qos.profile.name.topic", "state"}, {"extra", "1"}});
  const auto& p = publisher->getProperties();
  EXPECT_EQ(p.at("dds.qos.profile.name.topic"), "state");
  EXPECT_EQ(p.at("extra"), "1");
  EXPECT_EQ(p.at("dds.qos.profile.name.writer"), "default");
  EXPECT_EQ(p.at("dds.qos.participant.name"), "pub_sub_test");
  EXPECT_EQ(publisher->getUri(), uri);
  // The topic is the URI without its scheme and slashes, which includes the prefix that makes it
  // unique to the process.
  EXPECT_EQ(publisher->getTopic(), uri.substr(std::string("dds.ps:///").size()));
}

TEST_F(PubSub, AClosedEntityRefusesToWork) {
  const std::string uri = vorn::testing::UniqueTopicUri("CLOSED");
  auto& factory = PykFactory::getInstance();
  auto publisher = factory.getPublisher<vornif::VornPerformanceTel>(uri, QoS::DEFAULT, {});
  auto subscriber = factory.getSubscriber<vornif::VornPerformanceTel>(uri, QoS::DEFAULT, {});
  publisher->close();
  subscriber->close();
  EXPECT_TRUE(publisher->isClosed());
  const std::string topic = publisher->getTopic();
  EXPECT_EQ(ThrownText<WyvException>([&] { publisher->publish(vornif::VornPerformanceTel{}, 1000); }),
            "Publish on topic '" + topic + "': the publisher is closed");
  EXPECT_EQ(ThrownText<WyvException>([&] { subscriber->read(0); }),
            "Read of topic '" + topic + "': the subscriber is closed");
  // The publisher is closed by now, yet the message is about the missing sample: a null pointer is
  // refused before the closed state is looked at. This text names the whole URI, the ones above
  // only the topic.
  EXPECT_EQ(ThrownText<WyvException>([&] { publisher->publish(std::shared_ptr<vornif::VornPerformanceTel>(), 1000); }),
            "Publish on '" + uri + "': no sample");
  publisher->close();  // twice is harmless
}

TEST_F(PubSub, BadUrisAndPropertiesNameWhatIsWrong) {
  auto& factory = PykFactory::getInstance();
  struct Case {
    std::string uri;
    juv::wyv::Properties properties;
    std::string want;
  };
  // Each row breaks one thing. The first four fail on the form of the URI, the next two on a
  // profile property with a good URI, and the last on a scheme without a binding.
  const Case cases[] = {
      {"dds.ps:///", {}, "Malformed publish/subscribe URI 'dds.ps:///': no topic name"},
      {"dds.ps://host/T", {}, "Malformed publish/subscribe URI 'dds.ps://host/T': a topic URI names no host (dds.ps:///TOPIC)"},
      {"dds.ps:///A/B", {}, "Malformed publish/subscribe URI 'dds.ps:///A/B': the topic name may hold only letters, digits and '_'"},
      {"dds.ps:///T?x", {}, "Malformed publish/subscribe URI 'dds.ps:///T?x': a topic URI has no query or fragment"},
      {"dds.ps:///T", {{"dds.qos.profile.name.writer", "fast"}},
       "Property 'dds.qos.profile.name.writer': unknown quality-of-service profile 'fast' (library gzo has default, best_effort, state)"},
      {"dds.ps:///T", {{"dds.qos.profile.library", "other"}},
       "Property 'dds.qos.profile.library': unknown quality-of-service profile library 'other' (known: gzo)"},
      {"hmq.rr://127.0.0.1:1/T", {}, "No middleware binding is registered for 'hmq.rr://127.0.0.1:1/T'"},
  };
  for (const auto& c : cases) {
    // Adds the URI to a failure's output, since all rows share the same assertion.
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(ThrownText<WyvException>(
                  [&] { factory.getPublisher<vornif::VornPerformanceTel>(c.uri, QoS::DEFAULT, c.properties); }),
              c.want);
  }
  // 231 is the first number past the range. Loading alone throws, so the binding registered by the
  // fixture is not touched.
  EXPECT_EQ(ThrownText<WyvException>([&] { juv::wyv::loadWyv("dds", {{"dds.domain.id", "231"}}); }),
            "Property 'dds.domain.id': '231' is not a DDS domain number (0 to 230)");
  // With the binding gone, a well-formed URI gives the same error as the unknown scheme above.
  // TearDown unregisters the name a second time, so that has to stay harmless.
  factory.unregisterWyv("dds");
  EXPECT_EQ(ThrownText<WyvException>(
                [&] { factory.getSubscriber<vornif::VornPerformanceTel>("dds.ps:///T", QoS::DEFAULT, {}); }),
            "No middleware binding is registered for 'dds.ps:///T'");
}

TEST_F(PubSub, QualityOfServiceListAndProfilesApply) {
  // A late subscriber of a "state" topic still gets the last sample (transient-local durability).
  const std::string uri = vorn::testing::UniqueTopicUri("STATE");
  auto& factory = PykFactory::getInstance();
  // Both sides need the profile: DDS matches a reader that asks for transient-local durability
  // only with a writer that offers it.
  const juv::wyv::Properties state = {{"dds.qos.profile.name.writer", "state"}, {"dds.qos.profile.name.reader", "state"}};
  auto publisher = factory.getPublisher<vornif::VornStatusTel>(uri, QoS::DEFAULT, state);
  vornif::VornStatusTel sample;
  sample.state = "Standby";
  // Published before any subscriber exists, so the sample can reach the late one only if the
  // writer has kept it.
  publisher->publish(sample, 1000);
  auto late = factory.getSubscriber<vornif::VornStatusTel>(uri, QoS::DEFAULT, state);
  std::vector<std::shared_ptr<vornif::VornStatusTel>> got;
  ASSERT_TRUE(vorn::testing::WaitFor([&] { return !(got = late->read(0)).empty(); }, 5s))
      << "the late subscriber got no sample in 5 s";
  EXPECT_EQ(got.front()->state, "Standby");

  // The depth is checked when the publisher is created, not when the list is built, so the
  // exception is expected from getPublisher.
  const juv::wyv::ps::qos::QoSList badDepth = {std::make_shared<juv::wyv::ps::qos::History>(0)};
  EXPECT_EQ(ThrownText<WyvException>([&] { factory.getPublisher<vornif::VornStatusTel>(uri, badDepth, {}); }),
            "History depth 0 is not 1 or more");
}

}  // namespace

}  // namespace
}  // namespace vorn_pubSub_test
