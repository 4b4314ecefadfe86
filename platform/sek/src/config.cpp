#include "sek/config.hpp"

#include "sek/helper.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logText.hpp"
#include "skolt/logger.hpp"

#include <fmt/format.h>
#include <log4cplus/logger.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace sek {

namespace {

// The loopback configuration of publish/subscribe that the package installs beside the programs
// (<prefix>/share/vorn/config/dds/loopback.xml, the program being <prefix>/bin/<name>); its place
// with "<prefix>" for a program that does not run from an installed tree.
std::string InstalledLoopbackConfig() {
  const std::filesystem::path installed = "share/vorn/config/dds/loopback.xml";
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const auto file = program.parent_path().parent_path() / installed;
    if (std::filesystem::is_regular_file(file, error)) {
      const auto canonical = std::filesystem::weakly_canonical(file, error);
      if (!error) return canonical.string();
    }
  }
  return "<prefix>/" + installed.string();
}

constexpr const char* kNamespace = "cfg";
// The most keys, faults or values waiting for a restart that a text names; the rest are counted.
constexpr std::size_t kNamedAtMost = 20;
// The longest key a text shows (a file may hold any key); the texts are raw, as the configuration
// library's errors are: whoever logs or shows them escapes them.
constexpr std::size_t kShownKeyBytes = 200;

using juv::configng::PykConfigDocument;
using juv::configng::PykConfigNode;

// "a, b, c" (or with another separator) of the first kNamedAtMost texts, then "and N more".
std::string NamedList(const std::vector<std::string>& texts, const char* separator = ", ") {
  std::string out;
  for (std::size_t i = 0; i < texts.size() && i < kNamedAtMost; ++i) out += (i == 0 ? "" : separator) + texts[i];
  if (texts.size() > kNamedAtMost) out += fmt::format("{}and {} more", separator, texts.size() - kNamedAtMost);
  return out;
}

// A key of the file as a text names it: cut past kShownKeyBytes (a file may hold any key).
std::string ShownKey(const std::string& path) {
  return path.size() <= kShownKeyBytes ? path : path.substr(0, kShownKeyBytes) + "...";
}

// The paths below `path` where the values a and b differ, in document order; a value present in
// one only, or of another kind, or a sequence of another length, is one difference at its path.
void Differences(const YAML::Node& a, const YAML::Node& b, const std::string& path, std::vector<std::string>& out) {
  const bool hasA = a.IsDefined();
  const bool hasB = b.IsDefined();
  if (!hasA && !hasB) return;
  if (hasA != hasB || a.Type() != b.Type()) {
    out.push_back(path);
    return;
  }
  switch (a.Type()) {
    case YAML::NodeType::Scalar:
      if (a.Scalar() != b.Scalar()) out.push_back(path);
      return;
    case YAML::NodeType::Sequence:
      if (a.size() != b.size()) {
        out.push_back(path);
        return;
      }
      for (std::size_t i = 0; i < a.size(); ++i) Differences(a[i], b[i], path + "/" + std::to_string(i), out);
      return;
    case YAML::NodeType::Map: {
      std::vector<std::string> keys;
      for (const auto& kv : a) keys.push_back(kv.first.Scalar());
      for (const auto& kv : b) {
        const std::string key = kv.first.Scalar();
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
      }
      for (const auto& key : keys) Differences(a[key], b[key], path + "/" + key, out);
      return;
    }
    default:
      return;  // two nulls
  }
}

// The kind check of a present value: throws the configuration library's error naming the node.
void CheckKind(const ConfigKey& key, const PykConfigNode& node) {
  using Kind = ConfigKey::Kind;
  switch (key.kind) {
    case Kind::kText:
      node.As<std::string>();
      return;
    case Kind::kInt32:
      node.As<int>();
      return;
    case Kind::kUInt32:
      node.As<unsigned int>();
      return;
    case Kind::kInt64:
      node.As<long long>();
      return;
    case Kind::kBool:
      node.As<bool>();
      return;
    case Kind::kFlag:
      try {
        node.As<bool>();
      } catch (const std::exception&) {
        node.As<int>();
      }
      return;
    case Kind::kMap:
      if (!node.IsMap()) throw std::invalid_argument(node.GetPath() + " is not a map");
      return;
    case Kind::kSequence:
      if (!node.IsSequence()) throw std::invalid_argument(node.GetPath() + " is not a sequence");
      return;
    case Kind::kAny:
      return;
  }
}

