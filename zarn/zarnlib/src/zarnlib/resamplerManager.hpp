// ResamplerManager: the process-wide registry through which a producer thread and a consumer thread,
// built independently, obtain one and the same resampler.
//
// It holds the named resampler definitions read from configuration (cfg/<key>: a sequence of maps
// {id: <name>, definition: <sequence of components>}, see docs/resampling.md) plus the built-in
// "default_resampler" (one identity component with timeout_us 0), and the resamplers built from
// them, keyed by (sample type, definition name, instance number). The first thread that asks for a
// key builds the resampler from its definition and registers it; later askers get the same object.
//
// Threads: no lock. CreateInstance, the lookups and registrations all run in the thread that sets
// the library up, before the stream threads start; afterwards threads use only the resamplers they
// hold, which guard themselves. Only the first-use creation of the registry object is thread-safe.
// Errors: logged at ERROR with their source location and thrown as std::runtime_error (texts at the
// operations below); factory and configuration errors pass through unchanged.
#pragma once

#include "configng/configNode.hpp"
#include "sek/config.hpp"
#include "vorn/signal_processing/resampler.hpp"
#include "vorn/signal_processing/resamplerFactory.hpp"

#include <cassert>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <typeindex>

namespace vorn::zarn {

using ConfigurationId = std::string;
// Sample type, definition name, instance number (camera number for centroid errors, else 0).
using ResamplerId = std::tuple<std::type_index, ConfigurationId, int>;

class ResamplerManager {
 public:
  static constexpr const char* kDefaultResamplerId = "default_resampler";

  // The registry of the process, created empty on first use.
  static ResamplerManager& GetInstance();

  // Drops every registered resampler and every definition, stores the built-in "default_resampler",
  // then the entries of cfg/<key> in order (a later id replaces an earlier one, the built-in one
  // included). Without a sequence under the key only the built-in definition is stored (DEBUG
  // "ResamplerManager: found no resampler configuration"). Entries that are not maps holding both
  // "id" and "definition" are skipped silently; an "id" that is not text fails with the
  // configuration library's error, the definitions stored before it staying.
  static void CreateInstance(const sek::Config& config, const std::string& key);

  // The resampler under the id, or empty. When it already has more than two owners, WARN
  // "ResamplerManager: resampler use count > 2 for configuration id: <id>, instance id: <n>".
  std::shared_ptr<vorn::signal_processing::ResamplerBase> GetResampler(const ResamplerId& id) const;
  // As GetResampler; none registered fails with
  // "ResamplerManager: resampler not found: configuration id: <id>, instance id: <n>".
  std::shared_ptr<vorn::signal_processing::ResamplerBase> GetResamplerOrThrow(const ResamplerId& id) const;
  // A copy of the stored definition; an unknown id fails with
  // "ResamplerManager: configuration not found: id: <id>".
  juv::configng::PykConfigInstanceNode GetConfigurationOrThrow(const ConfigurationId& id) const;
  // Stores the resampler under the id, silently replacing what was there; returns the stored pointer.
  std::shared_ptr<vorn::signal_processing::ResamplerBase> RegisterResampler(
      const ResamplerId& id, const std::shared_ptr<vorn::signal_processing::ResamplerBase>& resampler);
  // Drops every registered resampler (INFO "ResamplerManager::Reset()"); the definitions stay.
  void Reset();

  // The definition name a unit's node selects by the key: the key's text when the node is a map that
  // holds a non-empty text there, else "default_resampler".
  static ConfigurationId SelectConfigurationId(const juv::configng::PykConfigInstanceNode& node,
                                               const std::string& key);

  // The resampler of (DataType, definition named at node[key], instance): the registered one, or a
  // new one built by the factory from the stored definition, registered and returned. Nothing is
  // registered when the build fails.
  template <class DataType, class DataTypeAccessor>
  std::shared_ptr<vorn::signal_processing::Resampler<DataType>> GetOrRegisterResampler(
      const juv::configng::PykConfigInstanceNode& node, const std::string& key, const int& instance, bool waitable);

 private:
  ResamplerManager() = default;

  std::map<ConfigurationId, juv::configng::PykConfigInstanceNode> m_configurations;
  std::map<ResamplerId, std::shared_ptr<vorn::signal_processing::ResamplerBase>> m_resamplers;
};

template <class DataType, class DataTypeAccessor>
std::shared_ptr<vorn::signal_processing::Resampler<DataType>> ResamplerManager::GetOrRegisterResampler(
    const juv::configng::PykConfigInstanceNode& node, const std::string& key, const int& instance, bool waitable) {
  using Target = vorn::signal_processing::Resampler<DataType>;
  const ResamplerId id{std::type_index(typeid(DataType)), SelectConfigurationId(node, key), instance};
  std::shared_ptr<vorn::signal_processing::ResamplerBase> found = GetResampler(id);
  if (!found) {
    const juv::configng::PykConfigInstanceNode definition = GetConfigurationOrThrow(std::get<1>(id));
    std::shared_ptr<vorn::signal_processing::ResamplerBase> built =
        vorn::signal_processing::factory::CreateResampler<DataType, DataTypeAccessor>(definition, waitable);
    found = RegisterResampler(id, built);
  }
  // The key's type element guarantees the type; the check guards against a foreign registration.
  assert(dynamic_cast<Target*>(found.get()) != nullptr);
  return std::static_pointer_cast<Target>(found);
}

}  // namespace vorn::zarn
