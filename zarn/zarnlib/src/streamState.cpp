#include "zarnlib/streamState.hpp"

#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace vorn::zarn {

using common::shmif::InterfaceMetric;

namespace {

float Seconds(std::int64_t ns) noexcept { return static_cast<float>(ns) / 1e9f; }

// "2.150 ms"
std::string Milliseconds(std::int64_t ns) { return fmt::format("{:.3f} ms", static_cast<double>(ns) / 1e6); }

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// a * k and a + b for a, b >= 0, saturated rather than overflowing for spans of centuries.
std::int64_t Times(std::int64_t a, std::int64_t k) noexcept { return a > kMax / k ? kMax : a * k; }
std::int64_t Plus(std::int64_t a, std::int64_t b) noexcept { return a > kMax - b ? kMax : a + b; }

}  // namespace

StreamState::StreamState(common::shmif::DataStreamIdentifier id)
    : m_name(common::shmif::to_string(id)), m_streamId(id) {
  m_lines.emplace();
}

void StreamState::Timing::Record(std::int64_t t) noexcept {
  ++recorded;
  if (last_sample_time != 0 && t < last_sample_time) {
    // A time before the latest (the clock stepped back): the rate's marks move back with it, as if
    // this sample had come at the latest one's time, so that the span still covers the samples
    // counted in it.
    rate_from_time -= last_sample_time - t;
    rate_next_time -= last_sample_time - t;
  }
  if (last_sample_time != 0) {
    period_valid = true;
    last_interval = t - last_sample_time;
    // A repeated time (0) or one that runs backwards tells nothing of the stream's pace.
    if (last_interval > 0) Pace(t, last_interval);
  }
  previous_sample_time = last_sample_time;
  last_sample_time = t;
  // Nor does it count among the extremes: a step back of the clock would stay the smallest interval.
  if (last_interval > 0) {
    if (last_interval >= max_interval) max_interval = last_interval;
    if (last_interval <= min_interval) min_interval = last_interval;
  }
  if (rate_next_time == 0) {
    rate_from_time = rate_next_time = t;
    rate_from_count = rate_next_count = recorded;
  } else if (t - rate_next_time >= kRateSpan.count()) {
    rate_from_time = rate_next_time;
    rate_from_count = rate_next_count;
    rate_next_time = t;
    rate_next_count = recorded;
  }
}

std::int64_t StreamState::Timing::Steady() const noexcept {
  if (recent_count < kSettleIntervals) return 0;
  const auto [shortest, longest] = std::minmax_element(recent.begin(), recent.end());
  // The longest at most 1 / kSettleSpread longer than the shortest (saturated for gaps of centuries).
  if (Times(*longest, kSettleSpread) > Plus(Times(*shortest, kSettleSpread), *shortest)) return 0;
  std::int64_t mean = 0;
  for (const std::int64_t i : recent) mean += i / static_cast<std::int64_t>(kSettleIntervals);
  return mean <= kSlowestPace.count() ? mean : 0;
}

// An interval above 0 that ends at t (last_sample_time still the sample before).
void StreamState::Timing::Pace(std::int64_t t, std::int64_t interval) noexcept {
  recent[recent_next] = interval;
  recent_next = (recent_next + 1) % kSettleIntervals;
  recent_count = std::min(recent_count + 1, kSettleIntervals);
  const std::int64_t steady = Steady();
  if (spell) {
    if (interval > spell_bound) {
      back = 0;
      spell_longest = std::max(spell_longest, interval);
    } else if (++back >= kBackIntervals) {
      // Back at its pace: the longest gap of the spell is a pause the stream makes.
      spell = false;
      back = 0;
      if (spell_longest > PaceBound()) {
        pause = PauseRemembered(t) ? std::max(pause, spell_longest) : spell_longest;
        pause_seen = t;
      }
      return;
    }
    if (steady != 0) {
      // It keeps a new pace (a camera's exposure set longer): the spell ends there, at that pace.
      spell = false;
      back = 0;
      pace = steady;
      settled_pace = steady;
      ++settles;
    }
    return;
  }
  if (pace == 0) {
    pace = std::min(interval, static_cast<std::int64_t>(kSlowestPace.count()));
    return;
  }
  const std::int64_t bound = Bound(t);
  if (interval > bound) {
    spell = true;
    spell_bound = bound;
    spell_since = Plus(last_sample_time, bound);
    spell_longest = interval;
    back = 0;
    return;
  }
  if (interval > PaceBound()) {
    // A pause the stream is known to make: it leaves the pace alone and keeps the pause in memory.
    pause_seen = t;
    return;
  }
  if (interval < pace) {
    pace += (interval - pace) / kPaceFaster;
  } else {
    // Never more than a 32nd of itself: gaps that keep growing leave it behind.
    pace += std::min(interval - pace, pace) / kPaceSlower;
  }
  // A slower pace that the stream keeps is its pace at once; none is slower than kSlowestPace.
  pace = std::min(std::max(pace, steady), static_cast<std::int64_t>(kSlowestPace.count()));
}

