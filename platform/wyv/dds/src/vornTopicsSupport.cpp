// Wire conversions of the topic types: every field of vornTopics.hpp, listed once per type. A field
// missing from a list fails the round-trip test; a name that is not in both types does not compile.
#include "vornTopics/vornTopics.hpp"

#include "vornTopics.h"  // idlc output
#include "wireConversion.hpp"

// Turns each topic sample into the C struct that Cyclone sends, and back, by expanding one field
// list per type in both directions. X(active) becomes ToWire(value.active, wire.active, arena) in
// one function and FromWire(wire.active, value.active, arena) in the other, and overload
// resolution picks the conversion from the field's type. The structs are declared first, then
// defined, and the topic types last receive the GetTypeSupport specialization that wraps their two
// functions.
#define FUNCTION_STATUS_FIELDS(X) X(active) X(enabled) X(status) X(message)
// Repeats the four names of the list above because each list expands against its own struct pair;
// a field added to one does not reach the other.
#define AO_CMD_STATUS_FIELDS(X) X(active) X(enabled) X(status) X(message) X(source) X(last_switch_time)
// A field that is itself a struct is listed by name alone; its own ToWire and FromWire convert its
// members.
#define STATUS_FIELDS(X) X(valid) X(simulated) X(state) X(tel_guiding) X(gp_centering) X(m1_offload) X(ao_cmd)
// The backslash must be the last character of each continued line, and a // comment inside the
// list would swallow the fields after it.
#define PERFORMANCE_FIELDS(X)                                                                              \
  X(valid) X(simulated) X(centering_err_x) X(centering_err_y) X(pointing_err_dec) X(pointing_err_ra)      \
  X(field_orientation) X(plate_scale_error) X(m4_registration_x) X(m4_registration_y)                    \
  X(m4_registration_rotation)
// Order here sets only the order of the conversion statements. Fields are matched by name, so
// reordering the list leaves the wire layout as idlc made it.
#define PERFORMANCE_CONTROL_FIELDS(X) \
  X(valid) X(simulated) X(gp1_cmd) X(gp2_cmd) X(gp3_cmd) X(ms_fs_tt) X(u4_fs_tt) X(u5_fs_tt) X(u5_setpoint_actuator)
// A number needs the same type on both sides: the scalar templates deduce a single T, so int64_t
// against int32_t fails to compile instead of narrowing.
#define STREAM_STATS_FIELDS(X) X(enabled) X(sample_count) X(error_count) X(period)
// Containers are listed by name too; the array and vector overloads loop over the elements and
// call the element type's conversion.
#define NETWORK_FIELDS(X) X(valid) X(simulated) X(streams)
#define FS_IN_FIELDS(X)                                                                                     \
  X(valid) X(simulated) X(time) X(sample_id) X(gp1_cent_err) X(gp2_cent_err) X(gp3_cent_err) X(pds_cent_err) \
  X(gp1_pos_err) X(gp2_pos_err) X(gp3_pos_err) X(pds_pos_err) X(gp1_az) X(gp2_az) X(gp3_az) X(pds_az)       \
  X(m5_tt_act) X(m4_tt_applied) X(tt_err_ins) X(tt_ref_ins) X(tel_north_angle)
#define FS_OUT_FIELDS(X)                                                                                    \
  X(valid) X(simulated) X(time) X(sample_id) X(gp1_cmd) X(gp2_cmd) X(gp3_cmd) X(m5_tt_cmd) X(m5_tt_aux)      \
  X(m4_tt_cmd) X(m4_tt_aux) X(ms_tt_cmd) X(ms_tt_aux) X(gp1_cent_err) X(gp2_cent_err) X(gp3_cent_err)       \
  X(tt_err) X(in_sample_id) X(spare_channel_1) X(spare_channel_2) X(spare_channel_3) X(spare_channel_4)     \
  X(spare_channel_5) X(spare_channel_6)
// For a shared_vector<const float> field the wire form points into the sample, which must
// therefore outlive it. Reading copies: a wire length of 3 gives a new vector of 3 floats.
#define HESP_IN_FIELDS(X) \
  X(valid) X(simulated) X(time) X(sample_id) X(coefficients) X(m4_setpoints_applied) X(m4_setpoints_hesp)
#define HESP_OUT_FIELDS(X)                                                                                  \
  X(valid) X(simulated) X(time) X(sample_id) X(hesp_command) X(spare_channel_1) X(spare_channel_2)          \
  X(spare_channel_3) X(spare_channel_4) X(spare_channel_5) X(spare_channel_6)
// The preprocessor is case-sensitive, so the parameter X and the field x do not clash.
#define CENT_ERROR_FIELDS(X) X(x) X(y) X(flux)
#define SIM_CENT_FIELDS(X) \
  X(cent_err_gp1) X(cent_err_gp2) X(cent_err_gp3) X(cent_err_pds) X(wfs_gp1) X(wfs_gp2) X(wfs_gp3) X(wfs_pds)

