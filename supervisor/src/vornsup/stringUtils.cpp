/*
 * Turns two enumerations into fixed texts by table lookup, with a range test before each access.
 */
#include "vornsup/stringUtils.hpp"

#include <array>

namespace vorn::app {

std::string StringUtils::TelescopeSystemToString(vorntypes::TelescopeSystem system) {
  static constexpr std::array<const char*, 14> kTexts = {
      "TEL_ALL",     "TEL_M4",      "TEL_M5",      "TEL_MS",      "TEL_PDS_IMG", "TEL_PDS_WFS", "TEL_GP1_IMG",
      "TEL_GP2_IMG", "TEL_GP3_IMG", "TEL_GP1_WFS", "TEL_GP2_WFS", "TEL_GP3_WFS", "TEL_PFS",     "TEL_INS"};
  // The cast is unsigned, so a negative value would become a large index and one test covers both
  // ends.
  const auto index = static_cast<std::uint32_t>(system);
  return index < kTexts.size() ? kTexts[index] : "TEL_SYS_UNKNOWN";
}

std::string StringUtils::CameraToString(vorntypes::Camera camera) {
  static constexpr std::array<const char*, 8> kTexts = {"IMG_GP1", "IMG_GP2", "IMG_GP3", "IMG_PDS",
                                                        "WFS_GP1", "WFS_GP2", "WFS_GP3", "WFS_PDS"};
  // Values start at 1: 8 reads kTexts[7], "WFS_PDS". The test for 0 comes before the subtraction,
  // which would wrap.
  const auto value = static_cast<std::uint32_t>(camera);
  return value >= 1 && value <= kTexts.size() ? kTexts[value - 1] : "CAMERA_UNKNOWN";
}

}  // namespace vorn::app
