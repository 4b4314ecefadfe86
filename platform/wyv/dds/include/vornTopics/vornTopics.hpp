// The sample types of the publish/subscribe topics, field for field those of
// platform/wyv/dds/idl/vornTopics.idl (the wire types): "VORN_STATUS" VornStatusTel, "VORN_PERF"
// VornPerformanceTel, "VORN_CONTROL_PERF" VornPerformanceControl, "VORN_NW_PERF"
// VornNetworkPerformanceTel, "VORN_FS_IN" / "VORN_FS_OUT" FieldStablizationTopicIn / Out,
// "VORN_HESP_IN" / "VORN_HESP_OUT" HespTopicIn / Out, and the simulated centroid errors
// SimCentErrors.
//
// Vector fields hold frozen vectors (juv::wyv::freeze of a filled shared_vector<float>): a sample
// shares them, never changes them. Every field starts at zero, false, empty.
#pragma once

#include "wyv/ps/typeSupport.hpp"
#include "wyv/sharedVector.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vornif {

using FloatVector = juv::wyv::shared_vector<const float>;

// An aggregate, so brace initialisation goes by field order. Swapping the two flags or the two
// texts would still compile, yet {true, false, "a", "b"} would then fill the wrong fields.
struct FunctionStatus {
  bool active = false;
  bool enabled = false;
  std::string status;
  std::string message;
  friend bool operator==(const FunctionStatus&, const FunctionStatus&) = default;
};

// The first four fields match FunctionStatus, but the types are unrelated: neither converts to the
// other or compares with it.
struct AoCmdStatus {
  bool active = false;
  bool enabled = false;
  std::string status;
  std::string message;
  std::string source;
  std::string last_switch_time;
  friend bool operator==(const AoCmdStatus&, const AoCmdStatus&) = default;
};

struct VornStatusTel {
  // A new sample, such as one from Publisher's createDataEntity, starts as not valid; code that
  // fills the other fields must set this one too, or the sample goes out as not valid.
  bool valid = false;
  bool simulated = false;
  std::string state;
  FunctionStatus tel_guiding;
  FunctionStatus gp_centering;
  FunctionStatus m1_offload;
  AoCmdStatus ao_cmd;
  friend bool operator==(const VornStatusTel&, const VornStatusTel&) = default;
};

struct VornPerformanceTel {
  bool valid = false;
  bool simulated = false;
  float centering_err_x = 0;
  float centering_err_y = 0;
  float pointing_err_dec = 0;
  float pointing_err_ra = 0;
  float field_orientation = 0;
  float plate_scale_error = 0;
  float m4_registration_x = 0;
  float m4_registration_y = 0;
  float m4_registration_rotation = 0;
  // Floats compare by value, so 0 equals -0, and a sample with a NaN in a field is unequal even to
  // its own copy.
  friend bool operator==(const VornPerformanceTel&, const VornPerformanceTel&) = default;
};

struct VornPerformanceControl {
  bool valid = false;
  bool simulated = false;
  // The type fixes no length: a default vector has size 0 and no storage, and operator[] checks no
  // bounds, so look at size() before indexing. To set a field, fill a shared_vector<float> v and
  // assign freeze(std::move(v)).
  FloatVector gp1_cmd;
  FloatVector gp2_cmd;
  FloatVector gp3_cmd;
  FloatVector ms_fs_tt;
  FloatVector u4_fs_tt;
  FloatVector u5_fs_tt;
  FloatVector u5_setpoint_actuator;
  // Vectors compare by size and elements, not by storage: two separately frozen {1, 2} are equal,
  // while {1, 2} and {1, 2, 0} are not.
  friend bool operator==(const VornPerformanceControl&, const VornPerformanceControl&) = default;
};

struct NetworkStreamStats {
  bool enabled = false;
  std::uint32_t sample_count = 0;
  std::uint32_t error_count = 0;
  float period = 0;
  friend bool operator==(const NetworkStreamStats&, const NetworkStreamStats&) = default;
};

struct VornNetworkPerformanceTel {
  static constexpr std::size_t kStreams = 18;  // stream identifiers 0 to 17
  bool valid = false;
  bool simulated = false;
  // Indexed by stream identifier. The array always has its 18 entries, and one never filled reads
  // as disabled with zero counts. Check that an identifier is below kStreams before indexing, as
  // std::array's operator[] need not check bounds.
  std::array<NetworkStreamStats, kStreams> streams{};
  friend bool operator==(const VornNetworkPerformanceTel&, const VornNetworkPerformanceTel&) = default;
};

}  // namespace vornif

