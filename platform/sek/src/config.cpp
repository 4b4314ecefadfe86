#include "sek/config.hpp"

#include "sek/helper.hpp"

#include "skolt/boundedLine.hpp"
#include "skolt/logger.hpp"

#include <fmt/format.h>
#include <log4cplus/logger.h>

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

}  // namespace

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
  m_document = m_document.MergedWith(file);
  m_loadedFile = resolved;
  VORN_LOG_BOUNDED_DEBUG("Loaded configuration file {}", resolved);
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
  if (!m_cmdLineConfig.empty()) AddParam("cfg/filename", m_cmdLineConfig);
  if (!m_cmdLineLogLevel.empty()) AddParam("cfg/log_level", m_cmdLineLogLevel);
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
    SetValue(key, node);
  }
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
