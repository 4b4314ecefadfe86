// The supervisor's publish/subscribe interface on DDS over loopback, topics named uniquely per test;
// the samples are read back by subscribers in the test's process.
#include "vornsup/pubSubInterface.hpp"

#include "vornsup/aoCmd.hpp"
#include "vornsup/names.hpp"
#include "vornsup/telInterface.hpp"

#include "supervisorTestSupport.hpp"
#include "wyv/ps/typeSupport.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vorn_pubSubInterface_test {
namespace {

namespace {

using namespace vorn::app;
using juv::wyv::PykFactory;

// The eight sample types in topic order.
template <class... T>
struct TypeList {};
using TopicTypes = TypeList<vornif::VornStatusTel, vornif::VornPerformanceTel, vornif::VornPerformanceControl,
                            vornif::VornNetworkPerformanceTel, vorntypes::FieldStablizationTopicIn,
                            vorntypes::FieldStablizationTopicOut, vorntypes::HespTopicIn, vorntypes::HespTopicOut>;

// Expanding the pack keeps the order of the list, so the name at index i belongs to the i-th type.
// The set-up failure test relies on this when it uses one index for both the type names and the
// topic names.
template <class... T>
std::vector<std::string> TypeNames(TypeList<T...>) {
  return {juv::wyv::ps::GetTypeSupport<T>().name...};
}
// Which topics hold a sample, in topic order: '1' one, '-' none.
template <class... T>
std::string SamplesHeld(PubSubInterface& ps, TypeList<T...>) {
  // UpdateSample returns true only where a sample is held, and the empty callable leaves that
  // sample as it was, so this can be asked at any time. The characters form a string through its
  // initializer list: with only the second sample absent the result is "1-111111".
  return {(ps.UpdateSample<T>([](auto&) {}) ? '1' : '-')...};
}

// A DDS binding on loopback that does not carry one sample type, as one built without that type's
// interface library: it makes no writer for it, so the factory gives no publisher for its topic.
// Every other type gets a real writer.
class BindingWithoutType : public juv::wyv::dds::DdsWyv {
 public:
  BindingWithoutType(const juv::wyv::Properties& properties, std::string typeName)
      : DdsWyv(properties), m_typeName(std::move(typeName)) {}

  std::unique_ptr<juv::wyv::dds::DdsWriter> CreateWriter(const std::string& uri, const juv::wyv::ps::TypeSupport& type,
                                                         const juv::wyv::ps::qos::QoSList& qos,
                                                         const juv::wyv::Properties& properties) override {
    // The null is returned for this one type by its type support name, not by the topic in the
    // uri.
    if (type.name == m_typeName) return nullptr;
    return DdsWyv::CreateWriter(uri, type, qos, properties);
  }

 private:
  const std::string m_typeName;
};

// While it lives, loading "dds" makes a BindingWithoutType; afterwards the plain binding again.
class DdsWithoutType {
 public:
  explicit DdsWithoutType(const std::string& typeName) {
    // The name is captured by value because the loader runs later, when the factory loads the
    // binding, and by then the constructor's reference may no longer be valid.
    juv::wyv::RegisterBindingLoader("dds", [typeName](const juv::wyv::Properties& p) -> std::shared_ptr<juv::wyv::Wyv> {
      return std::make_shared<BindingWithoutType>(p, typeName);
    });
  }
  // Registers a loader for the plain binding instead of putting back whichever loader was there
  // before, so these objects must not be nested.
  ~DdsWithoutType() {
    juv::wyv::RegisterBindingLoader("dds", [](const juv::wyv::Properties& p) -> std::shared_ptr<juv::wyv::Wyv> {
      return std::make_shared<juv::wyv::dds::DdsWyv>(p);
    });
  }
  // A copy would run the destructor a second time and bring the plain binding back while the other
  // object still lives.
  DdsWithoutType(const DdsWithoutType&) = delete;
  DdsWithoutType& operator=(const DdsWithoutType&) = delete;
};

class VornsupPubSub : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so loopback is in place before any test loads
  // the binding.
  static void SetUpTestSuite() { vornsup_test::UseLoopbackDds(); }

  template <class T>
  std::unique_ptr<juv::wyv::ps::Subscriber<T>> Subscribe(const char* topic) {
    return vornsup_test::Subscribe<T>(endpoint, topic);
  }
  // The one sample that arrives.
  template <class T>
  std::shared_ptr<T> One(juv::wyv::ps::Subscriber<T>& subscriber) {
    auto samples = vornsup_test::ReadSome(subscriber);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. When nothing arrived, a default sample is returned so that callers can dereference
    // the result; the test has failed by then anyway.
    EXPECT_EQ(samples.size(), 1u) << subscriber.getTopic();
    return samples.empty() ? std::make_shared<T>() : samples.front();
  }

