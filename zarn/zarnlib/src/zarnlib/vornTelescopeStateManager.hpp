// The process-wide telescope-level state that the stream units consult while they run: the active
// control mode and the camera that drives field stabilization.
//
// Threads: the setters run on the service's main thread (command actions); the getters are single
// lock-free atomic loads, safe per sample in the real-time loops. A reader may see a new value
// before the setter has logged it.
// (Only the mode and the field-stabilization camera are held here so far; the mode observers, the
// guide-probe centering switch and the site latitude join them with the library's control
// operations.)
#pragma once

#include "vorn/defs/enums.hpp"

#include <atomic>

namespace vorn::zarn {

class VornTelescopeStateManager {
 public:
  static VornTelescopeStateManager& GetInstance();

  // Initially TEL_DRIVEN.
  static defs::VornControlMode GetCurrentControlMode() noexcept;
  // Stores the mode and logs the change at INFO; setting the current mode again does nothing.
  static void SetCurrentControlMode(defs::VornControlMode mode);
  // Initially IMG_GP1.
  static defs::Camera GetActiveCameraFs() noexcept;
  // Stores the camera and logs the change at INFO; setting the current camera again does nothing.
  static void SetActiveCameraFS(defs::Camera camera);

 private:
  VornTelescopeStateManager() = default;

  std::atomic<defs::VornControlMode> m_controlMode{defs::VornControlMode::TEL_DRIVEN};
  std::atomic<defs::Camera> m_activeCameraFs{defs::Camera::IMG_GP1};
};

}  // namespace vorn::zarn
