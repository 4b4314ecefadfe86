/*
 * Drives the process-wide control mode, active camera and centering flag through their static
 * setters and checks that a change shows up in the getter, the log, the observers' calls and the
 * control state held by the runtime monitor. Because that state outlives a test, the fixture
 * resets both managers and the camera on the way in and out. Repeated values must leave no trace,
 * and values outside the named range must be refused before anything is stored. Log captures are
 * opened just before the calls they judge, since lines from earlier steps would spoil the counts.
 */
#include "zarnlib/vornTelescopeStateManager.hpp"

#include "zarnlib/runtimeMonitor.hpp"
#include "zarnlib/vornHandoverManager.hpp"

#include "sek/config.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vornTelescopeStateManager_test {
namespace {

using vorn::common::kErrorLevel;
using vorn::common::kInfoLevel;
using vorn::common::LogCapture;
using vorn::defs::Camera;
using vorn::defs::VornControlMode;
using vorn::zarn::RuntimeMonitor;
using vorn::zarn::VornHandoverManager;
using vorn::zarn::VornTelescopeStateManager;

namespace {

// A monitor to record into, and the manager as before any command (with the handover manager's
// observer as the only one). The managers live as long as the process: the observers a test
// attaches capture its own frame, so they are removed when it ends, before any later mode change of
// the process could call them, and the mode and camera are left as at the start.
class TelescopeState : public ::testing::Test {
 protected:
  void SetUp() override {
    sek::Config config("zarn", "ERROR");
    RuntimeMonitor::CreateInstance(config);
    VornTelescopeStateManager::Reset();
    // The reset above empties the observer list, so this one has to come second for the handover
    // manager's observer to be the one left on it.
    VornHandoverManager::GetInstance().Reset();
    // Reset() leaves the camera as it is, which the last test relies on, so the camera has to be
    // set back by hand.
    VornTelescopeStateManager::SetActiveCameraFS(Camera::IMG_GP1);
  }
  void TearDown() override {
    VornTelescopeStateManager::Reset();
    VornHandoverManager::GetInstance().Reset();
    VornTelescopeStateManager::SetActiveCameraFS(Camera::IMG_GP1);
  }
};

using Calls = std::vector<std::pair<VornControlMode, VornControlMode>>;

}  // namespace

TEST_F(TelescopeState, ChangesAreStoredAndLoggedRepeatsAreSilent) {
  EXPECT_EQ(VornTelescopeStateManager::GetCurrentControlMode(), VornControlMode::TEL_DRIVEN);
  EXPECT_EQ(VornTelescopeStateManager::GetActiveCameraFs(), Camera::IMG_GP1);
  EXPECT_TRUE(VornTelescopeStateManager::GetGPCenteringEnabled());
  LogCapture log;
  // Both setters get the value already held, so the record count below covers these two silent
  // calls and nothing else.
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

TEST_F(TelescopeState, ObserversHearEachChangeOnceAndTheControlStateRecordsIt) {
  Calls first, second;
  VornTelescopeStateManager::AttachControlModeObserver([&](auto o, auto n) { first.emplace_back(o, n); });
  VornTelescopeStateManager::AttachControlModeObserver([&](auto o, auto n) { second.emplace_back(o, n); });

  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::INS_DRIVEN_CASCADE);
  // Comparing the whole list checks the argument order, old mode first, as well as the single
  // call.
  const Calls want = {{VornControlMode::TEL_DRIVEN, VornControlMode::INS_DRIVEN_CASCADE}};
  EXPECT_EQ(first, want);
  EXPECT_EQ(second, want);
  const auto state = RuntimeMonitor::GetStateData()->GetTopicData();
  // The control state holds the mode as a number, here 3 for INS_DRIVEN_CASCADE.
  EXPECT_EQ(state.control_mode, 3);
  EXPECT_EQ(state.mode_change_in_progress, 1) << "a handover has only started";

  // The same mode again: nobody is told, nothing is recorded or logged.
  LogCapture log;
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::INS_DRIVEN_CASCADE);
  EXPECT_EQ(first.size(), 1u);
  // An equal timestamp shows that no second record was written, which comparing the mode alone
  // would miss because it would be 3 either way.
  EXPECT_EQ(RuntimeMonitor::GetStateData()->GetTopicData().timestamp, state.timestamp);
  EXPECT_EQ(log.Records().size(), 0u) << log.Dump();
}

