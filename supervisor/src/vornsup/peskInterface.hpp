// The supervisor's writer of its own online-database points, on the framework's interface (the
// data-point prefix, set from "cfg/pesk_uri_prefix" by SetConfig, and the adapter that writes),
// and the holder of the framework's asynchronous writer.
//
// Points (full key = prefix + leaf, no separator added):
//   "mon/state"                      text    SetControlState
//   "mon/heartbeat"                  double  UpdateHeartbeat: system time, seconds since 1970
//   "mon/vorn_start/running"         bool    SetGnurHealthToPesk (written after the two below)
//   "mon/vorn_start/last_exit_code"  int32   SetGnurHealthToPesk
//   "mon/vorn_start/pid"             int32   SetGnurHealthToPesk
//   "mon/vorn_start/cmd"             text    SetGnurConfigToPesk (after running false, 0, 0)
// Each write is stamped with PykPeskUtil::Now just before it; a missing point is created. A failed
// write is logged (DEBUG with the reason, WARN "Cannot write to PESK the key <key>" at the 1st,
// 10th, 100th ... failure of the key in a row) and never thrown, so the callers carry on while the
// database is down. The launch points go through the point writer (GetPointWriter), the health
// and the command line each as one group: a group the database did not take (failed, or the wait
// budget of the command that wrote it was spent) is written again each second, with the newest
// values, until it goes through.
//
// The point writer is the supervisor's (sek/pointWriter.hpp): the data context gives it to its
// objects, whose points it writes again in the same way. Construction takes the prefix (the data
// context passes the empty text) and makes the point writer; the asynchronous writer is empty until
// SetupPeskAsyncWriter. Destruction ends the point writer (one more try of what waits, within the
// time-out), then stops an asynchronous writer that exists and releases it.
//
// Threads: every operation from any thread (the heartbeat from the state publisher, the other
// points from the main thread); the adapter guards its cache and the client orders the writes: a
// write waits for the one before it (a heartbeat's) only within its own deadline.
#pragma once

#include "sek/peskAsyncWriter.hpp"
#include "sek/peskInterface.hpp"
#include "sek/pointWriter.hpp"
#include "vornsup/sharedSlot.hpp"

#include "pesk/pykPesk.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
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
  // The supervisor's point writer; never empty while the interface lives.
  std::shared_ptr<sek::PointWriter> GetPointWriter() const { return m_pointWriter; }
  // The asynchronous writer, empty before SetupPeskAsyncWriter.
  virtual std::shared_ptr<sek::PeskAsyncWriter> GetPeskAsyncWriter();
  // Stops and releases an earlier writer (it writes what waits), then makes a new one, configures
  // it with both durations and the current prefix and starts it. A duration that is not positive
  // is the writer's std::invalid_argument; no writer after creation logs "Failed to create
  // PeskAsyncWriter object" at ERROR and throws std::runtime_error "PeskAsyncWriter creation failed".
  virtual void SetupPeskAsyncWriter(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period);

 private:
  // Hands the writing of the group of launch points to the point writer.
  void WriteLaunchPoints(const std::string& group, std::function<bool()> write);

  SharedSlot<sek::PeskAsyncWriter> m_writer;
  std::shared_ptr<sek::PointWriter> m_pointWriter;
};

}  // namespace vorn::app
