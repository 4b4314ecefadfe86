// The network-interface service's command service "ZarnCmds" (the generated "zarnif" interface).
//
// AsyncZarnCmds is the server interface, its commands in interface order; ZarnCmdsSync the
// synchronous client. A service that fails with ZarnException is answered with an error of the
// interface, which the client raises again as ZarnException with the same message.
#pragma once

#include "vorntypes/commandTypes.hpp"
#include "wyv/rr/client.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/interface.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace zarnif {

class ZarnException : public juv::wyv::rr::InterfaceException {
 public:
  using InterfaceException::InterfaceException;
};

class AsyncZarnCmds : public virtual juv::wyv::rr::RrEntity {
 public:
  ~AsyncZarnCmds() override;
  virtual juv::wyv::future<std::string> Handover() = 0;
  virtual juv::wyv::future<std::string> StartGuiding(std::uint8_t value) = 0;
  virtual juv::wyv::future<std::string> SetCRef(const std::shared_ptr<const vorntypes::RefPos>& ref) = 0;
  virtual juv::wyv::future<std::string> SetCOpt(const std::shared_ptr<const vorntypes::CentOpt>& opt) = 0;
  virtual juv::wyv::future<std::string> SetMode(const std::shared_ptr<const vorntypes::VornMode>& mode) = 0;
  virtual juv::wyv::future<std::string> GetCRef() = 0;
  virtual juv::wyv::future<std::string> GetCOpt() = 0;
  virtual juv::wyv::future<std::string> GetControlMode() = 0;
  virtual juv::wyv::future<std::string> GetActiveCameraFs() = 0;
  virtual juv::wyv::future<std::string> EnableGPCentering() = 0;
  virtual juv::wyv::future<std::string> DisableGPCentering() = 0;
  virtual juv::wyv::future<std::string> GetConfig() = 0;

  static const juv::wyv::rr::InterfaceDesc& Describe();
  const juv::wyv::rr::InterfaceDesc& GetInterfaceDescription() const final { return Describe(); }
};

class ZarnCmdsSync : public juv::wyv::rr::ClientBase {
 public:
  ZarnCmdsSync(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& properties = {});
  std::string Handover();
  std::string StartGuiding(std::uint8_t value);
  std::string SetCRef(const std::shared_ptr<const vorntypes::RefPos>& ref);
  std::string SetCOpt(const std::shared_ptr<const vorntypes::CentOpt>& opt);
  std::string SetMode(const std::shared_ptr<const vorntypes::VornMode>& mode);
  std::string GetCRef();
  std::string GetCOpt();
  std::string GetControlMode();
  std::string GetActiveCameraFs();
  std::string EnableGPCentering();
  std::string DisableGPCentering();
  std::string GetConfig();
};

}  // namespace zarnif
