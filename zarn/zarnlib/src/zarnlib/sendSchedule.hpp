// One command per instant of a send grid, the newest for each: the commands an output unit (M5,
// main structure, pointing) has taken and not yet sent, in the order of their instants, and how it
// waits for the first of them while it goes on taking commands.
//
// Instants (Place): a command lands on the instant the unit computed for it (its time stamp rounded
// up to the grid: CeilToNextInterval); when an instant at or after that one has gone out already, on
// the first instant after the last one that went out (the grid's next; with an interval of 0, 1 ns
// later). So no instant ever carries two commands, and none goes out before one sent earlier.
// Superseding (Add): a newer command replaces every command still waiting for its instant or a later
// one: only the newer goes out there (the unit counts the replaced ones and logs them at the 1st,
// 10th, 100th ... time). The waiting commands so keep the order in which they came. A unit that
// waits for an instant while it takes the next commands (WaitForInstantOrNews) keeps its rate when
// commands are stamped ahead of their hand-on: it holds several at once. A full schedule
// (Capacity commands waiting) drops its oldest to make room (Add tells; the unit counts it and logs
// it as a repeating condition).
// Resampled units (FillFromResampler): the main-structure and pointing outputs feed each correction
// to their resampler as it comes and move what the resampler yields into their schedule while it
// has room; what a full schedule leaves in the resampler is taken as instants go out, so nothing
// is dropped. Each sample is judged when its turn comes: at the instant of the sample waiting
// before it (when that one goes out), or at once when none waits; so an upsampled series, which
// reaches one input period ahead, is judged a step at a time.
// A stop (UnsentAtStopCommands): the commands still waiting when the unit's thread stops, and the
// samples its resampler still holds, never go out; the unit counts them, each a sample of its stream
// dropped unsent, and logs them once for the stop, so that the account is right while it is stopped.
// Steps of the TAI clock (docs/tai-clock.md): the instants are of the time base of the unit's
// readings; when the unit finds the clock stepped, Shift moves every waiting instant and stamp and
// the last instant sent by the step (the same times in the new scale), so that after a step back no
// command lands a step's length ahead behind the last one sent.
//
// Threads: the unit's thread alone. Hot path: fixed storage, no allocation.
#pragma once

#include "hirlo/hirlo.hpp"
#include "skolt/logger.hpp"
#include "vorn/common/decadeCount.hpp"
#include "vorn/common/waitSynchronizer.hpp"
#include "vorn/defs/sampleTypes.hpp"
#include "vorn/signal_processing/resampler.hpp"
#include "zarnlib/streamState.hpp"
#include "zarnlib/zarnThread.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorn::zarn {

template <class Command, std::size_t Capacity = 16>
class SendSchedule {
  static_assert(Capacity >= 2);

 public:
  static constexpr std::size_t kCapacity = Capacity;
  using TimePoint = hirlo::Hirlo::time_point;
  struct Entry {
    Command command{};
    defs::sample_id_t id = 0;
    TimePoint stamp{};    // the time stamp the command came with
    TimePoint instant{};  // where it goes out
  };
  struct Added {
    std::size_t superseded = 0;                // waiting commands it replaced
    defs::sample_id_t supersededId = 0;        // the first of them
    TimePoint supersededInstant{};             // and its instant
    std::optional<defs::sample_id_t> dropped;  // the oldest, dropped for room
  };

  explicit SendSchedule(std::chrono::microseconds interval) noexcept
      : m_step(interval.count() > 0 ? hirlo::Hirlo::duration(std::chrono::nanoseconds(interval))
                                    : hirlo::Hirlo::duration(1)) {}

  // The instant a command goes out at, given the one computed from its time stamp (see Instants).
  TimePoint Place(const TimePoint& computed) const noexcept {
    if (m_sentAny && computed <= m_lastSent) return m_lastSent + m_step;
    return computed;
  }

  // Adds the command at e.instant (from Place); see Superseding.
  Added Add(const Entry& e) noexcept {
    Added added;
    while (m_size > 0 && At(m_size - 1).instant >= e.instant) {
      const Entry& replaced = At(m_size - 1);
      added.supersededId = replaced.id;
      added.supersededInstant = replaced.instant;
      ++added.superseded;
      --m_size;
    }
    if (m_size == Capacity) {
      added.dropped = Front().id;
      PopFront();
    }
    At(m_size) = e;
    ++m_size;
    return added;
  }

  bool Empty() const noexcept { return m_size == 0; }
  bool Full() const noexcept { return m_size == Capacity; }
  std::size_t Size() const noexcept { return m_size; }
  const Entry& Front() const noexcept { return m_entries[m_first]; }
  const Entry& Back() const noexcept { return At(m_size - 1); }
  // When the turn of a command added now comes: when the last one waiting goes out, or now.
  TimePoint Turn(const TimePoint& now) const noexcept { return m_size == 0 ? now : std::max(now, Back().instant); }
  // The front went out at its instant.
  void Sent() noexcept {
    m_lastSent = Front().instant;
    m_sentAny = true;
    PopFront();
  }
  // The clock stepped (new minus old): the commands waiting and the last instant sent, in the new
  // scale.
  void Shift(hirlo::Hirlo::duration step) noexcept {
    for (std::size_t i = 0; i < m_size; ++i) {
      At(i).instant += step;
      At(i).stamp += step;
    }
    if (m_sentAny) m_lastSent += step;
  }
  // Forgets the waiting commands (a start); the last instant that went out stays.
  void Clear() noexcept {
    m_first = 0;
    m_size = 0;
  }

