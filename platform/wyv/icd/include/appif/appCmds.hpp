// The framework's application command service "AppCmds" (the generated "appif" interface).
//
// LoadConfig: reloads the configured file ("cfg/filename"); which file is the program's setting,
// not the caller's. ExitNoReply: ends the application without answering. SetLogLevel: the level of the
// application's logger (TRACE, DEBUG, INFO, WARN, ERROR, OFF). ListActions: the names of the
// actions and activities that a state chart of the application may use.
#pragma once

#include "wyv/rr/client.hpp"
#include "wyv/rr/errors.hpp"
#include "wyv/rr/interface.hpp"

#include <string>

namespace appif {

class AppException : public juv::wyv::rr::InterfaceException {
 public:
  using InterfaceException::InterfaceException;
};

class AsyncAppCmds : public virtual juv::wyv::rr::RrEntity {
 public:
  ~AsyncAppCmds() override;
  virtual juv::wyv::future<std::string> LoadConfig() = 0;
  virtual juv::wyv::future<std::string> ExitNoReply() = 0;
  virtual juv::wyv::future<std::string> SetLogLevel(const std::string& level) = 0;
  virtual juv::wyv::future<std::string> ListActions() = 0;

  static const juv::wyv::rr::InterfaceDesc& Describe();
  const juv::wyv::rr::InterfaceDesc& GetInterfaceDescription() const final { return Describe(); }
};

class AppCmdsSync : public juv::wyv::rr::ClientBase {
 public:
  AppCmdsSync(const std::string& uri, const juv::wyv::rr::qos::QosList& qos, const juv::wyv::Properties& properties = {});
  std::string LoadConfig();
  std::string ExitNoReply();
  std::string SetLogLevel(const std::string& level);
  std::string ListActions();
};

}  // namespace appif
