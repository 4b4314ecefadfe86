#include "vornsup/dataContext.hpp"

#include "vornsup/commsInterfaceTelem.hpp"
#include "vornsup/controlTelem.hpp"
#include "vornsup/fieldStabilizationTelem.hpp"
#include "vornsup/hespTelem.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/pubSubInterface.hpp"
#include "vornsup/telInterface.hpp"
#include "vornsup/toolTelem.hpp"
#include "vornsup/vornControlComponent.hpp"
#include "vornsup/vornSelectorComponent.hpp"
#include "vornsup/wavefrontTelem.hpp"
#include "vornsup/zarnClient.hpp"

#include "gzo/defaults.hpp"
#include "hirlo/hirlo.hpp"
#include "sek/exception.hpp"
#include "sek/shownConfig.hpp"
#include "shmif/shmCmdReplyClient.hpp"
#include "shmif/shmIf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace vorn::app {

using common::shmif::ShmIf;
using vorntypes::DataFlow;
using vorntypes::TelescopeSystem;

namespace {

constexpr std::uint32_t kNoDirection = TelInterface::kNoDirection;
constexpr std::uint32_t kAllSystems = 0;
// The systems of the interface map, TEL_M4 (1) to TEL_INS (13), and their labels in the listing.
constexpr std::uint32_t kFirstSystem = 1;
constexpr const char* kInterfaceLabels[] = {"M4:",      "M5:",      "MS:",      "PDS_IMG:", "PDS_WFS:",
                                            "GP1_IMG:", "GP2_IMG:", "GP3_IMG:", "GP1_WFS:", "GP2_WFS:",
                                            "GP3_WFS:", "PFS:",     "INS:"};
static_assert(std::size(kInterfaceLabels) == names::kTelescopeInterfaces.size());

// The publish/subscribe properties of the supervisor.
constexpr const char* kPubSubKind = "dds.ps://";

}  // namespace

DataContext::DataContext(const std::string& shmPrefix) : m_pesk("") {
  ShmIf::Setup(shmPrefix);
  VORNSUP_TRACE_ENTRY();
  try {
    auto interfaces = std::make_shared<TelInterfaceMap>();
    for (std::uint32_t i = 0; i < names::kTelescopeInterfaces.size(); ++i) {
      interfaces->emplace(static_cast<TelescopeSystem>(kFirstSystem + i),
                          std::make_shared<TelInterface>(names::kTelescopeInterfaces[i]));
    }
    m_telInterfaces.Store(std::move(interfaces));
  } catch (...) {
    ShmIf::Teardown();
    throw;
  }
}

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
  for (auto i = static_cast<std::size_t>(TelemTopic::kTuningToolsRecording) + 1; i-- > 0;) m_telemReaders[i].Reset();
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
    m_pubSub.Store(pubSub);
    connected = pubSub->SetupPublishers(endpoint, properties);
  }
  if (!connected) VORNSUP_LOG_ERROR("Error setting up PubSub");

  const std::string prefix = m_pesk.GetPrefix();
  VORNSUP_LOG_INFO("DataContext::ConnectPesk: prefix: {} handle: {}", prefix, GetPeskClientHandle() ? 1 : 0);
  const auto pubSub = m_pubSub.Load();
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
    PublishClearedSamples();
    if (auto pubSub = m_pubSub.Load()) pubSub->ShutdownPublishers();
  }
  m_pubSub.Reset();
}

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
  return pubSub && pubSub->IsSetup();
}

std::shared_ptr<PubSubInterface> DataContext::GetPubSubInterface() { return m_pubSub.Load(); }

void DataContext::PublishStatus() {
  if (!IsPubSubConnected()) return;
  if (auto pubSub = m_pubSub.Load()) pubSub->PublishStatusDDS();
}

void DataContext::PublishStatus(const std::string& state) {
  m_pesk.SetControlState(state);
  if (!IsPubSubConnected()) return;
  if (auto pubSub = m_pubSub.Load()) {
    pubSub->UpdateSample<vornif::VornStatusTel>([&](vornif::VornStatusTel& sample) { sample.state = state; });
    pubSub->PublishStatusDDS();
  }
}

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

