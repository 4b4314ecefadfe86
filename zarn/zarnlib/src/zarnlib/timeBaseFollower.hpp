// How a unit carries its times across a step of the TAI clock (a step of the time base,
// docs/tai-clock.md): the realtime clock set, CLOCK_TAI set, a leap-second table whose TAI - UTC
// changes under the process.
//
// A unit reads the clock through its follower (Read): the time, the time base it belongs to, and
// whether the base changed since the unit's previous reading (Stepped, LastStep). Its waits for an
// instant take the base of the reading the instant was computed from (Thread::WaitUntil), so they
// end when they were meant to; AfterWait gives the instant in the scale of the clock at the wait's
// end, the time the sample sent then carries. A time stamp that another thread of the process made from the clock
// before the step and that reaches the unit after it (a command in a slot, a sample in a resampler,
// an answer in flight) lies off by the step: for kGrace after the unit noticed a step, Carry moves
// such a stamp into the new scale, telling it by the scale that puts it nearer to the reading
// (a stamp of the old scale lies off by about the step; one of the new scale near the time); a
// stamp that even moved lies further than kGrace from the reading is no stamp of the last moments
// and stays as it is (a corrupt one, refused by the unit's bound as it comes). A unit that did not
// read the clock between two steps (idle across both) may hold stamps of the base between them as
// well as of the one before: Carry then takes the shift of any of those bases that puts the stamp
// nearest to the reading (the newest kShifts bases).
// Stamps of peers on other hosts are not the process's own and are not carried.
//
// Threads: one follower per unit, used by the unit's thread only; the counts may be read from any
// thread.
// Hot path: Read is one hirlo::Hirlo::Read and a comparison (a reading that finds more than one
// step since the unit's last asks hirlo for them, which allocates: only then); Carry a few integer
// operations per base.
#pragma once

#include "hirlo/hirlo.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace vorn::zarn {

class TimeBaseFollower {
 public:
  // How long after a step a stamp may still be of the scale before it: longer than any path a
  // stamp of the process takes to a unit (a slot, a resampler's upsampled series, the controller's
  // round trip), shorter than the time in which a peer whose clock did not step shows as wrong.
  static constexpr std::chrono::milliseconds kGrace{1000};
  // Bases before the last reading's whose stamps Carry moves (see above).
  static constexpr std::size_t kShifts = 4;

  // The base the unit starts from: the process's current one, so that a step between the unit's
  // construction and its first reading (a command stamped before it, read after) is noticed too.
  TimeBaseFollower() noexcept : m_base(hirlo::Hirlo::CurrentTimeBase()) {}

  hirlo::Reading Read() noexcept {
    m_stepped = false;
    const hirlo::Reading r = hirlo::Hirlo::Read();
    Note(r);
    return r;
  }

  // After a wait for an instant of the given base: the instant in the scale of the clock at the
  // wait's end (moved by a step that came during the wait), the time a sample sent then carries. A
  // step found here counts as found by the reading before it (Stepped).
  hirlo::Hirlo::time_point AfterWait(const hirlo::Hirlo::time_point& instant, const hirlo::TimeBase& base) noexcept {
    const hirlo::Reading r = hirlo::Hirlo::Read();
    Note(r);
    return r.base == base ? instant : hirlo::Hirlo::Translate(instant, base, r.base);
  }

  // The time base of the last reading.
  const hirlo::TimeBase& Base() const noexcept { return m_base; }
  // Whether the last Read (or AfterWait after it) found the time base changed since the reading
  // before.
  bool Stepped() const noexcept { return m_stepped; }
  // The step the unit noticed last (new minus old), zero before the first.
  hirlo::Hirlo::duration LastStep() const noexcept { return m_lastStep; }

