/*
 * Builds one record per cycle from centroid resamplers and shared data slots, and writes it to the
 * controller's shared-memory segment at instants on a fixed time grid. The record is a member that
 * lives across cycles: a source without new data leaves its fields alone, so the controller gets
 * the last valid values, and a flag per source reports the gap. Those flags feed the error
 * counters and the performance data. After the write, the same record goes to the telemetry queue
 * and the diagnostic stream, and the grid then moves to the next instant.
 */
#include "zarnlib/fieldStabilizationInput.hpp"

#include "skolt/logger.hpp"
#include "vorn/signal_processing/dataAccessor.hpp"
#include "zarnlib/dataSyncManager.hpp"
#include "zarnlib/quilpStreamUnit.hpp"
#include "zarnlib/resamplerManager.hpp"
#include "zarnlib/simSourceManager.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace vorn::zarn {
namespace {

using ShmWriteResult = common::shmif::ShmWriterRT::WriteResult;

// The record's field pairs of the eight cameras, in camera order.
using FieldPair = float common::shmif::FieldStablizationTopicIn::*;
// The row number is also the resampler index and the flag index, so the order here must match the
// camera numbering. Camera 5, for example, fills gp2_wfs_tt_err_x and gp2_wfs_tt_err_y.
constexpr std::array<std::pair<FieldPair, FieldPair>, defs::kCameraCount> kCameraFields{{
    {&common::shmif::FieldStablizationTopicIn::gp1_cent_err_x, &common::shmif::FieldStablizationTopicIn::gp1_cent_err_y},
    {&common::shmif::FieldStablizationTopicIn::gp2_cent_err_x, &common::shmif::FieldStablizationTopicIn::gp2_cent_err_y},
    {&common::shmif::FieldStablizationTopicIn::gp3_cent_err_x, &common::shmif::FieldStablizationTopicIn::gp3_cent_err_y},
    {&common::shmif::FieldStablizationTopicIn::pds_cent_err_x, &common::shmif::FieldStablizationTopicIn::pds_cent_err_y},
    {&common::shmif::FieldStablizationTopicIn::gp1_wfs_tt_err_x, &common::shmif::FieldStablizationTopicIn::gp1_wfs_tt_err_y},
    {&common::shmif::FieldStablizationTopicIn::gp2_wfs_tt_err_x, &common::shmif::FieldStablizationTopicIn::gp2_wfs_tt_err_y},
    {&common::shmif::FieldStablizationTopicIn::gp3_wfs_tt_err_x, &common::shmif::FieldStablizationTopicIn::gp3_wfs_tt_err_y},
    {&common::shmif::FieldStablizationTopicIn::pds_wfs_tt_err_x, &common::shmif::FieldStablizationTopicIn::pds_wfs_tt_err_y},
}};
// Rows 0 to 3 are the imaging pairs and rows 4 to 7 the WFS pairs; Work and GetSimCentroids both
// rely on this split.
constexpr std::size_t kImagingCameras = 4;

// A resampler's latest sample into two fields; the sample's own time and id are not looked at.
bool TakeCentroidError(signal_processing::Resampler<defs::CentroidError>& resampler, float& x, float& y,
                       const char* missing) {
  // A resampler that has not been fed yet returns quietly; the trace line is for one that has
  // samples but yields no valid one. Either way x and y stay as they were.
  if (!resampler.HasSamples()) return false;
  const std::optional<defs::CentroidError> sample = resampler.GetSample();
  if (!sample) {
    VORN_LOG_TRACE("FieldStabilizationInput: no valid {} data, keeping the last valid data", missing);
    return false;
  }
  x = static_cast<float>(sample->slope.x);
  y = static_cast<float>(sample->slope.y);
  return true;
}

// The value of a slot as it stands, under its shared lock, leaving its new-data mark to its consumer.
template <class Slot, class T>
void Peek(Slot& slot, T& value) {
  const auto& attribute = slot.GetAttribute();
  std::shared_lock lock(attribute.GetMutex());
  value = attribute.GetData();
}

}  // namespace

