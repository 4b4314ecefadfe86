// The supervisor's configuration: the framework's configuration (typed parameters by slash key
// below the node "cfg") with the supervisor's fourteen defaults registered at construction, in
// this order:
//
//   cfg/version            the build's version
//   cfg/modname            "vornsup"
//   cfg/procname           "vornsup"
//   cfg/filename           "config/vornsup/config.yaml"
//   cfg/log_level          "INFO"
//   cfg/log_properties     "config/vornsup/log.properties"
//   cfg/sm_scxml           "config/vornsup/sm.xml"
//   cfg/sm_scxml_append    ""
//   cfg/req_endpoint       "hmq.rr://127.0.0.1:14001/vornsup/"
//   cfg/pesk_uri_prefix    "pyk.pesk:///juv/cs/vorn/"
//   cfg/pesk_conn_timeout  2 (seconds)
//   cfg/pesk_async_period  1000 (milliseconds)
//   cfg/trs_health_enabled false
//   cfg/ps_endpoint        "dds.ps:///"
//
// The framework's start loads "cfg/filename" over them: a key in the file replaces its default.
// Every other key comes from the file: "cfg/localsim" (required at start-up), the service's
// endpoint and launch keys, the shared-memory switches ("cfg/shmifenabled_<name>"), the switch
// blocks and the tasks.
//
// Threads: as sek::Config (every operation from any thread).
#pragma once

#include "sek/config.hpp"

namespace vorn::app {

class Config : public sek::Config {
 public:
  Config();
  ~Config() override;
};

}  // namespace vorn::app
