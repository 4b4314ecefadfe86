// The two copying blocks at the front of an AO tasks cycle.
//
// CommandSplitting cuts the instrument's 4868-value wavefront command into its tip/tilt error
// [0, 1], tip/tilt reference [2, 3] and high-order command [4, 4867].
//
// CommandAssembly builds the 5352-value M4 command from the field-stabilization tip/tilt for M4
// (U4 FS TT), the hesp command (4866 values in M4 order), the instrument's high-order command
// (index i is M4 index i + 2) and the instrument's tip/tilt reference, by control mode. With k the
// hesp highest mode (ranges inclusive):
//
//   mode                                 out [0, 1]        out [2, k - 1]           out [k, 4865]
//   1 TEL_DRIVEN                         U4 FS TT          hesp [2, k - 1]          hesp [k, 4865]
//   2 INS_DRIVEN_SEQUENTIAL              INS tt reference  INS ho [0, k - 3]        INS ho [k - 2, 4863]
//   3 INS_DRIVEN_CASCADE                 U4 FS TT          INS ho [0, k - 3]        INS ho [k - 2, 4863]
//   4 TEL_DRIVEN_WITH_HESP_TT            hesp [0, 1]       hesp [2, k - 1]          hesp [k, 4865]
//   5 HIGH_ORDER_CASCADE                 U4 FS TT          hesp [2, k - 1]          INS ho [k - 2, 4863]
//   6 HIGH_ORDER_CASCADE_WITH_HESP_TT    hesp [0, 1]       hesp [2, k - 1]          INS ho [k - 2, 4863]
//
// out [4866, 5351] is 0 after every call; any other mode value gives an all-zero command.
// Errors: a k outside 3 to 52 refuses construction (std::runtime_error "ERR: Incorrect
// 'ho_cascade_modes' value = <k>"), without logging (the AO tasks thread logs it).
// Threads: no state besides k; Work is const and may run anywhere.
// Hot path: fixed-extent spans, no allocation; one clear of 5352 values and at most three copies.
#pragma once

#include "vorn/defs/aoStreamTypes.hpp"
#include "vorn/defs/enums.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorn::ao_tasks {

// Values of the instrument's high-order command: the INS command without its four tip/tilt values.
inline constexpr std::size_t kInsHighOrderSize = defs::kInsCmdSize - 4;

class CommandSplitting {
 public:
  // Logs "AO Command Splitting block: no parameters" at spdlog TRACE.
  CommandSplitting();

  // ttErr = ins [0, 1], ttRef = ins [2, 3], highOrder = ins [4, 4867].
  void Work(std::span<const float, defs::kInsCmdSize> ins, std::span<float, 2> ttErr, std::span<float, 2> ttRef,
            std::span<float, kInsHighOrderSize> highOrder) const noexcept;
};

class CommandAssembly {
 public:
  struct Config {
    std::uint32_t hesp_highest_mode = 0;  // k, "hesp_highest_mode": 3 to 52
  };
  static constexpr std::uint32_t kMinHespHighestMode = 3;
  static constexpr std::uint32_t kMaxHespHighestMode = static_cast<std::uint32_t>(defs::HESP_CMD_SIZE);

  // Logs "AO Command Assembly block: ho_cascade_modes = <k>" at spdlog TRACE, or refuses k.
  explicit CommandAssembly(const Config& config);

  void Work(std::span<const float, 2> u4FsTt, std::span<const float, defs::kM4AppliedSize> hesp,
            std::span<const float, kInsHighOrderSize> insHighOrder, std::span<const float, 2> ttRef,
            std::span<float, defs::M4_CMD_SIZE> out, defs::VornControlMode mode) const noexcept;

  // Which inputs a mode reads (the executor locks the input slots accordingly).
  static bool IsUsingU4FsTtInput(defs::VornControlMode mode) noexcept;  // 1, 3, 5
  static bool IsUsingHespCmdInput(defs::VornControlMode mode) noexcept; // 1, 4, 5, 6
  static bool IsUsingInsHoInput(defs::VornControlMode mode) noexcept;   // 2, 3, 5, 6
  static bool IsUsingTtRefInput(defs::VornControlMode mode) noexcept;   // 2

  std::uint32_t GetHespHighestMode() const noexcept { return m_k; }

 private:
  std::uint32_t m_k;  // 3 to 52, checked at construction
};

}  // namespace vorn::ao_tasks
