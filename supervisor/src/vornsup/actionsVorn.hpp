// The supervisor's action group "ActionsVorn": its member functions are the actions that the state
// chart runs by name (registered by ActionMgr).
//
// Construction installs the signal handler (signal 15, and signal 2 of a Ctrl-C at a terminal,
// post "VornEvents.SigUsr1"; what follows is the chart's) and obtains the command telemetry source "vornif" (the existing one, else a new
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
//                         (the keys it logs are escaped like AddLog's text; the online
//                         database's password masked in the reply and the log); a reply that
//                         would pass the request/reply server's bound is answered with the error
//                         sek::ReplyTooLarge instead (sek/replyBound.hpp), logged at WARN
//   AddLog (text)         logs "AddLog: " + the text, control characters escaped; reply "OK"
//   EnableTRSMonitoring   records "EnableTRSMonitoring"; reply "OK"
//   DisableTRSMonitoring  records "DisableTRSMonitoring"; reply "OK"
//   TrsHealth             on the framework's time-reference events: a bad health (not 1 or 2)
//                         that differs from the one last reported posts the application's Error
//                         event; answers nothing
//   EnableTelIF (system, flow)   adds the direction to the telescope interface (TEL_ALL: every
//                         interface), records "EnableTelIF: <system> <flow>", sends the thirteen
//                         directions to the "telif" server and waits up to 5 s for its status,
//                         writes the interface (TEL_ALL: all thirteen) to the database, whatever
//                         the status; "OK" (also in local simulation and without a "telif"
//                         client), "Error in Enable/Disable TEL I/F" for a status other than 0, or
//                         the client's error; "Invalid parameters" for a system outside 0 to 13
//                         or a flow outside 0 to 2 (nothing is recorded, changed or sent)
//   DisableTelIF (system, flow)  the same with the direction removed; the database follows only
//                         on "OK"
//   GetCommInterfaces     the interfaces' directions, "M4:IN/OUT; M5:IN; ..." (PrintCommInterfaces)
//   EnableM1Offload, DisableM1Offload   record their name; "OK" in local simulation, else
//                         "Not implemented" (nothing is sent)
//   GetSwitchBlock (name), SetSwitchBlock (name, values)   actionsSwitchBlocks.cpp, below
//   Handover, StartGuiding, StopGuiding, EnableGPCentering, DisableGPCentering,
//   SetTelTipTiltSource   actionsGuiding.cpp, below
//   Enable/Disable/ResetCoProcessingTask, ApplyParamsToCoProcessingTask, InjectDisturbance,
//   StopDisturbanceInjection, RecordTelemetry, StopTelemetryRecording   "Error - not implemented"
//                         ("Task not found: <task>" for Reset/ApplyParams of an unknown task)
//   SetCOpt, SetCRef      record "SetCOpt"/"SetCRef", pass the arguments to the service client;
//                         its reply ("OK", the service's text, "Error: ZARN disconnected" before
//                         the first Enable and after a stop, "Error: <reason>" for a failed call)
//   GetCOpt, GetCRef      the service client's reply ("SIM" for a simulated client)
//
// Life cycle (standard events):
//   Init        every telescope interface without direction, interfaces, switch blocks and tasks
//               written to the database, then ShutdownChildren
//   Enable      TRS health 1 or 2 ("Poor TRS Health" otherwise); the stream statistics reset; the
//               launch description; a runnable one is launched as a child (refused while its
//               earlier child still runs, and when the command is not an executable file), its
//               pid written to "mon/vorn_start/pid", the service client connected and the
//               service sent Init and Enable; without a runnable description only the client is
//               connected; then the shared memory is attached (ConnectToVorn). "OK", or the text
//               of the first step that failed: what the Enable started is stopped again
//               (ShutdownChildren) before it answers, and it raises the application's Error event
//   Disable     the stream statistics reset, then ShutdownChildren
//   Exit        ShutdownChildren, the reply, then the event loop ends; ExitNoReply the same
//               without a request
//   Stop        stops guiding (StartStopGuidingInternal with camera 1); the service runs on
// ShutdownChildren stops a launched child with signal 15 (and 18, for a stopped one) and, after
// "cfg/vorn_stop_timeout_ms" (5000), signal 9, and reaps it; its exit code goes to
// "mon/vorn_start/last_exit_code".
// CheckService reports a child that ended without being stopped (crashed, killed, or ended by its
// own Exit) within a cycle of the state publisher and takes the chart back to Ready; it also judges
// whether the service still answers (the service watch, below).
//
// The Error event: it means that the service can no longer be trusted, and takes the chart out of
// Operational. Its sources:
//   Enable        a step that failed (the time reference, the launch, the connection, the service's
//                 Init or Enable, the attach of the telemetry): what it started is stopped first
//   TrsHealth     a time-reference health that turns bad
//   CheckService  the launched child ended without being stopped, or the service left its status
//                 unanswered and its loop showed no progress for kServiceGivenUpAfter (15 s)
// A command whose call to the service fails or comes too late (Handover, the GP centering, guiding's
// mode, the centroiding commands) raises none: it answers its error, logs it and changes nothing
// else, so that one slow answer never ends the control loop.
// An action raises the event as the chart's internal event (RaiseError), which
// the chart takes right after the action's own transition, before any command queued behind it: a
// failure is never taken late, by a state that a later command reached (an Enable that failed
// cannot take back to Ready the Operational of the Enable after it). The chart's Operational runs
// StopServiceOnError when it leaves on the Error event, so that Ready never has a service running.
//
// The service watch: from a successful Enable with a service client that is not simulated until the
// service is stopped, a thread asks the service's status every 250 ms (ServiceWatch, on a connection
// of its own kept busy so: the event loop never waits for it). CheckService judges what it saw, with
// what the telemetry sampler read of the service's loop on "zarn_loop" (ServiceLoop: the pass counts
// of its units, which only those units advance), through WatchJudge (serviceWatch.hpp), which holds
// the decisions and their texts:
//   - status unanswered for kServiceNotAnsweringAfter (5 s): WARN, and GetStatus's note
//     "ZarnNotAnswering" when the watch's connection was up, "ZarnEndpointHeld" (the WARN says how
//     the endpoint is held, EndpointHold) when no connection could be made; an answer takes the note
//     away (INFO "<service> answers its status again ...");
//   - its loop stalled (a unit the service found stalled, or no progress of its loop for 5 s): WARN
//     naming the units and the note "ZarnLoopStalled" while it lasts; a controller's answers silent:
//     the notes "FsControllerSilent", "HespControllerSilent". Shown, not acted on;
//   - status unanswered and no progress of its loop, both for kServiceGivenUpAfter (15 s): ERROR
//     "<service> did not answer its status and its loop showed no progress for 15 s: the supervisor
//     leaves Operational and stops it" and the Error event, which stops the service. A service whose
//     loop progresses is never stopped for its endpoint's silence, which other clients can cause;
//   - the service's status not Operational (a command sent to it directly): one WARN "<service>
//     reports "<status>": it left Operational by a command sent to it directly ...", the note
//     "ZarnNotOperational" until it says Operational again (INFO); it is neither stopped nor
//     enabled again. The point "mon/vorn_start/status" holds the status it last gave.
// <service> is "ZARN/GNU Radio (pid <pid>)", or "ZARN at <endpoint>" for a service the supervisor did
// not launch. Each is taken within a cycle of the state publisher (0.1 s) after the bound, later
// only while the event loop runs a command (a call to the service waits up to 5 s); a request is
// sent within 250 ms of the service's stop, so the note shows within about 5.4 s of the stop and the
// chart leaves within about 15.4 s.
// Every action of this group records its command name in "Command Received" where it says so.
// The points are bounded as a client's log lines are (skolt/boundedLine.hpp): at most 20 a second
// are stored as they are; beyond them commands are counted, not recorded, and the series gets a
// summary point: "<command> (more than 20 commands a second: the rest are counted, not recorded)"
// when it starts, "<command> (1234 commands not recorded in the last 60 s)" once a minute while it
// lasts, and "No more commands beyond 20 a second (56 not recorded in the last 42 s)" once it ends,
// written by a timer of the event loop that runs while counted commands wait.
//
// Threads: every action and operation runs in the event loop's thread, one at a time.
#pragma once

