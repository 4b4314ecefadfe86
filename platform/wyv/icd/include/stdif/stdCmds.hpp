// The framework's standard command service "StdCmds" (the generated "stdif" interface): the
// life-cycle commands every application answers, and its status.
//
// AsyncStdCmds is the server interface (every command returns the future of its text reply);
// StdCmdsSync the synchronous client. Errors of the interface are StdException.
#pragma once

#include "wyv/rr/client.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/interface.hpp"

#include <string>

namespace stdif {

class StdException : public juv::wyv::rr::InterfaceException {
 public:
  using InterfaceException::InterfaceException;
};

class AsyncStdCmds : public virtual juv::wyv::rr::RrEntity {
 public:
  ~AsyncStdCmds() override;
  virtual juv::wyv::future<std::string> Init() = 0;
  virtual juv::wyv::future<std::string> Enable() = 0;
  virtual juv::wyv::future<std::string> Disable() = 0;
  virtual juv::wyv::future<std::string> Stop() = 0;
  virtual juv::wyv::future<std::string> Exit() = 0;
  virtual juv::wyv::future<std::string> GetStatus() = 0;

  static const juv::wyv::rr::InterfaceDesc& Describe();
  const juv::wyv::rr::InterfaceDesc& GetInterfaceDescription() const final { return Describe(); }
};

class StdCmdsSync : public juv::wyv::rr::ClientBase {
 public:
  StdCmdsSync(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& properties = {});
  std::string Init();
  std::string Enable();
  std::string Disable();
  std::string Stop();
  std::string Exit();
  std::string GetStatus();
};

}  // namespace stdif
