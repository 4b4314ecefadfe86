// The telemetry of the tools outside the system, from three single-slot topics:
//
//   M4RegistrationTelem "m4_registration": the measured M4 registration, written to the float points
//     "x", "y", "rotation" and to fields 7 to 9 of VORN_PERF (after the two flags) with VORN_PERF's
//     validity flag; generated in local simulation (rotation 0 to 0.09999, x -50 to 49.99,
//     y -25 to 24.995).
//   TuningToolsTelem "tuning_tools_disturbance" / "tuning_tools_recording": whether the tool's
//     activity runs and when the next is scheduled, written to "ongoing" (bool) and
//     "next_scheduled" (text: the record's field up to its NUL, at most its 263 bytes), and to
//     VORN_STATUS's validity flag; never generated.
//
// Points below prefix + name + "/" (the data context passes its prefix + "performance/"). Each
// write takes the record's time converted to UTC (unchanged also when not positive) and quality
// GOOD for a valid record, BAD otherwise.
//
// Threads: as every telemetry object (baseTelem.hpp).
#pragma once

#include "vornsup/baseTelem.hpp"

#include "shmif/toolTelemetry.hpp"

namespace vorn::app {

class M4RegistrationTelem : public PointTelem<common::shmif::M4RegistrationMetric> {
 public:
  explicit M4RegistrationTelem(const std::string& name);

  bool PublishToGZO(bool writePesk) override;
  bool RandomizeSample() override;
};

class TuningToolsTelem : public PointTelem<common::shmif::TuningToolsMetric> {
 public:
  explicit TuningToolsTelem(const std::string& name);

  bool PublishToGZO(bool writePesk) override;
};

}  // namespace vorn::app