#include "vornsup/dataContext.hpp"
#include "vornsup/serviceWatch.hpp"

#include "sek/actionMgr.hpp"
#include "sek/application.hpp"
#include "sek/signal.hpp"
#include "telem/telemManager.hpp"

#include "drelm/context.hpp"
#include "skolt/boundedLine.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::app {

// How long one command waits for a switch server.
inline constexpr std::uint32_t kSwitchReplyMs = 5000;

// A name or key from a request as a reply shows it (GetConfig's refused key, an unknown switch
// block): escaped as a log line's outside text and cut at 64 bytes ("... [cut: <n> more bytes]"),
// so that a reply never sends a client's long name back whole.
std::string ShownRequestName(std::string_view text);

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
  void EnableM1Offload(drelm::Context* context);
  void DisableM1Offload(drelm::Context* context);

  // The reply of GetConfig for the request's text: the whole configuration for an empty text,
  // else one line per key (keys separated by single blanks; two blanks give an empty key), or
  // "Error while retrieving config: <reason>" when a key cannot be read, a key of more than 1024
  // bytes among them ("key <i> of <n> bytes is longer than a key can be (at most 1024 bytes):
  // <its first 64 bytes, escaped and cut>"). The online database's password is masked in the reply
  // and in the DEBUG line of each key (sek/shownConfig.hpp). Each path is read once per request,
  // whatever the spellings it is asked under ("/cfg//pesk_db" is "cfg/pesk_db").
  // The reply is held to the request/reply server's bound as it is built (sek/replyBound.hpp): at
  // the key whose line would pass it, the building stops and sek::ReplyTooLarge is thrown, "reply
  // of more than 1048576 bytes exceeds the bound of 1048576 (stopped at key <i> of <n>)" (keys
  // after it are not read, so one that cannot be read no longer decides the reply), and "(the whole
  // configuration)" for the whole configuration.
  std::string GetConfigImpl(const std::string& keys);
  std::string AddLogImpl(const std::string& text);
  void TrsHealthImpl();
  std::string EnableTelIFImpl(const vorntypes::TelescopeSystem& system, const vorntypes::DataFlow& flow);
  std::string DisableTelIFImpl(const vorntypes::TelescopeSystem& system, const vorntypes::DataFlow& flow);
  // Has the service's telescope interfaces follow the data context's: "OK" in local simulation
  // and while the "telif" command path is simulated (no client).
  std::string EnableDisableTelIfInternal();
  std::string GetCommInterfacesImpl();
  std::string EnableDisableM1OffloadInternal(bool enable);
  // The time-reference monitoring hooks: they write their entry record and change nothing else.
  void EnableTrsHealth();
  void DisableTrsHealth();

  // Life cycle of the service (actionsLifecycle.cpp), on the framework's standard events.
  void Init(drelm::Context* context);
  void Enable(drelm::Context* context);
  void Disable(drelm::Context* context);
  void Exit(drelm::Context* context);
  void ExitNoReply(drelm::Context* context);
  void Stop(drelm::Context* context);
  std::string InitImpl();
  std::string EnableImpl();
  std::string DisableImpl();
  std::string StopImpl();
  // Stops the service: the launch description rebuilt with kill (client disconnected, child stopped
  // and reaped), then DisconnectFromVorn. "OK", or the text of the step that failed.
  std::string ShutdownChildren();
  // Writes no switch; "OK".
  std::string SetSystemControlToDefaultInternal();
  // Watches the launched service, on the event "VornEvents.CheckService" that the state publisher
  // posts every cycle (the shipped chart takes it in Operational): a child that has ended by itself
  // is reaped and reported once per launch (ERROR line naming pid and how it ended, its exit code or
  // the signal, and the message of the last ERROR line it wrote; "mon/vorn_start/running", "last_exit_code", "pid"), and the Error event is
  // raised, so that the chart leaves Operational and a later Enable starts a new one. It looks at
  // the service held when the loop takes the event, never at one a later command replaced.
  void CheckService(drelm::Context* context);
  // The service watch's judgement, in CheckService (above).
  void WatchAnswers();
  // On the Error event as the chart leaves Operational: stops what is still held of the service (a
  // launched child, the client, the attached shared memory; ShutdownChildren), logging at WARN
  // "Stopping ZARN/GNU Radio (pid <pid>): the supervisor left Operational on an error" when a
  // child still ran. With nothing held (a failed Enable stopped its own) it does nothing.
  void StopServiceOnError(drelm::Context* context);

  // Centroiding commands, passed to the service (actionsCentroiding.cpp).
  void SetCOpt(drelm::Context* context);
  void SetCRef(drelm::Context* context);
  void GetCOpt(drelm::Context* context);
  void GetCRef(drelm::Context* context);
  std::string SetCOptImpl(std::uint32_t option, float threshold, std::uint32_t numBrightestPixels);
  std::string SetCRefImpl(std::uint32_t refPosX, std::uint32_t refPosY, std::uint32_t centBoxWidth,
                          std::uint32_t centBoxHeight);
  std::string GetCOptImpl();
  std::string GetCRefImpl();

  // Switch blocks (actionsSwitchBlocks.cpp). All waits on a switch server are bounded by 5 s.
  void GetSwitchBlock(drelm::Context* context);
  void SetSwitchBlock(drelm::Context* context);
  // Reads every non-simulated block that the name selects (empty: all) from its server into its
  // object and the database, then lists the selected blocks:
  //   " {Block: <name>,  Simulated: Yes|No,  Shm Topic: <topic>, switches: <s> [<index>]:<value> ... }"
  // per block, one after the other. A failed read is logged at ERROR ("System setup, error setting
  // SHM switch to default: <block> error: <reason>") and the block listed with the values it held.
  // "No switch blocks found" when none is configured; "Switch block not found: <name>" when the
  // name selects none (the name as ShownRequestName shows it).
  std::string GetSwitchBlockImpl(const std::string& block);
  // Records "SetSwitchBlock: <block> values: <v1>, <v2>, ..." and sets the block: value i is
  // position i of the block's array; the write carries as many positions as the highest switch
  // index needs. "OK" once the server reports the requested value at every switch's index (a
  // simulated block only stores them); "Switch not found:
  // <block>"; "Error setting switch block, not enough values: <n> provided, <m> expected." when
  // fewer values than switches are given (nothing is sent); "Error setting switch block, requested
  // value not set" when the server reports other values (the block shows the reported ones);
  // "System setup, error setting SHM switch to default: <block> error: <reason>" when the command
  // fails (the block keeps its values). Values after the fifth are recorded and ignored.
  std::string SetSwitchBlockImpl(const std::string& block, const std::vector<std::uint32_t>& values);

  // Handover, guiding and centering (actionsGuiding.cpp).
  void Handover(drelm::Context* context);
  void StartGuiding(drelm::Context* context);
  void StopGuiding(drelm::Context* context);
  void EnableGPCentering(drelm::Context* context);
  void DisableGPCentering(drelm::Context* context);
  void SetTelTipTiltSource(drelm::Context* context);
  // Sets the service's control mode (the service's reply, or "Error calling Handover in ZARN
  // <reason>" when the call fails or times out); with guiding simulated shows "tel_guiding"
  // inactive and "ao_cmd" on "INS", active; a failure marks both "NOT OK" with the reply as
  // message. Records "Handover", "Handover commenced at <UTC time>, duration: <us> us" (one that
  // failed: "Handover commenced at <UTC time> failed after <us> us: <reply>"), logged at INFO too,
  // and "Handover: <mode>".
  std::string HandoverImpl(vorntypes::CtrlMode mode, vorntypes::Camera camera);
  // "ControlState not initialized" without the control state; "Cannot start guiding, AO Control is
  // INS" while "ao_cmd" is active on "INS" and not forced; else StartStopGuidingInternal.
  std::string StartGuidingImpl(const vorntypes::Camera& camera, const bool& forced);
  std::string StopGuidingImpl();
  // Starts (stop false) or stops guiding: outside local simulation, on start the service's mode
  // TEL_DRIVEN with the camera, then the tip/tilt source, then every switch of the block
  // "tel_guiding" to 1 (start) or 0 (stop), unless guiding is simulated: numValues values sent, or
  // as many as the block's highest switch index needs when that is more;
  // then "tel_guiding" active exactly when started and "ao_cmd" on "GZO". The first failing step's
  // text is the reply and nothing after it happens: the service's reply, the tip/tilt source's,
  // "Invalid camera: <n> (cameras are 1 to 8)", "System setup, error setting SHM switch to default:
  // tel_guiding error: <reason>" or "Error setting switch block, requested value not set" (the
  // block then shows what the server reported). A missing "tel_guiding" block is logged and
  // skipped.
  std::string StartStopGuidingInternal(const vorntypes::Camera& camera, bool stop, std::uint32_t numValues);
  // The service's reply to EnableGPCentering or DisableGPCentering ("Error calling
  // Enable/DisableGPCentering in ZARN <reason>" when the call fails or times out).
  std::string EnableDisableGPCenteringInternal(bool enable);
  // Sets the block "tt_err_tel" to the camera's position (camera - 1) and, on "OK", shows the camera
  // as "tt_err_tel"'s source. Cameras outside 1 to 8: "Invalid camera: <n> (cameras are 1 to 8)",
  // nothing set.
  std::string SetTelTipTiltSourceImpl(const vorntypes::Camera& camera);

  // Co-processing tasks, disturbance injection and telemetry recording (actionsTasks.cpp): none of
  // them is carried out.
  void EnableCoProcessingTask(drelm::Context* context);
  void DisableCoProcessingTask(drelm::Context* context);
  void ResetCoProcessingTask(drelm::Context* context);
  void ApplyParamsToCoProcessingTask(drelm::Context* context);
  void InjectDisturbance(drelm::Context* context);
  void StopDisturbanceInjection(drelm::Context* context);
  void RecordTelemetry(drelm::Context* context);
  void StopTelemetryRecording(drelm::Context* context);

 private:
  void RecordCommand(const std::string& name);
  // Once a second while counted commands wait: the summary point of the commands not recorded.
  void FlushRecordedCommands();
  void ArmRecordFlush();
  // Raises the application's Error event as the chart's internal event, through the context of the
  // action now running (see InAction); outside an action it is posted.
  void RaiseError();
  // Whether anything of the service is held: a launched child not yet stopped, the service client,
  // the attached shared memory.
  bool HoldsService();
  // Ends the service watch and takes its note off the status.
  void EndServiceWatch();
  // Puts the note on GetStatus's text (empty: none).
  void ShowWatchNote(const std::string& note);
  // Writes the service's status to "mon/vorn_start/status", through the point writer.
  void WriteServiceStatus(const std::string& status);
  // The service as the watch's lines name it: "ZARN/GNU Radio (pid <pid>)" for a launched child,
  // else "ZARN at <endpoint>".
  std::string WatchedService();
  // Makes the action's context the one RaiseError uses while the action runs.
  class InAction {
   public:
    InAction(ActionsVorn& actions, drelm::Context* context) : m_actions(actions), m_saved(actions.m_context) {
      actions.m_context = context;
    }
    ~InAction() { m_actions.m_context = m_saved; }
    InAction(const InAction&) = delete;
    InAction& operator=(const InAction&) = delete;

   private:
    ActionsVorn& m_actions;
    drelm::Context* m_saved;
  };

  sek::Application& m_app;
  sek::Signal m_signal;
  std::int32_t m_lastReportedTrsHealth = 2;  // the health TrsHealth last posted an Error event for
  std::int32_t m_reportedPid = 0;            // the launched child CheckService reported as ended
  drelm::Context* m_context = nullptr;       // the running action's (InAction), for RaiseError
  bool m_attached = false;                   // Enable attached the shared memory, no stop since
  DataContext& m_dc;
  std::shared_ptr<pyk::telem::TelemSource> m_telemSource;      // "vornif"
  std::shared_ptr<pyk::telem::TelemSeries> m_commandsReceived;  // "Command Received"
  common::LineBound m_recorded;                                 // the bound of its points
  boost::asio::steady_timer m_recordFlush;                      // runs while m_recorded.Pending()
  bool m_recordFlushArmed = false;
  std::string m_watchNote;                 // the watch's note on the status, empty: none
  WatchJudge m_judge;                      // the watch's decisions (serviceWatch.hpp)
  ServiceWatch m_serviceWatch;             // last: its thread ends before the members above go
};

}  // namespace vorn::app
