/*
 * Parses durations and IPv4 addresses from configuration text and formats time points and
 * durations as text. Malformed duration text throws, whereas an absent address key yields the
 * caller's default. The functions keep no state between calls; the telegraf check reads static
 * members of TelemSender.
 */
#include "zarnlib/zarnUtils.hpp"

#include "telegraf/telemSender.hpp"

#include <fmt/format.h>

#include <ctime>
#include <stdexcept>

namespace vorn::zarn {
namespace {

// Ceiling of n / divisor: the quotient truncated toward zero, plus one when that leaves a part
// of n above it.
long long CeilDiv(long long n, long long divisor) {
  long long q = n / divisor;
  if (q * divisor < n) ++q;
  return q;
}

}  // namespace

template <class D>
D ParseDurationText(const std::string& text, const std::string& key) {
  const auto blank = text.find(' ');
  if (text.empty() || blank == std::string::npos) {
    throw std::invalid_argument("GetTimeDurationParam(): invalid duration format");
  }
  const long long n = std::stoll(text.substr(0, blank));
  // The unit is everything after the first blank, so a second blank or trailing text makes it
  // unsupported.
  const std::string unit = text.substr(blank + 1);
  constexpr bool toMicro = std::is_same_v<D, std::chrono::microseconds>;
  static_assert(toMicro || std::is_same_v<D, std::chrono::milliseconds>, "microseconds or milliseconds");
  // Rounding up keeps a short positive duration from becoming zero: "1500 ns" gives 2 us, and "1
  // ns" gives 1 ms in milliseconds.
  if (unit == "ns") return D(CeilDiv(n, toMicro ? 1000 : 1000000));
  if (unit == "us") return D(toMicro ? n : CeilDiv(n, 1000));
  if (unit == "ms") {
    if (!toMicro) return D(n);
    long long us = 0;
    // Only this conversion enlarges the number, so only it needs an overflow check.
    if (__builtin_mul_overflow(n, 1000LL, &us)) {
      throw std::out_of_range("GetTimeDurationParam(): duration out of range for " + key + ": " + text);
    }
    return D(us);
  }
  throw std::invalid_argument("GetTimeDurationParam(): unsupported duration unit: " + unit);
}

// The template's body is in this source file, so other translation units can link only against the
// types instantiated here.
template std::chrono::microseconds ParseDurationText<std::chrono::microseconds>(const std::string&, const std::string&);
template std::chrono::milliseconds ParseDurationText<std::chrono::milliseconds>(const std::string&, const std::string&);

fenwa::v1::Ipv4 GetIpv4Param(const juv::configng::PykConfigInstanceNode& node, const std::string& key,
                             const fenwa::v1::Ipv4& defaultValue) {
  if (!node.Has(key)) return defaultValue;
  return fenwa::v1::Ipv4(node[key].As<std::string>());
}

bool TelegrafDefaultsSet() noexcept {
  using common::telegraf::TelemSender;
  return !TelemSender::m_default_telegraph_host_ip_addr.empty() && TelemSender::m_default_telegraph_port > 0;
}

std::string GetTimeString(const hirlo::Hirlo::time_point& t) {
  const std::int64_t ns = t.time_since_epoch().count();
  const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[32];
  const std::size_t len = std::strftime(buf, sizeof(buf), "%H:%M:%S.", &tm);
  // Microseconds within the second: 1234567890 ns gives 1234567 - 1 * 1000000 = 234567, printed as
  // "00:00:01.234567".
  const std::int64_t micros = ns / 1000 - static_cast<std::int64_t>(seconds) * 1000000;
  return fmt::format("{}{:06d}", std::string_view(buf, len), micros);
}

// The suffix is only a label; no conversion between time scales happens here.
std::string GetTaiTimeString(const hirlo::Hirlo::time_point& t) { return GetTimeString(t) + " TAI"; }

std::string GetTimeString(std::chrono::nanoseconds d) {
  // The division drops the remainder, so 1999 ns prints as "1 us".
  return fmt::format("{} us", static_cast<std::int32_t>(d.count() / 1000));
}

}  // namespace vorn::zarn
