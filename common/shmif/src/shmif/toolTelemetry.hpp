// The records of the three single-slot topics that tools outside the system fill and the supervisor
// reads: M4RegistrationMetric on "m4_registration" (an M4 registration tool), TuningToolsMetric on
// "tuning_tools_disturbance" and "tuning_tools_recording" (the disturbance-injection and the
// telemetry-recording tools).
//
// Format (docs/telemetry.md): plain records, little-endian, natural alignment, copied whole, with
// the 16-byte telemetry head (int64 TAI ns at 0, uint8 valid at 8). Every padding byte is a named
// member, so a value-initialised record ({}) is all zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vorn::common::shmif {

// "m4_registration", 32 bytes: the measured registration of the M4 mirror.
struct M4RegistrationMetric {
  std::int64_t timestamp;
  std::uint8_t valid;
  std::uint8_t reserved_head[7];
  float x;
  float y;
  float rotation;
  std::uint8_t reserved_tail[4];
};

// "tuning_tools_disturbance" / "tuning_tools_recording", 280 bytes: whether the tool's activity
// runs and when the next one is scheduled.
struct TuningToolsMetric {
  static constexpr std::size_t kNextScheduledSize = 263;

  std::int64_t timestamp;
  std::uint8_t valid;
  std::uint8_t reserved_head[7];
  std::uint8_t ongoing;                       // 1 while the activity runs
  char next_scheduled[kNextScheduledSize];    // text, ended by a NUL inside the field
};

static_assert(std::is_trivially_copyable_v<M4RegistrationMetric> && std::is_standard_layout_v<M4RegistrationMetric>);
static_assert(std::is_trivially_copyable_v<TuningToolsMetric> && std::is_standard_layout_v<TuningToolsMetric>);
static_assert(sizeof(M4RegistrationMetric) == 32);
static_assert(offsetof(M4RegistrationMetric, valid) == 8 && offsetof(M4RegistrationMetric, x) == 16 &&
              offsetof(M4RegistrationMetric, y) == 20 && offsetof(M4RegistrationMetric, rotation) == 24);
static_assert(sizeof(TuningToolsMetric) == 280);
static_assert(offsetof(TuningToolsMetric, valid) == 8 && offsetof(TuningToolsMetric, ongoing) == 16 &&
              offsetof(TuningToolsMetric, next_scheduled) == 17);

}  // namespace vorn::common::shmif
