/*
 * Runs posted jobs on one background thread that takes them out of a keyed queue. Post fills the
 * queue and wakes the thread, Run executes the first due job with the mutex released and requeues
 * it if it failed, and Drain waits for the moment when nothing is queued or running.
 */
#include "zarn/pointWriter.hpp"

#include "skolt/logger.hpp"

#include <algorithm>
#include <exception>

namespace zarn {

namespace {

// Runs the job; a job that throws is done (dropped), after its ERROR line.
bool RunJob(const std::string& key, const PointWriter::Job& job) {
  // An exception leaving the thread's function would end the whole program, so it is stopped here.
  try {
    return job();
  } catch (const std::exception& e) {
    VORN_LOG_ERROR("{}: the online-database points were not written: {}", key, e.what());
  } catch (...) {
    VORN_LOG_ERROR("{}: the online-database points were not written: unknown exception", key);
  }
  return true;
}

}  // namespace

PointWriter::PointWriter(std::chrono::milliseconds retryPause) : m_retryPause(retryPause), m_thread([this] { Run(); }) {}

PointWriter::~PointWriter() {
  {
    std::lock_guard lock(m_mutex);
    // Set under the mutex so that Run cannot miss it between testing its condition and starting to
    // wait.
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void PointWriter::Post(const std::string& key, Job job) {
  {
    std::lock_guard lock(m_mutex);
    const auto waiting = std::find_if(m_jobs.begin(), m_jobs.end(), [&](const Waiting& w) { return w.key == key; });
    if (waiting != m_jobs.end()) {
      waiting->job = std::move(job);
      // The zero time point is already past, so the new job does not sit out the retry pause of
      // the one it replaces.
      waiting->due = {};
    } else {
      m_jobs.push_back({key, std::move(job), {}});
    }
  }
  m_wake.notify_one();
}

bool PointWriter::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  // A running job has left the queue, so an empty queue alone does not mean the work is done.
  return m_idle.wait_for(lock, timeout, [this] { return m_jobs.empty() && !m_busy; });
}

void PointWriter::Run() {
  std::unique_lock lock(m_mutex);
  while (!m_stop || !m_jobs.empty()) {
    // The first job that is due; at the end, every job once more, due or not.
    const auto now = std::chrono::steady_clock::now();
    auto next = std::find_if(m_jobs.begin(), m_jobs.end(), [&](const Waiting& w) { return m_stop || w.due <= now; });
    if (next == m_jobs.end()) {
      if (m_jobs.empty()) {
        m_wake.wait(lock);
      } else {
        const auto due = std::min_element(m_jobs.begin(), m_jobs.end(),
                                          [](const Waiting& a, const Waiting& b) { return a.due < b.due; })->due;
        m_wake.wait_until(lock, due);
      }
      continue;
    }
    // Moved out and erased before the unlock, because a Post during the run may change the deque
    // and invalidate the iterator.
    Waiting waiting = std::move(*next);
    m_jobs.erase(next);
    m_busy = true;
    lock.unlock();
    const bool done = RunJob(waiting.key, waiting.job);
    lock.lock();
    m_busy = false;
    // Tried again later, unless a newer job of its key came meanwhile, or the writer ends.
    const bool replaced =
        std::any_of(m_jobs.begin(), m_jobs.end(), [&](const Waiting& w) { return w.key == waiting.key; });
    // A job failing at 5.0 s with a 1000 ms pause is due at 6.0 s, behind the jobs already queued.
    // Once m_stop is set nothing is requeued, so the loop ends even if the database keeps failing.
    if (!done && !replaced && !m_stop) {
      waiting.due = std::chrono::steady_clock::now() + m_retryPause;
      m_jobs.push_back(std::move(waiting));
    }
    if (m_jobs.empty()) m_idle.notify_all();
  }
  m_idle.notify_all();
}

}  // namespace zarn
