// The telemetry records that the network-interface service publishes from its runtime monitor and
// that the supervisor reads: VornControlTelemetry on "vorn_performance", VornControlState on
// "vorn_state", WavefrontMetric on "wavefront" (single-slot segments) and one InterfaceMetric per
// monitored stream on the queue "zarn_telem". Also the identifiers of the monitored streams.
//
// Format (docs/telemetry.md): fixed-size plain records, little-endian, natural alignment, copied
// whole. Every record starts with the 16-byte head: int64 timestamp (TAI ns) at 0, uint8 valid at 8,
// bytes 9 to 15 reserved. Every reserved byte is a named member, so a value-initialised record ({})
// has all of them zero and the compiler adds no padding of its own; the static checks below hold
// the sizes and offsets that the readers rely on.
//
// Enumerated fields (control mode, command source) are stored as plain int32, so that a record
// from another process is read without assuming its values are in range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace vorn::common::shmif {

// The monitored data streams. The text of each is the stream's name in the supervisor's data
// points; any other value reads "STREAM_UNKNOWN".
enum class DataStreamIdentifier : std::uint32_t {
  M4_INBOUND = 0,
  M4_OUTBOUND = 1,
  M5_INBOUND = 2,
  M5_OUTBOUND = 3,
  MS_OUTBOUND = 4,
  PDS_IMG_INBOUND = 5,
  PDS_WFS_INBOUND = 6,
  GP1_IMG_INBOUND = 7,
  GP2_IMG_INBOUND = 8,
  GP3_IMG_INBOUND = 9,
  GP1_WFS_INBOUND = 10,
  GP2_WFS_INBOUND = 11,
  GP3_WFS_INBOUND = 12,
  PFS_INBOUND = 13,
  PFS_OUTBOUND = 14,
  INS_AO_IF_INBOUND = 15,
  INS_AO_IF_OUTBOUND = 16,
  ECM_WF_SIM_INBOUND = 17,
  FIELD_STABILIZATION_IN_OUTBOUND = 18,
  FIELD_STABILIZATION_OUT_OUTBOUND = 19,
  M4_FEEDBACK_INBOUND = 20,
  FS_CONTROLLER_INBOUND = 21,    // the field-stabilization controller's answers
  HESP_CONTROLLER_INBOUND = 22,  // the hesp controller's answers
};
inline constexpr std::uint32_t kDataStreamCount = 23;

// "m4.inbound" ... "field_stabilization_out.outbound", "m4_feedback.inbound", "fs_controller.inbound",
// "hesp_controller.inbound"; "STREAM_UNKNOWN" for any other value.
inline std::string to_string(DataStreamIdentifier id) {
  static constexpr const char* kNames[kDataStreamCount] = {
      "m4.inbound",        "m4.outbound",        "m5.inbound",
      "m5.outbound",       "ms.outbound",        "pds_img.inbound",
      "pds_wfs.inbound",   "gp1_img.inbound",    "gp2_img.inbound",
      "gp3_img.inbound",   "gp1_wfs.inbound",    "gp2_wfs.inbound",
      "gp3_wfs.inbound",   "pfs.inbound",        "pfs.outbound",
      "ins_ao_if.inbound", "ins_ao_if.outbound", "ecm_wf_sim.inbound",
      "field_stabilization_in.outbound", "field_stabilization_out.outbound", "m4_feedback.inbound",
      "fs_controller.inbound", "hesp_controller.inbound"};
  const auto index = static_cast<std::uint32_t>(id);
  return index < kDataStreamCount ? kNames[index] : "STREAM_UNKNOWN";
}

