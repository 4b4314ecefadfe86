#include "zarnlib/streamState.hpp"

namespace vorn::zarn {

using common::shmif::InterfaceMetric;

namespace {

float Seconds(std::int64_t ns) noexcept { return static_cast<float>(ns) / 1e9f; }

}  // namespace

void StreamState::Timing::Record(std::int64_t t) noexcept {
  if (last_sample_time != 0) {
    period_valid = true;
    last_interval = t - last_sample_time;
  }
  last_sample_time = t;
  if (last_interval != 0) {
    if (last_interval >= max_interval) max_interval = last_interval;
    if (last_interval <= min_interval) min_interval = last_interval;
  }
}

InterfaceMetric StreamState::MakeRecord(const Timing& timing, std::uint32_t samples,
                                        std::uint32_t errors) const noexcept {
  InterfaceMetric r{};
  r.timestamp = hirlo::Hirlo::now().time_since_epoch().count();
  r.valid = timing.period_valid ? 1 : 0;
  r.stream_id = m_streamId;
  r.enabled = 1;
  r.sample_count = samples;
  r.error_count = errors;
  r.max_period = Seconds(timing.max_interval);
  r.min_period = Seconds(timing.min_interval);
  r.period = Seconds(timing.last_interval);
  // Without a measured interval there is no rate: 0 rather than the infinity of 1 / 0.
  r.rate = r.period != 0.0f ? 1.0f / r.period : 0.0f;
  return r;
}

void InputStreamState::RecordValidSample(const hirlo::Hirlo::time_point& t) {
  std::lock_guard lock(m_mutex);
  ++m_sampleCount;
  m_timing.Record(t.time_since_epoch().count());
}

void InputStreamState::RecordInvalidSample(const hirlo::Hirlo::time_point& t) {
  std::lock_guard lock(m_mutex);
  ++m_errorCount;
  m_timing.Record(t.time_since_epoch().count());
}

InterfaceMetric InputStreamState::GetTopicData() const {
  std::lock_guard lock(m_mutex);
  return MakeRecord(m_timing, m_sampleCount, m_errorCount);
}

void InputStreamState::Reset() {
  std::lock_guard lock(m_mutex);
  m_timing = Timing{};
  m_sampleCount = 0;
  m_errorCount = 0;
}

void OutputStreamState::RecordSentSample(const hirlo::Hirlo::time_point& t) {
  std::lock_guard lock(m_mutex);
  ++m_sampleCount;
  m_timing.Record(t.time_since_epoch().count());
}

void OutputStreamState::RecordSendError() noexcept {
  std::lock_guard lock(m_mutex);
  ++m_errorCount;
}

InterfaceMetric OutputStreamState::GetTopicData() const {
  std::lock_guard lock(m_mutex);
  return MakeRecord(m_timing, m_sampleCount, m_errorCount);
}

void OutputStreamState::Reset() {
  std::lock_guard lock(m_mutex);
  m_timing = Timing{};
  m_sampleCount = 0;
  m_errorCount = 0;
}

}  // namespace vorn::zarn
