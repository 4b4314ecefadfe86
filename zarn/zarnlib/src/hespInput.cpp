/*
 * Builds one record per wake-up from three data slots and sends it to the controller through
 * shared memory. New coefficients wake the loop; the applied M4 setpoint, projected through the
 * Ins2Hesp matrix, and the HESP setpoint that HespOutput hands back are polled at that moment. An
 * input without new data goes out with its earlier values and raises an error counter. Telemetry
 * and the diagnostic sample follow the send.
 */
#include "zarnlib/hespInput.hpp"

#include "skolt/logger.hpp"
#include "vorn/common/math/linearAlgebra.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace vorn::zarn {

HespInput::HespInput(const juv::configng::PykConfigInstanceNode& node)
    : Thread(kThreadName, node, ""),
      m_config(Configure(node)),
      m_mq_send(m_registry, m_config.shm_topic, common::shmif::ShmRole::kCreator) {
  bridge::RequireSegment(m_mq_send, m_config.shm_topic, sizeof(m_record), kThreadName, "hesp input");
  m_ins2hesp = LoadIns2Hesp(m_config.ins2hesp_path);
  m_telemetry = std::make_unique<bridge::TelemetryQueue>(m_registry, m_config.telemetry_topic, sizeof(m_metric),
                                                         kThreadName);
  DataSyncManager& syncs = DataSyncManager::GetInstance();
  m_appliedSync = syncs.GetOrRegisterDataSync<HespM4SetpointAppliedDataSync>(HespM4SetpointAppliedDataSync::InstanceTag::kDefault);
  m_hespSync = syncs.GetOrRegisterDataSync<HespM4SetpointHespDataSync>(HespM4SetpointHespDataSync::InstanceTag::kDefault);
  // Work waits on this sync alone; the two above are just polled after each wake-up.
  m_coefficientsSync =
      syncs.GetOrRegisterDataSync<HespCoefficientsDataSync>(HespCoefficientsDataSync::InstanceTag::kDefault, IsBusy());
  SetupDiagnosticStreams(node, {}, QuilpSendDefaults(1, sizeof(m_record)));
  SetLongestWait(std::chrono::microseconds(m_config.timeout));  // a send to the controller
}

// Work uses this class's members, so the thread has to end before they are destroyed; the base
// destructor would run too late.
HespInput::~HespInput() { Stop(); }

bool HespInput::IsFinite(const common::shmif::HespTopicIn& record) noexcept {
  return AllFinite(record.coefficients) && AllFinite(record.m4_setpoints_applied) &&
         AllFinite(record.m4_setpoints_hesp);
}

HespInput::Configuration HespInput::Configure(const juv::configng::PykConfigInstanceNode& node) {
  Configuration c;
  c.shm_topic = GetParam<std::string>(node, "shm_topic");
  c.timeout = GetTimeDurationParam<std::chrono::microseconds>(node, "timeout").count();
  c.telemetry_topic = kTelemetryTopic;
  if (node.Has("diagnostic_mute")) c.diagnostic_mute = GetParam<bool>(node, "diagnostic_mute");
  c.ins2hesp_path = GetParam<std::string>(node, "ins2hesp_path");
  return c;
}

std::vector<float> HespInput::LoadIns2Hesp(const std::string& path) {
  return bridge::LoadFloatMatrix(path, kIns2HespCols, kIns2HespRows, "Ins2Hesp");
}

// Computes output = transposed matrix times applied, from M4_CMD_SIZE values to HESP_CMD_SIZE. The
// factor 0.0f discards what output held, so projections do not add up across passes.
void HespInput::ProjectionIns2Hesp(std::span<const float, kIns2HespSize> matrix,
                                   std::span<const float, defs::M4_CMD_SIZE> applied,
                                   std::span<float, defs::HESP_CMD_SIZE> output) noexcept {
  common::math::cblas_MultiplyMatrixByVector(CblasTrans, 1.0f, matrix, applied, 0.0f, output);
}

bool HespInput::ProcessM4SetpointAppliedData() {
  auto& slot = m_appliedSync->GetAttribute();
  std::shared_lock lock(slot.GetMutex());
  const bool fresh = slot.IsNewData();
  if (fresh) {
    // The fixed-size span does not look at the vector's size: m_ins2hesp must hold at least
    // kIns2HespSize floats.
    ProjectionIns2Hesp(std::span<const float, kIns2HespSize>(m_ins2hesp.data(), kIns2HespSize),
                       slot.GetData().values, m_record.m4_setpoints_applied);
  }
  // This thread is the slot's only reader; a writer cannot come in while the shared lock is held.
  slot.ClearNewData();
  return fresh;
}

