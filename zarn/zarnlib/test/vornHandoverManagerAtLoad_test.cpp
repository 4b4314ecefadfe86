// In a process of its own: the handover manager is never asked for before the mode changes, as
// when a mode command arrives before the AO tasks thread has run its first cycle.
#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornHandoverManager.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "sek/config.hpp"

#include <gtest/gtest.h>

namespace vornHandoverManagerAtLoad_test {
namespace {

using vorn::defs::AoCommandSource;
using vorn::defs::VornControlMode;
using vorn::zarn::RuntimeMonitor;
using vorn::zarn::VornHandoverManager;
using vorn::zarn::VornTelescopeStateManager;

TEST(HandoverAtLoad, ModeChangesBeforeTheFirstAoCycleAreFollowed) {
  sek::Config config("zarn", "ERROR");
  RuntimeMonitor::CreateInstance(config);

  // A change that needs no handover is completed at once.
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::HIGH_ORDER_CASCADE);
  EXPECT_EQ(RuntimeMonitor::GetStateData()->GetTopicData().mode_change_in_progress, 0)
      << "the mode change stays in progress: nobody heard of it";

  // A change into an INS mode starts the handover, which the AO tasks then find under way.
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::INS_DRIVEN_CASCADE);
  const auto recorded = RuntimeMonitor::GetStateData()->GetTopicData();
  EXPECT_EQ(recorded.mode_change_in_progress, 1);
  EXPECT_EQ(recorded.ao_cmd_source, static_cast<std::int32_t>(AoCommandSource::NONE));

  auto& h = VornHandoverManager::GetInstance();  // the AO tasks' first cycle
  EXPECT_EQ(h.state.load(), VornHandoverManager::kHandoverStarted);
  EXPECT_EQ(h.m4_cmd_source.load(), AoCommandSource::NONE);
  h.RegisterM4RefShapeUpdate();
  h.RegisterInsCommandReceived(true, VornControlMode::INS_DRIVEN_CASCADE);
  h.RegisterInsCommandReceived(true, VornControlMode::INS_DRIVEN_CASCADE);
  EXPECT_EQ(RuntimeMonitor::GetStateData()->GetTopicData().mode_change_in_progress, 0);
}

}  // namespace
}  // namespace vornHandoverManagerAtLoad_test
