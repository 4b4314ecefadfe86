// Runs a test body once per SIMD level of the image-processing kernels that the CPU offers.
#pragma once

#include "vorn/image_processing/simd.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace iptest {

// Runs f once per level that the CPU offers, the portable build first; restores the active level.
inline void ForEachSimdLevel(const std::function<void(vorn::image_processing::SimdLevel)>& f) {
  using vorn::image_processing::SimdLevel;
  const SimdLevel active = vorn::image_processing::ActiveSimdLevel();
  for (const SimdLevel level : {SimdLevel::kPortable, SimdLevel::kAvx2, SimdLevel::kAvx512}) {
    if (static_cast<int>(level) > static_cast<int>(vorn::image_processing::DetectedSimdLevel())) break;
    SCOPED_TRACE(vorn::image_processing::to_string(level));
    vorn::image_processing::SetSimdLevel(level);
    f(level);
  }
  vorn::image_processing::SetSimdLevel(active);
}

}  // namespace iptest
