// The supervisor's action group "ActionsVorn": its member functions are the actions that the state
// chart runs by name (registered by ActionMgr).
//
// Construction installs the signal handler (signal 15 posts "VornEvents.SigUsr1"; what follows is
// the chart's) and obtains the command telemetry source "vornif" (the existing one, else a new
// one), on which it declares the series "Command Received". Initialize reads
// "cfg/trs_health_enabled" and calls EnableTrsHealth or DisableTrsHealth.
//
// Every action acts only when the state machine's last event is exactly of its own event class;
// otherwise it returns without recording, logging or answering anything. It then records the
// command in "Command Received" (the recorded ones), runs its inner operation and answers the
// event's request with that text, once. The actions of this group:
//
//   Ping                  reply "Ping!"
//   GetConfig (keys)      the configuration, or "<key> : <value>\n" per blank-separated key
//                         (the keys it logs are escaped like AddLog's text)
//   AddLog (text)         logs "AddLog: " + the text, control characters escaped; reply "OK"
//   EnableTRSMonitoring   records "EnableTRSMonitoring"; reply "OK"
//   DisableTRSMonitoring  records "DisableTRSMonitoring"; reply "OK"
//   TrsHealth             on the framework's time-reference events: a bad health (not 1 or 2)
//                         that differs from the one last reported posts the application's Error
//                         event; answers nothing
//   EnableTelIF (system, flow)   adds the direction to the telescope interface (TEL_ALL: every
//                         interface), records "EnableTelIF: <system> <flow>", has the service's
//                         interfaces follow, writes the interface to the database; "OK" or the
//                         failure; "Invalid parameters" for system 14 or flow 3 (nothing changes)
//   DisableTelIF (system, flow)  the same with the direction removed; the database follows only
//                         on "OK"
//   GetCommInterfaces     the interfaces' directions, "M4:IN/OUT; M5:IN; ..." (PrintCommInterfaces)
//   Enable                records "Enable"; marks the stream statistics disabled and writes them
//                         (CommInterfaceTelemPeskReset), attaches the telemetry (ConnectToVorn);
//                         "OK", or "Error connecting to vorn processes <reason>" with the
//                         application's Error event
//   Disable               records "Disable"; CommInterfaceTelemPeskReset, then DisconnectFromVorn;
//                         "OK", or "Error disconnecting from vorn processes <reason>"
//
// Threads: every action and operation runs in the event loop's thread, one at a time.
#pragma once

#include "vornsup/dataContext.hpp"

#include "sek/actionMgr.hpp"
#include "sek/application.hpp"
#include "sek/signal.hpp"
#include "telem/telemManager.hpp"

#include "drelm/context.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn::app {

class ActionsVorn : public sek::ConfigurableActionGroup {
 public:
  // Errors of the telemetry manager other than a missing source pass to the caller.
  ActionsVorn(sek::Application& app, DataContext& dc);
  ~ActionsVorn() override;

  void Initialize() override;
  void Configure(const std::vector<std::string>& parameters) override;

  void Ping(drelm::Context* context);
  void GetConfig(drelm::Context* context);
  void AddLog(drelm::Context* context);
  void EnableTRSMonitoring(drelm::Context* context);
  void DisableTRSMonitoring(drelm::Context* context);
  void TrsHealth(drelm::Context* context);
  void EnableTelIF(drelm::Context* context);
  void DisableTelIF(drelm::Context* context);
  void GetCommInterfaces(drelm::Context* context);
  void Enable(drelm::Context* context);
  void Disable(drelm::Context* context);

  // The reply of GetConfig for the request's text: the whole configuration for an empty text,
  // else one line per key (keys separated by single blanks; two blanks give an empty key), or
  // "Error while retrieving config: <reason>" when a key cannot be read.
  std::string GetConfigImpl(const std::string& keys);
  std::string AddLogImpl(const std::string& text);
  void TrsHealthImpl();
  std::string EnableTelIFImpl(const vorntypes::TelescopeSystem& system, const vorntypes::DataFlow& flow);
  std::string DisableTelIFImpl(const vorntypes::TelescopeSystem& system, const vorntypes::DataFlow& flow);
  // Has the service's telescope interfaces follow the data context's: "OK" in local simulation
  // and while the "telif" command path is simulated (no client).
  std::string EnableDisableTelIfInternal();
  std::string GetCommInterfacesImpl();
  std::string EnableImpl();
  std::string DisableImpl();
  // The time-reference monitoring hooks: they write their entry record and change nothing else.
  void EnableTrsHealth();
  void DisableTrsHealth();

 private:
  void RecordCommand(const std::string& name);

  sek::Application& m_app;
  sek::Signal m_signal;
  std::int32_t m_lastReportedTrsHealth = 2;  // the health TrsHealth last posted an Error event for
  DataContext& m_dc;
  std::shared_ptr<pyk::telem::TelemSource> m_telemSource;      // "vornif"
  std::shared_ptr<pyk::telem::TelemSeries> m_commandsReceived;  // "Command Received"
};

}  // namespace vorn::app
