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
// context), "publish_period_ms" (the publisher). The library's own sections are LibMain's. Its
// --help names CYCLONEDDS_URI, read only for the subscription of "sim_cent_err_uri".
//
// Threads: as sek::Config.
#pragma once

#include "sek/config.hpp"

#include <string>

namespace zarn {

class Config : public sek::Config {
 public:
  Config();
  ~Config() override;

  // "cfg/sim_cent_err_uri", or an empty text when the key is absent; both logged at DEBUG.
  std::string GetCentroidSimUri();
};

}  // namespace zarn
