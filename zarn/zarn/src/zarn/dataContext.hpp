// The service's data context: the one object through which the actions and the publisher reach the
// configuration, the online-database interface, the asynchronous online-database writer and the
// library's entry object LibMain. It is a local of main and lives until main returns.
//
// Initialize (called by the framework once the configuration file is loaded), in this order:
//  1. LibMain is made with "cfg/shm_prefix" of the loaded configuration (the shared-memory name
//     prefix of every topic the service and the library open; empty by default, which is what the
//     supervisor uses);
//  2. the asynchronous writer takes "cfg/pesk_conn_timeout" s, "cfg/pesk_async_period" ms and the
//     online-database prefix (a period that is not positive: std::invalid_argument naming the key);
//  3. the simulated-centroid subscriber is installed in SimSourceManager with the site's DDS
//     properties, and configured with "cfg/sim_cent_err_uri" when that is set;
//  4. "cfg/telegraf_host" and "cfg/telegraf_port" become the telemetry sender library's defaults
//     when both are set and the port is not negative (a port above 65535: std::invalid_argument
//     naming the key; port 0 sends no telemetry);
//  5. LibMain::SetupThreads builds the library's stream units from the configuration.
// Every error leaves Initialize, and so the framework's Init: the program ends with exit code 1.
//
// UpdateDb hands the configuration to the online-database interface; the interface's prefix then
// ends in "/" (points lie at "cfg/pesk_uri_prefix" + "/" + name).
// Destruction: the simulated-centroid subscriber is released, then LibMain (which tears the
// registry down first), the writer, the interface and the configuration.
//
// Threads: Initialize, ReloadConfig, UpdateDb and destruction in the main thread; the library's
// threads and the publisher read the members concurrently. The data context takes no lock.
#pragma once

#include "zarn/config.hpp"
#include "zarn/peskInterface.hpp"

#include "sek/dataContext.hpp"
#include "sek/peskAsyncWriter.hpp"
#include "zarnlib/libMain.hpp"

#include <optional>
#include <string>

namespace zarn {

class DataContext : public sek::DataContext {
 public:
  DataContext();
  ~DataContext() override;

  void Initialize() override;
  void ReloadConfig() override;
  Config& GetConfig() override;
  void UpdateDb() override;
  PeskInterface& GetPeskInterface() override;

  // The library's entry object; std::logic_error before Initialize has made it.
  vorn::zarn::LibMain& GetLibMain();
  sek::PeskAsyncWriter& GetPeskAsyncWriter() noexcept { return m_writer; }
  // The shared-memory prefix LibMain was made with; empty before Initialize.
  const std::string& GetShmPrefix() const noexcept { return m_shmPrefix; }

 private:
  void InstallCentroidSimulator();
  void SetTelegrafAddress();

  Config m_config;
  PeskInterface m_pesk;
  sek::PeskAsyncWriter m_writer;
  std::string m_shmPrefix;
  std::optional<vorn::zarn::LibMain> m_libMain;  // made by Initialize
};

}  // namespace zarn
