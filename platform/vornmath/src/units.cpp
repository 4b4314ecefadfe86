// The conversions are inline; this unit gives the shared library its object file.
#include "vorn/common/math/units.hpp"

namespace vorn::common::math {
static_assert(deg2rad(180.0) > 3.14159 && deg2rad(180.0) < 3.1416);
}  // namespace vorn::common::math
