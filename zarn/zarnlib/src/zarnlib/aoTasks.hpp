// The AO tasks thread: turns the latest inputs of the AO control chain into one command for the
// adaptive mirror M4 per cycle and follows the mirror's answer.
//
// A cycle starts when one of the three trigger slots fires (their ready flags share this thread's
// synchronizer): the instrument command (AoTasksInsDataSync) in INS_DRIVEN_SEQUENTIAL and
// INS_DRIVEN_CASCADE, the field-stabilization tip/tilt for M4 (AoTasksFsDataSync) in TEL_DRIVEN and
// HIGH_ORDER_CASCADE, the hesp command (AoTasksHespDataSync) in the two hesp tip/tilt modes. Each
// cycle:
//  1. runs the executor (ao_tasks::Executor): split the instrument command, assemble the M4
//     command by control mode from all three slots' latest values, add the reference shape,
//     saturation management;
//  2. drives the handover manager: in the instrument-driven modes it takes the reference shape
//     from the last applied setpoint once per handover and reports each instrument command; in the
//     other modes it reports a telescope cycle;
//  3. gives the command its send instant (instrument-driven modes: the instrument command's time
//     plus "m4_send_delay"; other modes: the first point of the M4 output's send grid at or after
//     the wake-up plus "m4_send_delay") and, unless the command source is NONE, writes it into
//     M4OutputDataSync with the next sample id (the first command of a run carries 1);
//     an instrument command whose send instant lies further than "send_time_bound" from the
//     wake-up, ahead or past, is refused before the cycle begins: nothing reaches the executor, the
//     handover manager, M4 or the outputs, the trigger is consumed, the refusal counted
//     (RefusedSendInstants) and logged as SendInstantRefusals does (an instant too far ahead at
//     ERROR the 1st, 10th, 100th ... time; one too far past at WARN as a repeating condition); so
//     no wait of the cycle lasts longer than that bound (plus "m4_response_timeout" for the answer);
//  4. waits until the send instant plus "m4_response_timeout" (in the time base of the wake-up: a
//     step of the TAI clock neither stretches nor cuts the wait, docs/tai-clock.md) for M4's
//     "am:setpoint_applied" and
//     checks that it carries the command's sample id (the M4 input slot is consumed before the
//     command is written, so an answer is kept however early it comes back);
//  5. publishes the processed answer to the AO output (AoM4SetpointAppliedDataSync, with the
//     command-source word of the mode and source) and to the hesp input
//     (HespM4SetpointAppliedDataSync), and in every cycle the field-stabilization reference
//     (FsRefDataSync);
//  6. computes the actuator positions of the setpoint M4 applied, which the next command's
//     saturation management needs, so that the next cycle does one matrix product, not two.
// Faults on the cycle path, counted:
//  - no answer before the deadline, an answer with another sample id, or an answer holding a
//    non-finite value: the answer counts as invalid; the zeroed answer is still published, and the
//    next command's saturation management starts from a zero last applied setpoint. Each kind is a
//    repeating condition (common::RepeatingCondition): logged at ERROR when it starts and then at
//    most once a minute with the count since the line before, and at INFO once when it ends (M4
//    answers again);
//  - a command holding a non-finite value (inf or NaN from an input, or from the scalings) is
//    refused: nothing goes to M4, the sample id does not advance, the answer is not awaited and the
//    AO output and hesp input are not written in that cycle (the field-stabilization reference is);
//    logged at ERROR the 1st, 10th, 100th ... time, as every output logs what it refuses to send.
//  - a present answer with a command source that no mode/source pair maps to a command-source word
//    (see CommandSourceWord) throws std::runtime_error "Invalid control mode and/or AO command
//    source.", which ends the thread.
//
// Configuration (the first entry of "ao" "ao_tasks"; every key required but one): the thread keys "busy",
// "cpu", "numa_buf_size"; "m4_send_delay", "m4_response_timeout" (duration texts, microseconds);
// "hesp_highest_mode" (3 to 52), "managed_modes" (1 to 5352), "delta_scaling" (bool), "m2p_path"
// (a FITS float image of NAXIS1 = managed_modes, NAXIS2 = 5352, found through the resource lookup),
// "threshold_velocity", "threshold_gap" (floats, 0 or more); optional "send_time_bound" (duration
// text above 0; default 5 ms + "m4_send_delay"). Every refusal is logged at ERROR and
// thrown as std::runtime_error (configuration access errors pass with their own type).
// Preconditions: the runtime monitor exists (the handover manager records into it).
// Threads: built by the set-up thread; Work on the worker. This thread is the only writer of
// M4OutputDataSync, AoM4SetpointAppliedDataSync, FsRefDataSync and HespM4SetpointAppliedDataSync and
// the only consumer of the trigger slots and M4InputDataSync. The fault counters and the cycle count
// may be read from any thread.
// Hot path: nothing allocates in a cycle; every vector belongs to the executor.
#pragma once

