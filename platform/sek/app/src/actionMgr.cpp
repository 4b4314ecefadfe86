/*
 * Keeps the state machine's actions and activities in two maps keyed by name or id, and supplies
 * the default actions for the life-cycle and application events. CreateActions makes two action
 * groups, each holding references to the application objects it works on, and registers their
 * methods under dotted names such as "ActionsStd.Init". InitializeAll reaches only the groups and
 * activities present when it is called, so it belongs after their creation. When an action runs,
 * it fetches the typed event from the context and answers the request inside it; the two exit
 * actions also stop the event loop.
 */
#include "sek/actionMgr.hpp"

#include "sek/application.hpp"
#include "sek/events.hpp"
#include "sek/exception.hpp"
#include "sek/logger.hpp"
#include "sek/threadActivity.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logText.hpp"
#include "skolt/logger.hpp"

#include <cstddef>
#include <string>

namespace sek {

ActionGroup::~ActionGroup() = default;
ActionMgr::ActionMgr() = default;
ActionMgr::~ActionMgr() = default;

// The name is copied out first because the pointer is moved into the map, and the error text still
// needs it. A duplicate name throws and the action registered earlier stays.
void ActionMgr::AddAction(std::shared_ptr<drelm::Action> action) {
  const std::string name = action->getName();
  if (!m_actions.emplace(name, std::move(action)).second) {
    throw Exception("Action '" + name + "' is already registered");
  }
}

// Drops only the map's share of the action: a pointer obtained earlier from findAction stays
// valid.
bool ActionMgr::DelAction(const std::string& name) {
  if (m_actions.erase(name) == 0) {
    VORN_LOG_AT(GetLogger(), log4cplus::WARN_LOG_LEVEL, "No action '{}' to remove", name);
    return false;
  }
  return true;
}

void ActionMgr::AddActivity(std::shared_ptr<drelm::Activity> activity) {
  const std::string id = activity->getId();
  if (!m_activities.emplace(id, std::move(activity)).second) {
    throw Exception("Activity '" + id + "' is already registered");
  }
}

// An unknown name gives a null pointer, without a log line or an exception.
std::shared_ptr<drelm::Action> ActionMgr::findAction(const std::string& name) const {
  auto it = m_actions.find(name);
  return it == m_actions.end() ? nullptr : it->second;
}

std::shared_ptr<drelm::Activity> ActionMgr::findActivity(const std::string& name) const {
  auto it = m_activities.find(name);
  return it == m_activities.end() ? nullptr : it->second;
}

std::vector<std::string> ActionMgr::GetActionNames() const {
  std::vector<std::string> names;
  for (const auto& [n, a] : m_actions) names.push_back(n);
  return names;
}

std::vector<std::string> ActionMgr::GetActivityNames() const {
  std::vector<std::string> names;
  for (const auto& [n, a] : m_activities) names.push_back(n);
  return names;
}

// Groups come before activities, and each gets Initialize before Configure, which receives an
// empty parameter list. Nothing is caught here, so an exception leaves the remaining ones
// uninitialized.
void ActionMgr::InitializeAll() {
  for (auto& group : m_groups) {
    // Groups and activities of a class that is not configurable are skipped by the cast.
    if (auto* g = dynamic_cast<ConfigurableActionGroup*>(group.get())) {
      g->Initialize();
      g->Configure({});
    }
  }
  for (auto& [id, activity] : m_activities) {
    if (auto* a = dynamic_cast<ConfigurableActivity*>(activity.get())) {
      a->Initialize();
      a->Configure({});
    }
  }
}

namespace {

// The framework's default life-cycle actions: each answers its request with "OK".
class DefaultStdActions : public ConfigurableActionGroup {
 public:
  explicit DefaultStdActions(Application& app) : ConfigurableActionGroup("ActionsStd"), m_app(app) {}

  // E selects the event class expected in the context. Without such an event the action logs the
  // name and returns, so no reply is set.
  template <class E>
  void Reply(drelm::Context* c, const char* name) {
    const auto* event = GetEvent<E>(c);
    if (event == nullptr) {
      VORN_LOG_AT(GetLogger(), log4cplus::ERROR_LOG_LEVEL, "{} event has no associated request!", name);
      return;
    }
    event->GetRequest().SetReplyValue("OK");
  }
  void Init(drelm::Context* c) { Reply<EventsStd::Init>(c, "Init"); }
  void Enable(drelm::Context* c) { Reply<EventsStd::Enable>(c, "Enable"); }
  void Disable(drelm::Context* c) { Reply<EventsStd::Disable>(c, "Disable"); }
  void Stop(drelm::Context* c) { Reply<EventsStd::Stop>(c, "Stop"); }
  void Exit(drelm::Context* c) {
    // Reply returns nothing, so the event is checked here as well; otherwise an Exit action run
    // without its event would still stop the loop.
    if (GetEvent<EventsStd::Exit>(c) == nullptr) {
      VORN_LOG_AT(GetLogger(), log4cplus::ERROR_LOG_LEVEL, "Exit event has no associated request!");
      return;
    }
    // The reply is set before the loop is told to stop; if the request was already answered, this
    // throws and the stop is not reached.
    Reply<EventsStd::Exit>(c, "Exit");
    m_app.StopEventLoop();
  }

