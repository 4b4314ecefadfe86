/*
 * Provides the basic data context: its database and initialisation steps do nothing, and it has no
 * online-database interface to give. The time-reference health is stored atomically, so it is read
 * and set without a lock.
 */
#include "sek/dataContext.hpp"

#include "sek/exception.hpp"

namespace sek {

DataContext::DataContext() = default;
DataContext::~DataContext() = default;

void DataContext::Initialize() {}

void DataContext::ReloadConfig() {
  auto& config = GetConfig();
  // The file name comes from the configuration in force before the reload.
  config.Reload(config.GetParam<std::string>("cfg/filename"));
  UpdateDb();
}

void DataContext::UpdateDb() {}

PeskInterface& DataContext::GetPeskInterface() {
  throw Exception("This application's data context has no online-database interface");
}

void DataContext::SetTrsHealth(TrsHealthState state) { m_trsHealth.store(state); }

TrsHealthState DataContext::GetTrsHealth() const { return static_cast<TrsHealthState>(m_trsHealth.load()); }

}  // namespace sek