namespace vorntypes {

using FloatVector = juv::wyv::shared_vector<const float>;

// Copying a record shares the storage of its vectors and only counts references, so the cost does
// not grow with their lengths.
struct FieldStablizationTopicIn {
  bool valid = false;
  bool simulated = false;
  double time = 0;
  std::uint32_t sample_id = 0;
  FloatVector gp1_cent_err;
  FloatVector gp2_cent_err;
  FloatVector gp3_cent_err;
  FloatVector pds_cent_err;
  FloatVector gp1_pos_err;
  FloatVector gp2_pos_err;
  FloatVector gp3_pos_err;
  FloatVector pds_pos_err;
  float gp1_az = 0;
  float gp2_az = 0;
  float gp3_az = 0;
  float pds_az = 0;
  FloatVector m5_tt_act;
  FloatVector m4_tt_applied;
  FloatVector tt_err_ins;
  FloatVector tt_ref_ins;
  float tel_north_angle = 0;
  friend bool operator==(const FieldStablizationTopicIn&, const FieldStablizationTopicIn&) = default;
};

struct FieldStablizationTopicOut {
  bool valid = false;
  bool simulated = false;
  double time = 0;
  std::uint32_t sample_id = 0;
  FloatVector gp1_cmd;
  FloatVector gp2_cmd;
  FloatVector gp3_cmd;
  FloatVector m5_tt_cmd;
  FloatVector m5_tt_aux;  // the pair that follows the M5 command in the controller's record
  FloatVector m4_tt_cmd;
  FloatVector m4_tt_aux;
  FloatVector ms_tt_cmd;
  FloatVector ms_tt_aux;
  FloatVector gp1_cent_err;
  FloatVector gp2_cent_err;
  FloatVector gp3_cent_err;
  FloatVector tt_err;
  std::uint32_t in_sample_id = 0;  // the sample id of the answered input record
  float spare_channel_1 = 0;
  float spare_channel_2 = 0;
  float spare_channel_3 = 0;
  float spare_channel_4 = 0;
  float spare_channel_5 = 0;
  float spare_channel_6 = 0;
  friend bool operator==(const FieldStablizationTopicOut&, const FieldStablizationTopicOut&) = default;
};

struct HespTopicIn {
  bool valid = false;
  bool simulated = false;
  double time = 0;
  std::uint32_t sample_id = 0;
  FloatVector coefficients;
  FloatVector m4_setpoints_applied;
  FloatVector m4_setpoints_hesp;
  friend bool operator==(const HespTopicIn&, const HespTopicIn&) = default;
};

struct HespTopicOut {
  bool valid = false;
  bool simulated = false;
  double time = 0;
  std::uint32_t sample_id = 0;
  FloatVector hesp_command;
  float spare_channel_1 = 0;
  float spare_channel_2 = 0;
  float spare_channel_3 = 0;
  float spare_channel_4 = 0;
  float spare_channel_5 = 0;
  float spare_channel_6 = 0;
  // The sample id and the spare channels count as well: two records with the same hesp_command but
  // sample ids 7 and 8 are unequal.
  friend bool operator==(const HespTopicOut&, const HespTopicOut&) = default;
};

struct CentError {
  float x = 0;
  float y = 0;
  float flux = 0;
  friend bool operator==(const CentError&, const CentError&) = default;
};

// Unlike FloatVector fields, these vectors belong to the sample: copying it copies each CentError,
// and the elements of a non-const sample can still be changed.
struct SimCentErrors {
  std::vector<CentError> cent_err_gp1;
  std::vector<CentError> cent_err_gp2;
  std::vector<CentError> cent_err_gp3;
  std::vector<CentError> cent_err_pds;
  std::vector<CentError> wfs_gp1;
  std::vector<CentError> wfs_gp2;
  std::vector<CentError> wfs_gp3;
  std::vector<CentError> wfs_pds;
  friend bool operator==(const SimCentErrors&, const SimCentErrors&) = default;
};

}  // namespace vorntypes

namespace juv::wyv::ps {
// C++ requires an explicit specialisation to be declared before its first use. Having the
// declarations beside the sample types lets code that includes this header see them before
// getPublisher or getSubscriber calls GetTypeSupport<T>().
template <>
const TypeSupport& GetTypeSupport<vornif::VornStatusTel>();
template <>
const TypeSupport& GetTypeSupport<vornif::VornPerformanceTel>();
template <>
const TypeSupport& GetTypeSupport<vornif::VornPerformanceControl>();
template <>
const TypeSupport& GetTypeSupport<vornif::VornNetworkPerformanceTel>();
template <>
const TypeSupport& GetTypeSupport<vorntypes::FieldStablizationTopicIn>();
template <>
const TypeSupport& GetTypeSupport<vorntypes::FieldStablizationTopicOut>();
template <>
const TypeSupport& GetTypeSupport<vorntypes::HespTopicIn>();
template <>
const TypeSupport& GetTypeSupport<vorntypes::HespTopicOut>();
// CentError gets no declaration of its own here, nor do FunctionStatus, AoCmdStatus and
// NetworkStreamStats: they are carried as parts of an enclosing sample.
template <>
const TypeSupport& GetTypeSupport<vorntypes::SimCentErrors>();
}  // namespace juv::wyv::ps