// Shared-memory telemetry.

// One telemetry topic with an object of its own: how its reader and object are made and where its
// points lie.
struct TelemTopicEntry {
  const char* topic;
  TelemTopic slot;
  const char* folder;  // below the online-database prefix
  bool debug;          // log "Adding telem topic: ..."
  std::shared_ptr<void> (*makeReader)(const std::string& topic);
  std::shared_ptr<TelemObject> (*makeObject)(const std::string& topic, const std::shared_ptr<void>& reader);
};

namespace {

template <class Object>
std::shared_ptr<void> MakeReader(const std::string& topic) {
  return std::make_shared<TelemSubscriber<typename Object::Record>>(topic);
}

template <class Object>
std::shared_ptr<TelemObject> MakeObject(const std::string& topic, const std::shared_ptr<void>& reader) {
  auto object = std::make_shared<Object>(topic);
  object->SetSubscriber(std::static_pointer_cast<TelemSubscriber<typename Object::Record>>(reader));
  return object;
}

template <class Object>
TelemTopicEntry Entry(const char* topic, TelemTopic slot, const char* folder, bool debug) {
  return {topic, slot, folder, debug, &MakeReader<Object>, &MakeObject<Object>};
}

constexpr const char* kStreamTopic = "zarn_telem";
constexpr const char* kPerformanceFolder = "performance/";
constexpr const char* kStreamFolder = "performance/interfaces/";
// What DisconnectFromVorn gives a service it told to exit to end before its topics are let go.
constexpr std::chrono::milliseconds kServiceEndTime{250};

constexpr std::size_t Index(TelemTopic topic) { return static_cast<std::size_t>(topic); }

// The topics with an object of their own, in the order of ConnectToVorn; "zarn_telem" comes
// between the two groups.
const TelemTopicEntry kTopicsBeforeStreams[] = {
    Entry<PerformanceControlTelem>("vorn_performance", TelemTopic::kVornPerformance, kPerformanceFolder, true),
    Entry<ControlState>("vorn_state", TelemTopic::kVornState, "", true),
    Entry<WavefrontTelem>("wavefront", TelemTopic::kWavefront, kPerformanceFolder, true),
    Entry<M4RegistrationTelem>("m4_registration", TelemTopic::kM4Registration, kPerformanceFolder, true),
    Entry<TuningToolsTelem>("tuning_tools_disturbance", TelemTopic::kTuningToolsDisturbance, kPerformanceFolder, true),
    Entry<TuningToolsTelem>("tuning_tools_recording", TelemTopic::kTuningToolsRecording, kPerformanceFolder, true),
};
const TelemTopicEntry kTopicsAfterStreams[] = {
    Entry<FieldStabilizationInTelem>("fs_in_telem", TelemTopic::kFieldStabilizationIn,
                                     "performance/field_stabilization/in/", true),
    Entry<FieldStabilizationOutTelem>("fs_out_telem", TelemTopic::kFieldStabilizationOut,
                                      "performance/field_stabilization/out/", true),
    Entry<HespInTelem>("hesp_in_telem", TelemTopic::kHespIn, "performance/hesp/in/", false),
    Entry<HespOutTelem>("hesp_out_telem", TelemTopic::kHespOut, "performance/hesp/out/", false),
};

const char* OkText(bool ok) { return ok ? "OK" : "NOK"; }

}  // namespace

