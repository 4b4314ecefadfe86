/*
 * Decides from outside whether the loops of a set of units still pass. Watch() notes where each
 * unit's pass count stands; Judge(), called at each look, compares the counts with the look
 * before, learns each unit's pace, and marks units and their streams stalled once they go without
 * a pass for longer than Bound(). StopWatching() withdraws the marks and forgets the units. They
 * share the watched units and the time of the last look under m_mutex; log lines are written after
 * it is released.
 */
#include "zarnlib/loopWatch.hpp"

#include "skolt/logger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace vorn::zarn {

namespace {

using Ns = std::chrono::nanoseconds;

// A pair in reverse order gives 0, not a negative span: from 5 ms to 3 ms is 0.
Ns Since(LoopWatch::Clock::time_point from, LoopWatch::Clock::time_point to) noexcept {
  return to > from ? std::chrono::duration_cast<Ns>(to - from) : Ns(0);
}

// "1.000 ms"
std::string Milliseconds(Ns span) { return fmt::format("{:.3f} ms", static_cast<double>(span.count()) / 1e6); }

// "; its stream m5.outbound is stale", "; its streams gp1_wfs.inbound, ... are stale", or nothing.
std::string StreamsText(const std::vector<std::shared_ptr<StreamState>>& streams) {
  if (streams.empty()) return {};
  std::string names;
  for (const auto& stream : streams) {
    if (!names.empty()) names += ", ";
    names += common::shmif::to_string(stream->StreamId());
  }
  return streams.size() == 1 ? fmt::format("; its stream {} is stale", names)
                             : fmt::format("; its streams {} are stale", names);
}

}  // namespace

// The largest of the three limits counts, so a unit that waits long or passes slowly gets more
// time than the floor kStalledAtLeast. Before a pace is learnt it is 0 and its term drops out.
Ns LoopWatch::Bound(Ns longestWait, Ns pace) noexcept {
  return std::max({kStalledAtLeast, longestWait * kStalledWaits, pace * kStalledIntervals});
}

void LoopWatch::Watch(std::vector<Unit> units, Clock::time_point now) {
  std::lock_guard lock(m_mutex);
  m_watched.clear();
  for (auto& unit : units) {
    // A unit without a mark has no pass count to read; leaving it out lets Judge() use mark
    // unchecked.
    if (!unit.mark) continue;
    auto watched = std::make_unique<Watched>();
    // Read before the move below empties unit. Passes made before this point are the baseline and
    // do not enter the pace.
    watched->passes = unit.mark->Passes();
    watched->lastPassSeen = now;
    watched->unit = std::move(unit);
    m_watched.push_back(std::move(watched));
  }
  // Counts as a look, so that the first Judge() measures its own delay from here.
  m_lastLook = now;
  m_watching = true;
}

void LoopWatch::StopWatching() {
  std::vector<std::string> ended;
  {
    std::lock_guard lock(m_mutex);
    if (!m_watching) return;
    m_watching = false;
    for (const auto& watched : m_watched) {
      // Nobody judges the unit from here on, so its streams must not stay marked. The end of a
      // stall is logged just for stalls that were logged themselves.
      for (const auto& stream : watched->unit.streams) stream->SetUnitStalled(false);
      if (watched->stalled && watched->told) ended.push_back(watched->unit.name);
    }
    m_watched.clear();
  }
  for (const auto& name : ended) {
    VORN_LOG_INFO("{}: no longer judged stalled: the library's units were stopped", name);
  }
}

