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
//   "mon/supervisor"                 text    ClaimTheDatabase, HoldsTheDatabase, destruction
// Each write is stamped with PykPeskUtil::Now just before it; a missing point is created. A failed
// write is logged (DEBUG with the reason, WARN "Cannot write to PESK the key <key>" at the 1st,
// 10th, 100th ... failure of the key in a row) and never thrown, so the callers carry on while the
// database is down. The launch points go through the point writer (GetPointWriter), the health
// and the command line each as one group: a group the database did not take (failed, or the wait
// budget of the command that wrote it was spent) is written again each second, with the newest
// values, until it goes through.
//
// The heartbeat and the launch points are written only while this supervisor holds the database's
// points (databaseClaim.hpp, the point "mon/supervisor"): one system's supervisor to them.
// ClaimTheDatabase, at start-up, takes them, or throws when another supervisor that runs (or may
// run) holds them; HoldsTheDatabase looks again at most once a second (a database that failed at
// start-up is claimed once it answers; a claim found taken by another supervisor is let go, with an
// ERROR naming it). Destruction frees the point while it names this supervisor. A launch-point group
// not written for want of the claim waits in the point writer as a failed one does.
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
#include "vornsup/databaseClaim.hpp"
#include "vornsup/sharedSlot.hpp"

#include "pesk/pykPesk.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::app {

class PeskInterface : public sek::PeskInterface {
 public:
  explicit PeskInterface(const std::string& prefix);
  ~PeskInterface() override;

  // As the framework's, and keeps "cfg/req_endpoint" for the claim's text.
  void SetConfig(const sek::Config& config) override;
  void SetControlState(const std::string& state) override;
  // At start-up, once the database is configured: claims its points, logging what it found (a WARN
  // for points taken over from a supervisor that has ended, or for a database that cannot tell now).
  // Throws std::runtime_error naming the supervisor that holds them and what to do.
  void ClaimTheDatabase();
  // True while this supervisor holds the database's points; at most once a second it looks again.
  bool HoldsTheDatabase();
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

  // Looks at the claim (the caller holds m_claimMutex) and says what changed; at start-up a claim
  // held by another supervisor is thrown instead.
  void LookAtClaim(bool atStart);

  SharedSlot<sek::PeskAsyncWriter> m_writer;
  std::shared_ptr<sek::PointWriter> m_pointWriter;

  static constexpr std::chrono::seconds kClaimLook{1};
  enum class ClaimState { kNotTried, kHeld, kPending, kHeldElsewhere };
  // One look at a time; guards the members below (a caller that finds it taken reads m_claimHeld).
  std::mutex m_claimMutex;
  std::atomic<bool> m_claimHeld{false};
  std::atomic<std::int64_t> m_nextClaimLook{0};  // steady clock, ns; 0: now
  ClaimState m_claimState = ClaimState::kNotTried;
  std::optional<DatabaseClaim::Holder> m_self;  // this supervisor as the point names it, once it claimed
  std::string m_heldBy;                         // the text of the other supervisor last reported
  std::string m_endpoint;                       // "cfg/req_endpoint"
};

}  // namespace vorn::app