void DataContext::ConnectToVorn() {
  VORNSUP_TRACE_ENTRY();
  m_streams.Store(std::make_shared<const StreamMap>());
  PublishClearedSamples();
  ConnectCommandClients();
  SetSimulationFlags();
  const std::string prefix = m_pesk.GetPrefix();
  for (const auto& entry : kTopicsBeforeStreams) ConnectTelemTopic(entry, prefix);
  ConnectStreamTelem(prefix);
  for (const auto& entry : kTopicsAfterStreams) ConnectTelemTopic(entry, prefix);

  if (const auto controlState = GetControlState(); controlState && controlState->GetAoCmd()) {
    if (IsTelGuidingSimulated()) controlState->GetTelGuiding()->SetCommandSimulated(true);
    if (IsAoCmdSwitchSimulated()) controlState->GetAoCmd()->SetCommandSimulated(true);
    if (!GetM1OffloadShmClient()) controlState->GetM1Offload()->SetCommandSimulated(true);
  }
  ConnectSwitchClients();
}

int DataContext::ShmEnabled(const std::string& name) const {
  return GetConfigParamInt(std::string(names::kShmEnabledPrefix) + name);
}

void DataContext::ConnectCommandClients() {
  if (IsLocalSim()) {
    VORNSUP_LOG_BOUNDED_INFO("Local Sim set, skipping all SHM I/F client setup");
    return;
  }
  if (ShmEnabled(names::kM1Offload) <= 0) {
    VORNSUP_LOG_BOUNDED_WARN("M1 offload commands will be simulated");
  } else {
    m_m1OffloadClient.Store(std::make_shared<BlockShmClient>(names::kM1Offload));
  }
  if (ShmEnabled(names::kTelIf) <= 0) {
    VORNSUP_LOG_BOUNDED_WARN("Telescope interface control commands will be simulated");
  } else {
    m_telIfClient.Store(std::make_shared<TelIfShmClient>(names::kTelIf));
  }
  if (ShmEnabled(names::kBlockControl) <= 0) {
    VORNSUP_LOG_BOUNDED_WARN("Block control commands will be simulated");
  } else {
    m_blockControlClient.Store(std::make_shared<BlockShmClient>(names::kBlockControl));
  }
}

void DataContext::SetSimulationFlags() {
  // Only 0 simulates these two; the key is not read in local simulation.
  const bool guiding = IsLocalSim() || ShmEnabled(names::kTelGuiding) == 0;
  m_telGuidingSimulated.store(guiding);
  if (guiding) VORNSUP_LOG_BOUNDED_WARN("Guiding will be simulated");
  const bool aoCmdSwitch = IsLocalSim() || ShmEnabled(names::kAoCmdSwitch) == 0;
  m_aoCmdSwitchSimulated.store(aoCmdSwitch);
  if (aoCmdSwitch) VORNSUP_LOG_BOUNDED_WARN("AO command switching will be simulated");
}

void DataContext::ConnectSwitchClients() {
  auto clients = std::make_shared<SwitchClientMap>(*m_switchClients.Load());
  try {
    for (const auto& [name, block] : *m_switchBlocks.Load()) {
      // A block that has a client keeps it.
      if (!block || block->IsSimulated() || clients->contains(name)) continue;
      const std::string topic = block->GetShmTopicName();
      VORNSUP_LOG_BOUNDED_DEBUG("Creating SHM Client for SHM topic: {}", topic);
      clients->emplace(name, std::make_shared<SwitchShmClient>(topic));
    }
  } catch (...) {
    m_switchClients.Store(std::move(clients));  // the clients made before the failure stay
    throw;
  }
  m_switchClients.Store(std::move(clients));
}

void DataContext::ConnectTelemTopic(const TelemTopicEntry& entry, const std::string& prefix) {
  if (GetConfigParamInt(std::string(names::kShmEnabledPrefix) + entry.topic) <= 0) return;
  auto& readerSlot = m_telemReaders[Index(entry.slot)];
  auto& objectSlot = m_telemObjects[Index(entry.slot)];
  try {
    const auto reader = entry.makeReader(entry.topic);
    readerSlot.Store(reader);
    const auto object = entry.makeObject(entry.topic, reader);
    object->SetPointWriter(m_pesk.GetPointWriter());
    try {
      object->ConnectToGZO(GetPeskClientHandle(), prefix + entry.folder, m_pubSub.Load());
    } catch (...) {
      objectSlot.Store(object);
      throw;
    }
    objectSlot.Store(object);
    if (entry.debug) {
      VORNSUP_LOG_BOUNDED_DEBUG("Adding telem topic: {}, sub OK? {}, obj OK? {}", entry.topic, OkText(readerSlot.Load() != nullptr),
                        OkText(objectSlot.Load() != nullptr));
    }
  } catch (const std::exception& e) {
    VORNSUP_LOG_BOUNDED_ERROR("Error connecting to topic: {}: {}", entry.topic, e.what());
  }
}

