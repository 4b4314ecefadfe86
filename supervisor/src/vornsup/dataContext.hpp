// The supervisor's one shared state object. main makes it first of all objects and it lives until
// main returns; the application, the action manager and the activities reach everything through
// its operations: the configuration, the online-database interface, the publish/subscribe
// interface, the client of the network-interface service, the shared-memory command clients,
// telemetry readers and objects, the switch blocks, tasks and telescope interfaces, and the launch
// description of the service.
//
// Construction: the configuration with its defaults, the online-database interface with an empty
// prefix, the shared-memory topic registry set up with the empty prefix (the supervisor opens
// every topic under its bare name; tests give a prefix of their own so that they run beside each
// other), and the thirteen telescope-interface objects (TEL_M4 to TEL_INS, no direction enabled). Everything else starts empty and every flag false. A failure
// releases what was built and tears the registry down again.
// Start-up then calls ConfigureCommInterfaces, ConfigureSwitches, ConfigureTasks and ConnectToGZO.
// The Enable action attaches the shared memory (ConnectToVorn): the command clients of "telif",
// "m1_offload" and "block_control", a reader on every telemetry topic that
// "cfg/shmifenabled_<topic>" enables, the telemetry object that turns it into points and samples,
// the twenty-one stream-statistics objects of "zarn_telem", and one switch client per non-simulated
// switch block; the telemetry sampler and the state-variable publisher (activity.hpp) read the
// telemetry every 100 ms, the actions send the commands.
// Destruction, in this order: the launch description; the telescope-interface, task,
// switch-client, switch-block and stream maps; the telemetry objects and readers; the task-control,
// block-control, "telif" and "m1_offload" command clients; then the registry is torn down (once,
// for the constructor's set-up); then the service client, the publish/subscribe interface, the
// online-database interface (stopping its asynchronous writer) and the configuration.
//
// Threads: the main thread runs start-up and every action, one at a time; the activities' threads
// read the flags and the shared members concurrently. Every shared member is a SharedSlot (readers
// take a copy of the pointer, actions store a replacement, a map is stored whole as a snapshot) and
// every flag is atomic, so a replacement in an action never races with a reader. The
// configuration and the online-database interface guard themselves.
#pragma once

#include "vornsup/config.hpp"
#include "vornsup/peskInterface.hpp"
#include "vornsup/serviceLoop.hpp"
#include "vornsup/sharedSlot.hpp"

#include "sek/dataContext.hpp"
#include "shmif/vornTelemetry.hpp"
#include "vorntypes/commandTypes.hpp"

#include "configng/configNode.hpp"
#include "pesk/pykPesk.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vorn::common::shmif {
class ShmReaderRT;
class ShmWriterRT;
class ShmReaderBoost;
class ShmWriterBoost;
struct ArrayUInt32Command;
struct ArrayUInt32Reply;
struct TelescopeDataInterfaceCommand;
struct GnuRadioBlockCommand;
struct SimpleReply;
template <class Cmd, class Reply, class Reader, class Writer>
class ShmCmdReplyClient;
}  // namespace vorn::common::shmif