// The segment writer and the grid are built from m_config, so the class must declare m_config
// ahead of them: members are initialized in declaration order.
FieldStabilizationInput::FieldStabilizationInput(const juv::configng::PykConfigInstanceNode& node)
    : Thread(kThreadName, node, ""),
      m_config(Configure(node)),
      m_mq_send(m_registry, m_config.shm_topic, common::shmif::ShmRole::kCreator),
      m_grid(kThreadName, m_config.update_interval, m_config.update_offset) {
  // TimedWrite gets a pointer without a size, so a segment of another record size has to be
  // refused before the thread starts.
  bridge::RequireSegment(m_mq_send, m_config.shm_topic, sizeof(m_record), kThreadName, "field-stabilization input");
  m_telemetry = std::make_unique<bridge::TelemetryQueue>(m_registry, m_config.telemetry_topic, sizeof(m_metric),
                                                         kThreadName);
  ResamplerManager& resamplers = ResamplerManager::GetInstance();
  for (std::size_t camera = 0; camera < m_resamplers.size(); ++camera) {
    m_resamplers[camera] =
        resamplers.GetOrRegisterResampler<defs::CentroidError, signal_processing::NoDataAccessor<defs::CentroidError>>(
            node, "cent_err_resampler", static_cast<int>(camera), false);
  }
  DataSyncManager& syncs = DataSyncManager::GetInstance();
  m_pfsInputSync = syncs.GetOrRegisterDataSync<PfsInputDataSync>(PfsInputDataSync::InstanceTag::kDefault);
  m_m5InputSync = syncs.GetOrRegisterDataSync<M5InputDataSync>(M5InputDataSync::InstanceTag::kDefault);
  m_fsRefSync = syncs.GetOrRegisterDataSync<FsRefDataSync>(FsRefDataSync::InstanceTag::kDefault);
  // The two loopback pointers stay null unless configured, and the Process methods use them as the
  // switch between loopback and the normal input.
  if (m_config.loopback_m5_output) {
    m_m5OutputSync = syncs.GetOrRegisterDataSync<M5OutputDataSync>(M5OutputDataSync::InstanceTag::kDefault, IsBusy());
  }
  if (m_config.loopback_m4_output) {
    m_aoTasksFsSync = syncs.GetOrRegisterDataSync<AoTasksFsDataSync>(AoTasksFsDataSync::InstanceTag::kDefault, IsBusy());
  }
  if (m_config.centroid_sim_enabled) {
    // This check only chooses a log line. Work looks the simulator up again in each cycle, so one
    // that is set up or enabled later is still used.
    const auto& simulator = SimSourceManager::GetInstance().simulator;
    if (simulator && simulator->IsEnabled()) {
      VORN_LOG_INFO("FieldStabilizationInput: Centroid simulation is enabled.");
    } else {
      VORN_LOG_WARN("FieldStabilizationInput: Centroid simulation is enabled, but no simulator is setup.");
    }
  }
  m_performance = RuntimeMonitor::GetPerformanceData();
  m_stream = RuntimeMonitor::GetInstance().state_fs_in_outbound;
  Feeds(m_stream);
  SetupDiagnosticStreams(node, {}, QuilpSendDefaults(1, sizeof(m_record)));
  // A cycle: the wait for its instant, then the write to the controller.
  SetLongestWait(m_config.update_interval + m_config.timeout);
}

// Work uses the members of this class, so the thread is stopped before they are destroyed.
FieldStabilizationInput::~FieldStabilizationInput() { Stop(); }

bool FieldStabilizationInput::IsFinite(const common::shmif::FieldStablizationTopicIn& record) noexcept {
  // Every field after the sample id is a float.
  constexpr std::size_t kFirst = offsetof(common::shmif::FieldStablizationTopicIn, gp1_cent_err_x);
  // Catches a record whose tail is not a whole number of floats. It does not check types: a new
  // 4-byte integer field would pass and be tested as a float, so non-float fields belong before
  // gp1_cent_err_x.
  static_assert((sizeof(record) - kFirst) % sizeof(float) == 0);
  std::array<float, (sizeof(record) - kFirst) / sizeof(float)> values;
  // Copying the bytes avoids reading the separate members through one float pointer.
  std::memcpy(values.data(), reinterpret_cast<const char*>(&record) + kFirst, sizeof(values));
  return AllFinite(values);
}