#include "hirlo/hirlo.hpp"
#include "skolt/repeatingCondition.hpp"
#include "vorn/ao_tasks/executor.hpp"
#include "vorn/defs/aoStreamTypes.hpp"
#include "vorn/defs/enums.hpp"
#include "zarnlib/aoOutputStreamDataSync.hpp"
#include "zarnlib/aoTasksDataSync.hpp"
#include "zarnlib/hespDataSync.hpp"
#include "zarnlib/m4DataSync.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/zarnThread.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vorn::zarn {

class AoTasks final : public Thread {
 public:
  struct Config {
    std::chrono::microseconds m4_send_delay{0};        // "m4_send_delay"
    std::chrono::microseconds m4_response_timeout{0};  // "m4_response_timeout"
    std::uint32_t hesp_highest_mode = 0;               // "hesp_highest_mode"
    bool delta_scaling = true;                         // "delta_scaling"
    std::uint32_t managed_modes = 0;                   // "managed_modes"
    std::string m2p_path;                              // "m2p_path"
    float threshold_velocity = 0.0f;                   // "threshold_velocity"
    float threshold_gap = 0.0f;                        // "threshold_gap"
    std::chrono::microseconds send_time_bound{0};      // "send_time_bound"
  };

  // Time points of the current cycle, 0 when not reached.
  struct TimeStats {
    hirlo::Hirlo::time_point t0{};                  // the cycle's reference instant
    hirlo::Hirlo::time_point data_received{};       // the wake-up
    hirlo::Hirlo::time_point process_m4_setpoint{}; // the M4 command computed
    hirlo::Hirlo::time_point m4_cmd_send{};         // the send instant of a command written
    hirlo::Hirlo::time_point send_ao_m4_applied{};  // the answer published to the AO output
    void Clear() noexcept { *this = TimeStats{}; }
  };

  using Answer = std::span<const float, defs::kM4AppliedSize>;

  // Reads the configuration, loads the modes-to-positions matrix ("ERR: Unable to load M2P FITS
  // file: <cause>"), builds the executor, obtains the slots and moves the three trigger flags onto
  // this thread's synchronizer.
  explicit AoTasks(const juv::configng::PykConfigInstanceNode& node);
  ~AoTasks() override;

  static Config Configure(const juv::configng::PykConfigInstanceNode& node);

  void Work(std::promise<void>& startPromise) override;

  // Awaits M4's answer to the command just sent until the deadline and processes it (see the
  // executor's answer steps); the answer to publish, or nothing when it was not awaited (no M4
  // input, or the thread is stopping). appliedTime takes the answer's applied time when it is
  // valid. The M4 input slot must have been consumed before the command was written (the cycle
  // does so), so that an answer that comes back before this wait begins is kept.
  std::optional<Answer> ReceiveAndProcessAmSetpointApplied(const hirlo::Hirlo::time_point& deadline,
                                                           defs::AoCommandSource source,
                                                           hirlo::Hirlo::time_point& appliedTime);
  // The cycle's timings at TRACE, then the executor's; nothing unless the library logger accepts
  // DEBUG.
  void PrintTimeStats() const;

