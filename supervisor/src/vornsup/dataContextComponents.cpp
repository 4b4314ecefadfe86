// The components the commands address (dataContext.hpp): the switch blocks and tasks, with the
// shared-memory commands that read and set a switch block, the telescope data interfaces with their
// directions and their listing, and the points of each in the online database.
#include "vornsup/dataContext.hpp"

#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/telInterface.hpp"
#include "vornsup/vornControlComponent.hpp"
#include "vornsup/vornSelectorComponent.hpp"

#include "hirlo/hirlo.hpp"
#include "shmif/shmCmdReplyClient.hpp"

#include <algorithm>
#include <chrono>
#include <future>

namespace vorn::app {

using vorntypes::DataFlow;
using vorntypes::TelescopeSystem;

namespace {

constexpr std::uint32_t kNoDirection = TelInterface::kNoDirection;
// A system value of 0 stands for every interface in SetCommInterface and Addressed; the plain
// lookups give it no such meaning.
constexpr std::uint32_t kAllSystems = 0;
// The labels of the interface map's systems in the listing, from kFirstTelescopeSystem on.
constexpr const char* kInterfaceLabels[] = {"M4:",      "M5:",      "MS:",      "PDS_IMG:", "PDS_WFS:",
                                            "GP1_IMG:", "GP2_IMG:", "GP3_IMG:", "GP1_WFS:", "GP2_WFS:",
                                            "GP3_WFS:", "PFS:",     "INS:"};
// PrintCommInterfaces indexes the labels by a system's offset, so a system added to the names
// table without a label stops the build. Only the lengths are compared: the order has to be kept
// by hand.
static_assert(std::size(kInterfaceLabels) == names::kTelescopeInterfaces.size());

}  // namespace

// Switch blocks and tasks.

void DataContext::ConfigureSwitches() {
  VORNSUP_TRACE_ENTRY();
  // The new blocks go into a copy of the current map, which replaces the shared one in a single
  // Store, so no reader loads a half-filled map. The copy holds the same block objects, not clones
  // of them.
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
    // As with the switch blocks, the tasks added before the error are published, and the caller
    // still gets the exception.
    m_tasks.Store(std::move(tasks));
    throw;
  }
  m_tasks.Store(std::move(tasks));
}

namespace {

template <class Map>
typename Map::mapped_type Find(const Map& map, const typename Map::key_type& key) {
  // A missing key and an entry that holds null both come back as null, so callers have one case to
  // test. The result is a copy of the pointer, which keeps the component alive even if the map is
  // replaced afterwards.
  const auto it = map.find(key);
  return it != map.end() ? it->second : nullptr;
}

}  // namespace

// The name is matched against the keys of the switch block map, the same lookup as GetSwitchBlock.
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
    // Names are collected block by block without removing duplicates: a switch name present in two
    // blocks is listed twice.
    for (const auto& [switchName, entry] : block->GetSwitches()) names.push_back(switchName);
  }
  return names;
}

std::vector<std::string> DataContext::GetAllSwitchBlockNames() const {
  std::vector<std::string> names;
  // Unlike GetAllSwitchNames, this also lists a name whose block pointer is null.
  for (const auto& [name, block] : *m_switchBlocks.Load()) names.push_back(name);
  return names;
}

std::shared_ptr<SwitchShmClient> DataContext::GetShmSwitchClient(const std::string& name) const {
  return Find(*m_switchClients.Load(), name);
}

namespace {

std::shared_ptr<SwitchShmClient> RequireSwitchClient(const std::shared_ptr<SwitchShmClient>& client,
                                                     const std::string& name) {
  // Turns the null of a failed lookup into an exception that names the switch, so the callers can
  // dereference the client unchecked.
  if (!client) throw std::runtime_error("SHM switch client for '" + name + "' not found.");
  return client;
}

// Copies the reply's values, as many as it reports and at most five.
void TakeReplyValues(const common::shmif::ArrayUInt32Reply& reply, SwitchValues& values) {
  // With a reply of 2 values only the first two elements change and the rest keep what the caller
  // had there; a reply of 7 is cut to the size of the array.
  const auto n = std::min<std::size_t>(reply.num_values, values.size());
  std::copy_n(reply.values, n, values.begin());
}

std::string JoinValues(const std::uint32_t* values, std::size_t n) {
  std::string text;
  // A blank follows each value, the last one too: 1 and 2 give "1 2 ", and no values give an empty
  // string.
  for (std::size_t i = 0; i < n; ++i) text += std::to_string(values[i]) + " ";
  return text;
}

}  // namespace

common::shmif::ArrayUInt32Reply DataContext::SendSwitchCommand(SwitchShmClient& client, std::uint32_t timeoutMs) {
  // The command object belongs to the client and is reused from one call to the next. Callers fill
  // in their fields first; this step then advances the counter and the timestamp, and sends.
  auto& command = *client.GetCommand();
  ++command.counter;
  command.timestamp = hirlo::Hirlo::now().time_since_epoch().count();
  std::promise<common::shmif::ArrayUInt32Reply> promise;
  auto future = promise.get_future();
  client.SendCommand(promise, std::chrono::milliseconds(timeoutMs));
  // Blocks until the promise is fulfilled, and rethrows an exception stored in it. The time limit
  // is applied by SendCommand, not by this wait.
  return future.get();
}