void CheckPositive(const PykConfigNode& node, const char* unit) {
  const int value = node.As<int>();
  if (value <= 0) {
    throw std::invalid_argument(fmt::format("{}: {} is not a positive number of {}", node.GetPath(), value, unit));
  }
}

void CheckLogLevel(const PykConfigNode& node) {
  const auto level = node.As<std::string>();
  try {
    vorn::common::ParseLogLevel(level);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(fmt::format("{}: '{}' is not a log level (TRACE, DEBUG, INFO, WARN, ERROR, OFF)",
                                            node.GetPath(), level));
  }
}

}  // namespace

Config::Config(std::string defaultLoggerName, std::string logLevel)
    : m_defaultLoggerName(std::move(defaultLoggerName)), m_logLevel(std::move(logLevel)) {}

Config::~Config() = default;

void Config::SetValue(const std::string& key, const YAML::Node& value) {
  std::lock_guard lock(m_mutex);
  m_document = m_document.WithValue(key, value);
}

void Config::DeclareKeys(const std::vector<ConfigKey>& keys) {
  for (const auto& key : keys) {
    auto same = std::find_if(m_keys.begin(), m_keys.end(), [&](const ConfigKey& k) { return k.name == key.name; });
    if (same != m_keys.end()) {
      *same = key;
    } else {
      m_keys.push_back(key);
    }
  }
}

std::vector<ConfigKey> Config::FrameworkKeys() {
  using Kind = ConfigKey::Kind;
  using OnReload = ConfigKey::OnReload;
  const auto positive = [](const char* unit) {
    return [unit](const PykConfigNode& node) { CheckPositive(node, unit); };
  };
  return {
      {"version", Kind::kText, false, OnReload::kWaitsForRestart, {}},
      {"modname", Kind::kText, false, OnReload::kWaitsForRestart, {}},
      {"procname", Kind::kText, false, OnReload::kWaitsForRestart, {}},
      {"filename", Kind::kText, false, OnReload::kWaitsForRestart, {}},
      {"log_level", Kind::kText, false, OnReload::kTaken, CheckLogLevel},
      {"log_properties", Kind::kText, false, OnReload::kWaitsForRestart, {}},
      {"sm_scxml", Kind::kText, false, OnReload::kWaitsForRestart, {}},
      {"sm_scxml_append", Kind::kText, false, OnReload::kWaitsForRestart, {}},
      {"req_endpoint", Kind::kText, false, OnReload::kWaitsForRestart, {}},
      {"pesk_uri_prefix", Kind::kText, false, OnReload::kWaitsForRestart, {}},
      {"pesk_db", Kind::kText, false, OnReload::kWaitsForRestart, {}},
      {"pesk_conn_timeout", Kind::kInt32, false, OnReload::kWaitsForRestart, positive("seconds")},
      {"pesk_async_period", Kind::kInt32, false, OnReload::kWaitsForRestart, positive("milliseconds")},
      {"trs_health_enabled", Kind::kFlag, false, OnReload::kWaitsForRestart, {}},
  };
}

std::vector<std::string> Config::CheckKeys(const PykConfigDocument& document) const {
  std::vector<std::string> faults;
  if (m_keys.empty()) return faults;
  const PykConfigNode root = document.Instances();
  std::vector<std::string> unknown;
  for (const auto& name : root.GetKeys()) {
    if (name != kNamespace) unknown.push_back(ShownKey(name));
  }
  PykConfigNode cfg;
  if (root.Has(kNamespace)) {
    cfg = root[kNamespace];
    if (!cfg.IsMap() && cfg.IsDefined() && !cfg.Raw().IsNull()) {
      faults.push_back(fmt::format("{} is not a map of keys", kNamespace));
      cfg = PykConfigNode();
    }
  }
  const bool haveCfg = cfg.IsMap();
  if (haveCfg) {
    for (const auto& name : cfg.GetKeys()) {
      const bool known = std::any_of(m_keys.begin(), m_keys.end(), [&](const ConfigKey& k) { return k.name == name; });
      if (!known) unknown.push_back(ShownKey(std::string(kNamespace) + "/" + name));
    }
  }
  if (!unknown.empty()) {
    faults.push_back(fmt::format("{} {} not in {}'s configuration (a file of another program?)", NamedList(unknown),
                                 unknown.size() == 1 ? "is" : "are", m_defaultLoggerName));
  }
  std::vector<std::string> missing;
  for (const auto& key : m_keys) {
    if (!haveCfg || !cfg.Has(key.name)) {
      if (key.required) missing.push_back(std::string(kNamespace) + "/" + key.name);
      continue;
    }
    try {
      const PykConfigNode node = cfg[key.name];
      CheckKind(key, node);
      if (key.check) key.check(node);
    } catch (const std::exception& e) {
      faults.push_back(e.what());
    }
  }
  if (!missing.empty()) {
    faults.push_back(fmt::format("{} {} missing: {} needs {}", NamedList(missing), missing.size() == 1 ? "is" : "are",
                                 m_defaultLoggerName, missing.size() == 1 ? "it" : "them"));
  }
  return faults;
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

bool Config::HoldsSecret(const std::string& key) {
  std::string path;
  std::istringstream in(key);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (part.empty()) continue;
    if (!path.empty()) path += '/';
    path += part;
  }
  return path == kSecretKey;
}

