// The last block a command passes before it goes to the adaptive mirror M4: it keeps the mirror's
// actuators within a step limit and a position limit by scaling the managed modes of the command.
//
// The command has n = 5352 modal values; its first m (the managed modes) map to the 5352 actuator
// positions through the modes-to-positions matrix P (n rows of m values, row after row: element
// (i, j) at i * m + j). With prev the setpoint M4 last applied, d = in - prev, dp = P d and
// p0 = P prev (single-precision products over the first m values), and |max| the largest absolute
// value of a vector (a NaN element never wins unless it is the first):
//  - delta scaling (limits the step from prev):
//      s_v = min(threshold_velocity / |max dp|, 1)        (inf and NaN give 1)
//      p1  = p0 + s_v dp
//      s_g = (threshold_gap - |max p0|) / (|max dp| s_v)   when |max p1| > threshold_gap, else 1;
//            not clamped (negative when prev already lies beyond the gap limit), and held at 1 when
//            its divisor is 0 (no step to scale: the quotient would be infinite or NaN)
//      out[i] = prev[i] + s_g s_v d[i] for i < m, in[i] beyond
//  - absolute scaling (limits the command itself):
//      c = |max (p0 + dp)|, s_g = threshold_gap / c, e = |max dp|,
//      s_t = 1 when e = 0, else min(threshold_velocity / e, 1),
//      s_v = 1 when c = 0, else |max (p0 + s_t dp)| / c,
//      f = the smallest of 1, s_g and s_v (a NaN candidate is never taken)
//      out[i] = f in[i] for i < m, in[i] beyond
// A combined factor of exactly 1 leaves out = in bit for bit.
//
// Errors (std::runtime_error at construction, not logged here: the AO tasks thread logs them):
//  - managed modes outside 1 to 5352: "M4SaturationManagement: ERROR: Wrong 'managed_modes' value =
//    <m>, must lie in 1 to 5352";
//  - a matrix of another size than 5352 x m: "M4SaturationManagement: ERROR: Wrong size of the M2P
//    projection matrix, size = <size>, but should be 5352 x <m> = <5352 m>";
//  - a threshold below 0 or NaN: "M4SaturationManagement: ERROR: Wrong 'delta_threshold', must be a
//    positive value." (velocity) and "... Wrong 'gap_threshold', must be a positive value." (gap).
//    Zero passes.
// Threads: one thread (the AO tasks); no locks.
// Hot path: two matrix-vector products of 5352 x m and a few vector passes; every vector is
// allocated at construction. The product P prev depends on prev alone: UpdatePrevious computes it
// when prev changes (the AO tasks do so after each answer), and Work then does only P d.
#pragma once

#include "hirlo/hirlo.hpp"
#include "vorn/defs/aoStreamTypes.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn::ao_tasks {

class M4SaturationManagement {
 public:
  struct Config {
    bool delta_scaling = true;            // "delta_scaling"
    std::uint32_t managed_modes = 0;      // m, "managed_modes"
    std::vector<float> m2p;               // 5352 x m, row after row
    float threshold_velocity = 0.0f;      // "threshold_velocity": largest actuator step per command
    float threshold_gap = 0.0f;           // "threshold_gap": largest absolute actuator position
  };

  static constexpr std::size_t M4_CMD_SIZE = defs::M4_CMD_SIZE;

  // Time points of one Work (0: not reached): [0] start, [1] positions computed, [2] gap factor,
  // [3] temporary velocity factor, [4] velocity factor (absolute scaling), [5] velocity factor,
  // [6] intermediate positions, [7] gap factor (delta scaling), [8] output written.
  struct TimeStats {
    std::array<hirlo::Hirlo::time_point, 9> t{};
    void Clear() noexcept { t.fill(hirlo::Hirlo::time_point{}); }
  };

  // Takes the configuration (the matrix is moved in), allocates the vectors, checks as above and
  // logs the settings at spdlog TRACE.
  explicit M4SaturationManagement(Config config);

  void Work(std::span<const float, M4_CMD_SIZE> in, std::span<const float, M4_CMD_SIZE> prev,
            std::span<float, M4_CMD_SIZE> out) noexcept;
  // Computes the positions of prev (P prev) now, for the next Work with the same prev to take
  // instead of computing them: the caller moves that product off the path from input to command.
  // Work checks that its prev's managed modes are the ones given here (bit for bit) and computes
  // the product itself otherwise, so the result never depends on this call.
  void UpdatePrevious(std::span<const float, M4_CMD_SIZE> prev) noexcept;
  void ScalingOfDeltaCommand(std::span<const float, M4_CMD_SIZE> in, std::span<const float, M4_CMD_SIZE> prev,
                             std::span<float, M4_CMD_SIZE> out) noexcept;
  void ScalingOfAbsoluteCommand(std::span<const float, M4_CMD_SIZE> in, std::span<float, M4_CMD_SIZE> out) noexcept;

  // The step durations of the last Work at DEBUG on the library logger, when that logger accepts
  // DEBUG.
  void PrintTimeStats() const;

  const TimeStats& GetTimeStats() const noexcept { return m_timeStats; }
  bool IsDeltaScaling() const noexcept { return m_deltaScaling; }
  std::uint32_t GetManagedModes() const noexcept { return m_managedModes; }

 private:
  TimeStats m_timeStats;
  std::vector<float> m_delta;          // d = in - prev, over the managed modes
  std::vector<float> m_positionSteps;  // dp = P d
  std::vector<float> m_prevPositions;  // p0 = P prev for the prev whose managed modes are m_prevKey
  std::vector<float> m_workPositions;  // p1 (delta scaling); q and p_v (absolute scaling)
  bool m_deltaScaling;
  std::uint32_t m_managedModes;
  std::vector<float> m_m2p;
  float m_thresholdVelocity;
  float m_thresholdGap;
  std::vector<float> m_prevKey;        // the managed modes of the prev that m_prevPositions belongs to
  bool m_prevPositionsValid = false;
};

}  // namespace vorn::ao_tasks