void DataContext::ConnectStreamTelem(const std::string& prefix) {
  if (GetConfigParamInt(std::string(names::kShmEnabledPrefix) + kStreamTopic) <= 0) return;
  auto streams = std::make_shared<StreamMap>();
  try {
    m_streamReader.Store(std::make_shared<StreamSubscriber>(kStreamTopic));
    for (std::uint32_t id = 0; id < common::shmif::kDataStreamCount; ++id) {
      const auto stream = static_cast<common::shmif::DataStreamIdentifier>(id);
      auto object = std::make_shared<CommsInterfaceTelem>(stream);
      object->SetPointWriter(m_pesk.GetPointWriter());
      object->ConnectToGZO(GetPeskClientHandle(), prefix + kStreamFolder, m_pubSub.Load());
      (*streams)[stream] = object;
      object->PublishToGZO(true);
      VORNSUP_LOG_BOUNDED_DEBUG("Adding obj {} to telem topic: {}, obj OK? OK",
                        CommsInterfaceTelem::GetPESKTopicNameFromDataStreamId(stream), kStreamTopic);
    }
  } catch (const std::exception& e) {
    VORNSUP_LOG_BOUNDED_ERROR("Error connecting to topic: {}: {}", kStreamTopic, e.what());
  }
  m_streams.Store(std::move(streams));
}

void DataContext::DisconnectFromVorn() {
  VORNSUP_TRACE_ENTRY();
  VORNSUP_LOG_BOUNDED_INFO("Disconnect from VORN");
  PublishClearedSamples();
  bool toldToExit = false;
  if (IsZarnClientConnected()) {
    const auto client = GetZarnClient();
    client->Exit();
    client->Disconnect();
    toldToExit = true;
  }
  if (IsLocalSim()) return;
  // Time for a service told to exit to end before its topics are let go. Without one (none was
  // connected, or the launched one was stopped and waited for before) there is nothing to wait for.
  if (toldToExit) std::this_thread::sleep_for(kServiceEndTime);
  m_m1OffloadClient.Reset();
  m_telIfClient.Reset();
  m_blockControlClient.Reset();
  for (TelemTopic topic :
       {TelemTopic::kVornPerformance, TelemTopic::kVornState, TelemTopic::kWavefront, TelemTopic::kFieldStabilizationIn,
        TelemTopic::kFieldStabilizationOut, TelemTopic::kHespIn, TelemTopic::kHespOut, TelemTopic::kM4Registration,
        TelemTopic::kTuningToolsDisturbance, TelemTopic::kTuningToolsRecording}) {
    m_telemReaders[Index(topic)].Reset();
  }
  m_streamReader.Reset();
  m_switchClients.Store(std::make_shared<const SwitchClientMap>());
}

void DataContext::CommInterfaceTelemPeskReset() {
  VORNSUP_TRACE_ENTRY();
  const auto now = hirlo::Hirlo::now().time_since_epoch().count();
  for (const auto& [id, object] : *m_streams.Load()) {
    if (!object) {
      VORNSUP_LOG_BOUNDED_ERROR("CommInterfaceTelemPeskReset: null pointer for stream: {}",
                        CommsInterfaceTelem::GetPESKTopicNameFromDataStreamId(id));
      continue;
    }
    object->MarkStreamDisabled(now);
    object->PublishToGZO(true);
  }
}

