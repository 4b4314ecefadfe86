/*
 * Keeps one registry per process of resamplers and of the definitions they are configured from.
 * CreateInstance loads the built-in definition and then those of the configuration;
 * SelectConfigurationId picks an id for a node, GetConfigurationOrThrow yields its definition, and
 * RegisterResampler stores a resampler for GetResampler to find. CreateInstance empties both maps,
 * so it belongs before the units that look up their resamplers.
 */
#include "zarnlib/resamplerManager.hpp"

#include "skolt/logger.hpp"

#include <fmt/format.h>

namespace vorn::zarn {
namespace {

// The built-in definition as a configuration document: one identity component without a stop
// interval. Built once per process.
const std::string& DefaultDefinitionText() {
  static const std::string text =
      "\ncfg:\n  resampler:\n    - type: identity\n      name: identity\n      timeout_us: 0\n";
  return text;
}

juv::configng::PykConfigInstanceNode LoadDefaultDefinition() {
  sek::Config defaults("sek", "ERROR");
  defaults.CreateDefaultConfig(DefaultDefinitionText());
  return defaults.GetInstances()["cfg"]["resampler"];
}

}  // namespace

ResamplerManager& ResamplerManager::GetInstance() {
  static ResamplerManager instance;
  return instance;
}

void ResamplerManager::CreateInstance(const sek::Config& config, const std::string& key) {
  ResamplerManager& registry = GetInstance();
  // Drops only the resamplers; the definitions are cleared on their own below. Whoever still holds
  // an old resampler keeps it alive, but the registry no longer finds it.
  registry.Reset();
  registry.m_configurations.clear();
  // Goes in first, so that the default id is defined even when the function returns early; a
  // configured entry with the same id replaces it.
  registry.m_configurations[kDefaultResamplerId] = LoadDefaultDefinition();

  const juv::configng::PykConfigInstanceNode root = config.GetInstances();
  // Each level is known to be a map before it is indexed, which the short-circuit order here and
  // in the next condition ensures.
  const bool haveCfg = root.IsMap() && root.Has("cfg") && root["cfg"].IsMap();
  if (!haveCfg || !root["cfg"].Has(key) || !root["cfg"][key].IsSequence()) {
    VORN_LOG_DEBUG("ResamplerManager: found no resampler configuration");
    return;
  }
  for (const juv::configng::PykConfigInstanceNode& entry : root["cfg"][key]) {
    // An incomplete entry is passed over without a message. Of two entries with the same id the
    // later one holds.
    if (!entry.IsMap() || !entry.Has("id") || !entry.Has("definition")) continue;
    const ConfigurationId id = entry["id"].As<std::string>();
    VORN_LOG_DEBUG("ResamplerManager: found resampler configuration: {}", id);
    registry.m_configurations.insert_or_assign(id, entry["definition"]);
  }
}

std::shared_ptr<vorn::signal_processing::ResamplerBase> ResamplerManager::GetResampler(const ResamplerId& id) const {
  const auto it = m_resamplers.find(id);
  if (it == m_resamplers.end()) return {};
  // The count is read before the returned copy is made. The map and one user make 2; at 3, two
  // users share the resampler, which is reported but not refused.
  if (it->second.use_count() > 2) {
    VORN_LOG_WARN("ResamplerManager: resampler use count > 2 for configuration id: {}, instance id: {}",
                  std::get<1>(id), std::get<2>(id));
  }
  return it->second;
}

std::shared_ptr<vorn::signal_processing::ResamplerBase> ResamplerManager::GetResamplerOrThrow(
    const ResamplerId& id) const {
  auto found = GetResampler(id);
  if (!found) {
    vorn::signal_processing::detail::LogAndThrow(
        fmt::format("ResamplerManager: resampler not found: configuration id: {}, instance id: {}", std::get<1>(id),
                    std::get<2>(id)));
  }
  return found;
}

juv::configng::PykConfigInstanceNode ResamplerManager::GetConfigurationOrThrow(const ConfigurationId& id) const {
  const auto it = m_configurations.find(id);
  if (it == m_configurations.end()) {
    vorn::signal_processing::detail::LogAndThrow("ResamplerManager: configuration not found: id: " + id);
  }
  return it->second;
}

std::shared_ptr<vorn::signal_processing::ResamplerBase> ResamplerManager::RegisterResampler(
    const ResamplerId& id, const std::shared_ptr<vorn::signal_processing::ResamplerBase>& resampler) {
  // Registering an id again replaces the stored resampler.
  auto& slot = m_resamplers[id];
  slot = resampler;
  return slot;
}

void ResamplerManager::Reset() {
  VORN_LOG_INFO("ResamplerManager::Reset()");
  m_resamplers.clear();
}

ConfigurationId ResamplerManager::SelectConfigurationId(const juv::configng::PykConfigInstanceNode& node,
                                                        const std::string& key) {
  if (node.IsMap() && node.Has(key)) {
    std::string text = node[key].As<std::string>();
    // An empty id counts as no choice, just like a missing key.
    if (!text.empty()) return text;
  }
  return kDefaultResamplerId;
}

}  // namespace vorn::zarn
