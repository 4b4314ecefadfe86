/*
 * Keeps one 5352-value offset vector, zero at first, that callers add in scaled form to their own
 * vectors or replace whole.
 */
#include "vorn/ao_tasks/m4ReferenceShape.hpp"

#include "vorn/common/math/linearAlgebra.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

namespace vorn::ao_tasks {

M4ReferenceShape::M4ReferenceShape() : m_shape(defs::M4_CMD_SIZE, 0.0f) {
  spdlog::trace("M4 Reference Shape block: no parameters");
}

void M4ReferenceShape::ApplyRefShape(float factor, std::span<float> target) const noexcept {
  // The smaller size decides: a 4866-value answer takes the first 4866 shape values and the
  // remaining 486 are not used.
  const std::size_t n = std::min(target.size(), m_shape.size());
  common::math::cblas_AddVectors(factor, std::span<const float>(m_shape.data(), n), target.first(n));
}

void M4ReferenceShape::UpdateRefShape(std::span<const float, defs::M4_CMD_SIZE> values) {
  std::unique_lock lock(m_mutex);
  std::copy(values.begin(), values.end(), m_shape.begin());
  spdlog::trace("M4 Reference Shape block: updated reference shape");
}

}  // namespace vorn::ao_tasks
