// The checks the stream units make of outside values: finite values (float, double and big-endian
// words, a bad value anywhere, in a block or in the tail), send instants against a bound (both
// directions, the kind of a refusal taken from the instant, extremes that a 64-bit sum would
// overflow), the count of refusals, how refused send instants are logged, and the bound's key.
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
using vorn::zarn::SendInstantRefusals;
using vorn::zarn::SendInstantVerdict;
using vorn::zarn::SendTimeBound;
using Kind = SendInstantVerdict::Kind;

// The tests compare kinds through these words, so a failed check prints "ahead" or "past" rather
// than a bare enumerator value.
const char* Name(Kind kind) {
  switch (kind) {
    case Kind::kAdmitted: return "admitted";
    case Kind::kAhead: return "ahead";
    case Kind::kPast: return "past";
  }
  return "?";
}

// Each case plants one value among 5352 entries of 1.5 and asks the checks in turn: as floats,
// widened to double, and as big-endian words. The other entries are finite, so the answer depends
// on that one position alone.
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
      // Widening leaves a NaN a NaN and an infinity an infinity, and makes a finite float a finite
      // double, so the same expected answer holds.
      std::vector<double> wide(values.begin(), values.end());
      EXPECT_EQ(AllFinite(wide), c.finite);
      std::vector<std::uint32_t> words(values.size());
      vorn::zarn::FloatsToBigEndian(values, words);
      EXPECT_EQ(AllFiniteBigEndian(words), c.finite);
    }
  }
  // An empty range holds no bad value, so it counts as finite.
  EXPECT_TRUE(AllFinite(std::vector<float>{}));
  EXPECT_TRUE(AllFinite({1.0f, -2.0f}));
  EXPECT_FALSE(AllFinite({1.0, std::numeric_limits<double>::infinity()}));
  // Both values are finite as doubles but far beyond the largest float, about 3.4e38; a check that
  // narrowed them would see infinity.
  EXPECT_TRUE(AllFinite({std::numeric_limits<double>::max(), 1e300}));
}