  // The AO output's command-source word of a cycle with an answer: 0 for source NONE; 0x200 in
  // TEL_DRIVEN and TEL_DRIVEN_WITH_HESP_TT, 0x400 in INS_DRIVEN_CASCADE, 0x800 in
  // INS_DRIVEN_SEQUENTIAL; in the two high-order cascade modes by source, 0x200 for GZO/TEL and
  // 0x400 for INS. Any other pair throws "Invalid control mode and/or AO command source.".
  static defs::AoM4SetpointApplied::ExtInfo::CmdSource CommandSourceWord(defs::VornControlMode mode,
                                                                        defs::AoCommandSource source);

  const Config& GetConfig() const noexcept { return m_config; }
  // The executor; read it only while the thread is stopped.
  const ao_tasks::Executor& GetExecutor() const noexcept { return m_executor; }

  // Counts since construction, readable from any thread.
  std::uint64_t Cycles() const noexcept { return m_cycles.load(std::memory_order_acquire); }
  std::uint64_t MissingAnswers() const noexcept { return m_missingAnswers.Total(); }
  std::uint64_t WrongAnswers() const noexcept { return m_wrongAnswers.Total(); }
  std::uint64_t NonFiniteAnswers() const noexcept { return m_nonFiniteAnswers.Total(); }
  std::uint64_t RefusedCommands() const noexcept { return m_refusedCommands.Total(); }
  // Instrument commands whose send instant lay beyond "send_time_bound" of the wake-up.
  std::uint64_t RefusedSendInstants() const noexcept { return m_refusedSendInstants.Total(); }

 private:
  // Ends the condition; its INFO line when one is due: "AoTasks: <what> again (<condition>: seen ...)".
  static void EndFault(common::RepeatingCondition& fault, const char* what, const char* condition);

  void RunCycle();
  // A cycle's end without a command, in an instrument-driven mode woken before any instrument
  // command came (by a write of the mode before): the triggers consumed, INFO "AoTasks: no
  // instrument command received yet: ..." the first time in the object's life, nothing counted.
  void AwaitFirstInsCommand(defs::VornControlMode mode);
  // A cycle's end without a command: its instrument command's send instant is out of bound.
  void RefuseInsCommand(defs::sample_id_t sampleId, const hirlo::Hirlo::time_point& stamp,
                        SendInstantVerdict verdict);

  Config m_config;
  TimeStats m_timeStats;
  hirlo::TimeBase m_cycleBase;  // the time base of the wake-up, which the cycle's instants are of
  std::shared_ptr<AoTasksInsDataSync> m_ins;
  std::shared_ptr<AoTasksFsDataSync> m_fs;
  std::shared_ptr<AoTasksHespDataSync> m_hesp;
  std::shared_ptr<AoM4SetpointAppliedDataSync> m_aoApplied;
  std::shared_ptr<M4OutputDataSync> m_m4Output;
  std::shared_ptr<M4InputDataSync> m_m4Input;
  std::shared_ptr<FsRefDataSync> m_fsRef;
  std::shared_ptr<HespM4SetpointAppliedDataSync> m_hespApplied;
  ao_tasks::Executor m_executor;
  SendTimeBound m_sendBound;
  std::uint32_t m_commandCounter = 0;  // sample id of the last command sent; 0 at the start of Work
  hirlo::Hirlo::time_point m_lastM4Instant{};  // the send instant of the last command handed to M4; epoch: none
  std::atomic<std::uint64_t> m_cycles{0};
  common::RepeatingCondition m_missingAnswers;
  common::RepeatingCondition m_wrongAnswers;
  common::RepeatingCondition m_nonFiniteAnswers;
  RefusalCount m_refusedCommands;
  SendInstantRefusals m_refusedSendInstants;
  bool m_toldNoInsCommand = false;  // AwaitFirstInsCommand's line written; this thread only
};

}  // namespace vorn::zarn
