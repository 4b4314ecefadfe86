// The records exchanged with the field-stabilization controller, which runs in another process,
// and their telemetry copies:
//  - FieldStablizationTopicIn (160 bytes): topic "fs_in", written once per update interval by the
//    field-stabilization input bridge, read by the controller;
//  - FieldStablizationTopicOut (152 bytes): topic "fs_out", the controller's answer, one per input
//    record, read by the field-stabilization output bridge;
//  - FieldStabilizationTopicInMetric (176) / FieldStabilizationTopicOutMetric (168): queues
//    "fs_in_telem" / "fs_out_telem", every 500th record behind a 16-byte head, read by the supervisor.
// (The exchange records are spelled "Stablization", the telemetry records "Stabilization".)
//
// Format (docs/controller-topics.md): plain records in host byte order (little-endian x86-64), the
// offsets below exact; time stamps are signed 64-bit TAI nanoseconds, sample ids unsigned 32-bit.
// The controller and the supervisor read these layouts, so the static checks at the end hold every
// offset. Every byte that carries no value is a named member, so a value-initialised record ({}) is
// all zero and the compiler adds no padding of its own.
#pragma once

#include "shmif/topicMetric.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vorn::common::shmif {

struct FieldStablizationTopicIn {
  std::int64_t timestamp;      // nominal instant of the update cycle (its deadline)
  std::uint32_t sample_id;     // cycle counter of the input bridge, from 1
  float gp1_cent_err_x;        // imaging cameras' centroid errors
  float gp1_cent_err_y;
  float gp2_cent_err_x;
  float gp2_cent_err_y;
  float gp3_cent_err_x;
  float gp3_cent_err_y;
  float pds_cent_err_x;
  float pds_cent_err_y;
  float gp1_wfs_tt_err_x;      // wavefront sensors' tip/tilt errors
  float gp1_wfs_tt_err_y;
  float gp2_wfs_tt_err_x;
  float gp2_wfs_tt_err_y;
  float gp3_wfs_tt_err_x;
  float gp3_wfs_tt_err_y;
  float pds_wfs_tt_err_x;
  float pds_wfs_tt_err_y;
  float gp1_pos_err_ra;        // pointing input: guide-probe position errors
  float gp1_pos_err_dec;
  float gp2_pos_err_ra;
  float gp2_pos_err_dec;
  float gp3_pos_err_ra;
  float gp3_pos_err_dec;
  float pds_pos_err_ra;        // always 0
  float pds_pos_err_dec;       // always 0
  float gp1_az;                // pointing input: guide-probe azimuths
  float gp2_az;
  float gp3_az;
  float pds_az;                // always 0
  float m5_tt_act_tip;         // M5 tip/tilt as reported (or the last M5 command, looped back)
  float m5_tt_act_tilt;
  float m4_tt_applied_tip;     // tip/tilt of M4's last applied setpoint (or the last FS M4 command)
  float m4_tt_applied_tilt;
  float tt_err_ins_tip;        // instrument command's tip/tilt error
  float tt_err_ins_tilt;
  float tt_ref_ins_tip;        // instrument command's tip/tilt reference
  float tt_ref_ins_tilt;
  float tel_north_angle;       // pointing input: telescope north angle
};

