// The data context's life and what it holds for everybody (dataContext.hpp): its construction and
// destruction, the configuration and the online-database interface, the connection to the
// platform (publish/subscribe, online database) and the status it publishes, and the flags and
// configuration values the actions read. Its other jobs, a file each:
//   dataContextTelemetry.cpp   the shared memory of an Enable: command clients, telemetry readers and
//                              objects, stream statistics, and their release at a Disable;
//   dataContextComponents.cpp  the switch blocks, tasks and telescope data interfaces the commands
//                              address, and their points in the online database;
//   dataContextService.cpp     the network-interface service's client and launch description.
#include "vornsup/dataContext.hpp"

#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/pubSubInterface.hpp"
#include "vornsup/telInterface.hpp"
#include "vornsup/vornControlComponent.hpp"
#include "vornsup/vornSelectorComponent.hpp"
#include "vornsup/zarnClient.hpp"

#include "gzo/defaults.hpp"
#include "sek/exception.hpp"
#include "sek/shownConfig.hpp"
#include "shmif/shmIf.hpp"

#include <chrono>

namespace vorn::app {

using common::shmif::ShmIf;
using vorntypes::TelescopeSystem;

namespace {

// The publish/subscribe properties of the supervisor.
constexpr const char* kPubSubKind = "dds.ps://";

}  // namespace

// The topic registry is set up before anything else. A constructor that throws never gets its
// destructor run, so the catch block has to undo the set-up itself before passing the error on.
DataContext::DataContext(const std::string& shmPrefix) : m_pesk("") {
  ShmIf::Setup(shmPrefix);
  VORNSUP_TRACE_ENTRY();
  try {
    auto interfaces = std::make_shared<TelInterfaceMap>();
    // The position in the name table decides the system: index 0 becomes system 1 (TEL_M4) and
    // index 12 becomes 13 (TEL_INS). Reordering the names would therefore attach them to other
    // systems.
    for (std::uint32_t i = 0; i < names::kTelescopeInterfaces.size(); ++i) {
      interfaces->emplace(static_cast<TelescopeSystem>(kFirstTelescopeSystem + i),
                          std::make_shared<TelInterface>(names::kTelescopeInterfaces[i]));
    }
    // The map is filled aside and stored whole, so a reader of the slot sees either the empty map
    // or the complete one.
    m_telInterfaces.Store(std::move(interfaces));
  } catch (...) {
    ShmIf::Teardown();
    throw;
  }
}

// The resets are written out because members left alone are destroyed only after this body, and so
// after ShmIf::Teardown. The order runs from users to what they use: telemetry objects, which keep
// their readers, go before the reader slots, and the command clients follow.
DataContext::~DataContext() {
  VORNSUP_TRACE_ENTRY();
  m_launch.Reset();
  m_telInterfaces.Reset();
  m_tasks.Reset();
  m_switchClients.Reset();
  m_switchBlocks.Reset();
  m_streams.Reset();
  for (auto slot = m_telemObjects.rbegin(); slot != m_telemObjects.rend(); ++slot) slot->Reset();
  m_telemReaders[static_cast<std::size_t>(TelemTopic::kVornState)].Reset();
  m_telemReaders[static_cast<std::size_t>(TelemTopic::kVornPerformance)].Reset();
  m_streamReader.Reset();
  // The test compares before it decrements, so the body sees 7 down to 0 and the unsigned index is
  // never used after passing zero.
  for (auto i = static_cast<std::size_t>(TelemTopic::kTuningToolsRecording) + 1; i-- > 0;) m_telemReaders[i].Reset();
  m_taskControlClient.Reset();
  m_blockControlClient.Reset();
  m_telIfClient.Reset();
  m_m1OffloadClient.Reset();
  // This answers the one Setup of the constructor. The service client and the publish/subscribe
  // interface are let go after it.
  ShmIf::Teardown();
  m_zarnClient.Reset();
  m_pubSub.Reset();
}

// The database is configured by now (UpdateDb) and nothing has been written to it: its points are
// this supervisor's, or the start ends naming the supervisor whose they are.
void DataContext::Initialize() {
  // The budget is a named object so that it lives to the end of the function and spans the claim;
  // an unnamed temporary would be gone before the next line.
  const juv::pesk::PykPeskWaitBudget budget(m_pesk.GetTimeout());
  m_pesk.ClaimTheDatabase();
}

void DataContext::ReloadConfig() {
  VORNSUP_TRACE_ENTRY();
  // The file name comes from the configuration that is about to be replaced. When Reload throws,
  // UpdateDb is not reached, and the database interface is not handed anything new.
  m_config.Reload(m_config.GetParam<std::string>("cfg/filename"));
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

// The caller receives its own copy of the pointer, which keeps the client alive for it even when
// an action replaces or empties the slot meanwhile. The copy can be empty and has to be tested.
std::shared_ptr<ZarnClient> DataContext::GetZarnClient() { return m_zarnClient.Load(); }

// Platform connection and status publishing.

void DataContext::ConnectToGZO() {
  VORNSUP_TRACE_ENTRY();
  const std::string endpoint = GetConfigParamString(names::kKeyPsEndpoint);
  bool connected = false;
  if (endpoint.empty()) {
    VORNSUP_LOG_WARN("DataContext::ConnectPubSub: no PubSub configured: {}", endpoint);
  } else {
    VORNSUP_LOG_INFO("DataContext::ConnectPubSub: uri: {}", endpoint);
    const auto properties = gzo::defaults::GetDefaultWyvPropertiesForGzo(kPubSubKind, names::kAppName, "");
    auto pubSub = std::make_shared<PubSubInterface>();
    // The interface is stored before its publishers are set up, so it stays held even when the
    // set-up fails. Holding one is thus not the same as being connected, which is why
    // IsPubSubConnected also asks IsSetup.
    m_pubSub.Store(pubSub);
    connected = pubSub->SetupPublishers(endpoint, properties);
  }
  // One line covers both cases, no endpoint and a failed set-up. Neither ends the method: the
  // database side is connected regardless.
  if (!connected) VORNSUP_LOG_ERROR("Error setting up PubSub");

  const std::string prefix = m_pesk.GetPrefix();
  VORNSUP_LOG_INFO("DataContext::ConnectPesk: prefix: {} handle: {}", prefix, GetPeskClientHandle() ? 1 : 0);
  // Without an endpoint this is empty, and the objects below are then connected with an empty
  // pointer.
  const auto pubSub = m_pubSub.Load();
  // The point writer is handed over before the connection is made, the same order
  // ControlState::ConnectToGZO keeps for its own objects. Only objects already in the maps are
  // reached, so blocks and tasks have to be configured first.
  const auto connect = [&](TelFunction& object) {
    object.SetPointWriter(m_pesk.GetPointWriter());
    object.ConnectToGZO(GetPeskClientHandle(), prefix, pubSub);
  };
  for (const auto& [name, block] : *m_switchBlocks.Load()) connect(*block);
  for (const auto& [name, task] : *m_tasks.Load()) connect(*task);
  for (const auto& [system, telIf] : *m_telInterfaces.Load()) connect(*telIf);
}

void DataContext::WriteSettingsToPesk() {
  VORNSUP_TRACE_ENTRY();
  SetAllCommInterfacesToPesk();
  SetAllSwitchBlocksToPesk();
  SetAllTasksToPesk();
  m_pesk.SetGnurHealthToPesk(false, 0, 0);
}

void DataContext::DisconnectPubSub() {
  VORNSUP_TRACE_ENTRY();
  if (IsPubSubConnected()) {
    // The cleared samples have to leave before the publishers are shut down; afterwards nothing
    // could tell subscribers that the last values no longer hold.
    PublishClearedSamples();
    if (auto pubSub = m_pubSub.Load()) pubSub->ShutdownPublishers();
  }
  // The slot is emptied in either case, which also drops an interface whose set-up had failed.
  m_pubSub.Reset();
}

// Each group is updated in full before its publish call, because one call sends a pair: the
// performance and control samples are both cleared before PublishPerformanceDDS. Publishing in
// between would send one of them with its old flags.
void DataContext::PublishClearedSamples() {
  if (!IsPubSubConnected()) return;
  const auto pubSub = m_pubSub.Load();
  if (!pubSub) return;
  pubSub->UpdateNetworkPerformanceSample(false, false);
  pubSub->PublishNetworkPerformanceDDS();
  pubSub->UpdateStatusSample(false, false);
  pubSub->PublishStatusDDS();
  pubSub->UpdatePerformanceSample(false, false);
  pubSub->UpdatePerformanceControlSample(false, false);
  pubSub->PublishPerformanceDDS();
  pubSub->UpdateFieldStabilizationInSample(false, false);
  pubSub->UpdateFieldStabilizationOutSample(false, false);
  pubSub->PublishFieldStabInOutDDS();
  pubSub->UpdateHespInSample(false, false);
  pubSub->UpdateHespOutSample(false, false);
  pubSub->PublishHespInOutDDS();
}

bool DataContext::IsPubSubConnected() {
  const auto pubSub = m_pubSub.Load();
  // Both tests use one copy of the pointer, so a slot emptied in between cannot lead to a call on
  // null.
  return pubSub && pubSub->IsSetup();
}

std::shared_ptr<PubSubInterface> DataContext::GetPubSubInterface() { return m_pubSub.Load(); }

void DataContext::PublishStatus() {
  if (!IsPubSubConnected()) return;
  // IsPubSubConnected tested a copy of its own, and DisconnectPubSub can empty the slot before
  // this second load, so the pointer is tested again.
  if (auto pubSub = m_pubSub.Load()) pubSub->PublishStatusDDS();
}

void DataContext::PublishStatus(const std::string& state) {
  // The database gets the state before the connection is tested, so the state is recorded there
  // even with no publish/subscribe at all.
  m_pesk.SetControlState(state);
  if (!IsPubSubConnected()) return;
  if (auto pubSub = m_pubSub.Load()) {
    pubSub->UpdateSample<vornif::VornStatusTel>([&](vornif::VornStatusTel& sample) { sample.state = state; });
    pubSub->PublishStatusDDS();
  }
}

// The stored samples are sent as they stand and nothing is refreshed here. New values come from
// the telemetry objects, for example PerformanceControlTelem::PublishToGZO, which therefore has to
// run first.
void DataContext::PublishPerformanceData() {
  if (!IsPubSubConnected()) return;
  if (auto pubSub = m_pubSub.Load()) {
    pubSub->PublishPerformanceDDS();
    pubSub->PublishNetworkPerformanceDDS();
    pubSub->PublishFieldStabInOutDDS();
    pubSub->PublishHespInOutDDS();
  }
}

void DataContext::UpdateHeartbeat() { m_pesk.UpdateHeartbeat(); }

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
  // The log shows what ShownConfigValue makes of the key and value, while the configuration takes
  // the value itself. Logging the value directly would bypass that choice.
  VORNSUP_LOG_BOUNDED_DEBUG("SetConfigParamString: key = {}, value = {}", key, sek::ShownConfigValue(key, value));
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

// The flag is read at each call, so setting it does not take back a handle given out earlier; to
// keep ConnectToGZO from passing on a client, it has to be set before that call. An empty result
// is an ordinary answer that callers must expect.
std::shared_ptr<juv::pesk::PykPesk> DataContext::GetPeskClientHandle() {
  VORNSUP_TRACE_ENTRY();
  if (IsNoPesk()) return {};
  return m_pesk.GetPeskClientHandle();
}

}  // namespace vorn::app
