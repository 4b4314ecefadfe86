// Every field of every topic type crosses the wire: a sample with a distinct value in each field is
// published and read back equal.
#include "vornTopics/vornTopics.hpp"

#include "ddsTestSupport.hpp"
#include "wyv/ps/publisher.hpp"
#include "wyv/ps/subscriber.hpp"

#include <gtest/gtest.h>

namespace vorn_topicTypes_test {
namespace {

namespace {

using juv::wyv::PykFactory;
using juv::wyv::ps::qos::QoS;
using namespace std::chrono_literals;

// A frozen vector of n values counting from first in steps of 0.25.
juv::wyv::shared_vector<const float> Vec(float first, std::size_t n = 2) {
  // v is the sole owner of its storage, which freeze requires. Vec(1) gives {1, 1.25} and Vec(2)
  // gives {2, 2.25}, so swapped fields show up in the comparison.
  juv::wyv::shared_vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = first + 0.25f * static_cast<float>(i);
  return juv::wyv::freeze(std::move(v));
}

// Fills the fields by position. One caller passes true, false and another false, true, so a swap
// of the two flags would be seen.
vornif::FunctionStatus Function(bool active, bool enabled, const char* status, const char* message) {
  return {active, enabled, status, message};
}

// Sends one sample through a new subscriber and publisher and returns the first one read back.
// Both ends come from the factory, so the binding must have been registered by SetUp. On a timeout
// the failure is recorded here and a default T is returned, which the caller's comparison then
// rejects as well.
template <class T>
T RoundTrip(const T& sample, const std::string& topic) {
  auto& factory = PykFactory::getInstance();
  const std::string uri = vorn::testing::UniqueTopicUri(topic);
  // The subscriber is made first so that it exists when the sample is written; nothing is
  // published a second time.
  auto subscriber = factory.getSubscriber<T>(uri, QoS::DEFAULT, {});
  auto publisher = factory.getPublisher<T>(uri, QoS::DEFAULT, {});
  publisher->publish(sample, 1000ms);
  std::vector<std::shared_ptr<T>> got;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(vorn::testing::WaitFor(
      [&] {
        auto more = subscriber->read(0);
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty();
      },
      5s))
      << "no sample of " << topic << " after 5 s";
  return got.empty() ? T{} : *got.front();
}

class TopicTypes : public ::testing::Test {
 protected:
  void SetUp() override { m_binding = vorn::testing::RegisterLoopbackDds("topic_types_test"); }
  // The factory is shared by the whole process, so the name has to be given back before the next
  // test's SetUp registers it again.
  void TearDown() override { PykFactory::getInstance().unregisterWyv("dds"); }
  std::shared_ptr<juv::wyv::Wyv> m_binding;
};

TEST_F(TopicTypes, VornStatusTel) {
  vornif::VornStatusTel s;
  s.valid = true;
  s.simulated = true;
  s.state = "Operational";
  s.tel_guiding = Function(true, false, "OK", "guiding on GP1");
  s.gp_centering = Function(false, true, "NOT OK", "centering");
  s.m1_offload = Function(true, true, "OK", "");
  s.ao_cmd = {true, false, "OK", "switched", "INS", "2026-03-05T14:07:09.123456789"};
  EXPECT_EQ(RoundTrip(s, "VORN_STATUS"), s);
}

TEST_F(TopicTypes, VornPerformanceTel) {
  vornif::VornPerformanceTel s{true, false, 1.5f, 2.5f, 0.002f, 0.001f, 0.05f, -0.003f, 1.5f, -2.0f, 0.01f};
  EXPECT_EQ(RoundTrip(s, "VORN_PERF"), s);
}

TEST_F(TopicTypes, VornPerformanceControl) {
  vornif::VornPerformanceControl s{false, true,     Vec(0.1f),  Vec(0.3f),  Vec(0.5f),
                                   Vec(1.0f), Vec(2.0f), Vec(3.0f), Vec(4.0f)};
  EXPECT_EQ(RoundTrip(s, "VORN_CONTROL_PERF"), s);
}

TEST_F(TopicTypes, VornNetworkPerformanceTel) {
  vornif::VornNetworkPerformanceTel s;
  s.valid = true;
  for (std::size_t i = 0; i < s.streams.size(); ++i) {
    // Stream 0 is {true, 1000, 0, 0.002} and stream 1 is {false, 1001, 1, 0.002001}, so a stream
    // that lands in the wrong slot is noticed.
    s.streams[i] = {i % 2 == 0, static_cast<std::uint32_t>(1000 + i), static_cast<std::uint32_t>(i),
                    0.002f + static_cast<float>(i) * 1e-6f};
  }
  EXPECT_EQ(RoundTrip(s, "VORN_NW_PERF"), s);
}

TEST_F(TopicTypes, FieldStablizationTopicIn) {
  // The added 0.5 needs a double: near 1.7e9 a float moves in steps of 128 and would drop it. The
  // numbers 1 to 16 follow the field order through vectors and scalars alike.
  vorntypes::FieldStablizationTopicIn s{true,      false,     1.7e9 + 0.5, 42,        Vec(1),    Vec(2),
                                        Vec(3),    Vec(4),    Vec(5),      Vec(6),    Vec(7),    Vec(8),
                                        9.0f,      10.0f,     11.0f,       12.0f,     Vec(13),   Vec(14),
                                        Vec(15),   Vec(16),   359.5f};
  EXPECT_EQ(RoundTrip(s, "VORN_FS_IN"), s);
}

TEST_F(TopicTypes, FieldStablizationTopicOut) {
  vorntypes::FieldStablizationTopicOut s{false,   true,    1.7e9 + 0.25, 43,      Vec(1),  Vec(2),  Vec(3),
                                         Vec(4),  Vec(5),  Vec(6),       Vec(7),  Vec(8),  Vec(9),  Vec(10),
                                         Vec(11), Vec(12), Vec(13),      41,      0.1f,    0.2f,    0.3f,
                                         0.4f,    0.5f,    0.6f};
  EXPECT_EQ(RoundTrip(s, "VORN_FS_OUT"), s);
}

TEST_F(TopicTypes, HespTopicIn) {
  // With 52 values each, the vectors cover 0 to 12.75, 100 to 112.75 and -100 to -87.25, so no
  // value occurs in two of them.
  vorntypes::HespTopicIn s{true, true, 1.7e9, 7, Vec(0.0f, 52), Vec(100.0f, 52), Vec(-100.0f, 52)};
  EXPECT_EQ(RoundTrip(s, "VORN_HESP_IN"), s);
}

TEST_F(TopicTypes, HespTopicOut) {
  vorntypes::HespTopicOut s{true, false, 1.7e9, 8, Vec(0.5f, 52), 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  EXPECT_EQ(RoundTrip(s, "VORN_HESP_OUT"), s);
}

TEST_F(TopicTypes, SimCentErrors) {
  vorntypes::SimCentErrors s;
  s.cent_err_gp1 = {{0.5f, -0.25f, 1000.0f}};
  s.cent_err_gp2 = {{1.0f, 2.0f, 3.0f}};
  s.cent_err_gp3 = {{4.0f, 5.0f, 6.0f}};
  s.cent_err_pds = {{7.0f, 8.0f, 9.0f}};
  // 1089 entries here, none in wfs_gp2 and two in wfs_gp3: the unequal lengths reveal a length
  // taken from the wrong sequence.
  s.wfs_gp1 = std::vector<vorntypes::CentError>(1089, {0.1f, 0.2f, 0.3f});
  s.wfs_gp2 = {};
  s.wfs_gp3 = {{1.0f, 1.0f, 1.0f}, {2.0f, 2.0f, 2.0f}};
  s.wfs_pds = {{-1.0f, -2.0f, -3.0f}};
  EXPECT_EQ(RoundTrip(s, "SIM_CENT_ERRORS"), s);
}

}  // namespace

}  // namespace
}  // namespace vorn_topicTypes_test
