#include "zarnlib/vornTelescopeStateManager.hpp"

#include "zarnlib/runtimeMonitor.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

#include <stdexcept>

#ifndef VORN_SITE_LATITUDE_RAD
#define VORN_SITE_LATITUDE_RAD 0.0
#endif

namespace vorn::zarn {

namespace {

constexpr double kSiteLatitudeRad = VORN_SITE_LATITUDE_RAD;

}  // namespace

VornTelescopeStateManager& VornTelescopeStateManager::GetInstance() {
  static VornTelescopeStateManager instance;
  return instance;
}

defs::VornControlMode VornTelescopeStateManager::GetCurrentControlMode() noexcept {
  return GetInstance().m_controlMode.load();
}

void VornTelescopeStateManager::SetCurrentControlMode(defs::VornControlMode mode) {
  // Checked before anything is stored: an unnamed mode must never reach the real-time readers,
  // the observers or the control state.
  if (!defs::IsValidControlMode(static_cast<std::uint32_t>(mode))) {
    VORN_LOG_BOUNDED_ERROR("VornTelescopeStateManager::SetCurrentControlMode(): control mode {} is not 1 to 6",
                   static_cast<std::uint32_t>(mode));
    throw std::runtime_error("Unknown enum value.");
  }
  auto& self = GetInstance();
  const auto old = self.m_controlMode.load();
  if (mode == old) return;
  self.m_controlMode.exchange(mode);
  // Recorded (and marked in progress) before the observers hear of it: an observer that completes
  // the change at once (the handover manager, for a change without handover) must find the mark
  // set, not have it set again after it.
  RuntimeMonitor::GetStateData()->SetControlMode(mode);
  NotifyControlModeObservers(old, mode);
  VORN_LOG_BOUNDED_INFO("VornTelescopeStateManager::SetCurrentControlMode(): Control Mode change {} -> {}",
                vorn::to_string(old), vorn::to_string(mode));
}

void VornTelescopeStateManager::AttachControlModeObserver(const ControlModeObserver& observer) {
  auto& self = GetInstance();
  std::lock_guard lock(self.m_observersMutex);
  self.m_observers.push_back(observer);
}

void VornTelescopeStateManager::NotifyControlModeObservers(defs::VornControlMode oldMode,
                                                           defs::VornControlMode newMode) {
  // The list may grow in another thread meanwhile: walk a copy, taken under the lock, and call the
  // observers outside it (an observer may attach another one without deadlock).
  std::vector<ControlModeObserver> observers;
  {
    auto& self = GetInstance();
    std::lock_guard lock(self.m_observersMutex);
    observers = self.m_observers;
  }
  for (const auto& observer : observers) observer(oldMode, newMode);
}

defs::Camera VornTelescopeStateManager::GetActiveCameraFs() noexcept { return GetInstance().m_activeCameraFs.load(); }

void VornTelescopeStateManager::SetActiveCameraFS(defs::Camera camera) {
  if (static_cast<std::uint32_t>(camera) >= defs::kCameraCount) {
    VORN_LOG_BOUNDED_ERROR("VornTelescopeStateManager::SetActiveCameraFS(): camera {} is not 0 to 7",
                   static_cast<std::uint32_t>(camera));
    throw std::runtime_error("Unknown enum value.");
  }
  auto& self = GetInstance();
  const auto old = self.m_activeCameraFs.load();
  if (camera == old) return;
  self.m_activeCameraFs.exchange(camera);
  VORN_LOG_BOUNDED_INFO("VornTelescopeStateManager::SetActiveCameraFS(): Active camera FS change {} -> {}",
                vorn::to_string(old), vorn::to_string(camera));
}

bool VornTelescopeStateManager::GetGPCenteringEnabled() noexcept { return GetInstance().m_gpCenteringEnabled.load(); }

void VornTelescopeStateManager::SetGPCenteringEnabled(bool enabled) noexcept {
  GetInstance().m_gpCenteringEnabled.exchange(enabled);
}

double VornTelescopeStateManager::GetLatitude() noexcept { return kSiteLatitudeRad; }

void VornTelescopeStateManager::Reset() {
  auto& self = GetInstance();
  self.m_controlMode.exchange(defs::VornControlMode::TEL_DRIVEN);
  {
    std::lock_guard lock(self.m_observersMutex);
    self.m_observers.clear();
  }
  self.m_gpCenteringEnabled.exchange(true);
  VORN_LOG_INFO("VornTelescopeStateManager::Reset(): state reset");
}

}  // namespace vorn::zarn
