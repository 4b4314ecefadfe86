// Texts of the command interface's enumerations, for the supervisor's messages and records.
//
//   TelescopeSystemToString  0 "TEL_ALL", 1 "TEL_M4", ... 13 "TEL_INS"; any other "TEL_SYS_UNKNOWN"
//   CameraToString           1 "IMG_GP1", ... 8 "WFS_PDS"; 0 and any other "CAMERA_UNKNOWN"
//
// Threads: pure functions.
#pragma once

#include "vorntypes/commandTypes.hpp"

#include <string>

namespace vorn::app {

class StringUtils {
 public:
  static std::string TelescopeSystemToString(vorntypes::TelescopeSystem system);
  static std::string CameraToString(vorntypes::Camera camera);
};

}  // namespace vorn::app
