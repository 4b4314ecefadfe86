/*
 * Carries one wavefront record to two outputs: the float points, through the leaf table, and the
 * performance sample, field by field. Both take their values from m_sample, which RandomizeSample
 * can fill with simulated ones. A new quantity therefore needs a table row as well as an
 * assignment in PublishToGZO.
 */
#include "vornsup/wavefrontTelem.hpp"

#include "vornsup/telemTime.hpp"

#include "hirlo/hirlo.hpp"

namespace vorn::app {

using common::shmif::WavefrontMetric;

namespace {

// Each row pairs a point's name with the function that reads its value from the record.
constexpr TelemLeaf<WavefrontMetric> kWavefrontLeaves[] = {
    {"centering_err_x", [](const WavefrontMetric& r) -> PointValue { return r.centering_err_x; }},
    {"centering_err_y", [](const WavefrontMetric& r) -> PointValue { return r.centering_err_y; }},
    {"pointing_err_ra", [](const WavefrontMetric& r) -> PointValue { return r.pointing_err_ra; }},
    {"pointing_err_dec", [](const WavefrontMetric& r) -> PointValue { return r.pointing_err_dec; }},
    {"field_orientation", [](const WavefrontMetric& r) -> PointValue { return r.field_orientation; }},
    {"plate_scale_error", [](const WavefrontMetric& r) -> PointValue { return r.plate_scale_error; }},
};

}  // namespace

WavefrontTelem::WavefrontTelem(const std::string& name) : PointTelem(name, kWavefrontLeaves) {}

// The flag governs the points alone; the sample is updated either way. The result reports only the
// point writes, so a missing interface does not make it false.
bool WavefrontTelem::PublishToGZO(bool writePesk) {
  VORNSUP_LOG_TRACE("Writing object to Pesk: {}", GetName());
  const WavefrontMetric& r = m_sample;
  bool result = true;
  if (writePesk) {
    VORNSUP_LOG_TRACE("Wavefront Telemetry Publish Time: {} Centroid Err: {}, {}", TaiText(r.timestamp),
                      r.centering_err_x, r.centering_err_y);
    result = WriteSamplePoints(true);
  }
  if (const auto pubSub = SetUpInterfaceOrSay()) {
    pubSub->UpdateSample<vornif::VornPerformanceTel>([&](vornif::VornPerformanceTel& s) {
      s.valid = r.valid != 0;
      s.centering_err_x = r.centering_err_x;
      s.centering_err_y = r.centering_err_y;
      s.pointing_err_dec = r.pointing_err_dec;
      s.pointing_err_ra = r.pointing_err_ra;
      s.field_orientation = r.field_orientation;
      s.plate_scale_error = r.plate_scale_error;
    });
  }
  return result;
}

// Each argument is the step of the value: 0.001 gives at most 9999 steps, 9.999. The points are
// not written here, only by a later PublishToGZO.
bool WavefrontTelem::RandomizeSample() {
  WavefrontMetric& s = m_sample;
  s.timestamp = hirlo::Hirlo::now().time_since_epoch().count();
  s.valid = 1;
  s.centering_err_x = SimulatedValue(0.001f);
  s.centering_err_y = SimulatedValue(0.001f);
  s.pointing_err_ra = SimulatedValue(1e-6f);
  s.pointing_err_dec = SimulatedValue(1e-6f);
  s.field_orientation = SimulatedValue(1e-5f);
  // Negated, so this error runs from -0.009999 to 0.
  s.plate_scale_error = -SimulatedValue(1e-6f);
  if (const auto pubSub = SetUpInterface()) pubSub->UpdatePerformanceSample(s.valid != 0, true);
  return true;
}

}  // namespace vorn::app
