// The slots of the AO output thread.
//
// AoOutputDataSync wakes it: the instrument command input writes the time stamps of every complete
// instrument command (valid or not) into it, and the AO output answers each with its four streams.
//
// The four stream slots hold the latest records the AO output sends in answer: M5's applied
// tip/tilt ("m5_ptt_act"), the field-stabilization U4 pair ("fs_u4"), the M4 command M4 applied
// ("m4_setpoint_applied") and M4's capacitive sensors ("m4_cap_sens_act"). Each record is the
// stream's wire content: a BroxData of payload and leader header (see vorn/defs/aoStreamTypes.hpp),
// zero-filled until the first write. The setters convert what the producers received into it. None
// of the four wakes anybody: the AO output thread is paced by the instrument command.
// Threads: one producer each (instrument command input; M5 input, field-stabilization output
// bridge, AO tasks, M4 feedback input); one reader, the AO output thread.
#pragma once

#include "vorn/defs/aoStreamTypes.hpp"
#include "zarnlib/dataSync.hpp"

#include <span>

namespace vorn::zarn {

// The time stamps of one instrument command.
struct AoWavefrontCmdTimestamps {
  hirlo::Hirlo::time_point command_time{};  // the command sample's time stamp
  hirlo::Hirlo::time_point receive_time{};  // when the command input had it whole

  // The instant the command's answer is reckoned from, by which the slot judges a command replaced
  // unread.
  hirlo::Hirlo::time_point Instant() const noexcept { return command_time; }
};

// Written once per complete instrument command; its sample id is the command's.
class AoOutputDataSync final
    : public DataSyncSingleWaitable<AoWavefrontCmdTimestamps, BasicDataSetter<AoWavefrontCmdTimestamps>> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
  explicit AoOutputDataSync(bool busy) : DataSyncSingleWaitable(busy) {}
};

using AoM5PttActData = defs::BroxData<defs::AoM5PttAct::Payload, defs::AoM5PttAct::ExtInfo::Header>;
using AoFieldStabilizationU4Data =
    defs::BroxData<defs::AoFieldStabilizationU4::Payload, defs::AoFieldStabilizationU4::ExtInfo::Header>;
using AoM4SetpointAppliedData =
    defs::BroxData<defs::AoM4SetpointApplied::Payload, defs::AoM4SetpointApplied::ExtInfo::Header>;
using AoM4CapSensActData = defs::BroxData<defs::AoM4CapSensAct::Payload, defs::AoM4CapSensAct::ExtInfo::Header>;

// Piston, tip and tilt as floats; header: receive time 0 (filled at send), the M5 sample's time,
// valid 1. Timestamp kept as given.
struct AoM5PttActDataSetter {
  void SetData(AoM5PttActData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               const defs::M5PttAct::Payload& m5, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const;
};

// The pair; header valid 1. Timestamp kept as given.
struct AoFieldStabilizationU4DataSetter {
  void SetData(AoFieldStabilizationU4Data& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp, float tip,
               float tilt, defs::sample_id_t newSampleId, const hirlo::Hirlo::time_point& newTimestamp) const;
};

// With a non-zero command-source flag: the 4866 values, receive time 0, the applied time, and the
// command-source word kAppliedTimeKnown | flag (the flag alone with a zero applied time). With
// flag 0 only the word is set, to 0; values and times stay. Timestamp zero: now.
struct AoM4SetpointAppliedDataSetter {
  void SetData(AoM4SetpointAppliedData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               std::span<const float, defs::kM4AppliedSize> applied, const hirlo::Hirlo::time_point& appliedTime,
               defs::AoM4SetpointApplied::ExtInfo::CmdSource flag, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const;
};

// The 5352 big-endian feedback values in host order; header valid 1. Timestamp kept as given.
struct AoM4CapSensActDataSetter {
  void SetData(AoM4CapSensActData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               const defs::M4Feedback::Payload& feedback, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const;
};

class AoM5PttActDataSync final : public DataSyncSingle<AoM5PttActData, AoM5PttActDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
};

class AoFieldStabilizationU4DataSync final
    : public DataSyncSingle<AoFieldStabilizationU4Data, AoFieldStabilizationU4DataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
};

class AoM4SetpointAppliedDataSync final : public DataSyncSingle<AoM4SetpointAppliedData, AoM4SetpointAppliedDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
};

class AoM4CapSensActDataSync final : public DataSyncSingle<AoM4CapSensActData, AoM4CapSensActDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
};

}  // namespace vorn::zarn
