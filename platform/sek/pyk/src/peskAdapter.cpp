#include "sek/pyk/peskAdapter.hpp"

#include "skolt/logger.hpp"

namespace sek::pyk {

std::shared_ptr<juv::pesk::PykPesk> PeskAdapter::GetPeskInstance() {
  std::lock_guard lock(m_mutex);
  return ClientLocked();
}

std::shared_ptr<juv::pesk::PykPesk> PeskAdapter::ClientLocked() {
  if (m_client || m_clientFailed) return m_client;
  try {
    m_client = std::make_shared<juv::pesk::PykPesk>();
  } catch (const std::exception& e) {
    m_clientFailed = true;
    VORN_LOG_ERROR("No online-database client: {}", e.what());
  }
  return m_client;
}

void PeskAdapter::Connect(const std::string& address, std::chrono::milliseconds timeout) {
  auto client = std::make_shared<juv::pesk::PykPesk>(address, timeout);
  std::lock_guard lock(m_mutex);
  m_client = std::move(client);
  m_clientFailed = false;
  m_cache.clear();
  m_cacheType.clear();
  ++m_generation;
}

void PeskAdapter::LogFailure(const std::string& key, const char* reason) {
  if (reason) {
    VORN_LOG_DEBUG("Failed writing key {} because of {}", key, reason);
  } else {
    VORN_LOG_DEBUG("Failed writing key {} because of unknown exception.", key);
  }
}

}  // namespace sek::pyk
