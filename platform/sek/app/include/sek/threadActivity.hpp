// An activity that runs in a thread of its own while its state is active.
//
// The state chart starts it when its state is entered (start: a new thread runs Run) and stops it
// when the state is left (stop: the stop flag is set, then the thread is joined, so stop blocks
// until Run returns). Run polls IsStopRequested between its cycles; WaitForStop sleeps until a
// time has passed or a stop is requested, whichever comes first. An exception that leaves Run is
// logged at ERROR on the framework's logger and ends the thread.
//
// A start while the thread runs, and a stop while none runs, change nothing. The thread must have
// been joined before the activity is destroyed (the framework stops every activity when its event
// loop ends); destroying a running activity ends the process with std::terminate.
//
// Threads: start and stop from the event loop's thread; Run in the activity's thread.
#pragma once

#include "drelm/action.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sek {

class ThreadActivity : public drelm::Activity {
 public:
  explicit ThreadActivity(std::string id);
  ~ThreadActivity() override;

  void start(drelm::Context* context) override;
  void stop(drelm::Context* context) override;
  virtual std::thread::native_handle_type GetNativeHandle();
  virtual bool IsThreadJoined() const;
  virtual void StartThread();
  virtual void JoinThread();
  virtual void Run() = 0;

 protected:
  bool IsStopRequested() const noexcept { return m_stop.load(std::memory_order_acquire); }
  // Sleeps for the time or until a stop is requested; true when the time passed without a stop.
  bool WaitForStop(std::chrono::nanoseconds time);

 private:
  void Body();

  std::thread m_thread;
  std::atomic<bool> m_stop{false};  // set by stop, cleared by the next start
  std::mutex m_mutex;               // with m_wake, for WaitForStop
  std::condition_variable m_wake;
};

class ConfigurableActivity : public ThreadActivity {
 public:
  using ThreadActivity::ThreadActivity;
  virtual void Initialize() {}
  virtual void Configure(const std::vector<std::string>& /*parameters*/) {}
};

}  // namespace sek
