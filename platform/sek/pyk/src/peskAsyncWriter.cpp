#include "sek/peskAsyncWriter.hpp"

#include "skolt/logger.hpp"

namespace sek {

namespace {
void CheckDurations(std::chrono::seconds timeout, std::chrono::milliseconds period) {
  if (timeout.count() <= 0) {
    throw std::invalid_argument("PeskAsyncWriter: connection time-out " + std::to_string(timeout.count()) +
                                " s is not positive");
  }
  if (period.count() <= 0) {
    throw std::invalid_argument("PeskAsyncWriter: period " + std::to_string(period.count()) + " ms is not positive");
  }
}
}  // namespace

PeskAsyncWriter::PeskAsyncWriter(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period)
    : m_timeout(connectionTimeout), m_period(period) {
  CheckDurations(connectionTimeout, period);
}

PeskAsyncWriter::~PeskAsyncWriter() { StopWriter(); }

void PeskAsyncWriter::Configure(std::chrono::seconds connectionTimeout, std::chrono::milliseconds period,
                                const std::string& prefix) {
  CheckDurations(connectionTimeout, period);
  std::lock_guard lock(m_mutex);
  m_reconnect = m_reconnect || connectionTimeout != m_timeout;
  m_timeout = connectionTimeout;
  m_period = period;
  m_prefix = prefix;
}

void PeskAsyncWriter::StartWriter() {
  std::lock_guard lock(m_mutex);
  if (m_thread.joinable()) return;
  m_stop = false;
  m_thread = std::thread([this] { Run(); });
}

void PeskAsyncWriter::StopWriter() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable()) return;
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

bool PeskAsyncWriter::IsRunning() const {
  std::lock_guard lock(m_mutex);
  return m_thread.joinable() && !m_stop;
}

void PeskAsyncWriter::Set(const std::string& leaf, Value value) {
  const auto now = juv::pesk::PykPeskUtil::Now();
  std::lock_guard lock(m_mutex);
  m_waiting[leaf] = Entry{std::move(value), now};
}

std::string PeskAsyncWriter::GetPrefix() const {
  std::lock_guard lock(m_mutex);
  return m_prefix;
}

std::chrono::milliseconds PeskAsyncWriter::GetPeriod() const {
  std::lock_guard lock(m_mutex);
  return m_period;
}

std::chrono::seconds PeskAsyncWriter::GetConnectionTimeout() const {
  std::lock_guard lock(m_mutex);
  return m_timeout;
}

std::size_t PeskAsyncWriter::Pending() const {
  std::lock_guard lock(m_mutex);
  return m_waiting.size() + m_inFlight;
}

std::uint64_t PeskAsyncWriter::Written() const {
  std::lock_guard lock(m_mutex);
  return m_written;
}

void PeskAsyncWriter::Run() {
  std::unique_lock lock(m_mutex);
  bool last = false;
  while (!last) {
    m_wake.wait_for(lock, m_period, [this] { return m_stop; });
    last = m_stop;  // a stop still writes what is waiting, once
    lock.unlock();
    WriteWaiting();
    lock.lock();
  }
}

void PeskAsyncWriter::WriteWaiting() {
  std::map<std::string, Entry> batch;
  std::string prefix;
  bool reconnect = false;
  std::chrono::seconds timeout{};
  {
    std::lock_guard lock(m_mutex);
    batch.swap(m_waiting);
    m_inFlight = batch.size();
    prefix = m_prefix;
    reconnect = m_reconnect;
    timeout = m_timeout;
    m_reconnect = false;
  }
  if (reconnect) {
    try {
      m_adapter.Connect({}, timeout);
    } catch (const std::exception& e) {
      VORN_LOG_ERROR("PeskAsyncWriter: no online-database client: {}", e.what());
    }
  }
  std::map<std::string, Entry> failed;
  std::uint64_t written = 0;
  for (auto& [leaf, entry] : batch) {
    const bool ok = std::visit([&](const auto& v) { return m_adapter.TrySet(prefix + leaf, v, entry.timestamp); },
                               entry.value);
    if (ok) {
      ++written;
    } else {
      failed.emplace(leaf, std::move(entry));
    }
  }
  std::lock_guard lock(m_mutex);
  m_written += written;
  m_inFlight = 0;
  // A value set meanwhile is newer than the one that failed: keep the newer.
  for (auto& [leaf, entry] : failed) m_waiting.emplace(leaf, std::move(entry));
  if (!failed.empty() && !m_failing) {
    m_failing = true;
    VORN_LOG_WARN("PeskAsyncWriter: cannot write to the online database; {} values wait for it", m_waiting.size());
  } else if (failed.empty() && m_failing && !batch.empty()) {
    m_failing = false;
    VORN_LOG_INFO("PeskAsyncWriter: the online database takes values again");
  }
}

}  // namespace sek
