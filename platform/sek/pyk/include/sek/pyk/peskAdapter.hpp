// The framework's adapter to the online database: one pesk client and a cache of the data points it
// has written, by full key ("pyk.pesk:///juv/cs/vorn/mon/state").
//
// TrySet writes one value: through the cached point when it has one of the value's type, else it
// gets the point from the database (or creates it) and caches it. It throws nothing: a failure is
// logged at DEBUG ("Failed writing key <key> because of <reason>") and answered false, and the
// point is dropped from the cache so that the next write looks it up again.
//
// Threads: every operation may be called from any thread; one mutex guards the client and cache,
// never held while the database is asked: writes of several threads wait for each other only as
// the client orders them, each within its operation's deadline.
#pragma once

#include "pesk/pykPesk.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace sek::pyk {

class PeskAdapter {
 public:
  PeskAdapter() = default;

  // The client; made on first use for PykPesk's default address. Empty when no client can be made
  // (a malformed address, logged at ERROR).
  std::shared_ptr<juv::pesk::PykPesk> GetPeskInstance();

  // Uses a new client for the address (empty: PykPesk's default) from now on and empties the cache.
  // Throws std::invalid_argument naming a malformed address.
  void Connect(const std::string& address, std::chrono::milliseconds timeout);

  template <class T>
  bool TrySet(const std::string& key, const T& value, juv::pesk::PykPeskTimestamp timestamp);

 private:
  std::shared_ptr<juv::pesk::PykPesk> ClientLocked();
  void LogFailure(const std::string& key, const char* reason);

  std::mutex m_mutex;  // guards the members below
  std::shared_ptr<juv::pesk::PykPesk> m_client;
  bool m_clientFailed = false;  // the default address was malformed: do not retry every write
  std::map<std::string, std::shared_ptr<void>> m_cache;  // key -> PykPeskDataPoint<T>
  std::map<std::string, const char*> m_cacheType;        // key -> its PykPeskType<T>::kName
  std::uint64_t m_generation = 0;                        // counts Connect: the cache's client
};

template <class T>
bool PeskAdapter::TrySet(const std::string& key, const T& value, juv::pesk::PykPeskTimestamp timestamp) {
  using Point = juv::pesk::PykPeskDataPoint<T>;
  std::shared_ptr<Point> point;
  std::shared_ptr<juv::pesk::PykPesk> client;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(m_mutex);
    auto it = m_cache.find(key);
    if (it != m_cache.end() && m_cacheType[key] == juv::pesk::PykPeskType<T>::kName) {
      point = std::static_pointer_cast<Point>(it->second);
    } else {
      client = ClientLocked();
      if (!client) {
        LogFailure(key, "no online-database client");
        return false;
      }
    }
    generation = m_generation;
  }
  const char* reason = nullptr;
  std::string what;
  try {
    if (!point) {
      const network::uri uri(key);
      point = client->GetDataPoint<T>(uri);
      if (!point) point = client->CreateDataPointByValue<T>(uri, value);
      std::lock_guard lock(m_mutex);
      // Not a point of a client that Connect has replaced meanwhile.
      if (generation == m_generation) {
        m_cache[key] = point;
        m_cacheType[key] = juv::pesk::PykPeskType<T>::kName;
      }
    }
    point->WriteValue(value, timestamp);
    return true;
  } catch (const std::exception& e) {
    what = e.what();
    reason = what.c_str();
  } catch (...) {
  }
  std::lock_guard lock(m_mutex);
  if (generation == m_generation) {
    m_cache.erase(key);
    m_cacheType.erase(key);
  }
  LogFailure(key, reason);
  return false;
}

}  // namespace sek::pyk
