// The statistics of one monitored data stream of the network-interface service: the latest
// InterfaceMetric record of the stream (queue "zarn_telem"), written to seven points and to the
// stream's entry of the VORN_NW_PERF sample.
//
// Points, below prefix + name + "/" (the data context passes its prefix + "performance/interfaces/";
// the name is the stream name with "/" for ".", e.g. m4/inbound): "enabled" (bool), "sample_count",
// "error_count" (uint32), "max_period", "min_period", "period" (float, seconds), "rate" (float, Hz),
// "stale" (bool: the service judged an input silent, or an output going on with a silent input's
// last value; docs/telemetry.md).
// Each write takes the record's time converted to UTC (the current time when that is not
// positive) and quality GOOD for a valid record, BAD otherwise.
//
// The object holds no reader: the telemetry sampler drains "zarn_telem" and hands each record of
// this stream to SetSample, then calls PublishToGZO(true), so that every record is written.
// The sample always carries this object's stream identifier (also before any record came), so the
// object only ever fills its own entry of VORN_NW_PERF (streams 0 to 17; 18 to 20 have none).
//
// Threads: the sampler (SetSample, PublishToGZO, RandomizeSample) and the main thread (the first
// publication at connection, MarkStreamDisabled of the Enable and Disable actions) both reach the
// sample: it is read and written under the object's lock, and PublishToGZO works on a copy.
#pragma once

#include "vornsup/baseTelem.hpp"

#include "shmif/vornTelemetry.hpp"

#include <mutex>
#include <string>

namespace vorn::app {

class CommsInterfaceTelem : public PointTelem<common::shmif::InterfaceMetric> {
 public:
  using DataStreamIdentifier = common::shmif::DataStreamIdentifier;

  explicit CommsInterfaceTelem(DataStreamIdentifier id);

  // "m4.inbound" (0) ... "field_stabilization_out.outbound" (19), "m4_feedback.inbound" (20);
  // "STREAM_UNKNOWN" for others.
  static std::string GetPESKTopicNameFromDataStreamId(DataStreamIdentifier id);

  // The points, and every field of the sample but the stream identifier set to 0.
  void ConnectToGZO(std::shared_ptr<juv::pesk::PykPesk> pesk, const std::string& prefix,
                    std::shared_ptr<PubSubInterface> pubSub) override;
  bool PublishToGZO(bool writePesk) override;
  // A generated record: valid, enabled, period 1.95 ms to 2.05 ms and its extremes, rate, counts
  // growing by 25 to 34 per call and by one error in 100 calls; sets VORN_NW_PERF's flags valid and
  // simulated. Always true.
  bool RandomizeSample() override;

  // The sampler's copy of a record of this stream (the stream identifier stays this object's).
  void SetSample(const common::shmif::InterfaceMetric& record);
  // The Enable and Disable actions' reset: time = the TAI time given, valid 1, enabled 0, rate 0,
  // stale 0 (a stream whose units stop is not judged); the counts and periods stay.
  void MarkStreamDisabled(std::int64_t taiNow);
  // A copy of the sample.
  common::shmif::InterfaceMetric Snapshot() const;
  DataStreamIdentifier GetStreamId() const noexcept { return m_streamId; }

 private:
  const DataStreamIdentifier m_streamId;
  mutable std::mutex m_sampleMutex;  // guards m_sample
};

}  // namespace vorn::app