void DataContext::UpdateRandomPerformanceData(bool /*unused*/) {
  if (m_streamReader.Load()) {
    for (const auto& [id, object] : *m_streams.Load()) {
      if (object) object->UpdateFromSimulatedSubscriber();
    }
  }
  for (TelemTopic topic : {TelemTopic::kVornPerformance, TelemTopic::kVornState, TelemTopic::kWavefront,
                           TelemTopic::kM4Registration, TelemTopic::kFieldStabilizationIn,
                           TelemTopic::kFieldStabilizationOut, TelemTopic::kHespIn, TelemTopic::kHespOut}) {
    if (const auto object = GetTelemObject(topic)) object->UpdateFromSimulatedSubscriber();
  }
}

std::shared_ptr<TelemObject> DataContext::GetTelemObject(TelemTopic topic) { return m_telemObjects[Index(topic)].Load(); }

std::shared_ptr<ControlState> DataContext::GetControlState() {
  return std::static_pointer_cast<ControlState>(GetTelemObject(TelemTopic::kVornState));
}

std::shared_ptr<StreamSubscriber> DataContext::GetStreamTelemSubscriber() { return m_streamReader.Load(); }

std::shared_ptr<const StreamMap> DataContext::GetStreamTelemMap() { return m_streams.Load(); }

// Switch blocks and tasks.

void DataContext::ConfigureSwitches() {
  VORNSUP_TRACE_ENTRY();
  auto blocks = std::make_shared<SwitchBlockMap>(*m_switchBlocks.Load());
  try {
    m_config.ConfigureSwitches(*blocks, Config::kNameLimit);
  } catch (...) {
    m_switchBlocks.Store(std::move(blocks));  // what was added before the error stays
    throw;
  }
  m_switchBlocks.Store(std::move(blocks));
}

void DataContext::ConfigureTasks() {
  VORNSUP_TRACE_ENTRY();
  auto tasks = std::make_shared<TaskMap>(*m_tasks.Load());
  try {
    m_config.ConfigureTasks(*tasks, Config::kNameLimit);
  } catch (...) {
    m_tasks.Store(std::move(tasks));
    throw;
  }
  m_tasks.Store(std::move(tasks));
}

namespace {

template <class Map>
typename Map::mapped_type Find(const Map& map, const typename Map::key_type& key) {
  const auto it = map.find(key);
  return it != map.end() ? it->second : nullptr;
}

}  // namespace

std::shared_ptr<VornSelectorComponent> DataContext::GetSwitchFromSwitchName(const std::string& name) {
  return Find(*m_switchBlocks.Load(), name);
}

std::shared_ptr<VornSelectorComponent> DataContext::GetSwitchBlock(const std::string& name) {
  return Find(*m_switchBlocks.Load(), name);
}

std::shared_ptr<VornControlComponent> DataContext::GetTask(const std::string& name) { return Find(*m_tasks.Load(), name); }

std::vector<std::string> DataContext::GetAllSwitchNames() const {
  std::vector<std::string> names;
  for (const auto& [blockName, block] : *m_switchBlocks.Load()) {
    if (!block) continue;
    for (const auto& [switchName, entry] : block->GetSwitches()) names.push_back(switchName);
  }
  return names;
}

std::vector<std::string> DataContext::GetAllSwitchBlockNames() const {
  std::vector<std::string> names;
  for (const auto& [name, block] : *m_switchBlocks.Load()) names.push_back(name);
  return names;
}

std::shared_ptr<SwitchShmClient> DataContext::GetShmSwitchClient(const std::string& name) const {
  return Find(*m_switchClients.Load(), name);
}

namespace {

std::shared_ptr<SwitchShmClient> RequireSwitchClient(const std::shared_ptr<SwitchShmClient>& client,
                                                     const std::string& name) {
  if (!client) throw std::runtime_error("SHM switch client for '" + name + "' not found.");
  return client;
}

// Copies the reply's values, as many as it reports and at most five.
void TakeReplyValues(const common::shmif::ArrayUInt32Reply& reply, SwitchValues& values) {
  const auto n = std::min<std::size_t>(reply.num_values, values.size());
  std::copy_n(reply.values, n, values.begin());
}

std::string JoinValues(const std::uint32_t* values, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += std::to_string(values[i]) + " ";
  return text;
}

}  // namespace

