// The shape of the adaptive mirror M4 around which the M4 commands are built.
//
// The executor adds it to every assembled command (factor +1) and subtracts it from every answer
// of M4 (factor -1), so that the commands of the instrument or the telescope are offsets from it.
// At each handover to an instrument-driven mode it becomes the setpoint M4 last applied, which
// keeps the mirror continuous across the change of command source. Zero at construction.
//
// Threads: UpdateRefShape takes the shape's lock exclusively; ApplyRefShape reads without it. Both
// are called from the AO tasks thread only, so they never overlap; the lock only guards against an
// updater on another thread.
// Hot path: ApplyRefShape is one vector update of at most 5352 values; nothing allocates after
// construction.
#pragma once

#include "vorn/defs/aoStreamTypes.hpp"

#include <shared_mutex>
#include <span>
#include <vector>

namespace vorn::ao_tasks {

class M4ReferenceShape {
 public:
  // Logs "M4 Reference Shape block: no parameters" at spdlog TRACE.
  M4ReferenceShape();

  // target[i] += factor * shape[i] over the first min(5352, target.size()) values.
  void ApplyRefShape(float factor, std::span<float> target) const noexcept;
  // The shape becomes the values; logs "M4 Reference Shape block: updated reference shape" at
  // spdlog TRACE.
  void UpdateRefShape(std::span<const float, defs::M4_CMD_SIZE> values);

  std::span<const float, defs::M4_CMD_SIZE> GetRefShape() const noexcept {
    return std::span<const float, defs::M4_CMD_SIZE>(m_shape.data(), defs::M4_CMD_SIZE);
  }

 private:
  std::vector<float> m_shape;         // M4_CMD_SIZE values, M4 command order
  mutable std::shared_mutex m_mutex;  // exclusive while the shape is replaced
};

}  // namespace vorn::ao_tasks
