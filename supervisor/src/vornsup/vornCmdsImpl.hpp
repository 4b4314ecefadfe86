// The supervisor's "VornCmds" service. It never acts on a command itself: each of the thirty
// handlers copies its argument into a new event of the command's class (VornEvents), posts the
// event to the state machine and returns the future of the event's reply at once. The command's
// action, or the reject handler of a state that does not take the event, completes it later.
//
// A structure argument is copied on arrival (its clone), so a change the caller makes afterwards
// does not reach the action. A structure argument that is missing (an empty pointer, or a clone
// that gives none) is not posted: the call is answered at once with vornif::VornException
// "<command>: the command carries no argument", logged at WARN and counted.
//
// Threads: the handlers run in the middleware's thread and may be called from any thread; posting
// is their only way into the state machine.
#pragma once

#include "sek/smAdapter.hpp"
#include "vornif/vornCmds.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace vorn::app {

class VornCmdsImpl : public vornif::AsyncVornCmds {
 public:
  explicit VornCmdsImpl(sek::SMAdapter& adapter);
  ~VornCmdsImpl() override;

  juv::wyv::future<std::string> SetCOpt(const std::shared_ptr<vorntypes::CentOpt>& opt) override;
  juv::wyv::future<std::string> SetCRef(const std::shared_ptr<vorntypes::RefPos>& ref) override;
  juv::wyv::future<std::string> Handover(const std::shared_ptr<vorntypes::VornMode>& mode) override;
  juv::wyv::future<std::string> GetCRef() override;
  juv::wyv::future<std::string> GetCOpt() override;
  juv::wyv::future<std::string> GetConfig(const std::string& keys) override;
  juv::wyv::future<std::string> Ping() override;
  juv::wyv::future<std::string> AddLog(const std::string& message) override;
  juv::wyv::future<std::string> DisableTRSMonitoring() override;
  juv::wyv::future<std::string> EnableTRSMonitoring() override;
  juv::wyv::future<std::string> GetCommInterfaces() override;
  juv::wyv::future<std::string> StartGuiding(const std::shared_ptr<vornif::StartGuidingArgs>& args) override;
  juv::wyv::future<std::string> StopGuiding() override;
  juv::wyv::future<std::string> EnableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>& args) override;
  juv::wyv::future<std::string> DisableTelIF(const std::shared_ptr<vorntypes::InterfaceControlArgs>& args) override;
  juv::wyv::future<std::string> EnableGPCentering() override;
  juv::wyv::future<std::string> DisableGPCentering() override;
  juv::wyv::future<std::string> EnableM1Offload() override;
  juv::wyv::future<std::string> DisableM1Offload() override;
  juv::wyv::future<std::string> SetTelTipTiltSource(vorntypes::Camera camera) override;
  juv::wyv::future<std::string> SetSwitchBlock(const std::shared_ptr<vornif::BlockArgs>& block) override;
  juv::wyv::future<std::string> GetSwitchBlock(const std::string& name) override;
  juv::wyv::future<std::string> EnableCoProcessingTask(const std::string& task) override;
  juv::wyv::future<std::string> DisableCoProcessingTask(const std::string& task) override;
  juv::wyv::future<std::string> ResetCoProcessingTask(const std::string& task) override;
  juv::wyv::future<std::string> ApplyParamsToCoProcessingTask(
      const std::shared_ptr<vornif::ApplyParamsArgs>& args) override;
  juv::wyv::future<std::string> InjectDisturbance(const std::shared_ptr<vornif::InjectDisturbanceArgs>& args) override;
  juv::wyv::future<std::string> StopDisturbanceInjection(double value) override;
  juv::wyv::future<std::string> RecordTelemetry(const std::shared_ptr<vornif::RecordTelemArgs>& args) override;
  juv::wyv::future<std::string> StopTelemetryRecording(double value) override;

  // Calls answered with an error because their structure argument was missing.
  std::uint64_t MissingArguments() const noexcept { return m_missingArguments.load(); }

 private:
  template <class Event, class... Payload>
  juv::wyv::future<std::string> Post(Payload&&... payload);
  template <class Event, class T>
  juv::wyv::future<std::string> PostCopy(const std::shared_ptr<T>& argument);

  sek::SMAdapter& m_adapter;
  std::atomic<std::uint64_t> m_missingArguments{0};
};

// Registers the framework's default request reject handler ("Request rejected in state <state>")
// for the standard Init, Enable and Disable, the application's LoadConfig and every "VornCmds"
// event but GetConfig.
void RegisterDefaultRequestRejectHandlers(sek::SMAdapter& adapter);

}  // namespace vorn::app
