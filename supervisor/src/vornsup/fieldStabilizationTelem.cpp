/*
 * Turns the records exchanged with the controller into database points and publish/subscribe
 * samples. Two constant tables pair each point's leaf name with a function that reads its value
 * from a record, and the constructors hand them to PointTelem. Both PublishToGZO methods work on
 * m_sample: they write its points if asked to, then build the vectors and move them into the
 * topic's sample inside an UpdateSample callback. RandomizeSample fills the same m_sample with
 * simulated values, which go out with the next PublishToGZO.
 */
#include "vornsup/fieldStabilizationTelem.hpp"

#include "vornsup/controllerTelem.hpp"

#include <cstring>

namespace vorn::app {

using common::shmif::FieldStabilizationTopicInMetric;
using common::shmif::FieldStabilizationTopicOutMetric;
using In = FieldStabilizationTopicInMetric;
using Out = FieldStabilizationTopicOutMetric;

namespace {

// One table row. The lambda captures nothing, so it can stand in a constexpr table; expr has to
// name the record m, the lambda's parameter. Nothing ties the leaf text to the member read: a row
// with the wrong float still compiles, so change both together.
#define VORN_FS_LEAF(T, leaf, expr) \
  { leaf, [](const T& m) -> PointValue { return expr; } }

constexpr TelemLeaf<In> kFsInLeaves[] = {
    VORN_FS_LEAF(In, "sample_id", m.record.sample_id),
    VORN_FS_LEAF(In, "gp1_cent_err_x", m.record.gp1_cent_err_x),
    VORN_FS_LEAF(In, "gp1_cent_err_y", m.record.gp1_cent_err_y),
    VORN_FS_LEAF(In, "gp2_cent_err_x", m.record.gp2_cent_err_x),
    VORN_FS_LEAF(In, "gp2_cent_err_y", m.record.gp2_cent_err_y),
    VORN_FS_LEAF(In, "gp3_cent_err_x", m.record.gp3_cent_err_x),
    VORN_FS_LEAF(In, "gp3_cent_err_y", m.record.gp3_cent_err_y),
    VORN_FS_LEAF(In, "pds_cent_err_x", m.record.pds_cent_err_x),
    VORN_FS_LEAF(In, "pds_cent_err_y", m.record.pds_cent_err_y),
    VORN_FS_LEAF(In, "gp1_pos_err_ra", m.record.gp1_pos_err_ra),
    VORN_FS_LEAF(In, "gp1_pos_err_dec", m.record.gp1_pos_err_dec),
    VORN_FS_LEAF(In, "gp2_pos_err_ra", m.record.gp2_pos_err_ra),
    VORN_FS_LEAF(In, "gp2_pos_err_dec", m.record.gp2_pos_err_dec),
    VORN_FS_LEAF(In, "gp3_pos_err_ra", m.record.gp3_pos_err_ra),
    VORN_FS_LEAF(In, "gp3_pos_err_dec", m.record.gp3_pos_err_dec),
    VORN_FS_LEAF(In, "pds_pos_err_ra", m.record.pds_pos_err_ra),
    VORN_FS_LEAF(In, "pds_pos_err_dec", m.record.pds_pos_err_dec),
    VORN_FS_LEAF(In, "gp1_az", m.record.gp1_az),
    VORN_FS_LEAF(In, "gp2_az", m.record.gp2_az),
    VORN_FS_LEAF(In, "gp3_az", m.record.gp3_az),
    VORN_FS_LEAF(In, "pds_az", m.record.pds_az),
    VORN_FS_LEAF(In, "m5_tt_act_tip", m.record.m5_tt_act_tip),
    VORN_FS_LEAF(In, "m5_tt_act_tilt", m.record.m5_tt_act_tilt),
    VORN_FS_LEAF(In, "m4_tt_applied_tip", m.record.m4_tt_applied_tip),
    VORN_FS_LEAF(In, "m4_tt_applied_tilt", m.record.m4_tt_applied_tilt),
    VORN_FS_LEAF(In, "tt_err_ins_tip", m.record.tt_err_ins_tip),
    VORN_FS_LEAF(In, "tt_err_ins_tilt", m.record.tt_err_ins_tilt),
    VORN_FS_LEAF(In, "tt_ref_ins_tip", m.record.tt_ref_ins_tip),
    VORN_FS_LEAF(In, "tt_ref_ins_tilt", m.record.tt_ref_ins_tilt),
    VORN_FS_LEAF(In, "tel_north_angle", m.record.tel_north_angle),
};

// Two rows are computed from the record instead of read from it: fs_calc_time and
// in_out_sample_id_diff. The answered record's id and time, on which they rest, have no rows of
// their own, and neither have the reserved pairs.
constexpr TelemLeaf<Out> kFsOutLeaves[] = {
    VORN_FS_LEAF(Out, "sample_id", m.record.sample_id),
    VORN_FS_LEAF(Out, "gp1_cmd_ra", m.record.gp1_cmd_ra),
    VORN_FS_LEAF(Out, "gp1_cmd_dec", m.record.gp1_cmd_dec),
    VORN_FS_LEAF(Out, "gp2_cmd_ra", m.record.gp2_cmd_ra),
    VORN_FS_LEAF(Out, "gp2_cmd_dec", m.record.gp2_cmd_dec),
    VORN_FS_LEAF(Out, "gp3_cmd_ra", m.record.gp3_cmd_ra),
    VORN_FS_LEAF(Out, "gp3_cmd_dec", m.record.gp3_cmd_dec),
    VORN_FS_LEAF(Out, "m5_tt_cmd_tip", m.record.m5_tt_cmd_tip),
    VORN_FS_LEAF(Out, "m5_tt_cmd_tilt", m.record.m5_tt_cmd_tilt),
    VORN_FS_LEAF(Out, "m4_tt_cmd_tip", m.record.m4_tt_cmd_tip),
    VORN_FS_LEAF(Out, "m4_tt_cmd_tilt", m.record.m4_tt_cmd_tilt),
    VORN_FS_LEAF(Out, "ms_tt_cmd_alt", m.record.ms_tt_cmd_alt),
    VORN_FS_LEAF(Out, "ms_tt_cmd_az", m.record.ms_tt_cmd_az),
    VORN_FS_LEAF(Out, "gp1_cent_err_x", m.record.gp1_cent_err_x),
    VORN_FS_LEAF(Out, "gp1_cent_err_y", m.record.gp1_cent_err_y),
    VORN_FS_LEAF(Out, "gp2_cent_err_x", m.record.gp2_cent_err_x),
    VORN_FS_LEAF(Out, "gp2_cent_err_y", m.record.gp2_cent_err_y),
    VORN_FS_LEAF(Out, "gp3_cent_err_x", m.record.gp3_cent_err_x),
    VORN_FS_LEAF(Out, "gp3_cent_err_y", m.record.gp3_cent_err_y),
    VORN_FS_LEAF(Out, "fs_calc_time", FieldStabilizationOutTelem::CalculationTime(m)),
    VORN_FS_LEAF(Out, "in_out_sample_id_diff", FieldStabilizationOutTelem::SampleIdDifference(m)),
    VORN_FS_LEAF(Out, "tt_err_tip", m.record.tt_err_tip),
    VORN_FS_LEAF(Out, "tt_err_tilt", m.record.tt_err_tilt),
    VORN_FS_LEAF(Out, "spare_channel_1", m.record.spare_channel_1),
    VORN_FS_LEAF(Out, "spare_channel_2", m.record.spare_channel_2),
    VORN_FS_LEAF(Out, "spare_channel_3", m.record.spare_channel_3),
    VORN_FS_LEAF(Out, "spare_channel_4", m.record.spare_channel_4),
    VORN_FS_LEAF(Out, "spare_channel_5", m.record.spare_channel_5),
    VORN_FS_LEAF(Out, "spare_channel_6", m.record.spare_channel_6),
};

#undef VORN_FS_LEAF

// The two floats that follow a command pair in the answer (carried through, not interpreted).
vornif::FloatVector ReservedPair(const std::uint8_t (&bytes)[8]) {
  // The bytes are copied because reading them through a float pointer would break the language's
  // aliasing and alignment rules. The parameter is a reference to an array of exactly 8 bytes, the
  // size of two 4-byte floats, so a field of another length does not compile.
  float values[2];
  std::memcpy(values, bytes, sizeof(values));
  return FrozenVector(values);
}

// Draws for each field in turn.
void Fill(std::initializer_list<float*> fields, float scale) {
  // The ranges stated in the header are 0 to 9999 steps of scale, so the largest value is 9999 *
  // scale.
  for (float* field : fields) *field = SimulatedValue(scale);
}

}  // namespace

FieldStabilizationInTelem::FieldStabilizationInTelem(const std::string& name) : PointTelem(name, kFsInLeaves) {}

// The points and the sample are independent: a failed point write does not keep the sample from
// being updated. The return value speaks for the points alone, so it says nothing about whether an
// interface was there to take the sample.
bool FieldStabilizationInTelem::PublishToGZO(bool writePesk) {
  VORNSUP_LOG_TRACE("Writing object to Pesk: {}", GetName());
  const In& m = m_sample;
  const auto& r = m.record;
  // Stays true when no points are asked for, so that leaving them out does not count as a failure.
  bool result = true;
  if (writePesk) {
    VORNSUP_LOG_TRACE("Field Stabilization Input Telemetry Publish Time: {} Centroid Err: {}, {}",
                      TaiText(m.timestamp), r.gp1_cent_err_x, r.gp1_cent_err_y);
    result = WriteSamplePoints(true);
  }
  if (const auto pubSub = SetUpInterfaceOrSay()) {
    // The vectors are built before UpdateSample is called, which leaves only moves and plain
    // assignments to the callback.
    vorntypes::FieldStablizationTopicIn fields;
    // A pair carries no names, so the argument order alone tells its values apart: x before y, ra
    // before dec, tip before tilt.
    fields.gp1_cent_err = FrozenPair(r.gp1_cent_err_x, r.gp1_cent_err_y);
    fields.gp2_cent_err = FrozenPair(r.gp2_cent_err_x, r.gp2_cent_err_y);
    fields.gp3_cent_err = FrozenPair(r.gp3_cent_err_x, r.gp3_cent_err_y);
    fields.pds_cent_err = FrozenPair(r.pds_cent_err_x, r.pds_cent_err_y);
    fields.gp1_pos_err = FrozenPair(r.gp1_pos_err_ra, r.gp1_pos_err_dec);
    fields.gp2_pos_err = FrozenPair(r.gp2_pos_err_ra, r.gp2_pos_err_dec);
    fields.gp3_pos_err = FrozenPair(r.gp3_pos_err_ra, r.gp3_pos_err_dec);
    fields.pds_pos_err = FrozenPair(r.pds_pos_err_ra, r.pds_pos_err_dec);
    fields.m5_tt_act = FrozenPair(r.m5_tt_act_tip, r.m5_tt_act_tilt);
    fields.m4_tt_applied = FrozenPair(r.m4_tt_applied_tip, r.m4_tt_applied_tilt);
    fields.tt_err_ins = FrozenPair(r.tt_err_ins_tip, r.tt_err_ins_tilt);
    fields.tt_ref_ins = FrozenPair(r.tt_ref_ins_tip, r.tt_ref_ins_tilt);
    pubSub->UpdateSample<vorntypes::FieldStablizationTopicIn>([&](vorntypes::FieldStablizationTopicIn& s) {
      // The next statement replaces the whole sample, so the flag that RandomizeSample had set is
      // carried over first; without this line each publish would lose it.
      fields.simulated = s.simulated;
      // Has to come before the stamp and the single floats below, which it would otherwise
      // overwrite. A member that is set neither in fields nor below does not keep its previous
      // value.
      s = std::move(fields);
      controller::StampSample(s, m);
      s.gp1_az = r.gp1_az;
      s.gp2_az = r.gp2_az;
      s.gp3_az = r.gp3_az;
      s.pds_az = r.pds_az;
      s.tel_north_angle = r.tel_north_angle;
    });
  }
  return result;
}

// Draws a record into m_sample in place of a received one. The interface is given only the
// validity and the simulation flag here, not the drawn values.
bool FieldStabilizationInTelem::RandomizeSample() {
  In& m = m_sample;
  auto& r = m.record;
  // Also settles m.valid, which is passed on at the end: the draws below touch only floats.
  controller::StartSimulatedRecord(m);
  Fill({&r.gp1_cent_err_x, &r.gp1_cent_err_y, &r.gp2_cent_err_x, &r.gp2_cent_err_y, &r.gp3_cent_err_x,
        &r.gp3_cent_err_y, &r.pds_cent_err_x, &r.pds_cent_err_y},
       0.001f);
  // 9999 * 0.000001 = 0.009999, a thousandth of the centroid errors' range.
  Fill({&r.gp1_pos_err_ra, &r.gp1_pos_err_dec, &r.gp2_pos_err_ra, &r.gp2_pos_err_dec, &r.gp3_pos_err_ra,
        &r.gp3_pos_err_dec, &r.pds_pos_err_ra, &r.pds_pos_err_dec},
       0.000001f);
  Fill({&r.gp1_az, &r.gp2_az, &r.gp3_az, &r.pds_az}, 0.0003f);
  Fill({&r.m5_tt_act_tip, &r.m5_tt_act_tilt, &r.m4_tt_applied_tip, &r.m4_tt_applied_tilt, &r.tt_err_ins_tip,
        &r.tt_err_ins_tilt, &r.tt_ref_ins_tip, &r.tt_ref_ins_tilt},
       0.00001f);
  // 9999 * 0.036 = 359.964, so the angle stays below a full turn.
  Fill({&r.tel_north_angle}, 0.036f);
  if (const auto pubSub = SetUpInterface()) pubSub->UpdateFieldStabilizationInSample(m.valid != 0, true);
  return true;
}

FieldStabilizationOutTelem::FieldStabilizationOutTelem(const std::string& name) : PointTelem(name, kFsOutLeaves) {}

float FieldStabilizationOutTelem::CalculationTime(const Out& m) noexcept {
  // The times are subtracted as integers, since a float's roughly seven digits could not hold a
  // full time stamp. The division turns nanoseconds into whole microseconds and drops the rest:
  // 1234567 becomes 1234, which the next line returns as 0.001234 seconds.
  const std::int64_t microseconds = (m.record.timestamp - m.record.in_timestamp) / 1000;
  return static_cast<float>(microseconds) / 1000000.0f;
}

std::int32_t FieldStabilizationOutTelem::SampleIdDifference(const Out& m) noexcept {
  // The unsigned subtraction wraps and the cast reads the result as signed, so the difference
  // stays small when the counter passes its end: id 2 answering id 4294967295 gives 3, and the
  // reverse gives -3.
  return static_cast<std::int32_t>(m.record.sample_id - m.record.in_sample_id);
}

// Follows the same course as the input's method, with the same meaning of the return value.
bool FieldStabilizationOutTelem::PublishToGZO(bool writePesk) {
  VORNSUP_LOG_TRACE("Writing object to Pesk: {}", GetName());
  const Out& m = m_sample;
  const auto& r = m.record;
  bool result = true;
  if (writePesk) {
    VORNSUP_LOG_TRACE("Field Stabilization Output Telemetry Publish Time: {} Centroid Err: {}, {}",
                      TaiText(m.timestamp), r.gp1_cent_err_x, r.gp1_cent_err_y);
    result = WriteSamplePoints(true);
  }
  if (const auto pubSub = SetUpInterfaceOrSay()) {
    vorntypes::FieldStablizationTopicOut fields;
    fields.gp1_cmd = FrozenPair(r.gp1_cmd_ra, r.gp1_cmd_dec);
    fields.gp2_cmd = FrozenPair(r.gp2_cmd_ra, r.gp2_cmd_dec);
    fields.gp3_cmd = FrozenPair(r.gp3_cmd_ra, r.gp3_cmd_dec);
    fields.m5_tt_cmd = FrozenPair(r.m5_tt_cmd_tip, r.m5_tt_cmd_tilt);
    // The reserved fields 1, 2 and 3 follow the M5, M4 and MS commands in that order. Their values
    // go out only in the sample.
    fields.m5_tt_aux = ReservedPair(r.reserved_1);
    fields.m4_tt_cmd = FrozenPair(r.m4_tt_cmd_tip, r.m4_tt_cmd_tilt);
    fields.m4_tt_aux = ReservedPair(r.reserved_2);
    fields.ms_tt_cmd = FrozenPair(r.ms_tt_cmd_alt, r.ms_tt_cmd_az);
    fields.ms_tt_aux = ReservedPair(r.reserved_3);
    fields.gp1_cent_err = FrozenPair(r.gp1_cent_err_x, r.gp1_cent_err_y);
    fields.gp2_cent_err = FrozenPair(r.gp2_cent_err_x, r.gp2_cent_err_y);
    fields.gp3_cent_err = FrozenPair(r.gp3_cent_err_x, r.gp3_cent_err_y);
    fields.tt_err = FrozenPair(r.tt_err_tip, r.tt_err_tilt);
    pubSub->UpdateSample<vorntypes::FieldStablizationTopicOut>([&](vorntypes::FieldStablizationTopicOut& s) {
      // Saved ahead of the move for the same reason as in the input sample.
      fields.simulated = s.simulated;
      s = std::move(fields);
      controller::StampSample(s, m);
      // The sample carries the answered id itself, where the points carry only the difference. It
      // and the spare channels are not part of fields, so they must be set after the move.
      s.in_sample_id = r.in_sample_id;
      controller::CopySpareChannels(s, r);
    });
  }
  return result;
}

// The draws leave out the tt_err values, the reserved pairs and the answered record's id and time.
// These keep what StartSimulatedRecord leaves in them, and the two derived points of a simulated
// record follow from that.
bool FieldStabilizationOutTelem::RandomizeSample() {
  Out& m = m_sample;
  auto& r = m.record;
  controller::StartSimulatedRecord(m);
  Fill({&r.gp1_cent_err_x, &r.gp1_cent_err_y, &r.gp2_cent_err_x, &r.gp2_cent_err_y, &r.gp3_cent_err_x,
        &r.gp3_cent_err_y},
       0.001f);
  Fill({&r.gp1_cmd_ra, &r.gp1_cmd_dec, &r.gp2_cmd_ra, &r.gp2_cmd_dec, &r.gp3_cmd_ra, &r.gp3_cmd_dec}, 0.000001f);
  Fill({&r.ms_tt_cmd_alt, &r.ms_tt_cmd_az}, 0.000001f);
  // 9999 * 0.0003 = 2.9997, a wider range than the 0.09999 of the simulated tip/tilt values in the
  // input record.
  Fill({&r.m5_tt_cmd_tip, &r.m5_tt_cmd_tilt}, 0.0003f);
  Fill({&r.m4_tt_cmd_tip, &r.m4_tt_cmd_tilt}, 0.0003f);
  controller::SimulateSpareChannels(r, 0.000001f);
  if (const auto pubSub = SetUpInterface()) pubSub->UpdateFieldStabilizationOutSample(m.valid != 0, true);
  return true;
}

}  // namespace vorn::app