 private:
  Entry& At(std::size_t i) noexcept { return m_entries[(m_first + i) % Capacity]; }
  const Entry& At(std::size_t i) const noexcept { return m_entries[(m_first + i) % Capacity]; }
  void PopFront() noexcept {
    m_first = (m_first + 1) % Capacity;
    --m_size;
  }

  hirlo::Hirlo::duration m_step;  // from one instant of the grid to the next
  std::array<Entry, Capacity> m_entries{};
  std::size_t m_first = 0;
  std::size_t m_size = 0;
  TimePoint m_lastSent{};
  bool m_sentAny = false;
};

// A unit's count of the commands its schedule superseded, logged at INFO "<unit>: <what> sample_id =
// <id> for <t> superseded by sample_id = <id> for <t> (<n> superseded so far)" at the 1st, 10th,
// 100th ... command that superseded others. The count may be read from any thread.
class SupersededCommands {
 public:
  template <class Added>
  void Note(const char* unit, const char* what, const Added& added, defs::sample_id_t byId,
            const hirlo::Hirlo::time_point& byInstant) {
    if (added.superseded == 0) return;
    m_total.fetch_add(added.superseded, std::memory_order_relaxed);
    if (!common::IsDecadeCount(++m_supersedings)) return;
    VORN_LOG_INFO("{}: {} sample_id = {} for {} superseded by sample_id = {} for {} ({} superseded so far)", unit,
                  what, added.supersededId, GetTaiTimeString(added.supersededInstant), byId,
                  GetTaiTimeString(byInstant), Total());
  }
  std::uint64_t Total() const noexcept { return m_total.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> m_total{0};
  std::uint64_t m_supersedings = 0;  // commands that superseded others, for the decades
};

// A unit's count of the commands that were waiting for their instants when its thread stopped, and
// so never went out: those its schedule held and, for a resampled unit, the samples its resampler
// still yielded. Each is a sample of the unit's stream dropped unsent (OutputStreamState::
// RecordDropped); a stop that left any logs one INFO line "<unit>: <n> <what> waiting for their
// instants were not sent: the unit stopped (<total> so far)", a stop that left none nothing. The
// count may be read from any thread.
class UnsentAtStopCommands {
 public:
  // The unit's thread stops: forgets what `schedule` holds, and counts it with the `held` samples
  // taken from the unit's resampler (DrainResampler; 0 for a unit without one).
  template <class Command, std::size_t Capacity>
  void Stopped(const char* unit, const char* what, SendSchedule<Command, Capacity>& schedule, std::uint64_t held,
               OutputStreamState& stream) {
    const std::uint64_t unsent = schedule.Size() + held;
    schedule.Clear();
    if (unsent == 0) return;
    m_total.fetch_add(unsent, std::memory_order_relaxed);
    stream.RecordDropped(unsent);
    Log(unit, what, unsent);
  }
  std::uint64_t Total() const noexcept { return m_total.load(std::memory_order_relaxed); }

 private:
  void Log(const char* unit, const char* what, std::uint64_t unsent) const;

  std::atomic<std::uint64_t> m_total{0};
};

// Takes every sample the resampler still yields and returns how many it gave; an empty one (held
// data gone stale) is none.
template <class Sample>
std::uint64_t DrainResampler(signal_processing::Resampler<Sample>& resampler) {
  std::uint64_t taken = 0;
  while (resampler.HasSamples()) {
    if (resampler.GetSample()) ++taken;
  }
  return taken;
}

// Moves the samples the resampler holds into the schedule while it has room (see Resampled units).
// judge(sample, turn) gives the entry of an admitted sample, its instant the one computed from its
// time stamp, or nothing for a refused one (the unit counted and logged it); an empty sample (held
// data gone stale) is skipped. Superseded commands are noted in `superseded` under the unit's name.
template <class Command, std::size_t Capacity, class Sample, class Judge>
void FillFromResampler(signal_processing::Resampler<Sample>& resampler, SendSchedule<Command, Capacity>& schedule,
                       const hirlo::Hirlo::time_point& now, Judge&& judge, SupersededCommands& superseded,
                       const char* unit, const char* what) {
  while (!schedule.Full() && resampler.HasSamples()) {
    const std::optional<Sample> sample = resampler.GetSample();
    if (!sample) continue;
    std::optional<typename SendSchedule<Command, Capacity>::Entry> entry = judge(*sample, schedule.Turn(now));
    if (!entry) continue;
    entry->instant = schedule.Place(entry->instant);
    superseded.Note(unit, what, schedule.Add(*entry), entry->id, entry->instant);
  }
}

// Waits until the instant (true: it came), until a flag of `news` (the unit's command slot) is
// ready (true), or until the thread stops (false). A condition-variable thread sleeps until its
// spin margin before the instant and spins from there, as Thread::WaitUntil does; a busy one spins.
// The instant is of the given time base, waited for on the monotonic clock (waitSynchronizer.hpp).
bool WaitForInstantOrNews(const Thread& thread, common::WaitSynchronizer& news, const hirlo::Hirlo::time_point& instant,
                          const hirlo::TimeBase& base);

}  // namespace vorn::zarn
