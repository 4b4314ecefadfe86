/*
 * Fills the records of the four streams that AoOutput sends. Each setter writes the payload and
 * the header fields its producer knows, then stores the sample ID and timestamp through
 * StoreSampleHead. The setters take no lock themselves, while AoOutput copies the record under the
 * slot's shared mutex.
 */
#include "zarnlib/aoOutputStreamDataSync.hpp"

#include "zarnlib/zarnUtils.hpp"

#include <algorithm>

namespace vorn::zarn {

void AoM5PttActDataSetter::SetData(AoM5PttActData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
                                   const defs::M5PttAct::Payload& m5, defs::sample_id_t newSampleId,
                                   const hirlo::Hirlo::time_point& newTimestamp) const {
  value.payload.values = {static_cast<float>(m5.piston), static_cast<float>(m5.tip), static_cast<float>(m5.tilt)};
  // Left empty here: the producer does not know which command the record will answer, and AoOutput
  // puts the receive time into its own copy.
  value.header.command_receive_time = hirlo::Hirlo::time_point{};
  value.header.m5_time = newTimestamp;
  value.header.valid = 1;
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, false);
}

void AoFieldStabilizationU4DataSetter::SetData(AoFieldStabilizationU4Data& value, SampleIdAtomic& sampleId,
                                               TimestampAtomic& timestamp, float tip, float tilt,
                                               defs::sample_id_t newSampleId,
                                               const hirlo::Hirlo::time_point& newTimestamp) const {
  value.payload.tip = tip;
  value.payload.tilt = tilt;
  // These setters never take valid back to 0, so a record stays marked valid from its first write
  // on.
  value.header.valid = 1;
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, false);
}

void AoM4SetpointAppliedDataSetter::SetData(AoM4SetpointAppliedData& value, SampleIdAtomic& sampleId,
                                            TimestampAtomic& timestamp,
                                            std::span<const float, defs::kM4AppliedSize> applied,
                                            const hirlo::Hirlo::time_point& appliedTime,
                                            defs::AoM4SetpointApplied::ExtInfo::CmdSource flag,
                                            defs::sample_id_t newSampleId,
                                            const hirlo::Hirlo::time_point& newTimestamp) const {
  using ExtInfo = defs::AoM4SetpointApplied::ExtInfo;
  // No source holds the command: only the word is cleared, while the values and times of the last
  // setpoint stay in the record. AoOutput decodes the 0 as NONE.
  if (flag == 0) {
    value.header.SetCmdSource(0);
  } else {
    std::copy(applied.begin(), applied.end(), value.payload.values.begin());
    value.header.command_receive_time = hirlo::Hirlo::time_point{};
    value.header.applied_time = appliedTime;
    // Without an applied time (M4's answer was missing or invalid) the word is the flag alone: the
    // flag bits of an earlier command must not survive into this one's.
    const bool appliedTimeKnown = appliedTime != hirlo::Hirlo::time_point{};
    value.header.SetCmdSource(appliedTimeKnown ? static_cast<ExtInfo::CmdSource>(ExtInfo::kAppliedTimeKnown | flag)
                                               : flag);
  }
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, true);
}

void AoM4CapSensActDataSetter::SetData(AoM4CapSensActData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
                                       const defs::M4Feedback::Payload& feedback, defs::sample_id_t newSampleId,
                                       const hirlo::Hirlo::time_point& newTimestamp) const {
  // Converted from M4's byte order on the way in, so that the record holds native floats, which
  // AoOutput can test for inf and NaN and send as they lie in memory.
  FloatsFromBigEndian(feedback.values_be, value.payload.values);
  value.header.valid = 1;
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, false);
}

}  // namespace vorn::zarn
