// The field-stabilization output bridge's hand-on: which controller answer a cycle hands on to the
// M5, main-structure, pointing and M4 units, under which sample id and at which time. The bridge
// (fieldStabilizationOutput.hpp) runs one Cycle per cycle instant against the controller's segment
// and the TAI clock; a test runs it against a script of answers on a clock of its own (Answers).
//
// Taking answers: an answer already waiting when a cycle begins that answers an input record older
// than the cycle's instant (in_timestamp < instant) was left behind by a stall or by a start in
// another cycle than the input bridge's; the cycle then goes on waiting, until the next instant is
// due, for the answer to a record of its own instant or later, and only the newest answer taken goes
// on: the ones it replaces are counted (SupersededAnswers) and handed to the caller's telemetry. An
// answer that arrives while the cycle waits, with none taken before it, goes on at once however old
// (a controller slower than one interval). Without an answer in time the cycle is invalid.
//
// Refused answers: an answer with a float field that is inf or NaN, or stamped more than two
// intervals ahead of the moment it is read (the controller stamps its answer on this host's clock),
// is skipped as if it had not come (RefusedAnswers; WARN the 1st, 10th, 100th ... time). So is an
// old answer: one whose sample id is at or before the id handed on last (OldIdAnswers; a repeating
// condition: WARN when it starts, at most once a minute while it lasts, INFO at its end). A second
// answer to a record, a late answer to an older record, and the answers of a second controller
// answering the same records are so refused, however many controllers answer: the ids on the units
// never go back.
//
// Sample ids: a valid cycle hands on the answer's id as the controller gave it. An invalid cycle
// hands on the last command again, its id and its values: an id of its own would be the id of the
// answer the controller is late with, which then could not go on under its own id without the
// units getting that id twice with other values. Before the first answer that is id 0 with all
// values 0. Ids are compared in serial order (modulo 2^32: an id up to 2^31 - 1 after another is
// later), so the wrap from 4294967295 to 0 goes on. Ids begin anew (a controller that numbers its
// answers itself and started again) only where no old answer can: after kIdsBeginAnewAfter cycles in
// a row without an answer handed on, an answer at or before the last id that answers a later input
// record than the last answer did (in_timestamp after its in_timestamp, both on the monotonic clock:
// a step of the TAI clock back since does not hold the restart for the step's length) goes on and
// sets the ids anew (IdsBegunAnew; WARN as a repeating condition). A late or second answer answers a
// record no later than the last one handed on, and a second controller answering beside the first
// never leaves that many cycles without an answer. When the threads start again (the input bridge's
// ids count from 1 anew) the bridge calls StartIds: the first answer of this start then goes on
// whatever its id.
//
// Answers from before the start: an answer to a record made before the units' start (StartIds) was
// left in the segment by the run before (a zarn killed while its segments stay, the controller's
// last answer before a Disable and Enable) or comes late to a record of that run. It is dropped as
// if it had not come (LeftoverAnswers; INFO at the first of each start): never handed on, it sets
// no id to go on from and is never taken for a late answer or a second controller's, so the first
// answer of this start goes on whatever its id. The record's time (in_timestamp) is compared with
// the start on the monotonic clock (Answers::Monotonic), so that a step of the TAI clock since the
// start makes neither a record of this start look older nor a leftover younger; a leftover stamped
// before a step and read after it is compared in the scale the reading carried it into
// (TimeBaseFollower::Carry). A leftover stamped before a step that this process never saw (zarn
// started after it) and less than the step's size before the start cannot be told from a record of
// this start by its time: it goes on as one.
//
// Times: the units get the answer's time stamp and send on it rounded up to their grids (an
// invalid cycle's record carries the cycle's instant). A hand-on never gets a time at or before its
// cycle's instant: such a time (an invalid cycle's, an answer stamped before its cycle by a
// controller held up between stamping and writing) becomes the instant + 1 ns, as an answer of the
// cycle would be stamped; at the instant itself the units would send the hand-on of the cycle's end
// at an instant long passed, and one interval before the answer of the cycle before. Cells: the
// intervals (k * interval, (k + 1) * interval] of the bridge's grid, counted from the epoch as the
// units round. A hand-on whose time lies in a later cell than the one before goes on at it. One in
// the cell of the one before, or earlier (an answer stamped ahead followed by one that is not, a
// cycle that began late and took an answer stamped past the next instant followed by one on time):
//  - a new answer goes to the next cell, 1 ns past the end of the previous one (MovedTimes): no
//    hand-on is lost for it, and the units keep their rate. The hand-ons after it then lie one cell
//    later than their own as long as each would land in the cell of the one before: a lag of one
//    interval (two or three after answers stamped ahead) on every command, which nothing in a
//    steady run would end;
//  - so after kCatchUpAfter such moves in a row the next new answer ends the lag: it takes the cell
//    of the one moved before it (at its own time, or at that one's when its own lies in an earlier
//    cell), where the gridded units put it in place of the older one still waiting for that instant
//    (the units count it as superseded; CaughtUpTimes here). One command per lag given up, the
//    fresher one sent in its place, against an interval of latency on every command from then on;
//  - the last command again (an invalid cycle) goes on at the time of the last hand-on (Repeats;
//    RepeatsHeld): the units that send on the time (M5, main structure, pointing) already hold that
//    command for that instant and are not given it again; the hand-on after it finds its own cell
//    free, so a lag shrinks by one cell at no cost.
// Each hand-on written to those units so lies in a later cell than the one before, or (a catch-up)
// in the cell of a moved one, which it supersedes: every unit whose send interval divides the
// bridge's gets at most one command per instant, in order, at the bridge's rate, and the lag a move
// leaves ends within kCatchUpAfter + 1 hand-ons per cell. A time stamp of 0 is handed on as it is
// (the slots then take the current time). The record keeps the controller's time stamp for the
// telemetry.
//
// Threads: one thread runs the cycles; the counters may be read from any thread.
// Hot path: no allocation; log lines only at the 1st, 10th, 100th ... refused unsound answer, at the
// first answer from before the start, and as the repeating conditions ask for old ids and ids begun
// anew.
#pragma once

