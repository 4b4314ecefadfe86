// A program's writer of its own online-database points: the data-point prefix under which they lie
// and the adapter that writes them.
//
// A point's full key is the prefix followed directly by the leaf ("pyk.pesk:///juv/cs/vorn/" +
// "mon/state"); no separator is added. SetValue stamps the value with PykPeskUtil::Now and writes
// it through the adapter; a failure is logged at WARN ("Cannot write to PESK the key <key>", after
// the adapter's DEBUG line with the reason) and answered false, never thrown, so that the caller
// carries on while the database is down; the next write tries again.
//
// SetConfig takes from the program's configuration, reading and checking every value and making
// the new client before it changes anything (a fault leaves the interface as it was):
//   "cfg/pesk_uri_prefix"   the prefix, when the key is present: ConfiguredPrefix (the text as it
//                           is; a program may derive it otherwise), set last, in one step;
//   "cfg/pesk_db"           optional: the database address (PykPesk), also made the process's
//                           default for the clients made afterwards (the asynchronous writer's);
//                           logged with its credentials masked;
//   "cfg/pesk_conn_timeout" optional: seconds, the time-out of every database operation (1 s),
//                           also what one command may wait on the database in all (GetTimeout,
//                           BoundDatabaseWaits).
// With either key it connects the adapter and logs at INFO the database it writes to ("Online
// database: <address>", the password masked). A malformed address or a time-out that is not
// positive is thrown as std::invalid_argument naming the key ("cfg/pesk_db: ..."), and not
// logged: the caller logs it, once.
// Own points: SetControlState writes "mon/state", SetTrsHealth "mon/trs/health" and
// "mon/trs/reason".
//
// Threads: SetValue and the setters may be called from any thread; the prefix is guarded by a mutex
// and the adapter has its own.
#pragma once

#include "sek/config.hpp"
#include "sek/pyk/peskAdapter.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sek {

class SMAdapter;

class PeskInterface {
 public:
  explicit PeskInterface(const std::string& prefix);
  virtual ~PeskInterface();
  PeskInterface(const PeskInterface&) = delete;
  PeskInterface& operator=(const PeskInterface&) = delete;

  virtual void SetConfig(const sek::Config& config);
  virtual void SetControlState(const std::string& state);
  virtual void SetTrsHealth(const std::string& health, const std::string& reason);

  template <class T>
  bool SetValue(const std::string& leaf, const T& value);
  bool SetValue(const std::string& leaf, const char* value) { return SetValue(leaf, std::string(value)); }

  std::string GetPrefix() const;
  void SetPrefix(const std::string& prefix);
  // The prefix SetConfig takes from the configuration: "cfg/pesk_uri_prefix" as it is.
  virtual std::string ConfiguredPrefix(const sek::Config& config) const;
  pyk::PeskAdapter& GetPeskAdapter() noexcept { return m_adapter; }
  // The time-out of the database's operations ("cfg/pesk_conn_timeout"; 1 s before SetConfig).
  std::chrono::milliseconds GetTimeout() const noexcept { return std::chrono::milliseconds(m_timeoutMs.load()); }

 private:
  // Counts a write of the key; logs a failed one at the counts of IsLogCount.
  void CountWrite(const std::string& key, bool written);

  mutable std::mutex m_prefixMutex;  // guards m_prefix
  std::string m_prefix;
  std::mutex m_failuresMutex;                       // guards m_failures
  std::map<std::string, std::uint64_t> m_failures;  // key -> writes failed in a row
  std::atomic<std::size_t> m_failingKeys{0};        // m_failures.size()
  std::atomic<std::int64_t> m_timeoutMs{1000};      // GetTimeout
  pyk::PeskAdapter m_adapter;
};

// From now on, each event that the adapter's state machine handles (a command, and every action
// it runs) waits on the online database, in all, at most the interface's time-out as it stands
// then (juv::pesk::PykPeskWaitBudget): an operation past it fails as the database's failure, and
// one left without time is not tried. Called before the loop runs.
void BoundDatabaseWaits(SMAdapter& adapter, const PeskInterface& pesk);

template <class T>
bool PeskInterface::SetValue(const std::string& leaf, const T& value) {
  const auto timestamp = juv::pesk::PykPeskUtil::Now();
  const std::string key = GetPrefix() + leaf;
  const bool written = m_adapter.TrySet(key, value, timestamp);
  CountWrite(key, written);
  return written;
}

}  // namespace sek
