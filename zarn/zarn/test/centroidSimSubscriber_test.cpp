// The simulated-centroid subscriber in the test's process, publishing on the same DDS binding over
// loopback unicast: its life (configured, started, enabled), the values it keeps from samples and
// hands out, samples without a centroid error for every camera, and several library threads
// asking at once.
#include "zarn/centroidSimSubscriber.hpp"

#include "gzo/defaults.hpp"
#include "vorn/testing/testSupport.hpp"
#include "wyv/dds/ddsWyv.hpp"
#include "wyv/ps/publisher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorn_centroidSimSubscriber_test {
namespace {

namespace {

using namespace std::chrono_literals;
using vorn::defs::CentroidError;
using vorn::defs::WfsTopic;
using vorn::testing::WaitFor;

// The eight outputs, the slope sets sized as a camera input sizes them.
struct Outputs {
  explicit Outputs(std::size_t slopes = 4) {
    for (auto& topic : wfs) topic.slopes.resize(slopes);
  }
  bool Take(zarn::CentroidSimSubscriber& s) {
    return s.GetSimCentroids(errors[0], errors[1], errors[2], errors[3], wfs[0], wfs[1], wfs[2], wfs[3]);
  }
  CentroidError errors[4]{};
  WfsTopic wfs[4]{};
};

// A sample whose every value is v, with n slopes in each slope set.
vorntypes::SimCentErrors Uniform(float v, std::size_t n) {
  vorntypes::SimCentErrors s;
  const vorntypes::CentError e{v, v, v};
  for (auto* seq : {&s.cent_err_gp1, &s.cent_err_gp2, &s.cent_err_gp3, &s.cent_err_pds}) seq->assign(1, e);
  for (auto* seq : {&s.wfs_gp1, &s.wfs_gp2, &s.wfs_gp3, &s.wfs_pds}) seq->assign(n, e);
  return s;
}

class SimSubscriber : public ::testing::Test {
 protected:
  SimSubscriber() : uri("dds.ps:///" + vorn::testing::UniquePrefix() + "SIM_CENT_ERR") {
    subscriber = std::make_shared<zarn::CentroidSimSubscriber>("");
    const auto defaults = gzo::defaults::GetDefaultWyvPropertiesForGzo("dds.ps://", "vorn_sim_centroid_sub", "");
    for (const char* key : {"dds.qos.profile.library", "dds.qos.participant.name"}) {
      zarn::CentroidSimSubscriber::SetProperty(defaults, subscriber->GetProperties(), key);
    }
    subscriber->GetProperties()["dds.config"] = juv::wyv::dds::LoopbackUnicastConfig();
  }
  // Starts the subscriber and a publisher on the binding it registered.
  void StartWithPublisher() {
    subscriber->ConfigureSim(uri);
    subscriber->StartSim();
    ASSERT_TRUE(subscriber->IsEnabled());
    publisher = juv::wyv::PykFactory::getInstance().getPublisher<vorntypes::SimCentErrors>(
        uri, juv::wyv::ps::qos::QoS::DEFAULT, {});
  }
  // Publishes the sample until the outputs show gp1's x at the value; false after 10 s.
  bool PublishUntilSeen(const vorntypes::SimCentErrors& sample, double x, Outputs& out) {
    return WaitFor(
        [&] {
          publisher->publish(sample, 1000);
          return out.Take(*subscriber) && out.errors[0].slope.x == x;
        },
        10s);
  }

