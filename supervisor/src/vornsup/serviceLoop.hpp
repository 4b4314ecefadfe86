// What the supervisor knows of the service's loop: the records the service's publisher writes on
// "zarn_loop" (ZarnLoopMetric, shmif/vornTelemetry.hpp), one a publish period (1 s by default).
//
// The evidence that the service's loop runs is its progress: every unit thread of the service's
// library counts its own passes, and the publisher only copies the counts. A record whose counts
// moved since the one before is progress; a publisher that runs while the units are held writes the
// same counts again, which is none. A record that says the library's threads do not run (the service
// in Ready), or that it has no unit at all (a configuration without streams), has no loop to judge:
// it counts as progress, so that a service stopped on purpose never reads as a stalled one.
//
// The telemetry sampler hands each record it reads to Received, with the time it read it; Start (a
// new reader, made at Enable) forgets what was seen, Stop (the reader let go) ends the judging. Look tells, at a time:
//  - withoutProgress: since the last record that showed progress, or since the start when none did
//    (a service that writes no record shows none);
//  - the units the service's own watch found stalled in its last record (stalledText: "M5Output for
//    3.2 s, FSInput for 3.2 s", "HespOutput (its thread ended)"), and whether the field-stabilization and hesp controllers' answers were
//    silent then; these are taken only from a record at most kFreshFor old;
//  - the share of the field-stabilization bridge's cycles without a fresh answer of that record.
// Only the service writes "zarn_loop" (the creator of the segment), so no other client of its
// endpoint can withhold or forge this evidence.
//
// Threads: Received from the sampler's thread, Start and Stop from the thread that makes and lets go
// the reader (the event loop), Look from any (the event loop's watch, the sampler's points); a mutex
// guards the members.
#pragma once

#include "shmif/vornTelemetry.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vorn::app {

class ServiceLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // A record older than this says nothing of the units and controllers any more.
  static constexpr std::chrono::seconds kFreshFor{5};
  // The loop has stalled once it has shown no progress this long (five publish periods).
  static constexpr std::chrono::seconds kNoProgressAfter{5};

  struct Sight {
    bool started = false;                     // a reader reads the records (Start came)
    std::optional<Clock::duration> sinceRecord;  // since the last record; none before the first
    Clock::duration withoutProgress{};        // since the last progress (or the start)
    bool running = false;                     // the last record says the library's threads run
    std::uint32_t unitsStalled = 0;           // of a fresh record; 0 otherwise
    std::string stalledText;                  // "M5Output for 3.2 s, FSInput for 3.2 s" (a fresh record's)
    bool fsControllerSilent = false;          // of a fresh record
    bool hespControllerSilent = false;        // of a fresh record
    float fsAnswerlessShare = -1.0f;          // of a fresh record; -1: none

    // The loop has stalled: a unit the service found stalled, or no progress for kNoProgressAfter.
    bool Stalled() const noexcept { return started && (unitsStalled != 0 || withoutProgress >= kNoProgressAfter); }
  };

  void Start(Clock::time_point now);
  // No reader any more (the service's telemetry let go): nothing is judged until the next Start.
  void Stop();
  void Received(const common::shmif::ZarnLoopMetric& record, Clock::time_point now);
  Sight Look(Clock::time_point now) const;

 private:
  mutable std::mutex m_mutex;  // guards the members below
  bool m_started = false;
  bool m_any = false;                                 // a record came since the start
  common::shmif::ZarnLoopMetric m_last{};             // the last record
  Clock::time_point m_lastAt{};                       // when it came
  Clock::time_point m_progressAt{};                   // the last progress, or the start
};

}  // namespace vorn::app
