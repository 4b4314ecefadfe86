// The AO tasks thread's three trigger slots, and the field-stabilization reference it writes.
//
// Each trigger slot carries one input of the AO tasks and decides, from the control mode at the
// moment of writing, whether the write starts an AO tasks cycle: the instrument command
// (AoTasksInsDataSync: modes INS_DRIVEN_SEQUENTIAL and INS_DRIVEN_CASCADE, valid commands only),
// the field-stabilization tip/tilt (AoTasksFsDataSync: TEL_DRIVEN and HIGH_ORDER_CASCADE) and the
// hesp command (AoTasksHespDataSync: TEL_DRIVEN_WITH_HESP_TT and HIGH_ORDER_CASCADE_WITH_HESP_TT).
// In every mode exactly one of them triggers; a write that does not trigger stores its data
// silently for the next cycle. The AO tasks thread moves the three ready flags onto its own
// synchronizer, so one wait ends on whichever fires.
// Threads: one producer per slot; the AO tasks thread consumes them (the field-stabilization input
// bridge also reads AoTasksFsDataSync without consuming it). A write just before a mode change may
// still trigger under the old mode's rule.
#pragma once

#include "vorn/defs/aoStreamTypes.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "zarnlib/dataSync.hpp"

#include <array>
#include <cstdint>

namespace vorn::zarn {

// The instrument's wavefront command as the AO tasks use it.
struct InsCmdData {
  std::array<float, defs::kInsCmdSize> command{};  // [0, 1] tip/tilt error, [2, 3] reference, [4, ...] high order
  std::uint32_t header_flags{0};                   // the sample header's first byte; bit 0: valid
  bool received{false};                            // set by every write: false until the first sample
};

// The hesp command projected into the first 4866 positions of the M4 command.
struct HespM4SetpointData {
  std::array<float, defs::kM4AppliedSize> command{};
  std::uint32_t spare{0};  // written as 0, not read
};

namespace detail {
// Always takes the header flags and values [0, 1] (the tip/tilt error stays current); takes the
// whole command and raises the trigger only in the instrument-driven modes for a valid command.
// Timestamp kept as given.
struct InsDataSetter {
  void SetData(InsCmdData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp, std::atomic_flag& trigger,
               const defs::AoWavefrontCmdStream::Payload& payload,
               const defs::AoWavefrontCmdStream::ExtInfo::Header& header, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const;
};
// Stores the pair; raises the trigger in TEL_DRIVEN and HIGH_ORDER_CASCADE. Timestamp kept.
struct U4FsTtDataSetter {
  void SetData(defs::FloatVectorTT& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               std::atomic_flag& trigger, float tip, float tilt, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const;
};
// Copies the record; raises the trigger in the two hesp tip/tilt modes. Timestamp kept.
struct HespDataSetter {
  void SetData(HespM4SetpointData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               std::atomic_flag& trigger, const HespM4SetpointData& newValue, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const;
};
}  // namespace detail

class AoTasksInsDataSync final : public DataSyncTriggerWaitable<InsCmdData, detail::InsDataSetter> {
 public:
  using InsDataSetter = detail::InsDataSetter;
  enum class InstanceTag : int { kDefault = 0 };
  explicit AoTasksInsDataSync(bool busy) : DataSyncTriggerWaitable(busy) {}
};

class AoTasksFsDataSync final : public DataSyncTriggerWaitable<defs::FloatVectorTT, detail::U4FsTtDataSetter> {
 public:
  using U4FsTtDataSetter = detail::U4FsTtDataSetter;
  enum class InstanceTag : int { kDefault = 0 };
  explicit AoTasksFsDataSync(bool busy) : DataSyncTriggerWaitable(busy) {}
};

class AoTasksHespDataSync final : public DataSyncTriggerWaitable<HespM4SetpointData, detail::HespDataSetter> {
 public:
  using HespDataSetter = detail::HespDataSetter;
  enum class InstanceTag : int { kDefault = 0 };
  explicit AoTasksHespDataSync(bool busy) : DataSyncTriggerWaitable(busy) {}
};

// Written by the AO tasks once per cycle, read by the field-stabilization input bridge.
class FsRefDataSync final : public DataSyncSingle<defs::FsRef, BasicDataSetter<defs::FsRef>> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
};

}  // namespace vorn::zarn