LoopWatch::Sight LoopWatch::Judge(Clock::time_point now, Ns lookPeriod) {
  using Line = common::RepeatingCondition::Line;
  struct Said {
    bool warn;
    std::string text;
  };
  std::vector<Said> said;
  Sight sight;
  {
    std::lock_guard lock(m_mutex);
    sight.watching = m_watching;
    if (!m_watching) return sight;
    const Clock::time_point lookBefore = m_lastLook;
    m_lastLook = now;
    // The looker itself was held since its last look: what did not pass meanwhile is no evidence.
    const bool lookerHeld = Since(lookBefore, now) > lookPeriod + kStalledAtLeast;
    // A stream several units record into (a camera input and its pool's workers) is stale while any
    // of them stalls.
    std::vector<std::pair<StreamState*, bool>> streams;
    sight.units.reserve(m_watched.size());
    for (const auto& held : m_watched) {
      Watched& w = *held;
      const std::uint64_t passes = w.unit.mark->Passes();
      const bool ended = w.unit.mark->Ended();
      // How long the stall that ends here lasted at least: from the look that last saw a pass to the
      // look before this one, which saw none.
      const Ns stallLength = Since(w.lastPassSeen, lookBefore);
      if (passes != w.passes) {
        if (!w.stalled) {
          // The mean interval since the last pass seen: 4 passes in 200 ms give 50 ms. The
          // interval that ends a stall is left out, or one stall would slow the pace and raise the
          // bound for the next.
          const Ns interval = Since(w.lastPassSeen, now) / static_cast<std::int64_t>(passes - w.passes);
          if (w.pace == Ns(0)) {
            w.pace = interval;
          } else {
            // Moves part of the way, with its own divisor for each direction: from 40 ms towards
            // 20 ms, a divisor of 4 would give 35 ms.
            w.pace += (interval - w.pace) / (interval < w.pace ? kPaceFaster : kPaceSlower);
          }
        }
        w.passes = passes;
        w.lastPassSeen = now;
      } else if (lookerHeld && !w.stalled) {
        // The time without a pass starts again at 0. A unit already stalled keeps its time, so a
        // held looker does not end its stall.
        w.lastPassSeen = now;
      }
      UnitSight unit;
      unit.name = w.unit.name;
      unit.passes = passes;
      unit.ended = ended;
      unit.withoutPass = Since(w.lastPassSeen, now);
      unit.pace = w.pace;
      unit.bound = Bound(w.unit.longestWait, w.pace);
      unit.stalled = ended || unit.withoutPass > unit.bound;
      if (unit.stalled) {
        ++sight.stalled;
        if (const auto r = w.lines.Seen(now.time_since_epoch()); r.line != Line::kNone) {
          const std::string streamsText = StreamsText(w.unit.streams);
          if (ended) {
            said.push_back({true, fmt::format("{}: its thread has ended: its loop no longer passes (an error ended "
                                              "it: see the ERROR line before){}{}",
                                              unit.name, streamsText, common::RepeatNote(r))});
          } else {
            said.push_back(
                {true, fmt::format("{}: stalled: its loop has not passed for {} ({}stalled after {} without a pass){}{}",
                                   unit.name, common::SecondsText(unit.withoutPass),
                                   unit.pace == Ns(0) ? std::string()
                                                      : fmt::format("it passed every {}; ", Milliseconds(unit.pace)),
                                   common::SecondsText(unit.bound), streamsText, common::RepeatNote(r))});
          }
          w.told = true;
        }
      } else if (w.lines.Active()) {
        if (const auto r = w.lines.Cleared(now.time_since_epoch()); r.line == Line::kEnded) {
          said.push_back({false, fmt::format("{}: passes its loop again after at least {} without a pass (stalled: {})",
                                             unit.name, common::SecondsText(stallLength), common::EndNote(r))});
        }
        // The condition can stay active after Cleared(). told then stays set, so a stall that
        // resumes within it still gets its end logged by StopWatching().
        if (!w.lines.Active()) w.told = false;
      }
      w.stalled = unit.stalled;
      for (const auto& stream : w.unit.streams) {
        const auto it = std::find_if(streams.begin(), streams.end(),
                                     [&](const auto& entry) { return entry.first == stream.get(); });
        if (it == streams.end()) {
          streams.emplace_back(stream.get(), unit.stalled);
        } else {
          it->second = it->second || unit.stalled;
        }
      }
      sight.units.push_back(std::move(unit));
    }
    // Set after all units are judged, so that a passing unit does not clear the mark a stalled one
    // put on a stream they share.
    for (const auto& [stream, stalled] : streams) stream->SetUnitStalled(stalled);
  }
  for (const auto& line : said) {
    if (line.warn) {
      VORN_LOG_WARN("{}", line.text);
    } else {
      VORN_LOG_INFO("{}", line.text);
    }
  }
  return sight;
}

}  // namespace vorn::zarn