struct FieldStablizationTopicOut {
  std::int64_t timestamp;      // time of the answer
  std::uint32_t sample_id;     // the answer's sample id
  float gp1_cmd_ra;            // guide-probe commands (to the pointing output)
  float gp1_cmd_dec;
  float gp2_cmd_ra;
  float gp2_cmd_dec;
  float gp3_cmd_ra;
  float gp3_cmd_dec;
  float m5_tt_cmd_tip;         // M5 command (to the M5 output)
  float m5_tt_cmd_tilt;
  std::uint8_t reserved_1[8];  // not interpreted; copied into telemetry
  float m4_tt_cmd_tip;         // M4 command (to the AO tasks and the AO field-stabilization output)
  float m4_tt_cmd_tilt;
  std::uint8_t reserved_2[8];
  float ms_tt_cmd_alt;         // main-structure command (to the main-structure output)
  float ms_tt_cmd_az;
  std::uint8_t reserved_3[8];
  float gp1_cent_err_x;        // centroid errors as the controller used them; telemetry only
  float gp1_cent_err_y;
  float gp2_cent_err_x;
  float gp2_cent_err_y;
  float gp3_cent_err_x;
  float gp3_cent_err_y;
  float tt_err_tip;            // the controller's tip/tilt error (to the runtime monitor)
  float tt_err_tilt;
  std::uint32_t in_sample_id;  // sample_id of the input record the answer was computed from
  std::int64_t in_timestamp;   // timestamp of that input record
  float spare_channel_1;       // spares; telemetry only
  float spare_channel_2;
  float spare_channel_3;
  float spare_channel_4;
  float spare_channel_5;
  float spare_channel_6;
};

using FieldStabilizationTopicInMetric = TopicMetric<FieldStablizationTopicIn>;
using FieldStabilizationTopicOutMetric = TopicMetric<FieldStablizationTopicOut>;

// ---- Layout checks ------------------------------------------------------------------------------
static_assert(std::is_trivially_copyable_v<FieldStablizationTopicIn> && std::is_standard_layout_v<FieldStablizationTopicIn>);
static_assert(std::is_trivially_copyable_v<FieldStablizationTopicOut> && std::is_standard_layout_v<FieldStablizationTopicOut>);
static_assert(sizeof(FieldStablizationTopicIn) == 160);
static_assert(sizeof(FieldStablizationTopicOut) == 152);
static_assert(sizeof(FieldStabilizationTopicInMetric) == 176);
static_assert(sizeof(FieldStabilizationTopicOutMetric) == 168);

#define VORN_FS_OFFSET(T, field, offset) static_assert(offsetof(T, field) == (offset), #T "::" #field)
VORN_FS_OFFSET(FieldStablizationTopicIn, timestamp, 0);
VORN_FS_OFFSET(FieldStablizationTopicIn, sample_id, 8);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp1_cent_err_x, 12);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp1_cent_err_y, 16);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp2_cent_err_x, 20);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp2_cent_err_y, 24);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp3_cent_err_x, 28);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp3_cent_err_y, 32);
VORN_FS_OFFSET(FieldStablizationTopicIn, pds_cent_err_x, 36);
VORN_FS_OFFSET(FieldStablizationTopicIn, pds_cent_err_y, 40);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp1_wfs_tt_err_x, 44);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp1_wfs_tt_err_y, 48);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp2_wfs_tt_err_x, 52);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp2_wfs_tt_err_y, 56);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp3_wfs_tt_err_x, 60);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp3_wfs_tt_err_y, 64);
VORN_FS_OFFSET(FieldStablizationTopicIn, pds_wfs_tt_err_x, 68);
VORN_FS_OFFSET(FieldStablizationTopicIn, pds_wfs_tt_err_y, 72);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp1_pos_err_ra, 76);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp1_pos_err_dec, 80);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp2_pos_err_ra, 84);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp2_pos_err_dec, 88);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp3_pos_err_ra, 92);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp3_pos_err_dec, 96);
VORN_FS_OFFSET(FieldStablizationTopicIn, pds_pos_err_ra, 100);
VORN_FS_OFFSET(FieldStablizationTopicIn, pds_pos_err_dec, 104);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp1_az, 108);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp2_az, 112);
VORN_FS_OFFSET(FieldStablizationTopicIn, gp3_az, 116);
VORN_FS_OFFSET(FieldStablizationTopicIn, pds_az, 120);
VORN_FS_OFFSET(FieldStablizationTopicIn, m5_tt_act_tip, 124);
VORN_FS_OFFSET(FieldStablizationTopicIn, m5_tt_act_tilt, 128);
VORN_FS_OFFSET(FieldStablizationTopicIn, m4_tt_applied_tip, 132);
VORN_FS_OFFSET(FieldStablizationTopicIn, m4_tt_applied_tilt, 136);
VORN_FS_OFFSET(FieldStablizationTopicIn, tt_err_ins_tip, 140);
VORN_FS_OFFSET(FieldStablizationTopicIn, tt_err_ins_tilt, 144);
VORN_FS_OFFSET(FieldStablizationTopicIn, tt_ref_ins_tip, 148);
VORN_FS_OFFSET(FieldStablizationTopicIn, tt_ref_ins_tilt, 152);
VORN_FS_OFFSET(FieldStablizationTopicIn, tel_north_angle, 156);

