// The base of an application's data context: the one object through which its actions and
// activities reach its configuration and shared state.
//
// The framework calls, during Application::Init and after the configuration file is loaded,
// UpdateDb (hand the configuration to the online-database interface) and then Initialize.
// ReloadConfig reads "cfg/filename" again (Config::Reload: checked whole, the keys a reload takes
// taken, the rest named as waiting for a restart) and calls UpdateDb; a refused file changes nothing.
//
// Time-reference health: TRS_OK 1 and TRS_NOT_MONITORED 2 are the states in which the clock can
// be trusted; TRS_UNKNOWN 0 and TRS_BAD 3 are not. It starts at TRS_NOT_MONITORED; with
// "cfg/trs_health_enabled" the application's monitor sets it (Application).
//
// Threads: SetTrsHealth and GetTrsHealth from any thread; the rest as the program decides.
#pragma once

#include "sek/config.hpp"

#include <atomic>
#include <cstdint>

namespace sek {

class PeskInterface;  // the online-database interface; a program's data context provides it

enum TrsHealthState : std::int32_t {
  TRS_UNKNOWN = 0,
  TRS_OK = 1,
  TRS_NOT_MONITORED = 2,
  TRS_BAD = 3,
};

class DataContext {
 public:
  DataContext();
  virtual ~DataContext();
  DataContext(const DataContext&) = delete;
  DataContext& operator=(const DataContext&) = delete;

  virtual void Initialize();
  virtual void ReloadConfig();
  virtual Config& GetConfig() = 0;
  virtual void UpdateDb();
  // The program's online-database interface; sek::Exception when the program has none.
  virtual PeskInterface& GetPeskInterface();
  virtual void SetTrsHealth(TrsHealthState state);
  virtual TrsHealthState GetTrsHealth() const;

 private:
  std::atomic<std::int32_t> m_trsHealth{TRS_NOT_MONITORED};
};

}  // namespace sek
