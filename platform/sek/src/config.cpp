#include "sek/config.hpp"

#include "skolt/logger.hpp"

#include <sstream>

namespace sek {

Config::Config(std::string defaultLoggerName, std::string logLevel)
    : m_defaultLoggerName(std::move(defaultLoggerName)), m_logLevel(std::move(logLevel)) {}

Config::~Config() = default;

void Config::SetValue(const std::string& key, const YAML::Node& value) {
  std::lock_guard lock(m_mutex);
  m_document = m_document.WithValue(key, value);
}

juv::configng::PykConfigNode Config::Lookup(const std::string& key) const {
  juv::configng::PykConfigNode node = GetInstances();
  std::istringstream in(key);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    node = node[part];
  }
  return node;
}

bool Config::HasParam(const std::string& key) const {
  juv::configng::PykConfigNode node = GetInstances();
  std::istringstream in(key);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    if (!node.IsMap() || !node.Has(part)) return false;
    node = node[part];
  }
  return true;
}

void Config::LoadConfig(const std::string& filename) {
  auto file = juv::configng::PykConfigDocument::FromFile(filename);
  std::lock_guard lock(m_mutex);
  m_document = m_document.MergedWith(file);
  m_loadedFile = filename;
  VORN_LOG_DEBUG("Loaded configuration file {}", filename);
}

void Config::CreateDefaultConfig(const std::string& yamlText) {
  auto defaults = juv::configng::PykConfigDocument::FromText(yamlText, "<default configuration>");
  std::lock_guard lock(m_mutex);
  m_document = m_document.MergedWith(defaults);
}

std::string Config::BuildPeskPrefix() const {
  std::string prefix = GetParam<std::string>("cfg/pesk_uri_prefix");
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

std::string Config::Print() const { return GetDocument().ToYaml(); }

std::string Config::Print(const juv::configng::PykConfigInstanceNamespace& ns) const { return ns.ToYaml(); }

juv::configng::PykConfigInstanceNode Config::GetInstances() const {
  std::lock_guard lock(m_mutex);
  return m_document.Instances();
}

juv::configng::PykConfigDocument Config::GetDocument() const {
  std::lock_guard lock(m_mutex);
  return m_document;
}

std::string Config::GetLoadedFile() const {
  std::lock_guard lock(m_mutex);
  return m_loadedFile;
}

}  // namespace sek
