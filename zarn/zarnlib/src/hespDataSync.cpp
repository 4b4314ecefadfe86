/*
 * Two setters copy a new sample into storage the caller owns, then store its id and time through
 * StoreSampleHead. The coefficients also depend on the active camera and raise a trigger; the M4
 * setpoint does neither.
 */
#include "zarnlib/hespDataSync.hpp"

#include "zarnlib/vornTelescopeStateManager.hpp"

#include <algorithm>

namespace vorn::zarn {

void detail::HespCoefficientsDataSetter::SetData(HespCoefficients& value, SampleIdAtomic& sampleId,
                                                 TimestampAtomic& timestamp, std::atomic_flag& trigger,
                                                 const HespCoefficients& newValue, defs::Camera camera,
                                                 defs::sample_id_t newSampleId,
                                                 const hirlo::Hirlo::time_point& newTimestamp) const {
  // A sample for another camera leaves value, id, timestamp and trigger as they were.
  if (camera != VornTelescopeStateManager::GetActiveCameraFs()) return;
  value.coefficients = newValue.coefficients;
  // std::copy does not grow its target, so the size must match first.
  value.slopes.resize(newValue.slopes.size());
  std::copy(newValue.slopes.begin(), newValue.slopes.end(), value.slopes.begin());
  // Setting a flag already set changes nothing: two samples before a clear leave one trigger.
  trigger.test_and_set();
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, true);
}

void HespM4SetpointAppliedDataSetter::SetData(HespM4SetpointApplied& value, SampleIdAtomic& sampleId,
                                              TimestampAtomic& timestamp,
                                              std::span<const float, defs::kM4AppliedSize> applied,
                                              defs::sample_id_t newSampleId,
                                              const hirlo::Hirlo::time_point& newTimestamp) const {
  const auto tail = std::copy(applied.begin(), applied.end(), value.values.begin());
  // Zeroes whatever lies past the applied values, so nothing of an earlier sample stays there;
  // values must hold at least kM4AppliedSize elements.
  std::fill(tail, value.values.end(), 0.0f);
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, true);
}

}  // namespace vorn::zarn
