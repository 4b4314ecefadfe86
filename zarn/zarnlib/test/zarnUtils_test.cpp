/*
 * Checks the helpers that turn configuration text into durations, addresses, vectors and strings,
 * and those that align times to a send grid and print them. Most tests walk a table of inputs,
 * build a one-key YAML document for each duration text and compare the exact result or error
 * message. Rounding is the recurring subject: configured durations are rounded up, while printed
 * times are cut off.
 */
#include "zarnlib/zarnUtils.hpp"

#include "configng/configDocument.hpp"

#include <gtest/gtest.h>

namespace vorn_zarnUtils_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using juv::configng::PykConfigDocument;
using juv::configng::PykConfigNode;

namespace {

// Lines must be indented to fall under "cfg". That key also shows up in expected error texts, such
// as "cfg/unit/timeout" and "node cfg".
PykConfigNode Node(const std::string& yaml) { return PykConfigDocument::FromText("cfg:\n" + yaml).Instances()["cfg"]; }

// Places the time a given distance after the clock's epoch, so grid positions and times of day can
// be worked out by hand.
Hirlo::time_point Tp(std::chrono::nanoseconds d) { return Hirlo::time_point(d); }

}  // namespace

TEST(GetTimeDurationParam, ConvertsTextTakingTheCeiling) {
  struct Case { const char* text; std::int64_t us; std::int64_t ms; };
  // Rounding goes towards positive infinity, not away from zero: 1500 ns gives 2 us, but -1500 ns
  // gives -1 us and 0 ms. Only the whole number before the blank counts, so "10.7 ms" is 10 ms,
  // its fraction dropped and not rounded.
  const Case cases[] = {
      {"1500 ns", 2, 1},   {"1 ns", 1, 1},       {"0 ns", 0, 0},      {"-1500 ns", -1, 0},
      {"250 us", 250, 1},  {"2 ms", 2000, 2},    {"10.7 ms", 10000, 10}, {"-2 ms", -2000, -2},
      {"+7 us", 7, 1},     {"1000000 ns", 1000, 1}, {"1000001 ns", 1001, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The quotes make YAML keep the text as it is, including signs and blanks.
    const auto node = Node(std::string("  d: \"") + c.text + "\"\n");
    EXPECT_EQ(vorn::zarn::GetTimeDurationParam<std::chrono::microseconds>(node, "d").count(), c.us);
    EXPECT_EQ(vorn::zarn::GetTimeDurationParam<std::chrono::milliseconds>(node, "d").count(), c.ms);
  }
}

TEST(GetTimeDurationParam, RefusesMalformedTextWithExactErrors) {
  struct Case { const char* text; const char* error; };
  // The text is split at its first blank and the rest is the unit, taken literally. So "2  ms" has
  // the unit " ms", "2 " has an empty one, and "2ms" has no blank and fails as a format error.
  // Units are case-sensitive.
  const Case cases[] = {
      {"2ms", "GetTimeDurationParam(): invalid duration format"},
      {"", "GetTimeDurationParam(): invalid duration format"},
      {"2 s", "GetTimeDurationParam(): unsupported duration unit: s"},
      {"2  ms", "GetTimeDurationParam(): unsupported duration unit:  ms"},
      {"2 ", "GetTimeDurationParam(): unsupported duration unit: "},
      {"2 MS", "GetTimeDurationParam(): unsupported duration unit: MS"},
  };
  for (const auto& c : cases) {
    // Quoted in the trace so that blanks and the empty text can be seen in a failure.
    SCOPED_TRACE(std::string("'") + c.text + "'");
    const auto node = Node(std::string("  d: \"") + c.text + "\"\n");
    try {
      (void)vorn::zarn::GetTimeDurationParam<std::chrono::microseconds>(node, "d");
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // No digits before the blank: the decimal conversion's own errors.
  EXPECT_THROW(vorn::zarn::GetTimeDurationParam<std::chrono::microseconds>(Node("  d: \" 2 ms\"\n"), "d"),
               std::invalid_argument);
  EXPECT_THROW(vorn::zarn::GetTimeDurationParam<std::chrono::microseconds>(Node("  d: \"x ms\"\n"), "d"),
               std::invalid_argument);
  // Twenty digits exceed 64 bits, so the number already fails to parse, before any unit
  // conversion.
  EXPECT_THROW(vorn::zarn::GetTimeDurationParam<std::chrono::microseconds>(Node("  d: \"99999999999999999999 ms\"\n"), "d"),
               std::out_of_range);
  EXPECT_THROW(vorn::zarn::GetTimeDurationParam<std::chrono::microseconds>(Node("  d: 1\n"), "missing"),
               juv::configng::PykConfigNotFoundError);
}

// A number that fits 64 bits may still not fit once converted: it is refused, naming the key,
// instead of wrapping (9223372036854775807 ms used to come back as -1000 us).
TEST(GetTimeDurationParam, RefusesDurationsThatDoNotFitTheUnit) {
  struct Case { const char* text; const char* error; };
  // INT64_MAX is 9223372036854775807, so in microseconds the limit is 9223372036854775 ms. One
  // more gives 9223372036854776000 us, which is too large, and the negative counterpart is too
  // small.
  const Case refused[] = {
      {"9223372036854775807 ms", "GetTimeDurationParam(): duration out of range for cfg/unit/timeout: 9223372036854775807 ms"},
      {"9223372036854776 ms", "GetTimeDurationParam(): duration out of range for cfg/unit/timeout: 9223372036854776 ms"},
      {"-9223372036854776 ms", "GetTimeDurationParam(): duration out of range for cfg/unit/timeout: -9223372036854776 ms"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    // The value sits one level deeper so that the message has to show the whole path to the key,
    // not just its name.
    const auto node = Node(std::string("  unit:\n    timeout: \"") + c.text + "\"\n")["unit"];
    try {
      (void)vorn::zarn::GetTimeDurationParam<std::chrono::microseconds>(node, "timeout");
      ADD_FAILURE() << "accepted";
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // In milliseconds the same text fits.
    EXPECT_NO_THROW((void)vorn::zarn::GetTimeDurationParam<std::chrono::milliseconds>(node, "timeout"));
  }
  // The largest durations that fit, and every unit at the 64-bit limits.
  struct Fits { const char* text; std::int64_t us; };
  // The nanosecond limits also test the rounding: 9223372036854775.807 us goes up to ...776 and
  // the negative limit up to -...775. Adding 999 before dividing would overflow on the positive
  // one.
  const Fits fits[] = {
      {"9223372036854775 ms", 9223372036854775000}, {"-9223372036854775 ms", -9223372036854775000},
      {"9223372036854775807 us", INT64_MAX},        {"9223372036854775807 ns", 9223372036854776},
      {"-9223372036854775808 ns", -9223372036854775},
  };
  for (const auto& c : fits) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vorn::zarn::GetTimeDurationParam<std::chrono::microseconds>(Node(std::string("  d: \"") + c.text + "\"\n"), "d")
                  .count(),
              c.us);
  }
}

// The time is rounded up to a multiple of the interval counted from the epoch, and the offset is
// added afterwards. A time already on a multiple stays there: 12 ms with interval 2 ms and offset
// 250 us gives 12.25 ms.
TEST(CeilToNextInterval, PlacesTimesOnTheSendGrid) {
  using vorn::zarn::CeilToNextInterval;
  // Two tables, because the interval may be given in milliseconds or in microseconds and both
  // types must work.
  struct MsCase { std::chrono::nanoseconds t; std::chrono::milliseconds interval; std::chrono::microseconds offset;
                  std::chrono::nanoseconds want; };
  // The third case fixes the order of the steps: 1 ns past 12 ms rounds to 14 ms and gives 14.25
  // ms, although 12.25 ms would still lie ahead.
  const MsCase msCases[] = {
      {10'300'000ns, 2ms, 250us, 12'250'000ns},
      {12'000'000ns, 2ms, 250us, 12'250'000ns},
      {12'000'001ns, 2ms, 250us, 14'250'000ns},
      {10'300'123ns, 0ms, 250us, 10'550'123ns},  // interval 0: t is not moved to any grid
  };
  for (const auto& c : msCases) {
    SCOPED_TRACE(c.t.count());
    EXPECT_EQ(CeilToNextInterval(Tp(c.t), c.interval, c.offset), Tp(c.want));
  }
  struct UsCase { std::chrono::nanoseconds t; std::chrono::microseconds interval; std::chrono::microseconds offset;
                  std::chrono::nanoseconds want; };
  // An interval of 0 must not lead to a division by zero; the time is returned with only the
  // offset added.
  const UsCase usCases[] = {
      {5'000'001ns, 1000us, 0us, 6'000'000ns},
      {5'000'000ns, 1000us, 0us, 5'000'000ns},
      {5'000'000ns, 0us, 0us, 5'000'000ns},
      {4'999'999ns, 500us, 100us, 5'100'000ns},
  };
  for (const auto& c : usCases) {
    SCOPED_TRACE(c.t.count());
    EXPECT_EQ(CeilToNextInterval(Tp(c.t), c.interval, c.offset), Tp(c.want));
  }
}

TEST(GetTimeString, FormatsTimeOfDayAndDurations) {
  EXPECT_EQ(vorn::zarn::GetTimeString(Tp(1h + 2min + 3s + 456789us)), "01:02:03.456789");
  // Whole days are dropped, so 20000 days and 13 hours print as 13:00:00, and the trailing 999 ns
  // are cut off instead of rounding 42 us up to 43.
  EXPECT_EQ(vorn::zarn::GetTimeString(Tp(24h * 20000 + 13h + 42us + 999ns)), "13:00:00.000042");
  // The digits are the same as above for the same time point; only the suffix differs, with no
  // shift between time scales.
  EXPECT_EQ(vorn::zarn::GetTaiTimeString(Tp(24h * 20000 + 13h + 42us + 999ns)), "13:00:00.000042 TAI");
  EXPECT_EQ(vorn::zarn::GetTimeString(1500ns), "1 us");
  EXPECT_EQ(vorn::zarn::GetTimeString(999ns), "0 us");
  // Cut towards zero: rounding down would give -3 us. Durations also stay in microseconds however
  // long they are, as the 3 s case shows.
  EXPECT_EQ(vorn::zarn::GetTimeString(-2500ns), "-2 us");
  EXPECT_EQ(vorn::zarn::GetTimeString(std::chrono::nanoseconds(3s)), "3000000 us");
}

TEST(ConfigParams, VectorsAddressesAndTexts) {
  const auto node = Node("  v: [1.5, 2, -3]\n  e: []\n  s: 4\n  ip: 10.1.2.3\n  name: m4\n  bad_ip: 10.1.2\n");
  EXPECT_EQ(vorn::zarn::GetVectorParam<float>(node, "v"), (std::vector<float>{1.5f, 2.0f, -3.0f}));
  // An empty sequence is a valid, empty vector, whereas the scalar below is refused and not taken
  // as a vector of one.
  EXPECT_TRUE(vorn::zarn::GetVectorParam<float>(node, "e").empty());
  try {
    (void)vorn::zarn::GetVectorParam<float>(node, "s");
    FAIL();
  } catch (const juv::configng::PykConfigIterationError& e) {
    EXPECT_STREQ(e.what(), "Iteration over scalar/undefined nodes is not allowed");
  }
  const fenwa::v1::Ipv4 fallback("192.168.0.1");
  EXPECT_EQ(vorn::zarn::GetIpv4Param(node, "ip", fallback).ToString(), "10.1.2.3");
  // The fallback covers an absent key only. An address that is present but malformed, such as the
  // three-part one below, throws instead of being silently replaced.
  EXPECT_EQ(vorn::zarn::GetIpv4Param(node, "absent", fallback), fallback);
  EXPECT_THROW(vorn::zarn::GetIpv4Param(node, "bad_ip", fallback), std::invalid_argument);
  EXPECT_EQ(vorn::zarn::GetParam<std::string>(node, "name"), "m4");
  try {
    (void)vorn::zarn::GetParam<std::string>(node, "nothing");
    FAIL();
  } catch (const juv::configng::PykConfigNotFoundError& e) {
    // The message names both the missing key and the node that was searched, so a wrong setting
    // can be located.
    EXPECT_STREQ(e.what(), "Member nothing not defined in node cfg");
  }
}

}  // namespace
}  // namespace vorn_zarnUtils_test
