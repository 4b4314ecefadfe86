// The service's data context: the one object through which the actions and the publisher reach the
// configuration, the online-database interface, the asynchronous online-database writer and the
// library's entry object LibMain. It is a local of main and lives until main returns.
//
// The shared-memory name prefix of every topic the service and the library open is the one given
// to the constructor: the program gives the empty prefix under which the supervisor attaches, or
// the test-only prefix of the environment variable VORN_TEST_SHM_PREFIX (main.cpp). The registered
// key "cfg/shm_prefix" never reaches the library: a configuration file or "-s" that sets it is
// logged (WARN) and otherwise ignored, so that no deployment hides its service from the supervisor.
//
// Initialize (called by the framework once the configuration file is loaded), in this order:
//  1. LibMain is made with the constructor's prefix (a WARN names a "cfg/shm_prefix" that differs
//     from it, and a non-empty prefix); then, before any topic is made or opened, a live process
//     listed as the creator of a segment under the prefix (another system's service on this host's
//     topics, shmif/shmCreators.hpp) ends start-up: std::runtime_error naming it, its pid and the
//     topics, and what to do;
//  2. the asynchronous writer takes "cfg/pesk_conn_timeout" s, "cfg/pesk_async_period" ms and the
//     online-database prefix (a period that is not positive: std::invalid_argument naming the key);
//  3. the simulated-centroid subscriber is installed in SimSourceManager with the site's DDS
//     properties, and configured with "cfg/sim_cent_err_uri" when that is set;
//  4. "cfg/telegraf_host" and "cfg/telegraf_port" become the telemetry sender library's defaults
//     when both are set and the port is not negative (a port above 65535: std::invalid_argument
//     naming the key; port 0 sends no telemetry);
//  5. LibMain::SetupThreads builds the library's stream units from the configuration; the time it
//     returns is when the library took the values it starts with (GetValuesTakenTime).
// Every error leaves Initialize, and so the framework's Init: the program ends with exit code 1.
//
// UpdateDb hands the configuration to the online-database interface, whose prefix is then
// "cfg/pesk_uri_prefix" ending in "/" (points lie at "cfg/pesk_uri_prefix" + "/" + name), set in one
// step. ReloadConfig reads "cfg/filename" again (Config::Reload: checked whole; a refused file
// changes nothing; only "log_level" is taken, the rest waits for a restart), then UpdateDb.
// Destruction: the simulated-centroid subscriber is released, then LibMain (which tears the
// registry down first), the writer, the interface and the configuration.
//
// Threads: Initialize, ReloadConfig, UpdateDb and destruction in the main thread; the library's
// threads and the publisher read the members concurrently. The data context takes no lock (it only
// holds LoopNoteMutex for the publisher and the actions).
#pragma once

#include "zarn/config.hpp"
#include "zarn/peskInterface.hpp"

#include "sek/dataContext.hpp"
#include "sek/peskAsyncWriter.hpp"
#include "zarnlib/libMain.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace zarn {

class DataContext : public sek::DataContext {
 public:
  // The environment variable through which a test gives the program a shared-memory prefix of its
  // own; no configuration key or option sets it.
  static constexpr const char* kTestShmPrefixVariable = "VORN_TEST_SHM_PREFIX";

  // shmPrefix: the shared-memory name prefix of the service and its library; the service runs
  // with the empty one, tests with one of their own.
  explicit DataContext(std::string shmPrefix = "");
  ~DataContext() override;

  void Initialize() override;
  void ReloadConfig() override;
  Config& GetConfig() override;
  void UpdateDb() override;
  PeskInterface& GetPeskInterface() override;

  // The library's entry object; std::logic_error before Initialize has made it.
  vorn::zarn::LibMain& GetLibMain();
  // When the library took the values it starts with (its units built from the configuration, the
  // control mode its first): the time stamp of the points that show them; 0 before Initialize.
  juv::pesk::PykPeskTimestamp GetValuesTakenTime() const noexcept { return m_valuesTaken; }
  sek::PeskAsyncWriter& GetPeskAsyncWriter() noexcept { return m_writer; }
  // The shared-memory prefix of the service and its library (the constructor's).
  const std::string& GetShmPrefix() const noexcept { return m_shmPrefix; }
  // Held by the publisher from its look at the library's loop to the note it sets from it, and by the
  // actions that stop the library's threads while they end the judging and clear the note (not while
  // the threads are joined): a look made before a stop never sets its note after it.
  std::mutex& LoopNoteMutex() noexcept { return m_loopNoteMutex; }

 private:
  void InstallCentroidSimulator();
  void SetTelegrafAddress();

  Config m_config;
  PeskInterface m_pesk;
  sek::PeskAsyncWriter m_writer;
  const std::string m_shmPrefix;
  std::optional<vorn::zarn::LibMain> m_libMain;  // made by Initialize
  juv::pesk::PykPeskTimestamp m_valuesTaken = 0;  // set by Initialize
  std::mutex m_loopNoteMutex;
};

}  // namespace zarn
