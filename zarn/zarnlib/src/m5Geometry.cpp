/*
 * Converts a tip/tilt pair with the given transform, the current pointing angles and the
 * telescope's latitude.
 */
#include "zarnlib/m5Geometry.hpp"

#include "zarnlib/vornTelescopeStateManager.hpp"

#include <mutex>
#include <shared_mutex>

namespace vorn::zarn {

defs::FloatVectorTT ConvertWithPointing(M5Geometry::Transform transform, const defs::FloatVectorTT& pair,
                                        const PfsTargetDataSync& pointing) {
  const double latitude = VornTelescopeStateManager::GetLatitude();
  PfsPointingData now;
  {
    const auto& attribute = pointing.GetAttribute();
    // One lock covers the copy, so both angles belong to the same record; the transform runs after
    // its release.
    std::shared_lock lock(attribute.GetMutex());
    now = attribute.GetData();
  }
  return transform(pair.tip, pair.tilt, now.pointing_angle_1, now.pointing_angle_2, latitude, kM5SkyScale);
}

}  // namespace vorn::zarn