FieldStabilizationInput::Configuration FieldStabilizationInput::Configure(
    const juv::configng::PykConfigInstanceNode& node) {
  Configuration c;
  c.shm_topic = GetParam<std::string>(node, "shm_topic");
  c.telemetry_topic = kTelemetryTopic;
  c.update_interval = bridge::ReadUpdateInterval(node, kThreadName);
  c.update_offset = GetTimeDurationParam<std::chrono::microseconds>(node, "update_offset");
  // Without its own key the write timeout equals the update interval, so a controller that takes
  // nothing can hold a cycle for about one interval.
  c.timeout = GetTimeDurationParam<std::chrono::microseconds>(node, node.Has("timeout") ? "timeout" : "update_interval");
  if (node.Has("diagnostic_mute")) c.diagnostic_mute = GetParam<bool>(node, "diagnostic_mute");
  if (node.Has("loopback_m5_output")) c.loopback_m5_output = GetParam<bool>(node, "loopback_m5_output");
  if (node.Has("loopback_m4_output")) c.loopback_m4_output = GetParam<bool>(node, "loopback_m4_output");
  if (node.Has("centroid_sim_enabled")) c.centroid_sim_enabled = GetParam<bool>(node, "centroid_sim_enabled");
  return c;
}

bool FieldStabilizationInput::ProcessImgCentErrData(CentroidResampler& resampler, float& x, float& y) {
  return TakeCentroidError(resampler, x, y, "centroid error");
}

bool FieldStabilizationInput::ProcessWfsTtErrorData(CentroidResampler& resampler, float& x, float& y) {
  return TakeCentroidError(resampler, x, y, "tip/tilt error");
}

bool FieldStabilizationInput::ProcessPfsInputData() {
  PfsInputData pfs;
  // Nothing is copied to the record unless the read succeeds, so the PFS fields change together or
  // not at all.
  if (!m_pfsInputSync->GetAttribute().ReadData(pfs)) {
    VORN_LOG_TRACE("FieldStabilizationInput: no valid PFS data, keeping the last valid data");
    return false;
  }
  m_record.gp1_pos_err_ra = pfs.gp1_pos_err_ra;
  m_record.gp1_pos_err_dec = pfs.gp1_pos_err_dec;
  m_record.gp2_pos_err_ra = pfs.gp2_pos_err_ra;
  m_record.gp2_pos_err_dec = pfs.gp2_pos_err_dec;
  m_record.gp3_pos_err_ra = pfs.gp3_pos_err_ra;
  m_record.gp3_pos_err_dec = pfs.gp3_pos_err_dec;
  // The input has no PDS values, so these fields are set to zero to give the controller a defined
  // number.
  m_record.pds_pos_err_ra = 0.0f;
  m_record.pds_pos_err_dec = 0.0f;
  m_record.gp1_az = pfs.gp1_az;
  m_record.gp2_az = pfs.gp2_az;
  m_record.gp3_az = pfs.gp3_az;
  m_record.pds_az = 0.0f;
  m_record.tel_north_angle = pfs.tel_north_angle;
  return true;
}

bool FieldStabilizationInput::ProcessM5InputData() {
  defs::FloatVectorTT m5;
  // With loopback the commanded output stands in for the measured input. It is taken as it stands,
  // so this source reports success even when the output has not changed since the last cycle.
  if (m_m5OutputSync) {
    Peek(*m_m5OutputSync, m5);
  } else if (!m_m5InputSync->GetAttribute().ReadData(m5)) {
    VORN_LOG_TRACE("FieldStabilizationInput: no valid M5 data, keeping the last valid data");
    return false;
  }
  m_record.m5_tt_act_tip = m5.tip;
  m_record.m5_tt_act_tilt = m5.tilt;
  return true;
}

