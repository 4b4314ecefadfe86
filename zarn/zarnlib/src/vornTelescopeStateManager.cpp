#include "zarnlib/vornTelescopeStateManager.hpp"

#include "skolt/logger.hpp"

namespace vorn::zarn {

VornTelescopeStateManager& VornTelescopeStateManager::GetInstance() {
  static VornTelescopeStateManager instance;
  return instance;
}

defs::VornControlMode VornTelescopeStateManager::GetCurrentControlMode() noexcept {
  return GetInstance().m_controlMode.load();
}

void VornTelescopeStateManager::SetCurrentControlMode(defs::VornControlMode mode) {
  auto& self = GetInstance();
  const auto old = self.m_controlMode.load();
  if (mode == old) return;
  self.m_controlMode.exchange(mode);
  VORN_LOG_INFO("VornTelescopeStateManager::SetCurrentControlMode(): Control Mode change {} -> {}",
                vorn::to_string(old), vorn::to_string(mode));
}

defs::Camera VornTelescopeStateManager::GetActiveCameraFs() noexcept { return GetInstance().m_activeCameraFs.load(); }

void VornTelescopeStateManager::SetActiveCameraFS(defs::Camera camera) {
  auto& self = GetInstance();
  const auto old = self.m_activeCameraFs.load();
  if (camera == old) return;
  self.m_activeCameraFs.exchange(camera);
  VORN_LOG_INFO("VornTelescopeStateManager::SetActiveCameraFS(): Active camera FS change {} -> {}",
                vorn::to_string(old), vorn::to_string(camera));
}

}  // namespace vorn::zarn
