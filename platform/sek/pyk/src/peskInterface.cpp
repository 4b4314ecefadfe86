#include "sek/peskInterface.hpp"

#include "sek/smAdapter.hpp"
#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

namespace sek {

void BoundDatabaseWaits(SMAdapter& adapter, const PeskInterface& pesk) {
  adapter.SetHandlerFrame([&pesk](const std::function<void()>& handle) {
    const juv::pesk::PykPeskWaitBudget budget(pesk.GetTimeout());
    handle();
  });
}

PeskInterface::PeskInterface(const std::string& prefix) : m_prefix(prefix) {}

PeskInterface::~PeskInterface() = default;

std::string PeskInterface::ConfiguredPrefix(const sek::Config& config) const {
  return config.GetParam<std::string>("cfg/pesk_uri_prefix");
}

void PeskInterface::SetConfig(const sek::Config& config) {
  // Every value is read and checked, and the new client made, before anything changes: a fault
  // leaves the prefix, the client and the time-out as they were. A fault is thrown, not logged:
  // the caller logs it once (the program's start-up, the configuration's reload).
  const bool hasPrefix = config.HasParam("cfg/pesk_uri_prefix");
  const std::string prefix = hasPrefix ? ConfiguredPrefix(config) : std::string();
  const bool hasAddress = config.HasParam("cfg/pesk_db");
  const bool hasTimeout = config.HasParam("cfg/pesk_conn_timeout");
  if (hasAddress || hasTimeout) {
    const std::string address = hasAddress ? config.GetParam<std::string>("cfg/pesk_db") : std::string();
    const int seconds = hasTimeout ? config.GetParam<int>("cfg/pesk_conn_timeout") : 1;
    if (seconds <= 0) {
      throw std::invalid_argument("cfg/pesk_conn_timeout: " + std::to_string(seconds) +
                                  " is not a positive number of seconds");
    }
    try {
      m_adapter.Connect(address, std::chrono::seconds(seconds));
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("cfg/pesk_db: ") + e.what());
    }
    m_timeoutMs = std::chrono::milliseconds(std::chrono::seconds(seconds)).count();
    if (hasAddress) juv::pesk::PykPesk::SetDefaultAddress(address);
    VORN_LOG_BOUNDED_INFO("Online database: {}",
                  juv::pesk::PykPesk::MaskAddress(address.empty() ? juv::pesk::PykPesk::DefaultAddress() : address));
  }
  if (hasPrefix) SetPrefix(prefix);
}

void PeskInterface::SetControlState(const std::string& state) { SetValue("mon/state", state); }

void PeskInterface::SetTrsHealth(const std::string& health, const std::string& reason) {
  SetValue("mon/trs/health", health);
  SetValue("mon/trs/reason", reason);
}

std::string PeskInterface::GetPrefix() const {
  std::lock_guard lock(m_prefixMutex);
  return m_prefix;
}

void PeskInterface::SetPrefix(const std::string& prefix) {
  std::lock_guard lock(m_prefixMutex);
  m_prefix = prefix;
}

void PeskInterface::CountWrite(const std::string& key, bool written) {
  if (written && m_failingKeys.load(std::memory_order_relaxed) == 0) return;  // the common case: no lock
  std::uint64_t failures = 0;
  {
    std::lock_guard lock(m_failuresMutex);
    if (written) {
      m_failures.erase(key);
    } else {
      failures = ++m_failures[key];
    }
    m_failingKeys.store(m_failures.size(), std::memory_order_relaxed);
  }
  if (written) return;
  if (!juv::pesk::detail::IsLogCount(failures)) return;
  if (failures == 1) {
    VORN_LOG_WARN("Cannot write to PESK the key {}", key);
  } else {
    VORN_LOG_WARN("Cannot write to PESK the key {} ({} writes failed in a row)", key, failures);
  }
}

}  // namespace sek
