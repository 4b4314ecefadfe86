/*
 * Fills the two slots that hand a PFS sample on: one keeps the guide-probe errors, the azimuths
 * and the north angle as floats, the other the pointing angles without narrowing. Both setters
 * write the values first and finish with StoreSampleHead, which takes the sample id and the time
 * stamp. The target slot gets a preset pointing at construction, so it has a defined value before
 * the first PFS sample.
 */
#include "zarnlib/pfsDataSync.hpp"

namespace vorn::zarn {

void PfsInputDataSetter::SetData(PfsInputData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
                                 const pfs::PFSTargetData& sample, defs::sample_id_t newSampleId,
                                 const hirlo::Hirlo::time_point& newTimestamp) const noexcept {
  // Narrowing turns a finite double beyond the float range into inf, which is why PfsInput tests
  // the narrowed values before it hands a sample on.
  const auto f = [](const defs::BigEndianDouble& d) { return static_cast<float>(d.value()); };
  value.gp1_pos_err_ra = f(sample.gp1.pos_err_ra);
  value.gp1_pos_err_dec = f(sample.gp1.pos_err_dec);
  value.gp2_pos_err_ra = f(sample.gp2.pos_err_ra);
  value.gp2_pos_err_dec = f(sample.gp2.pos_err_dec);
  value.gp3_pos_err_ra = f(sample.gp3.pos_err_ra);
  value.gp3_pos_err_dec = f(sample.gp3.pos_err_dec);
  value.gp1_az = f(sample.gp1.az);
  value.gp2_az = f(sample.gp2.az);
  value.gp3_az = f(sample.gp3.az);
  value.tel_north_angle = f(sample.pointing.north_angle);
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, false);
}

void PfsTargetDataSetter::SetData(PfsPointingData& value, SampleIdAtomic& sampleId, TimestampAtomic& timestamp,
                                  const pfs::TelPointingData& pointing, defs::sample_id_t newSampleId,
                                  const hirlo::Hirlo::time_point& newTimestamp) const noexcept {
  value = {pointing.pointing_angle_1.value(), pointing.pointing_angle_2.value(), pointing.pointing_angle_3.value(),
           pointing.pointing_angle_4.value(), pointing.north_angle.value()};
  StoreSampleHead(sampleId, timestamp, newSampleId, newTimestamp, false);
}

PfsTargetDataSync::PfsTargetDataSync() {
  // The preset goes in through the setter, as a PFS sample would bring it, and leaves no mark.
  pfs::TelPointingData preset;
  preset.pointing_angle_1 = kPresetPointing.pointing_angle_1;
  preset.pointing_angle_2 = kPresetPointing.pointing_angle_2;
  preset.pointing_angle_3 = kPresetPointing.pointing_angle_3;
  preset.pointing_angle_4 = kPresetPointing.pointing_angle_4;
  preset.north_angle = kPresetPointing.north_angle;
  m_attribute.SetData(preset, defs::sample_id_t{0}, hirlo::Hirlo::time_point{});
  // Otherwise the preset, with id 0 and the epoch as its stamp, could be taken for a received
  // sample.
  m_attribute.ClearNewData();
}

}  // namespace vorn::zarn