TEST_F(TelescopeState, ObserversAreCalledInRegistrationOrderAndAnEmptyOneThrows) {
  std::vector<int> order;
  VornTelescopeStateManager::AttachControlModeObserver([&](auto, auto) { order.push_back(1); });
  VornTelescopeStateManager::AttachControlModeObserver([&](auto, auto) { order.push_back(2); });
  VornTelescopeStateManager::NotifyControlModeObservers(VornControlMode::TEL_DRIVEN, VornControlMode::HIGH_ORDER_CASCADE);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // Attaching an empty std::function is accepted; the exception comes only when the notifier calls
  // it. It stays on the list until TearDown resets the manager.
  VornTelescopeStateManager::AttachControlModeObserver(VornTelescopeStateManager::ControlModeObserver{});
  EXPECT_THROW(VornTelescopeStateManager::NotifyControlModeObservers(VornControlMode::TEL_DRIVEN,
                                                                     VornControlMode::HIGH_ORDER_CASCADE),
               std::bad_function_call);
}

// A value without a name must be refused before it is stored: the real-time readers, the
// observers and the control state never see it.
TEST_F(TelescopeState, ValuesWithoutANameAreRefusedBeforeAnythingIsStored) {
  Calls calls;
  VornTelescopeStateManager::AttachControlModeObserver([&](auto o, auto n) { calls.emplace_back(o, n); });
  // Starting from a mode other than the default makes a refusal that fell back to TEL_DRIVEN
  // visible. The observer hears this change too, hence the clear() that follows.
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::HIGH_ORDER_CASCADE);
  calls.clear();
  const auto recorded = RuntimeMonitor::GetStateData()->GetTopicData();

  struct Case {
    const char* name;
    std::function<void()> set;
    const char* logged;
  };
  // The mode values lie one step outside each end of 1 to 6, and the camera value one step above 0
  // to 7, so an off-by-one in either bound shows.
  const Case cases[] = {
      {"mode 0", [] { VornTelescopeStateManager::SetCurrentControlMode(static_cast<VornControlMode>(0)); },
       "control mode 0 is not 1 to 6"},
      {"mode 7", [] { VornTelescopeStateManager::SetCurrentControlMode(static_cast<VornControlMode>(7)); },
       "control mode 7 is not 1 to 6"},
      {"camera 8", [] { VornTelescopeStateManager::SetActiveCameraFS(static_cast<Camera>(8)); }, "camera 8 is not 0 to 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    try {
      c.set();
      // Reached only when the setter returned without throwing. An exception of another type is
      // not caught here and fails the whole test.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unknown enum value.");
    }
    EXPECT_EQ(log.Count(kErrorLevel, c.logged), 1u) << log.Dump();
    // Mode and camera are both checked after each case, so a refused mode may not disturb the
    // camera nor a refused camera the mode.
    EXPECT_EQ(VornTelescopeStateManager::GetCurrentControlMode(), VornControlMode::HIGH_ORDER_CASCADE);
    EXPECT_EQ(VornTelescopeStateManager::GetActiveCameraFs(), Camera::IMG_GP1);
    EXPECT_TRUE(calls.empty());
    const auto now = RuntimeMonitor::GetStateData()->GetTopicData();
    EXPECT_EQ(now.control_mode, recorded.control_mode);
    EXPECT_EQ(now.timestamp, recorded.timestamp);
  }
}

