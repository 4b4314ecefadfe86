// The application framework's configuration: typed parameters addressed by slash-separated keys
// ("cfg/filename") over one configuration document.
//
// A program registers its parameters with defaults (AddParam creates or replaces), then LoadConfig
// lays a file over them: every key present in the file replaces its value, registered keys absent
// from the file keep their defaults, and keys only in the file are added. GetParam raises the
// configuration library's errors for a missing key or a value that does not convert; an integer
// read of a boolean gives 0 or 1.
//
// The application's start (sek::Application::Init) calls, in this order: ParseOptions (the
// command line), LoadConfig with "cfg/filename", ApplyCmdLineOptions, ConfigureLogging and
// ValidateConfig. Files named by the configuration are found as given or under CFGPATH
// (Helper::ResolveFile).
//
// Command-line options (ParseOptions):
//   -h, --help               print the options and exit
//   -v, --version            print "cfg/procname" and "cfg/version" and exit
//   -c, --config FILE        the configuration file ("cfg/filename")
//   -l, --log-level LEVEL    the program logger's level ("cfg/log_level")
//   -s, --set KEY=VALUE      a configuration value laid over the file (repeatable)
// --help (Usage) also names the program's registered defaults of "cfg/filename" and
// "cfg/req_endpoint" and the environment it reads: CFGPATH, VORN_LOG_LEVEL, PESK_DB for a
// program with online-database points ("cfg/pesk_uri_prefix" registered), and CYCLONEDDS_URI for a
// program that said it uses publish/subscribe (UsesPublishSubscribe), with the loopback
// configuration installed with the programs.
//
// Secrets: the value of kSecretKey (the online database's address) may carry a password. Every text
// that shows a configuration value to a client or in a log line shows it masked (sek-pyk's
// sek/shownConfig.hpp); the error of a --set value that is no YAML names its key but not its value.
//
// Threads: all operations may be called from any thread. Mutations build a new document, so the
// nodes handed out by GetInstances stay valid and unchanged.
#pragma once

#include "configng/configDocument.hpp"

#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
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
    auto node = Lookup(key);
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      if (IsBoolean(node)) return node.As<bool>() ? T{1} : T{0};
    }
    return node.As<T>();
  }
  bool HasParam(const std::string& key) const;

  // The key whose value may carry a secret: the online database's address, which may hold a password.
  static constexpr const char* kSecretKey = "cfg/pesk_db";
  // Whether the key names kSecretKey, compared as GetParam looks keys up ("/cfg//pesk_db" does).
  static bool HoldsSecret(const std::string& key);

  // Reads the command line. Returns false when the program is not to run: --help and --version
  // print their text to standard output. An unknown option or a missing value throws
  // std::invalid_argument naming it.
  virtual bool ParseOptions(int argc, char* argv[]);
  // Lays the file over the registered values; PykConfigError when it cannot be found (as given or
  // under CFGPATH), read or parsed.
  virtual void LoadConfig(const std::string& filename);
  // Applies "cfg/log_properties" (a log4cplus properties file; a missing file is logged as a
  // warning and the console stays) and "cfg/log_level" (the level of the program's logger).
  virtual void ConfigureLogging();
  // Lays the options of the command line over the loaded configuration.
  virtual void ApplyCmdLineOptions();
  // Checks the framework's keys; std::invalid_argument naming the key and the value.
  virtual void ValidateConfig();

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
  // The text that --help prints (see above).
  std::string Usage() const;
  // Has --help name CYCLONEDDS_URI, which decides on which interfaces publish/subscribe listens,
  // followed by `note` (one line: when the program reads it). Called before ParseOptions.
  void UsesPublishSubscribe(std::string note);

 private:
  static bool IsBoolean(const juv::configng::PykConfigNode& node);
  void SetValue(const std::string& key, const YAML::Node& value);
  juv::configng::PykConfigNode Lookup(const std::string& key) const;

  std::string m_defaultLoggerName;
  std::string m_logLevel;
  mutable std::mutex m_mutex;  // guards the two members below
  juv::configng::PykConfigDocument m_document;
  std::string m_loadedFile;
  std::string m_program = "program";                           // argv[0] without its folder
  std::string m_cmdLineConfig;                                 // -c
  std::string m_cmdLineLogLevel;                               // -l
  std::vector<std::pair<std::string, std::string>> m_cmdLineSets;  // -s, in order
  bool m_publishSubscribe = false;                             // UsesPublishSubscribe was called
  std::string m_publishSubscribeNote;
};

}  // namespace sek