void DataContext::GetShmSwitchValue(const std::string& name, std::uint32_t& count, SwitchValues& values,
                                    std::uint32_t timeoutMs) {
  const auto client = RequireSwitchClient(GetShmSwitchClient(name), name);
  // The flag has to be written on each request, because the reused command still carries the one
  // of the previous get or set.
  client->GetCommand()->read = 1;
  const auto reply = SendSwitchCommand(*client, timeoutMs);
  // This is the number as the reply reports it, not cut to the array: a reply of 7 gives a count
  // of 7 with five values filled. Index the values by the smaller of the two.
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
  // The copy is bounded by the array size. Elements from count on keep what an earlier command
  // left in them.
  std::copy_n(values.begin(), std::min<std::size_t>(count, values.size()), command.values);
  command.read = 0;
  const auto reply = SendSwitchCommand(*client, timeoutMs);
  // The caller's values are overwritten with those of the reply, so after the call they show what
  // the server answered and not necessarily what was requested.
  TakeReplyValues(reply, values);
  VORNSUP_LOG_BOUNDED_DEBUG("Reply from {} ({}) server: {} values: {}", name, client->GetCommandTopic(), reply.num_values,
                    JoinValues(reply.values, std::min<std::size_t>(reply.num_values, values.size())));
}

void DataContext::SetSwitchBlockToPesk(const std::string& name) {
  // An unknown name is silently ignored.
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
    // Only sets the direction of interfaces already in the map; a system without an interface is
    // skipped, and none is created here.
    SetCommInterface(static_cast<TelescopeSystem>(kFirstTelescopeSystem + i), DataFlow::BIDIRECTIONAL);
  }
}

void DataContext::SetCommInterface(TelescopeSystem system, DataFlow flow) {
  const auto interfaces = m_telInterfaces.Load();
  const auto value = static_cast<std::uint32_t>(flow);
  if (static_cast<std::uint32_t>(system) == kAllSystems) {
    // The entries of this map must not be null: the loops over it dereference them unchecked. The
    // flow is changed on the shared interface object, so no new map has to be stored.
    for (const auto& [key, telIf] : *interfaces) telIf->SetDataFlow(value);
    return;
  }
  if (auto telIf = Find(*interfaces, system)) telIf->SetDataFlow(value);
}

DataFlow DataContext::GetCommInterfaceEnabledDataFlow(TelescopeSystem system) {
  const auto telIf = Find(*m_telInterfaces.Load(), system);
  // An unknown system reads the same as an interface with no direction enabled.
  return static_cast<DataFlow>(telIf ? telIf->GetDataFlow() : kNoDirection);
}

std::shared_ptr<TelInterface> DataContext::GetCommInterface(TelescopeSystem system) {
  return Find(*m_telInterfaces.Load(), system);
}

namespace {

// The interfaces that an enable or disable of `system` addresses, in system order.
std::vector<std::pair<TelescopeSystem, std::uint32_t>> Addressed(const TelInterfaceMap& interfaces,
                                                                  TelescopeSystem system) {
  // The flows are read before any is changed, and each interface keeps its own, so enabling a
  // direction for all systems still preserves what each had. An unknown system gives an empty
  // list, and the caller's loop does nothing.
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
    // Values from kNoDirection up count as the empty set, for which the + 1 encoding does not
    // hold, so the requested direction becomes the whole result.
    if (f >= kNoDirection) {
      value = d <= 2 ? d : kNoDirection;
    } else {
      // Inbound (0) plus outbound (1) gives (1 | 2) - 1 = 2, both; enabling a direction already
      // set changes nothing. A request above 2 leaves the flow as it is.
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
      // Taking inbound (0) from both (2) leaves 3 & ~1 = 2, stored as 1, outbound. Disabling 2
      // clears both bits.
      if (d <= 2) set &= ~(d + 1);
      // An empty set needs its own case: 0 - 1 would wrap round to the largest unsigned value.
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

// Only fills the client's command with the current directions; it does not send it. In local
// simulation, or without a client, nothing is written.
void DataContext::UpdateTelInterfaceShmCommand() {
  if (IsLocalSim()) return;
  const auto client = GetTelInterfaceShmClient();
  if (!client) return;
  auto& command = *client->GetCommand();
  for (std::uint32_t i = 0; i < names::kTelescopeInterfaces.size(); ++i) {
    const auto telIf = GetCommInterface(static_cast<TelescopeSystem>(kFirstTelescopeSystem + i));
    // Slot i belongs to system kFirstTelescopeSystem + i. A system without an interface is written
    // as kNoDirection, and larger flow values are lowered to it, so the slots stay within 0 to 3.
    command.data_flow[i] = std::min(telIf ? telIf->GetDataFlow() : kNoDirection, kNoDirection);
  }
}

std::string DataContext::PrintCommInterfaces() {
  std::string text;
  for (const auto& [key, telIf] : *m_telInterfaces.Load()) {
    // The subtraction is unsigned: a key below kFirstTelescopeSystem wraps to a huge index and is
    // labelled "Unknown:", like one past the end.
    const auto index = static_cast<std::uint32_t>(key) - kFirstTelescopeSystem;
    text += index < std::size(kInterfaceLabels) ? kInterfaceLabels[index] : "Unknown:";
    switch (telIf->GetDataFlow()) {
      case 0: text += "IN; "; break;
      case 1: text += "OUT; "; break;
      case 2: text += "IN/OUT; "; break;
      // No blank follows this entry, unlike the others: M4 inbound, M5 with none and MS with both
      // give "M4:IN; M5:-;MS:IN/OUT; ".
      default: text += "-;"; break;
    }
  }
  return text;
}

}  // namespace vorn::app
