// In-memory payloads of the pointing and field-stabilization (PFS) streams. The resamplers carry
// them whole inside vorn::defs::SampleData<...> and never read their fields. PfsPointingData is the
// telescope pointing that the M5 conversions read (host-order doubles, radians).
#pragma once

#include <type_traits>

namespace vorn::zarn {

// What the PFS input hands to the field-stabilization input: per guide probe its position error in
// right ascension and declination and its azimuth, and the telescope north angle.
struct PfsInputData {
  float gp1_pos_err_ra{0.0f};
  float gp1_pos_err_dec{0.0f};
  float gp2_pos_err_ra{0.0f};
  float gp2_pos_err_dec{0.0f};
  float gp3_pos_err_ra{0.0f};
  float gp3_pos_err_dec{0.0f};
  float gp1_az{0.0f};
  float gp2_az{0.0f};
  float gp3_az{0.0f};
  float tel_north_angle{0.0f};
};

// The field-stabilization controller's commanded correction of guide probes 1 to 3, in right
// ascension and declination, as the PFS output sends it.
struct PfsOutputData {
  float gp1_cmd_ra{0.0f};
  float gp1_cmd_dec{0.0f};
  float gp2_cmd_ra{0.0f};
  float gp2_cmd_dec{0.0f};
  float gp3_cmd_ra{0.0f};
  float gp3_cmd_dec{0.0f};
};

// The telescope pointing of the latest PFS sample: hour angle, declination, azimuth (north 0, east
// 90 degrees), zenith distance and the north angle.
struct PfsPointingData {
  double pointing_angle_1{0.0};  // hour angle
  double pointing_angle_2{0.0};  // declination
  double pointing_angle_3{0.0};  // azimuth
  double pointing_angle_4{0.0};  // zenith distance
  double north_angle{0.0};
};

static_assert(sizeof(PfsInputData) == 40 && std::is_trivially_copyable_v<PfsInputData>);
static_assert(sizeof(PfsOutputData) == 24 && std::is_trivially_copyable_v<PfsOutputData>);
static_assert(sizeof(PfsPointingData) == 40 && std::is_trivially_copyable_v<PfsPointingData>);

}  // namespace vorn::zarn