common::shmif::ArrayUInt32Reply DataContext::SendSwitchCommand(SwitchShmClient& client, std::uint32_t timeoutMs) {
  auto& command = *client.GetCommand();
  ++command.counter;
  command.timestamp = hirlo::Hirlo::now().time_since_epoch().count();
  std::promise<common::shmif::ArrayUInt32Reply> promise;
  auto future = promise.get_future();
  client.SendCommand(promise, std::chrono::milliseconds(timeoutMs));
  return future.get();
}

void DataContext::GetShmSwitchValue(const std::string& name, std::uint32_t& count, SwitchValues& values,
                                    std::uint32_t timeoutMs) {
  const auto client = RequireSwitchClient(GetShmSwitchClient(name), name);
  client->GetCommand()->read = 1;
  const auto reply = SendSwitchCommand(*client, timeoutMs);
  count = reply.num_values;
  TakeReplyValues(reply, values);
}

void DataContext::SetShmSwitchValue(const std::string& name, std::uint32_t count, SwitchValues& values,
                                    std::uint32_t timeoutMs) {
  VORNSUP_LOG_BOUNDED_DEBUG("Setting {}: num_values={} values: {}", name, count, JoinValues(values.data(), values.size()));
  const auto client = RequireSwitchClient(GetShmSwitchClient(name), name);
  VORNSUP_LOG_BOUNDED_DEBUG("Switch {} is shm topic: {}", name, client->GetCommandTopic());
  auto& command = *client->GetCommand();
  command.num_values = count;
  std::copy_n(values.begin(), std::min<std::size_t>(count, values.size()), command.values);
  command.read = 0;
  const auto reply = SendSwitchCommand(*client, timeoutMs);
  TakeReplyValues(reply, values);
  VORNSUP_LOG_BOUNDED_DEBUG("Reply from {} ({}) server: {} values: {}", name, client->GetCommandTopic(), reply.num_values,
                    JoinValues(reply.values, std::min<std::size_t>(reply.num_values, values.size())));
}

void DataContext::SetSwitchBlockToPesk(const std::string& name) {
  if (auto block = GetSwitchBlock(name)) block->PublishToGZO(true);
}

void DataContext::SetAllSwitchBlocksToPesk() {
  for (const auto& [name, block] : *m_switchBlocks.Load()) {
    if (block) block->PublishToGZO(true);
  }
}

void DataContext::SetTaskToPesk(const std::string& name) {
  if (auto task = GetTask(name)) task->PublishToGZO(true);
}

void DataContext::SetAllTasksToPesk() {
  for (const auto& [name, task] : *m_tasks.Load()) {
    if (task) task->PublishToGZO(true);
  }
}

// Telescope data interfaces. A direction set is the flow value + 1 as bits: 1 inbound, 2
// outbound, 3 both; the empty set is the value 3.

void DataContext::ConfigureCommInterfaces() {
  VORNSUP_TRACE_ENTRY();
  for (std::uint32_t i = 0; i < names::kTelescopeInterfaces.size(); ++i) {
    SetCommInterface(static_cast<TelescopeSystem>(kFirstSystem + i), DataFlow::BIDIRECTIONAL);
  }
}

void DataContext::SetCommInterface(TelescopeSystem system, DataFlow flow) {
  const auto interfaces = m_telInterfaces.Load();
  const auto value = static_cast<std::uint32_t>(flow);
  if (static_cast<std::uint32_t>(system) == kAllSystems) {
    for (const auto& [key, telIf] : *interfaces) telIf->SetDataFlow(value);
    return;
  }
  if (auto telIf = Find(*interfaces, system)) telIf->SetDataFlow(value);
}