bool Config::IsBoolean(const juv::configng::PykConfigNode& node) {
  if (!node.IsScalar()) return false;
  const auto text = node.As<std::string>();
  return text == "true" || text == "false" || text == "True" || text == "False" || text == "TRUE" || text == "FALSE";
}

void Config::LoadConfig(const std::string& filename) {
  const std::string resolved = Helper::ResolveFile(filename);
  if (resolved.empty()) {
    const char* cfgpath = std::getenv("CFGPATH");
    throw juv::configng::PykConfigError(fmt::format("Configuration file '{}' not found (as given, nor under CFGPATH '{}')",
                                                    filename, cfgpath ? cfgpath : ""));
  }
  auto file = juv::configng::PykConfigDocument::FromFile(resolved);
  std::lock_guard lock(m_mutex);
  if (!m_fileLoaded) m_registered = m_document;
  m_fileLoaded = true;
  m_document = m_document.MergedWith(file);
  m_inEffect = m_document;
  m_loadedFile = resolved;
  VORN_LOG_BOUNDED_DEBUG("Loaded configuration file {}", resolved);
}

void Config::Reload(const std::string& filename) {
  const std::string resolved = Helper::ResolveFile(filename);
  if (resolved.empty()) {
    const char* cfgpath = std::getenv("CFGPATH");
    throw juv::configng::PykConfigError(fmt::format("Configuration file '{}' not found (as given, nor under CFGPATH '{}')",
                                                    filename, cfgpath ? cfgpath : ""));
  }
  const auto file = PykConfigDocument::FromFile(resolved);
  if (m_keys.empty()) {
    // No declared keys: the file is laid over the whole configuration, as at the start.
    std::lock_guard lock(m_mutex);
    if (!m_fileLoaded) m_registered = m_document;
    m_fileLoaded = true;
    m_document = m_document.MergedWith(file);
    m_inEffect = m_document;
    m_loadedFile = resolved;
    m_waiting.clear();
    VORN_LOG_BOUNDED_DEBUG("Loaded configuration file {}", resolved);
    return;
  }

  // What the program's next start would take, checked whole before anything of it is taken.
  PykConfigDocument registered;
  {
    std::lock_guard lock(m_mutex);
    registered = m_fileLoaded ? m_registered : m_document;
  }
  const PykConfigDocument next = WithCmdLineOptions(registered.MergedWith(file));
  if (const auto faults = CheckKeys(next); !faults.empty()) {
    throw std::invalid_argument(
        fmt::format("Configuration {} refused, nothing of it taken: {}", resolved, NamedList(faults, "; ")));
  }

  std::vector<std::string> waiting;
  bool levelTaken = false;
  {
    std::lock_guard lock(m_mutex);
    if (!m_fileLoaded) {
      m_registered = m_document;
      m_inEffect = m_document;
    }
    PykConfigDocument document = m_document;
    PykConfigDocument inEffect = m_inEffect;
    const YAML::Node& nextCfg = next.Instances().Raw()[kNamespace];
    const YAML::Node& effectCfg = inEffect.Instances().Raw()[kNamespace];
    for (const auto& key : m_keys) {
      const std::string path = std::string(kNamespace) + "/" + key.name;
      const YAML::Node none(YAML::NodeType::Undefined);
      const YAML::Node nextValue = nextCfg.IsDefined() && nextCfg.IsMap() ? nextCfg[key.name] : none;
      const YAML::Node effectValue = effectCfg.IsDefined() && effectCfg.IsMap() ? effectCfg[key.name] : none;
      std::vector<std::string> changed;
      Differences(effectValue, nextValue, path, changed);
      if (changed.empty()) continue;
      if (key.onReload == ConfigKey::OnReload::kWaitsForRestart) {
        for (const auto& p : changed) waiting.push_back(ShownKey(p));
        continue;
      }
      if (nextValue.IsDefined()) {
        document = document.WithValue(path, nextValue);
        inEffect = inEffect.WithValue(path, nextValue);
      } else {
        document = document.WithoutValue(path);
        inEffect = inEffect.WithoutValue(path);
      }
      if (key.name == "log_level") levelTaken = true;
    }
    m_fileLoaded = true;
    m_document = document;
    m_inEffect = inEffect;
    m_loadedFile = resolved;
    m_waiting = waiting;
  }
  if (levelTaken && HasParam("cfg/log_level")) {
    log4cplus::Logger::getInstance(m_defaultLoggerName)
        .setLogLevel(vorn::common::ParseLogLevel(GetParam<std::string>("cfg/log_level")));
  }
  if (waiting.empty()) {
    VORN_LOG_BOUNDED_INFO("Configuration {} reloaded", vorn::common::EscapeLogText(resolved));
  } else {
    VORN_LOG_BOUNDED_INFO("Configuration {} reloaded; waiting for a restart: {}", vorn::common::EscapeLogText(resolved),
                          vorn::common::EscapeLogText(NamedList(waiting)));
  }
}