// "vorn_performance", 128 bytes: the latest guide-probe commands and field-stabilization
// corrections. The head is never written (timestamp 0, valid 0).
struct VornControlTelemetry {
  std::int64_t timestamp;
  std::uint8_t valid;
  std::uint8_t reserved_head[7];
  std::int64_t gp1_cmd_time;  // TAI ns of the latest command of guide probe 1
  std::int64_t gp2_cmd_time;
  std::int64_t gp3_cmd_time;
  float gp1_cmd_ra;
  float gp1_cmd_dec;
  float gp2_cmd_ra;
  float gp2_cmd_dec;
  float gp3_cmd_ra;
  float gp3_cmd_dec;
  std::uint8_t gp_centering;  // the guide-probe commands are valid
  std::uint8_t reserved_gp[7];
  std::int64_t ms_fs_tt_time;  // TAI ns of the latest main-structure correction
  float ms_fs_tt_tip;
  float ms_fs_tt_tilt;
  std::int64_t u5_fs_tt_time;  // TAI ns of the latest U5 correction
  float u5_fs_tt_tip;
  float u5_fs_tt_tilt;
  float u5_setpoint_actuator_tip;  // second U5 pair
  float u5_setpoint_actuator_tilt;
  std::int64_t u4_fs_tt_time;  // TAI ns of the latest U4 correction
  float u4_fs_tt_tip;
  float u4_fs_tt_tilt;
};

// "vorn_state", 56 bytes: the control state. ResetValue() gives the state before any command.
struct VornControlState {
  std::int64_t timestamp;  // TAI ns of the latest change
  std::uint8_t valid;      // 1 after any change
  std::uint8_t reserved_head[7];
  std::int32_t control_mode;  // vorn::defs::VornControlMode, 1 to 6
  std::uint8_t mode_change_in_progress;
  std::uint8_t reserved_mode[3];
  std::uint8_t reserved_24[8];  // zero
  std::int32_t reserved_32;     // 1
  std::uint8_t reserved_36[4];  // zero
  std::int32_t ao_cmd_source;   // vorn::defs::AoCommandSource: 0 NONE, 1 GZO/TEL, 2 INS, 3 OFF
  std::uint8_t gp_centering;
  std::uint8_t reserved_centering[3];
  std::int32_t primary_gp;
  std::uint8_t m1_offload;
  std::uint8_t tel_guiding;
  std::uint8_t reserved_tail[2];

  // Mode TEL_DRIVEN (1), source OFF (3), primary_gp -1, the int32 at offset 32 equal to 1,
  // everything else 0.
  static constexpr VornControlState ResetValue() noexcept {
    VornControlState s{};
    s.control_mode = 1;
    s.reserved_32 = 1;
    s.ao_cmd_source = 3;
    s.primary_gp = -1;
    return s;
  }
};

// "wavefront", 40 bytes: the latest centering and pointing errors.
struct WavefrontMetric {
  std::int64_t timestamp;  // TAI ns of the latest write
  std::uint8_t valid;
  std::uint8_t reserved_head[7];
  float centering_err_x;
  float centering_err_y;
  float pointing_err_ra;
  float pointing_err_dec;
  float field_orientation;  // always 0
  float plate_scale_error;  // always 0
};

// One message of "zarn_telem", 48 bytes: the state of one monitored stream.
struct InterfaceMetric {
  std::int64_t timestamp;  // TAI ns at which the record was made
  std::uint8_t valid;      // an interval has been measured
  std::uint8_t reserved_head[7];
  DataStreamIdentifier stream_id;
  std::uint8_t enabled;  // always 1
  // 1: an input stream that carried samples has had none for its silence bound, or an output
  // stream goes on with the last value of such an input (docs/telemetry.md).
  std::uint8_t stale;
  std::uint8_t reserved_enabled[2];
  std::uint32_t sample_count;  // valid (input) or sent (output) samples
  std::uint32_t error_count;   // invalid samples (input) or failed sends (output)
  float max_period;            // seconds
  float min_period;            // seconds
  float period;                // the latest interval, or the time since the last sample once silent; seconds
  float rate;                  // 1 / period in Hz; 0 while no interval is known and once silent
};

// One thread of the library's loop in "zarn_loop", 56 bytes.
struct ZarnLoopUnit {
  char name[32];                  // the thread's name, NUL-padded (cut at 31 bytes)
  std::uint64_t passes;           // its passes since the threads started, counted by that thread only
  std::uint32_t without_pass_ms;  // time since the publisher's look that last saw it pass (at least)
  std::uint32_t bound_ms;         // it is stalled once without_pass_ms is above this
  std::uint8_t stalled;           // 1: it has not passed within its bound, or its thread has ended
  std::uint8_t ended;             // 1: its thread left its loop for good (an error ended it)
  std::uint8_t reserved[6];
};

