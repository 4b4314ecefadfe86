/*
 * Fills the records of the two M4 data slots: the setpoint on its way out, and the setpoint
 * reported back as applied. The first is stored in native order for M4Output::Work() to convert,
 * the second is converted from the wire's big-endian order here.
 */
#include "zarnlib/m4DataSync.hpp"

#include "zarnlib/zarnUtils.hpp"

#include <boost/endian/conversion.hpp>

#include <algorithm>

namespace vorn::zarn {

void M4SetpointDataSetter::SetData(M4SetpointData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
                                   std::span<const float, defs::M4_CMD_SIZE> setpoint,
                                   const hirlo::Hirlo::time_point& sendTime,
                                   const std::optional<hirlo::TimeBase>& sendBase, defs::sample_id_t newSampleId,
                                   const hirlo::Hirlo::time_point& newTimestamp) const {
  std::copy(setpoint.begin(), setpoint.end(), value.setpoint.begin());
  value.valid = 1;
  value.send_time = sendTime;
  // The base sendTime was computed in, which lets M4Output::Work() translate the time after a
  // clock step. Without one, the time is used as it stands.
  value.send_base = sendBase;
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, true);
}

void M4SetpointAppliedDataSetter::SetData(M4SetpointAppliedData& value, SampleIdAtomic& sampleId,
                                          TimestampAtomic& timestamp, const defs::M4SetpointApplied::Payload& received,
                                          defs::sample_id_t newSampleId,
                                          const hirlo::Hirlo::time_point& newTimestamp) const {
  FloatsFromBigEndian(received.values_be, value.setpoint);
  value.applied_time = received.applied_time.ToTimePoint();
  value.tail = static_cast<std::uint32_t>(boost::endian::big_to_native(received.tail_be));
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, false);
}

}  // namespace vorn::zarn
