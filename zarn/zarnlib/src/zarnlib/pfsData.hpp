// In-memory payloads of the pointing and field-stabilization (PFS) streams. The resamplers carry
// them whole inside vorn::defs::SampleData<...> and never read their fields.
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

static_assert(sizeof(PfsInputData) == 40 && std::is_trivially_copyable_v<PfsInputData>);
static_assert(sizeof(PfsOutputData) == 24 && std::is_trivially_copyable_v<PfsOutputData>);

}  // namespace vorn::zarn
