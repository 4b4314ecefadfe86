/*
 * Turns M4 registration and tuning-tool records into database points and publish/subscribe
 * samples. A leaf table pairs each point name with a function that reads its value from the
 * record, and the constructors hand the table to PointTelem. Publishing writes those points first,
 * then updates the sample if SetUpInterface gives an interface.
 */
#include "vornsup/toolTelem.hpp"

#include "vornsup/telemTime.hpp"

#include "hirlo/hirlo.hpp"

#include <cstring>

namespace vorn::app {

using common::shmif::M4RegistrationMetric;
using common::shmif::TuningToolsMetric;

namespace {

constexpr TelemLeaf<M4RegistrationMetric> kM4RegistrationLeaves[] = {
    {"x", [](const M4RegistrationMetric& r) -> PointValue { return r.x; }},
    {"y", [](const M4RegistrationMetric& r) -> PointValue { return r.y; }},
    {"rotation", [](const M4RegistrationMetric& r) -> PointValue { return r.rotation; }},
};

// The text of the next-scheduled field: up to its NUL, never beyond the field.
std::string NextScheduled(const TuningToolsMetric& r) {
  // strnlen stops at the field's size, so a text that fills all 263 bytes without a NUL is still
  // taken whole and nothing after the field is read.
  return std::string(r.next_scheduled, ::strnlen(r.next_scheduled, sizeof(r.next_scheduled)));
}

constexpr TelemLeaf<TuningToolsMetric> kTuningToolsLeaves[] = {
    {"ongoing", [](const TuningToolsMetric& r) -> PointValue { return r.ongoing != 0; }},
    {"next_scheduled", [](const TuningToolsMetric& r) -> PointValue { return NextScheduled(r); }},
};

}  // namespace

M4RegistrationTelem::M4RegistrationTelem(const std::string& name) : PointTelem(name, kM4RegistrationLeaves) {}

bool M4RegistrationTelem::PublishToGZO(bool writePesk) {
  VORNSUP_LOG_TRACE("Writing object to Pesk: {}", GetName());
  const M4RegistrationMetric& r = m_sample;
  const bool result = WriteSamplePoints(writePesk);
  if (const auto pubSub = SetUpInterface()) {
    pubSub->UpdateSample<vornif::VornPerformanceTel>([&](vornif::VornPerformanceTel& s) {
      s.valid = r.valid != 0;
      s.m4_registration_x = r.x;
      s.m4_registration_y = r.y;
      s.m4_registration_rotation = r.rotation;
    });
  }
  // Only the point writes decide the result; an absent publish/subscribe interface does not turn
  // it false.
  return result;
}

bool M4RegistrationTelem::RandomizeSample() {
  M4RegistrationMetric& s = m_sample;
  s.timestamp = hirlo::Hirlo::now().time_since_epoch().count();
  s.valid = 1;
  s.rotation = SimulatedValue(1e-5f);
  // SimulatedValue(0.01f) runs from 0 to 99.99, so the offset gives x -50 to 49.99; y is centred
  // the same way.
  s.x = SimulatedValue(0.01f) - 50.0f;
  s.y = SimulatedValue(0.005f) - 25.0f;
  if (const auto pubSub = SetUpInterface()) pubSub->UpdatePerformanceSample(s.valid != 0, true);
  return true;
}

TuningToolsTelem::TuningToolsTelem(const std::string& name) : PointTelem(name, kTuningToolsLeaves) {}

bool TuningToolsTelem::PublishToGZO(bool writePesk) {
  const TuningToolsMetric& r = m_sample;
  const bool result = WriteSamplePoints(writePesk);
  if (const auto pubSub = SetUpInterface()) {
    pubSub->UpdateSample<vornif::VornStatusTel>([&](vornif::VornStatusTel& s) { s.valid = r.valid != 0; });
  }
  return result;
}

}  // namespace vorn::app
