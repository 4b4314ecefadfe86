// Tip/tilt slots of the M5 and main-structure streams: M5's applied tip/tilt in the sky frame
// (M5InputDataSync, read by the field-stabilization input bridge when it runs), and the
// field-stabilization output bridge's M5 and main-structure commands (M5OutputDataSync and
// MSOutputDataSync, which wake the M5 and main-structure outputs).
// Threads: one writer per slot; see dataSync.hpp for the protocol.
#pragma once

#include "vorn/defs/sampleTypes.hpp"
#include "zarnlib/dataSync.hpp"

namespace vorn::zarn {

// Stores the pair; timestamp zero: now.
struct FloatVectorTTDataSetter {
  void SetData(defs::FloatVectorTT& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
               const defs::FloatVectorTT& pair, defs::sample_id_t newSampleId,
               const hirlo::Hirlo::time_point& newTimestamp) const {
    value = pair;
    StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, true);
  }
};

class M5InputDataSync final : public DataSyncSingle<defs::FloatVectorTT, FloatVectorTTDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
};

class M5OutputDataSync final : public DataSyncSingleWaitable<defs::FloatVectorTT, FloatVectorTTDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
  explicit M5OutputDataSync(bool busy) : DataSyncSingleWaitable(busy) {}
};

class MSOutputDataSync final : public DataSyncSingleWaitable<defs::FloatVectorTT, FloatVectorTTDataSetter> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
  explicit MSOutputDataSync(bool busy) : DataSyncSingleWaitable(busy) {}
};

}  // namespace vorn::zarn