std::int64_t StreamState::Timing::PaceBound() const noexcept {
  if (pace <= 0) return 0;
  return std::max(Times(pace, kSilentIntervals), static_cast<std::int64_t>(kSilentAtLeast.count()));
}

bool StreamState::Timing::PauseRemembered(std::int64_t at) const noexcept {
  if (pause <= 0) return false;
  const std::int64_t memory = std::max(static_cast<std::int64_t>(kPauseMemory.count()), Times(pause, 10));
  return at - pause_seen <= memory;
}

std::int64_t StreamState::Timing::Bound(std::int64_t at) const noexcept {
  const std::int64_t paceBound = PaceBound();
  if (paceBound == 0 || !PauseRemembered(at)) return paceBound;
  return std::max(paceBound, std::min(Times(pause, kPauseMargin), static_cast<std::int64_t>(kLongestBound.count())));
}

StreamState::Silence StreamState::Timing::At(std::int64_t now) const noexcept {
  Silence s;
  s.last_sample = last_sample_time;
  s.previous_sample = previous_sample_time;
  if (last_sample_time == 0) return s;
  s.since_last = now - last_sample_time;
  s.expected = pace;
  s.bound = Bound(now);
  if (s.bound == 0) return s;
  s.silent = s.since_last > s.bound;
  s.stale = spell || s.silent;
  if (spell) {
    s.went_silent = spell_since;
    s.longest = std::max(spell_longest, s.since_last);
  } else if (s.silent) {
    s.went_silent = Plus(last_sample_time, s.bound);
    s.longest = s.since_last;
  }
  return s;
}

float StreamState::Timing::Rate() const noexcept {
  const std::int64_t span = last_sample_time - rate_from_time;
  if (span <= 0) return 0.0f;
  return static_cast<float>(static_cast<double>(recorded - rate_from_count) * 1e9 / static_cast<double>(span));
}

void StreamState::RecordSample(const hirlo::Hirlo::time_point& t, bool error) {
  std::lock_guard lock(m_mutex);
  ++(error ? m_errorCount : m_sampleCount);
  m_timing.Record(t.time_since_epoch().count());
}

void StreamState::CountError(bool dropped, std::uint32_t count) noexcept {
  std::lock_guard lock(m_mutex);
  m_errorCount += count;
  if (dropped) m_droppedCount += count;
}

std::uint32_t StreamState::Dropped() const {
  std::lock_guard lock(m_mutex);
  return m_droppedCount;
}

StreamState::Silence StreamState::SilenceAt(const hirlo::Hirlo::time_point& now) const {
  std::lock_guard lock(m_mutex);
  return m_timing.At(now.time_since_epoch().count());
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
    v.own = t.At(nowNs);
    v.watchGeneration = m_watchGeneration;
    v.settles = t.settles;
    v.settledPace = t.settled_pace;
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
    // Without a span there is no rate: 0 rather than the infinity of 1 / 0. A silent stream
    // carries none.
    r.rate = v.own.silent ? 0.0f : t.Rate();
  }
  // Judged after the mutex is released: an output asks its input, under the input's own mutex.
  v.ownStale = watched && StaleAt(now, v.own, lastSample);
  r.stale = v.ownStale || (watched && m_unitStalled.load(std::memory_order_relaxed)) ? 1 : 0;
  return v;
}

InterfaceMetric StreamState::GetTopicData() const { return Judge(hirlo::Hirlo::now()).record; }

InterfaceMetric StreamState::GetTopicDataAt(const hirlo::Hirlo::time_point& now) const { return Judge(now).record; }

InterfaceMetric StreamState::PublishRecord() {
  return PublishRecordAt(hirlo::Hirlo::now(), common::RepeatingCondition::Clock::now().time_since_epoch());
}