// A new struct needs a list, a declaration and a definition, plus VORN_PS_DEFINE_TOPIC if it is a
// topic itself. FunctionStatus, AoCmdStatus, NetworkStreamStats and CentError have no topic line,
// so they get conversions but no type support here.
VORN_PS_DECLARE_STRUCT(vornif::FunctionStatus, vornif_FunctionStatus)
VORN_PS_DECLARE_STRUCT(vornif::AoCmdStatus, vornif_AoCmdStatus)
VORN_PS_DECLARE_STRUCT(vornif::NetworkStreamStats, vornif_NetworkStreamStats)
VORN_PS_DECLARE_STRUCT(vorntypes::CentError, vorntypes_CentError)
VORN_PS_DECLARE_STRUCT(vornif::VornStatusTel, vornif_VornStatusTel)
VORN_PS_DECLARE_STRUCT(vornif::VornPerformanceTel, vornif_VornPerformanceTel)
VORN_PS_DECLARE_STRUCT(vornif::VornPerformanceControl, vornif_VornPerformanceControl)
VORN_PS_DECLARE_STRUCT(vornif::VornNetworkPerformanceTel, vornif_VornNetworkPerformanceTel)
VORN_PS_DECLARE_STRUCT(vorntypes::FieldStablizationTopicIn, vorntypes_FieldStablizationTopicIn)
VORN_PS_DECLARE_STRUCT(vorntypes::FieldStablizationTopicOut, vorntypes_FieldStablizationTopicOut)
VORN_PS_DECLARE_STRUCT(vorntypes::HespTopicIn, vorntypes_HespTopicIn)
VORN_PS_DECLARE_STRUCT(vorntypes::HespTopicOut, vorntypes_HespTopicOut)
VORN_PS_DECLARE_STRUCT(vorntypes::SimCentErrors, vorntypes_SimCentErrors)

VORN_PS_DEFINE_STRUCT(vornif::FunctionStatus, vornif_FunctionStatus, FUNCTION_STATUS_FIELDS)
VORN_PS_DEFINE_STRUCT(vornif::AoCmdStatus, vornif_AoCmdStatus, AO_CMD_STATUS_FIELDS)
VORN_PS_DEFINE_STRUCT(vornif::NetworkStreamStats, vornif_NetworkStreamStats, STREAM_STATS_FIELDS)
VORN_PS_DEFINE_STRUCT(vorntypes::CentError, vorntypes_CentError, CENT_ERROR_FIELDS)
VORN_PS_DEFINE_STRUCT(vornif::VornStatusTel, vornif_VornStatusTel, STATUS_FIELDS)
VORN_PS_DEFINE_STRUCT(vornif::VornPerformanceTel, vornif_VornPerformanceTel, PERFORMANCE_FIELDS)
VORN_PS_DEFINE_STRUCT(vornif::VornPerformanceControl, vornif_VornPerformanceControl, PERFORMANCE_CONTROL_FIELDS)
VORN_PS_DEFINE_STRUCT(vornif::VornNetworkPerformanceTel, vornif_VornNetworkPerformanceTel, NETWORK_FIELDS)
VORN_PS_DEFINE_STRUCT(vorntypes::FieldStablizationTopicIn, vorntypes_FieldStablizationTopicIn, FS_IN_FIELDS)
VORN_PS_DEFINE_STRUCT(vorntypes::FieldStablizationTopicOut, vorntypes_FieldStablizationTopicOut, FS_OUT_FIELDS)
VORN_PS_DEFINE_STRUCT(vorntypes::HespTopicIn, vorntypes_HespTopicIn, HESP_IN_FIELDS)
VORN_PS_DEFINE_STRUCT(vorntypes::HespTopicOut, vorntypes_HespTopicOut, HESP_OUT_FIELDS)
VORN_PS_DEFINE_STRUCT(vorntypes::SimCentErrors, vorntypes_SimCentErrors, SIM_CENT_FIELDS)

VORN_PS_DEFINE_TOPIC(vornif::VornStatusTel, vornif_VornStatusTel)
VORN_PS_DEFINE_TOPIC(vornif::VornPerformanceTel, vornif_VornPerformanceTel)
VORN_PS_DEFINE_TOPIC(vornif::VornPerformanceControl, vornif_VornPerformanceControl)
VORN_PS_DEFINE_TOPIC(vornif::VornNetworkPerformanceTel, vornif_VornNetworkPerformanceTel)
VORN_PS_DEFINE_TOPIC(vorntypes::FieldStablizationTopicIn, vorntypes_FieldStablizationTopicIn)
VORN_PS_DEFINE_TOPIC(vorntypes::FieldStablizationTopicOut, vorntypes_FieldStablizationTopicOut)
VORN_PS_DEFINE_TOPIC(vorntypes::HespTopicIn, vorntypes_HespTopicIn)
VORN_PS_DEFINE_TOPIC(vorntypes::HespTopicOut, vorntypes_HespTopicOut)
VORN_PS_DEFINE_TOPIC(vorntypes::SimCentErrors, vorntypes_SimCentErrors)
