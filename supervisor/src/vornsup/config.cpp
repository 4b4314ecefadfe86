#include "vornsup/config.hpp"

#include "vornsup/logger.hpp"
#include "vornsup/names.hpp"

namespace vorn::app {

Config::Config() : sek::Config(names::kAppName, "ERROR") {
  VORNSUP_TRACE_ENTRY();
  AddParam(names::kKeyVersion, VORNSUP_VERSION);
  AddParam(names::kKeyModname, names::kDefaultModname);
  AddParam(names::kKeyProcname, names::kDefaultProcname);
  AddParam(names::kKeyFilename, names::kDefaultFilename);
  AddParam(names::kKeyLogLevel, names::kDefaultLogLevel);
  AddParam(names::kKeyLogProperties, names::kDefaultLogProperties);
  AddParam(names::kKeySmScxml, names::kDefaultSmScxml);
  AddParam(names::kKeySmScxmlAppend, names::kDefaultSmScxmlAppend);
  AddParam(names::kKeyReqEndpoint, names::kDefaultReqEndpoint);
  AddParam(names::kKeyPeskUriPrefix, names::kDefaultPeskUriPrefix);
  AddParam(names::kKeyPeskConnTimeout, names::kDefaultPeskConnTimeout);
  AddParam(names::kKeyPeskAsyncPeriod, names::kDefaultPeskAsyncPeriod);
  AddParam(names::kKeyTrsHealthEnabled, names::kDefaultTrsHealthEnabled);
  AddParam(names::kKeyPsEndpoint, names::kDefaultPsEndpoint);
}

Config::~Config() { VORNSUP_TRACE_ENTRY(); }

}  // namespace vorn::app
