/*
 * Turns the configuration into a point prefix and joins that prefix to point names. PointUri asks
 * for the current prefix at each call, so a changed prefix affects only URIs built afterwards.
 */
#include "zarn/peskInterface.hpp"

#include "skolt/logger.hpp"

#include <stdexcept>

namespace zarn {

PeskInterface::PeskInterface(const std::string& prefix) : sek::PeskInterface(prefix) { VORN_TRACE_ENTRY(); }

PeskInterface::~PeskInterface() { VORN_TRACE_ENTRY(); }

std::string PeskInterface::ConfiguredPrefix(const sek::Config& config) const {
  // An empty prefix stays empty: no place for a point (PointUri says so).
  return config.GetParam<std::string>("cfg/pesk_uri_prefix").empty() ? std::string() : config.BuildPeskPrefix();
}

std::string PeskInterface::PointUri(const std::string& name) const {
  const std::string prefix = GetPrefix();
  if (prefix.empty()) {
    throw std::invalid_argument("The online-database prefix (cfg/pesk_uri_prefix) is empty: no place for the point " +
                                name);
  }
  // back() is undefined on an empty string, so the check above must stay ahead of it.
  return prefix.back() == '/' ? prefix + name : prefix + "/" + name;
}

}  // namespace zarn
