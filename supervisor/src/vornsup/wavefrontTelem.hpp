// The centering and pointing errors that the network-interface service measures: the record of the
// single-slot topic "wavefront", written to six float points and to the wavefront fields of the
// VORN_PERF sample.
//
// Points, below prefix + "wavefront/" (the data context passes its prefix + "performance/"):
// "centering_err_x", "centering_err_y", "pointing_err_ra", "pointing_err_dec", "field_orientation",
// "plate_scale_error". Each write takes the record's time converted to UTC (unchanged also when not
// positive: a time of 0 is written as -10 s) and quality GOOD for a valid record, BAD otherwise.
// VORN_PERF: fields 1 to 6 after the two flags (centering x, y, pointing dec, pointing ra, field
// orientation, plate-scale error) and the validity flag from the record; fields 7 to 9 are the M4
// registration's (M4RegistrationTelem).
//
// Threads: as every telemetry object (baseTelem.hpp).
#pragma once

#include "vornsup/baseTelem.hpp"

#include "shmif/vornTelemetry.hpp"

namespace vorn::app {

class WavefrontTelem : public PointTelem<common::shmif::WavefrontMetric> {
 public:
  explicit WavefrontTelem(const std::string& name);

  bool PublishToGZO(bool writePesk) override;
  // Centering errors 0 to 9.999, pointing errors 0 to 0.009999, field orientation 0 to 0.09999,
  // plate-scale error -0.009999 to 0; VORN_PERF's flags valid and simulated. Always true.
  bool RandomizeSample() override;
};

}  // namespace vorn::app
