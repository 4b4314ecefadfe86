/*
 * Sets up the supervisor's configuration and builds control objects from it. The constructor
 * registers the default values and then declares the accepted keys with their kinds, checks and
 * reload behaviour. ConfigureSwitches and ConfigureTasks read the tree as it stands when they are
 * called, so the configuration holding the lists must be loaded before them. Both only add to the
 * caller's map and never clear it.
 */
#include "vornsup/config.hpp"

#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"
#include "vornsup/vornControlComponent.hpp"
#include "vornsup/vornSelectorComponent.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vorn::app {

namespace {

// The supervisor's keys below the framework's; see config.hpp.
std::vector<sek::ConfigKey> ProgramKeys() {
  using Kind = sek::ConfigKey::Kind;
  using OnReload = sek::ConfigKey::OnReload;
  constexpr auto kRestart = OnReload::kWaitsForRestart;
  // Keys are declared relative to the "cfg" node, so its length is cut from the front. The text
  // cut off is not compared: pass only names that begin with that node.
  const auto leaf = [](const char* key) { return std::string(key).substr(std::string(names::kCfgNode).size()); };
  std::vector<sek::ConfigKey> keys = sek::Config::FrameworkKeys();
  // Each entry gives the key, the kind of its value, whether it must be present, what a reload
  // does with it and an optional check, which refuses a value by throwing. Of these keys only the
  // local simulation flag must be present.
  const std::vector<sek::ConfigKey> own = {
      {leaf(names::kKeyPeskUriPrefix), Kind::kText, false, kRestart,
       [](const juv::configng::PykConfigNode& node) { Config::CheckPointPrefix(node.As<std::string>()); }},
      {leaf(names::kKeyPsEndpoint), Kind::kText, false, kRestart, {}},
      {leaf(names::kKeyLocalSim), Kind::kFlag, true, kRestart, {}},
      {leaf(names::kKeyReqEndpointZarn), Kind::kText, false, kRestart, {}},
      {leaf(names::kKeyVornStartCommand), Kind::kText, false, kRestart, {}},
      {leaf(names::kKeyVornStartParams), Kind::kText, false, kRestart, {}},
      {leaf(names::kKeyVornStartScript), Kind::kText, false, kRestart, {}},
      {leaf(names::kKeyVornStartNwcfg), Kind::kText, false, kRestart, {}},
      {leaf(names::kKeyStopTimeout), Kind::kInt32, false, kRestart,
       [](const juv::configng::PykConfigNode& node) {
         // The smallest value accepted is 1; 0 and negative numbers throw.
         if (const int value = node.As<int>(); value <= 0) {
           throw std::invalid_argument(
               fmt::format("{}: {} is not a positive number of milliseconds", names::kKeyStopTimeout, value));
         }
       }},
      // Checked by ConfigureSwitches and ConfigureTasks, which warn about a list that is not one.
      {leaf(names::kKeySwitchBlocks), Kind::kAny, false, kRestart, {}},
      {leaf(names::kKeyTasks), Kind::kAny, false, kRestart, {}},
  };
  keys.insert(keys.end(), own.begin(), own.end());
  // Read at each Enable (ConnectToVorn): a reload takes them for the next one.
  for (const char* name : names::kSharedMemoryFunctions) {
    // One flag per shared-memory function, its key being the common prefix followed by the
    // function's name. A name added to that list is therefore accepted here without another edit.
    keys.push_back({leaf(names::kShmEnabledPrefix) + name, Kind::kFlag, false, OnReload::kTaken, {}});
  }
  return keys;
}

}  // namespace

Config::Config() : sek::Config(names::kAppName, "ERROR") {
  VORNSUP_TRACE_ENTRY();
  AddParam(names::kKeyVersion, VORNSUP_VERSION);
  AddParam(names::kKeyModname, names::kDefaultModname);
  AddParam(names::kKeyProcname, names::kDefaultProcname);
  AddParam(names::kKeyFilename, names::kDefaultFilename);
  AddParam(names::kKeyLogLevel, names::kDefaultLogLevel);
  AddParam(names::kKeyLogProperties, names::kDefaultLogProperties);
  AddParam(names::kKeySmScxml, names::kDefaultSmScxml);
  AddParam(names::kKeySmScxmlAppend, names::kDefaultSmScxmlAppend);
  AddParam(names::kKeyReqEndpoint, names::kDefaultReqEndpoint);
  AddParam(names::kKeyPeskUriPrefix, names::kDefaultPeskUriPrefix);
  AddParam(names::kKeyPeskConnTimeout, names::kDefaultPeskConnTimeout);
  AddParam(names::kKeyPeskAsyncPeriod, names::kDefaultPeskAsyncPeriod);
  AddParam(names::kKeyTrsHealthEnabled, names::kDefaultTrsHealthEnabled);
  AddParam(names::kKeyPsEndpoint, names::kDefaultPsEndpoint);
  UsesPublishSubscribe("Read unless cfg/ps_endpoint is empty; the zarn that vornsup launches inherits it.");
  DeclareKeys(ProgramKeys());
}

void Config::CheckPointPrefix(const std::string& prefix) {
  std::string path = prefix;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && path.substr(slash + 1) == names::kServicePointFolder) {
    throw std::invalid_argument(fmt::format(
        "{}: '{}' ends in the folder '{}', the service's: the supervisor's points never lie among the service's",
        names::kKeyPeskUriPrefix, prefix, names::kServicePointFolder));
  }
}