bool FieldStabilizationInput::ProcessFsRefData() {
  defs::FsRef ref;
  // Read even when M4 comes from loopback, because the INS values have no other source. The
  // returned flag tells of this read alone: with loopback on and no new reference, the M4 fields
  // are updated, the INS fields keep their values and the result is false.
  const bool fresh = m_fsRefSync->GetAttribute().ReadData(ref);
  if (m_aoTasksFsSync) {
    defs::FloatVectorTT m4;
    Peek(*m_aoTasksFsSync, m4);
    m_record.m4_tt_applied_tip = m4.tip;
    m_record.m4_tt_applied_tilt = m4.tilt;
  } else if (fresh) {
    m_record.m4_tt_applied_tip = ref.m4_tt_applied.tip;
    m_record.m4_tt_applied_tilt = ref.m4_tt_applied.tilt;
  } else {
    VORN_LOG_TRACE("FieldStabilizationInput: no valid M4 data, keeping the last valid data");
  }
  if (!fresh) {
    VORN_LOG_TRACE("FieldStabilizationInput: no valid INS data, keeping the last valid data");
    return false;
  }
  m_record.tt_err_ins_tip = ref.tt_err_ins.tip;
  m_record.tt_err_ins_tilt = ref.tt_err_ins.tilt;
  m_record.tt_ref_ins_tip = ref.tt_ref_ins.tip;
  m_record.tt_ref_ins_tilt = ref.tt_ref_ins.tilt;
  return true;
}

// Fills the four imaging pairs from the simulator, or none of them when it has no valid data. The
// WFS pairs are not touched and keep what they held.
bool FieldStabilizationInput::GetSimCentroids() {
  if (!SimSourceManager::GetSimCentroids(m_simCentroids[0], m_simCentroids[1], m_simCentroids[2], m_simCentroids[3],
                                         m_simSlopes[0], m_simSlopes[1], m_simSlopes[2], m_simSlopes[3])) {
    VORN_LOG_TRACE("FieldStabilizationInput: Centroid simulation is enabled, but no valid data is available.");
    return false;
  }
  for (std::size_t camera = 0; camera < kImagingCameras; ++camera) {
    m_record.*kCameraFields[camera].first = static_cast<float>(m_simCentroids[camera].slope.x);
    m_record.*kCameraFields[camera].second = static_cast<float>(m_simCentroids[camera].slope.y);
  }
  return true;
}

// Adds one to the counter of each source whose flag is false, so the flags must be in the order of
// the m_errors indices. False flags at 4 and 9 raise those two counters and give an increase of 2.
// The counters rise in every such cycle, while m_errorStateLines decides which cycles also print.
void FieldStabilizationInput::UpdateErrorState(const std::array<bool, kSources>& flags) {
  std::uint32_t increase = 0;
  for (std::size_t i = 0; i < kSources; ++i) {
    if (!flags[i]) {
      m_errors[i].fetch_add(1);
      ++increase;
    }
  }
  if (increase == 0) return;
  if (const auto r = m_errorStateLines.Seen(); r.line != common::RepeatingCondition::Line::kNone) {
    PrintErrorState(increase, common::RepeatNote(r));
  }
}

void FieldStabilizationInput::PrintErrorState(std::uint32_t increase, const std::string& note) const {
  VORN_LOG_DEBUG(
      "FieldStabilizationInput: Error state counters increased by {}, current values:\n\tIMG Centroid Error GP1 = "
      "{}\n\tIMG Centroid Error GP2 = {}\n\tIMG Centroid Error GP3 = {}\n\tIMG Centroid Error PDS = {}\n\n\tWFS "
      "Tip/Tilt Error GP1 = {}\n\tWFS Tip/Tilt Error GP2 = {}\n\tWFS Tip/Tilt Error GP3 = {}\n\tWFS Tip/Tilt Error "
      "PDS = {}\n\n\tPFS Input = {}\n\tM5 Input = {}\n\tFS Ref = {}\n{}",
      increase, m_errors[kImgGp1].load(), m_errors[kImgGp2].load(), m_errors[kImgGp3].load(), m_errors[kImgPds].load(),
      m_errors[kWfsGp1].load(), m_errors[kWfsGp2].load(), m_errors[kWfsGp3].load(), m_errors[kWfsPds].load(),
      m_errors[kPfsInput].load(), m_errors[kM5Input].load(), m_errors[kFsRef].load(), note);
}

// Thins the telemetry by sample id: if kTelemetryEvery were 10, ids 10, 20 and 30 would be sent.
// The result of Send can be ignored because the queue counts its own drops.
void FieldStabilizationInput::PublishTelemetry() {
  if (m_record.sample_id % kTelemetryEvery != 0) return;
  m_metric.Fill(m_record);
  m_telemetry->Send(&m_metric);
}

