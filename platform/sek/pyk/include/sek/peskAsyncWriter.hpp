// The framework's asynchronous online-database writer: values handed to Set are written by a thread
// of the writer's own once per period, so that the caller never waits for the database.
//
// Set keeps the latest value of each leaf with the time of the Set; each period the thread writes
// every waiting value to the configured prefix + leaf (through its own adapter, whose database
// operations are bounded by the connection time-out). A value the database refuses stays waiting,
// unless a newer value of the leaf replaces it, and is tried again the next period: nothing is
// dropped while the database is down. The first failure of an outage is logged at WARN, the
// recovery at INFO. StopWriter makes one last attempt to write what is waiting, then joins.
//
// Threads: every operation may be called from any thread. Configure applies to the next period.
#pragma once

#include "pesk/pykPesk.hpp"
#include "sek/pyk/peskAdapter.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace sek {

class PeskAsyncWriter {
 public:
  // Throws std::invalid_argument when a duration is not positive.
  PeskAsyncWriter(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period);
  ~PeskAsyncWriter();  // StopWriter
  PeskAsyncWriter(const PeskAsyncWriter&) = delete;
  PeskAsyncWriter& operator=(const PeskAsyncWriter&) = delete;

  void Configure(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period, const std::string& prefix);
  // Starts the thread; a second call while running does nothing.
  void StartWriter();
  // Stops and joins the thread after one last write attempt; does nothing when not running.
  void StopWriter();
  bool IsRunning() const;

  using Value = std::variant<bool, std::int32_t, std::uint32_t, std::int64_t, float, double, std::string,
                             std::vector<float>, std::vector<double>>;
  void Set(const std::string& leaf, Value value);

  std::string GetPrefix() const;
  std::chrono::milliseconds GetPeriod() const;
  std::chrono::seconds GetConnectionTimeout() const;
  // Values not written yet (waiting, or being written).
  std::size_t Pending() const;
  std::uint64_t Written() const;

 private:
  struct Entry {
    Value value;
    juv::pesk::PykPeskTimestamp timestamp = 0;
  };
  void Run();
  void WriteWaiting();

  mutable std::mutex m_mutex;  // guards every member below but m_adapter (which has its own)
  std::condition_variable m_wake;
  std::chrono::seconds m_timeout;
  std::chrono::milliseconds m_period;
  std::string m_prefix;
  bool m_reconnect = true;  // the adapter needs a client with the current time-out
  std::map<std::string, Entry> m_waiting;
  std::size_t m_inFlight = 0;  // values taken from m_waiting by the write in progress
  std::uint64_t m_written = 0;
  bool m_failing = false;
  bool m_stop = false;
  std::thread m_thread;
  pyk::PeskAdapter m_adapter;
};

}  // namespace sek