 private:
  Application& m_app;
};

// The most values waiting for a restart that LoadConfig's reply names; the rest are counted.
constexpr std::size_t kWaitingNamed = 20;

class DefaultAppActions : public ConfigurableActionGroup {
 public:
  DefaultAppActions(Application& app, DataContext& dc) : ConfigurableActionGroup("ActionsApp"), m_app(app), m_dc(dc) {}

  // A failure is answered as an ordinary text reply, not as an exception, so a client has to read
  // the text to tell the outcomes apart.
  void LoadConfig(drelm::Context* c) {
    const auto* event = GetEvent<EventsApp::LoadConfig>(c);
    if (event == nullptr) {
      VORN_LOG_AT(GetLogger(), log4cplus::ERROR_LOG_LEVEL, "LoadConfig event has no associated request!");
      return;
    }
    std::string reply = "OK";
    try {
      m_dc.ReloadConfig();
      const auto waiting = m_dc.GetConfig().GetWaitingForRestart();
      if (!waiting.empty()) {
        reply += "; waiting for a restart (GetConfig shows the values in effect): ";
        // With 23 waiting values the reply names the first 20 and ends in " and 3 more"; with
        // exactly 20 it names them all and adds no count.
        for (std::size_t i = 0; i < waiting.size() && i < kWaitingNamed; ++i) reply += (i == 0 ? "" : ", ") + waiting[i];
        if (waiting.size() > kWaitingNamed) reply += " and " + std::to_string(waiting.size() - kWaitingNamed) + " more";
      }
    } catch (const std::exception& e) {
      // Replaces the whole text, so nothing of a partly built "OK" reply remains.
      reply = std::string("Error loading configuration: ") + e.what();
      VORN_LOG_BOUNDED_AT(GetLogger(), log4cplus::ERROR_LOG_LEVEL, "{}", vorn::common::EscapeLogText(reply));
    }
    event->GetRequest().SetReplyValue(reply);
  }
  void ExitNoReply(drelm::Context*) { m_app.StopEventLoop(); }
  // One action serves both the good and the bad event, so it tries each type; any other event logs
  // "(no reason)". The health number comes from the data context, not from the event.
  void TrsHealth(drelm::Context* c) {
    const auto* good = GetEvent<EventT<TrsHealthGoodEventTrait>>(c);
    const auto* bad = GetEvent<EventT<TrsHealthBadEventTrait>>(c);
    const std::string reason = good ? good->GetReason() : bad ? bad->GetReason() : std::string("(no reason)");
    VORN_LOG_AT(GetLogger(), log4cplus::INFO_LOG_LEVEL, "Time-reference health {}: {}", static_cast<int>(m_dc.GetTrsHealth()),
                reason);
  }

 private:
  Application& m_app;
  DataContext& m_dc;
};

}  // namespace

void ConfigurableActionMgr::CreateActions(Application& app) {
  CreateActionsForStdEvents(app, app.GetDataContext());
  CreateActionsForAppEvents(app, app.GetDataContext());
}

// Registers no activities by default.
void ConfigurableActionMgr::CreateActivities(Application&) {}

void ConfigurableActionMgr::CreateActionsForStdEvents(Application& app, DataContext&) {
  auto& g = AddActionGroup(std::make_unique<DefaultStdActions>(app));
  RegisterAction("ActionsStd.Init", &DefaultStdActions::Init, g);
  RegisterAction("ActionsStd.Enable", &DefaultStdActions::Enable, g);
  RegisterAction("ActionsStd.Disable", &DefaultStdActions::Disable, g);
  RegisterAction("ActionsStd.Stop", &DefaultStdActions::Stop, g);
  RegisterAction("ActionsStd.Exit", &DefaultStdActions::Exit, g);
}

void ConfigurableActionMgr::CreateActionsForAppEvents(Application& app, DataContext& dc) {
  auto& g = AddActionGroup(std::make_unique<DefaultAppActions>(app, dc));
  RegisterAction("ActionsApp.LoadConfig", &DefaultAppActions::LoadConfig, g);
  RegisterAction("ActionsApp.ExitNoReply", &DefaultAppActions::ExitNoReply, g);
  RegisterAction("ActionsApp.TrsHealth", &DefaultAppActions::TrsHealth, g);
}

}  // namespace sek
