#include "sek/pointWriter.hpp"

#include "pesk/pykPesk.hpp"
#include "skolt/logger.hpp"

#include <algorithm>
#include <exception>
#include <optional>

namespace sek {

namespace {

// Runs the job; a job that throws is done (dropped), after its ERROR line.
bool RunJob(const std::string& key, const PointWriter::Job& job) {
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

PointWriter::PointWriter(std::chrono::milliseconds retryPause, std::chrono::milliseconds lastPass)
    : m_retryPause(retryPause), m_lastPass(lastPass), m_thread([this] { Run(); }) {}

PointWriter::~PointWriter() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

bool PointWriter::QueuedLocked(const std::string& key) const {
  return std::any_of(m_jobs.begin(), m_jobs.end(), [&](const Queued& w) { return w.key == key; });
}

bool PointWriter::TakenLocked(const std::string& key) const {
  return (m_busy && m_runningKey == key) || m_inCaller.contains(key) || QueuedLocked(key);
}

void PointWriter::PostLocked(const std::string& key, Job job) {
  const auto waiting = std::find_if(m_jobs.begin(), m_jobs.end(), [&](const Queued& w) { return w.key == key; });
  if (waiting != m_jobs.end()) {
    waiting->job = std::move(job);
    waiting->due = {};
  } else {
    m_jobs.push_back({key, std::move(job), {}});
  }
}

void PointWriter::Post(const std::string& key, Job job) {
  {
    std::lock_guard lock(m_mutex);
    PostLocked(key, std::move(job));
  }
  m_wake.notify_one();
}

bool PointWriter::Write(const std::string& key, Job job) {
  {
    std::unique_lock lock(m_mutex);
    if (TakenLocked(key)) {
      // Behind the one that waits or runs: never before it.
      PostLocked(key, std::move(job));
      lock.unlock();
      m_wake.notify_one();
      return false;
    }
    m_inCaller.insert(key);
  }
  const bool done = RunJob(key, job);
  {
    std::lock_guard lock(m_mutex);
    m_inCaller.erase(key);
    // Tried again later, unless a newer job of its key came meanwhile, or the writer ends.
    if (!done && !QueuedLocked(key) && !m_stop) {
      m_jobs.push_back({key, std::move(job), std::chrono::steady_clock::now() + m_retryPause});
    }
  }
  m_wake.notify_one();
  return done;
}

bool PointWriter::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_idle.wait_for(lock, timeout, [this] { return m_jobs.empty() && !m_busy; });
}

std::size_t PointWriter::Waiting() const {
  std::lock_guard lock(m_mutex);
  return m_jobs.size() + (m_busy ? 1 : 0);
}

void PointWriter::Run() {
  std::optional<juv::pesk::PykPeskWaitBudget> lastPass;  // the end's one more try of each job
  std::unique_lock lock(m_mutex);
  while (!m_stop || !m_jobs.empty()) {
    if (m_stop && !lastPass) lastPass.emplace(m_lastPass);
    // The first job that is due and whose key no caller runs; at the end, every job once more, due
    // or not.
    const auto now = std::chrono::steady_clock::now();
    const auto free = [this](const Queued& w) { return !m_inCaller.contains(w.key); };
    auto next = std::find_if(m_jobs.begin(), m_jobs.end(),
                             [&](const Queued& w) { return free(w) && (m_stop || w.due <= now); });
    if (next == m_jobs.end()) {
      std::optional<std::chrono::steady_clock::time_point> due;
      for (const Queued& w : m_jobs) {
        if (free(w) && (!due || w.due < *due)) due = w.due;
      }
      if (due) {
        m_wake.wait_until(lock, *due);
      } else {
        m_wake.wait(lock);  // nothing, or only keys that callers run: their end wakes the thread
      }
      continue;
    }
    Queued waiting = std::move(*next);
    m_jobs.erase(next);
    m_busy = true;
    m_runningKey = waiting.key;
    lock.unlock();
    const bool done = RunJob(waiting.key, waiting.job);
    lock.lock();
    m_busy = false;
    m_runningKey.clear();
    // Tried again later, unless a newer job of its key came meanwhile, or the writer ends.
    if (!done && !QueuedLocked(waiting.key) && !m_stop) {
      waiting.due = std::chrono::steady_clock::now() + m_retryPause;
      m_jobs.push_back(std::move(waiting));
    }
    if (m_jobs.empty()) m_idle.notify_all();
  }
  m_idle.notify_all();
}

std::uint64_t UnwrittenCount::Failed(Clock::time_point now) {
  if (m_writtenSince && now - m_last > juv::pesk::PykPesk::kRelapseWindow) m_count = 0;
  m_writtenSince = false;
  m_last = now;
  return ++m_count;
}

}  // namespace sek
