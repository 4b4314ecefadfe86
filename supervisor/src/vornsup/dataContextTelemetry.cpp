// The data context's shared memory of an Enable (dataContext.hpp): ConnectToVorn attaches the command
// clients, a reader and a telemetry object for every telemetry topic the configuration enables, the
// stream statistics of "zarn_telem" and the switch clients; DisconnectFromVorn lets them go again,
// after the service it told to exit has had kServiceEndTime to end. The activities reach the readers
// and objects through the getters here.
#include "vornsup/dataContext.hpp"

#include "vornsup/commsInterfaceTelem.hpp"
#include "vornsup/controlTelem.hpp"
#include "vornsup/fieldStabilizationTelem.hpp"
#include "vornsup/hespTelem.hpp"
#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/pubSubInterface.hpp"
#include "vornsup/toolTelem.hpp"
#include "vornsup/vornSelectorComponent.hpp"
#include "vornsup/wavefrontTelem.hpp"
#include "vornsup/zarnClient.hpp"

#include "hirlo/hirlo.hpp"
#include "shmif/shmCmdReplyClient.hpp"

#include <chrono>
#include <thread>

namespace vorn::app {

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
constexpr const char* kLoopTopic = "zarn_loop";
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
    // The service's loop: the evidence that it runs (serviceLoop.hpp), read with its streams and
    // judged afresh from now on (nothing of an earlier Enable's service counts).
    m_serviceLoop.Start(ServiceLoop::Clock::now());
    m_loopReader.Store(std::make_shared<LoopSubscriber>(kLoopTopic));
  } catch (const std::exception& e) {
    VORNSUP_LOG_BOUNDED_ERROR("Error connecting to topic: {}: {}", kLoopTopic, e.what());
  }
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
  m_loopReader.Reset();
  m_serviceLoop.Stop();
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

std::shared_ptr<LoopSubscriber> DataContext::GetLoopSubscriber() { return m_loopReader.Load(); }

}  // namespace vorn::app
