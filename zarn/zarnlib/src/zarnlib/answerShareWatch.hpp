// The share of the field-stabilization output bridge's cycles that go out without a fresh answer
// of the controller (the bridge hands its last answer on again), judged once a publish period by the
// service's publisher.
//
// Judge takes the bridge's counts since the library's threads started (PerformanceData's
// field-stabilization counters: the cycles, and those that handed an answer on) and whether the
// controller answers at all: its answers' stream, fs_controller.inbound, has a pace and is not
// stale. The share is that of the cycles since the previous look (-1 when none ran). One cycle, or a
// few, without an answer are no fault; a share that stays above kBound is: while the controller
// answers and the share is above kBound at every look for kLasting, a WARN, a repeating condition
// (skolt/repeatingCondition.hpp: at most one line a minute while it lasts, with the count of looks),
// and an INFO once it has stayed at or below the bound for ten seconds:
//   WARN "FSOutput: <p> % of the cycles of the last <t> handed the field-stabilization controller's
//        last answer on again (<a> of <c> with a fresh answer); above 10 % for <t>"
//   INFO "FSOutput: the field-stabilization controller answers its cycles again: <p> % without a fresh
//        answer in the last <t> (<end note>)"
// A controller that does not answer at all is not judged here: its silence is its stream's to name,
// and a controller that never answered (none attached) is named by neither.
//
// Counts that go back (the threads started again) start the count anew. Threads: one thread (the
// publisher). Hot path: none.
#pragma once

#include "skolt/repeatingCondition.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace vorn::zarn {

class AnswerShareWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kBound = 0.10;
  static constexpr std::chrono::seconds kLasting{10};

  // cycles, answered: the bridge's counts since its start; answering: the controller answers (above).
  // Returns the share of the cycles since the previous look without a fresh answer, -1 without cycles.
  float Judge(std::uint32_t cycles, std::uint32_t answered, bool answering, Clock::time_point now = Clock::now());

 private:
  std::uint32_t m_cycles = 0;
  std::uint32_t m_answered = 0;
  std::optional<Clock::time_point> m_lastLook;
  std::optional<Clock::time_point> m_aboveSince;  // the first look of the current run above the bound
  common::RepeatingCondition m_lines;
};

}  // namespace vorn::zarn
