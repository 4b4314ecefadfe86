#include "vorn/ao_tasks/executor.hpp"

#include "timingText.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

namespace vorn::ao_tasks {

using defs::kInsCmdSize;
using defs::kM4AppliedSize;
using defs::M4_CMD_SIZE;
using hirlo::Hirlo;

namespace {

template <std::size_t N>
std::span<float, N> Fixed(std::vector<float>& v) noexcept {
  return std::span<float, N>(v.data(), N);
}
template <std::size_t N>
std::span<const float, N> FixedConst(const std::vector<float>& v) noexcept {
  return std::span<const float, N>(v.data(), N);
}

// A tip/tilt pair as the two floats it holds.
std::span<float, 2> Pair(defs::FloatVectorTT& tt) noexcept { return std::span<float, 2>(&tt.tip, 2); }
static_assert(sizeof(defs::FloatVectorTT) == 2 * sizeof(float) && offsetof(defs::FloatVectorTT, tilt) == sizeof(float));

}  // namespace

Executor::Executor(const CommandAssembly::Config& assembly, M4SaturationManagement::Config saturation)
    : m_assembly(assembly),
      m_splitting(),
      m_refShape(),
      m_saturation(std::move(saturation)),
      m_insHighOrder(kInsHighOrderSize, 0.0f),
      m_assembled(M4_CMD_SIZE, 0.0f),
      m_lastApplied(M4_CMD_SIZE, 0.0f),
      m_m4Command(M4_CMD_SIZE, 0.0f),
      m_processedAnswer(kM4AppliedSize, 0.0f) {}

void Executor::Step0_SetControlMode(defs::VornControlMode mode) {
  assert(m_state == State::DONE);
  m_controlMode = mode;
  m_state = State::STEP0;
  m_timeStats.Clear();
}

void Executor::Step1_CommandSplitting(std::span<const float, kInsCmdSize> ins) {
  assert(m_state == State::STEP0);
  m_timeStats.splitting_start = Hirlo::now();
  m_splitting.Work(ins, Pair(m_fsRef.tt_err_ins), Pair(m_fsRef.tt_ref_ins), Fixed<kInsHighOrderSize>(m_insHighOrder));
  m_timeStats.splitting_end = Hirlo::now();
  m_state = State::STEP1;
}

void Executor::Step2_CommandAssembly(SlotLock& fsLock, SlotLock& hespLock, std::span<const float, 2> u4FsTt,
                                     std::span<const float, kM4AppliedSize> hesp) {
  assert(m_state == State::STEP0 || m_state == State::STEP1);
  m_timeStats.assembly_start = Hirlo::now();
  const bool usesFs = CommandAssembly::IsUsingU4FsTtInput(m_controlMode);
  const bool usesHesp = CommandAssembly::IsUsingHespCmdInput(m_controlMode);
  if (usesFs && usesHesp) {
    std::lock(fsLock, hespLock);
  } else if (usesFs) {
    fsLock.lock();
  } else if (usesHesp) {
    hespLock.lock();
  }
  const defs::FloatVectorTT ttRef = m_fsRef.tt_ref_ins;
  m_assembly.Work(u4FsTt, hesp, FixedConst<kInsHighOrderSize>(m_insHighOrder),
                  std::span<const float, 2>(&ttRef.tip, 2), Fixed<M4_CMD_SIZE>(m_assembled), m_controlMode);
  m_timeStats.assembly_end = Hirlo::now();
  m_state = State::STEP2;
}

std::span<const float, M4_CMD_SIZE> Executor::Step3_ProcessM4SetpointData() {
  assert(m_state == State::STEP2);
  m_timeStats.ref_shape_start = Hirlo::now();
  m_refShape.ApplyRefShape(1.0f, m_assembled);
  m_timeStats.ref_shape_end = Hirlo::now();
  m_saturation.Work(FixedConst<M4_CMD_SIZE>(m_assembled), FixedConst<M4_CMD_SIZE>(m_lastApplied),
                    Fixed<M4_CMD_SIZE>(m_m4Command));
  m_timeStats.saturation_end = Hirlo::now();
  m_state = State::STEP3;
  return FixedConst<M4_CMD_SIZE>(m_m4Command);
}

std::span<const float, kM4AppliedSize> Executor::Step4a_ProcessM4SetpointAppliedData(
    std::span<const float, M4_CMD_SIZE> applied) {
  assert(m_state == State::STEP3);
  m_timeStats.answer_start = Hirlo::now();
  std::copy_n(applied.begin(), kM4AppliedSize, m_processedAnswer.begin());
  m_refShape.ApplyRefShape(-1.0f, m_processedAnswer);
  std::copy(applied.begin(), applied.end(), m_lastApplied.begin());
  m_fsRef.m4_tt_applied = {m_processedAnswer[0], m_processedAnswer[1]};
  SwitchS19_impl();
  m_timeStats.answer_end = Hirlo::now();
  m_state = State::DONE;
  return FixedConst<kM4AppliedSize>(m_processedAnswer);
}

std::span<const float, kM4AppliedSize> Executor::Step4b_ProcessInvalidM4SetpointAppliedData() {
  assert(m_state == State::STEP3);
  m_timeStats.answer_start = Hirlo::now();
  std::fill(m_processedAnswer.begin(), m_processedAnswer.end(), 0.0f);
  std::fill(m_lastApplied.begin(), m_lastApplied.end(), 0.0f);
  m_fsRef.m4_tt_applied = {};
  SwitchS19_impl();
  m_timeStats.answer_end = Hirlo::now();
  m_state = State::DONE;
  return FixedConst<kM4AppliedSize>(m_processedAnswer);
}

std::span<const float, kM4AppliedSize> Executor::Step4c_ProcessLastM4SetpointAppliedData() {
  assert(m_state == State::STEP3);
  m_timeStats.answer_start = Hirlo::now();
  m_timeStats.answer_end = m_timeStats.answer_start;
  m_state = State::DONE;
  return FixedConst<kM4AppliedSize>(m_processedAnswer);
}

void Executor::Step4d_NotProcessM4SetpointAppliedData() {
  assert(m_state == State::STEP3);
  m_timeStats.answer_start = Hirlo::now();
  m_fsRef.m4_tt_applied = {};
  SwitchS19_impl();
  m_timeStats.answer_end = Hirlo::now();
  m_state = State::DONE;
}

void Executor::UpdateRefShape() { m_refShape.UpdateRefShape(FixedConst<M4_CMD_SIZE>(m_lastApplied)); }

void Executor::PrepareNextCommand() noexcept {
  m_saturation.UpdatePrevious(FixedConst<M4_CMD_SIZE>(m_lastApplied));
}

void Executor::SwitchS19_impl() noexcept {
  if (m_controlMode == defs::VornControlMode::INS_DRIVEN_SEQUENTIAL) m_fsRef.tt_ref_ins = {};
}

void Executor::PrintTimeStats() const {
  if (!detail::LibraryLoggerAccepts(common::kTraceLevel)) return;
  const auto& t = m_timeStats;
  using detail::Microseconds;
  VORN_LOG_TRACE(
      "AoTasks data processing timings (task duration):\n\tcmd_splitting = {}, cmd_assembly = {}, m4_ref_shape = {}, "
      "m4_saturation = {}, m4_applied_process = {}",
      Microseconds(t.splitting_start, t.splitting_end), Microseconds(t.assembly_start, t.assembly_end),
      Microseconds(t.ref_shape_start, t.ref_shape_end), Microseconds(t.ref_shape_end, t.saturation_end),
      Microseconds(t.answer_start, t.answer_end));
  m_saturation.PrintTimeStats();
}

}  // namespace vorn::ao_tasks
