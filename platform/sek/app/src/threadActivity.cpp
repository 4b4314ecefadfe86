/*
 * Runs an activity's work in a thread of its own. start launches Body, which calls Run and logs
 * what it throws; stop sets the flag, wakes a waiting Run and joins.
 */
#include "sek/threadActivity.hpp"

#include "sek/logger.hpp"

#include "skolt/logger.hpp"

#include <exception>

namespace sek {

ThreadActivity::ThreadActivity(std::string id) : drelm::Activity(std::move(id)) {}

ThreadActivity::~ThreadActivity() {
  // The thread cannot be stopped here: the derived part that Run belongs to is already destroyed.
  if (m_thread.joinable()) {
    VORN_LOG_AT(GetLogger(), log4cplus::FATAL_LOG_LEVEL, "Activity {} destroyed while its thread runs", getId());
    std::terminate();
  }
}

void ThreadActivity::start(drelm::Context*) { StartThread(); }

void ThreadActivity::stop(drelm::Context*) {
  {
    // Set under the mutex, so WaitForStop cannot miss the wake-up between testing the flag and
    // going to sleep.
    std::lock_guard lock(m_mutex);
    m_stop.store(true, std::memory_order_release);
  }
  m_wake.notify_all();
  JoinThread();
}

std::thread::native_handle_type ThreadActivity::GetNativeHandle() { return m_thread.native_handle(); }

bool ThreadActivity::IsThreadJoined() const { return !m_thread.joinable(); }

void ThreadActivity::StartThread() {
  // A thread whose Run has returned stays joinable, so a new start needs a stop first.
  if (m_thread.joinable()) {
    VORN_LOG_AT(GetLogger(), log4cplus::WARN_LOG_LEVEL, "Activity {} is already running", getId());
    return;
  }
  m_stop.store(false, std::memory_order_release);
  m_thread = std::thread([this] { Body(); });
}

void ThreadActivity::JoinThread() {
  // A thread cannot join itself, so a stop from within Run only sets the flag.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

// True when the time passed without a stop, false as soon as one is requested.
bool ThreadActivity::WaitForStop(std::chrono::nanoseconds time) {
  std::unique_lock lock(m_mutex);
  return !m_wake.wait_for(lock, time, [this] { return m_stop.load(std::memory_order_acquire); });
}

void ThreadActivity::Body() {
  try {
    Run();
  } catch (const std::exception& e) {
    VORN_LOG_AT(GetLogger(), log4cplus::ERROR_LOG_LEVEL, "Activity {} ended with an error: {}", getId(), e.what());
  } catch (...) {
    VORN_LOG_AT(GetLogger(), log4cplus::ERROR_LOG_LEVEL, "Activity {} ended with an unknown exception", getId());
  }
}

}  // namespace sek
