// The checks the stream units make of outside values: finite values (float, double and big-endian
// words, a bad value anywhere, in a block or in the tail), send instants against a bound (both
// directions, extremes that a 64-bit sum would overflow), the count of refusals and the bound's key.
#include "zarnlib/sampleChecks.hpp"

#include "telescopeStreamsSupport.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"
#include "vorn/testing/thrownText.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <boost/endian/conversion.hpp>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

namespace vorn_sampleChecks_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::testing::telescope::Node;
using vorn::zarn::AllFinite;
using vorn::zarn::AllFiniteBigEndian;
using vorn::zarn::RefusalCount;
using vorn::zarn::SendTimeBound;

TEST(SampleChecks, AValueThatIsInfOrNaNAnywhereIsFoundAndNoFiniteOneIsTakenForIt) {
  struct Case {
    const char* name;
    float value;
    bool finite;
  };
  const Case cases[] = {
      {"NaN", std::numeric_limits<float>::quiet_NaN(), false},
      {"signalling NaN", std::numeric_limits<float>::signaling_NaN(), false},
      {"negative NaN", -std::numeric_limits<float>::quiet_NaN(), false},
      {"inf", std::numeric_limits<float>::infinity(), false},
      {"-inf", -std::numeric_limits<float>::infinity(), false},
      {"largest", std::numeric_limits<float>::max(), true},
      {"-largest", std::numeric_limits<float>::lowest(), true},
      {"smallest subnormal", std::numeric_limits<float>::denorm_min(), true},
      {"-0", -0.0f, true},
  };
  // 5352 = 334 blocks of 16 and 8 more: positions in the first block, a middle block and the tail.
  for (const std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{16}, std::size_t{2000}, std::size_t{5343},
                               std::size_t{5344}, std::size_t{5351}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << " at " << at);
      std::vector<float> values(5352, 1.5f);
      values[at] = c.value;
      EXPECT_EQ(AllFinite(values), c.finite);
      std::vector<double> wide(values.begin(), values.end());
      EXPECT_EQ(AllFinite(wide), c.finite);
      std::vector<std::uint32_t> words(values.size());
      vorn::zarn::FloatsToBigEndian(values, words);
      EXPECT_EQ(AllFiniteBigEndian(words), c.finite);
    }
  }
  EXPECT_TRUE(AllFinite(std::vector<float>{}));
  EXPECT_TRUE(AllFinite({1.0f, -2.0f}));
  EXPECT_FALSE(AllFinite({1.0, std::numeric_limits<double>::infinity()}));
  EXPECT_TRUE(AllFinite({std::numeric_limits<double>::max(), 1e300}));
}

TEST(SampleChecks, ASendInstantIsAdmittedOnlyWithinTheBoundOfNowEitherWay) {
  const SendTimeBound bound(5ms);
  const Hirlo::time_point now(Hirlo::duration(1'700'000'000'000'000'000));
  struct Case {
    const char* name;
    Hirlo::time_point base;
    std::chrono::nanoseconds offset;
    bool admitted;
  };
  const Case cases[] = {
      {"now", now, 0ns, true},
      {"exactly the bound ahead", now, 5ms, true},
      {"a nanosecond beyond", now + 1ns, 5ms, false},
      {"exactly the bound behind", now - 5ms, 0ns, true},
      {"a nanosecond further behind", now - 5ms - 1ns, 0ns, false},
      {"20 s ahead", now + 20s, 300us, false},
      {"20 s behind, the delay does not bring it back", now - 20s, 300us, false},
      {"the largest time point plus a delay", Hirlo::time_point::max(), 300us, false},
      {"the smallest time point", Hirlo::time_point::min(), 0ns, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto admitted = bound.Admit(c.base, c.offset, now);
    ASSERT_EQ(admitted.has_value(), c.admitted);
    if (admitted) {
      EXPECT_EQ(*admitted, c.base + c.offset);
    }
  }
}

TEST(SampleChecks, AGridInstantIsAdmittedOnlyWithinTheBoundAndACorruptStampNeverReachesTheGrid) {
  const SendTimeBound bound(5ms);
  const Hirlo::time_point now(Hirlo::duration(1'700'000'000'000'000'000));
  struct Case {
    const char* name;
    Hirlo::time_point stamp;
    bool admitted;
  };
  const Case cases[] = {
      {"now", now, true},
      {"a nanosecond past 4 ms ahead: its grid point lies 5.5 ms ahead", now + 4ms + 1ns, false},
      {"4 ms ahead, on the grid: 4.5 ms ahead", now + 4ms, true},
      {"7 ms behind: its grid point 6.5 ms behind", now - 7ms, false},
      {"5 ms behind: its grid point 4.5 ms behind", now - 5ms, true},
      {"the largest time point", Hirlo::time_point::max(), false},
      {"the smallest time point", Hirlo::time_point::min(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto admitted = bound.AdmitOnGrid(c.stamp, 1000us, 500us, now);
    ASSERT_EQ(admitted.has_value(), c.admitted);
    if (admitted) {
      EXPECT_EQ(*admitted, vorn::zarn::CeilToNextInterval(c.stamp, 1000us, 500us));
    }
  }
  EXPECT_DOUBLE_EQ(SendTimeBound::SecondsFromNow(now + 20s, now), 20.0);
  EXPECT_LT(SendTimeBound::SecondsFromNow(Hirlo::time_point::min(), Hirlo::time_point::max()), -1.8e10);
}

TEST(SampleChecks, RefusalsAreCountedExactlyAndTheFirstTenthAndHundredthAreToBeLogged) {
  RefusalCount count;
  std::vector<std::uint64_t> logged;
  for (std::uint64_t n = 1; n <= 1000; ++n) {
    if (count.Count()) logged.push_back(n);
  }
  EXPECT_EQ(count.Total(), 1000u);
  EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 10, 100, 1000}));
}

TEST(SampleChecks, TheBoundIsReadFromItsKeyOrDefaultsAndNothingAtOrBelowZeroIsTaken) {
  EXPECT_EQ(SendTimeBound::Read(Node("  busy: false\n"), "Unit", 7ms), 7ms);
  EXPECT_EQ(SendTimeBound::Read(Node("  send_time_bound: 2500 us\n"), "Unit", 7ms), 2500us);
  EXPECT_EQ(SendTimeBound::Default(0us), 5ms);
  EXPECT_EQ(SendTimeBound::Default(1ms), 5ms);
  EXPECT_EQ(SendTimeBound::Default(10ms), 50ms);
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {{"0 ms", "Unit: send_time_bound '0 ms' must be above 0"},
                        {"-1 us", "Unit: send_time_bound '-1 us' must be above 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    vorn::common::LogCapture log;
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] {
                SendTimeBound::Read(Node(std::string("  send_time_bound: ") + c.text + "\n"), "Unit", 7ms);
              }),
              c.error);
    EXPECT_EQ(log.Count(vorn::common::kErrorLevel, c.error), 1u) << log.Dump();
  }
  vorn::common::LogCapture log;
  EXPECT_THROW(SendTimeBound::Read(Node("  send_time_bound: 5 s\n"), "Unit", 7ms), std::invalid_argument);
  EXPECT_EQ(log.Count(vorn::common::kErrorLevel, "Unit: send_time_bound: "), 1u) << log.Dump();
}

}  // namespace
}  // namespace vorn_sampleChecks_test
