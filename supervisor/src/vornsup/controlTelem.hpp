// The two records about the network-interface service's control chain, from single-slot topics:
//
//   PerformanceControlTelem "vorn_performance" (VornControlTelemetry): the guide-probe centering
//     commands and the field-stabilization tip/tilt values last sent, written to fifteen points
//     below prefix + "vorn_performance/" (the data context passes its prefix + "performance/"):
//     "gp_centering/gp_{1,2,3}_{x,y}" (float), "gp_centering/valid" (bool), "ms_fs_tt/{tip,tilt}",
//     "u4_fs_tt/{tip,tilt}", "u5_fs_tt/{tip,tilt}", "u5_setpoint_actuator/{tip,tilt}" (float); and
//     to the seven two-element vectors of VORN_CONTROL_PERF (its flags untouched). Every write
//     takes quality GOOD, whatever the record's valid flag, and the record's time converted to UTC,
//     the current time when that is below 1 ns; each write prints its time on standard output
//     ("Performance Control Telemetry Publish Time: <TAI> int64_t: <UTC ns>", and "... setting to
//     now()" when the current time is taken).
//   ControlState "vorn_state" (VornControlState): owns the five control objects "ao_cmd",
//     "tel_guiding", "gp_centering", "m1_offload", "tt_err_tel" (made anew by ConnectToGZO, directly
//     below the data context's prefix). PublishToGZO copies the record into the first four, unless
//     an object's command is simulated (then it keeps what the actions set): ao_cmd's source
//     ("NONE", "GZO/TEL", "INS", "OFF") and last switch time (now, "{:%FT%T}"), enabled = active =
//     (source != NONE); tel_guiding, gp_centering, m1_offload enabled = active = the record's flag;
//     status "OK" for a valid record, else "NOT OK". Then all five publish themselves (points when
//     asked, and their parts of VORN_STATUS); they take the point writer ControlState was given. A source outside 0 to 3 shows as "UNKNOWN" with status
//     "NOT OK" and the rest goes on. A record whose unknown source differs from the one before (after
//     a known source, or another unknown one) is wrong input: counted (UnknownSources) and logged at
//     ERROR the 1st, 10th, 100th ... time, so that a value that stays makes one line and values that
//     alternate make a handful.
//
// Threads: as every telemetry object (baseTelem.hpp); the control objects guard their own fields,
// since the actions (main thread) set them too.
#pragma once

#include "vornsup/aoCmd.hpp"
#include "vornsup/baseTelem.hpp"
#include "vornsup/telFunction.hpp"

#include "shmif/vornTelemetry.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace vorn::app {

class PerformanceControlTelem : public PointTelem<common::shmif::VornControlTelemetry> {
 public:
  explicit PerformanceControlTelem(const std::string& name);

  bool PublishToGZO(bool writePesk) override;
  // Guide-probe commands 0.1 + [0, 0.009999] ... 0.6 + [0, 0.009999], tip/tilt values
  // [0, 0.009999], both valid flags 1; VORN_CONTROL_PERF's flags valid and simulated. Always true.
  bool RandomizeSample() override;
};

class ControlState : public BaseTelem<common::shmif::VornControlState> {
 public:
  explicit ControlState(const std::string& name);

  void ConnectToGZO(std::shared_ptr<juv::pesk::PykPesk> pesk, const std::string& prefix,
                    std::shared_ptr<PubSubInterface> pubSub) override;
  // False, publishing nothing, before ConnectToGZO.
  bool PublishToGZO(bool writePesk) override;

  // The control objects; empty before ConnectToGZO.
  std::shared_ptr<AOCmd> GetAoCmd() const { return m_aoCmd; }
  std::shared_ptr<TelFunction> GetTelGuiding() const { return m_telGuiding; }
  std::shared_ptr<TelFunction> GetGpCentering() const { return m_gpCentering; }
  std::shared_ptr<TelFunction> GetM1Offload() const { return m_m1Offload; }
  std::shared_ptr<TelTTFunction> GetTtErrTel() const { return m_ttErrTel; }
  // Records whose unknown AO command source differed from the one before, since construction.
  std::uint64_t UnknownSources() const noexcept { return m_unknownSources.load(std::memory_order_relaxed); }

 private:
  // Copies one function's flag and status into the object unless its command is simulated.
  static void Refresh(TelFunction& object, bool on, const char* status);

  std::shared_ptr<AOCmd> m_aoCmd;
  std::shared_ptr<TelFunction> m_telGuiding;
  std::shared_ptr<TelFunction> m_gpCentering;
  std::shared_ptr<TelFunction> m_m1Offload;
  std::shared_ptr<TelTTFunction> m_ttErrTel;
  std::shared_ptr<PubSubInterface> m_pubSub;
  std::optional<std::int32_t> m_unknownSource;  // the unknown source of the record before; none after a known one
  std::atomic<std::uint64_t> m_unknownSources{0};  // written by the sampler, read by anyone
};

}  // namespace vorn::app
