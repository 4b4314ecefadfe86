/*
 * Stores incoming samples in data shared with the AO tasks and decides from the telescope control
 * mode whether a sample also sets the trigger flag. Each setter writes its value first and passes
 * the sample id and timestamp to StoreSampleHead last, after the flag. The flag is only set here
 * and not cleared, so its consumer has to clear it.
 */
#include "zarnlib/aoTasksDataSync.hpp"

#include "zarnlib/vornTelescopeStateManager.hpp"

#include <algorithm>

namespace vorn::zarn {

using defs::VornControlMode;

void detail::InsDataSetter::SetData(InsCmdData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
                                    std::atomic_flag& trigger, const defs::AoWavefrontCmdStream::Payload& payload,
                                    const defs::AoWavefrontCmdStream::ExtInfo::Header& header,
                                    defs::sample_id_t newSampleId, const hirlo::Hirlo::time_point& newTimestamp) const {
  const auto mode = VornTelescopeStateManager::GetCurrentControlMode();
  value.header_flags = header.flags;
  value.received = true;
  const bool insDriven =
      mode == VornControlMode::INS_DRIVEN_SEQUENTIAL || mode == VornControlMode::INS_DRIVEN_CASCADE;
  // Flags 3 in INS_DRIVEN_CASCADE copies every command value and sets the trigger. Flags 2, or a
  // mode such as TEL_DRIVEN, takes the other branch.
  if (insDriven && (value.header_flags & 1u) != 0) {
    value.command = payload.values;
    trigger.test_and_set();
  } else {
    // Only the first two elements are refreshed; the others keep what the last full copy left, and
    // the trigger stays as it was.
    std::copy_n(payload.values.begin(), 2, value.command.begin());
  }
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, false);
}

void detail::U4FsTtDataSetter::SetData(defs::FloatVectorTT& value, SampleIdAtomic& sampleId,
                                       TimestampAtomic& timestamp, std::atomic_flag& trigger, float tip, float tilt,
                                       defs::sample_id_t newSampleId,
                                       const hirlo::Hirlo::time_point& newTimestamp) const {
  value = {tip, tilt};
  const auto mode = VornTelescopeStateManager::GetCurrentControlMode();
  // Other modes still get the new value but no trigger; the two _WITH_HESP_TT modes are triggered
  // by HespDataSetter.
  if (mode == VornControlMode::TEL_DRIVEN || mode == VornControlMode::HIGH_ORDER_CASCADE) trigger.test_and_set();
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, false);
}

void detail::HespDataSetter::SetData(HespM4SetpointData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
                                     std::atomic_flag& trigger, const HespM4SetpointData& newValue,
                                     defs::sample_id_t newSampleId,
                                     const hirlo::Hirlo::time_point& newTimestamp) const {
  value = newValue;
  const auto mode = VornTelescopeStateManager::GetCurrentControlMode();
  if (mode == VornControlMode::TEL_DRIVEN_WITH_HESP_TT || mode == VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT) {
    trigger.test_and_set();
  }
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, false);
}

}  // namespace vorn::zarn
