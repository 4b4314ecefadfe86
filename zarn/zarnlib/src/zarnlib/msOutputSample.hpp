// The sample record of the main-structure (MS) output stream, as it passes through the MS output's
// resampler: the common sample head, then the tip/tilt correction as two float channels (the
// altitude component, then the azimuth component). Through DefaultDataAccessor<MsOutputSample, float>
// the resamplers extrapolate and filter the two channels in this order.
#pragma once

#include "hirlo/hirlo.hpp"
#include "vorn/defs/sampleTypes.hpp"

#include <array>

namespace vorn::zarn {

struct MsOutputSample {
  hirlo::Hirlo::time_point timestamp{};  // TAI ns
  vorn::defs::sample_id_t sample_id{0};
  std::array<float, 2> value{};  // [0] altitude, [1] azimuth
};

static_assert(sizeof(MsOutputSample) == 24);

}  // namespace vorn::zarn
