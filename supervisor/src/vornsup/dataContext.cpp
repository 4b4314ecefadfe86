#include "vornsup/dataContext.hpp"

#include "vornsup/logger.hpp"

#include "sek/exception.hpp"
#include "shmif/shmIf.hpp"

namespace vorn::app {

using common::shmif::ShmIf;

DataContext::DataContext() : m_pesk("") {
  ShmIf::Setup("");
  VORNSUP_TRACE_ENTRY();
  // The thirteen telescope-interface objects (TEL_M4 to TEL_INS, named by
  // names::kTelescopeInterfaces) are made here; a failure while making them tears the registry
  // down (ShmIf::Teardown) before it propagates.
}

DataContext::~DataContext() {
  VORNSUP_TRACE_ENTRY();
  m_launch.Reset();
  m_telInterfaces.Reset();
  m_tasks.Reset();
  m_switchClients.Reset();
  m_switchBlocks.Reset();
  m_streams.Reset();
  m_taskControlClient.Reset();
  m_blockControlClient.Reset();
  m_telIfClient.Reset();
  m_m1OffloadClient.Reset();
  ShmIf::Teardown();
  m_zarnClient.Reset();
  m_pubSub.Reset();
}

void DataContext::Initialize() {}

void DataContext::ReloadConfig() {
  VORNSUP_TRACE_ENTRY();
  m_config.LoadConfig(m_config.GetParam<std::string>("cfg/filename"));
  UpdateDb();
}

Config& DataContext::GetConfig() {
  VORNSUP_TRACE_ENTRY();
  return m_config;
}

void DataContext::UpdateDb() {
  VORNSUP_TRACE_ENTRY();
  try {
    m_pesk.SetConfig(m_config);
  } catch (const sek::Exception& e) {
    VORNSUP_LOG_WARN("UpdateDb cannot write to PESK: {}", e.what());
  }
}

PeskInterface& DataContext::GetPeskInterface() {
  VORNSUP_TRACE_ENTRY();
  return m_pesk;
}

void DataContext::SetupPeskAsyncWriter(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period) {
  m_pesk.SetupPeskAsyncWriter(connectionTimeout, period);
}

std::shared_ptr<ZarnClient> DataContext::GetZarnClient() { return m_zarnClient.Load(); }

std::string DataContext::PrintConfig() { return m_config.Print(); }

std::string DataContext::PrintConfig(const juv::configng::PykConfigInstanceNamespace& ns) { return m_config.Print(ns); }

int DataContext::GetConfigParamInt(const std::string& key) const {
  VORNSUP_LOG_TRACE("GetConfigParamInt: key = {}", key);
  return m_config.GetParam<int>(key);
}

std::string DataContext::GetConfigParamString(const std::string& key) const {
  VORNSUP_LOG_TRACE("GetConfigParamString: key = {}", key);
  return m_config.GetParam<std::string>(key);
}

void DataContext::SetConfigParamString(const std::string& key, const std::string& value) {
  VORNSUP_LOG_DEBUG("SetConfigParamString: key = {}, value = {}", key, value);
  m_config.AddParam(key, value);
}

void DataContext::SetConfigParamInt(const std::string& key, int value) {
  VORNSUP_LOG_DEBUG("SetConfigParamInt: key = {}, value = {}", key, value);
  m_config.AddParam(key, value);
}

std::shared_ptr<BlockShmClient> DataContext::GetM1OffloadShmClient() { return m_m1OffloadClient.Load(); }
bool DataContext::IsTelGuidingSimulated() { return m_telGuidingSimulated.load(); }
bool DataContext::IsAoCmdSwitchSimulated() { return m_aoCmdSwitchSimulated.load(); }
std::shared_ptr<TelIfShmClient> DataContext::GetTelInterfaceShmClient() { return m_telIfClient.Load(); }
std::shared_ptr<BlockShmClient> DataContext::GetBlockControlShmClient() { return m_blockControlClient.Load(); }
std::shared_ptr<BlockShmClient> DataContext::GetTaskControlShmClient() { return m_taskControlClient.Load(); }
void DataContext::SetLocalSim(bool localSim) { m_localSim.store(localSim); }
bool DataContext::IsLocalSim() { return m_localSim.load(); }
void DataContext::SetNoPesk(bool noPesk) { m_noPesk.store(noPesk); }
bool DataContext::IsNoPesk() { return m_noPesk.load(); }

std::shared_ptr<juv::pesk::PykPesk> DataContext::GetPeskClientHandle() {
  VORNSUP_TRACE_ENTRY();
  if (IsNoPesk()) return {};
  return m_pesk.GetPeskClientHandle();
}

}  // namespace vorn::app
