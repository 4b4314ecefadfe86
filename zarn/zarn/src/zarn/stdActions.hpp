// The life-cycle actions of the service, in place of the framework's defaults "ActionsStd.Init",
// "Stop", "Enable", "Disable", "Exit" and "ActionsApp.ExitNoReply": they start the library's stream
// threads on Enable and stop them on Init, Disable, Stop, Exit and ExitNoReply.
//
// Two flags: initialised (set by Init, cleared by Exit and ExitNoReply) and running (set by Enable,
// cleared by the others). Enable starts the simulated-centroid subscription and then the threads
// only when initialised and not running; the stopping actions stop the threads only when both are
// set. Each action but ExitNoReply answers its request: "OK", or "ERROR - see logs" when starting
// ("Unable to start zarn network threads! msg:<reason>" at ERROR; running is set all the same, so
// the next stopping action stops what did start) or stopping ("Unable to stop zarn network
// threads!") failed. Exit then ends the event loop; ExitNoReply ends it without an answer. An
// action handed an event that carries no request of its class logs "<Action> event has no
// associated request!" at ERROR and does nothing.
//
// Threads: the event loop's thread only.
#pragma once

#include "zarn/dataContext.hpp"

#include "drelm/context.hpp"
#include "sek/actionMgr.hpp"
#include "sek/application.hpp"

#include <string>
#include <vector>

namespace zarn {

class StdActions : public sek::ConfigurableActionGroup {
 public:
  StdActions(sek::Application& app, DataContext& dataContext);
  ~StdActions() override;

  void Initialize() override;
  void Configure(const std::vector<std::string>& parameters) override;

  void Init(drelm::Context* context);
  void Enable(drelm::Context* context);
  void Disable(drelm::Context* context);
  void Stop(drelm::Context* context);
  void Exit(drelm::Context* context);
  void ExitNoReply(drelm::Context* context);

  bool IsInitialised() const noexcept { return m_initialised; }
  bool IsRunning() const noexcept { return m_running; }

 private:
  // Stops the threads when both flags are set; false (and the ERROR) when stopping failed.
  bool StopThreads();
  // Disable and Stop: the threads stopped, running cleared, the request answered.
  template <class Event>
  void StopAndReply(drelm::Context* context, const char* action);

  sek::Application& m_app;
  DataContext& m_dataContext;
  bool m_initialised = false;
  bool m_running = false;
};

}  // namespace zarn
