// Slots of the pointing and field-stabilization (PFS) streams.
//
//  - PfsInputDataSync: the guide-probe part of the latest PFS measurement (position errors,
//    azimuths, north angle), read by the field-stabilization input bridge when it runs.
//  - PfsTargetDataSync: the telescope pointing of the latest PFS measurement, read by the M5 input
//    and output for their frame conversions. Until the first measurement it holds a preset pointing
//    (kPresetPointing), with sample id 0, timestamp 0 and no new-data mark.
//  - PfsOutputDataSync: the field-stabilization controller's guide-probe commands, which wake the
//    PFS output.
// The setters take the measurement as it arrived (big-endian doubles) and narrow or copy it; the
// timestamp is stored as given (the sample's header time).
// Threads: one writer per slot (the PFS input; the field-stabilization output bridge for the
// commands); see dataSync.hpp for the protocol.
#pragma once

#include "vorn/defs/telescopeStreamTypes.hpp"
#include "zarnlib/dataSync.hpp"
#include "zarnlib/pfsData.hpp"

namespace vorn::zarn {

// The pointing the M5 conversions use before the first PFS sample.
inline constexpr PfsPointingData kPresetPointing{-1.3493615328852238, -0.4624148042720943, 1.9259871576545562,
                                                 1.1978399934348485, 0.0};

// Per guide probe: position error (RA, Dec) and azimuth; the north angle. Each narrowed to float.
struct PfsInputDataSetter {
  void SetData(PfsInputData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               const pfs::PFSTargetData& sample, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const noexcept;
};

// The five pointing values in host order.
struct PfsTargetDataSetter {
  void SetData(PfsPointingData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               const pfs::TelPointingData& pointing, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const noexcept;
};

class PfsInputDataSync final : public DataSyncSingle<PfsInputData, PfsInputDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
};

class PfsTargetDataSync final : public DataSyncSingle<PfsPointingData, PfsTargetDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
  // Holds kPresetPointing, sample id 0, timestamp 0, no new-data mark.
  PfsTargetDataSync();
};

class PfsOutputDataSync final : public DataSyncSingleWaitable<PfsOutputData, BasicDataSetter<PfsOutputData>> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
  explicit PfsOutputDataSync(bool busy) : DataSyncSingleWaitable(busy) {}
};

}  // namespace vorn::zarn
