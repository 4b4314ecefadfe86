/*
 * Wraps the request/reply server, which is constructed without serving so that services can be
 * registered before the first client is answered.
 */
#include "sek/pyk/replier.hpp"

#include "sek/logger.hpp"

#include "skolt/logger.hpp"

namespace sek::pyk {

Replier::Replier(const std::string& endpoint) : m_server(endpoint, /*serveNow=*/false) {}

void Replier::RegisterService(const std::string& name, std::shared_ptr<juv::wyv::rr::RrEntity> service) {
  m_server.RegisterService(name, std::move(service));
  VORN_LOG_AT(GetLogger(), log4cplus::DEBUG_LOG_LEVEL, "Registered service <{}>", name);
}

}  // namespace sek::pyk
