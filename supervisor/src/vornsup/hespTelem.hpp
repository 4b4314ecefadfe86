// The traffic of the hesp modal controller, from the subsampled copies that the library's bridge
// puts on two queues:
//
//   HespInTelem  "hesp_in_telem"  (HespTopicInMetric, every 500th record): the records sent to the
//     controller; points "sample_id" (uint32), "coefficients", "m4_setpoints_applied",
//     "m4_setpoints_hesp" (52 floats each) and the VORN_HESP_IN sample;
//   HespOutTelem "hesp_out_telem" (HespTopicOutMetric, every 50th): the controller's answers;
//     points "sample_id", "in_out_sample_id_diff" (int32: sample id - answered sample id, modulo
//     2^32), "hesp_command" (52 floats), "spare_channel_1" ... "_6" (float) and VORN_HESP_OUT.
//
// Points below prefix + name + "/" (the data context passes its prefix + "performance/hesp/in/" or
// ".../out/"), written in that order with the record's time converted to UTC and quality GOOD for
// a valid record, BAD otherwise. The samples take the record's time (seconds since the TAI epoch),
// validity, sample id, the 52-element vectors and the spares; the simulation flag is set only by
// RandomizeSample (local simulation).
//
// Threads: as every telemetry object (baseTelem.hpp).
#pragma once

#include "vornsup/baseTelem.hpp"

#include "shmif/hespTopics.hpp"

namespace vorn::app {

class HespInTelem : public PointTelem<common::shmif::HespTopicInMetric> {
 public:
  explicit HespInTelem(const std::string& name);

  bool PublishToGZO(bool writePesk) override;
  // The 156 floats 0 to 0.9999, a random sample id, valid. Always true.
  bool RandomizeSample() override;
};

class HespOutTelem : public PointTelem<common::shmif::HespTopicOutMetric> {
 public:
  explicit HespOutTelem(const std::string& name);

  bool PublishToGZO(bool writePesk) override;
  // The 52 command floats 0 to 0.9999, the spares 0 to 0.009999, a random sample id, valid (the
  // answered sample id is left as it is). Always true.
  bool RandomizeSample() override;

  static std::int32_t SampleIdDifference(const common::shmif::HespTopicOutMetric& m) noexcept;
};

}  // namespace vorn::app