Config::~Config() { VORNSUP_TRACE_ENTRY(); }

namespace {

// The list keys have no "cfg/" in front because they are looked up in the "cfg" node itself; the
// two prefixes serve for the names of the created objects.
constexpr const char* kSwitchBlocks = "switch_blocks";
constexpr const char* kTasks = "tasks";
constexpr const char* kSwitchBlockPrefix = "switch_blocks/";
constexpr const char* kTaskPrefix = "tasks/";
constexpr const char* kSwitchesKey = "switches";

// The size counts bytes, so a character encoded in several bytes uses up more than one of the
// limit.
bool NameAccepted(const std::string& name, std::size_t limit) { return !name.empty() && name.size() <= limit; }

// The sequence below "cfg" under the key; none (with the warning) when it is missing or no sequence.
std::optional<juv::configng::PykConfigNode> ConfiguredList(const juv::configng::PykConfigNode& cfg, const char* key,
                                                           const char* missing, const char* notSequence) {
  // Both failures give the caller the same empty result and differ only in the warning. An empty
  // sequence is no failure: it is returned and yields no objects.
  if (!cfg.Has(key)) {
    VORNSUP_LOG_WARN("{}", missing);
    return std::nullopt;
  }
  auto list = cfg[key];
  if (!list.IsSequence()) {
    VORNSUP_LOG_WARN("{}", notSequence);
    return std::nullopt;
  }
  return list;
}

}  // namespace

void Config::ConfigureSwitches(SwitchBlockMap& blocks, std::size_t nameLimit) {
  const auto list = ConfiguredList(GetInstances()["cfg"], kSwitchBlocks, "switch_blocks node is missing/not found",
                                   "switch_blocks node is not a sequence: config invalid or missing");
  if (!list) return;
  for (const auto& entry : *list) {
    // These two are read before the skip is decided, so even an ignored entry must have them. The
    // keys further down are read only for entries that are kept. A name that is empty or too long
    // is skipped without a log line.
    const bool ignore = entry["ignore"].As<bool>();
    const auto block = entry["block"].As<std::string>();
    if (ignore || !NameAccepted(block, nameLimit)) continue;
    const auto topic = entry["shm_topic"].As<std::string>();
    const bool sim = entry["sim"].As<bool>();
    VORNSUP_LOG_DEBUG("Block: {},\t{},\t{}", block, topic, sim);
    const std::uint32_t defaultValue = entry.Has(names::kLeafDefaultValue) ? entry[names::kLeafDefaultValue].As<unsigned int>() : 0;

    auto object = std::make_shared<VornSelectorComponent>(kSwitchBlockPrefix + block, defaultValue);
    object->SetShmTopicName(topic);
    object->SetSimulated(sim);
    object->SetEnabled(true);
    // The map shares the object from here on, so the switches set below reach it there. For a
    // repeated block name the map stays unchanged, and the new object is still filled but dropped
    // at the end of this pass.
    blocks.emplace(block, object);  // a name already there keeps its first object

    // The block is already in the map at this point, so one without a switch list remains there
    // with its default value.
    if (!entry.Has(kSwitchesKey) || !entry[kSwitchesKey].IsSequence()) {
      VORNSUP_LOG_WARN("No switches found for block '{}'", block);
      continue;
    }
    for (const auto& item : entry[kSwitchesKey]) {
      // Read outside the try: a switch without a readable name ends the whole call with an
      // exception, while a bad index or default value costs only that switch.
      const auto name = item["switch"].As<std::string>();
      std::uint32_t index = 0;
      std::uint32_t value = 0;
      try {
        index = item["index"].As<unsigned int>();
        value = item[names::kLeafDefaultValue].As<unsigned int>();
        // Inside the try because an index above 4 is refused here by an exception, which must not
        // stop the remaining switches.
        object->SetSwitch(name, index, value);
      } catch (const std::exception& e) {
        VORNSUP_LOG_ERROR("Error parsing index for switch '{}' in block '{}': {}", name, block, e.what());
        continue;
      }
      // Done after each accepted switch, so an exception from a later entry does not leave the
      // earlier ones without it.
      object->UpdateSwitchesDescription();
      VORNSUP_LOG_DEBUG("  Switch: {} -> {}({})", name, index, value);
    }
  }
}

// Follows the same skip rules as ConfigureSwitches, but has no inner try: an unreadable value in a
// kept entry ends the call, and tasks added before it stay in the map.
void Config::ConfigureTasks(TaskMap& tasks, std::size_t nameLimit) {
  const auto list = ConfiguredList(GetInstances()["cfg"], kTasks, "tasks node is missing: config invalid",
                                   "tasks node is not a sequence: config invalid or missing");
  if (!list) return;
  for (const auto& entry : *list) {
    const bool ignore = entry["ignore"].As<bool>();
    const auto task = entry["task"].As<std::string>();
    if (ignore || !NameAccepted(task, nameLimit)) continue;
    const auto params = entry[names::kLeafParams].As<std::string>();
    VORNSUP_LOG_DEBUG("Task: {},\t{},\t{}", task, task, params);
    // The map key is the bare task name and only the object's own name has the prefix: task "a" is
    // found under "a" and is named "tasks/a". For a repeated name the new object is discarded.
    tasks.emplace(task, std::make_shared<VornControlComponent>(kTaskPrefix + task, params));
  }
}

}  // namespace vorn::app
