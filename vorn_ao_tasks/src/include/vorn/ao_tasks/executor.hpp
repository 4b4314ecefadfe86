// The steps of one AO tasks cycle, run in a fixed order over vectors allocated once.
//
// Each cycle: Step0_SetControlMode, Step1_CommandSplitting (may be skipped: the previous split's
// values are used), Step2_CommandAssembly, Step3_ProcessM4SetpointData (reference shape added, then
// saturation management against the last applied setpoint; returns the M4 command), and one of
// the answer steps:
//  - Step4a: a valid answer of M4 (5352 values). Processed answer = its first 4866 values minus the
//    reference shape; the last applied setpoint = the answer as received; m4_tt_applied = processed
//    answer [0, 1].
//  - Step4b: no answer, or one for another command: processed answer, last applied setpoint and
//    m4_tt_applied become 0, so the next command's saturation management starts from zero.
//  - Step4c: no command was sent: the processed answer is returned unchanged; nothing else changes.
//  - Step4d: the answer was not awaited (no M4 input, or the thread is stopping): m4_tt_applied
//    becomes 0; processed answer and last applied setpoint keep their values.
// 4a, 4b and 4d end with switch S19: in INS_DRIVEN_SEQUENTIAL tt_ref_ins becomes 0 (the M4 command
// carried the reference, the field-stabilization reference triple that follows carries 0).
//
// Vector layouts (float32): INS command 4868 ([0, 1] tip/tilt error, [2, 3] tip/tilt reference,
// [4, 4867] high order); hesp command 4866 (M4 order); M4 command and applied setpoint 5352;
// processed answer 4866.
//
// Order: a step called in another state than the one it needs is a programming error and stops the
// process (assertion naming the state it expected):
//   DONE -Step0-> STEP0 -Step1-> STEP1 -Step2-> STEP2 -Step3-> STEP3 -Step4a/b/c/d-> DONE
// (Step2 also directly from STEP0). UpdateRefShape, PrepareNextCommand, SwitchS19_impl, ResetState
// and PrintTimeStats may be called in any state.
// Errors: the blocks' construction errors pass through the constructor (hesp highest mode, M2P
// size, managed modes, thresholds); nothing fails afterwards.
// Threads: one thread (the AO tasks). Step2 takes the input slots' shared locks that the mode reads
// (both at once with deadlock avoidance) and leaves them held for the caller to release.
// Hot path: no allocation after construction; the steps return spans into the member vectors,
// valid until the next step that writes the same vector.
#pragma once

#include "hirlo/hirlo.hpp"
#include "vorn/ao_tasks/commandAssembly.hpp"
#include "vorn/ao_tasks/m4ReferenceShape.hpp"
#include "vorn/ao_tasks/m4SaturationManagement.hpp"
#include "vorn/defs/aoStreamTypes.hpp"
#include "vorn/defs/enums.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

namespace vorn::ao_tasks {

class Executor {
 public:
  enum class State : std::int32_t { STEP0 = 0, STEP1 = 1, STEP2 = 2, STEP3 = 3, DONE = 4 };

  // Start and end of each task of the last cycle (0: not reached).
  struct TimeStats {
    hirlo::Hirlo::time_point splitting_start{}, splitting_end{};
    hirlo::Hirlo::time_point assembly_start{}, assembly_end{};
    hirlo::Hirlo::time_point ref_shape_start{}, ref_shape_end{};  // ref_shape_end: also the saturation start
    hirlo::Hirlo::time_point saturation_end{};
    hirlo::Hirlo::time_point answer_start{}, answer_end{};
    void Clear() noexcept { *this = TimeStats{}; }
  };

  using SlotLock = std::shared_lock<std::shared_mutex>;

  // Builds the assembly, splitting, reference shape and saturation blocks (each may throw), then
  // the vectors. State DONE, mode TEL_DRIVEN.
  Executor(const CommandAssembly::Config& assembly, M4SaturationManagement::Config saturation);

  void Step0_SetControlMode(defs::VornControlMode mode);
  void Step1_CommandSplitting(std::span<const float, defs::kInsCmdSize> ins);
  // The locks come unlocked; the step locks those of the inputs the mode reads and leaves them so.
  void Step2_CommandAssembly(SlotLock& fsLock, SlotLock& hespLock, std::span<const float, 2> u4FsTt,
                             std::span<const float, defs::kM4AppliedSize> hesp);
  std::span<const float, defs::M4_CMD_SIZE> Step3_ProcessM4SetpointData();
  std::span<const float, defs::kM4AppliedSize> Step4a_ProcessM4SetpointAppliedData(
      std::span<const float, defs::M4_CMD_SIZE> applied);
  std::span<const float, defs::kM4AppliedSize> Step4b_ProcessInvalidM4SetpointAppliedData();
  std::span<const float, defs::kM4AppliedSize> Step4c_ProcessLastM4SetpointAppliedData();
  void Step4d_NotProcessM4SetpointAppliedData();

  // The reference shape becomes the last applied setpoint (once per handover).
  void UpdateRefShape();
  // Lets saturation management compute the positions of the last applied setpoint now, after the
  // answer has been published, rather than in the next Step3 (which then does one matrix product
  // instead of two). Optional: Step3's result is the same either way.
  void PrepareNextCommand() noexcept;
  // Back to DONE whatever the state.
  void ResetState() noexcept { m_state = State::DONE; }
  // Switch S19 of the field-stabilization reference: tt_ref_ins := 0 in INS_DRIVEN_SEQUENTIAL.
  void SwitchS19_impl() noexcept;
  // The task durations of the last cycle at TRACE on the library logger, then the saturation
  // block's; nothing unless that logger accepts TRACE.
  void PrintTimeStats() const;

  State GetState() const noexcept { return m_state; }
  defs::VornControlMode GetControlMode() const noexcept { return m_controlMode; }
  // The field-stabilization reference triple (tt_err_ins, tt_ref_ins, m4_tt_applied).
  const defs::FsRef& GetFsRef() const noexcept { return m_fsRef; }
  std::span<const float, defs::M4_CMD_SIZE> GetLastAppliedSetpoint() const noexcept {
    return std::span<const float, defs::M4_CMD_SIZE>(m_lastApplied.data(), defs::M4_CMD_SIZE);
  }
  std::span<const float, defs::M4_CMD_SIZE> GetAssembledCommand() const noexcept {
    return std::span<const float, defs::M4_CMD_SIZE>(m_assembled.data(), defs::M4_CMD_SIZE);
  }
  const M4ReferenceShape& GetReferenceShape() const noexcept { return m_refShape; }
  const TimeStats& GetTimeStats() const noexcept { return m_timeStats; }

 private:
  TimeStats m_timeStats;
  CommandAssembly m_assembly;
  CommandSplitting m_splitting;
  M4ReferenceShape m_refShape;
  M4SaturationManagement m_saturation;
  State m_state = State::DONE;
  defs::VornControlMode m_controlMode = defs::VornControlMode::TEL_DRIVEN;
  std::vector<float> m_insHighOrder;     // kInsHighOrderSize
  std::vector<float> m_assembled;        // M4_CMD_SIZE
  std::vector<float> m_lastApplied;      // M4_CMD_SIZE, as M4 reported it (reference shape included)
  std::vector<float> m_m4Command;        // M4_CMD_SIZE, saturation management's output
  std::vector<float> m_processedAnswer;  // kM4AppliedSize
  defs::FsRef m_fsRef{};
};

}  // namespace vorn::ao_tasks
