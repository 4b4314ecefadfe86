// The application framework's configuration: typed parameters addressed by slash-separated keys
// ("cfg/filename") over one configuration document.
//
// A program registers its parameters with defaults (AddParam creates or replaces), then LoadConfig
// lays a file over them: every key present in the file replaces its value, registered keys absent
// from the file keep their defaults, and keys only in the file are added. GetParam raises the
// configuration library's errors for a missing key or a value that does not convert.
//
// Threads: all operations may be called from any thread. Mutations build a new document, so the
// nodes handed out by GetInstances stay valid and unchanged.
#pragma once

#include "configng/configDocument.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace sek {

class Config {
 public:
  // defaultLoggerName: the logger the program logs through; logLevel: its initial level text.
  Config(std::string defaultLoggerName, std::string logLevel);
  virtual ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  template <class T>
  void AddParam(const std::string& key, const T& value) {
    SetValue(key, YAML::Node(value));
  }
  void AddParam(const std::string& key, const char* value) { SetValue(key, YAML::Node(std::string(value))); }

  template <class T>
  T GetParam(const std::string& key) const {
    return Lookup(key).As<T>();
  }
  bool HasParam(const std::string& key) const;

  // Lays the file over the registered values; PykConfigError when it cannot be read or parsed.
  virtual void LoadConfig(const std::string& filename);
  // Lays a document given as text over the current one (the built-in defaults of a component).
  void CreateDefaultConfig(const std::string& yamlText);

  // The whole document, or one instance namespace, as YAML text.
  std::string Print() const;
  std::string Print(const juv::configng::PykConfigInstanceNamespace& ns) const;

  // The root of the current document; its members are the instance namespaces ("cfg").
  juv::configng::PykConfigInstanceNode GetInstances() const;
  juv::configng::PykConfigDocument GetDocument() const;

  // The prefix of the program's online-database points: "cfg/pesk_uri_prefix", ending in "/" (one is
  // added when missing). Raises like GetParam when the key is missing.
  std::string BuildPeskPrefix() const;

  const std::string& GetDefaultLoggerName() const noexcept { return m_defaultLoggerName; }
  const std::string& GetLogLevel() const noexcept { return m_logLevel; }
  // The file last loaded, empty before LoadConfig.
  std::string GetLoadedFile() const;

 private:
  void SetValue(const std::string& key, const YAML::Node& value);
  juv::configng::PykConfigNode Lookup(const std::string& key) const;

  std::string m_defaultLoggerName;
  std::string m_logLevel;
  mutable std::mutex m_mutex;  // guards the two members below
  juv::configng::PykConfigDocument m_document;
  std::string m_loadedFile;
};

}  // namespace sek
