/*
 * Runs the control cycle that turns the instrument, field-stabilization and HESP inputs into one
 * M4 command and takes in M4's answer. Work waits on one synchronizer shared by the three inputs;
 * RunCycle then picks the send instant by control mode, leads the executor through Steps 0 to 3,
 * hands the command to the M4 output and waits for the echo until a deadline. The applied setpoint
 * goes on to the AO output and HESP slots. A cycle that gets past Step 3 runs exactly one variant
 * of Step 4. m_commandCounter pairs each command with its answer.
 */
#include "zarnlib/aoTasks.hpp"

#include "endpointKeys.hpp"
#include "vorn/common/fileSystem.hpp"
#include "vorn/common/fits.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/vornHandoverManager.hpp"
#include "zarnlib/vornTelescopeStateManager.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

namespace vorn::zarn {

using defs::AoCommandSource;
using defs::kM4AppliedSize;
using defs::M4_CMD_SIZE;
using defs::VornControlMode;
using hirlo::Hirlo;
using CmdSource = defs::AoM4SetpointApplied::ExtInfo::CmdSource;

namespace {

bool IsInsDriven(VornControlMode mode) noexcept {
  return mode == VornControlMode::INS_DRIVEN_SEQUENTIAL || mode == VornControlMode::INS_DRIVEN_CASCADE;
}

// The index of the first value that is inf or NaN, or nothing.
std::optional<std::size_t> FirstNonFinite(std::span<const float> values) noexcept {
  const auto it = std::find_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
  if (it == values.end()) return std::nullopt;
  return static_cast<std::size_t>(it - values.begin());
}

// The modes-to-positions matrix: 5352 rows of m values, row after row.
std::vector<float> LoadM2P(const std::string& path, std::uint32_t managedModes) {
  try {
    const auto file = common::FileSystem::FindFileOrThrow(path);
    const auto handle = common::Fits::FitsFile(file);
    const auto [dims, bitpix] = common::Fits::ReadImgParams(handle);
    // An image without dimensions counts as empty; the bare product would give 1.
    std::size_t count = dims.empty() ? 0 : 1;
    for (const auto d : dims) count *= d;
    std::vector<float> m2p(count, 0.0f);
    // The first axis of a FITS image runs fastest, so these dimensions mean managedModes values
    // per row. With 100 modes that makes 100 x 5352 = 535200 values.
    common::Fits::ReadImgPriv(handle, m2p.data(), count, FLOAT_IMG, TFLOAT,
                              common::Fits::Dimensions{managedModes, M4_CMD_SIZE});
    return m2p;
  } catch (const std::exception& e) {
    // Nothing is returned after this call, so FailConfiguration must not come back.
    detail::FailConfiguration(std::string("ERR: Unable to load M2P FITS file: ") + e.what());
  }
}

// The executor, its blocks' refusals logged before they leave the constructor.
ao_tasks::Executor MakeExecutor(const AoTasks::Config& c, std::vector<float> m2p) {
  try {
    return ao_tasks::Executor({c.hesp_highest_mode},
                              {c.delta_scaling, c.managed_modes, std::move(m2p), c.threshold_velocity, c.threshold_gap});
  } catch (const std::runtime_error& e) {
    detail::FailConfiguration(e.what());
  }
}

}  // namespace

// Called whenever a check passes; it logs only when that ends a spell. The parts form a sentence
// such as "M4's answers hold finite values again (inf or NaN: ...)".
void AoTasks::EndFault(common::RepeatingCondition& fault, const char* what, const char* condition) {
  if (const auto r = fault.Cleared(); r.line == common::RepeatingCondition::Line::kEnded) {
    VORN_LOG_INFO("AoTasks: {} again ({}: {})", what, condition, common::EndNote(r));
  }
}

// A key that cannot be read is logged and thrown on, which ends the construction. The send-time
// bound is read last because it builds on m4_send_delay, and outside the try block so that its
// refusal is not logged twice.
AoTasks::Config AoTasks::Configure(const juv::configng::PykConfigInstanceNode& node) {
  Config c;
  try {
    c.m4_send_delay = GetTimeDurationParam<std::chrono::microseconds>(node, "m4_send_delay");
    c.m4_response_timeout = GetTimeDurationParam<std::chrono::microseconds>(node, "m4_response_timeout");
    c.hesp_highest_mode = detail::ReadUnsigned<std::uint32_t>(node, "hesp_highest_mode");
    c.delta_scaling = GetParam<bool>(node, "delta_scaling");
    c.managed_modes = detail::ReadUnsigned<std::uint32_t>(node, "managed_modes");
    c.m2p_path = GetParam<std::string>(node, "m2p_path");
    c.threshold_velocity = GetParam<float>(node, "threshold_velocity");
    c.threshold_gap = GetParam<float>(node, "threshold_gap");
  } catch (const std::exception& e) {
    VORN_LOG_ERROR("AoTasks: {}", e.what());
    throw;
  }
  // Logs its own refusals.
  c.send_time_bound = SendTimeBound::Read(node, "AoTasks", SendTimeBound::kLeast + c.m4_send_delay);
  return c;
}

// m_executor and m_sendBound are built from m_config, which therefore has to be declared before
// them in the class.
AoTasks::AoTasks(const juv::configng::PykConfigInstanceNode& node)
    : Thread("AoTasks", node, "Adaptive Optics tasks processing thread"),
      m_config(Configure(node)),
      m_executor(MakeExecutor(m_config, LoadM2P(m_config.m2p_path, m_config.managed_modes))),
      m_sendBound(m_config.send_time_bound) {
  auto& registry = DataSyncManager::GetInstance();
  m_ins = registry.GetOrRegisterDataSync<AoTasksInsDataSync>(AoTasksInsDataSync::InstanceTag::kDefault, IsBusy());
  m_fs = registry.GetOrRegisterDataSync<AoTasksFsDataSync>(AoTasksFsDataSync::InstanceTag::kDefault, IsBusy());
  m_hesp = registry.GetOrRegisterDataSync<AoTasksHespDataSync>(AoTasksHespDataSync::InstanceTag::kDefault, IsBusy());
  // One wait of this thread ends on whichever input fires.
  m_ins->ReplaceSynchronizer(GetSynchronizer());
  m_fs->ReplaceSynchronizer(GetSynchronizer());
  m_hesp->ReplaceSynchronizer(GetSynchronizer());
  m_aoApplied =
      registry.GetOrRegisterDataSync<AoM4SetpointAppliedDataSync>(AoM4SetpointAppliedDataSync::InstanceTag::kDefault);
  m_fsRef = registry.GetOrRegisterDataSync<FsRefDataSync>(FsRefDataSync::InstanceTag::kDefault);
  m_m4Output = registry.GetOrRegisterDataSync<M4OutputDataSync>(M4OutputDataSync::InstanceTag::kDefault, IsBusy());
  m_m4Input = registry.GetOrRegisterDataSync<M4InputDataSync>(M4InputDataSync::InstanceTag::kDefault, IsBusy());
  m_hespApplied = registry.GetOrRegisterDataSync<HespM4SetpointAppliedDataSync>(
      HespM4SetpointAppliedDataSync::InstanceTag::kDefault);
  VORN_LOG_DEBUG("AO Tasks thread initialized: cpu = {}", GetCpu());
}

// Stopped before the members that the cycle uses are destroyed.
AoTasks::~AoTasks() { Stop(); }

// Gives the word that AoOutput::DecodeCommandSource later reads. A source of NONE gives 0 in every
// mode; the telescope- and instrument-driven modes otherwise look at the mode alone, and the
// cascade modes at the holder too. HIGH_ORDER_CASCADE held by INS gives 0x0400, for instance. Any
// other holder in a cascade mode, or an unknown mode, throws.
CmdSource AoTasks::CommandSourceWord(VornControlMode mode, AoCommandSource source) {
  if (source == AoCommandSource::NONE) return 0;
  switch (mode) {
    case VornControlMode::TEL_DRIVEN:
    case VornControlMode::TEL_DRIVEN_WITH_HESP_TT:
      return 0x0200;
    case VornControlMode::INS_DRIVEN_CASCADE:
      return 0x0400;
    case VornControlMode::INS_DRIVEN_SEQUENTIAL:
      return 0x0800;
    case VornControlMode::HIGH_ORDER_CASCADE:
    case VornControlMode::HIGH_ORDER_CASCADE_WITH_HESP_TT:
      // The cascade modes carry the word of whoever holds the command: the telescope's, or the
      // instrument's cascade word.
      if (source == AoCommandSource::GZO_TEL) return 0x0200;
      if (source == AoCommandSource::INS) return 0x0400;
      break;
  }
  throw std::runtime_error("Invalid control mode and/or AO command source.");
}

void AoTasks::Work(std::promise<void>& startPromise) {
  // The counter is raised before each send, so the first command carries sample ID 1.
  m_commandCounter = 0;
  startPromise.set_value();
  const common::RunFlag& running = GetRunningFlag();
  while (Pass()) {
    // Emptied for each cycle, so that a step not reached is printed as such and not with the time
    // of an earlier cycle.
    m_timeStats.Clear();
    if (!GetSynchronizer()->Wait(running)) break;
    const hirlo::Reading wakeUp = Hirlo::Read();
    m_timeStats.data_received = wakeUp.now;
    // The last M4 instant is of the previous cycle's time base: after a step of the clock, the same
    // instant in the new scale (otherwise a step back would put every command a step's length ahead).
    if (m_lastM4Instant != Hirlo::time_point{} && wakeUp.base != m_cycleBase) {
      m_lastM4Instant = Hirlo::Translate(m_lastM4Instant, m_cycleBase, wakeUp.base);
    }
    // Kept for the rest of the cycle: the wait for M4's answer reckons its deadline in this base.
    m_cycleBase = wakeUp.base;
    RunCycle();
  }
}

void AoTasks::RunCycle() {
  // Read once, so that the whole cycle runs in one mode; a change takes effect at the next
  // wake-up.
  const VornControlMode mode = VornTelescopeStateManager::GetCurrentControlMode();
  auto& handover = VornHandoverManager::GetInstance();

  Hirlo::time_point sendInstant;
  AoCommandSource source;
  {
    // Held until Step 1 has split the command, because ins refers into the slot and the producer
    // could otherwise overwrite it halfway. The early returns unlock first, so that the producer
    // does not wait for their log lines.
    std::shared_lock insLock(m_ins->GetAttribute().GetMutex());
    const InsCmdData& ins = m_ins->GetAttribute().GetData();
    if (IsInsDriven(mode) && !ins.received) {
      // Woken by a write of the mode before: the instrument's slot was never written.
      insLock.unlock();
      AwaitFirstInsCommand(mode);
      return;
    }
    if (IsInsDriven(mode)) {
      // The instrument's time stamp sets the send instant: one too far ahead would hold M4's
      // command, and this thread waiting for its answer, until then.
      const Hirlo::time_point stamp = m_ins->GetAttribute().GetTimestamp();
      const auto admitted = m_sendBound.Admit(stamp, m_config.m4_send_delay, m_timeStats.data_received);
      if (!admitted) {
        // Copied under the lock: once it is released, the slot may already hold the next command.
        const defs::sample_id_t id = m_ins->GetAttribute().GetSampleId();
        insLock.unlock();
        RefuseInsCommand(id, stamp, admitted);
        return;
      }
      sendInstant = *admitted;
    }
    // Comes after the two early returns, so that a missing or refused instrument command leaves
    // the executor as it was.
    m_executor.Step0_SetControlMode(mode);
    if (IsInsDriven(mode)) {
      const auto state = handover.state.load();
      // Until the instrument has control, each of its commands is reported to the handover
      // manager, together with bit 0 of its header flags. At the start of a handover the reference
      // shape is renewed and reported first, ahead of the command.
      if (state != VornHandoverManager::kInsControl) {
        if (state == VornHandoverManager::kHandoverStarted) {
          m_executor.UpdateRefShape();
          handover.RegisterM4RefShapeUpdate();
        }
        handover.RegisterInsCommandReceived((ins.header_flags & 1u) != 0, mode);
      }
      m_timeStats.t0 = m_ins->GetAttribute().GetTimestamp();
    } else {
      // Rounded up to M4's grid: 10.3 ms plus a delay of 0.2 ms goes to 11 ms with an interval of
      // 1 ms and no offset.
      sendInstant = CeilToNextInterval(m_timeStats.data_received + m_config.m4_send_delay,
                                       m_m4Output->GetSendInterval(), m_m4Output->GetSendOffset());
      // One command per instant of M4's grid: two wake-ups within one interval (a field-stabilization
      // hand-on at the end of a cycle without answer and the answer just after it) would otherwise
      // give the same instant; the later command goes to the next instant.
      if (m_lastM4Instant != Hirlo::time_point{} && sendInstant <= m_lastM4Instant) {
        // If the last command also went to 11 ms, this one goes to 12 ms. With an interval of 0
        // the instant still moves on by one tick, so that no two commands share one.
        sendInstant = m_lastM4Instant + std::max<Hirlo::duration>(m_m4Output->GetSendInterval(), Hirlo::duration(1));
      }
      m_timeStats.t0 = m_timeStats.data_received;
      handover.RegisterGzoCommandReceived(mode);
    }
    // Read after the registrations above, so that a change of holder they bring about already
    // counts in this cycle. The copy then serves the whole cycle.
    source = handover.m4_cmd_source.load();
    m_executor.Step1_CommandSplitting(ins.command);
  }
  // Done once the instrument's slot is unlocked, as it may log.
  if (IsInsDriven(mode)) m_refusedSendInstants.Admitted("AoTasks", "instrument commands");
  {
    // Both locks are handed over unlocked, which leaves it to Step 2 to take them; up to then only
    // addresses in the slots are formed.
    std::shared_lock fsLock(m_fs->GetAttribute().GetMutex(), std::defer_lock);
    std::shared_lock hespLock(m_hesp->GetAttribute().GetMutex(), std::defer_lock);
    const defs::FloatVectorTT& fs = m_fs->GetAttribute().GetData();
    // The span covers tip and the float after it, so tip and tilt must stay neighbours in
    // FloatVectorTT.
    m_executor.Step2_CommandAssembly(fsLock, hespLock, std::span<const float, 2>(&fs.tip, 2),
                                     m_hesp->GetAttribute().GetData().command);
  }
  // A trigger that arrived since the wake-up is absorbed by this cycle.
  m_ins->ClearDataReady();
  m_fs->ClearDataReady();
  m_hesp->ClearDataReady();

  const auto command = m_executor.Step3_ProcessM4SetpointData();
  m_timeStats.process_m4_setpoint = Hirlo::now();

  bool refused = false;
  // With a source of NONE nothing is sent and the counter stands still, but the cycle goes on: the
  // answer step below then works from the last applied setpoint.
  if (source != AoCommandSource::NONE) {
    if (const auto bad = FirstNonFinite(command)) {
      // A refused command uses up no sample ID and leaves m_lastM4Instant alone, so the next
      // command may still take this instant.
      refused = true;
      if (m_refusedCommands.Count()) {
        VORN_LOG_ERROR("AoTasks: refused an M4 command holding {} at index {}, nothing sent to M4 ({} refused so far)",
                       command[*bad], *bad, RefusedCommands());
      }
    } else {
      ++m_commandCounter;
      // Consumed before the command leaves: whatever arrives from now on may be its answer, even
      // one that comes back before the wait for it begins.
      if (m_m4Input) m_m4Input->ClearDataReady();
      // An instant of this process's clock carries its base; the instrument's stamp is the peer's.
      m_m4Output->SetData(command, sendInstant,
                          IsInsDriven(mode) ? std::nullopt : std::optional<hirlo::TimeBase>(m_cycleBase),
                          m_commandCounter, Hirlo::time_point{});
      m_lastM4Instant = sendInstant;
      m_timeStats.m4_cmd_send = sendInstant;
    }
  }

  std::optional<Answer> answer;
  if (refused) {
    // Nothing went to M4, so there is no answer to wait for.
    m_executor.Step4c_ProcessLastM4SetpointAppliedData();
  } else {
    handover.RecordM4CommandSentTimestamp(sendInstant, mode, source);
    Hirlo::time_point appliedTime{};
    // The timeout runs from the send instant, not from now: a command for 11 ms with a timeout of
    // 2 ms is waited for until 13 ms.
    answer = ReceiveAndProcessAmSetpointApplied(sendInstant + m_config.m4_response_timeout, source, appliedTime);
    // An invalid answer still yields a setpoint, from Step 4b, but leaves appliedTime empty, and
    // the record's word then goes without kAppliedTimeKnown. A wait that ran out yields nothing,
    // and the records keep their last contents.
    if (answer) {
      m_aoApplied->SetData(*answer, appliedTime, CommandSourceWord(mode, source), m_commandCounter,
                           Hirlo::time_point{});
      m_timeStats.send_ao_m4_applied = Hirlo::now();
    }
  }
  // Written in every cycle that gets this far, answered or not.
  m_fsRef->SetData(m_executor.GetFsRef(), defs::sample_id_t{0}, Hirlo::time_point{});
  if (answer) m_hespApplied->SetData(*answer, m_commandCounter, Hirlo::time_point{});
  // The positions of the setpoint just applied, for the next command (off its path).
  m_executor.PrepareNextCommand();
  PrintTimeStats();
  // A separate load and store is enough as long as this thread is the only writer. The release
  // makes the cycle's results visible to a reader that sees the new count with an acquire load.
  m_cycles.store(m_cycles.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Ends the cycle before the executor or the command counter is touched. The other two inputs are
// consumed as well, so a trigger of theirs that is already pending starts no cycle of its own.
void AoTasks::RefuseInsCommand(defs::sample_id_t sampleId, const Hirlo::time_point& stamp,
                               SendInstantVerdict verdict) {
  // Consumed: the next instrument command starts the next cycle.
  m_ins->ClearDataReady();
  m_fs->ClearDataReady();
  m_hesp->ClearDataReady();
  m_refusedSendInstants.Refuse("AoTasks", "instrument command", sampleId, stamp, verdict, m_timeStats.data_received,
                               m_sendBound.Bound(), ", nothing sent to M4");
}

void AoTasks::AwaitFirstInsCommand(VornControlMode mode) {
  // Consumed: the next trigger starts the next cycle.
  m_ins->ClearDataReady();
  m_fs->ClearDataReady();
  m_hesp->ClearDataReady();
  // The message is given once, however many wake-ups come before the first command.
  if (m_toldNoInsCommand) return;
  m_toldNoInsCommand = true;
  VORN_LOG_INFO("AoTasks: no instrument command received yet: {} starts its cycles with the first one, nothing "
                "sent to M4 until then",
                to_string(mode));
}

// Returns the setpoint to go on with, or nothing when there is no input slot or the wait ended
// without a trigger, be it by the deadline or by a stop. An answer passes three checks in turn:
// new, the command's sample ID, finite. The first that fails leads to Step 4b. appliedTime is
// written only when all three pass, so the caller has to set it empty beforehand.
std::optional<AoTasks::Answer> AoTasks::ReceiveAndProcessAmSetpointApplied(const Hirlo::time_point& deadline,
                                                                          AoCommandSource source,
                                                                          Hirlo::time_point& appliedTime) {
  if (!m_m4Input) {
    m_executor.Step4d_NotProcessM4SetpointAppliedData();
    return std::nullopt;
  }
  // No command was sent, so waiting would only use up the timeout.
  if (source == AoCommandSource::NONE) return m_executor.Step4c_ProcessLastM4SetpointAppliedData();

  if (!m_m4Input->GetSynchronizer()->WaitUntil(deadline, m_cycleBase, GetRunningFlag())) {
    m_executor.Step4d_NotProcessM4SetpointAppliedData();
    return std::nullopt;
  }
  Answer processed = [&] {
    const auto& slot = m_m4Input->GetAttribute();
    // Held while the executor works on the answer, because record refers into the slot.
    std::shared_lock lock(slot.GetMutex());
    const M4SetpointAppliedData& record = slot.GetData();
    Answer result = [&]() -> Answer {
      using Line = common::RepeatingCondition::Line;
      if (!slot.IsNewData()) {
        if (const auto r = m_missingAnswers.Seen(); r.line != Line::kNone) {
          VORN_LOG_ERROR(
              "AoTasks::ReceiveAndProcessAmSetpointApplied(): no 'am:setpoint_applied' response from M4 at {}, sample "
              "ID = {}{}",
              GetTaiTimeString(Hirlo::now()), m_commandCounter, common::RepeatNote(r));
        }
        return m_executor.Step4b_ProcessInvalidM4SetpointAppliedData();
      }
      EndFault(m_missingAnswers, "M4 answers 'am:setpoint_applied'", "no response");
      // Each spell ends as soon as its own check passes: an answer with ID 41 to command 42 ends
      // the missing answers and counts as a wrong one.
      if (slot.GetSampleId() != m_commandCounter) {
        if (const auto r = m_wrongAnswers.Seen(); r.line != Line::kNone) {
          VORN_LOG_ERROR(
              "AoTasks::ReceiveAndProcessAmSetpointApplied(): received 'am:setpoint_applied' response at {} with "
              "different sample ID then M4 command sent: {} vs {}{}",
              GetTaiTimeString(Hirlo::now()), m_commandCounter, slot.GetSampleId(), common::RepeatNote(r));
        }
        return m_executor.Step4b_ProcessInvalidM4SetpointAppliedData();
      }
      EndFault(m_wrongAnswers, "M4's answers carry the command's sample ID", "another sample ID");
      // An echo holding inf or NaN would become the next command's last applied setpoint.
      if (const auto bad = FirstNonFinite(record.setpoint)) {
        if (const auto r = m_nonFiniteAnswers.Seen(); r.line != Line::kNone) {
          VORN_LOG_ERROR(
              "AoTasks::ReceiveAndProcessAmSetpointApplied(): received 'am:setpoint_applied' response at {} holding {} "
              "at index {}, sample ID = {}{}",
              GetTaiTimeString(Hirlo::now()), record.setpoint[*bad], *bad, m_commandCounter, common::RepeatNote(r));
        }
        return m_executor.Step4b_ProcessInvalidM4SetpointAppliedData();
      }
      EndFault(m_nonFiniteAnswers, "M4's answers hold finite values", "inf or NaN");
      appliedTime = record.applied_time;
      return m_executor.Step4a_ProcessM4SetpointAppliedData(record.setpoint);
    }();
    // Still under the lock, so that an answer written afterwards raises its trigger anew.
    m_m4Input->ClearDataReady();
    return result;
  }();
  return processed;
}

void AoTasks::PrintTimeStats() const {
  const log4cplus::Logger logger = common::GetLogger();
  if (!logger.isEnabledFor(log4cplus::DEBUG_LOG_LEVEL)) return;
  const auto& t = m_timeStats;
  // A time point still empty means that the step was not reached; subtracting t0 from it would
  // print a meaningless duration.
  const auto since = [&](const Hirlo::time_point& at, const char* unset) {
    return at == Hirlo::time_point{} ? std::string(unset) : GetTimeString(at - t.t0);
  };
  VORN_LOG_TRACE(
      "AoTasks processing timings (duration from t0):\n\tt0 = {}, data_received = +{}, process_m4_setpoint = +{}, "
      "m4_cmd_send = +{}, send_ao_m4_applied = +{}",
      GetTaiTimeString(t.t0), GetTimeString(t.data_received - t.t0), GetTimeString(t.process_m4_setpoint - t.t0),
      since(t.m4_cmd_send, "[not sent]"), since(t.send_ao_m4_applied, "[not updated]"));
  m_executor.PrintTimeStats();
}

}  // namespace vorn::zarn