namespace vorn::app {

class PubSubInterface;
class ZarnClient;
class CommsInterfaceTelem;
class TelemObject;
class ControlState;
template <class T>
class TelemSubscriber;
struct TelemTopicEntry;
class TelInterface;
class ChildProcess;

// The shared-memory command clients: "telif" over message queues, "m1_offload", "block_control"
// and task control over message queues, one per switch block over single-slot segments.
using TelIfShmClient = common::shmif::ShmCmdReplyClient<common::shmif::TelescopeDataInterfaceCommand,
                                                        common::shmif::SimpleReply, common::shmif::ShmReaderBoost,
                                                        common::shmif::ShmWriterBoost>;
using BlockShmClient = common::shmif::ShmCmdReplyClient<common::shmif::GnuRadioBlockCommand, common::shmif::SimpleReply,
                                                        common::shmif::ShmReaderBoost, common::shmif::ShmWriterBoost>;
using SwitchShmClient = common::shmif::ShmCmdReplyClient<common::shmif::ArrayUInt32Command,
                                                         common::shmif::ArrayUInt32Reply, common::shmif::ShmReaderRT,
                                                         common::shmif::ShmWriterRT>;

using StreamMap = std::map<common::shmif::DataStreamIdentifier, std::shared_ptr<CommsInterfaceTelem>>;
using StreamSubscriber = TelemSubscriber<common::shmif::InterfaceMetric>;
using LoopSubscriber = TelemSubscriber<common::shmif::ZarnLoopMetric>;

// The telemetry topics that have a telemetry object of their own, in the order in which the
// telemetry sampler updates them.
enum class TelemTopic : std::size_t {
  kWavefront,               // "wavefront", WavefrontTelem
  kFieldStabilizationIn,    // "fs_in_telem", FieldStabilizationInTelem
  kFieldStabilizationOut,   // "fs_out_telem", FieldStabilizationOutTelem
  kHespIn,                  // "hesp_in_telem", HespInTelem
  kHespOut,                 // "hesp_out_telem", HespOutTelem
  kM4Registration,          // "m4_registration", M4RegistrationTelem
  kTuningToolsDisturbance,  // "tuning_tools_disturbance", TuningToolsTelem
  kTuningToolsRecording,    // "tuning_tools_recording", TuningToolsTelem
  kVornPerformance,         // "vorn_performance", PerformanceControlTelem
  kVornState,               // "vorn_state", ControlState
};
inline constexpr std::size_t kTelemTopicCount = 10;
using SwitchClientMap = std::map<std::string, std::shared_ptr<SwitchShmClient>>;
// The values of a switch block as they travel: one per position, at most five.
using SwitchValues = std::array<std::uint32_t, 5>;
using TelInterfaceMap = std::map<vorntypes::TelescopeSystem, std::shared_ptr<TelInterface>>;
// The system of the interface map's first entry, TEL_M4 (1): the map holds TEL_M4 to TEL_INS (13), in
// the order of names::kTelescopeInterfaces.
inline constexpr std::uint32_t kFirstTelescopeSystem = 1;

class DataContext : public sek::DataContext {
 public:
  // shmPrefix: the topic registry's name prefix; the supervisor runs with the empty one.
  explicit DataContext(const std::string& shmPrefix = "");
  ~DataContext() override;

  // Called by the framework once the configuration is loaded and the database configured, before
  // anything is written to it: claims the database's points (PeskInterface::ClaimTheDatabase); the
  // start ends with std::runtime_error naming the other supervisor that holds them.
  void Initialize() override;
  // Reads the file named by the current "cfg/filename" again (sek::Config::Reload, the keys of
  // Config: checked whole, a refused file changes nothing; the "shmifenabled_" keys are taken, read
  // at the next Enable, every other key waits for a restart), then UpdateDb. A missing file or a
  // refused one is raised to the caller.
  void ReloadConfig() override;
  Config& GetConfig() override;
  // Hands the configuration to the online-database interface; a platform error (sek::Exception)
  // there is logged at WARN "UpdateDb cannot write to PESK: <text>" and swallowed.
  void UpdateDb() override;
  PeskInterface& GetPeskInterface() override;
  // Forwards to the online-database interface's SetupPeskAsyncWriter.
  virtual void SetupPeskAsyncWriter(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period);

