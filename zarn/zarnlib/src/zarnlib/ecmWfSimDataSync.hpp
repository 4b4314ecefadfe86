// The slot that keeps the latest sample of the simulated wavefront stream as it was received
// (1808 bytes, wire byte order), with its sample id and the TAI time of the write.
//
// One slot per library (instance tag 0), registered by the simulated wavefront input, which is its
// only writer; nothing in the library reads it. Until the first sample it holds the stream's default
// payload: all zero except the big-endian value 1 in bytes 8 to 11 of each entry.
// Threads: see dataSync.hpp for the write protocol; the slot never wakes anybody.
#pragma once

#include "vorn/defs/wfsPayload.hpp"
#include "zarnlib/dataSync.hpp"

namespace vorn::zarn {

class EcmWfSimDataSync final : public DataSyncSingle<defs::WfsPayload, BasicDataSetter<defs::WfsPayload>> {
 public:
  enum class InstanceTag : int { kDefault = 0 };
};

}  // namespace vorn::zarn
