#include "zarn/config.hpp"

#include "skolt/logger.hpp"

#include <cstdint>

#ifndef ZARN_VERSION
#define ZARN_VERSION "0.0.0"
#endif

namespace zarn {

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
}

Config::~Config() { VORN_TRACE_ENTRY(); }

std::string Config::GetCentroidSimUri() {
  VORN_TRACE_ENTRY();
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