#include "hirlo/hirlo.hpp"
#include "shmif/fieldStabilizationTopics.hpp"
#include "skolt/repeatingCondition.hpp"
#include "zarnlib/sampleChecks.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>

namespace vorn::zarn {

class FsHandOn {
 public:
  using Record = common::shmif::FieldStablizationTopicOut;
  using TimePoint = hirlo::Hirlo::time_point;

  // Where the answers come from: the controller's segment on the TAI clock, or a test's script.
  class Answers {
   public:
    virtual ~Answers() = default;
    // The next answer into `into`, waiting until `until` at most (a time passed: a look without
    // waiting). False when none came.
    virtual bool Receive(Record& into, const TimePoint& until) = 0;
    virtual TimePoint Now() = 0;
    // The monotonic clock's time (ns) of a time of the scale the answers are read in now (that of
    // the last reading); a clock that never steps may give the time itself.
    virtual std::int64_t Monotonic(const TimePoint& t) { return t.time_since_epoch().count(); }
  };
  // Called with each answer that a fresher one replaced within its cycle.
  using SupersededHook = std::function<void(const Record&)>;

  // Moves in a row after which the next new answer ends the lag (see "Times").
  static constexpr std::uint32_t kCatchUpAfter = 8;
  // Cycles in a row without an answer after which the answer ids may begin anew (see "Sample ids").
  static constexpr std::uint32_t kIdsBeginAnewAfter = 100;

  // Whether id a comes after id b in serial order (modulo 2^32).
  static constexpr bool IdAfter(std::uint32_t a, std::uint32_t b) noexcept {
    return static_cast<std::int32_t>(a - b) > 0;
  }
  enum class IdVerdict { kNew, kBeginsAnew, kOld };

  FsHandOn(const char* unit, std::chrono::milliseconds interval) noexcept : m_unit(unit), m_interval(interval) {}

  // The bridge's thread starts (again) in a start of the units at `unitsStarted` (the monotonic
  // clock's time, ns; RuntimeMonitor::UnitsStarted): the input bridge's ids count from 1 anew, so the
  // first answer of this start goes on whatever its id, and the answers to records made before it
  // are dropped (see "Answers from before the start").
  void StartIds(std::int64_t unitsStarted) noexcept {
    m_unitsStarted = unitsStarted;
    m_handedOn = false;
    m_cyclesWithoutAnswer = 0;
    m_leftoverTold = false;
  }

  // One cycle at the instant `deadline`: takes the cycle's answer (see "Taking answers"), sets the
  // id and the time to hand on. Returns whether an answer came (a valid cycle).
  bool Cycle(const TimePoint& deadline, Answers& answers, const SupersededHook& superseded);

