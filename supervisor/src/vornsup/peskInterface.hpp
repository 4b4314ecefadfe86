// The supervisor's writer of its own online-database points, on the framework's interface (the
// data-point prefix, set from "cfg/pesk_uri_prefix" by SetConfig, and the adapter that writes),
// and the holder of the framework's asynchronous writer.
//
// Points (full key = prefix + leaf, no separator added):
//   "mon/state"                      text    SetControlState
//   "mon/heartbeat"                  double  UpdateHeartbeat: system time, seconds since 1970
//   "mon/vorn_start/running"         bool    SetGnurHealthToPesk
//   "mon/vorn_start/last_exit_code"  int32   SetGnurHealthToPesk
//   "mon/vorn_start/pid"             int32   SetGnurHealthToPesk
//   "mon/vorn_start/cmd"             text    SetGnurConfigToPesk (after running false, 0, 0)
// Each write is stamped with PykPeskUtil::Now just before it; a missing point is created. A failed
// write is logged (DEBUG with the reason, WARN "Cannot write to PESK the key <key>") and never
// thrown, so the callers carry on while the database is down.
//
// Construction takes the prefix (the data context passes the empty text); the writer is empty until
// SetupPeskAsyncWriter. Destruction stops a writer that exists, then releases it.
//
// Threads: every operation from any thread (the heartbeat from the state publisher, the other
// points from the main thread); the adapter guards its cache and the client orders the writes: a
// write waits for the one before it (a heartbeat's) only within its own deadline.
#pragma once

#include "sek/peskAsyncWriter.hpp"
#include "sek/peskInterface.hpp"
#include "vornsup/sharedSlot.hpp"

#include "pesk/pykPesk.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vorn::app {

class PeskInterface : public sek::PeskInterface {
 public:
  explicit PeskInterface(const std::string& prefix);
  ~PeskInterface() override;

  void SetControlState(const std::string& state) override;
  virtual void UpdateHeartbeat();
  virtual void SetGnurConfigToPesk(const std::string& commandLine);
  virtual void SetGnurHealthToPesk(bool running, std::int32_t exitCode, std::int32_t pid);

  // The adapter's online-database client (possibly empty).
  virtual std::shared_ptr<juv::pesk::PykPesk> GetPeskClientHandle();
  // The asynchronous writer, empty before SetupPeskAsyncWriter.
  virtual std::shared_ptr<sek::PeskAsyncWriter> GetPeskAsyncWriter();
  // Stops and releases an earlier writer (it writes what waits), then makes a new one, configures
  // it with both durations and the current prefix and starts it. A duration that is not positive
  // is the writer's std::invalid_argument; no writer after creation logs "Failed to create
  // PeskAsyncWriter object" at ERROR and throws std::runtime_error "PeskAsyncWriter creation failed".
  virtual void SetupPeskAsyncWriter(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period);

 private:
  SharedSlot<sek::PeskAsyncWriter> m_writer;
};

}  // namespace vorn::app
