// The process-wide telescope-level state that the stream units consult while they run: the active
// control mode, the camera that drives field stabilization, the guide-probe centering switch and
// the site latitude. Observers (first of all the handover manager) hear of every mode change, and
// each change is recorded in the runtime monitor's control state.
//
// Before any command: TEL_DRIVEN, IMG_GP1, centering enabled.
// Threads: the setters run on the service's main thread (command actions); the getters are single
// lock-free atomic loads, safe per sample in the real-time loops. A reader may see a new mode
// before the observers and the control state have heard of it. The observer list has its own
// lock, so an observer may be attached from any thread while another changes the mode; observers
// run in the thread that changes the mode, outside that lock.
// Preconditions: a mode change records into RuntimeMonitor::GetStateData(), so the monitor must
// have been created (RuntimeMonitor::CreateInstance) before the first change.
#pragma once

#include "vorn/defs/enums.hpp"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace vorn::zarn {

class VornTelescopeStateManager {
 public:
  using ControlModeObserver = std::function<void(defs::VornControlMode oldMode, defs::VornControlMode newMode)>;

  static VornTelescopeStateManager& GetInstance();

  static defs::VornControlMode GetCurrentControlMode() noexcept;
  // Stores the mode, records it in the monitor's control state (marking the change in progress),
  // tells every observer (old, new) in registration order and logs the change at INFO.
  // Setting the current mode again does nothing. A value outside 1 to 6 is logged at ERROR and
  // raises std::runtime_error "Unknown enum value." before anything is stored.
  static void SetCurrentControlMode(defs::VornControlMode mode);
  // Appends a copy of the observer; it is called on every later mode change.
  static void AttachControlModeObserver(const ControlModeObserver& observer);
  // Calls every observer with (old, new) in registration order; an empty function raises
  // std::bad_function_call (the observers after it are not called).
  static void NotifyControlModeObservers(defs::VornControlMode oldMode, defs::VornControlMode newMode);

  static defs::Camera GetActiveCameraFs() noexcept;
  // Stores the camera (any of the eight, imaging or wavefront-sensor) and logs the change at INFO;
  // setting the current camera again does nothing. A value outside the eight cameras is logged at
  // ERROR and raises std::runtime_error "Unknown enum value." before anything is stored.
  static void SetActiveCameraFS(defs::Camera camera);

  static bool GetGPCenteringEnabled() noexcept;
  // No log, no notification.
  static void SetGPCenteringEnabled(bool enabled) noexcept;

  // The site's geodetic latitude in radians, positive north (a build setting,
  // VORN_SITE_LATITUDE_RAD).
  static double GetLatitude() noexcept;

  // Mode back to TEL_DRIVEN without telling anyone or touching the control state, every observer
  // removed, centering enabled; the camera stays. Logs "VornTelescopeStateManager::Reset(): state
  // reset" at INFO. The handover manager's Reset must follow to register its observer again.
  static void Reset();

 private:
  VornTelescopeStateManager() = default;

  std::atomic<defs::VornControlMode> m_controlMode{defs::VornControlMode::TEL_DRIVEN};
  std::mutex m_observersMutex;  // guards m_observers
  std::vector<ControlModeObserver> m_observers;
  std::atomic<defs::Camera> m_activeCameraFs{defs::Camera::IMG_GP1};
  std::atomic<bool> m_gpCenteringEnabled{true};
};

}  // namespace vorn::zarn
