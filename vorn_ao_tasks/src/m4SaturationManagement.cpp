/*
 * Limits a modal command by working out, through one matrix, the actuator positions it leads to
 * and rescaling its managed modes by a single factor. Work fills the shared member vectors first:
 * the modal difference, its position step and the positions of the previous setpoint, which
 * UpdatePrevious caches under that setpoint's managed modes. It then hands over to one of two
 * scaling methods, chosen at construction. Both read those vectors instead of computing them, so
 * their result fits the current command only after Work has prepared them.
 */
#include "vorn/ao_tasks/m4SaturationManagement.hpp"

#include "timingText.hpp"
#include "vorn/common/math/linearAlgebra.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vorn::ao_tasks {

using hirlo::Hirlo;

namespace {

// |v[i]| of the element with the largest absolute value, the first one when several share it; a
// comparison with NaN never replaces the current element (so NaN wins only as the first element).
// Only the absolute value is needed, so the scan runs in independent lanes, each started from
// |v[0]| (a NaN there stays in every lane, as it would in one) and merged with the same rule.
float MaxAbs(std::span<const float> v) noexcept {
  constexpr std::size_t kLanes = 16;
  std::array<float, kLanes> lane;
  // Reads v[0] without a size check, so v must not be empty; the callers pass vectors of 5352
  // values.
  lane.fill(std::fabs(v[0]));
  std::size_t i = 1;
  // Element 0 is already in every lane, so the blocks start at 1. For 5352 values, 334 blocks
  // cover indices 1 to 5344 and the tail loop below takes the last 7.
  for (; i + kLanes <= v.size(); i += kLanes) {
    for (std::size_t k = 0; k < kLanes; ++k) {
      const float a = std::fabs(v[i + k]);
      lane[k] = a > lane[k] ? a : lane[k];
    }
  }
  float best = lane[0];
  for (std::size_t k = 1; k < kLanes; ++k) best = lane[k] > best ? lane[k] : best;
  for (; i < v.size(); ++i) {
    const float a = std::fabs(v[i]);
    best = a > best ? a : best;
  }
  return best;
}

// q when q < 1, else 1: +inf and NaN give 1.
float MinOne(float q) noexcept { return q < 1.0f ? q : 1.0f; }

}  // namespace

// The members are built before the body checks anything, so the size of m_prevKey is capped at
// 5352: a managed_modes of 4294967295 then reaches the exception below instead of first requesting
// about 16 GiB.
M4SaturationManagement::M4SaturationManagement(Config config)
    : m_delta(M4_CMD_SIZE, 0.0f),
      m_positionSteps(M4_CMD_SIZE, 0.0f),
      m_prevPositions(M4_CMD_SIZE, 0.0f),
      m_workPositions(M4_CMD_SIZE, 0.0f),
      m_deltaScaling(config.delta_scaling),
      m_managedModes(config.managed_modes),
      m_m2p(std::move(config.m2p)),
      m_thresholdVelocity(config.threshold_velocity),
      m_thresholdGap(config.threshold_gap),
      m_prevKey(std::min<std::size_t>(config.managed_modes, M4_CMD_SIZE), 0.0f) {
  // Later code takes the first m_managedModes values of 5352-value spans without checking again,
  // so this range is what keeps those accesses in bounds.
  if (m_managedModes < 1 || m_managedModes > M4_CMD_SIZE) {
    throw std::runtime_error(fmt::format(
        "M4SaturationManagement: ERROR: Wrong 'managed_modes' value = {}, must lie in 1 to {}", m_managedModes,
        M4_CMD_SIZE));
  }
  // The expected size is computed as std::size_t; 50 managed modes need 5352 x 50 = 267600 values.
  if (m_m2p.size() != M4_CMD_SIZE * m_managedModes) {
    throw std::runtime_error(fmt::format(
        "M4SaturationManagement: ERROR: Wrong size of the M2P projection matrix, size = {}, but should be {} x {} = {}",
        m_m2p.size(), M4_CMD_SIZE, m_managedModes, M4_CMD_SIZE * m_managedModes));
  }
  // Written so that NaN fails too: it would switch the limit off without a word.
  if (!(m_thresholdVelocity >= 0.0f)) {
    throw std::runtime_error("M4SaturationManagement: ERROR: Wrong 'delta_threshold', must be a positive value.");
  }
  if (!(m_thresholdGap >= 0.0f)) {
    throw std::runtime_error("M4SaturationManagement: ERROR: Wrong 'gap_threshold', must be a positive value.");
  }
  spdlog::trace(
      "M4SaturationManagement block: delta = {}, managed_modes = {}, m2p = [{}, {}], threshold_velocity = {}, "
      "threshold_gap = {}",
      m_deltaScaling, m_managedModes, M4_CMD_SIZE, m_managedModes, m_thresholdVelocity, m_thresholdGap);
}

