#include "zarnlib/statistics.hpp"

#include "skolt/logger.hpp"

#include <cmath>

namespace vorn::zarn {

namespace {

std::int64_t TaiNs(const hirlo::Hirlo::time_point& t) noexcept { return t.time_since_epoch().count(); }

void Accumulate(Statistics::Record& record, std::int64_t expected, std::int64_t actual) noexcept {
  // Wrapping unsigned arithmetic: the sums are allowed to overflow, the difference is not.
  const std::uint64_t deviation = static_cast<std::uint64_t>(actual) - static_cast<std::uint64_t>(expected);
  const std::uint64_t magnitude = static_cast<std::int64_t>(deviation) < 0 ? 0 - deviation : deviation;
  record.sum += magnitude;
  record.sum_sq += magnitude * magnitude;
  if (static_cast<std::int64_t>(magnitude) > record.max) record.max = static_cast<std::int64_t>(magnitude);
}

}  // namespace

void Statistics::Enable(std::chrono::nanoseconds period) {
  {
    std::lock_guard lock(m_mutex);
    m_period = period.count();
    m_started = false;
    ++m_enableCount;
  }
  m_enabled.store(true, std::memory_order_relaxed);
}

void Statistics::Update(const hirlo::Hirlo::time_point& sent, const hirlo::Hirlo::time_point& received) {
  if (!IsEnabled()) return;
  std::lock_guard lock(m_mutex);
  UpdateLocked(TaiNs(sent), TaiNs(received));
}

void Statistics::UpdateLocked(std::int64_t sent, std::int64_t received) noexcept {
  if (!m_started) {
    m_count = 0;
    m_sent = Record{sent, 0, 0, 0};
    m_received = Record{received, 0, 0, 0};
    m_started = true;
    return;
  }
  const auto steps = static_cast<std::uint64_t>(m_period) * (m_count + 1);
  Accumulate(m_sent, static_cast<std::int64_t>(static_cast<std::uint64_t>(m_sent.start) + steps), sent);
  Accumulate(m_received, static_cast<std::int64_t>(static_cast<std::uint64_t>(m_received.start) + steps), received);
  ++m_count;
}

void Statistics::Print() {
  if (!IsEnabled()) return;
  std::uint64_t count = 0;
  Record sent;
  Record received;
  {
    std::lock_guard lock(m_mutex);
    if (!m_started) return;
    count = m_count;
    sent = m_sent;
    received = m_received;
    m_started = false;
  }
  VORN_LOG_TRACE("Stream {}: num_samples = {}", m_streamNumber, count);
  const std::pair<const char*, const Record*> series[] = {{"sent", &sent}, {"received", &received}};
  for (const auto& [name, record] : series) {
    VORN_LOG_TRACE("  Jitter {}: max = {:.4} [us]", name, static_cast<double>(record->max) / 1000.0);
    VORN_LOG_TRACE("  Jitter {}: mean = {:.4} [us]", name, static_cast<double>(GetMean(count, *record)) / 1000.0);
    VORN_LOG_TRACE("  Jitter {}: stddev = {:.4} [us]", name, static_cast<double>(GetStdDev(count, *record)) / 1000.0);
  }
}

std::uint64_t Statistics::GetMean(std::uint64_t n, const Record& record) noexcept {
  return n == 0 ? 0 : record.sum / n;
}

std::uint64_t Statistics::GetStdDev(std::uint64_t n, const Record& record) noexcept {
  if (n < 2) return 0;
  // The square of the sum leaves 64 bits once the deviations add up to about 4.3 s; a wrapped
  // square would give a meaningless figure, so it is formed in 128 bits. The quotient is at most
  // the sum of squares and fits again.
  const auto sumSquaredOverN =
      static_cast<std::uint64_t>(static_cast<unsigned __int128>(record.sum) * record.sum / n);
  const std::uint64_t variance = (record.sum_sq - sumSquaredOverN) / (n - 1);
  return static_cast<std::uint64_t>(std::sqrt(static_cast<double>(variance)));
}

void Statistics::CountLateCentroiding() {
  std::lock_guard lock(m_mutex);
  ++m_lateCentroiding[m_streamNumber];
}

std::uint64_t Statistics::LateCentroidingCount() const {
  std::lock_guard lock(m_mutex);
  const auto it = m_lateCentroiding.find(m_streamNumber);
  return it == m_lateCentroiding.end() ? 0 : it->second;
}

Statistics::Snapshot Statistics::GetSnapshot() const {
  std::lock_guard lock(m_mutex);
  return Snapshot{IsEnabled(), m_started, m_count, m_sent, m_received};
}

// The pending times are written by the sending and the receiving thread: both sides work under
// the object's mutex, so a pair is completed exactly once and never from a half-written time.
// While disabled neither side locks: the real-time threads call these for every sample.
void StatisticsBuffered::UpdateTsSent(const hirlo::Hirlo::time_point& t) {
  if (!IsEnabled()) return;
  std::lock_guard lock(m_mutex);
  DropStaleHalvesLocked();
  m_pendingSent = TaiNs(t);
  m_sentPending = true;
  CompletePairLocked();
}

void StatisticsBuffered::UpdateTsReceived(const hirlo::Hirlo::time_point& t) {
  if (!IsEnabled()) return;
  std::lock_guard lock(m_mutex);
  DropStaleHalvesLocked();
  m_pendingReceived = TaiNs(t);
  m_receivedPending = true;
  CompletePairLocked();
}

// A half stored before a Disable/Enable would otherwise latch the new grid from a time of long ago.
void StatisticsBuffered::DropStaleHalvesLocked() noexcept {
  if (m_halvesEnableCount == m_enableCount) return;
  m_halvesEnableCount = m_enableCount;
  m_sentPending = false;
  m_receivedPending = false;
}

void StatisticsBuffered::CompletePairLocked() noexcept {
  if (!m_sentPending || !m_receivedPending) return;
  if (IsEnabled()) UpdateLocked(m_pendingSent, m_pendingReceived);
  m_sentPending = false;
  m_receivedPending = false;
}

void StatisticsDuration::Update(std::chrono::nanoseconds d) {
  std::lock_guard lock(m_mutex);
  const std::int64_t ns = d.count();
  if (!m_started) {
    m_stats = StatsDuration{0, ns, 0, 0, 0};
    m_started = true;
    return;
  }
  if (m_stats.count == 0) m_stats.origin = ns;
  m_stats.sum += ns;
  const __int128 difference = static_cast<__int128>(ns) - m_stats.origin;
  const auto magnitude = static_cast<unsigned __int128>(difference < 0 ? -difference : difference);
  m_stats.sum_sq += magnitude * magnitude;
  if (ns > m_stats.max) m_stats.max = ns;
  ++m_stats.count;
}

std::int64_t StatisticsDuration::GetMean(const StatsDuration& s) noexcept {
  // Truncated toward zero; the mean of 64-bit durations fits 64 bits.
  return s.count == 0 ? 0 : static_cast<std::int64_t>(s.sum / static_cast<__int128>(s.count));
}

std::int64_t StatisticsDuration::GetStdDev(const StatsDuration& s) noexcept {
  if (s.count < 2) return 0;
  const __int128 differences = s.sum - static_cast<__int128>(s.origin) * static_cast<__int128>(s.count);
  const auto magnitude = static_cast<unsigned __int128>(differences < 0 ? -differences : differences);
  const unsigned __int128 sumSquaredOverN = magnitude * magnitude / s.count;
  // sum_sq >= differences^2 / n for any values (and the quotient is truncated), so this never wraps.
  const unsigned __int128 variance = (s.sum_sq - sumSquaredOverN) / (s.count - 1);
  return static_cast<std::int64_t>(std::sqrt(static_cast<long double>(variance)));
}

void StatisticsDuration::GetValues(double& max_us, double& mean_us, double& stddev_us) {
  StatsDuration s;
  {
    std::lock_guard lock(m_mutex);
    if (!m_started) return;
    s = m_stats;
    m_started = false;
  }
  max_us = static_cast<double>(s.max / 1000);
  mean_us = static_cast<double>(GetMean(s) / 1000);
  stddev_us = static_cast<double>(GetStdDev(s) / 1000);
}

}  // namespace vorn::zarn