  const std::string uri;
  std::shared_ptr<zarn::CentroidSimSubscriber> subscriber;
  std::unique_ptr<juv::wyv::ps::Publisher<vorntypes::SimCentErrors>> publisher;
};

TEST_F(SimSubscriber, IsEnabledOnlyOnceStartedWithATopic) {
  Outputs out;
  out.errors[0].slope.x = 42;
  subscriber->StartSim();  // no topic: nothing happens
  EXPECT_FALSE(subscriber->IsEnabled());
  subscriber->ConfigureSim(uri);
  EXPECT_FALSE(subscriber->IsEnabled()) << "configured, not started";
  EXPECT_FALSE(out.Take(*subscriber));
  EXPECT_EQ(out.errors[0].slope.x, 42) << "an output was written";
  subscriber->StartSim();
  EXPECT_TRUE(subscriber->IsEnabled());
  EXPECT_EQ(juv::wyv::PykFactory::getInstance().getWyv("dds")->getDefaultProperties().at("dds.qos.participant.name"),
            "vorn_sim_centroid_sub")
      << "the participant named by the properties";
  // Before any sample: zeros, and the slope sets keep the caller's size.
  EXPECT_TRUE(out.Take(*subscriber));
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(out.errors[k].slope, vorn::defs::Slope{});
    EXPECT_EQ(out.errors[k].timestamp.time_since_epoch().count(), 0);
    EXPECT_EQ(out.wfs[k].slopes.size(), 4u);
  }
  subscriber->ConfigureSim("");
  EXPECT_FALSE(subscriber->IsEnabled()) << "an empty topic releases the subscription";
  subscriber.reset();
  EXPECT_EQ(juv::wyv::PykFactory::getInstance().getWyv("dds"), nullptr) << "the binding stays registered";
}

TEST_F(SimSubscriber, KeepsTheLatestSampleAndDropsOneWithoutACentroidErrorForEveryCamera) {
  StartWithPublisher();
  Outputs out(3);
  vorntypes::SimCentErrors first = Uniform(0.0f, 5);
  first.cent_err_gp1 = {{0.5f, -0.25f, 1000.0f}};
  for (std::size_t i = 0; i < 5; ++i) first.wfs_gp2[i] = {float(i), -float(i), 2.0f};
  ASSERT_TRUE(PublishUntilSeen(first, 0.5, out));
  EXPECT_EQ(out.errors[0].slope.y, -0.25);
  EXPECT_EQ(out.errors[0].slope.flux, 1000.0);
  ASSERT_EQ(out.wfs[1].slopes.size(), 3u) << "the caller's size";
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(out.wfs[1].slopes[i], (vorn::defs::Slope{2.0, double(i), -double(i)}));

  vorntypes::SimCentErrors broken = Uniform(9.0f, 5);
  broken.cent_err_pds.clear();
  publisher->publish(broken, 1000);
  EXPECT_TRUE(WaitFor([&] { return out.Take(*subscriber) && subscriber->DroppedSamples() == 1; }, 10s));
  EXPECT_EQ(out.errors[0].slope.x, 0.5) << "the dropped sample's values were taken";
  EXPECT_EQ(out.errors[3].slope.x, 0.0);

  // Two samples in a row: the second one's values stay.
  publisher->publish(Uniform(1.0f, 5), 1000);
  publisher->publish(Uniform(2.0f, 5), 1000);
  EXPECT_TRUE(WaitFor([&] { return out.Take(*subscriber) && out.errors[3].slope.x == 2.0; }, 10s));
  EXPECT_EQ(out.wfs[3].slopes[2].y, 2.0);
}

TEST_F(SimSubscriber, ThreadsAskingAtOnceEachGetTheValuesOfOneSample) {
  StartWithPublisher();
  constexpr std::size_t kSlopes = vorn::defs::kMaxWfsSlopes;
  Outputs warmUp(kSlopes);
  ASSERT_TRUE(PublishUntilSeen(Uniform(1.0f, kSlopes), 1.0, warmUp));

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int> takes{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      auto out = std::make_unique<Outputs>(kSlopes);
      while (!stop.load()) {
        out->Take(*subscriber);
        takes.fetch_add(1);
        const double v = out->errors[0].slope.x;
        bool same = true;
        for (const auto& e : out->errors) same = same && e.slope.x == v && e.slope.flux == v;
        for (const auto& topic : out->wfs) {
          for (const auto& slope : topic.slopes) same = same && slope.x == v;
        }
        if (!same) mixed.fetch_add(1);
      }
    });
  }
  for (int k = 2; k < 400; ++k) publisher->publish(Uniform(float(k), kSlopes), 1000);
  EXPECT_TRUE(WaitFor([&] { return takes.load() > 2000; }, 20s));
  stop.store(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0) << "outputs mixing the values of two samples, of " << takes.load();
}

}  // namespace

}  // namespace
}  // namespace vorn_centroidSimSubscriber_test