void M4SaturationManagement::UpdatePrevious(std::span<const float, M4_CMD_SIZE> prev) noexcept {
  const auto managed = prev.first(m_managedModes);
  // Comparing bits lets an identical NaN count as a match, while 0.0 against -0.0 merely repeats
  // the product. The flag is needed because the key starts as zeros: an all-zero first prev would
  // otherwise match before any product had run.
  if (m_prevPositionsValid && std::memcmp(managed.data(), m_prevKey.data(), managed.size_bytes()) == 0) return;
  common::math::cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0f, std::span<const float>(m_m2p), managed, 0.0f,
                                             std::span<float>(m_prevPositions));
  // Key and positions have to change together; a key stored without its product would make the
  // next call keep stale positions.
  std::copy(managed.begin(), managed.end(), m_prevKey.begin());
  m_prevPositionsValid = true;
}

void M4SaturationManagement::Work(std::span<const float, M4_CMD_SIZE> in, std::span<const float, M4_CMD_SIZE> prev,
                                  std::span<float, M4_CMD_SIZE> out) noexcept {
  m_timeStats.Clear();
  m_timeStats.t[0] = Hirlo::now();
  // d beyond the managed modes is never read (the products and the scaled modes use its first m).
  std::transform(in.begin(), in.begin() + m_managedModes, prev.begin(), m_delta.begin(),
                 [](float a, float b) { return a - b; });
  common::math::cblas_MultiplyMatrixByVector(CblasNoTrans, 1.0f, std::span<const float>(m_m2p),
                                             std::span<const float>(m_delta.data(), m_managedModes), 0.0f,
                                             std::span<float>(m_positionSteps));
  // The interval from t[0] to t[1] therefore covers one matrix product when the positions were
  // ready, and two otherwise.
  UpdatePrevious(prev);  // nothing to do when prev's positions were computed ahead
  m_timeStats.t[1] = Hirlo::now();
  if (m_deltaScaling) {
    ScalingOfDeltaCommand(in, prev, out);
  } else {
    ScalingOfAbsoluteCommand(in, out);
  }
}

// Example with one dominant actuator, velocity limit 2 and gap limit 10: from position 9 with a
// step of 4, the velocity factor is 0.5 and the intermediate position 11. The gap factor becomes
// (10 - 9) / (4 * 0.5) = 0.5, so the total factor 0.25 leaves a step of 1, ending at 10.
void M4SaturationManagement::ScalingOfDeltaCommand(std::span<const float, M4_CMD_SIZE> in,
                                                   std::span<const float, M4_CMD_SIZE> prev,
                                                   std::span<float, M4_CMD_SIZE> out) noexcept {
  const float a = MaxAbs(m_prevPositions);
  const float b = MaxAbs(m_positionSteps);
  const float velocityFactor = MinOne(m_thresholdVelocity / b);
  m_timeStats.t[5] = Hirlo::now();
  std::copy(m_prevPositions.begin(), m_prevPositions.end(), m_workPositions.begin());
  common::math::cblas_AddVectors(velocityFactor, std::span<const float>(m_positionSteps),
                                 std::span<float>(m_workPositions));
  m_timeStats.t[6] = Hirlo::now();
  float gapFactor = 1.0f;
  if (MaxAbs(m_workPositions) > m_thresholdGap) {
    // Without a step (b = 0) or without a velocity budget (s_v = 0) there is nothing to scale, and
    // the quotient would put inf or NaN into the command.
    const float divisor = b * velocityFactor;
    // The largest position and the largest step may belong to different actuators, so this is a
    // worst-case bound: for a factor s of 0 or more, no position exceeds a + s * divisor, which
    // equals the threshold up to rounding.
    if (divisor != 0.0f) gapFactor = (m_thresholdGap - a) / divisor;
  }
  m_timeStats.t[7] = Hirlo::now();
  const float factor = gapFactor * velocityFactor;
  // The input is copied before prev is read below, so out must not share storage with prev.
  std::copy(in.begin(), in.end(), out.begin());
  // Skipping the loop at 1 keeps the copied input exact, since prev + (in - prev) can differ from
  // in by rounding.
  if (factor != 1.0f) {
    for (std::size_t i = 0; i < m_managedModes; ++i) out[i] = prev[i] + factor * m_delta[i];
  }
  m_timeStats.t[8] = Hirlo::now();
}

