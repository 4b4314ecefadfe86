#include "vorn/ao_tasks/commandAssembly.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vorn::ao_tasks {

using defs::VornControlMode;

CommandSplitting::CommandSplitting() { spdlog::trace("AO Command Splitting block: no parameters"); }

void CommandSplitting::Work(std::span<const float, defs::kInsCmdSize> ins, std::span<float, 2> ttErr,
                            std::span<float, 2> ttRef, std::span<float, kInsHighOrderSize> highOrder) const noexcept {
  std::copy_n(ins.begin(), 2, ttErr.begin());
  std::copy_n(ins.begin() + 2, 2, ttRef.begin());
  std::copy_n(ins.begin() + 4, kInsHighOrderSize, highOrder.begin());
}

CommandAssembly::CommandAssembly(const Config& config) : m_k(config.hesp_highest_mode) {
  if (m_k < kMinHespHighestMode || m_k > kMaxHespHighestMode) {
    throw std::runtime_error("ERR: Incorrect 'ho_cascade_modes' value = " + std::to_string(m_k));
  }
  spdlog::trace("AO Command Assembly block: ho_cascade_modes = {}", m_k);
}

bool CommandAssembly::IsUsingU4FsTtInput(VornControlMode mode) noexcept {
  return mode == VornControlMode::TEL_DRIVEN || mode == VornControlMode::INS_DRIVEN_CASCADE ||
         mode == VornControlMode::HIGH_ORDER_CASCADE;
}

bool CommandAssembly::IsUsingHespCmdInput(VornControlMode mode) noexcept {
  return mode == VornControlMode::TEL_DRIVEN || mode == VornControlMode::TEL_DRIVEN_WITH_HESP_TT ||
         mode == VornControlMode::HIGH_ORDER_CASCADE || mode == VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT;
}

bool CommandAssembly::IsUsingInsHoInput(VornControlMode mode) noexcept {
  return mode == VornControlMode::INS_DRIVEN_SEQUENTIAL || mode == VornControlMode::INS_DRIVEN_CASCADE ||
         mode == VornControlMode::HIGH_ORDER_CASCADE || mode == VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT;
}

bool CommandAssembly::IsUsingTtRefInput(VornControlMode mode) noexcept {
  return mode == VornControlMode::INS_DRIVEN_SEQUENTIAL;
}

void CommandAssembly::Work(std::span<const float, 2> u4FsTt, std::span<const float, defs::kM4AppliedSize> hesp,
                           std::span<const float, kInsHighOrderSize> insHighOrder, std::span<const float, 2> ttRef,
                           std::span<float, defs::M4_CMD_SIZE> out, VornControlMode mode) const noexcept {
  std::fill(out.begin(), out.end(), 0.0f);
  // Pieces of the command: tip/tilt [0, 1], the cascade part [2, k - 1] and the rest [k, 4865].
  const auto tipTilt = [&](std::span<const float> from) { std::copy_n(from.begin(), 2, out.begin()); };
  const auto hespFrom2To = [&](std::size_t end) { std::copy(hesp.begin() + 2, hesp.begin() + end, out.begin() + 2); };
  const auto insFrom = [&](std::size_t m4Index) {
    std::copy(insHighOrder.begin() + (m4Index - 2), insHighOrder.end(), out.begin() + m4Index);
  };
  switch (mode) {
    case VornControlMode::TEL_DRIVEN:
      tipTilt(u4FsTt);
      hespFrom2To(defs::kM4AppliedSize);
      break;
    case VornControlMode::INS_DRIVEN_SEQUENTIAL:
      tipTilt(ttRef);
      insFrom(2);
      break;
    case VornControlMode::INS_DRIVEN_CASCADE:
      tipTilt(u4FsTt);
      insFrom(2);
      break;
    case VornControlMode::TEL_DRIVEN_WITH_HESP_TT:
      tipTilt(hesp);
      hespFrom2To(defs::kM4AppliedSize);
      break;
    case VornControlMode::HIGH_ORDER_CASCADE:
      tipTilt(u4FsTt);
      hespFrom2To(m_k);
      insFrom(m_k);
      break;
    case VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT:
      tipTilt(hesp);
      hespFrom2To(m_k);
      insFrom(m_k);
      break;
  }
}

}  // namespace vorn::ao_tasks