// HespOutput fills this slot with the controller's accepted command, already in HESP form, so it
// is copied without a projection.
bool HespInput::ProcessM4SetpointHespData() {
  auto& slot = m_hespSync->GetAttribute();
  std::shared_lock lock(slot.GetMutex());
  const bool fresh = slot.IsNewData();
  if (fresh) m_record.m4_setpoints_hesp = slot.GetData().command;
  slot.ClearNewData();
  return fresh;
}

// Takes the freshness flags of a record that passed the finite check. If the coefficients are
// fresh and both setpoints are not, m_errApplied and m_errHesp go up by one each and increase is
// 2.
void HespInput::UpdateErrorState(bool coefficients, bool applied, bool hesp) {
  std::uint32_t increase = 0;
  if (!coefficients) ++m_errCoefficients, ++increase;
  if (!applied) ++m_errApplied, ++increase;
  if (!hesp) ++m_errHesp, ++increase;
  if (increase == 0) return;
  // The counters rise whether or not a line is due; the logged increase is that of the current
  // record alone.
  if (const auto r = m_errorStateLines.Seen(); r.line != common::RepeatingCondition::Line::kNone) {
    PrintErrorState(increase, common::RepeatNote(r));
  }
}

void HespInput::PrintErrorState(std::uint32_t increase, const std::string& note) const {
  VORN_LOG_DEBUG(
      "HespInput: Error state counters increased by {}, current values:\n\tCoefficients Input = {}\n\tM4 Setpoint "
      "Applied Input = {}\n\tM4 Setpoint HESP Input = {}\n{}",
      increase, m_errCoefficients.load(), m_errApplied.load(), m_errHesp.load(), note);
}

void HespInput::PublishTelemetry() {
  if (m_record.sample_id % kTelemetryEvery != 0) return;
  m_metric.Fill(m_record);
  m_telemetry->Send(&m_metric);
}

void HespInput::Work(std::promise<void>& startPromise) {
  // Reported before the first wait: LibMain::StartThreads gives the units a deadline to start, and
  // the first coefficients may come later than that.
  startPromise.set_value();
  const common::RunFlag& running = GetRunningFlag();
  common::WaitSynchronizer& wakeUp = *m_coefficientsSync->GetSynchronizer();
  auto& coefficients = m_coefficientsSync->GetAttribute();
  std::uint32_t count = 0;
  while (Pass()) {
    if (!wakeUp.Wait(running)) break;
    const hirlo::Hirlo::time_point now = hirlo::Hirlo::now();
    // The ready bit goes first: a write that lands from here on wakes the thread again, so none is
    // consumed without being read.
    m_coefficientsSync->WaitSynchronizerFlag::ClearDataReady();
    bool freshCoefficients = false;
    {
      // The lock covers just the copy and the flag, so a writer is not held up by the projection
      // or the send. IsNewData has to be read before ClearNewData resets it.
      std::shared_lock lock(coefficients.GetMutex());
      m_record.coefficients = coefficients.GetData().coefficients;
      freshCoefficients = coefficients.IsNewData();
      coefficients.ClearNewData();
    }
    const bool freshApplied = ProcessM4SetpointAppliedData();
    const bool freshHesp = ProcessM4SetpointHespData();
    if (!IsFinite(m_record)) {
      // The controller never sees it; the record count does not move on.
      if (m_refusedRecords.Count()) {
        VORN_LOG_WARN("HespInput: record not written: the coefficients or a setpoint projection hold inf or NaN ({} "
                      "refused so far)",
                      m_refusedRecords.Total());
      }
      continue;
    }
    // Numbers start at 1 and skip nothing for a refusal: if the third pass is refused, the fourth
    // goes out as record 3.
    ++count;
    m_record.timestamp = bridge::NsFromTai(now);
    m_record.sample_id = count;
    m_mq_send.TimedSend(&m_record, std::chrono::microseconds(m_config.timeout));
    UpdateErrorState(freshCoefficients, freshApplied, freshHesp);
    PublishTelemetry();
    if (!m_config.diagnostic_mute) SendDiagnosticSample(m_record.sample_id, now, m_record, now);
  }
}

}  // namespace vorn::zarn