DataFlow DataContext::GetCommInterfaceEnabledDataFlow(TelescopeSystem system) {
  const auto telIf = Find(*m_telInterfaces.Load(), system);
  return static_cast<DataFlow>(telIf ? telIf->GetDataFlow() : kNoDirection);
}

std::shared_ptr<TelInterface> DataContext::GetCommInterface(TelescopeSystem system) {
  return Find(*m_telInterfaces.Load(), system);
}

namespace {

// The interfaces that an enable or disable of `system` addresses, in system order.
std::vector<std::pair<TelescopeSystem, std::uint32_t>> Addressed(const TelInterfaceMap& interfaces,
                                                                  TelescopeSystem system) {
  std::vector<std::pair<TelescopeSystem, std::uint32_t>> flows;
  for (const auto& [key, telIf] : interfaces) {
    if (static_cast<std::uint32_t>(system) == kAllSystems || key == system) flows.emplace_back(key, telIf->GetDataFlow());
  }
  return flows;
}

}  // namespace

void DataContext::EnableCommInterfaceDirection(TelescopeSystem system, DataFlow flow) {
  const auto d = static_cast<std::uint32_t>(flow);
  if (d == kNoDirection) return;
  for (const auto& [key, f] : Addressed(*m_telInterfaces.Load(), system)) {
    std::uint32_t value;
    if (f >= kNoDirection) {
      value = d <= 2 ? d : kNoDirection;
    } else {
      value = d <= 2 ? ((f + 1) | (d + 1)) - 1 : f;
    }
    SetCommInterface(key, static_cast<DataFlow>(value));
  }
}

void DataContext::DisableCommInterfaceDirection(TelescopeSystem system, DataFlow flow) {
  const auto d = static_cast<std::uint32_t>(flow);
  if (d == kNoDirection) return;
  for (const auto& [key, f] : Addressed(*m_telInterfaces.Load(), system)) {
    std::uint32_t value = kNoDirection;
    if (f < kNoDirection) {
      std::uint32_t set = f + 1;
      if (d <= 2) set &= ~(d + 1);
      value = set != 0 ? set - 1 : kNoDirection;
    }
    SetCommInterface(key, static_cast<DataFlow>(value));
  }
}

void DataContext::SetCommInterfaceToPesk(TelescopeSystem system) {
  if (auto telIf = GetCommInterface(system)) telIf->PublishToGZO(true);
}

void DataContext::SetAllCommInterfacesToPesk() {
  for (const auto& [key, telIf] : *m_telInterfaces.Load()) telIf->PublishToGZO(true);
}

void DataContext::UpdateTelInterfaceShmCommand() {
  if (IsLocalSim()) return;
  const auto client = GetTelInterfaceShmClient();
  if (!client) return;
  auto& command = *client->GetCommand();
  for (std::uint32_t i = 0; i < names::kTelescopeInterfaces.size(); ++i) {
    const auto telIf = GetCommInterface(static_cast<TelescopeSystem>(kFirstSystem + i));
    command.data_flow[i] = std::min(telIf ? telIf->GetDataFlow() : kNoDirection, kNoDirection);
  }
}

std::string DataContext::PrintCommInterfaces() {
  std::string text;
  for (const auto& [key, telIf] : *m_telInterfaces.Load()) {
    const auto index = static_cast<std::uint32_t>(key) - kFirstSystem;
    text += index < std::size(kInterfaceLabels) ? kInterfaceLabels[index] : "Unknown:";
    switch (telIf->GetDataFlow()) {
      case 0: text += "IN; "; break;
      case 1: text += "OUT; "; break;
      case 2: text += "IN/OUT; "; break;
      default: text += "-;"; break;
    }
  }
  return text;
}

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

std::shared_ptr<juv::pesk::PykPesk> DataContext::GetPeskClientHandle() {
  VORNSUP_TRACE_ENTRY();
  if (IsNoPesk()) return {};
  return m_pesk.GetPeskClientHandle();
}

}  // namespace vorn::app