// One thread attaches observers (as the AO tasks thread does at its first cycle) while another
// changes the mode and walks the list.
TEST_F(TelescopeState, ObserversAttachedWhileTheModeChangesAreAllCalledLater) {
  constexpr long kObservers = 100000;
  auto logger = vorn::common::GetLogger();
  const auto level = logger.getLogLevel();
  logger.setLogLevel(log4cplus::WARN_LOG_LEVEL);  // 2 INFO lines per change otherwise

  std::atomic<long> calls{0};
  std::atomic<long> attached{0};
  std::thread attacher([&] {
    for (long i = 0; i < kObservers; ++i) {
      VornTelescopeStateManager::AttachControlModeObserver([&calls](auto, auto) { calls.fetch_add(1); });
      // Stored after the attach has returned, so the count never runs ahead of the list.
      attached.store(i + 1);
    }
  });
  // Change the mode for as long as the list grows.
  int changes = 0;
  // Runs until the attacher is done, but for at least two changes. The modes alternate, starting
  // with one that differs from the TEL_DRIVEN of SetUp, because a repeated mode would return
  // without walking the list.
  while (attached.load() < kObservers || changes < 2) {
    VornTelescopeStateManager::SetCurrentControlMode(changes++ % 2 == 0 ? VornControlMode::HIGH_ORDER_CASCADE
                                                                        : VornControlMode::TEL_DRIVEN);
  }
  // The list must have stopped growing before the calls of one walk are counted against it.
  attacher.join();
  logger.setLogLevel(level);

  // Every observer attached, none lost or doubled by the concurrent growth of the list.
  calls.store(0);
  std::atomic<long> last{0};
  // Attached last, so its single call shows that the walk got to the end of the list. The others
  // add 1 each to the same counter, which must therefore come to 100000.
  VornTelescopeStateManager::AttachControlModeObserver([&last](auto, auto) { last.fetch_add(1); });
  VornTelescopeStateManager::NotifyControlModeObservers(VornControlMode::TEL_DRIVEN, VornControlMode::HIGH_ORDER_CASCADE);
  EXPECT_EQ(last.load(), 1);
  EXPECT_EQ(calls.load(), attached.load());
}

TEST_F(TelescopeState, ResetRestoresModeAndCenteringAndRemovesObserversButKeepsTheCamera) {
  Calls calls;
  VornTelescopeStateManager::AttachControlModeObserver([&](auto o, auto n) { calls.emplace_back(o, n); });
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::TEL_DRIVEN_WITH_HESP_TT);
  VornTelescopeStateManager::SetActiveCameraFS(Camera::IMG_PDS);
  VornTelescopeStateManager::SetGPCenteringEnabled(false);
  EXPECT_FALSE(VornTelescopeStateManager::GetGPCenteringEnabled());
  const auto recorded = RuntimeMonitor::GetStateData()->GetTopicData();
  // Drops the change made above, so that a call found later can only come from the reset or from
  // what follows it.
  calls.clear();

  LogCapture log;
  VornTelescopeStateManager::Reset();
  EXPECT_TRUE(log.Contains(kInfoLevel, "VornTelescopeStateManager::Reset(): state reset")) << log.Dump();
  EXPECT_EQ(VornTelescopeStateManager::GetCurrentControlMode(), VornControlMode::TEL_DRIVEN);
  EXPECT_TRUE(VornTelescopeStateManager::GetGPCenteringEnabled());
  EXPECT_EQ(VornTelescopeStateManager::GetActiveCameraFs(), Camera::IMG_PDS);
  EXPECT_TRUE(calls.empty()) << "a reset tells no observer";
  // The reset does not write to the control state: the record still shows TEL_DRIVEN_WITH_HESP_TT
  // although the getter already returns TEL_DRIVEN.
  EXPECT_EQ(RuntimeMonitor::GetStateData()->GetTopicData().control_mode, recorded.control_mode);

  // This must be a real change from the TEL_DRIVEN of the reset; setting TEL_DRIVEN again would be
  // silent even with the observer still attached.
  VornTelescopeStateManager::SetCurrentControlMode(VornControlMode::HIGH_ORDER_CASCADE);
  EXPECT_TRUE(calls.empty()) << "the observer was removed by the reset";
}

}  // namespace
}  // namespace vornTelescopeStateManager_test
