// The supervisor's shared names: configuration keys and their default texts, reply texts, its own
// online-database points, the leaves and names of its control and telemetry objects, and its
// publish/subscribe topics. Every unit of the supervisor takes these texts from here.
#pragma once

#include <array>

namespace vorn::app::names {

using Name = const char*;

// Application.
inline constexpr Name kAppName = "vornsup";

// Configuration: the node, the key parts and the keys (with "cfg/").
inline constexpr Name kCfgNode = "cfg/";
inline constexpr Name kPsEndpoint = "ps_endpoint";
inline constexpr Name kVornStartCommand = "vorn_start_command";
inline constexpr Name kVornStartParams = "vorn_start_params";
inline constexpr Name kVornStartScript = "vorn_start_script";
inline constexpr Name kVornStartNwcfg = "vorn_start_nwcfg";
inline constexpr Name kShmEnabledPrefix = "cfg/shmifenabled_";
inline constexpr Name kTelGuiding = "tel_guiding";
inline constexpr Name kAoCmdSwitch = "ao_cmd_switch";
// Bases of the command topic pairs (<base>_cmd, <base>_reply) whose servers are outside the system.
inline constexpr Name kM1Offload = "m1_offload";
inline constexpr Name kTelIf = "telif";
inline constexpr Name kBlockControl = "block_control";

inline constexpr Name kKeyVersion = "cfg/version";
inline constexpr Name kKeyModname = "cfg/modname";
inline constexpr Name kKeyProcname = "cfg/procname";
inline constexpr Name kKeyFilename = "cfg/filename";
inline constexpr Name kKeyLogLevel = "cfg/log_level";
inline constexpr Name kKeyLogProperties = "cfg/log_properties";
inline constexpr Name kKeySmScxml = "cfg/sm_scxml";
inline constexpr Name kKeySmScxmlAppend = "cfg/sm_scxml_append";
inline constexpr Name kKeyReqEndpoint = "cfg/req_endpoint";
inline constexpr Name kKeyPeskUriPrefix = "cfg/pesk_uri_prefix";
inline constexpr Name kKeyPeskConnTimeout = "cfg/pesk_conn_timeout";
inline constexpr Name kKeyPeskAsyncPeriod = "cfg/pesk_async_period";
inline constexpr Name kKeyPeskDb = "cfg/pesk_db";
inline constexpr Name kKeyTrsHealthEnabled = "cfg/trs_health_enabled";
inline constexpr Name kKeyPsEndpoint = "cfg/ps_endpoint";
inline constexpr Name kKeyLocalSim = "cfg/localsim";
inline constexpr Name kKeyReqEndpointZarn = "cfg/req_endpoint_zarn";
inline constexpr Name kKeyVornStartCommand = "cfg/vorn_start_command";
inline constexpr Name kKeyVornStartParams = "cfg/vorn_start_params";
inline constexpr Name kKeyVornStartScript = "cfg/vorn_start_script";
inline constexpr Name kKeyVornStartNwcfg = "cfg/vorn_start_nwcfg";
inline constexpr Name kKeySwitchBlocks = "cfg/switch_blocks";
inline constexpr Name kKeyTasks = "cfg/tasks";
inline constexpr Name kKeyStopTimeout = "cfg/vorn_stop_timeout_ms";
// The shared-memory functions, each switched by "cfg/shmifenabled_" + name: the eleven telemetry
// topics, then the command paths to servers outside the system.
inline constexpr std::array<Name, 16> kSharedMemoryFunctions = {
    "vorn_performance", "vorn_state",     "wavefront",   "m4_registration", "tuning_tools_disturbance",
    "tuning_tools_recording", "zarn_telem", "fs_in_telem", "fs_out_telem",  "hesp_in_telem",
    "hesp_out_telem",   "m1_offload",     "telif",       "block_control",   "tel_guiding",
    "ao_cmd_switch"};
// The last folder of the service's point prefix: never the supervisor's.
inline constexpr Name kServicePointFolder = "zarn";

// Default texts (the version's is the build's, VORNSUP_VERSION).
inline constexpr Name kDefaultModname = "vornsup";
inline constexpr Name kDefaultProcname = "vornsup";
inline constexpr Name kDefaultFilename = "config/vornsup/config.yaml";
inline constexpr Name kDefaultLogLevel = "INFO";
inline constexpr Name kDefaultLogProperties = "config/vornsup/log.properties";
inline constexpr Name kDefaultSmScxml = "config/vornsup/sm.xml";
inline constexpr Name kDefaultSmScxmlAppend = "";
inline constexpr Name kDefaultReqEndpoint = "hmq.rr://127.0.0.1:14001/vornsup/";
inline constexpr Name kDefaultPeskUriPrefix = "pyk.pesk:///juv/cs/vorn/";
inline constexpr int kDefaultPeskConnTimeout = 2;     // seconds
inline constexpr int kDefaultPeskAsyncPeriod = 1000;  // milliseconds
inline constexpr bool kDefaultTrsHealthEnabled = false;
inline constexpr Name kDefaultPsEndpoint = "dds.ps:///";

// Reply texts.
inline constexpr Name kReplyOk = "OK";
inline constexpr Name kReplyNotOk = "NOT OK";
inline constexpr Name kReplySim = "SIM";

// The supervisor's own online-database points (below the data-point prefix).
inline constexpr Name kPointState = "mon/state";
inline constexpr Name kPointHeartbeat = "mon/heartbeat";
inline constexpr Name kPointVornStartRunning = "mon/vorn_start/running";
inline constexpr Name kPointVornStartCmd = "mon/vorn_start/cmd";
inline constexpr Name kPointVornStartLastExitCode = "mon/vorn_start/last_exit_code";
inline constexpr Name kPointVornStartPid = "mon/vorn_start/pid";
// The status the service last gave the service watch ("On;Operational"); empty once it is stopped.
inline constexpr Name kPointVornStartStatus = "mon/vorn_start/status";
// True while the service's stream telemetry is stale, or its loop stalled (activity.hpp).
inline constexpr Name kPointStreamsStale = "performance/interfaces/stale";
// True while the service's loop is stalled (serviceLoop.hpp).
inline constexpr Name kPointLoopStalled = "performance/loop/stalled";
// The share of the field-stabilization bridge's cycles without a fresh answer of its controller,
// over the service's last publish period (0 to 1; -1: no cycle).
inline constexpr Name kPointFsAnswerlessShare = "performance/field_stabilization/answerless_share";

// Leaves of the control objects.
inline constexpr Name kLeafEnabled = "enabled";
inline constexpr Name kLeafActive = "active";
inline constexpr Name kLeafStatus = "status";
inline constexpr Name kLeafMessage = "message";
inline constexpr Name kLeafMessageTime = "message_time";
inline constexpr Name kLeafSource = "source";
inline constexpr Name kLeafLastSwitchTime = "last_switch_time";
inline constexpr Name kLeafIngress = "ingress";
inline constexpr Name kLeafEgress = "egress";
inline constexpr Name kLeafTimeOfLastReset = "time_of_last_reset";
inline constexpr Name kLeafTimeOfLastParamRead = "time_of_last_param_read";
inline constexpr Name kLeafRunningParams = "running_params";
inline constexpr Name kLeafParams = "params";
inline constexpr Name kLeafValue = "value";
inline constexpr Name kLeafSimulated = "simulated";
inline constexpr Name kLeafTimeOfWrite = "time_of_write";
inline constexpr Name kLeafShmTopicName = "shm_topic_name";
inline constexpr Name kLeafSwitches = "switches";
inline constexpr Name kLeafSwitchValues = "switch_values";
inline constexpr Name kLeafDefaultValue = "default_value";

// Switch blocks that the actions address by name.
inline constexpr Name kBlockTtErrTel = "tt_err_tel";
inline constexpr Name kBlockTelGuiding = "tel_guiding";

// Names of the control objects.
inline constexpr Name kObjTelGuiding = "tel_guiding";
inline constexpr Name kObjGpCentering = "gp_centering";
inline constexpr Name kObjM1Offload = "m1_offload";
inline constexpr Name kObjAoCmd = "ao_cmd";
inline constexpr Name kObjTtErrTel = "tt_err_tel";

// Names of the telescope interfaces, in the order of the telescope systems 1 (M4) to 13 (INS).
inline constexpr std::array<Name, 13> kTelescopeInterfaces = {
    "interfaces/m4",      "interfaces/m5",      "interfaces/ms",      "interfaces/pds_img", "interfaces/pds_wfs",
    "interfaces/gp1_img", "interfaces/gp2_img", "interfaces/gp3_img", "interfaces/gp1_wfs", "interfaces/gp2_wfs",
    "interfaces/gp3_wfs", "interfaces/pfs",     "interfaces/ins"};

// The leaves of the telemetry objects are the rows of their point tables (commsInterfaceTelem.cpp ...).

// Publish/subscribe topics, in creation order.
inline constexpr std::array<Name, 8> kPubSubTopics = {"VORN_STATUS",   "VORN_PERF",  "VORN_CONTROL_PERF",
                                                      "VORN_NW_PERF",  "VORN_FS_IN", "VORN_FS_OUT",
                                                      "VORN_HESP_IN",  "VORN_HESP_OUT"};

}  // namespace vorn::app::names
