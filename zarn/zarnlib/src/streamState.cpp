#include "zarnlib/streamState.hpp"

#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace vorn::zarn {

using common::shmif::InterfaceMetric;

namespace {

float Seconds(std::int64_t ns) noexcept { return static_cast<float>(ns) / 1e9f; }

// "2.150 ms"
std::string Milliseconds(std::int64_t ns) { return fmt::format("{:.3f} ms", static_cast<double>(ns) / 1e6); }

// The bound of silence for an expected interval (known, above 0): kSilentIntervals of it, at least
// kSilentAtLeast; saturated rather than overflowing for an interval of centuries.
std::int64_t SilenceBound(std::int64_t expected) noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t intervals =
      expected > kMax / StreamState::kSilentIntervals ? kMax : expected * StreamState::kSilentIntervals;
  return std::max(intervals, static_cast<std::int64_t>(StreamState::kSilentAtLeast.count()));
}

StreamState::Silence SilenceOf(std::int64_t lastSample, std::int64_t expected, std::int64_t now) noexcept {
  StreamState::Silence s;
  if (lastSample == 0) return s;
  s.since_last = now - lastSample;
  s.expected = expected;
  if (expected <= 0) return s;
  s.bound = SilenceBound(expected);
  s.silent = s.since_last > s.bound;
  return s;
}

}  // namespace

StreamState::StreamState(common::shmif::DataStreamIdentifier id)
    : m_name(common::shmif::to_string(id)), m_streamId(id) {
  m_lines.emplace();
}

void StreamState::Timing::Record(std::int64_t t) noexcept {
  if (last_sample_time != 0) {
    period_valid = true;
    last_interval = t - last_sample_time;
    // A repeated time (0) or one that runs backwards tells nothing of the stream's pace.
    if (last_interval > 0) {
      recent_intervals[next_recent] = last_interval;
      next_recent = (next_recent + 1) % kExpectedSpan;
    }
  }
  last_sample_time = t;
  if (last_interval != 0) {
    if (last_interval >= max_interval) max_interval = last_interval;
    if (last_interval <= min_interval) min_interval = last_interval;
  }
}

std::int64_t StreamState::Timing::ExpectedInterval() const noexcept {
  return *std::max_element(recent_intervals.begin(), recent_intervals.end());
}

void StreamState::RecordSample(const hirlo::Hirlo::time_point& t, bool error) {
  std::lock_guard lock(m_mutex);
  ++(error ? m_errorCount : m_sampleCount);
  m_timing.Record(t.time_since_epoch().count());
}

void StreamState::CountError() noexcept {
  std::lock_guard lock(m_mutex);
  ++m_errorCount;
}

StreamState::Silence StreamState::SilenceAt(const hirlo::Hirlo::time_point& now) const {
  std::lock_guard lock(m_mutex);
  return SilenceOf(m_timing.last_sample_time, m_timing.ExpectedInterval(), now.time_since_epoch().count());
}

StreamState::Verdict StreamState::Judge(const hirlo::Hirlo::time_point& now) const {
  const std::int64_t nowNs = now.time_since_epoch().count();
  Verdict v;
  InterfaceMetric& r = v.record;
  bool watched = false;
  std::int64_t lastSample = 0;
  {
    std::lock_guard lock(m_mutex);
    const Timing& t = m_timing;
    v.own = SilenceOf(t.last_sample_time, t.ExpectedInterval(), nowNs);
    v.watchGeneration = m_watchGeneration;
    watched = m_watched;
    lastSample = t.last_sample_time;
    r.timestamp = nowNs;
    r.valid = t.period_valid ? 1 : 0;
    r.stream_id = m_streamId;
    r.enabled = 1;
    r.sample_count = m_sampleCount;
    r.error_count = m_errorCount;
    r.max_period = Seconds(t.max_interval);
    r.min_period = Seconds(t.min_interval);
    r.period = Seconds(v.own.silent ? v.own.since_last : t.last_interval);
  }
  // Without a measured interval there is no rate: 0 rather than the infinity of 1 / 0. A silent
  // stream carries none.
  r.rate = r.period != 0.0f && !v.own.silent ? 1.0f / r.period : 0.0f;
  // Judged after the mutex is released: an output asks its input, under the input's own mutex.
  r.stale = watched && StaleAt(now, v.own, lastSample) ? 1 : 0;
  return v;
}