std::vector<std::string> Config::GetWaitingForRestart() const {
  std::lock_guard lock(m_mutex);
  return m_waiting;
}

std::string Config::Usage() const {
  // The program's registered default of a key, as "<before><value><after>"; nothing when it has none.
  const auto registered = [this](const char* key, const char* before, const char* after) {
    return HasParam(key) ? fmt::format("{}{}{}", before, GetParam<std::string>(key), after) : std::string();
  };
  std::string text = fmt::format(
      "Usage: {} [options]\n"
      "  -h, --help               print these options and exit\n"
      "  -v, --version            print the version and exit\n"
      "  -c, --config FILE        the configuration file (cfg/filename{})\n"
      "  -l, --log-level LEVEL    the level of the program's logger (cfg/log_level): TRACE, DEBUG, INFO,\n"
      "                           WARN, ERROR or OFF\n"
      "  -s, --set KEY=VALUE      set a configuration value after the file is loaded (repeatable), for\n"
      "                           instance --set cfg/req_endpoint=hmq.rr://127.0.0.1:15001/ to serve the\n"
      "                           commands on port 15001{}\n"
      "Files are found as given or under the folders of CFGPATH.\n"
      "Environment:\n"
      "  CFGPATH         the folders, separated by ':', where a file not found as given is looked for\n"
      "  VORN_LOG_LEVEL  the level of the log until the log properties (cfg/log_properties) are\n"
      "                  applied, and without them: TRACE, DEBUG, INFO (the default), WARN, ERROR, OFF\n",
      m_program, registered("cfg/filename", "; default ", ""), registered("cfg/req_endpoint", " (default ", ")"));
  if (HasParam("cfg/pesk_uri_prefix")) {
    text +=
        "  PESK_DB         the online database when cfg/pesk_db names none; without either,\n"
        "                  ~/.local/state/vorn/pesk.db ($XDG_STATE_HOME/vorn/pesk.db when that is set).\n"
        "                  A Redis password: in a file or variable that the address names\n"
        "                  (redis://host:port?password_file=FILE or ?password_env=VARIABLE), not in\n"
        "                  --set cfg/pesk_db=..., which every user of the host sees in the command line\n";
  }
  if (m_publishSubscribe) {
    text += fmt::format(
        "  CYCLONEDDS_URI  the publish/subscribe (Cyclone DDS) configuration; without it, or when it names\n"
        "                  no network interface, publish/subscribe listens on every interface of the host.\n"
        "                  The one installed with the programs keeps it on loopback:\n"
        "                  CYCLONEDDS_URI=file://{}\n"
        "                  (config/dds/loopback.xml in the source tree, as scripts/run sets it)\n"
        "                  {}\n",
        InstalledLoopbackConfig(), m_publishSubscribeNote);
  }
  return text;
}

void Config::UsesPublishSubscribe(std::string note) {
  m_publishSubscribe = true;
  m_publishSubscribeNote = std::move(note);
}

