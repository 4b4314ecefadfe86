#include "hirlo/hirlo.hpp"

#include "../src/leapSeconds.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <climits>
#include <sstream>

namespace vorn_hirlo_test {
namespace {

using hirlo::Hirlo;
using hirlo::detail::TransportTimepoint;

namespace {
Hirlo::time_point Tp(std::int64_t ns) { return Hirlo::time_point(Hirlo::duration(ns)); }
std::int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}
}  // namespace

TEST(Hirlo, NowIsUtcPlusTheLeapSecondsInForce) {
  const std::int64_t before = RealtimeNs();
  const std::int64_t tai = Hirlo::now().time_since_epoch().count();
  const std::int64_t after = RealtimeNs();
  // Since 2017-01-01 TAI - UTC is 37 s; the kernel's CLOCK_TAI, when used, agrees with it.
  EXPECT_GE(tai, before + 37'000'000'000 - 2'000'000'000) << Hirlo::DescribeSource();
  EXPECT_LE(tai, after + 37'000'000'000 + 2'000'000'000) << Hirlo::DescribeSource();
  EXPECT_FALSE(Hirlo::DescribeSource().empty());
}

TEST(Hirlo, UtcConversionFollowsTheTable) {
  struct Case { std::int64_t utcSeconds; std::int64_t offset; };
  const Case cases[] = {{0, 0}, {63072000, 10}, {1483228799, 36}, {1483228800, 37}, {1800000000, 37}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utcSeconds);
    const std::int64_t utcNs = c.utcSeconds * 1'000'000'000 + 123;
    EXPECT_EQ(Hirlo::TaiMinusUtcSeconds(utcNs), c.offset);
    EXPECT_EQ(Hirlo::FromUtc(utcNs).time_since_epoch().count(), utcNs + c.offset * 1'000'000'000);
    EXPECT_EQ(Hirlo::ToUtc(Hirlo::FromUtc(utcNs)), utcNs);
  }
}

TEST(Hirlo, ParsesTheLeapSecondsListAndRejectsDisorder) {
  const auto table = hirlo::detail::ParseLeapSecondsList(
      "# comment\n#@ 3960057600\n2272060800 10 # 1 Jan 1972\n3692217600 37 # 1 Jan 2017\n");
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].utcSeconds, 63072000);
  EXPECT_EQ(table[1].utcSeconds, 1483228800);
  EXPECT_EQ(table[1].taiMinusUtc, 37);
  EXPECT_TRUE(hirlo::detail::ParseLeapSecondsList("3692217600 37\n2272060800 10\n").empty());
  EXPECT_TRUE(hirlo::detail::ParseLeapSecondsList("# nothing\n").empty());
  EXPECT_EQ(hirlo::detail::BuiltInLeapSeconds().back().taiMinusUtc, 37);
}

TEST(Hirlo, PrintsATimePointAsItsTaiCalendarTimeToTheNanosecond) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000000 TAI"},
      {1'483'228'837'000'000'000, "2017-01-01T00:00:37.000000000 TAI"},
      {1'483'228'837'000'000'123, "2017-01-01T00:00:37.000000123 TAI"},
      {-1, "1969-12-31T23:59:59.999999999 TAI"},
      {-86'400'000'000'000, "1969-12-31T00:00:00.000000000 TAI"},
      // A record's time may be any count: the extremes print without overflow.
      {INT64_MAX, "2262-04-11T23:47:16.854775807 TAI"},
      {INT64_MIN, "1677-09-21T00:12:43.145224192 TAI"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(hirlo::ToString(Tp(c.ns)), c.text);
    std::ostringstream out;
    out << Tp(c.ns);
    EXPECT_EQ(out.str(), c.text);
  }
}

TEST(TransportTimepoint, IsEightBigEndianBytesOfTaiNanoseconds) {
  struct Case { std::int64_t ns; unsigned char bytes[8]; };
  const Case cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {1, {0, 0, 0, 0, 0, 0, 0, 1}},
      {0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
      {-1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    TransportTimepoint t;
    t = Tp(c.ns);
    EXPECT_EQ(std::memcmp(t.Bytes(), c.bytes, 8), 0);
    EXPECT_EQ(t.ToTimePoint(), Tp(c.ns));
    unsigned char wire[9] = {0xaa};
    t.ToBytes(wire + 1);  // unaligned
    EXPECT_EQ(TransportTimepoint::FromBytes(wire + 1), t);
    const Hirlo::time_point back = t;
    EXPECT_EQ(back, Tp(c.ns));
  }
  TransportTimepoint t(Tp(1'500'000'000));
  EXPECT_DOUBLE_EQ(t.ToDouble(), 1.5);
}

}  // namespace
}  // namespace vorn_hirlo_test
