// An application of the framework: its configuration start-up, its state machine, its event loop
// and its request/reply server.
//
// Init (argument count, argument vector, action manager), in this order:
//   1. the command line (Config::ParseOptions); --help and --version make Init return false;
//   2. the configuration file "cfg/filename" (found as given or under CFGPATH), the command-line
//      options over it, logging ("cfg/log_properties", "cfg/log_level"), validation; then the
//      watch over the TAI clock (sek/timeBaseWatch.hpp) on the logger named after the application:
//      the time source and the leap-second table in use logged (INFO, and WARN for their faults),
//      and from then on the steps of the clock and a changed table file;
//   3. the data context's UpdateDb, then its Initialize;
//   4. the action manager's CreateActions and CreateActivities, then Initialize and Configure of
//      every configurable action group and activity;
//   5. the state chart "cfg/sm_scxml" (with "cfg/sm_scxml_append" laid beside it when set), every
//      action and activity it names checked against the action manager;
//   6. the request/reply server at "cfg/req_endpoint" (none, with a warning, when empty);
//   7. with "cfg/trs_health_enabled", the time-reference monitor: once a second it reads whether
//      the kernel's clock is synchronised (adjtimex), and on a change sets the data context's
//      health and posts EventT<TrsHealthGoodEventTrait> or EventT<TrsHealthBadEventTrait>.
// Every failure is an exception naming the key or file (main logs it and returns 1).
//
// Run enters the chart's initial states and runs the event loop in the calling thread until
// StopEventLoop (or a top-level final state); then it stops every activity that still runs. While
// the loop runs it writes, once a second, the summary lines of the bounded log lines
// (skolt/boundedLine.hpp) that are due, and when it ends every count that still waits.
//
// Threads: Init and Run in the main thread; StopEventLoop from any thread.
#pragma once

#include "sek/actionMgr.hpp"
#include "sek/dataContext.hpp"
#include "sek/smAdapter.hpp"
#include "sek/timeBaseWatch.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <string>

namespace sek {

namespace pyk {
class Replier;
}

// One reading of the time reference: its state and why.
struct TrsReading {
  TrsHealthState state;
  std::string reason;
};
// Reads the kernel clock's synchronisation state (adjtimex).
TrsReading ReadKernelClockHealth();

class Application {
 public:
  Application(std::string name, DataContext& dataContext);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  bool Init(int argc, char* argv[], ConfigurableActionMgr& actionMgr);
  void Run();
  void StopEventLoop();

  SMAdapter& GetSMAdapter() noexcept { return m_adapter; }
  boost::asio::io_context& GetIoContext() noexcept { return m_io; }
  // The request/reply server's replier; null when no endpoint is configured.
  pyk::Replier* GetReplier() noexcept { return m_replier.get(); }
  DataContext& GetDataContext() noexcept { return m_dataContext; }
  const std::string& GetName() const noexcept { return m_name; }
  ConfigurableActionMgr* GetActionMgr() noexcept { return m_actionMgr; }

  // The time-reference reading (ReadKernelClockHealth unless replaced, as tests do) and its period.
  void SetTrsProbe(std::function<TrsReading()> probe, std::chrono::milliseconds period);

 private:
  void LoadChart();
  void StartTrsMonitor();
  void CheckTrs();
  void FlushBoundedLines();

  static constexpr std::chrono::seconds kLineFlushPeriod{1};
  std::string m_name;
  DataContext& m_dataContext;
  boost::asio::io_context m_io;
  SMAdapter m_adapter;
  ConfigurableActionMgr* m_actionMgr = nullptr;
  std::unique_ptr<pyk::Replier> m_replier;
  std::function<TrsReading()> m_trsProbe;
  std::chrono::milliseconds m_trsPeriod{1000};
  std::unique_ptr<boost::asio::steady_timer> m_trsTimer;
  std::unique_ptr<boost::asio::steady_timer> m_lineFlushTimer;  // made by Run
  std::unique_ptr<TimeBaseWatch> m_timeBaseWatch;              // made by Init
};

}  // namespace sek
