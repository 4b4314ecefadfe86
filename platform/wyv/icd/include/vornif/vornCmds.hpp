// The supervisor's command service "VornCmds" (the generated "vornif" interface): thirty commands
// in interface order, each with a text reply.
//
// AsyncVornCmds is the server interface; VornCmdsSync the synchronous client. Errors of the
// interface are VornException.
#pragma once

#include "vornif/commandTypes.hpp"
#include "vorntypes/commandTypes.hpp"
#include "wyv/rr/client.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/interface.hpp"

#include <memory>
#include <string>

namespace vornif {

// Adds nothing to its base but a type of its own, so a handler can tell this interface's errors
// from StdException or AppException, which share that base.
class VornException : public juv::wyv::rr::InterfaceException {
 public:
  using InterfaceException::InterfaceException;
};

// A server derives from this class and has to implement every command, since all are pure virtual.
// One class cannot serve this interface and AsyncStdCmds together: both override
// GetInterfaceDescription of the same virtual base as final, which leaves no single overrider and
// does not compile.
class AsyncVornCmds : public virtual juv::wyv::rr::RrEntity {
 public:
  ~AsyncVornCmds() override;
  // The argument objects of this interface are passed as pointers to non-const, while
  // AsyncZarnCmds takes pointers to const for the same types. An override has to repeat the exact
  // form, or it does not override.
  virtual juv::wyv::future<std::string> SetCOpt(const std::shared_ptr<vorntypes::CentOpt>& opt) = 0;
  virtual juv::wyv::future<std::string> SetCRef(const std::shared_ptr<vorntypes::RefPos>& ref) = 0;
  // Carries the mode and the camera in one object, unlike the Handover of ZarnCmds, which takes no
  // argument and leaves the mode to SetMode. A VornMode fresh from Create already reads as
  // TEL_DRIVEN with camera NONE, so a forgotten field looks like a real choice.
  virtual juv::wyv::future<std::string> Handover(const std::shared_ptr<vorntypes::VornMode>& mode) = 0;
  virtual juv::wyv::future<std::string> GetCRef() = 0;
  virtual juv::wyv::future<std::string> GetCOpt() = 0;
  virtual juv::wyv::future<std::string> GetConfig(const std::string& keys) = 0;
  virtual juv::wyv::future<std::string> Ping() = 0;
  virtual juv::wyv::future<std::string> AddLog(const std::string& message) = 0;
  virtual juv::wyv::future<std::string> DisableTRSMonitoring() = 0;
  virtual juv::wyv::future<std::string> EnableTRSMonitoring() = 0;
  virtual juv::wyv::future<std::string> GetCommInterfaces() = 0;
  virtual juv::wyv::future<std::string> StartGuiding(const std::shared_ptr<vornif::StartGuidingArgs>& args) = 0;
  virtual juv::wyv::future<std::string> StopGuiding() = 0;
  // Zero is a meaningful value in both fields: an argument object left as Create made it says
  // TEL_ALL and INBOUND, so it addresses every telescope interface, not none.
  virtual juv::wyv::future<std::string> EnableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>& args) = 0;
  virtual juv::wyv::future<std::string> DisableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>& args) = 0;
  virtual juv::wyv::future<std::string> EnableGPCentering() = 0;
  virtual juv::wyv::future<std::string> DisableGPCentering() = 0;
  virtual juv::wyv::future<std::string> EnableM1Offload() = 0;
  virtual juv::wyv::future<std::string> DisableM1Offload() = 0;
  virtual juv::wyv::future<std::string> SetTelTipTiltSource(vorntypes::Camera camera) = 0;
  virtual juv::wyv::future<std::string> SetSwitchBlock(const std::shared_ptr<vornif::BlockArgs>& block) = 0;
  virtual juv::wyv::future<std::string> GetSwitchBlock(const std::string& name) = 0;
  virtual juv::wyv::future<std::string> EnableCoProcessingTask(const std::string& task) = 0;
  virtual juv::wyv::future<std::string> DisableCoProcessingTask(const std::string& task) = 0;
  virtual juv::wyv::future<std::string> ResetCoProcessingTask(const std::string& task) = 0;
  virtual juv::wyv::future<std::string> ApplyParamsToCoProcessingTask(const std::shared_ptr<vornif::ApplyParamsArgs>& args) = 0;
  // The point has no "unset" value either; a new argument object names DI_M4_MODES with value 0.
  virtual juv::wyv::future<std::string> InjectDisturbance(const std::shared_ptr<vornif::InjectDisturbanceArgs>& args) = 0;
  // Takes a bare number and no injection point, so the call itself cannot say which point is
  // meant. StopTelemetryRecording has the same form.
  virtual juv::wyv::future<std::string> StopDisturbanceInjection(double value) = 0;
  virtual juv::wyv::future<std::string> RecordTelemetry(const std::shared_ptr<vornif::RecordTelemArgs>& args) = 0;
  virtual juv::wyv::future<std::string> StopTelemetryRecording(double value) = 0;

  // Static, so the description can be had without a server object.
  static const juv::wyv::rr::InterfaceDesc& Describe();
  // Final, so a server cannot report a description that differs from Describe.
  const juv::wyv::rr::InterfaceDesc& GetInterfaceDescription() const final { return Describe(); }
};

// Not derived from AsyncVornCmds: each method returns the reply text itself instead of a future.
// The compiler therefore does not compare the two lists, and a command that is added, renamed or
// given another argument has to be changed in both classes.
class VornCmdsSync : public juv::wyv::rr::ClientBase {
 public:
  VornCmdsSync(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& properties = {});
  std::string SetCOpt(const std::shared_ptr<vorntypes::CentOpt>& opt);
  std::string SetCRef(const std::shared_ptr<vorntypes::RefPos>& ref);
  std::string Handover(const std::shared_ptr<vorntypes::VornMode>& mode);
  std::string GetCRef();
  std::string GetCOpt();
  std::string GetConfig(const std::string& keys);
  std::string Ping();
  std::string AddLog(const std::string& message);
  std::string DisableTRSMonitoring();
  std::string EnableTRSMonitoring();
  std::string GetCommInterfaces();
  std::string StartGuiding(const std::shared_ptr<vornif::StartGuidingArgs>& args);
  std::string StopGuiding();
  std::string EnableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>& args);
  std::string DisableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>& args);
  std::string EnableGPCentering();
  std::string DisableGPCentering();
  std::string EnableM1Offload();
  std::string DisableM1Offload();
  std::string SetTelTipTiltSource(vorntypes::Camera camera);
  std::string SetSwitchBlock(const std::shared_ptr<vornif::BlockArgs>& block);
  std::string GetSwitchBlock(const std::string& name);
  std::string EnableCoProcessingTask(const std::string& task);
  std::string DisableCoProcessingTask(const std::string& task);
  std::string ResetCoProcessingTask(const std::string& task);
  std::string ApplyParamsToCoProcessingTask(const std::shared_ptr<vornif::ApplyParamsArgs>& args);
  std::string InjectDisturbance(const std::shared_ptr<vornif::InjectDisturbanceArgs>& args);
  std::string StopDisturbanceInjection(double value);
  std::string RecordTelemetry(const std::shared_ptr<vornif::RecordTelemArgs>& args);
  std::string StopTelemetryRecording(double value);
};

}  // namespace vornif
