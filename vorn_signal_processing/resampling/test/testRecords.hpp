// Records and a hand-set clock for the resampler tests.
#pragma once

#include "hirlo/hirlo.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"

#include <array>
#include <chrono>
#include <cstdint>

namespace vorn::signal_processing::testing {

using namespace std::chrono_literals;
using hirlo::Hirlo;

// Shaped like the MS output sample: head, then two float channels.
struct TwoChannel {
  Hirlo::time_point timestamp{};
  vorn::defs::sample_id_t sample_id{0};
  std::array<float, 2> value{};
};
using TwoChannelAccessor = DefaultDataAccessor<TwoChannel, float>;

// A payload the resamplers must carry without looking at it.
struct Opaque {
  std::array<std::uint8_t, 12> bytes{};
};
using OpaqueSample = vorn::defs::SampleData<Opaque>;
using OpaqueAccessor = NoDataAccessor<OpaqueSample>;

// A TAI clock that moves only when a test sets it; counts its reads.
struct ManualClock {
  static inline Hirlo::time_point current{};
  static inline int reads = 0;
  static Hirlo::time_point now() noexcept {
    ++reads;
    return current;
  }
  static void Set(Hirlo::time_point t) noexcept { current = t; }
};

// An arbitrary, realistic TAI instant (2024) as the time base of the tables.
inline const Hirlo::time_point kT0{Hirlo::duration(1'717'000'000'000'000'000LL)};

inline Hirlo::time_point At(std::chrono::nanoseconds offset) { return kT0 + offset; }

inline TwoChannel MakeTwo(std::chrono::nanoseconds offset, std::uint32_t id, float a, float b) {
  TwoChannel s;
  s.timestamp = At(offset);
  s.sample_id = id;
  s.value = {a, b};
  return s;
}

inline OpaqueSample MakeOpaque(std::chrono::nanoseconds offset, std::uint32_t id, std::uint8_t fill) {
  OpaqueSample s;
  s.timestamp = At(offset);
  s.sample_id = id;
  s.data.bytes.fill(fill);
  return s;
}

}  // namespace vorn::signal_processing::testing