  // Platform connection, once at start-up after the switch blocks, tasks and interfaces exist:
  // publish/subscribe on "cfg/ps_endpoint" (empty: none, with the WARN line "DataContext::
  // ConnectPubSub: no PubSub configured: " and the ERROR line "Error setting up PubSub"; a set-up
  // that makes fewer than eight publishers: the same ERROR line), then the online database: every
  // switch block, then every task, then every telescope interface (each map in key order) is
  // connected with the client of GetPeskClientHandle, the interface's prefix and the
  // publish/subscribe interface, each given the interface's point writer first. Errors of the
  // platform and of the objects pass to the caller.
  virtual void ConnectToGZO();
  // Start-up, after ConnectToGZO: writes what is in effect over what an earlier run left in the
  // database: every telescope interface, switch block and task as it now holds its settings, and
  // the launch health of no service (not running, exit code 0, process id 0). What the database
  // does not take waits for the point writer. "mon/vorn_start/cmd" keeps the command line of the
  // last launch until Enable builds a new one.
  virtual void WriteSettingsToPesk();
  // A last sample with cleared flags on each topic, then the publishers shut down and the interface
  // dropped.
  virtual void DisconnectPubSub();
  // An interface is held and all eight publishers exist.
  virtual bool IsPubSubConnected();
  // Publishes "VORN_STATUS" when connected.
  virtual void PublishStatus();
  // Writes the state to "mon/state"; when connected also into the status sample, then publishes it.
  virtual void PublishStatus(const std::string& state);
  // When connected: "VORN_PERF" and "VORN_CONTROL_PERF", "VORN_NW_PERF", "VORN_FS_IN" and
  // "VORN_FS_OUT", "VORN_HESP_IN" and "VORN_HESP_OUT", each pair under one hold of the mutex.
  virtual void PublishPerformanceData();
  // Writes "mon/heartbeat".
  virtual void UpdateHeartbeat();
  // The publish/subscribe interface; empty before ConnectToGZO.
  std::shared_ptr<PubSubInterface> GetPubSubInterface();

  // The service client; empty until it is connected.
  virtual std::shared_ptr<ZarnClient> GetZarnClient();

  // The service's request/reply endpoint: "cfg/req_endpoint_zarn" when present (as stored), else
  // the empty text.
  virtual std::string GetZARNEndpoint();
  // Makes a new service client (replacing and so disconnecting the previous one) and connects it:
  // on the endpoint without its surrounding white space + "ZarnCmds" / "StdCmds"; an empty
  // endpoint or "simulated" gives a simulated client on "SIM_URI/" (WARN "DataContext::
  // ConnectZarnClient: no ZARN end point configured"). While a launched child is held, the client
  // gives up its tries once that child has ended. Returns Connect's answer.
  virtual bool ConnectZarnClient();
  // Disconnects and drops the client (if any); always true.
  virtual bool DisconnectZarnClient();
  // A client is held and it is connected.
  virtual bool IsZarnClientConnected();

  // The launch description of the service (childProcess.hpp), built from "cfg/vorn_start_command",
  // "cfg/vorn_start_params" and "cfg/vorn_start_script" (words separated by each blank or tab),
  // "cfg/vorn_start_nwcfg" (the service's configuration file, appended as the last word when set;
  // its "cfg/req_endpoint" becomes "cfg/req_endpoint_zarn" when that is not set) and
  // "cfg/vorn_stop_timeout_ms" (optional, 5000: the bound of each wait when the child is stopped).
  // A supervisor whose "cfg/pesk_db" names its online database hands it to the child as PESK_DB
  // in the child's environment (in place of an inherited one), so that a service whose own
  // configuration names none writes to the same database; without it the child inherits the
  // supervisor's PESK_DB, or none, and so finds the same database itself. kill false: the held
  // description, built when none is held. kill true: first disconnects the service client and
  // stops a launched child (signal 15, then signal 9 after the bound, reaped),
  // then builds a new description, which keeps the stopped child's exit code; a child not reaped
  // by the bound after signal 9 stays the held description and is raised as an error. Empty (and an ERROR
  // line) when a command is configured without a known endpoint. A missing vorn_start key or a
  // bad stop bound is the configuration's error, raised to the caller.
  virtual std::shared_ptr<ChildProcess> GetVornLaunchProcess(bool kill);
  // Writes "mon/vorn_start/running" (a launched child that still runs; one that ended is reaped
  // here and its exit code kept), "last_exit_code" and "pid" of the held description.
  virtual void SetGnurHealthToPesk();

