// Whether the service's stream telemetry comes: the telemetry sampler drains the queue "zarn_telem"
// every cycle, and the service publishes one record per stream every publish period (1 s by
// default). When no record came for `staleAfter` since the watch started (the reader attached, at
// Enable) or since the last record, the telemetry is stale: the stream points under
// "performance/interfaces/" keep the values of their last record while their time grows old. The
// sampler then writes the point "performance/interfaces/stale" true (false again with the next
// record, and at every new start) and logs it (activity.hpp), so that nobody has to compute ages to
// see that the stream statistics stopped.
//
// Threads: the sampler's only. No allocation, no lock.
#pragma once

#include <chrono>

namespace vorn::app {

class StreamTelemWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // What a call found changed.
  enum class Change { kNone, kStale, kFresh };

  explicit StreamTelemWatch(std::chrono::milliseconds staleAfter) noexcept : m_staleAfter(staleAfter) {}

  // Watches afresh from now: not stale, and not before staleAfter has passed.
  void Start(Clock::time_point now) noexcept {
    m_last = now;
    m_stale = false;
  }
  // A record came: kFresh when the telemetry was stale.
  Change Received(Clock::time_point now) noexcept {
    m_last = now;
    if (!m_stale) return Change::kNone;
    m_stale = false;
    return Change::kFresh;
  }
  // kStale once staleAfter has passed since the start or the last record (once per spell).
  Change Check(Clock::time_point now) noexcept {
    if (m_stale || now - m_last < m_staleAfter) return Change::kNone;
    m_stale = true;
    return Change::kStale;
  }
  bool Stale() const noexcept { return m_stale; }
  std::chrono::milliseconds StaleAfter() const noexcept { return m_staleAfter; }

 private:
  std::chrono::milliseconds m_staleAfter;
  Clock::time_point m_last{};
  bool m_stale = false;
};

}  // namespace vorn::app