inline constexpr std::uint32_t kZarnLoopUnits = 64;

// "zarn_loop", 3624 bytes: the library's loop as the service's publisher saw it at its last look
// (docs/telemetry.md). The pass counts are the evidence that the loop runs: only the units' own
// threads advance them, so a publisher that runs while they are held writes the same counts again.
struct ZarnLoopMetric {
  std::int64_t timestamp;  // TAI ns of the look
  std::uint8_t valid;      // 1
  std::uint8_t reserved_head[7];
  std::uint32_t records;               // records the publisher made since its start, this one included
  std::uint8_t running;                // 1: the library's threads run and are watched
  std::uint8_t fs_controller_silent;   // 1: fs_controller.inbound is stale (silent, or far below its pace)
  std::uint8_t hesp_controller_silent; // 1: hesp_controller.inbound is stale
  std::uint8_t reserved_flags;
  std::uint32_t unit_count;            // units watched; the first kZarnLoopUnits are in `units`
  std::uint32_t units_stalled;         // of them, stalled
  float fs_answerless_share;           // the field-stabilization bridge's cycles since the last look that
                                       // handed on no fresh answer, 0 to 1; -1: no cycle ran
  std::uint32_t reserved_tail;
  ZarnLoopUnit units[kZarnLoopUnits];  // the units in the watch's order; the rest zero
};

namespace detail {
template <class T>
inline constexpr bool kPlainRecord = std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>;
}  // namespace detail

static_assert(detail::kPlainRecord<VornControlTelemetry> && detail::kPlainRecord<VornControlState> &&
              detail::kPlainRecord<WavefrontMetric> && detail::kPlainRecord<InterfaceMetric> &&
              detail::kPlainRecord<ZarnLoopMetric>);
static_assert(sizeof(float) == 4 && sizeof(DataStreamIdentifier) == 4);

static_assert(sizeof(VornControlTelemetry) == 128);
static_assert(offsetof(VornControlTelemetry, timestamp) == 0 && offsetof(VornControlTelemetry, valid) == 8 &&
              offsetof(VornControlTelemetry, reserved_head) == 9);
static_assert(offsetof(VornControlTelemetry, gp1_cmd_time) == 16 && offsetof(VornControlTelemetry, gp2_cmd_time) == 24 &&
              offsetof(VornControlTelemetry, gp3_cmd_time) == 32);
static_assert(offsetof(VornControlTelemetry, gp1_cmd_ra) == 40 && offsetof(VornControlTelemetry, gp1_cmd_dec) == 44 &&
              offsetof(VornControlTelemetry, gp2_cmd_ra) == 48 && offsetof(VornControlTelemetry, gp2_cmd_dec) == 52 &&
              offsetof(VornControlTelemetry, gp3_cmd_ra) == 56 && offsetof(VornControlTelemetry, gp3_cmd_dec) == 60);
static_assert(offsetof(VornControlTelemetry, gp_centering) == 64 && offsetof(VornControlTelemetry, reserved_gp) == 65);
static_assert(offsetof(VornControlTelemetry, ms_fs_tt_time) == 72 && offsetof(VornControlTelemetry, ms_fs_tt_tip) == 80 &&
              offsetof(VornControlTelemetry, ms_fs_tt_tilt) == 84);
static_assert(offsetof(VornControlTelemetry, u5_fs_tt_time) == 88 && offsetof(VornControlTelemetry, u5_fs_tt_tip) == 96 &&
              offsetof(VornControlTelemetry, u5_fs_tt_tilt) == 100 &&
              offsetof(VornControlTelemetry, u5_setpoint_actuator_tip) == 104 &&
              offsetof(VornControlTelemetry, u5_setpoint_actuator_tilt) == 108);
static_assert(offsetof(VornControlTelemetry, u4_fs_tt_time) == 112 && offsetof(VornControlTelemetry, u4_fs_tt_tip) == 120 &&
              offsetof(VornControlTelemetry, u4_fs_tt_tilt) == 124);

