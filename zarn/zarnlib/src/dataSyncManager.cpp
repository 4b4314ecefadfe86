/*
 * Keeps one process-wide map from a type and instance id to a shared data slot, through which
 * units find each other's data without direct links.
 */
#include "zarnlib/dataSyncManager.hpp"

#include "skolt/logger.hpp"

#include <stdexcept>
#include <string>

namespace vorn::zarn {

DataSyncManager& DataSyncManager::GetInstance() {
  static DataSyncManager instance;
  return instance;
}

void DataSyncManager::CreateInstance() { GetInstance().Reset(); }

void DataSyncManager::Reset() {
  VORN_LOG_INFO("DataSyncManager::Reset()");
  // Units that already hold a slot keep it alive, but later lookups no longer find it, so reset
  // before units are built.
  m_syncs.clear();
}

std::shared_ptr<DataSync> DataSyncManager::GetDataSync(const Key& key) const {
  const auto it = m_syncs.find(key);
  return it == m_syncs.end() ? nullptr : it->second;
}

std::shared_ptr<DataSync> DataSyncManager::GetDataSyncOrThrow(const Key& key) const {
  auto sync = GetDataSync(key);
  if (!sync) {
    throw std::runtime_error(std::string("no data sync object with given type (") + key.first.name() +
                             ") and instance id (" + std::to_string(key.second) + ")");
  }
  return sync;
}

// A duplicate key replaces the stored slot; earlier holders keep the old one.
std::shared_ptr<DataSync> DataSyncManager::RegisterDataSync(const Key& key, std::shared_ptr<DataSync> sync) {
  auto& stored = m_syncs.insert_or_assign(key, std::move(sync)).first->second;
  return stored;
}

}  // namespace vorn::zarn
