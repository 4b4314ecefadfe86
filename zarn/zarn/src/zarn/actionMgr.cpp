/*
 * Fills the framework's action manager from constant tables that pair an action name with a member
 * function. CreateActions lets the framework add its defaults first, then adds the two action
 * groups and binds each table row to its group. The defaults that the second group replaces are
 * deleted before the new callbacks are added under the same names. Both groups, the callbacks and
 * the publisher work on the one DataContext passed to the constructor, which is held by reference
 * and must outlive the manager.
 */
#include "zarn/actionMgr.hpp"

#include "zarn/activityPublish.hpp"
#include "zarn/stdActions.hpp"
#include "zarn/zarnActions.hpp"

#include "skolt/logger.hpp"

#include <memory>

namespace zarn {

namespace {

struct Registration {
  const char* name;
  void (ZarnActions::*member)(drelm::Context*);
};

constexpr Registration kZarnActions[] = {
    {"ZarnActions.GetConfig", &ZarnActions::GetConfig},
    {"ZarnActions.SetCRef", &ZarnActions::SetCRef},
    {"ZarnActions.SetCOpt", &ZarnActions::SetCOpt},
    {"ZarnActions.SetMode", &ZarnActions::SetMode},
    {"ZarnActions.GetCRef", &ZarnActions::GetCRef},
    {"ZarnActions.GetCOpt", &ZarnActions::GetCOpt},
    {"ZarnActions.GetControlMode", &ZarnActions::GetControlMode},
    {"ZarnActions.GetActiveCameraFs", &ZarnActions::GetActiveCameraFs},
    {"ZarnActions.EnableGPCentering", &ZarnActions::EnableGPCentering},
    {"ZarnActions.DisableGPCentering", &ZarnActions::DisableGPCentering},
    {"ZarnActions.Handover", &ZarnActions::Handover},
    {"ZarnActions.StartGuiding", &ZarnActions::StartGuiding},
};

// The framework's defaults the life-cycle group replaces, removed in this order.
constexpr const char* kReplacedDefaults[] = {"ActionsStd.Init",    "ActionsStd.Stop", "ActionsStd.Enable",
                                             "ActionsStd.Disable", "ActionsStd.Exit", "ActionsApp.ExitNoReply"};

struct StdRegistration {
  const char* name;
  void (StdActions::*member)(drelm::Context*);
};

constexpr StdRegistration kStdActions[] = {
    {"ActionsStd.Init", &StdActions::Init},       {"ActionsStd.Stop", &StdActions::Stop},
    {"ActionsStd.Enable", &StdActions::Enable},   {"ActionsStd.Disable", &StdActions::Disable},
    {"ActionsStd.Exit", &StdActions::Exit},       {"ActionsApp.ExitNoReply", &StdActions::ExitNoReply},
};

}  // namespace

ActionMgr::ActionMgr(DataContext& dataContext) : m_dataContext(dataContext) { VORN_TRACE_ENTRY(); }

ActionMgr::~ActionMgr() { VORN_TRACE_ENTRY(); }

// The order matters: the framework's defaults must be registered before the removal loop below can
// take six of them out again.
void ActionMgr::CreateActions(sek::Application& app) {
  VORN_TRACE_ENTRY();
  CreateActionsForStdEvents(app, m_dataContext);
  CreateActionsForAppEvents(app, m_dataContext);

  auto zarnActions = std::make_unique<ZarnActions>("ActionsGetMode", app, m_dataContext);
  zarnActions->Initialize();
  auto& zarnGroup = AddActionGroup(std::move(zarnActions));
  for (const auto& action : kZarnActions) RegisterAction(action.name, action.member, zarnGroup);

  // AddActionGroup takes over the group and returns a reference to it, which the callbacks below
  // go on using after this function returns.
  auto& stdGroup = AddActionGroup(std::make_unique<StdActions>(app, m_dataContext));
  for (const char* name : kReplacedDefaults) DelAction(name);
  for (const auto& action : kStdActions) {
    // The member pointer is copied into the callback, while the group is captured by reference, so
    // the group has to live as long as the action.
    AddAction(std::make_shared<sek::ActionCallback>(
        action.name, [member = action.member, &stdGroup](drelm::Context* context) { (stdGroup.*member)(context); }));
  }
}

// The publisher opens its topics in its constructor, so a topic that cannot be opened throws out
// of this function.
void ActionMgr::CreateActivities(sek::Application& app) {
  VORN_TRACE_ENTRY();
  AddActivity(std::make_shared<ActivityPublish>("ActivityPublish", app.GetSMAdapter(), m_dataContext));
}

}  // namespace zarn
