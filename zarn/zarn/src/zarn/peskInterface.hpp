// The service's online-database interface: the framework's (prefix, adapter, SetValue) and one
// operation of its own, GetCreateDataPoint, which gets or makes a typed point under the prefix.
//
// A point's URI is the prefix followed by the name, with a "/" between them when the prefix does
// not end in one ("pyk.pesk:///juv/cs/vorn/zarn" + "centroid/ref_pos_x" and
// "pyk.pesk:///juv/cs/vorn/zarn/" + "centroid/ref_pos_x" give the same point). A point that exists
// keeps its stored value; a new one is made with the initial value. Without a database client the
// result is empty. An empty prefix gives no place for a point: std::invalid_argument naming
// "cfg/pesk_uri_prefix" and the point. Errors of the database client (a point stored with another
// type, a database that cannot be reached) pass through.
//
// Threads: as sek::PeskInterface; the service makes its points in the main thread.
#pragma once

#include "pesk/pykPesk.hpp"
#include "sek/peskInterface.hpp"

#include <memory>
#include <string>

namespace zarn {

class PeskInterface : public sek::PeskInterface {
 public:
  explicit PeskInterface(const std::string& prefix);
  ~PeskInterface() override;

  template <class T>
  std::shared_ptr<juv::pesk::PykPeskDataPoint<T>> GetCreateDataPoint(const std::string& name, const T& initial);

  // "cfg/pesk_uri_prefix" ending in "/" (sek::Config::BuildPeskPrefix; an empty one stays empty):
  // the points of SetValue (the heartbeat) lie at prefix + "/" + name like those of
  // GetCreateDataPoint.
  std::string ConfiguredPrefix(const sek::Config& config) const override;

 private:
  // The point's URI text under the current prefix; std::invalid_argument for an empty prefix.
  std::string PointUri(const std::string& name) const;
};

template <class T>
std::shared_ptr<juv::pesk::PykPeskDataPoint<T>> PeskInterface::GetCreateDataPoint(const std::string& name,
                                                                                   const T& initial) {
  const std::shared_ptr<juv::pesk::PykPesk> client = GetPeskAdapter().GetPeskInstance();
  if (!client) return nullptr;
  const network::uri uri(PointUri(name));
  if (client->DataPointExists(uri)) {
    if (auto point = client->GetDataPoint<T>(uri)) return point;
  }
  return client->CreateDataPointByValue<T>(uri, initial);
}

}  // namespace zarn