InterfaceMetric StreamState::GetTopicData() const { return Judge(hirlo::Hirlo::now()).record; }

InterfaceMetric StreamState::GetTopicDataAt(const hirlo::Hirlo::time_point& now) const { return Judge(now).record; }

InterfaceMetric StreamState::PublishRecord() {
  using Line = common::RepeatingCondition::Line;
  const hirlo::Hirlo::time_point now = hirlo::Hirlo::now();
  const Verdict v = Judge(now);
  if (v.watchGeneration != m_linesGeneration) {
    // The units stopped or started again: what was said of the stream before holds no more.
    if (m_lines->Active() && m_spellTold) {
      VORN_LOG_INFO("{}: no longer judged stale: the library's stream units were stopped or started again", m_name);
    }
    m_lines.emplace();
    m_linesGeneration = v.watchGeneration;
    m_spellTold = false;
  }
  if (v.record.stale != 0) {
    if (const auto r = m_lines->Seen(); r.line != Line::kNone) {
      VORN_LOG_WARN("{}{}", StaleLine(now, v.own), common::RepeatNote(r));
      m_spellTold = true;
    }
  } else if (const auto r = m_lines->Cleared(); r.line == Line::kEnded) {
    VORN_LOG_INFO("{}: {} again ({})", m_name, FreshLine(), common::EndNote(r));
    m_spellTold = false;
  }
  return v.record;
}

void StreamState::Reset() {
  std::lock_guard lock(m_mutex);
  m_timing = Timing{};
  m_sampleCount = 0;
  m_errorCount = 0;
  m_watched = true;
  ++m_watchGeneration;
}

void StreamState::StopWatching() {
  std::lock_guard lock(m_mutex);
  if (!m_watched) return;
  m_watched = false;
  ++m_watchGeneration;
}

bool InputStreamState::StaleAt(const hirlo::Hirlo::time_point&, const Silence& own, std::int64_t) const {
  return own.silent;
}

std::string InputStreamState::StaleLine(const hirlo::Hirlo::time_point&, const Silence& own) const {
  return fmt::format("{}: silent: no sample for {}, where its last {} intervals were {} at most (silent after {} "
                     "without one)",
                     m_name, common::SecondsText(std::chrono::nanoseconds(own.since_last)), kExpectedSpan,
                     Milliseconds(own.expected), Milliseconds(own.bound));
}

std::string InputStreamState::FreshLine() const { return "samples"; }

void OutputStreamState::TakesValueOf(std::shared_ptr<const InputStreamState> source, std::string staleWords,
                                     std::string freshWords) {
  m_source = std::move(source);
  m_staleWords = std::move(staleWords);
  m_freshWords = std::move(freshWords);
}

bool OutputStreamState::StaleAt(const hirlo::Hirlo::time_point& now, const Silence&, std::int64_t lastSample) const {
  if (!m_source || lastSample == 0) return false;
  const Silence source = m_source->SilenceAt(now);
  if (!source.silent) return false;
  // A sample sent once the input had been without one for its bound was made with its last value.
  const std::int64_t sourceLast = now.time_since_epoch().count() - source.since_last;
  return lastSample - sourceLast > source.bound;
}

std::string OutputStreamState::StaleLine(const hirlo::Hirlo::time_point& now, const Silence&) const {
  const Silence source = m_source ? m_source->SilenceAt(now) : Silence{};
  return fmt::format("{}: {}: {} has had no sample for {}", m_name, m_staleWords,
                     m_source ? common::shmif::to_string(m_source->StreamId()) : std::string("its input"),
                     common::SecondsText(std::chrono::nanoseconds(source.since_last)));
}

std::string OutputStreamState::FreshLine() const { return m_freshWords; }

}  // namespace vorn::zarn