  // What the cycle hands on: the record (the last answer's values, the id handed on, the
  // controller's time stamp; the cycle's instant in an invalid cycle) and the time for the units.
  const Record& Handed() const noexcept { return m_record; }
  const TimePoint& HandOnTime() const noexcept { return m_handOnTime; }
  // Whether the cycle hands on the last hand-on again at its time (an invalid cycle in the cell of
  // the last hand-on or before it): the units that send on the time hold it already.
  bool Repeats() const noexcept { return m_repeats; }

  std::uint64_t SupersededAnswers() const noexcept { return m_superseded.load(std::memory_order_relaxed); }
  std::uint64_t RefusedAnswers() const noexcept { return m_refused.Total(); }
  // Answers at or before the id handed on last, refused; times the ids began anew (see "Sample ids").
  std::uint64_t OldIdAnswers() const noexcept { return m_oldIds.Total(); }
  std::uint64_t IdsBegunAnew() const noexcept { return m_beganAnew.Total(); }
  // Answers to records made before the units' start, dropped (see "Answers from before the start").
  std::uint64_t LeftoverAnswers() const noexcept { return m_leftovers.load(std::memory_order_relaxed); }
  // Hand-ons whose time went to a later cell than its own (see "Times").
  std::uint64_t MovedTimes() const noexcept { return m_moved.load(std::memory_order_relaxed); }
  // Hand-ons that ended a lag in the cell of the one moved before them, and invalid cycles that
  // repeated the last hand-on at its time (see "Times").
  std::uint64_t CaughtUpTimes() const noexcept { return m_caughtUp.load(std::memory_order_relaxed); }
  std::uint64_t RepeatsHeld() const noexcept { return m_repeatsHeld.load(std::memory_order_relaxed); }

  // After a step of the TAI clock (new minus old; docs/tai-clock.md), before the cycle at `next`,
  // the first instant of the new scale: the last hand-on's time, from which the next one's cell is
  // reckoned, moves by the step when it was handed on before it (TimeBaseFollower::Nearer; one
  // handed on after it, in the cycle the step came in, is of the new scale already). Otherwise a
  // step back would put every hand-on after it a step's length ahead, where the units refuse it.
  void FollowStep(hirlo::Hirlo::duration step, const TimePoint& next) noexcept;

  // Whether an answer read at now may be used (see "Refused answers").
  bool Sound(const Record& answer, const TimePoint& now) const noexcept;
  // Whether the answer's id goes on after the ids handed on (see "Sample ids"); `madeAt`: its
  // record's time on the monotonic clock (Answers::Monotonic of its in_timestamp).
  IdVerdict JudgeId(const Record& answer, std::int64_t madeAt) const noexcept;

 private:
  bool TakeAnswers(const TimePoint& deadline, Answers& answers, const SupersededHook& superseded);
  bool Take(const TimePoint& until, bool taken, Answers& answers, const SupersededHook& superseded);
  void SetHandOnTime(const TimePoint& deadline, bool valid);

  const char* m_unit;
  std::chrono::milliseconds m_interval;
  Record m_record{};    // the answer handed on, kept from cycle to cycle
  Record m_incoming{};  // read buffer
  TimePoint m_handOnTime{};
  TimePoint m_lastHandOnTime{};  // the latest one handed on that was not 0
  bool m_handedOn = false;       // something went on since construction or StartIds (ids before: 0)
  std::int64_t m_recordMadeAt = 0;  // m_record's in_timestamp on the monotonic clock, as it was taken
  // The units' start on the monotonic clock (ns): records made before it are of a run before. Before
  // the first StartIds none is.
  std::int64_t m_unitsStarted = std::numeric_limits<std::int64_t>::min();
  bool m_leftoverTold = false;   // this start's first answer from before it was logged
  std::atomic<std::uint64_t> m_leftovers{0};
  bool m_repeats = false;        // this cycle's hand-on is the last one again, at its time
  std::uint32_t m_movedInARow = 0;  // hand-ons moved to the next cell since the last that was not
  std::atomic<std::uint64_t> m_superseded{0};
  std::atomic<std::uint64_t> m_moved{0};
  std::atomic<std::uint64_t> m_caughtUp{0};
  std::atomic<std::uint64_t> m_repeatsHeld{0};
  RefusalCount m_refused;
  std::uint32_t m_cyclesWithoutAnswer = 0;  // in a row, up to kIdsBeginAnewAfter
  common::RepeatingCondition m_oldIds;
  common::RepeatingCondition m_beganAnew;
};

}  // namespace vorn::zarn