  // The stamp in the scale of the reading `now` (see above).
  hirlo::Hirlo::time_point Carry(const hirlo::Hirlo::time_point& stamp, const hirlo::Reading& now) noexcept {
    if (m_shiftCount == 0 || now.base != m_base) return stamp;
    if (hirlo::Hirlo::MonotonicAt(now.now, now.base) - m_steppedAt >= std::chrono::nanoseconds(kGrace).count()) {
      return stamp;
    }
    hirlo::Hirlo::time_point carried = stamp;
    for (std::size_t i = 0; i < m_shiftCount; ++i) {
      const hirlo::Hirlo::time_point moved = Nearer(stamp, m_shifts[i], now.now);
      if (moved != stamp && (carried == stamp || Distance(moved, now.now) < Distance(carried, now.now))) carried = moved;
    }
    if (carried != stamp) m_carried.store(m_carried.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return carried;
  }

  // A time t that may be of the scale before a step (new minus old) or of the one after it, in the
  // scale after it: t moved by the step when that puts it nearer to `now` and within kGrace of it
  // (a time of the old scale lies off by about the step; one of the new scale near the time; one
  // that even moved lies further than kGrace is no time of the last moments and stays as it is,
  // a corrupt stamp among them). Never overflows.
  static hirlo::Hirlo::time_point Nearer(const hirlo::Hirlo::time_point& t, hirlo::Hirlo::duration step,
                                         const hirlo::Hirlo::time_point& now) noexcept {
    using Wide = __int128;
    const Wide stamp = t.time_since_epoch().count();
    const Wide n = now.time_since_epoch().count();
    const Wide moved = stamp + step.count();
    const auto distance = [](Wide a, Wide b) { return a > b ? a - b : b - a; };
    if (distance(moved, n) >= distance(stamp, n) || distance(moved, n) > std::chrono::nanoseconds(kGrace).count()) {
      return t;
    }
    return hirlo::Hirlo::time_point(hirlo::Hirlo::duration(static_cast<std::int64_t>(moved)));
  }

  // Steps the unit noticed, and stamps it carried across one, since construction.
  std::uint64_t StepsSeen() const noexcept { return m_steps.load(std::memory_order_relaxed); }
  std::uint64_t StampsCarried() const noexcept { return m_carried.load(std::memory_order_relaxed); }

 private:
  hirlo::TimeBase m_base;                    // of the previous reading (at first: of the construction)
  bool m_stepped = false;                    // the last reading found a step
  hirlo::Hirlo::duration m_lastStep{0};
  // From the bases a stamp may still be of into m_base: the last step first, then from the bases
  // between it and the one read before it, newest first.
  std::array<hirlo::Hirlo::duration, kShifts> m_shifts{};
  std::size_t m_shiftCount = 0;
  std::int64_t m_steppedAt = 0;              // monotonic ns of the reading that found it
  std::atomic<std::uint64_t> m_steps{0};     // written by the unit's thread only
  std::atomic<std::uint64_t> m_carried{0};   // likewise

  static std::int64_t Distance(const hirlo::Hirlo::time_point& a, const hirlo::Hirlo::time_point& b) noexcept {
    const __int128 d = static_cast<__int128>(a.time_since_epoch().count()) - b.time_since_epoch().count();
    const __int128 m = d < 0 ? -d : d;
    return m > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(m);
  }

  void Note(const hirlo::Reading& r) noexcept {
    if (r.base != m_base) {
      m_stepped = true;
      m_lastStep = hirlo::Hirlo::duration(r.base.offsetNs - m_base.offsetNs);
      m_shifts[0] = m_lastStep;
      m_shiftCount = 1;
      if (r.base.steps > m_base.steps + 1) {
        // More than one step since the unit's last reading: a stamp may be of a base between. Without
        // memory for their list, only the stamps of the base before are carried.
        try {
          const std::vector<hirlo::TimeStep> steps = hirlo::Hirlo::StepsAfter(m_base.steps);
          for (auto s = steps.rbegin(); s != steps.rend() && m_shiftCount < kShifts; ++s) {
            if (s->after == r.base || s->after == m_base) continue;
            m_shifts[m_shiftCount++] = hirlo::Hirlo::duration(r.base.offsetNs - s->after.offsetNs);
          }
        } catch (const std::exception&) {
        }
      }
      m_steppedAt = hirlo::Hirlo::MonotonicAt(r.now, r.base);
      m_steps.store(m_steps.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    m_base = r.base;
  }
};

}  // namespace vorn::zarn