bool Config::ParseOptions(int argc, char* argv[]) {
  if (argc > 0 && argv[0] != nullptr) m_program = std::filesystem::path(argv[0]).filename().string();
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(fmt::format("Option '{}' needs a value; see --help", option));
      return argv[++i];
    };
    if (option == "-h" || option == "--help") {
      std::cout << Usage();
      return false;
    }
    if (option == "-v" || option == "--version") {
      std::cout << (HasParam("cfg/procname") ? GetParam<std::string>("cfg/procname") : m_program) << " "
                << (HasParam("cfg/version") ? GetParam<std::string>("cfg/version") : std::string("(no version)")) << "\n";
      return false;
    }
    if (option == "-c" || option == "--config") {
      m_cmdLineConfig = value();
      AddParam("cfg/filename", m_cmdLineConfig);
    } else if (option == "-l" || option == "--log-level") {
      m_cmdLineLogLevel = value();
      try {
        vorn::common::ParseLogLevel(m_cmdLineLogLevel);  // refuse a wrong level before anything starts
      } catch (const std::invalid_argument&) {
        throw std::invalid_argument(fmt::format("Option '{}': '{}' is not a log level (TRACE, DEBUG, INFO, WARN, ERROR, OFF)",
                                                option, m_cmdLineLogLevel));
      }
    } else if (option == "-s" || option == "--set") {
      const std::string setting = value();
      const auto eq = setting.find('=');
      if (eq == std::string::npos || eq == 0) {
        throw std::invalid_argument(fmt::format("Option '{} {}' must be KEY=VALUE", option, setting));
      }
      m_cmdLineSets.emplace_back(setting.substr(0, eq), setting.substr(eq + 1));
    } else {
      throw std::invalid_argument(fmt::format("Unknown option '{}'; see --help", option));
    }
  }
  return true;
}

void Config::ApplyCmdLineOptions() {
  const PykConfigDocument applied = WithCmdLineOptions(GetDocument());
  std::lock_guard lock(m_mutex);
  m_document = applied;
  if (m_fileLoaded) m_inEffect = applied;
}

PykConfigDocument Config::WithCmdLineOptions(PykConfigDocument document) const {
  if (!m_cmdLineConfig.empty()) document = document.WithValue("cfg/filename", YAML::Node(m_cmdLineConfig));
  if (!m_cmdLineLogLevel.empty()) document = document.WithValue("cfg/log_level", YAML::Node(m_cmdLineLogLevel));
  for (const auto& [key, value] : m_cmdLineSets) {
    // The value is read as YAML, so numbers and booleans keep their kind ("5", "true").
    YAML::Node node;
    try {
      node = value.empty() ? YAML::Node(std::string()) : YAML::Load(value);
    } catch (const YAML::Exception& e) {
      // The parser's reason gives the column, not the text: the value of a secret is not repeated.
      if (HoldsSecret(key)) {
        throw std::invalid_argument(fmt::format("--set {}: the value is not a YAML value: {}", key, e.what()));
      }
      throw std::invalid_argument(fmt::format("--set {}: '{}' is not a YAML value: {}", key, value, e.what()));
    }
    if (node.IsNull()) node = YAML::Node(value);
    document = document.WithValue(key, node);
  }
  return document;
}

void Config::ConfigureLogging() {
  if (HasParam("cfg/log_properties")) {
    const auto name = GetParam<std::string>("cfg/log_properties");
    if (!name.empty()) {
      const auto resolved = Helper::ResolveFile(name);
      if (resolved.empty()) {
        VORN_LOG_WARN("Log properties file '{}' (cfg/log_properties) not found; logging to the console", name);
      } else {
        vorn::common::ConfigureLogging(resolved);
      }
    }
  }
  if (HasParam("cfg/log_level")) {
    const auto level = GetParam<std::string>("cfg/log_level");
    int value = 0;
    try {
      value = vorn::common::ParseLogLevel(level);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(fmt::format("cfg/log_level: '{}' is not a log level (TRACE, DEBUG, INFO, WARN, ERROR, OFF)", level));
    }
    log4cplus::Logger::getInstance(m_defaultLoggerName).setLogLevel(value);
  }
}

void Config::ValidateConfig() {
  if (HasParam("cfg/log_level")) {
    const auto level = GetParam<std::string>("cfg/log_level");
    try {
      vorn::common::ParseLogLevel(level);
    } catch (const std::invalid_argument&) {
      throw std::invalid_argument(fmt::format("cfg/log_level: '{}' is not a log level (TRACE, DEBUG, INFO, WARN, ERROR, OFF)", level));
    }
  }
  if (const auto faults = CheckKeys(GetDocument()); !faults.empty()) {
    throw std::invalid_argument(NamedList(faults, "; "));
  }
}

void Config::CreateDefaultConfig(const std::string& yamlText) {
  auto defaults = juv::configng::PykConfigDocument::FromText(yamlText, "<default configuration>");
  std::lock_guard lock(m_mutex);
  m_document = m_document.MergedWith(defaults);
  if (m_fileLoaded) m_inEffect = m_inEffect.MergedWith(defaults);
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