VORN_FS_OFFSET(FieldStablizationTopicOut, timestamp, 0);
VORN_FS_OFFSET(FieldStablizationTopicOut, sample_id, 8);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp1_cmd_ra, 12);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp1_cmd_dec, 16);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp2_cmd_ra, 20);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp2_cmd_dec, 24);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp3_cmd_ra, 28);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp3_cmd_dec, 32);
VORN_FS_OFFSET(FieldStablizationTopicOut, m5_tt_cmd_tip, 36);
VORN_FS_OFFSET(FieldStablizationTopicOut, m5_tt_cmd_tilt, 40);
VORN_FS_OFFSET(FieldStablizationTopicOut, reserved_1, 44);
VORN_FS_OFFSET(FieldStablizationTopicOut, m4_tt_cmd_tip, 52);
VORN_FS_OFFSET(FieldStablizationTopicOut, m4_tt_cmd_tilt, 56);
VORN_FS_OFFSET(FieldStablizationTopicOut, reserved_2, 60);
VORN_FS_OFFSET(FieldStablizationTopicOut, ms_tt_cmd_alt, 68);
VORN_FS_OFFSET(FieldStablizationTopicOut, ms_tt_cmd_az, 72);
VORN_FS_OFFSET(FieldStablizationTopicOut, reserved_3, 76);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp1_cent_err_x, 84);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp1_cent_err_y, 88);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp2_cent_err_x, 92);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp2_cent_err_y, 96);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp3_cent_err_x, 100);
VORN_FS_OFFSET(FieldStablizationTopicOut, gp3_cent_err_y, 104);
VORN_FS_OFFSET(FieldStablizationTopicOut, tt_err_tip, 108);
VORN_FS_OFFSET(FieldStablizationTopicOut, tt_err_tilt, 112);
VORN_FS_OFFSET(FieldStablizationTopicOut, in_sample_id, 116);
VORN_FS_OFFSET(FieldStablizationTopicOut, in_timestamp, 120);
VORN_FS_OFFSET(FieldStablizationTopicOut, spare_channel_1, 128);
VORN_FS_OFFSET(FieldStablizationTopicOut, spare_channel_2, 132);
VORN_FS_OFFSET(FieldStablizationTopicOut, spare_channel_3, 136);
VORN_FS_OFFSET(FieldStablizationTopicOut, spare_channel_4, 140);
VORN_FS_OFFSET(FieldStablizationTopicOut, spare_channel_5, 144);
VORN_FS_OFFSET(FieldStablizationTopicOut, spare_channel_6, 148);

VORN_FS_OFFSET(FieldStabilizationTopicInMetric, timestamp, 0);
VORN_FS_OFFSET(FieldStabilizationTopicInMetric, valid, 8);
VORN_FS_OFFSET(FieldStabilizationTopicInMetric, padding, 9);
VORN_FS_OFFSET(FieldStabilizationTopicInMetric, record, 16);
VORN_FS_OFFSET(FieldStabilizationTopicOutMetric, timestamp, 0);
VORN_FS_OFFSET(FieldStabilizationTopicOutMetric, valid, 8);
VORN_FS_OFFSET(FieldStabilizationTopicOutMetric, padding, 9);
VORN_FS_OFFSET(FieldStabilizationTopicOutMetric, record, 16);
#undef VORN_FS_OFFSET

}  // namespace vorn::common::shmif
