// How the test controller (tools/controllerPeer.cpp) answers, shared with the tests that check what
// the bridges made of the answers.
//
// Field stabilization: one answer per input record, with the input's sample id as its own, and
// every float field i (in record order, counting from 0 at gp1_cmd_ra) = sample_id * 100 + i.
// Hesp: answers counted from a first id (normally 1); the command is 1.0 in mode
// (input sample id - 1) mod 52 and 0 elsewhere, so its Hesp2Ins image is one row of the matrix.
#pragma once

#include "shmif/fieldStabilizationTopics.hpp"
#include "shmif/hespTopics.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bridgetest {

using vorn::common::shmif::FieldStablizationTopicIn;
using vorn::common::shmif::FieldStablizationTopicOut;
using vorn::common::shmif::HespTopicIn;
using vorn::common::shmif::HespTopicOut;

// The value of float field i of the answer to input sample id.
inline float FsAnswerValue(std::uint32_t sampleId, int field) {
  return static_cast<float>(sampleId) * 100.0f + static_cast<float>(field);
}

// Float field indices of FieldStablizationTopicOut (offset - 12) / 4, for the fields the bridge uses.
constexpr int kGp1CmdRa = 0, kM5Tip = 6, kM5Tilt = 7, kM4Tip = 10, kM4Tilt = 11, kMsAlt = 14, kMsAz = 15,
              kTtErrTip = 24, kTtErrTilt = 25;

inline FieldStablizationTopicOut FsAnswer(const FieldStablizationTopicIn& in, std::int64_t now) {
  FieldStablizationTopicOut out{};
  out.timestamp = now;
  out.sample_id = in.sample_id;
  // Every 4-byte field between sample_id and in_sample_id, reserved ones included.
  for (int i = 0; i < 26; ++i) {
    const float v = FsAnswerValue(in.sample_id, i);
    std::memcpy(reinterpret_cast<char*>(&out) + 12 + 4 * i, &v, sizeof(v));
  }
  out.in_sample_id = in.sample_id;
  out.in_timestamp = in.timestamp;
  out.spare_channel_1 = 1.0f;
  return out;
}

inline std::size_t HespAnswerMode(std::uint32_t inputSampleId) {
  return (inputSampleId + vorn::common::shmif::kHespModes - 1) % vorn::common::shmif::kHespModes;
}

inline HespTopicOut HespAnswer(const HespTopicIn& in, std::uint32_t answerId, std::int64_t now) {
  HespTopicOut out{};
  out.timestamp = now;
  out.sample_id = answerId;
  out.hesp_command[HespAnswerMode(in.sample_id)] = 1.0f;
  out.input_sample_id = in.sample_id;
  out.input_timestamp = in.timestamp;
  return out;
}

}  // namespace bridgetest
