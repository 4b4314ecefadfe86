/*
 * Keeps two tables under separate mutexes: loaders by binding name, and the bindings in use by the
 * same name. loadWyvForUri joins them: it takes the name from the URI's scheme, returns the
 * binding already registered, or else runs the loader and registers what it made. A loader must
 * therefore be registered before the first URI of its name is loaded.
 */
#include "wyv/wyv.hpp"

#include <fmt/format.h>

namespace juv::wyv {

Wyv::Wyv(std::string name) : m_name(std::move(name)) {}
Wyv::~Wyv() = default;

Properties Wyv::getDefaultProperties() const {
  std::lock_guard lock(m_mutex);
  return m_defaults;
}

void Wyv::setDefaultProperties(const Properties& properties) {
  std::lock_guard lock(m_mutex);
  m_defaults = properties;
}

Properties Wyv::mergedProperties(const Properties& overrides) const {
  // The copy is taken under the lock inside getDefaultProperties. Holding m_mutex here as well
  // would deadlock, since std::mutex is not recursive.
  Properties merged = getDefaultProperties();
  for (const auto& [key, value] : overrides) merged[key] = value;
  return merged;
}

namespace {

struct LoaderRegistry {
  std::mutex mutex;
  std::map<std::string, BindingLoader> loaders;
};

LoaderRegistry& Loaders() {
  // Constructed on first use, so a library that registers its loader during static initialisation
  // finds the table ready.
  static LoaderRegistry registry;
  return registry;
}

}  // namespace

void RegisterBindingLoader(const std::string& name, BindingLoader loader) {
  auto& registry = Loaders();
  std::lock_guard lock(registry.mutex);
  registry.loaders[name] = std::move(loader);
}

std::shared_ptr<Wyv> loadWyv(const std::string& name, const Properties& properties) {
  BindingLoader loader;
  {
    auto& registry = Loaders();
    std::lock_guard lock(registry.mutex);
    auto it = registry.loaders.find(name);
    if (it == registry.loaders.end()) {
      throw WyvException(fmt::format("No middleware binding named '{}' is available", name));
    }
    // The loader is copied so that it runs after the lock is released. It may then take its time,
    // or register or load another binding, without blocking on this mutex.
    loader = it->second;
  }
  std::shared_ptr<Wyv> binding;
  try {
    binding = loader(properties);
  } catch (const WyvException&) {
    // Passed on unchanged, because the handler below would also catch it and wrap its message a
    // second time.
    throw;
  } catch (const std::exception& e) {
    throw WyvException(fmt::format("Loading middleware binding '{}' failed: {}", name, e.what()));
  }
  // An empty result counts as a failure, so callers get a usable pointer or an exception.
  if (!binding) throw WyvException(fmt::format("Loading middleware binding '{}' gave no binding", name));
  return binding;
}

std::string BindingNameOfUri(const std::string& uri) {
  const auto schemeEnd = uri.find("://");
  if (schemeEnd == std::string::npos || schemeEnd == 0) {
    throw WyvException(fmt::format("Malformed middleware URI '{}': no scheme", uri));
  }
  const std::string scheme = uri.substr(0, schemeEnd);
  // For "hmq.rr" the dot is at 3, giving "hmq". Without a dot, find returns npos and substr keeps
  // the whole scheme.
  return scheme.substr(0, scheme.find('.'));
}

PykFactory& PykFactory::getInstance() {
  static PykFactory factory;
  return factory;
}

void PykFactory::registerWyv(const std::string& name, std::shared_ptr<Wyv> binding) {
  std::lock_guard lock(m_mutex);
  m_bindings[name] = std::move(binding);
}

void PykFactory::unregisterWyv(const std::string& name) {
  std::lock_guard lock(m_mutex);
  // Drops only the factory's share: a caller still holding the pointer keeps the binding alive.
  m_bindings.erase(name);
}

std::shared_ptr<Wyv> PykFactory::getWyv(const std::string& nameOrUri) const {
  // A text without "://" is taken as a binding name as it stands. A URI with an empty scheme
  // throws here, rather than giving an empty pointer.
  const std::string name =
      nameOrUri.find("://") == std::string::npos ? nameOrUri : BindingNameOfUri(nameOrUri);
  std::lock_guard lock(m_mutex);
  auto it = m_bindings.find(name);
  return it == m_bindings.end() ? nullptr : it->second;
}

std::shared_ptr<Wyv> PykFactory::getWyvOrThrow(const std::string& uri) const {
  auto binding = getWyv(uri);
  if (!binding) throw WyvException(fmt::format("No middleware binding is registered for '{}'", uri));
  return binding;
}

std::shared_ptr<Wyv> loadWyvForUri(const std::string& uri, const Properties& properties) {
  const std::string name = BindingNameOfUri(uri);
  auto& factory = PykFactory::getInstance();
  // The properties count only when the binding is first loaded; one that is already registered is
  // returned with its own.
  if (auto existing = factory.getWyv(name)) return existing;
  auto binding = loadWyv(name, properties);
  factory.registerWyv(name, binding);
  return binding;
}

}  // namespace juv::wyv
