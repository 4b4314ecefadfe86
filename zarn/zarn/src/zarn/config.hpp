// The service's configuration: the framework's parameters of the program with their defaults, and
// the optional keys of "cfg" the program reads when the configuration file has them.
//
// Registered parameters, in this order (key "cfg/" + leaf: default):
//   version: the build's version     modname, procname: "zarn"
//   filename: "config/zarn/config.yaml"
//   log_level: "INFO"                 log_properties: "config/zarn/log.properties"
//   sm_scxml: "config/zarn/sm.xml"    sm_scxml_append: ""
//   req_endpoint: "hmq.rr://127.0.0.1:14002/"     (StdCmds, AppCmds and ZarnCmds)
//   pesk_uri_prefix: "pyk.pesk:///juv/cs/vorn/zarn"
//   pesk_conn_timeout: 1 (s)          pesk_async_period: 1000 (ms)
//   trs_health_enabled: false         shm_prefix: "" (registered only: never the library's prefix)
// Optional keys: "sim_cent_err_uri" (GetCentroidSimUri), "telegraf_host", "telegraf_port" (the data
// context), "publish_period_ms" (the publisher), "pesk_db" (the online database). The library's own
// sections are LibMain's. Its --help names CYCLONEDDS_URI, read only for the subscription of
// "sim_cent_err_uri".
//
// The program's keys (sek::Config::DeclareKeys): the registered and optional keys above with their
// kinds, and the library's sections ("resamplers" a sequence, the units' sections maps). A
// configuration with another key (the supervisor's "localsim", a misspelt one) is refused, at the
// start and by LoadConfig, and so is one whose "pesk_uri_prefix" does not end in the folder "zarn"
// (kPointFolder): the service's points lie in a folder of their own, so that no configuration puts
// them among the supervisor's (whose prefix is never that folder). A reload takes "log_level" only;
// every other key, the library's sections among them, waits for a restart (the units keep their
// ports, the points their place).
//
// Threads: as sek::Config.
#pragma once

#include "sek/config.hpp"

#include <cstdint>
#include <string>

namespace zarn {

class Config : public sek::Config {
 public:
  // The last folder of the service's point prefix ("pyk.pesk:///juv/cs/vorn/zarn").
  static constexpr const char* kPointFolder = "zarn";

  Config();
  ~Config() override;

  // "cfg/sim_cent_err_uri", or an empty text when the key is absent; both logged at DEBUG.
  std::string GetCentroidSimUri();

  // The checks of two values, which the data context applies again where it takes them: a
  // telegraf port up to 65535, and a point prefix ending in the folder kPointFolder. Each throws
  // std::invalid_argument naming the key.
  static void CheckTelegrafPort(std::int64_t port);
  static void CheckPointPrefix(const std::string& prefix);
};

}  // namespace zarn