  // Attaches the supervisor to the service's shared memory (Enable action), in this order: empties
  // the stream map; when publish/subscribe is connected, publishes every sample once with both
  // flags cleared; makes the command clients of "m1_offload", "telif" and "block_control" whose
  // key "cfg/shmifenabled_<base>" is at least 1 (none in local simulation; a key of 0 or less
  // leaves the earlier client and logs at WARN that the commands will be simulated); sets the two
  // simulation flags: guiding ("cfg/shmifenabled_tel_guiding") and AO-command switching
  // ("cfg/shmifenabled_ao_cmd_switch") are simulated in local simulation or when their key is 0;
  // then for each telemetry topic enabled by "cfg/shmifenabled_<topic>" (at least 1) opens its
  // reader and makes its object, connected below the online-database prefix (+ "performance/" and
  // the topic's folder; "vorn_state" directly), in the order vorn_performance, vorn_state,
  // wavefront, m4_registration, the two tuning tools, zarn_telem (the twenty-one stream objects below
  // "performance/interfaces/", each written once), fs_in/out_telem, hesp_in/out_telem. A topic
  // that cannot be opened or connected is logged at ERROR "Error connecting to topic: <topic>:
  // <reason>" and skipped; what was made before stays. Then the control objects of the control
  // state are marked simulated where guiding, AO-command switching or the "m1_offload" commands
  // are simulated (never cleared again). Last, every non-simulated switch block without a client
  // gets one on its shm topic. Readers and objects of topics that are not enabled stay as they
  // were. Keys are read as integers: a missing key is the configuration's error and ends the
  // operation there. A client or reader creates its topics when their owner has not, so neither
  // the service nor the command servers need to run; a client whose topics are not in the
  // registry ("Unable to create client: ...") or have another size ends the operation with
  // std::runtime_error (the switch blocks after it get no client).
  virtual void ConnectToVorn();
  // Detaches (Init, Disable, Exit): logs "Disconnect from VORN", publishes every sample once with
  // cleared flags (when connected), sends a connected service client Exit and disconnects it (the
  // client stays held), then, unless in local simulation, releases the command clients,
  // the eleven telemetry readers and the switch clients. The telemetry objects and stream map stay
  // (each object keeps its reader) until the next ConnectToVorn. Only a service it told to exit is
  // given 250 ms to end before the readers go (the event loop waits them out); without one it does
  // not wait: the lifecycle actions stop and wait for a launched service, and disconnect its client,
  // before they call it.
  virtual void DisconnectFromVorn();
  // Every stream object: time now (TAI), valid, disabled, rate 0, then written to the database
  // (Enable and Disable actions). A map entry without an object is logged at ERROR.
  virtual void CommInterfaceTelemPeskReset();
  // Local simulation, every sampler cycle: when the "zarn_telem" reader is held, a generated
  // sample for every stream object (in stream order); then for the control-performance,
  // control-state, wavefront, M4 registration, field-stabilization and hesp objects that exist.
  // The argument has no effect.
  virtual void UpdateRandomPerformanceData(bool unused);
  // The telemetry object of a topic; empty when its topic is disabled or failed.
  std::shared_ptr<TelemObject> GetTelemObject(TelemTopic topic);
  std::shared_ptr<ControlState> GetControlState();
  // The reader of "zarn_telem" and the stream objects (a snapshot, never changed once stored).
  std::shared_ptr<StreamSubscriber> GetStreamTelemSubscriber();
  std::shared_ptr<const StreamMap> GetStreamTelemMap();
  // The reader of "zarn_loop", made and let go with the "zarn_telem" reader (its key enables both),
  // and what the telemetry sampler read of the service's loop (serviceLoop.hpp).
  std::shared_ptr<LoopSubscriber> GetLoopSubscriber();
  ServiceLoop& GetServiceLoop() noexcept { return m_serviceLoop; }

