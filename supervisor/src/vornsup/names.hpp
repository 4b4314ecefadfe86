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

// Leaves of the telemetry objects, in the order of their records.
inline constexpr std::array<Name, 7> kStreamStatisticsLeaves = {"enabled", "sample_count", "error_count", "max_period",
                                                                "min_period", "period", "rate"};
inline constexpr std::array<Name, 6> kWavefrontLeaves = {"centering_err_x",  "centering_err_y",   "pointing_err_ra",
                                                         "pointing_err_dec", "field_orientation", "plate_scale_error"};
inline constexpr std::array<Name, 30> kFieldStabilizationInLeaves = {
    "sample_id",        "gp1_cent_err_x",   "gp2_cent_err_x",     "gp3_cent_err_x",     "pds_cent_err_x",
    "gp1_cent_err_y",   "gp2_cent_err_y",   "gp3_cent_err_y",     "pds_cent_err_y",     "gp1_pos_err_ra",
    "gp2_pos_err_ra",   "gp3_pos_err_ra",   "pds_pos_err_ra",     "gp1_pos_err_dec",    "gp2_pos_err_dec",
    "gp3_pos_err_dec",  "pds_pos_err_dec",  "gp1_az",             "gp2_az",             "gp3_az",
    "pds_az",           "m5_tt_act_tip",    "m5_tt_act_tilt",     "m4_tt_applied_tip",  "m4_tt_applied_tilt",
    "tt_err_ins_tip",   "tt_err_ins_tilt",  "tt_ref_ins_tip",     "tt_ref_ins_tilt",    "tel_north_angle"};
inline constexpr std::array<Name, 29> kFieldStabilizationOutLeaves = {
    "sample_id",       "gp1_cent_err_x",  "gp2_cent_err_x", "gp3_cent_err_x",  "gp1_cent_err_y",  "gp2_cent_err_y",
    "gp3_cent_err_y",  "gp1_cmd_ra",      "gp1_cmd_dec",    "gp2_cmd_ra",      "gp2_cmd_dec",     "gp3_cmd_ra",
    "gp3_cmd_dec",     "m5_tt_cmd_tip",   "m5_tt_cmd_tilt", "m4_tt_cmd_tip",   "m4_tt_cmd_tilt",  "ms_tt_cmd_alt",
    "ms_tt_cmd_az",    "fs_calc_time",    "in_out_sample_id_diff", "tt_err_tip", "tt_err_tilt",   "spare_channel_1",
    "spare_channel_2", "spare_channel_3", "spare_channel_4", "spare_channel_5", "spare_channel_6"};
inline constexpr std::array<Name, 4> kHespInLeaves = {"sample_id", "coefficients", "m4_setpoints_applied",
                                                      "m4_setpoints_hesp"};
inline constexpr std::array<Name, 9> kHespOutLeaves = {"sample_id",       "hesp_command",    "in_out_sample_id_diff",
                                                       "spare_channel_1", "spare_channel_2", "spare_channel_3",
                                                       "spare_channel_4", "spare_channel_5", "spare_channel_6"};
inline constexpr std::array<Name, 3> kM4RegistrationLeaves = {"x", "y", "rotation"};
inline constexpr std::array<Name, 2> kTuningToolLeaves = {"ongoing", "next_scheduled"};

// Publish/subscribe topics, in creation order.
inline constexpr std::array<Name, 8> kPubSubTopics = {"VORN_STATUS",   "VORN_PERF",  "VORN_CONTROL_PERF",
                                                      "VORN_NW_PERF",  "VORN_FS_IN", "VORN_FS_OUT",
                                                      "VORN_HESP_IN",  "VORN_HESP_OUT"};

}  // namespace vorn::app::names
