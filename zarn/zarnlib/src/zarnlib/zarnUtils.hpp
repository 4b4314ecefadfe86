// Typed reads of configuration keys, the send-time grid and time texts for log lines.
//
// Durations in configuration are "<integer> <unit>" with exactly one blank and the unit "ns", "us"
// or "ms". The integer is read the way std::stoll reads (so "10.7 ms" is 10 ms); a conversion to a
// coarser unit takes any fraction up to the next whole unit (the ceiling, also below zero).
// Errors: the configuration library's errors pass unchanged; duration texts raise
// std::invalid_argument ("GetTimeDurationParam(): ...") or std::out_of_range (a number beyond 64
// bits, or "GetTimeDurationParam(): duration out of range for <key>: <text>" when the converted
// duration does not fit). Nothing here logs.
// Threads: pure functions.
#pragma once

#include "configng/configNode.hpp"
#include "fenwa/ipv4.hpp"
#include "hirlo/hirlo.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::zarn {

template <class T>
T GetParam(const juv::configng::PykConfigInstanceNode& node, const std::string& key) {
  return node[key].As<T>();
}

// The duration text converted to D (std::chrono::microseconds or milliseconds). key names the
// setting in the error of a duration that does not fit D.
template <class D>
D ParseDurationText(const std::string& text, const std::string& key = "duration");

template <class D>
D GetTimeDurationParam(const juv::configng::PykConfigInstanceNode& node, const std::string& key) {
  const auto value = node[key];
  return ParseDurationText<D>(value.As<std::string>(), value.GetPath());
}

// The elements of the sequence at the key, each converted to T; a scalar fails with the
// configuration library's iteration error.
template <class T>
std::vector<T> GetVectorParam(const juv::configng::PykConfigInstanceNode& node, const std::string& key) {
  std::vector<T> out;
  for (const auto& element : node[key]) out.push_back(element.As<T>());
  return out;
}

// The address at the key, or the default when the key is absent.
fenwa::v1::Ipv4 GetIpv4Param(const juv::configng::PykConfigInstanceNode& node, const std::string& key,
                             const fenwa::v1::Ipv4& defaultValue);

// The first point of the grid {k * interval} (k whole, counted from the clock's epoch) at or after
// t, plus the offset. An interval of zero gives t + offset.
template <class Clock, class Duration, class IntervalDuration, class OffsetDuration>
std::chrono::time_point<Clock, Duration> CeilToNextInterval(const std::chrono::time_point<Clock, Duration>& t,
                                                            IntervalDuration interval, OffsetDuration offset) {
  using Result = std::chrono::time_point<Clock, Duration>;
  if (interval.count() == 0) {
    return Result(t.time_since_epoch() + std::chrono::duration_cast<Duration>(offset));
  }
  auto count = std::chrono::ceil<IntervalDuration>(t.time_since_epoch()).count();
  auto r = count % interval.count();
  if (r < 0) r += interval.count();
  if (r != 0) count += interval.count() - r;
  return Result(std::chrono::duration_cast<Duration>(IntervalDuration(count)) +
                std::chrono::duration_cast<Duration>(offset));
}

// Big-endian IEEE-754 float32 words (as M4 sends them) into host-order floats, and back; the
// spans must have the same number of values.
inline void FloatsFromBigEndian(std::span<const std::uint32_t> words, std::span<float> out) noexcept {
  std::transform(words.begin(), words.end(), out.begin(), [](std::uint32_t w) {
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    return std::bit_cast<float>(w);
  });
}
inline void FloatsToBigEndian(std::span<const float> values, std::span<std::uint32_t> out) noexcept {
  std::transform(values.begin(), values.end(), out.begin(), [](float v) {
    auto w = std::bit_cast<std::uint32_t>(v);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap32(w);
    return w;
  });
}
// Whether the telegraf defaults are set (host not empty, port 1 or more): the condition on which
// the output units set their telemetry line senders up.
bool TelegrafDefaultsSet() noexcept;

// The TAI time of day "HH:MM:SS.uuuuuu" (no date, no leap-second correction).
std::string GetTimeString(const hirlo::Hirlo::time_point& t);
// The same followed by its scale, "HH:MM:SS.uuuuuu TAI": the form of every time of day in a log
// line, whose own stamp is UTC.
std::string GetTaiTimeString(const hirlo::Hirlo::time_point& t);
// Whole microseconds followed by " us".
std::string GetTimeString(std::chrono::nanoseconds d);

// Runs make() and reports its std::invalid_argument as std::runtime_error with the same text: the
// kind by which a unit's command refuses values (LibMain logs such a refusal with the thread's name
// and goes on with the next thread).
template <class Make>
auto RefuseAsRuntimeError(Make&& make) -> decltype(make()) {
  try {
    return make();
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace vorn::zarn