  // Switch blocks and tasks from the configuration (Config::ConfigureSwitches/ConfigureTasks with
  // the data context's maps); a second call adds only names not there yet.
  virtual void ConfigureSwitches();
  virtual void ConfigureTasks();
  // Look-ups by name (empty when absent) and lists in name order. GetAllSwitchNames lists the
  // switches block by block, each block's in name order (a name used by two blocks twice).
  virtual std::shared_ptr<VornSelectorComponent> GetSwitchFromSwitchName(const std::string& name);
  virtual std::shared_ptr<VornSelectorComponent> GetSwitchBlock(const std::string& name);
  virtual std::shared_ptr<VornControlComponent> GetTask(const std::string& name);
  virtual std::vector<std::string> GetAllSwitchNames() const;
  virtual std::vector<std::string> GetAllSwitchBlockNames() const;
  // The switch client of a block; empty for a block without one (no such block, a simulated block,
  // before ConnectToVorn and after DisconnectFromVorn).
  virtual std::shared_ptr<SwitchShmClient> GetShmSwitchClient(const std::string& name) const;
  // One read of a block's values from its switch server: the command (read flag 1, counter + 1,
  // TAI time now; count and values as the last write left them) and its reply within the time-out.
  // count becomes the reply's number of values and values[0 ...] that many of its values (at most
  // five); the entries after them keep what the caller had. Throws std::runtime_error "SHM switch
  // client for '<name>' not found." without a client (nothing is sent), and the client's errors
  // ("Error writing to command queue", "Error waiting for/reading reply") unchanged; after an
  // error count and values are as they were.
  virtual void GetShmSwitchValue(const std::string& name, std::uint32_t& count, SwitchValues& values,
                                 std::uint32_t timeoutMs);
  // One write: the command carries count unchanged and the first min(count, 5) values (the other
  // positions keep the previous command's), read flag 0, counter + 1, TAI time now. On the reply,
  // values[0 ...] take the reply's values (as many as it reports, at most five): what the server
  // says the block now holds. Errors as GetShmSwitchValue; the DEBUG lines name the values sent and
  // received.
  virtual void SetShmSwitchValue(const std::string& name, std::uint32_t count, SwitchValues& values,
                                 std::uint32_t timeoutMs);
  // PublishToGZO(true) of one block or task (nothing for an absent name) or of all, in name order.
  virtual void SetSwitchBlockToPesk(const std::string& name);
  virtual void SetAllSwitchBlocksToPesk();
  virtual void SetTaskToPesk(const std::string& name);
  virtual void SetAllTasksToPesk();

  // Telescope data interfaces: the thirteen TelInterface objects under TEL_M4 (1) to TEL_INS (13),
  // each holding its enabled directions as a DataFlow value or 3 (none). TEL_ALL (0) addresses
  // every interface where said; other systems outside the map are ignored.
  // ConfigureCommInterfaces: every interface BIDIRECTIONAL (start-up).
  virtual void ConfigureCommInterfaces();
  // Stores the flow unchanged (TEL_ALL: every interface); writes nothing to the database.
  virtual void SetCommInterface(vorntypes::TelescopeSystem system, vorntypes::DataFlow flow);
  // The interface's flow; 3 for a system not in the map (TEL_ALL included).
  virtual vorntypes::DataFlow GetCommInterfaceEnabledDataFlow(vorntypes::TelescopeSystem system);
  virtual std::shared_ptr<TelInterface> GetCommInterface(vorntypes::TelescopeSystem system);
  // Add or remove the directions of the flow (3: nothing) through SetCommInterface.
  virtual void EnableCommInterfaceDirection(vorntypes::TelescopeSystem system, vorntypes::DataFlow flow);
  virtual void DisableCommInterfaceDirection(vorntypes::TelescopeSystem system, vorntypes::DataFlow flow);
  // PublishToGZO(true) of one interface (nothing for TEL_ALL) or of all, in system order.
  virtual void SetCommInterfaceToPesk(vorntypes::TelescopeSystem system);
  virtual void SetAllCommInterfacesToPesk();
  // Copies the thirteen interfaces' directions (3 for none, and for any value above 3) into the
  // "telif" client's command record, systems 1 to 13 in order; the time stamp and counter are the
  // sender's. Nothing in local simulation or without a "telif" client; sends nothing.
  virtual void UpdateTelInterfaceShmCommand();
  // "M4:IN/OUT; M5:IN/OUT; ..." in system order: label, then "IN; ", "OUT; ", "IN/OUT; " or "-;".
  virtual std::string PrintCommInterfaces();

  // The whole configuration, or one instance namespace, as text.
  virtual std::string PrintConfig();
  virtual std::string PrintConfig(const juv::configng::PykConfigInstanceNamespace& ns);
  // Typed reads; a missing key or a value that does not convert is the platform's error.
  virtual int GetConfigParamInt(const std::string& key) const;
  virtual std::string GetConfigParamString(const std::string& key) const;
  // Create the key or replace its value.
  virtual void SetConfigParamString(const std::string& key, const std::string& value);
  virtual void SetConfigParamInt(const std::string& key, int value);

