#include "zarnlib/vornTelescopeStateManager.hpp"

#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

using vorn::common::kInfoLevel;
using vorn::common::LogCapture;
using vorn::defs::Camera;
using vorn::defs::VornControlMode;
using vorn::zarn::VornTelescopeStateManager;

TEST(VornTelescopeStateManager, ChangesAreStoredAndLoggedRepeatsAreSilent) {
  EXPECT_EQ(VornTelescopeStateManager::GetCurrentControlMode(), VornControlMode::TEL_DRIVEN);
  EXPECT_EQ(VornTelescopeStateManager::GetActiveCameraFs(), Camera::IMG_GP1);
  LogCapture log;
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::TEL_DRIVEN);
  VornTelescopeStateManager::SetActiveCameraFS(Camera::IMG_GP1);
  EXPECT_EQ(log.Records().size(), 0u) << log.Dump();

  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::INS_DRIVEN_CASCADE);
  VornTelescopeStateManager::SetActiveCameraFS(Camera::WFS_GP2);
  EXPECT_EQ(VornTelescopeStateManager::GetCurrentControlMode(), VornControlMode::INS_DRIVEN_CASCADE);
  EXPECT_EQ(VornTelescopeStateManager::GetActiveCameraFs(), Camera::WFS_GP2);
  EXPECT_TRUE(log.Contains(kInfoLevel, "VornTelescopeStateManager::SetCurrentControlMode(): Control Mode change "
                                       "TEL_DRIVEN -> INS_DRIVEN_CASCADE"))
      << log.Dump();
  EXPECT_TRUE(log.Contains(kInfoLevel, "VornTelescopeStateManager::SetActiveCameraFS(): Active camera FS change "
                                       "IMG_GP1 -> WFS_GP2"))
      << log.Dump();
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::TEL_DRIVEN);
  VornTelescopeStateManager::SetActiveCameraFS(Camera::IMG_GP1);
}