void FieldStabilizationInput::Work(std::promise<void>& startPromise) {
  // The grid needs its first deadline before the loop can wait on it, and it is set before the
  // starter is released.
  m_grid.Start();
  startPromise.set_value();
  std::uint32_t n = 0;
  std::array<bool, kSources> flags{};
  while (WaitUntil(m_grid.Deadline(), m_grid.Base())) {
    MarkPass();
    // The TAI clock stepped: the grid starts afresh from the new time (controllerBridge.hpp).
    if (m_grid.FollowStep() != hirlo::Hirlo::duration::zero()) continue;
    // Copied because Advance moves the grid's deadline; the record, the performance data and both
    // streams must name the same instant.
    const hirlo::Hirlo::time_point deadline = m_grid.Deadline();
    // Counted before the record is checked, so a refused or unwritten record leaves a gap in the
    // ids the controller sees. A cycle given up after a clock step uses no id.
    ++n;
    m_record.timestamp = bridge::NsFromTai(deadline);
    m_record.sample_id = n;

    const auto& simulator = SimSourceManager::GetInstance().simulator;
    if (m_config.centroid_sim_enabled && simulator && simulator->IsEnabled()) {
      const bool simulated = GetSimCentroids();
      // One simulator result stands for all eight camera flags, so a cycle without simulated data
      // counts as an error for each camera.
      for (std::size_t camera = 0; camera < defs::kCameraCount; ++camera) flags[camera] = simulated;
    } else {
      for (std::size_t camera = 0; camera < defs::kCameraCount; ++camera) {
        float& x = m_record.*kCameraFields[camera].first;
        float& y = m_record.*kCameraFields[camera].second;
        flags[camera] = camera < kImagingCameras ? ProcessImgCentErrData(*m_resamplers[camera], x, y)
                                                 : ProcessWfsTtErrorData(*m_resamplers[camera], x, y);
      }
    }
    flags[kPfsInput] = ProcessPfsInputData();
    flags[kM5Input] = ProcessM5InputData();
    flags[kFsRef] = ProcessFsRefData();
    if (!IsFinite(m_record)) {
      // The sources check what they take in; this is the last look before the controller's segment.
      m_stream->RecordSendError();
      if (m_refusedRecords.Count()) {
        VORN_LOG_WARN("{}: record sample_id = {} not written: a value holds inf or NaN ({} refused so far)",
                      kThreadName, n, m_refusedRecords.Total());
      }
      // This path has to advance the grid too; otherwise the deadline would stay in the past and
      // the loop would repeat the same instant without waiting. The error counters, performance
      // data, telemetry and diagnostics are skipped for a refused record.
      m_stream->RecordDropped(m_grid.Advance());
      continue;
    }

    // The wait for the controller counts against the cycle. With a 10 ms interval and timeout, a
    // write begun at 100 that fails at 110 skips nothing, because Advance tolerates less than one
    // interval beyond the next instant; a longer overrun costs instants.
    const bool written = m_mq_send.TimedWrite(&m_record, m_config.timeout) == ShmWriteResult::kWritten;
    UpdateErrorState(flags);
    // Flags 0 to 7 were set by camera index above, so a change to the camera order also changes
    // which argument each one reaches.
    m_performance->UpdateFSInput(deadline, flags[0], flags[1], flags[2], flags[3], flags[4], flags[5], flags[6],
                                 flags[7], flags[8], flags[9], flags[10]);
    // Only a record placed in the segment counts as sent: without a controller, or when it did not
    // take the previous record in time, this one was not written.
    if (written) {
      m_written.fetch_add(1);
      m_stream->RecordSentSample(deadline);
    } else {
      m_notWritten.fetch_add(1);
      m_stream->RecordSendError();
    }
    // Telemetry and diagnostics also get a record the controller did not take, so an id seen there
    // is no proof of delivery.
    PublishTelemetry();
    if (!m_config.diagnostic_mute) SendDiagnosticSample(n, deadline, m_record, deadline);
    // The instants a stall let pass got no record: dropped, beside the stall's count and log line.
    m_stream->RecordDropped(m_grid.Advance());
  }
}

}  // namespace vorn::zarn
