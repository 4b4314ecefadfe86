// The three slots around the hesp modal controller: the wavefront sensors' modal coefficients (a
// trigger slot that wakes the hesp input only for the active field-stabilization camera), the M4
// command that M4 last applied, and the controller's last 52-mode command.
//
// Threads: HespCoefficientsDataSync may be written by every wavefront-sensor input (each from its
// pool's completion task); the other two have one writer each. The hesp input bridge reads all
// three. See dataSync.hpp for the write and read protocol.
#pragma once

#include "vorn/defs/aoStreamTypes.hpp"
#include "vorn/defs/enums.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "zarnlib/dataSync.hpp"

#include <array>
#include <span>

namespace vorn::zarn {

// Modal coefficients of one wavefront-sensor frame and the slopes they were computed from (slope i
// belongs to region of interest i).
struct HespCoefficients {
  std::array<float, defs::HESP_CMD_SIZE> coefficients{};
  defs::BoundedVector<defs::Slope, defs::kMaxWfsSlopes> slopes{};
};

// The command M4 last applied: the first 4866 values; the rest always 0.
struct HespM4SetpointApplied {
  std::array<float, defs::M4_CMD_SIZE> values{};
};

// The hesp controller's last command.
struct HespM4SetpointHesp {
  std::array<float, defs::HESP_CMD_SIZE> command{};
};

namespace detail {
// Takes coefficients only from the active field-stabilization camera: copies the coefficients and
// the slopes, raises the trigger and stores sample id and timestamp (zero: now). Coefficients of
// any other camera change nothing and raise nothing.
struct HespCoefficientsDataSetter {
  void SetData(HespCoefficients& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp, std::atomic_flag& trigger,
               const HespCoefficients& newValue, defs::Camera camera, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const;
};
}  // namespace detail

class HespCoefficientsDataSync final : public DataSyncTriggerWaitable<HespCoefficients, detail::HespCoefficientsDataSetter> {
 public:
  using HespCoefficientsDataSetter = detail::HespCoefficientsDataSetter;
  enum class InstanceTag : int { kDefault = 0 };
  explicit HespCoefficientsDataSync(bool busy) : DataSyncTriggerWaitable(busy) {}
};

// Copies the 4866 applied values, zeroes the rest of the record; timestamp zero: now.
struct HespM4SetpointAppliedDataSetter {
  void SetData(HespM4SetpointApplied& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               std::span<const float, defs::kM4AppliedSize> applied, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const;
};

class HespM4SetpointAppliedDataSync final : public DataSyncSingle<HespM4SetpointApplied, HespM4SetpointAppliedDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
};

class HespM4SetpointHespDataSync final : public DataSyncSingle<HespM4SetpointHesp, BasicDataSetter<HespM4SetpointHesp>> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
};

}  // namespace vorn::zarn
