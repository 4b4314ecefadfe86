// The supervisor's action manager: the framework asks it, during its initialisation, for the
// actions and activities that the state chart names.
//
// CreateActions registers the framework's standard and application actions, then
// CreateVornCmdsActions: the action group ActionsVorn is made and added, the framework defaults
// that the group replaces are removed, and the group's members are registered:
//
//   "ActionsApp.TrsHealth"            ActionsVorn::TrsHealth (replaces the framework's)
//   "ActionsStd.Init", "Enable", "Disable", "Stop", "Exit", "ActionsApp.ExitNoReply"
//                                     ActionsVorn::Init, Enable, Disable, Stop, Exit, ExitNoReply
//                                     (replace the framework's)
//   "ActionsVorn.StopServiceOnError", "ActionsVorn.CheckService"
//                                     ActionsVorn::StopServiceOnError, CheckService (the chart's
//                                     Operational takes them on "EventsApp.Error" and
//                                     "VornEvents.CheckService")
//   "ActionsVorn.<command>"           ActionsVorn::<command> for Ping, GetConfig, AddLog,
//                                     DisableTRSMonitoring, EnableTRSMonitoring, EnableTelIF,
//                                     DisableTelIF, GetCommInterfaces, SetCOpt, SetCRef, GetCOpt,
//                                     GetCRef, the M1 offload, the switch block, Handover, guiding,
//                                     GP centering, the telescope tip-tilt source, the co-processing
//                                     task, disturbance injection and telemetry recording
//                                     (kActions in actionMgr.cpp is the whole list)
//
// CreateActivities adds the telemetry sampler "TelemSampler" and the state-variable publisher
// "StatePublisher" (activity.hpp), which the chart runs by these names; each cycle of the publisher
// posts the event "VornEvents.CheckService", on which the chart (in Operational) runs
// "ActionsVorn.CheckService", the watch of the launched service.
//
// Threads: the main thread, during Application::Init.
#pragma once

#include "vornsup/actionsVorn.hpp"
#include "vornsup/dataContext.hpp"

#include "sek/actionMgr.hpp"
#include "sek/application.hpp"

namespace vorn::app {

class ActionMgr : public sek::ConfigurableActionMgr {
 public:
  static constexpr const char* kTelemSampler = "TelemSampler";
  static constexpr const char* kStatePublisher = "StatePublisher";

  explicit ActionMgr(DataContext& dc);
  ~ActionMgr() override;

  void CreateActions(sek::Application& app) override;
  void CreateActivities(sek::Application& app) override;
  void CreateVornCmdsActions(sek::Application& app, DataContext& dc);

 private:
  DataContext& m_dc;
};

}  // namespace vorn::app