InterfaceMetric StreamState::PublishRecordAt(const hirlo::Hirlo::time_point& now, std::chrono::nanoseconds steadyNow) {
  using Line = common::RepeatingCondition::Line;
  const Verdict v = Judge(now);
  if (v.watchGeneration != m_linesGeneration) {
    // The units stopped or started again: what was said of the stream before holds no more.
    if (m_lines->Active() && m_spellTold) {
      VORN_LOG_INFO("{}: no longer judged stale: the library's stream units were stopped or started again", m_name);
    }
    m_lines.emplace();
    m_linesGeneration = v.watchGeneration;
    m_spellTold = false;
    m_endTold = false;
    m_settlesSeen = v.settles;
  }
  const bool settled = std::exchange(m_settlesSeen, v.settles) != v.settles;
  if (v.ownStale) {
    m_endTold = false;
    if (const auto r = m_lines->Seen(steadyNow); r.line != Line::kNone) {
      VORN_LOG_WARN("{}{}", StaleLine(now, v.own), common::RepeatNote(r));
      m_spellTold = true;
    }
    return v.record;
  }
  if (settled) {
    // The spell ended at a new pace: said at once, and for its end.
    if (const std::string line = SettledLine(v.settledPace); !line.empty()) {
      VORN_LOG_INFO("{}", line);
      m_endTold = m_lines->Active();
    }
  }
  if (const auto r = m_lines->Cleared(steadyNow); r.line == Line::kEnded) {
    if (!m_endTold) VORN_LOG_INFO("{}: {} again ({})", m_name, FreshLine(), common::EndNote(r));
    m_spellTold = false;
    m_endTold = false;
  }
  return v.record;
}

void StreamState::Reset() {
  std::lock_guard lock(m_mutex);
  m_timing = Timing{};
  m_sampleCount = 0;
  m_errorCount = 0;
  m_droppedCount = 0;
  m_watched = true;
  ++m_watchGeneration;
  m_unitStalled.store(false, std::memory_order_relaxed);
}

void StreamState::StopWatching() {
  std::lock_guard lock(m_mutex);
  if (!m_watched) return;
  m_watched = false;
  ++m_watchGeneration;
}

bool InputStreamState::StaleAt(const hirlo::Hirlo::time_point&, const Silence& own, std::int64_t) const {
  return own.stale;
}

std::string InputStreamState::StaleLine(const hirlo::Hirlo::time_point&, const Silence& own) const {
  if (own.silent) {
    return fmt::format("{}: silent: no sample for {}, where its pace was {} (silent after {} without one)", m_name,
                       common::SecondsText(std::chrono::nanoseconds(own.since_last)), Milliseconds(own.expected),
                       Milliseconds(own.bound));
  }
  return fmt::format("{}: far below its pace: intervals up to {} since it went silent, where its pace was {} (back "
                     "after {} intervals in a row within {}, or at a new pace after {} within an eighth of one "
                     "another, of {} at most)",
                     m_name, common::SecondsText(std::chrono::nanoseconds(own.longest)), Milliseconds(own.expected),
                     kBackIntervals, Milliseconds(own.bound), kSettleIntervals,
                     fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(kSlowestPace).count()));
}

std::string InputStreamState::FreshLine() const { return "samples"; }

std::string InputStreamState::SettledLine(std::int64_t pace) const {
  return fmt::format("{}: samples again, at a new pace of {} ({} intervals in a row within an eighth of one another)",
                     m_name, Milliseconds(pace), kSettleIntervals);
}

void OutputStreamState::TakesValueOf(std::shared_ptr<const InputStreamState> source, std::string staleWords,
                                     std::string freshWords) {
  m_source = std::move(source);
  m_staleWords = std::move(staleWords);
  m_freshWords = std::move(freshWords);
}

bool OutputStreamState::StaleAt(const hirlo::Hirlo::time_point& now, const Silence&, std::int64_t lastSample) const {
  if (!m_source || lastSample == 0) return false;
  const Silence source = m_source->SilenceAt(now);
  if (source.bound == 0) return false;
  // The value the output's latest sample was made with: the input's latest sample at or before it.
  std::int64_t used = 0;
  if (source.last_sample <= lastSample) {
    used = source.last_sample;
  } else if (source.previous_sample != 0 && source.previous_sample <= lastSample) {
    used = source.previous_sample;
  }
  if (used != 0 && lastSample - used > source.bound) return true;
  // A sample sent while the input was far below its pace was made with a value of a trickle.
  return source.stale && lastSample > source.went_silent;
}

std::string OutputStreamState::StaleLine(const hirlo::Hirlo::time_point& now, const Silence&) const {
  const Silence source = m_source ? m_source->SilenceAt(now) : Silence{};
  const std::string input = m_source ? common::shmif::to_string(m_source->StreamId()) : std::string("its input");
  if (!source.stale || source.silent) {
    return fmt::format("{}: {}: {} has had no sample for {}", m_name, m_staleWords, input,
                       common::SecondsText(std::chrono::nanoseconds(source.since_last)));
  }
  return fmt::format("{}: {}: {} is far below its pace of {} (intervals up to {} since it went silent)", m_name,
                     m_staleWords, input, Milliseconds(source.expected),
                     common::SecondsText(std::chrono::nanoseconds(source.longest)));
}

std::string OutputStreamState::FreshLine() const { return m_freshWords; }

}  // namespace vorn::zarn
