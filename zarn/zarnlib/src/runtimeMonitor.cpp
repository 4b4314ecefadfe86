/*
 * Gathers what the streaming units measure and the present control state, for other threads to
 * copy out. RuntimeMonitor holds the current set of objects: CreateInstance builds a new set and
 * swaps it in under the mutex, and callers take shared pointers to its members. PerformanceData
 * and StateData each guard their records with a mutex of their own; setters write a group of
 * fields under one lock and getters return copies, so no group is seen half written. A unit that
 * copied its pointers before a repeated CreateInstance goes on writing to the old set.
 */
#include "zarnlib/runtimeMonitor.hpp"

#include "skolt/logger.hpp"

#include <cassert>
#include <stdexcept>
#include <utility>

namespace vorn::zarn {

using common::shmif::DataStreamIdentifier;
using common::shmif::InterfaceMetric;
using common::shmif::VornControlState;
using common::shmif::VornControlTelemetry;
using common::shmif::WavefrontMetric;

namespace {

std::int64_t Ns(const hirlo::Hirlo::time_point& t) noexcept { return t.time_since_epoch().count(); }
std::int64_t NowNs() noexcept { return Ns(hirlo::Hirlo::now()); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// PerformanceData

void PerformanceData::SetGpCmd(GPID gp, const hirlo::Hirlo::time_point& t, std::span<const float, 2> cmd,
                               bool valid) {
  // Throws before anything is written: gp = 3 would index past the end of the three-element tables
  // below.
  if (gp > 2) {
    VORN_LOG_ERROR("PerformanceData::SetGpCmd(): guide probe id {} is not 0, 1 or 2", gp);
    throw std::runtime_error("Invalid GP_ID");
  }
  std::lock_guard lock(m_mutex);
  auto& r = m_telemetry;
  // The tables let gp pick among the flat fields: gp = 1 writes gp2_cmd_time, gp2_cmd_ra and
  // gp2_cmd_dec.
  std::int64_t* const times[] = {&r.gp1_cmd_time, &r.gp2_cmd_time, &r.gp3_cmd_time};
  float* const ra[] = {&r.gp1_cmd_ra, &r.gp2_cmd_ra, &r.gp3_cmd_ra};
  float* const dec[] = {&r.gp1_cmd_dec, &r.gp2_cmd_dec, &r.gp3_cmd_dec};
  *times[gp] = Ns(t);
  *ra[gp] = cmd[0];
  *dec[gp] = cmd[1];
  // One flag serves all three probes, so the last call decides it. PfsOutput passes the same value
  // for the three probes of a message.
  r.gp_centering = valid ? 1 : 0;
}

// Changes the flag alone; the commands and their times stay as SetGpCmd left them.
void PerformanceData::SetGpCmdValid(bool valid) {
  std::lock_guard lock(m_mutex);
  m_telemetry.gp_centering = valid ? 1 : 0;
}

void PerformanceData::SetMsFsTt(const hirlo::Hirlo::time_point& t, std::span<const float, 2> tt) {
  std::lock_guard lock(m_mutex);
  m_telemetry.ms_fs_tt_time = Ns(t);
  m_telemetry.ms_fs_tt_tip = tt[0];
  m_telemetry.ms_fs_tt_tilt = tt[1];
}

void PerformanceData::SetU4FsTt(const hirlo::Hirlo::time_point& t, std::span<const float, 2> tt) {
  std::lock_guard lock(m_mutex);
  m_telemetry.u4_fs_tt_time = Ns(t);
  m_telemetry.u4_fs_tt_tip = tt[0];
  m_telemetry.u4_fs_tt_tilt = tt[1];
}

void PerformanceData::SetU5FsTt(const hirlo::Hirlo::time_point& t, std::span<const float, 2> tt,
                                std::span<const float, 2> setpoint) {
  std::lock_guard lock(m_mutex);
  m_telemetry.u5_fs_tt_time = Ns(t);
  m_telemetry.u5_fs_tt_tip = tt[0];
  m_telemetry.u5_fs_tt_tilt = tt[1];
  m_telemetry.u5_setpoint_actuator_tip = setpoint[0];
  m_telemetry.u5_setpoint_actuator_tilt = setpoint[1];
}

// Clears the whole wavefront record first, which also discards the pointing errors of an earlier
// SetTipTiltError. For a record with both kinds of error this method has to be called first.
void PerformanceData::SetCentroidError(float x, float y) {
  const std::int64_t now = NowNs();
  std::lock_guard lock(m_mutex);
  ResetWavefrontTelemetryDataLocked();
  m_wavefront.centering_err_x = x;
  m_wavefront.centering_err_y = y;
  m_wavefront.timestamp = now;
  m_wavefront.valid = 1;
}

// Keeps the centroid error already in the record: after SetCentroidError(1, 2) and
// SetTipTiltError(3, 4) all four values are there, under the time stamp of the second call. Tip
// goes into the ra field and tilt into the dec field.
void PerformanceData::SetTipTiltError(float tip, float tilt) {
  const std::int64_t now = NowNs();
  std::lock_guard lock(m_mutex);
  m_wavefront.pointing_err_ra = tip;
  m_wavefront.pointing_err_dec = tilt;
  m_wavefront.timestamp = now;
  m_wavefront.valid = 1;
}

// Opens a cycle: output_seen turns false here and true in UpdateFSOutput, so while it is false the
// latest input has had no output. The flags are counted, not kept: if f2 is true in 3 of 5 calls,
// counter 2 grows by 3 and input_count by 5.
void PerformanceData::UpdateFSInput(const hirlo::Hirlo::time_point& t, bool f0, bool f1, bool f2, bool f3, bool f4,
                                    bool f5, bool f6, bool f7, bool f8, bool f9, bool f10) {
  const bool flags[11] = {f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10};
  std::lock_guard lock(m_mutex);
  m_fs.last_input_time = Ns(t);
  m_fs.output_seen = false;
  ++m_fs.input_count;
  for (std::size_t i = 0; i < 11; ++i) m_fs.input_flag_counters[i] += flags[i] ? 1 : 0;
}

void PerformanceData::UpdateFSOutput(const hirlo::Hirlo::time_point&, bool flag) {
  std::lock_guard lock(m_mutex);
  ++m_fs.output_count;
  m_fs.output_flag_counter += flag ? 1 : 0;
  m_fs.output_seen = true;
}

VornControlTelemetry PerformanceData::GetDataTopic() const {
  std::lock_guard lock(m_mutex);
  return m_telemetry;
}

WavefrontMetric PerformanceData::GetWavefrontMetricData() const {
  std::lock_guard lock(m_mutex);
  return m_wavefront;
}

PerformanceData::FSTelemetryData PerformanceData::GetFSTelemetryData() const {
  std::lock_guard lock(m_mutex);
  return m_fs;
}

void PerformanceData::ResetFSTelemetryData() {
  std::lock_guard lock(m_mutex);
  ResetFSTelemetryDataLocked();
}

void PerformanceData::ResetWavefrontTelemetryData() {
  std::lock_guard lock(m_mutex);
  ResetWavefrontTelemetryDataLocked();
}

// The caller holds m_mutex. Only the counters go to zero; last_input_time and output_seen stay, so
// a reset between an input and its output does not lose the open cycle.
void PerformanceData::ResetFSTelemetryDataLocked() noexcept {
  m_fs.input_count = 0;
  m_fs.output_count = 0;
  m_fs.input_flag_counters.fill(0);
  m_fs.output_flag_counter = 0;
}

// The caller holds m_mutex; SetCentroidError relies on this form to clear and refill the record
// under a single lock.
void PerformanceData::ResetWavefrontTelemetryDataLocked() noexcept { m_wavefront = WavefrontMetric{}; }

// Works through the public setters, each of which takes the mutex, so no lock is held here. A copy
// made meanwhile can show some groups reset and others not yet.
void PerformanceData::Reset() {
  const hirlo::Hirlo::time_point zero{};
  const float none[2] = {0.0f, 0.0f};
  for (GPID gp = 0; gp <= 2; ++gp) SetGpCmd(gp, zero, none, false);
  SetMsFsTt(zero, none);
  SetU4FsTt(zero, none);
  SetU5FsTt(zero, none, none);
  ResetFSTelemetryData();
  ResetWavefrontTelemetryData();
}

// ---------------------------------------------------------------------------------------------
// StateData

StateData::StateData() { ResetData(); }

namespace {

// One change of the control state: the field, then the time stamp and the valid mark.
template <class Set>
void Change(std::mutex& mutex, VornControlState& state, Set&& set) {
  // The clock is read ahead of the lock, so the stamp does not include the wait for the mutex. The
  // functor runs with the mutex held, and std::mutex is not recursive: it may touch the state it
  // is given but must not call back into StateData.
  const std::int64_t now = NowNs();
  std::lock_guard lock(mutex);
  set(state);
  state.timestamp = now;
  state.valid = 1;
}

}  // namespace

void StateData::SetControlMode(defs::VornControlMode mode) {
  Change(m_mutex, m_state, [mode](VornControlState& s) {
    s.control_mode = static_cast<std::int32_t>(mode);
    // Stays set through changes of other fields until SetModeChangeCompleted or ResetData ends it.
    s.mode_change_in_progress = 1;
  });
}

// Does not go through Change: the time stamp and the valid mark stay those of the last value that
// was set.
void StateData::SetModeChangeCompleted() {
  std::lock_guard lock(m_mutex);
  m_state.mode_change_in_progress = 0;
}

void StateData::SetAoCmdSource(defs::AoCommandSource source) {
  Change(m_mutex, m_state, [source](VornControlState& s) { s.ao_cmd_source = static_cast<std::int32_t>(source); });
}

void StateData::SetGPCentering(bool enabled) {
  Change(m_mutex, m_state, [enabled](VornControlState& s) { s.gp_centering = enabled ? 1 : 0; });
}

void StateData::SetPrimaryGP(int gp) {
  Change(m_mutex, m_state, [gp](VornControlState& s) { s.primary_gp = gp; });
}

void StateData::SetM1Offload(bool enabled) {
  Change(m_mutex, m_state, [enabled](VornControlState& s) { s.m1_offload = enabled ? 1 : 0; });
}

void StateData::SetGuiding(bool guiding) {
  Change(m_mutex, m_state, [guiding](VornControlState& s) { s.tel_guiding = guiding ? 1 : 0; });
}

VornControlState StateData::GetTopicData() const {
  std::lock_guard lock(m_mutex);
  return m_state;
}

void StateData::ResetData() {
  std::lock_guard lock(m_mutex);
  m_state = VornControlState::ResetValue();
}

// ---------------------------------------------------------------------------------------------
// RuntimeMonitor

RuntimeMonitor& RuntimeMonitor::GetInstance() {
  static RuntimeMonitor instance;
  return instance;
}

// GetLoopWatch and Reset take the monitor's mutex themselves, so the first is called ahead of the
// locked block and the second after it. Inside the block they would lock the same mutex twice.
void RuntimeMonitor::CreateInstance(const sek::Config&) {
  auto& m = GetInstance();
  // The loop of the set-up before is judged no more; a publisher that still holds its watch sees
  // it stopped.
  if (const auto watch = GetLoopWatch()) watch->StopWatching();

  // The objects of the set-up before go once the mutex is released: their last holder may be here.
  std::vector<std::shared_ptr<Statistics>> oldStatistics;
  std::vector<std::shared_ptr<StreamState>> oldStreamStates;
  std::shared_ptr<PerformanceData> oldPerformance;
  std::shared_ptr<StateData> oldState;
  std::shared_ptr<LoopWatch> oldWatch;
  {
    // A thread that reads the monitor meanwhile (the service's publisher) copies the objects of
    // the one set-up or the other, each list whole, and holds them as long as it reads them.
    const std::lock_guard lock(m.m_mutex);
    oldPerformance = std::exchange(m.performance_data, std::make_shared<PerformanceData>());
    oldState = std::exchange(m.state_data, std::make_shared<StateData>());
    oldWatch = std::exchange(m.loop_watch, std::make_shared<LoopWatch>());
    // A repeated set-up starts from empty lists: each object is listed once, and the publisher
    // reports every stream once.
    oldStatistics = std::exchange(m.statistics, {});
    oldStreamStates = std::exchange(m.stream_states, {});

    // Makes the object and lists it in one step, so a member set here cannot be missing from the
    // list. The class comes from the member's declared type, which may be one derived from
    // Statistics. Overwriting the member drops a reference to the old object, but oldStatistics
    // still holds it, so its destructor does not run under the mutex.
    auto stats = [&m](auto& member, std::int64_t number) {
      member = std::make_shared<typename std::remove_reference_t<decltype(member)>::element_type>(number);
      m.statistics.push_back(member);
    };
    // The image and wavefront objects of one camera position share a number, so the number alone
    // does not tell two entries apart.
    stats(m.stats_gp1_img, 1);
    stats(m.stats_gp1_wfs, 1);
    stats(m.stats_gp2_img, 2);
    stats(m.stats_gp2_wfs, 2);
    stats(m.stats_gp3_img, 3);
    stats(m.stats_gp3_wfs, 3);
    stats(m.stats_pds_img, 4);
    stats(m.stats_pds_wfs, 4);
    stats(m.stats_fs, 16);
    stats(m.stats_m4, 10);
    stats(m.stats_m5, 11);
    // Serves both directions: PfsInput records receipts in it and PfsOutput sends, whereas the
    // stream states below are separate for inbound and outbound.
    stats(m.stats_pfs, 12);
    stats(m.stats_ms, 13);
    stats(m.stats_ins_ao_if, 14);
    stats(m.stats_ecm_wf_sim, 15);

    using Id = DataStreamIdentifier;
    // Works as stats does, with the stream's identifier in place of the number; here
    // oldStreamStates keeps the old objects alive.
    auto state = [&m](auto& member, Id id) {
      member = std::make_shared<typename std::remove_reference_t<decltype(member)>::element_type>(id);
      m.stream_states.push_back(member);
    };
    state(m.state_gp1_img_inbound, Id::GP1_IMG_INBOUND);
    state(m.state_gp1_wfs_inbound, Id::GP1_WFS_INBOUND);
    state(m.state_gp2_img_inbound, Id::GP2_IMG_INBOUND);
    state(m.state_gp2_wfs_inbound, Id::GP2_WFS_INBOUND);
    state(m.state_gp3_img_inbound, Id::GP3_IMG_INBOUND);
    state(m.state_gp3_wfs_inbound, Id::GP3_WFS_INBOUND);
    state(m.state_pds_img_inbound, Id::PDS_IMG_INBOUND);
    state(m.state_pds_wfs_inbound, Id::PDS_WFS_INBOUND);
    state(m.state_ins_ao_if_inbound, Id::INS_AO_IF_INBOUND);
    state(m.state_m4_inbound, Id::M4_INBOUND);
    state(m.state_m5_inbound, Id::M5_INBOUND);
    state(m.state_pfs_inbound, Id::PFS_INBOUND);
    state(m.state_ecm_wf_sim_inbound, Id::ECM_WF_SIM_INBOUND);
    state(m.state_ins_ao_if_outbound, Id::INS_AO_IF_OUTBOUND);
    state(m.state_m4_outbound, Id::M4_OUTBOUND);
    state(m.state_m5_outbound, Id::M5_OUTBOUND);
    state(m.state_ms_outbound, Id::MS_OUTBOUND);
    state(m.state_fs_in_outbound, Id::FIELD_STABILIZATION_IN_OUTBOUND);
    state(m.state_fs_out_outbound, Id::FIELD_STABILIZATION_OUT_OUTBOUND);
    state(m.state_pfs_outbound, Id::PFS_OUTBOUND);
    state(m.state_m4_feedback_inbound, Id::M4_FEEDBACK_INBOUND);
    state(m.state_fs_controller_inbound, Id::FS_CONTROLLER_INBOUND);
    state(m.state_hesp_controller_inbound, Id::HESP_CONTROLLER_INBOUND);

    // Told before any other thread can copy the new states.
    // The M5 output converts each command from the sky into M5's frame with the latest pointing.
    m.state_m5_outbound->TakesValueOf(m.state_pfs_inbound,
                                      "M5 commands are converted with the last pointing received",
                                      "M5 commands are converted with new pointing");
    // The field-stabilization bridge hands the controller's last answer on again in every cycle
    // without a new one.
    m.state_fs_out_outbound->TakesValueOf(m.state_fs_controller_inbound,
                                          "the field-stabilization controller's last answer is handed on again",
                                          "the field-stabilization controller's answers are handed on");
  }

  // Runs with the mutex released and brings the new stream states and performance data to their
  // reset values.
  m.Reset();
}

// The returned pointer keeps its object alive across a later CreateInstance, but from then on the
// monitor hands out another one. The assertion catches a call made too early in debug builds only;
// with NDEBUG defined the caller gets the null pointer.
std::shared_ptr<PerformanceData> RuntimeMonitor::GetPerformanceData() {
  auto& m = GetInstance();
  std::shared_ptr<PerformanceData> p;
  {
    const std::lock_guard lock(m.m_mutex);
    p = m.performance_data;
  }
  assert(p != nullptr && "RuntimeMonitor::CreateInstance has not run");
  return p;
}

std::shared_ptr<StateData> RuntimeMonitor::GetStateData() {
  auto& m = GetInstance();
  std::shared_ptr<StateData> p;
  {
    const std::lock_guard lock(m.m_mutex);
    p = m.state_data;
  }
  assert(p != nullptr && "RuntimeMonitor::CreateInstance has not run");
  return p;
}

// Hands out a copy of the list, so the caller can walk it without the lock while the objects stay
// alive.
std::vector<std::shared_ptr<StreamState>> RuntimeMonitor::GetStreamStates() {
  auto& m = GetInstance();
  const std::lock_guard lock(m.m_mutex);
  return m.stream_states;
}

std::vector<std::shared_ptr<Statistics>> RuntimeMonitor::GetStatistics() {
  auto& m = GetInstance();
  const std::lock_guard lock(m.m_mutex);
  return m.statistics;
}

// Asserts nothing, unlike GetPerformanceData and GetStateData, because CreateInstance calls it
// before the first set-up is complete; callers test the result for null.
std::shared_ptr<LoopWatch> RuntimeMonitor::GetLoopWatch() {
  auto& m = GetInstance();
  const std::lock_guard lock(m.m_mutex);
  return m.loop_watch;
}

// Both pointers are copied under one lock, so the statistics and the stream state belong to the
// same set-up.
RuntimeMonitor::CameraInbound RuntimeMonitor::GetCameraInbound(defs::Camera camera) const {
  const std::lock_guard lock(m_mutex);
  switch (camera) {
    case defs::Camera::IMG_GP1:
      return {stats_gp1_img, state_gp1_img_inbound};
    case defs::Camera::IMG_GP2:
      return {stats_gp2_img, state_gp2_img_inbound};
    case defs::Camera::IMG_GP3:
      return {stats_gp3_img, state_gp3_img_inbound};
    case defs::Camera::IMG_PDS:
      return {stats_pds_img, state_pds_img_inbound};
    case defs::Camera::WFS_GP1:
      return {stats_gp1_wfs, state_gp1_wfs_inbound};
    case defs::Camera::WFS_GP2:
      return {stats_gp2_wfs, state_gp2_wfs_inbound};
    case defs::Camera::WFS_GP3:
      return {stats_gp3_wfs, state_gp3_wfs_inbound};
    case defs::Camera::WFS_PDS:
      return {stats_pds_wfs, state_pds_wfs_inbound};
  }
  // Reached only by a value outside the enumerators above; the result then holds null pointers.
  return {};
}

// Copies the pointers under the lock and resets the objects after releasing it, so the monitor's
// mutex is not held while they take their own. The statistics and the control state are not
// touched.
void RuntimeMonitor::Reset() {
  std::vector<std::shared_ptr<StreamState>> states;
  std::shared_ptr<PerformanceData> performance;
  {
    const std::lock_guard lock(m_mutex);
    states = stream_states;
    performance = performance_data;
  }
  for (const auto& s : states) s->Reset();
  if (performance) performance->Reset();
  const hirlo::Reading now = hirlo::Hirlo::Read();
  // The start is kept on the monotonic scale, where a later step of the clock does not move it.
  // Both arguments come from one reading, so the time and its base match. Relaxed order is enough
  // for the value itself and publishes no other data with it.
  m_unitsStarted.store(hirlo::Hirlo::MonotonicAt(now.now, now.base), std::memory_order_relaxed);
}

// Stops the loop watch before the streams, working on copies as Reset does. A CreateInstance that
// runs meanwhile leaves this call with the old set, and the new objects go on being watched.
void RuntimeMonitor::StopWatching() {
  std::vector<std::shared_ptr<StreamState>> states;
  std::shared_ptr<LoopWatch> watch;
  {
    const std::lock_guard lock(m_mutex);
    states = stream_states;
    watch = loop_watch;
  }
  if (watch) watch->StopWatching();
  for (const auto& s : states) s->StopWatching();
}

}  // namespace vorn::zarn
