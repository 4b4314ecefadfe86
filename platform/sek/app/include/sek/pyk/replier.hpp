// The application's request/reply server: services registered by name at the application's
// endpoint ("cfg/req_endpoint"), each an implementation of a command interface (stdif, appif,
// zarnif, vornif ...).
//
// Threads: RegisterService from any thread; the services' handlers run in the server's thread.
#pragma once

#include "wyv/rr/interface.hpp"
#include "wyv/rr/server.hpp"

#include <memory>
#include <string>

namespace sek::pyk {

class Replier {
 public:
  // juv::wyv::WyvException when the endpoint is malformed or cannot be served. The endpoint is
  // bound at once; requests are answered from StartServing on (the application's Run), once every
  // service is registered.
  explicit Replier(const std::string& endpoint);
  void StartServing() { m_server.StartServing(); }
  // Serves the implementation under the name (the endpoint's path followed by the name); logs
  // "Registered service <name>" at DEBUG on the framework's logger.
  void RegisterService(const std::string& name, std::shared_ptr<juv::wyv::rr::RrEntity> service);
  juv::wyv::rr::Server& GetServer() noexcept { return m_server; }

 private:
  juv::wyv::rr::Server m_server;
};

}  // namespace sek::pyk