// A refusal is ahead or past by where the send instant lies, not the stamp: with a delay beyond
// the bound, a stamp just past makes an instant too far ahead (once logged as a late one).
TEST(SampleChecks, ASendInstantIsAdmittedOnlyWithinTheBoundOfNowEitherWay) {
  const SendTimeBound bound(5ms);
  // A fixed now, in nanoseconds since the epoch, keeps the cases exact to the nanosecond whatever
  // the host's clock says.
  const Hirlo::time_point now(Hirlo::duration(1'700'000'000'000'000'000));
  struct Case {
    const char* name;
    Hirlo::time_point base;
    std::chrono::nanoseconds offset;
    Kind kind;
  };
  const Case cases[] = {
      {"now", now, 0ns, Kind::kAdmitted},
      {"exactly the bound ahead", now, 5ms, Kind::kAdmitted},
      {"a nanosecond beyond", now + 1ns, 5ms, Kind::kAhead},
      {"exactly the bound behind", now - 5ms, 0ns, Kind::kAdmitted},
      {"a nanosecond further behind", now - 5ms - 1ns, 0ns, Kind::kPast},
      {"stamped 1 ms past, a delay of 8 ms: the instant 7 ms ahead", now - 1ms, 8ms, Kind::kAhead},
      {"stamped 1 ms ahead, a delay of -8 ms: the instant 7 ms past", now + 1ms, -8ms, Kind::kPast},
      {"20 s ahead", now + 20s, 300us, Kind::kAhead},
      {"20 s behind, the delay does not bring it back", now - 20s, 300us, Kind::kPast},
      {"the largest time point plus a delay", Hirlo::time_point::max(), 300us, Kind::kAhead},
      {"the smallest time point", Hirlo::time_point::min(), 0ns, Kind::kPast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Base and offset go in separately, so the sum is left to Admit: the largest time point plus
    // 300 us has no 64-bit result. Worked case: a base 1 ms past with an offset of 8 ms lies -1 +
    // 8 = 7 ms ahead, beyond 5 ms, hence kAhead.
    const auto verdict = bound.Admit(c.base, c.offset, now);
    ASSERT_STREQ(Name(verdict.kind()), Name(c.kind));
    EXPECT_EQ(verdict.has_value(), c.kind == Kind::kAdmitted);
    // The sum is formed here only for an admitted instant, which lies near now, so the extreme
    // cases do not overflow in the test itself.
    if (verdict) {
      EXPECT_EQ(*verdict, c.base + c.offset);
    }
  }
}

TEST(SampleChecks, AGridInstantIsAdmittedOnlyWithinTheBoundAndACorruptStampNeverReachesTheGrid) {
  const SendTimeBound bound(5ms);
  // A whole number of milliseconds, so now lies on the 1000 us grid; the distances named in the
  // cases below rest on that.
  const Hirlo::time_point now(Hirlo::duration(1'700'000'000'000'000'000));
  struct Case {
    const char* name;
    Hirlo::time_point stamp;
    std::chrono::microseconds offset;
    Kind kind;
  };
  const Case cases[] = {
      {"now", now, 500us, Kind::kAdmitted},
      {"a nanosecond past 4 ms ahead: its grid point lies 5.5 ms ahead", now + 4ms + 1ns, 500us, Kind::kAhead},
      {"4 ms ahead, on the grid: 4.5 ms ahead", now + 4ms, 500us, Kind::kAdmitted},
      {"7 ms behind: its grid point 6.5 ms behind", now - 7ms, 500us, Kind::kPast},
      {"5 ms behind: its grid point 4.5 ms behind", now - 5ms, 500us, Kind::kAdmitted},
      {"2 ms behind with an offset of 8 ms: its grid point 6 ms ahead", now - 2ms, 8000us, Kind::kAhead},
      {"2 ms ahead with an offset of -8 ms: its grid point 6 ms behind", now + 2ms, -8000us, Kind::kPast},
      {"20 s behind with an offset of 8 ms: refused before the grid", now - 20s, 8000us, Kind::kPast},
      {"the largest time point", Hirlo::time_point::max(), 500us, Kind::kAhead},
      {"the smallest time point", Hirlo::time_point::min(), 500us, Kind::kPast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stamp is rounded up to the grid and the offset then added. A stamp 4 ms + 1 ns ahead
    // goes to 5 ms, plus 0.5 ms makes 5.5 ms and is refused; one at exactly 4 ms stays there and
    // gives 4.5 ms.
    const auto verdict = bound.AdmitOnGrid(c.stamp, 1000us, c.offset, now);
    ASSERT_STREQ(Name(verdict.kind()), Name(c.kind));
    if (verdict) {
      // The expected instant is computed only for admitted stamps; for the largest time point,
      // rounding up could overflow.
      EXPECT_EQ(*verdict, vorn::zarn::CeilToNextInterval(c.stamp, 1000us, c.offset));
    }
  }
  EXPECT_DOUBLE_EQ(SendTimeBound::SecondsFromNow(now + 20s, now), 20.0);
  // The true difference is about -1.8447e10 s. Taken in 64-bit nanoseconds it would wrap round to
  // +1 ns, so this fails if the subtraction comes before the conversion to floating point.
  EXPECT_LT(SendTimeBound::SecondsFromNow(Hirlo::time_point::min(), Hirlo::time_point::max()), -1.8e10);
}

TEST(SampleChecks, RefusalsAreCountedExactlyAndTheFirstTenthAndHundredthAreToBeLogged) {
  RefusalCount count;
  std::vector<std::uint64_t> logged;
  for (std::uint64_t n = 1; n <= 1000; ++n) {
    // Count both counts the refusal and tells whether to log it, so it must be called exactly once
    // per refusal.
    if (count.Count()) logged.push_back(n);
  }
  EXPECT_EQ(count.Total(), 1000u);
  EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 10, 100, 1000}));
}