  virtual std::shared_ptr<BlockShmClient> GetM1OffloadShmClient();
  virtual bool IsTelGuidingSimulated();
  virtual bool IsAoCmdSwitchSimulated();
  virtual std::shared_ptr<TelIfShmClient> GetTelInterfaceShmClient();
  virtual std::shared_ptr<BlockShmClient> GetBlockControlShmClient();
  // Never filled: always empty.
  virtual std::shared_ptr<BlockShmClient> GetTaskControlShmClient();
  virtual void SetLocalSim(bool localSim);
  virtual bool IsLocalSim();
  virtual void SetNoPesk(bool noPesk);
  virtual bool IsNoPesk();

  // The online-database client handed to every pesk-published object: empty when the
  // no-online-database flag is set, else the interface's adapter's client.
  std::shared_ptr<juv::pesk::PykPesk> GetPeskClientHandle();

 private:
  // "cfg/vorn_stop_timeout_ms", 5000 when absent; std::invalid_argument naming the key when not
  // above 0.
  std::chrono::milliseconds ReadStopBound() const;
  // Publishes every publish/subscribe sample once with both flags cleared, when connected.
  void PublishClearedSamples();
  // The telemetry step of ConnectToVorn for one topic (table in dataContextTelemetry.cpp).
  void ConnectTelemTopic(const TelemTopicEntry& entry, const std::string& prefix);
  void ConnectStreamTelem(const std::string& prefix);
  // The command clients, the simulation flags and the switch clients of ConnectToVorn.
  void ConnectCommandClients();
  void SetSimulationFlags();
  void ConnectSwitchClients();
  // "cfg/shmifenabled_<name>" as an integer.
  int ShmEnabled(const std::string& name) const;
  // Fills the switch command's head, sends it and returns the reply (errors of the client thrown).
  common::shmif::ArrayUInt32Reply SendSwitchCommand(SwitchShmClient& client, std::uint32_t timeoutMs);

  // Members in the order of construction; the destructor releases them in its own order.
  Config m_config;
  PeskInterface m_pesk;
  SharedSlot<PubSubInterface> m_pubSub;
  SharedSlot<ZarnClient> m_zarnClient;
  std::atomic<bool> m_localSim{false};
  std::atomic<bool> m_noPesk{false};
  std::atomic<bool> m_telGuidingSimulated{false};
  std::atomic<bool> m_aoCmdSwitchSimulated{false};
  SharedSlot<BlockShmClient> m_m1OffloadClient;
  SharedSlot<TelIfShmClient> m_telIfClient;
  SharedSlot<BlockShmClient> m_blockControlClient;
  SharedSlot<BlockShmClient> m_taskControlClient;
  // The telemetry readers (each a TelemSubscriber of its topic's record; "zarn_telem"'s typed, as
  // the sampler reads it) and objects, indexed by TelemTopic.
  std::array<SharedSlot<void>, kTelemTopicCount> m_telemReaders;
  SharedSlot<StreamSubscriber> m_streamReader;
  SharedSlot<LoopSubscriber> m_loopReader;
  ServiceLoop m_serviceLoop;
  std::array<SharedSlot<TelemObject>, kTelemTopicCount> m_telemObjects;
  SharedSlot<const StreamMap> m_streams{std::make_shared<const StreamMap>()};
  SharedSlot<const SwitchBlockMap> m_switchBlocks{std::make_shared<const SwitchBlockMap>()};
  SharedSlot<const SwitchClientMap> m_switchClients{std::make_shared<const SwitchClientMap>()};
  SharedSlot<const TaskMap> m_tasks{std::make_shared<const TaskMap>()};
  SharedSlot<const TelInterfaceMap> m_telInterfaces{std::make_shared<const TelInterfaceMap>()};
  SharedSlot<ChildProcess> m_launch;
  // The bound of each wait when the launched child is stopped ("cfg/vorn_stop_timeout_ms", read
  // with the description); main thread only.
  std::chrono::milliseconds m_launchStopBound{5000};
};

}  // namespace vorn::app
