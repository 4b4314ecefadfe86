/*
 * Fills the application's action and activity registries. Framework actions are created first,
 * then a single ActionsVorn group takes over some of their names and adds its own, driven by two
 * constant tables. The activities are a telemetry sampler and a state publisher, and the
 * publisher's cycle hook feeds service checks back to the state machine as events. Actions and
 * activities alike are given the shared DataContext.
 */
#include "vornsup/actionMgr.hpp"

#include "vornsup/actionsVorn.hpp"
#include "vornsup/activity.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/vornEvents.hpp"

namespace vorn::app {

namespace {

// Pairs an action name with the ActionsVorn method that runs for it. The signature is fixed, so
// each handler reads its event from the context, and a new action needs only one more table row.
struct Registration {
  const char* name;
  void (ActionsVorn::*member)(drelm::Context*);
};

// The framework defaults the group replaces, removed in this order, then the group's actions.
constexpr const char* kReplacedDefaults[] = {"ActionsApp.TrsHealth", "ActionsStd.Init", "ActionsStd.Enable",
                                             "ActionsStd.Disable",   "ActionsStd.Stop", "ActionsStd.Exit",
                                             "ActionsApp.ExitNoReply"};
// The first seven names are exactly those in kReplacedDefaults, so a default that is removed gets
// its replacement here. The two lists must be kept in step: a name dropped only from this one
// would be deleted and never registered again. The prefix in the string need not match the class,
// as "ActionsApp.TrsHealth" runs ActionsVorn::TrsHealth.
constexpr Registration kActions[] = {
    {"ActionsApp.TrsHealth", &ActionsVorn::TrsHealth},
    {"ActionsStd.Init", &ActionsVorn::Init},
    {"ActionsStd.Enable", &ActionsVorn::Enable},
    {"ActionsStd.Disable", &ActionsVorn::Disable},
    {"ActionsStd.Stop", &ActionsVorn::Stop},
    {"ActionsStd.Exit", &ActionsVorn::Exit},
    {"ActionsApp.ExitNoReply", &ActionsVorn::ExitNoReply},
    {"ActionsVorn.StopServiceOnError", &ActionsVorn::StopServiceOnError},
    {"ActionsVorn.CheckService", &ActionsVorn::CheckService},
    {"ActionsVorn.Ping", &ActionsVorn::Ping},
    {"ActionsVorn.GetConfig", &ActionsVorn::GetConfig},
    {"ActionsVorn.AddLog", &ActionsVorn::AddLog},
    {"ActionsVorn.DisableTRSMonitoring", &ActionsVorn::DisableTRSMonitoring},
    {"ActionsVorn.EnableTRSMonitoring", &ActionsVorn::EnableTRSMonitoring},
    {"ActionsVorn.EnableTelIF", &ActionsVorn::EnableTelIF},
    {"ActionsVorn.DisableTelIF", &ActionsVorn::DisableTelIF},
    {"ActionsVorn.GetCommInterfaces", &ActionsVorn::GetCommInterfaces},
    {"ActionsVorn.SetCOpt", &ActionsVorn::SetCOpt},
    {"ActionsVorn.SetCRef", &ActionsVorn::SetCRef},
    {"ActionsVorn.GetCOpt", &ActionsVorn::GetCOpt},
    {"ActionsVorn.GetCRef", &ActionsVorn::GetCRef},
    {"ActionsVorn.EnableM1Offload", &ActionsVorn::EnableM1Offload},
    {"ActionsVorn.DisableM1Offload", &ActionsVorn::DisableM1Offload},
    {"ActionsVorn.GetSwitchBlock", &ActionsVorn::GetSwitchBlock},
    {"ActionsVorn.SetSwitchBlock", &ActionsVorn::SetSwitchBlock},
    {"ActionsVorn.Handover", &ActionsVorn::Handover},
    {"ActionsVorn.StartGuiding", &ActionsVorn::StartGuiding},
    {"ActionsVorn.StopGuiding", &ActionsVorn::StopGuiding},
    {"ActionsVorn.EnableGPCentering", &ActionsVorn::EnableGPCentering},
    {"ActionsVorn.DisableGPCentering", &ActionsVorn::DisableGPCentering},
    {"ActionsVorn.SetTelTipTiltSource", &ActionsVorn::SetTelTipTiltSource},
    {"ActionsVorn.EnableCoProcessingTask", &ActionsVorn::EnableCoProcessingTask},
    {"ActionsVorn.DisableCoProcessingTask", &ActionsVorn::DisableCoProcessingTask},
    {"ActionsVorn.ResetCoProcessingTask", &ActionsVorn::ResetCoProcessingTask},
    {"ActionsVorn.ApplyParamsToCoProcessingTask", &ActionsVorn::ApplyParamsToCoProcessingTask},
    {"ActionsVorn.InjectDisturbance", &ActionsVorn::InjectDisturbance},
    {"ActionsVorn.StopDisturbanceInjection", &ActionsVorn::StopDisturbanceInjection},
    {"ActionsVorn.RecordTelemetry", &ActionsVorn::RecordTelemetry},
    {"ActionsVorn.StopTelemetryRecording", &ActionsVorn::StopTelemetryRecording},
};

}  // namespace

ActionMgr::ActionMgr(DataContext& dc) : m_dc(dc) { VORNSUP_TRACE_ENTRY(); }

ActionMgr::~ActionMgr() { VORNSUP_TRACE_ENTRY(); }

// The order counts: the standard and application actions have to exist before
// CreateVornCmdsActions deletes and replaces some of them.
void ActionMgr::CreateActions(sek::Application& app) {
  VORNSUP_TRACE_ENTRY();
  CreateActionsForStdEvents(app, m_dc);
  CreateActionsForAppEvents(app, m_dc);
  CreateVornCmdsActions(app, m_dc);
}

// The publisher is kept in a local of its concrete type so that its hook can be set before it is
// handed over. The hook captures app by reference, so app must outlive every cycle that calls it;
// main declares app ahead of the ActionMgr.
void ActionMgr::CreateActivities(sek::Application& app) {
  VORNSUP_TRACE_ENTRY();
  AddActivity(std::make_shared<ActivityTelemSampler>(kTelemSampler, m_dc));
  auto publisher = std::make_shared<ActivityStateVariablePublisher>(kStatePublisher, m_dc);
  // The child process belongs to the event loop's thread: the publisher only posts the check, an
  // event, so that it is looked at in the state the chart is in when the loop takes it (a check
  // that waited behind a Disable and an Enable looks at the service that Enable launched).
  publisher->SetCycleHook([&app] { app.GetSMAdapter().PostEvent(std::make_shared<VornEvents::CheckService>()); });
  AddActivity(publisher);
}

void ActionMgr::CreateVornCmdsActions(sek::Application& app, DataContext& dc) {
  VORNSUP_TRACE_ENTRY();
  // Ownership of the group moves into the manager; the returned reference is the one instance that
  // all the member pointers below are bound to, so the handlers share its state.
  auto& group = AddActionGroup(std::make_unique<ActionsVorn>(app, dc));
  // Deleting comes before registering, since the same names are used again in the next loop; the
  // other way round, the new handlers would be the ones removed.
  for (const char* name : kReplacedDefaults) DelAction(name);
  for (const auto& action : kActions) RegisterAction(action.name, action.member, group);
}

}  // namespace vorn::app