// Every unit logs its refused send instants alike: too far ahead (wrong input) at ERROR the 1st,
// 10th, 100th ... time; too far past (the host held the unit up) at WARN as a repeating condition,
// whose line comes when the run starts, whatever the stamps say.
TEST(SampleChecks, RefusedSendInstantsAreLoggedByTheirKindAheadAtErrorPerDecadeAndPastAtWarnOnce) {
  const Hirlo::time_point now(Hirlo::duration(1'700'000'000'000'000'000));
  const auto ahead = SendInstantVerdict::Refused(Kind::kAhead);
  const auto past = SendInstantVerdict::Refused(Kind::kPast);
  SendInstantRefusals refusals;
  vorn::common::LogCapture log;
  // Twelve rounds pass the tenth refusal but not the hundredth, so the ahead kind reaches two of
  // its logging points.
  for (std::uint64_t id = 1; id <= 12; ++id) {
    // Stamped in the past either way: only the verdict tells the kinds apart.
    refusals.Refuse("Unit", "thing", id, now - 1ms, ahead, now, 500us, " for a stream");
    refusals.Refuse("Unit", "thing", 100 + id, now - 1ms, past, now, 500us, " for a stream");
  }
  EXPECT_EQ(refusals.ahead.Total(), 12u);
  EXPECT_EQ(refusals.late.Total(), 12u);
  EXPECT_EQ(refusals.Total(), 24u);
  EXPECT_EQ(log.CountAtLevel(vorn::common::kErrorLevel), 2u) << log.Dump();
  // The word after the number matters: without it the text would also match sample_id = 10, the
  // other line logged at ERROR.
  EXPECT_EQ(log.Count(vorn::common::kErrorLevel,
                      "Unit: refused the thing sample_id = 1 stamped "),
            1u)
      << log.Dump();
  EXPECT_EQ(log.Count(vorn::common::kErrorLevel, " s from now): its send instant lies more than send_time_bound = "
                                                 "500 us ahead for a stream (10 refused so far)"),
            1u)
      << log.Dump();
  EXPECT_EQ(log.CountAtLevel(vorn::common::kWarnLevel), 1u) << log.Dump();
  EXPECT_EQ(log.Count(vorn::common::kWarnLevel, "Unit: refused the thing sample_id = 101 stamped "), 1u) << log.Dump();
  EXPECT_TRUE(log.Contains(vorn::common::kWarnLevel, "(-0.001000 s from now): its send instant is more than "
                                                      "send_time_bound = 500 us past for a stream"))
      << log.Dump();
}

TEST(SampleChecks, TheBoundIsReadFromItsKeyOrDefaultsAndNothingAtOrBelowZeroIsTaken) {
  // Without the key, Read returns the 7 ms handed in as the default.
  EXPECT_EQ(SendTimeBound::Read(Node("  busy: false\n"), "Unit", 7ms), 7ms);
  EXPECT_EQ(SendTimeBound::Read(Node("  send_time_bound: 2500 us\n"), "Unit", 7ms), 2500us);
  // These three results fit five times the argument with a floor of 5 ms: 10 ms gives 50 ms, 1 ms
  // gives 5 ms, and 0 still gives 5 ms.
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
    // The thrown text must equal the expected one in full, and the same text must also appear once
    // at ERROR.
    EXPECT_EQ(vorn::testing::ThrownText<std::runtime_error>([&] {
                SendTimeBound::Read(Node(std::string("  send_time_bound: ") + c.text + "\n"), "Unit", 7ms);
              }),
              c.error);
    EXPECT_EQ(log.Count(vorn::common::kErrorLevel, c.error), 1u) << log.Dump();
  }
  vorn::common::LogCapture log;
  // This value is above 0 and fails with another exception type: std::invalid_argument is not a
  // std::runtime_error, so a handler for one does not catch the other.
  EXPECT_THROW(SendTimeBound::Read(Node("  send_time_bound: 5 s\n"), "Unit", 7ms), std::invalid_argument);
  EXPECT_EQ(log.Count(vorn::common::kErrorLevel, "Unit: send_time_bound: "), 1u) << log.Dump();
}

}  // namespace
}  // namespace vorn_sampleChecks_test
