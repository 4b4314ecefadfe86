/*
 * Sets the program's default parameters and declares the keys its configuration may hold, each
 * with a kind, a reload rule and, for some, a check. The checks are static methods that throw
 * std::invalid_argument with a text naming the key and the value. GetCentroidSimUri turns a
 * missing key into an empty string, which CentroidSimSubscriber takes as no subscription.
 */
#include "zarn/config.hpp"

#include "zarnlib/libMain.hpp"

#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

#ifndef ZARN_VERSION
// Used when the build does not define the version; the value ends up in cfg/version.
#define ZARN_VERSION "0.0.0"
#endif

namespace zarn {

namespace {

constexpr std::int64_t kHighestPort = 65535;

// The program's keys below the framework's; see config.hpp.
std::vector<sek::ConfigKey> ProgramKeys() {
  using Kind = sek::ConfigKey::Kind;
  using OnReload = sek::ConfigKey::OnReload;
  // Shared by all keys added here, so a changed value waits for a restart; the framework's keys
  // keep the rules they come with.
  constexpr auto kRestart = OnReload::kWaitsForRestart;
  std::vector<sek::ConfigKey> keys = sek::Config::FrameworkKeys();
  const std::vector<sek::ConfigKey> own = {
      {"pesk_uri_prefix", Kind::kText, false, kRestart,
       [](const juv::configng::PykConfigNode& node) { Config::CheckPointPrefix(node.As<std::string>()); }},
      {"shm_prefix", Kind::kText, false, kRestart, {}},
      {"sim_cent_err_uri", Kind::kText, false, kRestart, {}},
      {"telegraf_host", Kind::kText, false, kRestart, {}},
      {"telegraf_port", Kind::kInt64, false, kRestart,
       [](const juv::configng::PykConfigNode& node) { Config::CheckTelegrafPort(node.As<long long>()); }},
      {"publish_period_ms", Kind::kUInt32, false, kRestart, {}},
      {vorn::zarn::LibMain::kResamplersKey, Kind::kSequence, false, kRestart, {}},
  };
  keys.insert(keys.end(), own.begin(), own.end());
  // The section names come from LibMain, so a section added there is declared here without a
  // change. Only the kind, a map, is stated, with no check of the contents.
  for (const char* section : vorn::zarn::LibMain::kUnitSections) keys.push_back({section, Kind::kMap, false, kRestart, {}});
  return keys;
}

}  // namespace

void Config::CheckTelegrafPort(std::int64_t port) {
  if (port > kHighestPort) {
    throw std::invalid_argument(
        fmt::format("cfg/telegraf_port: {} is not a UDP port (1 to 65535, or 0 for no telemetry)", port));
  }
}

void Config::CheckPointPrefix(const std::string& prefix) {
  std::string path = prefix;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  // The npos test is needed: npos + 1 wraps to 0, so substr would return the whole string and a
  // bare folder name without a slash would pass.
  if (slash == std::string::npos || path.substr(slash + 1) != kPointFolder) {
    throw std::invalid_argument(fmt::format(
        "cfg/pesk_uri_prefix: '{}' does not end in the folder '{}': the service's points lie in a folder of their "
        "own (pyk.pesk:///juv/cs/vorn/zarn), never among the supervisor's",
        prefix, kPointFolder));
  }
}

Config::Config() : sek::Config("zarn", "ERROR") {
  VORN_TRACE_ENTRY();
  AddParam("cfg/version", ZARN_VERSION);
  AddParam("cfg/modname", "zarn");
  AddParam("cfg/procname", "zarn");
  AddParam("cfg/filename", "config/zarn/config.yaml");
  AddParam("cfg/log_level", "INFO");
  AddParam("cfg/log_properties", "config/zarn/log.properties");
  AddParam("cfg/sm_scxml", "config/zarn/sm.xml");
  AddParam("cfg/sm_scxml_append", "");
  AddParam("cfg/req_endpoint", "hmq.rr://127.0.0.1:14002/");
  AddParam("cfg/pesk_uri_prefix", "pyk.pesk:///juv/cs/vorn/zarn");
  AddParam("cfg/pesk_conn_timeout", std::int32_t{1});
  AddParam("cfg/pesk_async_period", std::int32_t{1000});
  AddParam("cfg/trs_health_enabled", false);
  AddParam("cfg/shm_prefix", "");
  UsesPublishSubscribe("Read only when cfg/sim_cent_err_uri is set (simulated centroids).");
  DeclareKeys(ProgramKeys());
}

Config::~Config() { VORN_TRACE_ENTRY(); }

std::string Config::GetCentroidSimUri() {
  VORN_TRACE_ENTRY();
  // The constructor gives this key no default, so its presence is tested before the value is
  // fetched. Missing and empty both yield an empty string and differ only in the log line.
  if (!HasParam("cfg/sim_cent_err_uri")) {
    VORN_LOG_DEBUG("Centroid Sim Subscriber: No cfg.sim_cent_err_uri config item.");
    return {};
  }
  std::string uri = GetParam<std::string>("cfg/sim_cent_err_uri");
  if (uri.empty()) {
    VORN_LOG_DEBUG("Centroid Sim Subscriber: cfg.sim_cent_err_uri is empty.");
  } else {
    VORN_LOG_DEBUG("Centroid Sim Subscriber: cfg.sim_cent_err_uri = {}", uri);
  }
  return uri;
}

}  // namespace zarn
