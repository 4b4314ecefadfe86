// The records exchanged with the hesp modal controller, which runs in another process, and their
// telemetry copies:
//  - HespTopicIn (640 bytes): topic "hesp_in", written by the hesp input bridge for every accepted
//    set of modal coefficients, read by the controller;
//  - HespTopicOut (256 bytes): topic "hesp_out", the controller's answer, read by the hesp output
//    bridge;
//  - HespTopicInMetric (656) / HespTopicOutMetric (272): queues "hesp_in_telem" (every 500th record)
//    and "hesp_out_telem" (every 50th), behind a 16-byte head, read by the supervisor.
//
// Format (docs/controller-topics.md): plain records in host byte order (little-endian x86-64), the
// offsets below exact; time stamps are signed 64-bit TAI nanoseconds, sample ids unsigned 32-bit.
// Every byte that carries no value is a named member, so a value-initialised record is all zero.
#pragma once

#include "shmif/topicMetric.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace vorn::common::shmif {

inline constexpr std::size_t kHespModes = 52;

struct HespTopicIn {
  std::int64_t timestamp;                           // TAI time at which the bridge woke for this record
  std::uint32_t sample_id;                          // the bridge's record count, from 1
  std::array<float, kHespModes> coefficients;       // modal coefficients of the active FS camera
  std::array<float, kHespModes> m4_setpoints_applied;  // M4's last applied command on the 52 modes
  std::array<float, kHespModes> m4_setpoints_hesp;  // the controller's last command
  std::uint8_t padding[4];                          // no meaning; 0
};

struct HespTopicOut {
  std::int64_t timestamp;                      // time of the answer
  std::uint32_t sample_id;                     // the controller's answer count, from 1
  std::array<float, kHespModes> hesp_command;  // the 52-mode command
  std::uint32_t input_sample_id;               // sample_id of the HespTopicIn it was computed from
  std::int64_t input_timestamp;                // timestamp of that record
  float spare_channel_1;                       // spares; telemetry only
  float spare_channel_2;
  float spare_channel_3;
  float spare_channel_4;
  float spare_channel_5;
  float spare_channel_6;
};

using HespTopicInMetric = TopicMetric<HespTopicIn>;
using HespTopicOutMetric = TopicMetric<HespTopicOut>;

// ---- Layout checks ------------------------------------------------------------------------------
static_assert(std::is_trivially_copyable_v<HespTopicIn> && std::is_standard_layout_v<HespTopicIn>);
static_assert(std::is_trivially_copyable_v<HespTopicOut> && std::is_standard_layout_v<HespTopicOut>);
static_assert(sizeof(HespTopicIn) == 640);
static_assert(sizeof(HespTopicOut) == 256);
static_assert(sizeof(HespTopicInMetric) == 656);
static_assert(sizeof(HespTopicOutMetric) == 272);

#define VORN_HESP_OFFSET(T, field, offset) static_assert(offsetof(T, field) == (offset), #T "::" #field)
VORN_HESP_OFFSET(HespTopicIn, timestamp, 0);
VORN_HESP_OFFSET(HespTopicIn, sample_id, 8);
VORN_HESP_OFFSET(HespTopicIn, coefficients, 12);
VORN_HESP_OFFSET(HespTopicIn, m4_setpoints_applied, 220);
VORN_HESP_OFFSET(HespTopicIn, m4_setpoints_hesp, 428);
VORN_HESP_OFFSET(HespTopicIn, padding, 636);

VORN_HESP_OFFSET(HespTopicOut, timestamp, 0);
VORN_HESP_OFFSET(HespTopicOut, sample_id, 8);
VORN_HESP_OFFSET(HespTopicOut, hesp_command, 12);
VORN_HESP_OFFSET(HespTopicOut, input_sample_id, 220);
VORN_HESP_OFFSET(HespTopicOut, input_timestamp, 224);
VORN_HESP_OFFSET(HespTopicOut, spare_channel_1, 232);
VORN_HESP_OFFSET(HespTopicOut, spare_channel_2, 236);
VORN_HESP_OFFSET(HespTopicOut, spare_channel_3, 240);
VORN_HESP_OFFSET(HespTopicOut, spare_channel_4, 244);
VORN_HESP_OFFSET(HespTopicOut, spare_channel_5, 248);
VORN_HESP_OFFSET(HespTopicOut, spare_channel_6, 252);

VORN_HESP_OFFSET(HespTopicInMetric, timestamp, 0);
VORN_HESP_OFFSET(HespTopicInMetric, valid, 8);
VORN_HESP_OFFSET(HespTopicInMetric, padding, 9);
VORN_HESP_OFFSET(HespTopicInMetric, record, 16);
VORN_HESP_OFFSET(HespTopicOutMetric, timestamp, 0);
VORN_HESP_OFFSET(HespTopicOutMetric, valid, 8);
VORN_HESP_OFFSET(HespTopicOutMetric, padding, 9);
VORN_HESP_OFFSET(HespTopicOutMetric, record, 16);
#undef VORN_HESP_OFFSET

}  // namespace vorn::common::shmif
