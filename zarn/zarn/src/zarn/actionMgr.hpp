// The service's action manager: the actions its state chart names and its one activity.
//
// CreateActions: the framework's default actions of its standard and application events; the
// group ZarnActions ("ActionsGetMode", initialised at once so that its points exist) with its
// twelve actions "ZarnActions.GetConfig" ... "ZarnActions.StartGuiding"; the group StdActions,
// whose actions replace the framework's "ActionsStd.Init", "Stop", "Enable", "Disable", "Exit" and
// "ActionsApp.ExitNoReply". CreateActivities: the publisher "ActivityPublish".
//
// Threads: the main thread (during the framework's initialisation).
#pragma once

#include "zarn/dataContext.hpp"

#include "sek/actionMgr.hpp"
#include "sek/application.hpp"

namespace zarn {

class ActionMgr : public sek::ConfigurableActionMgr {
 public:
  explicit ActionMgr(DataContext& dataContext);
  ~ActionMgr() override;

  void CreateActions(sek::Application& app) override;
  void CreateActivities(sek::Application& app) override;

 private:
  DataContext& m_dataContext;
};

}  // namespace zarn
