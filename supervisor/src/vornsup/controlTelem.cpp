/*
 * Carries two control records from the base classes' m_sample to the online database and to the
 * publish/subscribe samples. The performance record goes out directly: one table names its
 * database points, and the same values are copied pair by pair into one sample. The state record
 * goes out indirectly: it is spread over control objects that publish themselves. Those objects
 * exist only after ControlState::ConnectToGZO, so that call has to come before the first publish.
 */
#include "vornsup/controlTelem.hpp"

#include "vornsup/names.hpp"
#include "vornsup/telemTime.hpp"

#include "hirlo/hirlo.hpp"
#include "skolt/boundedLine.hpp"
#include "vorn/defs/enums.hpp"

#include <fmt/format.h>

namespace vorn::app {

using common::shmif::VornControlState;
using common::shmif::VornControlTelemetry;

namespace {

// The stated PointValue return type gives each lambda the same signature, so the float rows and
// the one bool row fit in a single table. A row added here reaches the database only; the
// publish/subscribe copy in PublishToGZO is written out by hand and needs its own line.
constexpr TelemLeaf<VornControlTelemetry> kControlLeaves[] = {
    {"gp_centering/gp_1_x", [](const VornControlTelemetry& r) -> PointValue { return r.gp1_cmd_ra; }},
    {"gp_centering/gp_1_y", [](const VornControlTelemetry& r) -> PointValue { return r.gp1_cmd_dec; }},
    {"gp_centering/gp_2_x", [](const VornControlTelemetry& r) -> PointValue { return r.gp2_cmd_ra; }},
    {"gp_centering/gp_2_y", [](const VornControlTelemetry& r) -> PointValue { return r.gp2_cmd_dec; }},
    {"gp_centering/gp_3_x", [](const VornControlTelemetry& r) -> PointValue { return r.gp3_cmd_ra; }},
    {"gp_centering/gp_3_y", [](const VornControlTelemetry& r) -> PointValue { return r.gp3_cmd_dec; }},
    {"gp_centering/valid", [](const VornControlTelemetry& r) -> PointValue { return r.gp_centering != 0; }},
    {"ms_fs_tt/tip", [](const VornControlTelemetry& r) -> PointValue { return r.ms_fs_tt_tip; }},
    {"ms_fs_tt/tilt", [](const VornControlTelemetry& r) -> PointValue { return r.ms_fs_tt_tilt; }},
    {"u4_fs_tt/tip", [](const VornControlTelemetry& r) -> PointValue { return r.u4_fs_tt_tip; }},
    {"u4_fs_tt/tilt", [](const VornControlTelemetry& r) -> PointValue { return r.u4_fs_tt_tilt; }},
    {"u5_fs_tt/tip", [](const VornControlTelemetry& r) -> PointValue { return r.u5_fs_tt_tip; }},
    {"u5_fs_tt/tilt", [](const VornControlTelemetry& r) -> PointValue { return r.u5_fs_tt_tilt; }},
    {"u5_setpoint_actuator/tip", [](const VornControlTelemetry& r) -> PointValue { return r.u5_setpoint_actuator_tip; }},
    {"u5_setpoint_actuator/tilt",
     [](const VornControlTelemetry& r) -> PointValue { return r.u5_setpoint_actuator_tilt; }},
};

constexpr std::int32_t kSourceNone = 0;
// Both ends of the range are known sources, so 0 and 3 pass while -1 and 4 take the unknown path.
// A further named source needs this bound raised, or it is shown as unknown.
constexpr std::int32_t kLastSource = 3;  // OFF
constexpr const char* kUnknownSource = "UNKNOWN";

}  // namespace

PerformanceControlTelem::PerformanceControlTelem(const std::string& name)
    : PointTelem(name, kControlLeaves, /*logMissingPoints=*/true) {}

// The result speaks for the database write alone: it stays true when writePesk is false, and the
// publish/subscribe part, which runs either way, does not change it.
bool PerformanceControlTelem::PublishToGZO(bool writePesk) {
  VORNSUP_LOG_TRACE("Writing object to Pesk: {}", GetName());
  const VornControlTelemetry& r = m_sample;
  bool result = true;
  if (writePesk) {
    auto timestamp = TaiToUtcNanoseconds(r.timestamp);
    // Standard output through the process's queue: the activity never waits on what reads it.
    common::PrintLine(fmt::format("Performance Control Telemetry Publish Time: {} int64_t: {}", TaiText(r.timestamp),
                                  static_cast<long long>(timestamp)));
    // 1 ns is the smallest time kept; zero and negative results are replaced. Only the local value
    // changes, so the second line still prints the record's own TAI time.
    if (timestamp < 1) {
      timestamp = juv::pesk::PykPeskUtil::Now();
      common::PrintLine(fmt::format("Performance Control Telemetry Publish Time: {} setting to now()", TaiText(r.timestamp)));
    }
    result = WritePoints(r, timestamp, juv::pesk::PykPeskDpQuality::GOOD);
  }
  if (const auto pubSub = SetUpInterface()) {
    // The pairs are built before UpdateSample is called, which leaves its callback nothing but
    // moves. The callback empties them, so it is good for a single run.
    auto gp1 = FrozenPair(r.gp1_cmd_ra, r.gp1_cmd_dec);
    auto gp2 = FrozenPair(r.gp2_cmd_ra, r.gp2_cmd_dec);
    auto gp3 = FrozenPair(r.gp3_cmd_ra, r.gp3_cmd_dec);
    auto ms = FrozenPair(r.ms_fs_tt_tip, r.ms_fs_tt_tilt);
    auto u4 = FrozenPair(r.u4_fs_tt_tip, r.u4_fs_tt_tilt);
    auto u5 = FrozenPair(r.u5_fs_tt_tip, r.u5_fs_tt_tilt);
    auto u5Setpoint = FrozenPair(r.u5_setpoint_actuator_tip, r.u5_setpoint_actuator_tilt);
    // This changes the stored sample and sends nothing; the sending is a separate step,
    // PublishPerformanceDDS, reached through DataContext::PublishPerformanceData.
    pubSub->UpdateSample<vornif::VornPerformanceControl>([&](vornif::VornPerformanceControl& s) {
      s.gp1_cmd = std::move(gp1);
      s.gp2_cmd = std::move(gp2);
      s.gp3_cmd = std::move(gp3);
      s.ms_fs_tt = std::move(ms);
      s.u4_fs_tt = std::move(u4);
      s.u5_fs_tt = std::move(u5);
      s.u5_setpoint_actuator = std::move(u5Setpoint);
    });
  }
  return result;
}

bool PerformanceControlTelem::RandomizeSample() {
  VornControlTelemetry& s = m_sample;
  s.timestamp = hirlo::Hirlo::now().time_since_epoch().count();
  s.valid = 1;
  // The random part stays below 0.01, so the offsets keep the six commands apart: a value of 0.30
  // to 0.31 can only be gp2_cmd_ra.
  s.gp1_cmd_ra = SimulatedValue(1e-6f) + 0.1f;
  s.gp1_cmd_dec = SimulatedValue(1e-6f) + 0.2f;
  s.gp2_cmd_ra = SimulatedValue(1e-6f) + 0.3f;
  s.gp2_cmd_dec = SimulatedValue(1e-6f) + 0.4f;
  s.gp3_cmd_ra = SimulatedValue(1e-6f) + 0.5f;
  s.gp3_cmd_dec = SimulatedValue(1e-6f) + 0.6f;
  s.gp_centering = 1;
  for (float* value : {&s.ms_fs_tt_tip, &s.ms_fs_tt_tilt, &s.u4_fs_tt_tip, &s.u4_fs_tt_tilt, &s.u5_fs_tt_tip,
                       &s.u5_fs_tt_tilt, &s.u5_setpoint_actuator_tip, &s.u5_setpoint_actuator_tilt}) {
    *value = SimulatedValue(1e-6f);
  }
  // PublishToGZO leaves the sample's flags alone, so the valid and simulated marks of a generated
  // record have to be set here.
  if (const auto pubSub = SetUpInterface()) pubSub->UpdatePerformanceControlSample(s.valid != 0, true);
  return true;
}

ControlState::ControlState(const std::string& name) : BaseTelem(name) {}

// A second call replaces all five objects. Pointers taken from the getters before it then refer to
// objects that this class no longer publishes.
void ControlState::ConnectToGZO(std::shared_ptr<juv::pesk::PykPesk> pesk, const std::string& prefix,
                                std::shared_ptr<PubSubInterface> pubSub) {
  VORNSUP_LOG_BOUNDED_DEBUG("ControlState::ConnectToGZO");
  m_aoCmd = std::make_shared<AOCmd>(names::kObjAoCmd);
  m_telGuiding = std::make_shared<TelFunction>(names::kObjTelGuiding);
  m_gpCentering = std::make_shared<TelFunction>(names::kObjGpCentering);
  m_m1Offload = std::make_shared<TelFunction>(names::kObjM1Offload);
  m_ttErrTel = std::make_shared<TelTTFunction>(names::kObjTtErrTel);
  // The casts give the list one element type; without them the differing pointer types would not
  // deduce. The raw pointers are only borrowed for the loop, the members keep ownership.
  for (TelFunction* object : {static_cast<TelFunction*>(m_aoCmd.get()), m_telGuiding.get(), m_gpCentering.get(),
                              m_m1Offload.get(), static_cast<TelFunction*>(m_ttErrTel.get())}) {
    object->SetPointWriter(GetPointWriter());
    object->ConnectToGZO(pesk, prefix, pubSub);
  }
  // The move comes last because each ConnectToGZO call above still needs the pointer.
  m_pubSub = std::move(pubSub);
}

// The simulated mark is tested inside the callback, so the test and the assignments work on the
// same state of the object, which the actions set as well.
void ControlState::Refresh(TelFunction& object, bool on, const char* status) {
  object.UpdateState([&](TelFunction::State& s) {
    if (s.command_simulated) return;
    s.enabled = on;
    s.active = on;
    s.status = status;
  });
}

bool ControlState::PublishToGZO(bool writePesk) {
  VORNSUP_LOG_TRACE("Writing object to Pesk: {}", GetName());
  if (!m_aoCmd) return false;
  const VornControlState& r = m_sample;
  // An invalid record is not skipped: its flags are still copied, and only the status tells that
  // it was not valid.
  const char* status = r.valid != 0 ? names::kReplyOk : names::kReplyNotOk;

  if (!m_aoCmd->GetState().command_simulated) {
    const std::int32_t source = r.ao_cmd_source;
    const bool known = source >= kSourceNone && source <= kLastSource;
    // Example: the sources 7, 7, 1, 7 count as two unknown ones. The first 7 differs from the
    // empty optional, the second equals the stored value, 1 clears it, and the last 7 is new
    // again.
    if (known) {
      m_unknownSource.reset();
    } else if (m_unknownSource != source) {
      m_unknownSource = source;
      // fetch_add returns the count before the addition, so the + 1 gives this occurrence its own
      // number, starting at 1. Relaxed order is enough for a counter that guards no other data.
      if (juv::pesk::detail::IsLogCount(m_unknownSources.fetch_add(1, std::memory_order_relaxed) + 1)) {
        VORNSUP_LOG_ERROR("ControlState: unknown AO command source {} in the record of {}; shown as {}", source,
                          GetName(), kUnknownSource);
      }
    }
    m_aoCmd->SetSource({known ? vorn::to_string(static_cast<defs::AoCommandSource>(source)) : kUnknownSource,
                        TelFunction::NowText()});
    // Whatever is not NONE switches the object on, OFF included: 0 gives off, 3 gives on with the
    // record's status, and 7 gives on with "NOT OK" even in a valid record.
    Refresh(*m_aoCmd, source != kSourceNone, known ? status : names::kReplyNotOk);
  }
  m_aoCmd->PublishToGZO(writePesk);
  Refresh(*m_telGuiding, r.tel_guiding != 0, status);
  m_telGuiding->PublishToGZO(writePesk);
  Refresh(*m_gpCentering, r.gp_centering != 0, status);
  m_gpCentering->PublishToGZO(writePesk);
  Refresh(*m_m1Offload, r.m1_offload != 0, status);
  m_m1Offload->PublishToGZO(writePesk);
  // There is no Refresh for this object, since no field of the record is copied into it here; it
  // publishes the state it already holds.
  m_ttErrTel->PublishToGZO(writePesk);
  // The results of the five objects are not looked at, so true means only that the objects
  // existed.
  return true;
}

}  // namespace vorn::app