static_assert(sizeof(VornControlState) == 56);
static_assert(offsetof(VornControlState, timestamp) == 0 && offsetof(VornControlState, valid) == 8 &&
              offsetof(VornControlState, reserved_head) == 9);
static_assert(offsetof(VornControlState, control_mode) == 16 && offsetof(VornControlState, mode_change_in_progress) == 20 &&
              offsetof(VornControlState, reserved_mode) == 21);
static_assert(offsetof(VornControlState, reserved_24) == 24 && offsetof(VornControlState, reserved_32) == 32 &&
              offsetof(VornControlState, reserved_36) == 36);
static_assert(offsetof(VornControlState, ao_cmd_source) == 40 && offsetof(VornControlState, gp_centering) == 44 &&
              offsetof(VornControlState, reserved_centering) == 45);
static_assert(offsetof(VornControlState, primary_gp) == 48 && offsetof(VornControlState, m1_offload) == 52 &&
              offsetof(VornControlState, tel_guiding) == 53 && offsetof(VornControlState, reserved_tail) == 54);

static_assert(sizeof(WavefrontMetric) == 40);
static_assert(offsetof(WavefrontMetric, timestamp) == 0 && offsetof(WavefrontMetric, valid) == 8 &&
              offsetof(WavefrontMetric, reserved_head) == 9);
static_assert(offsetof(WavefrontMetric, centering_err_x) == 16 && offsetof(WavefrontMetric, centering_err_y) == 20 &&
              offsetof(WavefrontMetric, pointing_err_ra) == 24 && offsetof(WavefrontMetric, pointing_err_dec) == 28 &&
              offsetof(WavefrontMetric, field_orientation) == 32 && offsetof(WavefrontMetric, plate_scale_error) == 36);

static_assert(sizeof(InterfaceMetric) == 48);
static_assert(offsetof(InterfaceMetric, timestamp) == 0 && offsetof(InterfaceMetric, valid) == 8 &&
              offsetof(InterfaceMetric, reserved_head) == 9);
static_assert(offsetof(InterfaceMetric, stream_id) == 16 && offsetof(InterfaceMetric, enabled) == 20 &&
              offsetof(InterfaceMetric, stale) == 21 && offsetof(InterfaceMetric, reserved_enabled) == 22);
static_assert(offsetof(InterfaceMetric, sample_count) == 24 && offsetof(InterfaceMetric, error_count) == 28 &&
              offsetof(InterfaceMetric, max_period) == 32 && offsetof(InterfaceMetric, min_period) == 36 &&
              offsetof(InterfaceMetric, period) == 40 && offsetof(InterfaceMetric, rate) == 44);

static_assert(sizeof(ZarnLoopUnit) == 56);
static_assert(offsetof(ZarnLoopUnit, name) == 0 && offsetof(ZarnLoopUnit, passes) == 32 &&
              offsetof(ZarnLoopUnit, without_pass_ms) == 40 && offsetof(ZarnLoopUnit, bound_ms) == 44 &&
              offsetof(ZarnLoopUnit, stalled) == 48 && offsetof(ZarnLoopUnit, ended) == 49 &&
              offsetof(ZarnLoopUnit, reserved) == 50);
static_assert(sizeof(ZarnLoopMetric) == 3624);
static_assert(offsetof(ZarnLoopMetric, timestamp) == 0 && offsetof(ZarnLoopMetric, valid) == 8 &&
              offsetof(ZarnLoopMetric, reserved_head) == 9);
static_assert(offsetof(ZarnLoopMetric, records) == 16 && offsetof(ZarnLoopMetric, running) == 20 &&
              offsetof(ZarnLoopMetric, fs_controller_silent) == 21 &&
              offsetof(ZarnLoopMetric, hesp_controller_silent) == 22 && offsetof(ZarnLoopMetric, reserved_flags) == 23);
static_assert(offsetof(ZarnLoopMetric, unit_count) == 24 && offsetof(ZarnLoopMetric, units_stalled) == 28 &&
              offsetof(ZarnLoopMetric, fs_answerless_share) == 32 && offsetof(ZarnLoopMetric, reserved_tail) == 36 &&
              offsetof(ZarnLoopMetric, units) == 40);

}  // namespace vorn::common::shmif
