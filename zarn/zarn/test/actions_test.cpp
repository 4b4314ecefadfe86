// The service's actions and points in the test's process: the points' places, initial values and
// what stops their set-up; actions handed an event without their request; the algorithm names.
#include "inProcessSupport.hpp"

#include "zarn/stdActions.hpp"
#include "zarn/zarnActions.hpp"

#include "skolt/logCapture.hpp"
#include "vorn/testing/thrownText.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vorn_actions_test {
namespace {

namespace {

using vorn::common::LogCapture;
using vorn::common::kErrorLevel;
using namespace std::chrono_literals;

TEST(ZarnPeskPoints, APointLiesUnderThePrefixWithOrWithoutItsFinalSlash) {
  zarntest::InProcess harness;
  auto& pesk = harness.dc.GetPeskInterface();
  // The configured prefix, without its final slash, is taken with it in one step: the heartbeat
  // (SetValue, prefix + name) never lands in "zarnmon/heartbeat", not even for a moment.
  EXPECT_EQ(pesk.GetPrefix(), "pyk.pesk:///juv/cs/vorn/zarn/");
  EXPECT_EQ(pesk.ConfiguredPrefix(harness.dc.GetConfig()), "pyk.pesk:///juv/cs/vorn/zarn/");
  struct Case {
    std::string prefix;
    std::string uri;
  };
  const Case cases[] = {{"pyk.pesk:///juv/cs/vorn/zarn/", "pyk.pesk:///juv/cs/vorn/zarn/centroid/ref_pos_x"},
                        {"pyk.pesk:///juv/cs/vorn/zarn", "pyk.pesk:///juv/cs/vorn/zarn/centroid/ref_pos_x"},
                        {"pyk.pesk:///other", "pyk.pesk:///other/centroid/ref_pos_x"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    pesk.SetPrefix(c.prefix);
    const auto point = pesk.GetCreateDataPoint<std::uint32_t>("centroid/ref_pos_x", 7u);
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->GetUri().string(), c.uri);
    EXPECT_EQ(point->ReadValue().value, 7u);
  }
  pesk.SetPrefix("");
  EXPECT_EQ(vorn::testing::ThrownText<std::invalid_argument>(
                [&] { pesk.GetCreateDataPoint<std::uint32_t>("centroid/ref_pos_x", 0u); }),
            "The online-database prefix (cfg/pesk_uri_prefix) is empty: no place for the point centroid/ref_pos_x");
}

// The set-up makes the nine points once and writes over them what the library holds, with the time
// it took it: a point an earlier run left (threshold 2.5) shows what is in effect. With no imaging
// thread here, the library holds no centroiding (code 0, zeros) and the first control mode.
TEST(ZarnPeskPoints, SetUpMakesTheNinePointsOnceAndWritesOverThemWhatIsInEffect) {
  zarntest::InProcess harness;
  juv::pesk::PykPesk pesk(harness.Db());
  pesk.CreateDataPointByValue<float>(network::uri(harness.Point("centroid/threshold")), 2.5f);
  sek::Application app("zarn", harness.dc);
  zarn::ZarnActions actions("ActionsGetMode", app, harness.dc);
  actions.Initialize();
  ASSERT_TRUE(actions.WaitPointsWritten(5000ms));
  const std::pair<const char*, const char*> inEffect[] = {
      {"centroid/algorithm", "Unknown"},   {"centroid/algorithm_index", "0"},  {"centroid/threshold", "0"},
      {"centroid/num_brightest_pixels", "0"}, {"centroid/ref_pos_x", "0"},  {"centroid/ref_pos_y", "0"},
      {"centroid/cent_box_width", "0"},    {"centroid/cent_box_height", "0"}, {"mode/current_mode", "TEL_DRIVEN"}};
  for (const auto& [name, value] : inEffect) {
    SCOPED_TRACE(name);
    const auto record = pesk.ReadRecord(network::uri(harness.Point(name)));
    EXPECT_EQ(record.value, value);
    EXPECT_EQ(record.timestamp, harness.dc.GetValuesTakenTime());
  }
  // A second set-up makes and writes nothing anew: a value written meanwhile stays.
  pesk.GetDataPoint<std::uint32_t>(network::uri(harness.Point("centroid/ref_pos_x")))->WriteValue(5u);
  actions.Initialize();
  ASSERT_TRUE(actions.WaitPointsWritten(5000ms));
  EXPECT_EQ(pesk.GetDataPoint<std::uint32_t>(network::uri(harness.Point("centroid/ref_pos_x")))->ReadValue().value, 5u);
}

TEST(ZarnPeskPoints, APointOfAnotherTypeStopsTheSetUpWithOneError) {
  zarntest::InProcess harness;
  juv::pesk::PykPesk pesk(harness.Db());
  pesk.CreateDataPointByValue<std::string>(network::uri(harness.Point("centroid/algorithm_index")), "two");
  sek::Application app("zarn", harness.dc);
  zarn::ZarnActions actions("ActionsGetMode", app, harness.dc);
  LogCapture log;
  actions.SetupPeskPoints();
  EXPECT_EQ(log.Count(kErrorLevel, "Exception setting up centroid algorithm data point: "), 1u) << log.Dump();
  EXPECT_TRUE(pesk.DataPointExists(network::uri(harness.Point("centroid/algorithm"))));
  EXPECT_FALSE(pesk.DataPointExists(network::uri(harness.Point("centroid/threshold"))))
      << "the set-up went on after the failing point";
}

TEST(ZarnActionsWithoutRequest, AnActionHandedNoRequestOfItsEventLogsAndDoesNothing) {
  zarntest::InProcess harness;
  sek::Application app("zarn", harness.dc);
  zarn::StdActions std(app, harness.dc);
  zarn::ZarnActions zarn("ActionsGetMode", app, harness.dc);
  struct Case {
    std::function<void()> call;
    const char* logged;
  };
  const Case cases[] = {{[&] { std.Init(nullptr); }, "Init event has no associated request!"},
                        {[&] { std.Enable(nullptr); }, "Enable event has no associated request!"},
                        {[&] { std.Disable(nullptr); }, "Disable event has no associated request!"},
                        {[&] { std.Stop(nullptr); }, "Stop event has no associated request!"},
                        {[&] { std.Exit(nullptr); }, "Exit event has no associated request!"},
                        {[&] { zarn.SetMode(nullptr); }, "SetMode event has no associated request!"},
                        {[&] { zarn.GetCRef(nullptr); }, "GetCRef event has no associated request!"},
                        {[&] { zarn.StartGuiding(nullptr); }, "StartGuiding event has no associated request!"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    LogCapture log;
    c.call();
    EXPECT_EQ(log.Count(kErrorLevel, c.logged), 1u) << log.Dump();
  }
  EXPECT_FALSE(std.IsInitialised());
  EXPECT_FALSE(std.IsRunning());
}

TEST(ZarnActionsAlgorithmName, NamesTheThreeCodesAndAnyOtherUnknown) {
  struct Case {
    std::uint32_t code;
    const char* name;
  };
  const Case cases[] = {{1, "Thresholded"}, {2, "Num. Brightest"}, {3, "Centre of Gravity"}, {0, "Unknown"}, {7, "Unknown"}};
  for (const auto& c : cases) EXPECT_EQ(zarn::ZarnActions::AlgorithmName(c.code), c.name) << c.code;
}

}  // namespace

}  // namespace
}  // namespace vorn_actions_test