  // The framework builds a new fixture object for each test, so each test gets its own prefix and
  // reads no samples from another's topics.
  std::string endpoint = "dds.ps:///" + vorn::testing::UniquePrefix();
};

TEST_F(VornsupPubSub, SetUpMakesTheEightPublishersOnTheEndpointFollowedByTheTopicNames) {
  PubSubInterface ps;
  EXPECT_FALSE(ps.IsSetup());
  ASSERT_TRUE(ps.SetupPublishers(endpoint, {}));
  EXPECT_TRUE(ps.IsSetup());
  EXPECT_EQ(ps.GetUri(), endpoint);
  EXPECT_TRUE(ps.GetProperties().empty());
  // The factory returns the base type; the participant name is only reachable through the DDS
  // binding, hence the cast.
  auto binding = std::dynamic_pointer_cast<juv::wyv::dds::DdsWyv>(PykFactory::getInstance().getWyv("dds"));
  ASSERT_NE(binding, nullptr);
  // The name used when the properties do not give one.
  EXPECT_EQ(binding->GetParticipantName(), "vornsup_default");

  // The readers are made before the first publish, so the test does not depend on samples being
  // kept for late subscribers.
  vornsup_test::TopicReaders r(endpoint);

  // Each sample carries what was written into it through the interface.
  ASSERT_TRUE(ps.UpdateSample<vornif::VornPerformanceTel>([](auto& s) { s.centering_err_x = 1.5f; }));
  // The two flags are valid and simulated, in that order. In and Out samples get different pairs,
  // such as true/false and false/true for field stabilization, so mixing up the two would show
  // below.
  ps.UpdateStatusSample(true, false);
  ps.UpdatePerformanceSample(true, true);
  ps.UpdatePerformanceControlSample(false, true);
  ps.UpdateNetworkPerformanceSample(true, true);
  ps.UpdateFieldStabilizationInSample(true, false);
  ps.UpdateFieldStabilizationOutSample(false, true);
  ps.UpdateHespInSample(true, true);
  ps.UpdateHespOutSample(true, false);
  // The updates above only change the samples held by the interface; these calls send them. Five
  // calls cover eight topics, and the control sample is expected to arrive although no call names
  // it.
  ps.PublishStatusDDS();
  ps.PublishPerformanceDDS();
  ps.PublishNetworkPerformanceDDS();
  ps.PublishFieldStabInOutDDS();
  ps.PublishHespInOutDDS();

  const auto s = One(*r.status);
  EXPECT_TRUE(s->valid && !s->simulated);
  const auto p = One(*r.perf);
  EXPECT_TRUE(p->valid && p->simulated);
  // The flags were written after this value, so it also shows that a flag update keeps the other
  // fields. 1.5 is exact in a float, so plain equality is enough.
  EXPECT_EQ(p->centering_err_x, 1.5f);
  const auto cp = One(*r.controlPerf);
  EXPECT_TRUE(!cp->valid && cp->simulated);
  const auto nw = One(*r.nwPerf);
  EXPECT_TRUE(nw->valid && nw->simulated);
  const auto fi = One(*r.fsIn);
  EXPECT_TRUE(fi->valid && !fi->simulated);
  const auto fo = One(*r.fsOut);
  EXPECT_TRUE(!fo->valid && fo->simulated);
  const auto hi = One(*r.hespIn);
  EXPECT_TRUE(hi->valid && hi->simulated);
  const auto ho = One(*r.hespOut);
  EXPECT_TRUE(ho->valid && !ho->simulated);
}

TEST_F(VornsupPubSub, SetUpKeepsOnlyTheProfilePropertiesAndNamesTheParticipant) {
  PubSubInterface ps;
  const PubSubInterface::Properties given = {{"dds.qos.participant.name", "vornsup_test"},
                                             {"dds.qos.profile.library", "gzo"},
                                             {"dds.qos.profile.name.topic", "default"},
                                             {"dds.qos.profile.name.reader", "default"},
                                             {"other.key", "x"}};
  ASSERT_TRUE(ps.SetupPublishers(endpoint, given));
  // Of the five properties given, two are kept. The participant name is not among them but still
  // reaches the binding, as checked below.
  const PubSubInterface::Properties kept = {{"dds.qos.profile.library", "gzo"},
                                            {"dds.qos.profile.name.topic", "default"}};
  EXPECT_EQ(ps.GetProperties(), kept);
  auto binding = std::dynamic_pointer_cast<juv::wyv::dds::DdsWyv>(PykFactory::getInstance().getWyv("dds"));
  ASSERT_NE(binding, nullptr);
  EXPECT_EQ(binding->GetParticipantName(), "vornsup_test");

  // SetProperty copies just the named key. The first call turns "a" from "1" into "2" and ignores
  // "b"; the second finds no "c" in the source and adds nothing, so the target ends as {a: 2}.
  PubSubInterface::Properties target = {{"a", "1"}};
  PubSubInterface::SetProperty({{"a", "2"}, {"b", "3"}}, target, "a");
  PubSubInterface::SetProperty({{"b", "3"}}, target, "c");
  EXPECT_EQ(target, (PubSubInterface::Properties{{"a", "2"}}));
}

TEST_F(VornsupPubSub, TheStatusSampleTakesTheFourFunctionsByName) {
  PubSubInterface ps;
  ASSERT_TRUE(ps.SetupPublishers(endpoint, {}));
  auto read = [&] {
    vornif::VornStatusTel copy;
    ps.UpdateSample<vornif::VornStatusTel>([&](const auto& s) { copy = s; });
    return copy;
  };
  // Returns the pointer with the type it came in with, so an AOCmd can still be given its source
  // afterwards.
  auto object = [](auto made, const char* message) {
    made->UpdateState([&](TelFunction::State& s) {
      s.active = true;
      s.enabled = true;
      s.status = "OK";
      s.message = message;
    });
    return made;
  };

  ps.UpdateStatusSample(*object(std::make_shared<TelFunction>("gp_centering"), "centering"));
  auto sample = read();
  EXPECT_TRUE(sample.valid);
  EXPECT_EQ(sample.gp_centering, (vornif::FunctionStatus{true, true, "OK", "centering"}));
  EXPECT_EQ(sample.tel_guiding, vornif::FunctionStatus{});

  // A name that matches none of the four functions clears the valid flag but leaves the parts as
  // they were.
  ps.UpdateStatusSample(*object(std::make_shared<TelInterface>("interfaces/m4"), "interface"));
  sample = read();
  EXPECT_FALSE(sample.valid);
  EXPECT_EQ(sample.gp_centering.message, "centering") << "no part changes";

  // "ao_cmd" that is no AOCmd: the four common fields, and the sample is not valid.
  ps.UpdateStatusSample(*object(std::make_shared<TelFunction>("ao_cmd"), "plain"));
  sample = read();
  EXPECT_FALSE(sample.valid);
  EXPECT_EQ(sample.ao_cmd.message, "plain");
  EXPECT_EQ(sample.ao_cmd.source, "");

  // The same name as before, but now an AOCmd: source and time are copied as well, and the sample
  // becomes valid again.
  auto aoCmd = object(std::make_shared<AOCmd>("ao_cmd"), "switched");
  aoCmd->SetSource({"GZO/TEL", "2026-03-05T14:07:09.123456789"});
  ps.UpdateStatusSample(*aoCmd);
  sample = read();
  EXPECT_TRUE(sample.valid);
  EXPECT_EQ(sample.ao_cmd, (vornif::AoCmdStatus{true, true, "OK", "switched", "GZO/TEL", "2026-03-05T14:07:09.123456789"}));

  // A published object refreshes its part when its interface is set up.
  auto guiding = object(std::make_shared<TelFunction>("tel_guiding"), "guiding");
  // The interface lives on the stack, so the shared pointer gets a deleter that does nothing. The
  // object is declared after the interface and is destroyed first, so it cannot outlive it.
  guiding->ConnectToGZO(nullptr, "", std::shared_ptr<PubSubInterface>(&ps, [](PubSubInterface*) {}));
  // Publishing reports false here, with a null first argument to the connect call, yet the status
  // part is still refreshed.
  EXPECT_FALSE(guiding->PublishToGZO(true));
  EXPECT_EQ(read().tel_guiding.message, "guiding");
}

TEST_F(VornsupPubSub, TheNetworkSampleTakesStreamsZeroToSeventeen) {
  PubSubInterface ps;
  ASSERT_TRUE(ps.SetupPublishers(endpoint, {}));
  auto record = [](std::uint32_t id, std::uint8_t valid) {
    vorn::common::shmif::InterfaceMetric r{};
    r.valid = valid;
    r.stream_id = static_cast<vorn::common::shmif::DataStreamIdentifier>(id);
    r.enabled = 1;
    // The counts are derived from the id so that each field can be told apart: stream 17 gives 117
    // samples and 17 errors.
    r.sample_count = 100 + id;
    r.error_count = id;
    r.period = 0.002f;
    return r;
  };
  vornif::VornNetworkPerformanceTel sample;
  auto read = [&] { ps.UpdateSample<vornif::VornNetworkPerformanceTel>([&](const auto& s) { sample = s; }); };

  ps.UpdateNetworkPerformanceSample(record(17, 1));
  read();
  EXPECT_TRUE(sample.valid);
  EXPECT_EQ(sample.streams[17], (vornif::NetworkStreamStats{true, 117, 17, 0.002f}));
  EXPECT_EQ(sample.streams[0], vornif::NetworkStreamStats{});

  // 18 is the first id past the last entry and 1000 is far beyond it. Neither may write into the
  // array; only the valid flag follows.
  for (std::uint32_t id : {18u, 19u, 1000u}) {
    SCOPED_TRACE(id);
    ps.UpdateNetworkPerformanceSample(record(id, 0));
    read();
    EXPECT_FALSE(sample.valid);
    EXPECT_EQ(sample.streams[17].sample_count, 117u) << "no entry changes";
  }
}

TEST_F(VornsupPubSub, BeforeSetUpAndAfterShutdownNothingIsPublishedOrUpdated) {
  PubSubInterface ps;
  auto noSample = [&] { return !ps.UpdateSample<vornif::VornStatusTel>([](auto&) {}); };
  EXPECT_TRUE(noSample());
  ps.UpdateStatusSample(true, true);
  ps.UpdateHespOutSample(true, true);
  ps.PublishStatusDDS();
  ps.PublishHespInOutDDS();

  ASSERT_TRUE(ps.SetupPublishers(endpoint, {}));
  // Subscribed while the publishers still exist, so a sample sent after the shutdown would have a
  // reader to reach.
  auto status = Subscribe<vornif::VornStatusTel>("VORN_STATUS");
  ps.ShutdownPublishers();
  EXPECT_FALSE(ps.IsSetup());
  EXPECT_TRUE(noSample());
  EXPECT_EQ(PykFactory::getInstance().getWyv("dds"), nullptr) << "the binding is unregistered";
  ps.PublishStatusDDS();
  ps.UpdateStatusSample(TelFunction("tel_guiding"));
  // Waits up to 200 ms, since an empty result straight after the call would prove little.
  EXPECT_TRUE(status->read(std::chrono::milliseconds(200)).empty());
  ps.ShutdownPublishers();  // again: nothing to close
  EXPECT_FALSE(ps.IsSetup());
}

TEST_F(VornsupPubSub, SetUpFailsWhenAnyOfTheEightPublishersIsMissing) {
  const auto typeNames = TypeNames(TopicTypes{});
  // Fatal, because the loop uses one index into both lists.
  ASSERT_EQ(typeNames.size(), names::kPubSubTopics.size());
  for (std::size_t missing = 0; missing < typeNames.size(); ++missing) {
    SCOPED_TRACE(names::kPubSubTopics[missing]);
    // The expected pattern: with missing equal to 2 it is "11-11111".
    std::string held(typeNames.size(), '1');
    held[missing] = '-';

    // Must come before the set-up, which loads the binding. Being declared ahead of the interface,
    // it is also destroyed after it.
    DdsWithoutType dds(typeNames[missing]);
    PubSubInterface ps;
    EXPECT_FALSE(ps.SetupPublishers(endpoint, {})) << "set-up with 7 of 8 publishers";
    EXPECT_FALSE(ps.IsSetup());
    EXPECT_EQ(SamplesHeld(ps, TopicTypes{}), held) << "a sample exists exactly where its publisher does";
    // A failed set-up keeps the seven samples it made until this call. The next round needs the
    // binding released too, as one left registered would still refuse the previous type.
    ps.ShutdownPublishers();
    EXPECT_EQ(SamplesHeld(ps, TopicTypes{}), "--------");
  }
}

TEST_F(VornsupPubSub, AnEndpointThatMakesNoTopicNameFailsTheSetUp) {
  PubSubInterface ps;
  // A bad name is reported by an exception, not by a false return as with a missing publisher. The
  // interface stays usable afterwards: it is not set up, and publishing simply returns.
  EXPECT_THROW(ps.SetupPublishers("dds.ps:///bad-name-", {}), juv::wyv::WyvException);
  EXPECT_FALSE(ps.IsSetup());
  ps.PublishStatusDDS();
}

}  // namespace

}  // namespace
}  // namespace vorn_pubSubInterface_test
