// What the telemetry objects of the controller copies (field stabilization and hesp, whose records
// are a TopicMetric: head, then the controller record) share: the stamp of their samples and of
// their generated records, and the six spare channels.
#pragma once

#include "vornsup/baseTelem.hpp"
#include "vornsup/telemTime.hpp"

#include "hirlo/hirlo.hpp"

#include <cstdint>
#include <cstdlib>

namespace vorn::app::controller {

// A generated record: the current TAI time, a random sample id, valid.
template <class Metric>
void StartSimulatedRecord(Metric& m) {
  m.timestamp = hirlo::Hirlo::now().time_since_epoch().count();
  m.record.sample_id = static_cast<std::uint32_t>(std::rand());
  m.valid = 1;
}

// The sample's validity, time (seconds since the TAI epoch) and sample id from the record; its
// simulation flag stays.
template <class Sample, class Metric>
void StampSample(Sample& s, const Metric& m) {
  s.valid = m.valid != 0;
  s.time = SampleTime(m.timestamp);
  s.sample_id = m.record.sample_id;
}

template <class Target, class Source>
void CopySpareChannels(Target& t, const Source& s) {
  t.spare_channel_1 = s.spare_channel_1;
  t.spare_channel_2 = s.spare_channel_2;
  t.spare_channel_3 = s.spare_channel_3;
  t.spare_channel_4 = s.spare_channel_4;
  t.spare_channel_5 = s.spare_channel_5;
  t.spare_channel_6 = s.spare_channel_6;
}

template <class Record>
void SimulateSpareChannels(Record& r, float scale) {
  for (float* spare : {&r.spare_channel_1, &r.spare_channel_2, &r.spare_channel_3, &r.spare_channel_4,
                       &r.spare_channel_5, &r.spare_channel_6}) {
    *spare = SimulatedValue(scale);
  }
}

}  // namespace vorn::app::controller