// Scales toward zero, not toward prev. Example with one dominant actuator, velocity limit 2 and
// gap limit 10: position 4 and step 16 give c = 20, a gap factor of 0.5 and a temporary factor of
// 0.125. The velocity factor is (4 + 2) / 20 = 0.3, the smaller one, and the command lands at 6,
// one step of 2 from 4.
void M4SaturationManagement::ScalingOfAbsoluteCommand(std::span<const float, M4_CMD_SIZE> in,
                                                      std::span<float, M4_CMD_SIZE> out) noexcept {
  // The product is linear, so p0 + dp are the positions of in itself and no further matrix product
  // is needed.
  std::transform(m_prevPositions.begin(), m_prevPositions.end(), m_positionSteps.begin(), m_workPositions.begin(),
                 [](float p, float dp) { return p + dp; });
  const float c = MaxAbs(m_workPositions);
  const float gapFactor = m_thresholdGap / c;
  m_timeStats.t[2] = Hirlo::now();
  const float e = MaxAbs(m_positionSteps);
  const float tempVelocityFactor = e == 0.0f ? 1.0f : MinOne(m_thresholdVelocity / e);
  m_timeStats.t[3] = Hirlo::now();
  float velocityFactor = 1.0f;
  if (c != 0.0f) {
    // Reuses the vector that c was taken from, so c must be read before this copy.
    std::copy(m_prevPositions.begin(), m_prevPositions.end(), m_workPositions.begin());
    common::math::cblas_AddVectors(tempVelocityFactor, std::span<const float>(m_positionSteps),
                                   std::span<float>(m_workPositions));
    velocityFactor = MaxAbs(m_workPositions) / c;
  }
  m_timeStats.t[4] = Hirlo::now();
  float factor = 1.0f;
  if (gapFactor < factor) factor = gapFactor;
  if (velocityFactor < factor) factor = velocityFactor;
  std::copy(in.begin(), in.end(), out.begin());
  if (factor != 1.0f) cblas_sscal(static_cast<int>(m_managedModes), factor, out.data(), 1);
  m_timeStats.t[8] = Hirlo::now();
}

void M4SaturationManagement::PrintTimeStats() const {
  if (!detail::LibraryLoggerAccepts(common::kDebugLevel)) return;
  // Each branch reads just the entries its scaling method sets; an entry of the other method is
  // still cleared and would give a meaningless duration.
  const auto& t = m_timeStats.t;
  using detail::Microseconds;
  if (m_deltaScaling) {
    VORN_LOG_DEBUG(
        "M4 Saturation Management timings (steps duration) [delta cmd]:\n\tdelta_act_pos = {}, scale_vel = {}, "
        "pos1 = {}, scale_gap = {}, am_setpoint = {}",
        Microseconds(t[0], t[1]), Microseconds(t[1], t[5]), Microseconds(t[5], t[6]), Microseconds(t[6], t[7]),
        Microseconds(t[7], t[8]));
  } else {
    VORN_LOG_DEBUG(
        "M4 Saturation Management timings (steps duration) [absolute cmd]:\n\tdelta_act_pos = {}, scale_gap = {}, "
        "scale_vel_temp = {}, scale_vel = {}, am_setpoint = {}",
        Microseconds(t[0], t[1]), Microseconds(t[1], t[2]), Microseconds(t[2], t[3]), Microseconds(t[3], t[4]),
        Microseconds(t[4], t[8]));
  }
}

}  // namespace vorn::ao_tasks
