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
// The program's keys (DeclareKeys): a program that declares its keys below "cfg" has its
// configuration checked whole before anything of it is taken, at the start (ValidateConfig, on the
// file with the command line's values over it) and at a reload (Reload). A configuration is refused,
// naming every key at fault, when it carries a key the program does not know (another program's
// file, a misspelt key), a section other than "cfg", or a value of the wrong kind, lacks a required
// key, or fails a key's own check. A reload takes the keys declared kTaken whose value changed; every
// other key keeps the value in effect, which GetConfig shows, and is listed by GetWaitingForRestart
// when the file would change it at the next start. A program that declares no keys takes any key,
// and its reload lays the file over the whole configuration.
//
// Secrets: the value of kSecretKey (the online database's address) may carry a password. Every text
// that shows a configuration value to a client or in a log line shows it masked (sek-pyk's
// sek/shownConfig.hpp); the error of a --set value that is no YAML names its key but not its value.
//
// Threads: all operations may be called from any thread. Mutations build a new document, so the
// nodes handed out by GetInstances stay valid and unchanged.
#pragma once

#include "configng/configDocument.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace sek {

// A key of a program's configuration below "cfg" (Config::DeclareKeys).
struct ConfigKey {
  // What the value must be. kFlag: a boolean or an integer, as an integer read of the key takes it.
  // kAny: anything (its reader checks it).
  enum class Kind { kText, kInt32, kUInt32, kInt64, kBool, kFlag, kMap, kSequence, kAny };
  // What a reload does with a changed value: kTaken, the program uses the new value from then on
  // (it reads the key where it uses it, or the framework applies it); kWaitsForRestart, the value
  // in effect stays until the program starts again.
  enum class OnReload { kWaitsForRestart, kTaken };

  std::string name;  // below "cfg": "pesk_uri_prefix"
  Kind kind = Kind::kText;
  bool required = false;
  OnReload onReload = OnReload::kWaitsForRestart;
  // A further check of a present value of the right kind: throws an exception whose text is the
  // whole fault, the key named ("cfg/pesk_conn_timeout: 0 is not a positive number of seconds").
  std::function<void(const juv::configng::PykConfigNode&)> check;
};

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
  // Checks the log level, then the whole configuration against the declared keys (CheckKeys);
  // std::invalid_argument naming the key and the value, or every fault joined by "; ".
  virtual void ValidateConfig();

  // Lays a document given as text over the current one (the built-in defaults of a component).
  void CreateDefaultConfig(const std::string& yamlText);

  // The program's keys below "cfg", the framework's among them (FrameworkKeys): a later entry
  // replaces an earlier one of the same name. Called by the program's constructor.
  void DeclareKeys(const std::vector<ConfigKey>& keys);
  // The keys the framework reads, as every program of it declares them (a program may replace an
  // entry with its own): log_level is taken by a reload (applied to the program's logger), the
  // others wait for a restart; pesk_conn_timeout and pesk_async_period must be positive.
  static std::vector<ConfigKey> FrameworkKeys();
  // The faults of a document against the declared keys (see above), each naming its key; none
  // when the program declared no keys.
  std::vector<std::string> CheckKeys(const juv::configng::PykConfigDocument& document) const;

  // Reads the file as the program's start would take it (the registered values, the file, then the
  // command line's -c, -l and --set values), checks it whole (CheckKeys) and takes the keys declared
  // kTaken whose value changed; GetWaitingForRestart then lists the other changes, by the path of
  // each value that differs ("cfg/m5/output/0/udp_dest"). A file that cannot be found or parsed,
  // or a fault, throws (PykConfigError, std::invalid_argument "Configuration <file> refused, nothing
  // of it taken: <faults>") and changes nothing.
  void Reload(const std::string& filename);
  // The values the last Reload left in effect although the file changes them (empty before one).
  std::vector<std::string> GetWaitingForRestart() const;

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
  // The document with the command line's values laid over it (ApplyCmdLineOptions).
  juv::configng::PykConfigDocument WithCmdLineOptions(juv::configng::PykConfigDocument document) const;
  // The values as the files and the command line gave them, before later AddParam calls; called
  // with m_mutex held.
  const juv::configng::PykConfigDocument& InEffectLocked() const { return m_fileLoaded ? m_inEffect : m_document; }

  std::string m_defaultLoggerName;
  std::string m_logLevel;
  mutable std::mutex m_mutex;  // guards the members down to m_waiting
  juv::configng::PykConfigDocument m_document;
  std::string m_loadedFile;
  bool m_fileLoaded = false;                      // LoadConfig or Reload has run
  juv::configng::PykConfigDocument m_registered;  // the document before the first file
  juv::configng::PykConfigDocument m_inEffect;    // as the files and the command line left it
  std::vector<std::string> m_waiting;             // GetWaitingForRestart
  std::vector<ConfigKey> m_keys;                  // DeclareKeys; empty: any key
  std::string m_program = "program";                           // argv[0] without its folder
  std::string m_cmdLineConfig;                                 // -c
  std::string m_cmdLineLogLevel;                               // -l
  std::vector<std::pair<std::string, std::string>> m_cmdLineSets;  // -s, in order
  bool m_publishSubscribe = false;                             // UsesPublishSubscribe was called
  std::string m_publishSubscribeNote;
};

}  // namespace sek
