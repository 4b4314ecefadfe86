// The traffic of the field-stabilization controller, from the subsampled copies that the library's
// bridge puts on two queues (every 500th record):
//
//   FieldStabilizationInTelem  "fs_in_telem"  (FieldStabilizationTopicInMetric): the records sent to
//     the controller; 30 points ("sample_id" uint32; centroid errors "gp{1,2,3}_cent_err_{x,y}",
//     "pds_cent_err_{x,y}"; position errors "gp{1,2,3}_pos_err_{ra,dec}", "pds_pos_err_{ra,dec}";
//     azimuths "gp{1,2,3}_az", "pds_az"; "m5_tt_act_{tip,tilt}", "m4_tt_applied_{tip,tilt}",
//     "tt_err_ins_{tip,tilt}", "tt_ref_ins_{tip,tilt}", "tel_north_angle", all float) and the
//     VORN_FS_IN sample;
//   FieldStabilizationOutTelem "fs_out_telem" (FieldStabilizationTopicOutMetric): the controller's
//     answers; 29 points ("sample_id"; "gp{1,2,3}_cmd_{ra,dec}", "m5_tt_cmd_{tip,tilt}",
//     "m4_tt_cmd_{tip,tilt}", "ms_tt_cmd_{alt,az}", "gp{1,2,3}_cent_err_{x,y}"; "fs_calc_time" float
//     seconds = (answer time - answered record's time) in whole microseconds; "in_out_sample_id_diff"
//     int32 = sample id - answered sample id, modulo 2^32; "tt_err_{tip,tilt}";
//     "spare_channel_1" ... "_6") and the VORN_FS_OUT sample.
//
// Points below prefix + name + "/" (the data context passes its prefix +
// "performance/field_stabilization/in/" or ".../out/"), written in the order above with the record's
// time converted to UTC and quality GOOD for a valid record, BAD otherwise. The samples take the
// record's time (seconds since the TAI epoch), its validity, its sample id and every vector (pairs,
// first value from the lower record offset) and float; the simulation flag is set only by
// RandomizeSample (local simulation).
//
// Threads: as every telemetry object (baseTelem.hpp).
#pragma once

#include "vornsup/baseTelem.hpp"

#include "shmif/fieldStabilizationTopics.hpp"

namespace vorn::app {

class FieldStabilizationInTelem : public PointTelem<common::shmif::FieldStabilizationTopicInMetric> {
 public:
  explicit FieldStabilizationInTelem(const std::string& name);

  bool PublishToGZO(bool writePesk) override;
  // Centroid errors 0 to 9.999, position errors 0 to 0.009999, azimuths 0 to 2.9997, the tip/tilt
  // values 0 to 0.09999, north angle 0 to 359.964, a random sample id, valid. Always true.
  bool RandomizeSample() override;
};

class FieldStabilizationOutTelem : public PointTelem<common::shmif::FieldStabilizationTopicOutMetric> {
 public:
  explicit FieldStabilizationOutTelem(const std::string& name);

  bool PublishToGZO(bool writePesk) override;
  // Centroid errors 0 to 9.999, guide-probe and MS commands and spares 0 to 0.009999, M5 and M4
  // commands 0 to 2.9997, a random sample id, valid. Always true.
  bool RandomizeSample() override;

  // The derived points of a record.
  static float CalculationTime(const common::shmif::FieldStabilizationTopicOutMetric& m) noexcept;
  static std::int32_t SampleIdDifference(const common::shmif::FieldStabilizationTopicOutMetric& m) noexcept;
};

}  // namespace vorn::app
