// Actions, action groups and activities of an application, by the names its state chart uses.
//
// ActionMgr owns the groups and activities added to it and is the registry the chart loader asks
// for every name (a chart naming an unknown one fails to load). RegisterAction binds a member of
// a group (void (G::*)(drelm::Context*)) to a name; AddAction adds any action (an ActionCallback:
// a name and a function of the engine context); DelAction removes one, so a program can replace
// the framework's defaults. A name registered twice is an error.
//
// ConfigurableActionMgr is the base of a program's action manager: the framework calls its
// CreateActions and CreateActivities once during Application::Init, then Initialize and
// Configure ({}) on every ConfigurableActionGroup and ConfigurableActivity that was added.
// CreateActionsForStdEvents registers the default life-cycle actions "ActionsStd.Init", "Enable",
// "Disable", "Stop" (each answers "OK") and "ActionsStd.Exit" (answers "OK", then ends the event
// loop); CreateActionsForAppEvents "ActionsApp.LoadConfig" (reloads the configuration; answers
// "OK", "OK; waiting for a restart (GetConfig shows the values in effect): <paths>" when the file
// changes values the reload does not take (Config::GetWaitingForRestart), or "Error loading
// configuration: " + reason, nothing taken), "ActionsApp.ExitNoReply" (ends the loop
// without answer) and "ActionsApp.TrsHealth" (logs the health).
//
// Threads: everything here runs in the main thread (set-up and the event loop).
#pragma once

#include "drelm/action.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sek {

class Application;
class DataContext;

class ActionCallback : public drelm::Action {
 public:
  ActionCallback(std::string name, std::function<void(drelm::Context*)> function)
      : drelm::Action(std::move(name)), m_function(std::move(function)) {}
  void execute(drelm::Context* context) override { m_function(context); }

 private:
  std::function<void(drelm::Context*)> m_function;
};

class ActionGroup {
 public:
  explicit ActionGroup(std::string name) : m_name(std::move(name)) {}
  virtual ~ActionGroup();
  ActionGroup(const ActionGroup&) = delete;
  ActionGroup& operator=(const ActionGroup&) = delete;
  const std::string& GetName() const noexcept { return m_name; }

 private:
  std::string m_name;
};

class ConfigurableActionGroup : public ActionGroup {
 public:
  using ActionGroup::ActionGroup;
  virtual void Initialize() {}
  virtual void Configure(const std::vector<std::string>& /*parameters*/) {}
};

class ActionMgr : public drelm::Registry {
 public:
  ActionMgr();
  ~ActionMgr() override;
  ActionMgr(const ActionMgr&) = delete;
  ActionMgr& operator=(const ActionMgr&) = delete;

  // Takes the group; returns it for the registrations that follow.
  template <class G>
  G& AddActionGroup(std::unique_ptr<G> group) {
    G& ref = *group;
    m_groups.push_back(std::move(group));
    return ref;
  }
  template <class G>
  void RegisterAction(const std::string& name, void (G::*member)(drelm::Context*), G& group) {
    AddAction(std::make_shared<ActionCallback>(name, [member, &group](drelm::Context* c) { (group.*member)(c); }));
  }
  // sek::Exception "Action '<name>' is already registered" for a name in use.
  void AddAction(std::shared_ptr<drelm::Action> action);
  // Removes the action; false (and a WARN) when no action has that name.
  bool DelAction(const std::string& name);
  // sek::Exception "Activity '<id>' is already registered" for an id in use.
  void AddActivity(std::shared_ptr<drelm::Activity> activity);

  std::shared_ptr<drelm::Action> findAction(const std::string& name) const override;
  std::shared_ptr<drelm::Activity> findActivity(const std::string& name) const override;
  std::vector<std::string> GetActionNames() const;
  std::vector<std::string> GetActivityNames() const;
  // Initialize, then Configure with no parameters, on every configurable group and activity.
  void InitializeAll();

 private:
  std::vector<std::unique_ptr<ActionGroup>> m_groups;
  std::map<std::string, std::shared_ptr<drelm::Action>> m_actions;
  std::map<std::string, std::shared_ptr<drelm::Activity>> m_activities;
};

class ConfigurableActionMgr : public ActionMgr {
 public:
  virtual void CreateActions(Application& app);
  virtual void CreateActivities(Application& app);
  void CreateActionsForStdEvents(Application& app, DataContext& dc);
  void CreateActionsForAppEvents(Application& app, DataContext& dc);
};

}  // namespace sek
