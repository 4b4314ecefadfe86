// The field-stabilization output bridge's hand-on on a clock of the test's own: a controller played
// from a script (each answer written, and stamped, at times the row sets, with a seeded jitter; one
// answer at a time in the segment, as the controller's writes wait for the bridge to take the one
// before), the bridge's cycles on its 1 ms grid (started late when the cycle before ended late), and
// the four units that the hand-on feeds, each on its own grid with the schedule it sends from: M5
// (1 ms + 500 us), the main structure (1 ms + 500 us) and the pointing output (no grid) behind the
// default identity resampler, filled as the units fill their schedules (FillFromResampler), and M4
// (the AO tasks' instants on the 1 ms grid + 200 us, handed to the M4 output at once). A cycle whose
// hand-on repeats the last one at its time reaches M4 only, as the bridge does it. Per unit: at most
// one command per instant, never an id again with other values, every hand-on sent or counted as
// superseded (and that only where the bridge ended a lag), every instant that a hand-on's own time
// asked for (in order) carrying a command: the rate kept; and no command later than its own instant
// but shortly after a disturbance of the controller's times: the lag ends.
#include "vorn/signal_processing/dataAccessor.hpp"
#include "vorn/signal_processing/identityResampler.hpp"
#include "zarnlib/fsHandOn.hpp"
#include "zarnlib/msOutputSample.hpp"
#include "zarnlib/sampleChecks.hpp"
#include "zarnlib/sendSchedule.hpp"
#include "zarnlib/zarnUtils.hpp"

#include "controllerPeerAnswers.hpp"

#include "skolt/logCapture.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace vorn_fsHandOn_test {
namespace {

using namespace std::chrono_literals;
using hirlo::Hirlo;
using vorn::zarn::FsHandOn;
using vorn::zarn::SendSchedule;
using vorn::zarn::SendTimeBound;
using Record = FsHandOn::Record;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1000 * kMs;
constexpr std::int64_t kStart = 1'800'000'000LL * 1'000'000'000LL;  // a cycle instant of the 1 ms grid (ns)

Hirlo::time_point Tai(std::int64_t ns) { return Hirlo::time_point(Hirlo::duration(ns)); }
std::int64_t Ns(const Hirlo::time_point& t) { return t.time_since_epoch().count(); }

// How the controller answers the record of cycle k (instant D = kStart + k ms): when it writes its
// answer and what it stamps it with, in ns after D; nothing for records it never answers.
struct Answer {
  std::int64_t written = 0;
  std::int64_t stamped = 0;
  bool otherValues = false;  // a second answer to the record, with other commands
};
struct Behaviour {
  const char* name;
  std::int64_t jitter;  // each write and each cycle start late by up to this, seeded (ns)
  std::vector<Answer> (*answers)(std::uint32_t k);
};

// The controller's segment as the bridge reads it, on the test's clock: an answer can be read from
// the time it is written, and the controller writes an answer only once the one before was taken.
class ScriptedController final : public FsHandOn::Answers {
 public:
  void Write(std::int64_t at, const Record& r) { m_pending.push_back({at, r}); }
  bool Receive(Record& into, const FsHandOn::TimePoint& until) override {
    if (!m_pending.empty()) {
      const std::int64_t available = std::max(m_pending.front().first, m_lastTaken);
      if (available <= std::max(m_now, Ns(until))) {
        m_now = std::max(m_now, available);
        into = m_pending.front().second;
        m_pending.pop_front();
        m_lastTaken = m_now;
        return true;
      }
    }
    m_now = std::max(m_now, Ns(until));
    return false;
  }
  FsHandOn::TimePoint Now() override { return Tai(m_now); }
  // Before the step of the clock the scale is the monotonic clock's; after a step back by `by` the
  // monotonic clock is `by` ahead of it.
  std::int64_t Monotonic(const FsHandOn::TimePoint& t) override { return Ns(t) + (m_now >= m_stepAt ? m_stepBy : 0); }
  // The clock steps back by `by` at `at` (the script's time): a reading from then on is of the new scale.
  void StepBack(std::int64_t at, std::int64_t by) {
    m_stepAt = at;
    m_stepBy = by;
  }
  void AdvanceTo(std::int64_t t) { m_now = std::max(m_now, t); }
  std::int64_t NowNs() const { return m_now; }
  // The answers go into the segment in the order of their writes.
  void Sort() {
    std::stable_sort(m_pending.begin(), m_pending.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

 private:
  std::deque<std::pair<std::int64_t, Record>> m_pending;
  std::int64_t m_now = 0;
  std::int64_t m_lastTaken = 0;
  std::int64_t m_stepAt = std::numeric_limits<std::int64_t>::max();
  std::int64_t m_stepBy = 0;
};

// One unit fed by the hand-on: its grid, its schedule (behind an identity resampler for the
// resampled units), what it sent. Each command carries the cycle whose hand-on it is.
struct Unit {
  enum class Kind { kScheduled, kResampled, kHandedAtOnce };
  Unit(const char* n, std::chrono::microseconds i, std::chrono::microseconds o, Kind k)
      : name(n), interval(i), offset(o), kind(k) {}
  const char* name;
  std::chrono::microseconds interval;
  std::chrono::microseconds offset;
  Kind kind;  // M4: the AO tasks hand each command to the M4 output as they make it
  struct Command {
    float value = 0.0f;
    std::uint32_t cycle = 0;
  };
  SendSchedule<Command> schedule{interval};
  vorn::signal_processing::IdentityResampler<vorn::zarn::MsOutputSample,
                                             vorn::signal_processing::DefaultDataAccessor<vorn::zarn::MsOutputSample, float>>
      resampler{Hirlo::duration(0)};
  vorn::zarn::SupersededCommands supersededCount;
  struct Sent {
    std::uint32_t id;
    float value;
    std::int64_t instant;
    std::uint32_t cycle;
  };
  std::vector<Sent> sent;
  std::size_t superseded = 0;
  std::size_t dropped = 0;
  std::size_t refused = 0;
  std::size_t taken = 0;

  std::optional<SendSchedule<Command>::Entry> Judge(const vorn::zarn::MsOutputSample& s, const Hirlo::time_point& turn) {
    const auto admitted = SendTimeBound(5ms).AdmitOnGrid(s.timestamp, interval, offset, turn);
    if (!admitted) {
      ++refused;
      return std::nullopt;
    }
    return SendSchedule<Command>::Entry{{s.value[0], static_cast<std::uint32_t>(s.value[1])}, s.sample_id, s.timestamp,
                                        *admitted};
  }
  void Fill(std::int64_t now) {
    if (kind != Kind::kResampled) return;
    const auto judge = [this](const vorn::zarn::MsOutputSample& s, const Hirlo::time_point& turn) { return Judge(s, turn); };
    vorn::zarn::FillFromResampler(resampler, schedule, Tai(now), judge, supersededCount, name, "command");
    superseded = supersededCount.Total();
  }
  // Everything whose instant came by t goes out; a resampled unit fills its schedule after each.
  void SendDue(std::int64_t t) {
    while (!schedule.Empty() && Ns(schedule.Front().instant) <= t) {
      const auto& f = schedule.Front();
      sent.push_back({f.id, f.command.value, Ns(f.instant), f.command.cycle});
      const std::int64_t at = Ns(f.instant);
      schedule.Sent();
      Fill(at);
    }
  }
  // A hand-on taken at `now`.
  void Take(std::uint32_t id, float value, std::uint32_t cycle, const Hirlo::time_point& time, std::int64_t now) {
    SendDue(now);
    ++taken;
    if (kind == Kind::kResampled) {
      resampler.AddSample({time, id, {value, static_cast<float>(cycle)}});
      Fill(now);
      return;
    }
    // The M4 command's time is when the AO tasks woke for it; the others' is the hand-on's.
    const Hirlo::time_point stamp = kind == Kind::kHandedAtOnce ? Tai(now) : time;
    const auto admitted = SendTimeBound(5ms).AdmitOnGrid(stamp, interval, offset, Tai(now));
    if (!admitted) {
      ++refused;
      return;
    }
    const auto added = schedule.Add({{value, cycle}, id, stamp, schedule.Place(*admitted)});
    superseded += added.superseded;
    if (added.dropped) ++dropped;
    if (kind == Kind::kHandedAtOnce) SendDue(Ns(schedule.Front().instant));
  }
  // The cell of the bridge's 1 ms grid (counted as the units round: (k - 1, k] ms) that a send
  // instant stands for.
  std::int64_t CellOfInstant(std::int64_t instant) const {
    return CellOf(instant - std::chrono::nanoseconds(offset).count());
  }
  static std::int64_t CellOf(std::int64_t t) { return (t - kStart + kMs - 1) / kMs; }
};

std::vector<Answer> OnTime(std::uint32_t) { return {{300'000, 300'000}}; }
template <std::int64_t kLate>
std::vector<Answer> Late(std::uint32_t) { return {{kLate, kLate}}; }
template <std::int64_t kAhead>
std::vector<Answer> StampedAhead(std::uint32_t) { return {{300'000, 300'000 + kAhead}}; }
// Stamped, then held up before it writes.
std::vector<Answer> HeldBetweenStampAndWrite(std::uint32_t) { return {{1'100'000, 200'000}}; }
std::vector<Answer> AnsweringTwice(std::uint32_t) {
  return {{300'000, 300'000}, {500'000, 500'000, true}};
}
// Silent for 50 cycles out of every 400, then 2.5 ms late for the next 100.
std::vector<Answer> SilentThenLate(std::uint32_t k) {
  const std::uint32_t phase = k % 400;
  if (phase >= 200 && phase < 250) return {};
  if (phase >= 250 && phase < 350) return {{2'500'000, 2'500'000}};
  return {{300'000, 300'000}};
}
// Stamped 1.5 ms ahead for 20 cycles out of every 100, on time (no jitter in the stamps) otherwise:
// each switch back leaves the hand-ons behind their own cells, a lag that must end.
std::vector<Answer> AheadThenOnTime(std::uint32_t k) {
  if (k % 100 < 20) return {{300'000, 1'800'000}};
  return {{300'000, 300'000}};
}
// One answer in 50 stamped 0.8 ms ahead (past the next instant), the rest on time.
std::vector<Answer> NowAndThenStampedAhead(std::uint32_t k) {
  if (k % 50 == 0) return {{300'000, 1'100'000}};
  return {{300'000, 300'000}};
}

struct Row {
  Behaviour behaviour;
  bool staysInItsCells;  // no hand-on lands in the cell of the one before: none moved, none late
};

const Row kBehaviours[] = {
    {{"on time", 0, OnTime}, true},
    {{"on time, bridge and controller held up to 0.9 ms", 900'000, OnTime}, false},
    {{"0.5 ms late", 300'000, Late<500'000>}, false},
    {{"1 ms late", 300'000, Late<1'000'000>}, false},
    {{"2.5 ms late", 300'000, Late<2'500'000>}, false},
    {{"held up between stamping and writing", 300'000, HeldBetweenStampAndWrite}, false},
    {{"answering twice", 300'000, AnsweringTwice}, false},
    {{"stamped 0.5 ms ahead", 300'000, StampedAhead<500'000>}, false},
    {{"stamped 1 ms ahead", 300'000, StampedAhead<1'000'000>}, false},
    {{"stamped 1.5 ms ahead", 300'000, StampedAhead<1'500'000>}, false},
    {{"silent for 50 cycles, then 2.5 ms late", 300'000, SilentThenLate}, false},
    {{"stamped 1.5 ms ahead for 20 cycles, then on time for 80", 0, AheadThenOnTime}, false},
    {{"one answer in 50 stamped 0.8 ms ahead", 0, NowAndThenStampedAhead}, false},
};

TEST(FsHandOn, EachUnitGetsOneCommandPerInstantNoIdTwiceWithOtherValuesItsRateAndNoLastingLag) {
  constexpr std::uint32_t kCycles = 4000;
  // A command may be later than its own instant only this many cycles after a hand-on whose own
  // cell was not after every one before it (a disturbance): a lag of up to three cells, each ended
  // after kCatchUpAfter moves.
  constexpr std::uint32_t kLagCycles = 3 * (FsHandOn::kCatchUpAfter + 1) + 1;
  for (const Row& row : kBehaviours) {
    const Behaviour& b = row.behaviour;
    SCOPED_TRACE(b.name);
    std::mt19937_64 random(20261214);
    std::uniform_int_distribution<std::int64_t> jitter(0, b.jitter);
    ScriptedController controller;
    for (std::uint32_t k = 1; k <= kCycles + 10; ++k) {
      const std::int64_t instant = kStart + static_cast<std::int64_t>(k) * kMs;
      vorn::common::shmif::FieldStablizationTopicIn in{};
      in.sample_id = k;
      in.timestamp = instant;
      const std::int64_t late = jitter(random);  // the controller held up for this record
      for (const Answer& a : b.answers(k)) {
        Record r = bridgetest::FsAnswer(in, instant + a.stamped + late);
        if (a.otherValues) r.m5_tt_cmd_tip += 0.5f;
        controller.Write(instant + a.written + late, r);
      }
    }
    controller.Sort();

    FsHandOn handOn("FSOutput", 1ms);
    std::array<Unit, 4> units{Unit{"M5", 1000us, 500us, Unit::Kind::kScheduled},
                              Unit{"MS", 1000us, 500us, Unit::Kind::kResampled},
                              Unit{"PFS", 0us, 0us, Unit::Kind::kResampled},
                              Unit{"M4", 1000us, 200us, Unit::Kind::kHandedAtOnce}};
    std::uint32_t lastId = 0;
    std::size_t valid = 0;
    // Per cycle: the cell of the hand-on's own time (the record's time stamp, never at or before its
    // cycle's instant), and whether it was a disturbance.
    std::vector<std::int64_t> ownCell(kCycles + 1, 0);
    std::vector<bool> disturbed(kCycles + 1, false);
    std::int64_t highestCell = 0;
    for (std::uint32_t k = 1; k <= kCycles; ++k) {
      const std::int64_t instant = kStart + static_cast<std::int64_t>(k) * kMs;
      controller.AdvanceTo(instant + jitter(random));  // the cycle begins (late when the host holds it)
      if (handOn.Cycle(Tai(instant), controller, {})) ++valid;
      const Record& r = handOn.Handed();
      ASSERT_GE(r.sample_id, lastId) << "cycle " << k << ": the hand-on's id went back";
      lastId = r.sample_id;
      ownCell[k] = Unit::CellOf(std::max(r.timestamp, instant + 1));
      disturbed[k] = ownCell[k] <= highestCell;
      highestCell = std::max(highestCell, ownCell[k]);
      for (Unit& u : units) {
        if (handOn.Repeats() && u.kind != Unit::Kind::kHandedAtOnce) continue;  // the bridge gives it to M4 only
        u.Take(r.sample_id, r.m5_tt_cmd_tip, k, handOn.HandOnTime(), controller.NowNs());
      }
    }
    for (Unit& u : units) u.SendDue(std::numeric_limits<std::int64_t>::max());
    EXPECT_GT(valid, kCycles / 2) << "valid cycles";
    if (row.staysInItsCells) {
      EXPECT_EQ(handOn.MovedTimes() + handOn.CaughtUpTimes() + handOn.RepeatsHeld(), 0u);
    }

    for (const Unit& u : units) {
      SCOPED_TRACE(u.name);
      EXPECT_EQ(u.refused, 0u) << "hand-ons whose send instant lay beyond the bound";
      EXPECT_EQ(u.dropped, 0u) << "hand-ons dropped for room";
      EXPECT_EQ(u.sent.size() + u.superseded, u.taken) << "hand-ons taken, sent and superseded";
      EXPECT_LE(u.superseded, handOn.CaughtUpTimes()) << "hand-ons superseded where the bridge ended no lag";
      std::map<std::uint32_t, float> values;
      std::set<std::int64_t> cells;
      std::vector<std::string> faults;
      std::uint32_t late = 0;
      for (std::size_t i = 0; i < u.sent.size(); ++i) {
        const auto& s = u.sent[i];
        if (i > 0 && s.instant <= u.sent[i - 1].instant) {
          faults.push_back(fmt::format("command {} (id {}) at {} ns, the one before (id {}) at {} ns", i, s.id,
                                       s.instant - kStart, u.sent[i - 1].id, u.sent[i - 1].instant - kStart));
        }
        if (const auto [it, added] = values.emplace(s.id, s.value); !added && it->second != s.value) {
          faults.push_back(fmt::format("id {} again with {} after {}", s.id, s.value, it->second));
        }
        if (s.id != 0 && s.value != bridgetest::FsAnswerValue(s.id, bridgetest::kM5Tip)) {
          faults.push_back(fmt::format("id {} with {}, not its answer's value", s.id, s.value));
        }
        if (u.kind == Unit::Kind::kHandedAtOnce) continue;  // M4's instants are the AO tasks' wake-ups
        const std::int64_t cell = u.CellOfInstant(s.instant);
        cells.insert(cell);
        if (cell > ownCell[s.cycle]) {
          ++late;
          bool disturbance = false;
          for (std::uint32_t j = s.cycle; j > 0 && j + kLagCycles > s.cycle && !disturbance; --j) disturbance = disturbed[j];
          if (!disturbance) {
            faults.push_back(fmt::format("the command of cycle {} (id {}) {} cells after its own, {} cycles after a "
                                         "disturbance at most",
                                         s.cycle, s.id, cell - ownCell[s.cycle], kLagCycles));
          }
        }
      }
      if (u.kind != Unit::Kind::kHandedAtOnce) {
        // The rate: every cell that a hand-on's own time reached, after all the cells before it, carries a
        // command (one whose own time lay behind an earlier hand-on's cannot go out before that one).
        std::int64_t highest = 0;
        for (std::uint32_t k = 1; k <= kCycles; ++k) {
          if (ownCell[k] > highest && !cells.contains(ownCell[k])) {
            faults.push_back(fmt::format("no command in cell {} that the hand-on of cycle {} asked for", ownCell[k] - 1, k));
          }
          highest = std::max(highest, ownCell[k]);
        }
        if (row.staysInItsCells) {
          EXPECT_EQ(late, 0u) << "commands after their own instant";
        }
      }
      EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: "
                                  << fmt::format("{}", fmt::join(faults.begin(),
                                                                 faults.begin() + std::min<std::size_t>(5, faults.size()),
                                                                 "; "));
    }
  }
}

// What the hand-on itself decides, cycle by cycle, in the cases that made units send two commands
// on one instant or an id twice: a cycle without answer after an answer stamped after its instant,
// the late answer after it, a second answer to a record, an answer stamped ahead followed by one
// that is not, ids before the first answer.
TEST(FsHandOn, ACycleWithoutAnswerRepeatsTheLastCommandAndEachHandOnLandsInACellOfItsOwn) {
  ScriptedController controller;
  const auto in = [](std::uint32_t id) {
    vorn::common::shmif::FieldStablizationTopicIn r{};
    r.sample_id = id;
    r.timestamp = kStart + id * kMs;
    return r;
  };
  const auto D = [](std::int64_t k) { return kStart + k * kMs; };
  controller.Write(D(1) + 300'000, bridgetest::FsAnswer(in(1), D(1) + 300'000));  // on time
  controller.Write(D(3) + 100'000, bridgetest::FsAnswer(in(2), D(2) + 900'000));  // late: stamped in cycle 2
  Record twice = bridgetest::FsAnswer(in(2), D(3) + 400'000);                      // again, other commands
  twice.m5_tt_cmd_tip = 1.0f;
  controller.Write(D(3) + 400'000, twice);
  controller.Write(D(4) + 200'000, bridgetest::FsAnswer(in(3), D(4) + 1'500'000));  // stamped ahead
  controller.Write(D(5) + 200'000, bridgetest::FsAnswer(in(4), D(5) + 300'000));    // in the same cell
  FsHandOn handOn("FSOutput", 1ms);
  struct Want {
    bool valid;
    std::uint32_t id;
    std::int64_t time;  // ns after kStart
  };
  const Want want[] = {
      {false, 0, D(0) + 1 - kStart},          // before any answer: id 0, values 0, just after the instant
      {true, 1, D(1) + 300'000 - kStart},     // its own stamp
      {false, 1, D(2) + 1 - kStart},          // answer 1 again, in the cell after answer 1's
      {true, 2, D(3) + 1 - kStart},           // late, its own id, in its cycle's cell
      {true, 3, D(4) + 1'500'000 - kStart},   // the second answer to 2 refused; 3 as stamped
      {true, 4, D(6) + 1 - kStart},           // moved out of 3's cell
  };
  float last = 0.0f;
  for (std::size_t k = 0; k < std::size(want); ++k) {
    SCOPED_TRACE(fmt::format("cycle {}", k));
    controller.AdvanceTo(D(static_cast<std::int64_t>(k)));
    EXPECT_EQ(handOn.Cycle(Tai(D(static_cast<std::int64_t>(k))), controller, {}), want[k].valid);
    EXPECT_EQ(handOn.Handed().sample_id, want[k].id);
    EXPECT_EQ(Ns(handOn.HandOnTime()) - kStart, want[k].time);
    const float tip = want[k].id == 0 ? 0.0f : bridgetest::FsAnswerValue(want[k].id, bridgetest::kM5Tip);
    EXPECT_EQ(handOn.Handed().m5_tt_cmd_tip, tip);
    if (!want[k].valid) {
      EXPECT_EQ(tip, last) << "a cycle without answer hands on other values";
    }
    last = tip;
  }
  EXPECT_EQ(handOn.OldIdAnswers(), 1u);
  EXPECT_EQ(handOn.MovedTimes(), 1u);
}

// Ids on the units, whatever the controllers answer: an answer whose id is at or before one handed
// on is refused and counted, however many controllers answer; ids begin anew only after
// kIdsBeginAnewAfter cycles in a row without an answer, with an answer to a later record. Each row
// is a script of answers (written at a time after the instant of the record they answer, with an id
// and values of their own); the checks, per cycle: the id handed on never goes back (in serial
// order) but at a counted new beginning, and no id goes on with two sets of values within one run
// of ids.
struct IdAnswer {
  std::uint32_t record;   // the input record answered (its instant: kStart + record ms)
  std::int64_t written;   // ns after that instant
  std::uint32_t id;       // the answer's sample id
  float tip = 0.0f;       // added to the answer's M5 tip (other values than the first answer's)
};
struct IdRow {
  const char* name;
  std::uint32_t cycles;
  std::vector<IdAnswer> (*answers)();
  std::int64_t oldIds;     // answers refused as old; -1: some
  std::uint64_t anew;      // times the ids began anew
  std::uint32_t lastId;    // the id handed on in the last cycle
  // The clock steps a second back after the instant of this record: the records after it are
  // stamped a second before their instants (0: no step).
  std::uint32_t stepBackAfter = 0;
};

std::vector<IdAnswer> TwiceThenSilent() {
  std::vector<IdAnswer> a;
  for (std::uint32_t k = 1; k <= 5; ++k) a.push_back({k, 300'000, k});
  a.push_back({5, 1'400'000, 5, 0.5f});  // the second answer to record 5 comes in the next cycle
  return a;  // then nothing for 20 cycles
}
// The case: records 1 and 2 answered, then a second answer to record 1 with other values.
std::vector<IdAnswer> OldIdAfterANewerOne() {
  return {{1, 300'000, 1}, {2, 300'000, 2}, {1, 2'400'000, 1, 0.5f}, {4, 300'000, 4}};
}
// Two controllers answer every record with the input's id, each with values of its own, at times
// jittered over most of two intervals: their answers cross each other.
std::vector<IdAnswer> TwoControllers() {
  std::mt19937_64 random(20261217);
  std::uniform_int_distribution<std::int64_t> written(200'000, 1'900'000);
  std::vector<IdAnswer> a;
  for (std::uint32_t k = 1; k <= 400; ++k) {
    a.push_back({k, written(random), k});
    a.push_back({k, written(random), k, 0.5f});
  }
  return a;
}
// Answers 1001 to 1050 (its own numbers), then killed; started again 10 cycles later, it numbers
// its answers from 1. Its answers are refused until kIdsBeginAnewAfter cycles went without an answer
// (cycle 150): the answer to record 151 goes on as id 91 and the ids go on from there.
std::vector<IdAnswer> RestartedCountingAnew() {
  std::vector<IdAnswer> a;
  for (std::uint32_t k = 1; k <= 50; ++k) a.push_back({k, 300'000, k + 1000});
  for (std::uint32_t k = 61; k <= 200; ++k) a.push_back({k, 300'000, k - 60, 0.25f});
  return a;
}
// Started again, it answers with the input's ids: they go on at once.
std::vector<IdAnswer> RestartedAnsweringTheInputsIds() {
  std::vector<IdAnswer> a;
  for (std::uint32_t k = 1; k <= 50; ++k) a.push_back({k, 300'000, k});
  for (std::uint32_t k = 61; k <= 100; ++k) a.push_back({k, 300'000, k, 0.25f});
  return a;
}
// Ids that wrap: 4294967294, 4294967295, 0, 1, ...
std::vector<IdAnswer> WrappingIds() {
  std::vector<IdAnswer> a;
  for (std::uint32_t k = 1; k <= 6; ++k) a.push_back({k, 300'000, k - 3});
  return a;
}

const IdRow kIdRows[] = {
    {"twice, then silent", 25, TwiceThenSilent, 1, 0, 5},
    {"an old id after a newer one", 5, OldIdAfterANewerOne, 1, 0, 4},
    {"two controllers", 400, TwoControllers, -1, 0, 0},
    {"a restarted controller that numbers its answers anew", 200, RestartedCountingAnew, 90, 1, 140},
    // The records after the step are stamped before the last one answered: the restart is followed
    // as fast as without the step (it was held until the clock came back to the last record's time,
    // a second later).
    {"a controller restarted after a step of the clock a second back", 200, RestartedCountingAnew, 90, 1, 140, 55},
    {"a restarted controller answering with the input's ids", 100, RestartedAnsweringTheInputsIds, 0, 0, 100},
    {"ids that wrap", 6, WrappingIds, 0, 0, 3},
};

TEST(FsHandOn, AnAnswerAtOrBeforeAnIdHandedOnIsRefusedAndIdsBeginAnewOnlyAfterASilence) {
  for (const IdRow& row : kIdRows) {
    SCOPED_TRACE(row.name);
    ScriptedController controller;
    if (row.stepBackAfter != 0) controller.StepBack(kStart + row.stepBackAfter * kMs + 500'000, kSecond);
    for (const IdAnswer& a : row.answers()) {
      const std::int64_t instant = kStart + static_cast<std::int64_t>(a.record) * kMs;
      vorn::common::shmif::FieldStablizationTopicIn in{};
      in.sample_id = a.record;
      in.timestamp = row.stepBackAfter != 0 && a.record > row.stepBackAfter ? instant - kSecond : instant;
      Record r = bridgetest::FsAnswer(in, in.timestamp + 200'000);
      r.sample_id = a.id;
      r.m5_tt_cmd_tip += a.tip;
      controller.Write(instant + a.written, r);
    }
    controller.Sort();
    FsHandOn handOn("FSOutput", 1ms);
    std::map<std::uint32_t, float> values;  // within the current run of ids
    std::optional<std::uint32_t> lastId;
    std::uint64_t anew = 0;
    std::size_t valid = 0;
    std::vector<std::string> faults;
    for (std::uint32_t k = 1; k <= row.cycles; ++k) {
      const std::int64_t instant = kStart + static_cast<std::int64_t>(k) * kMs;
      controller.AdvanceTo(instant);
      if (handOn.Cycle(Tai(instant), controller, {})) ++valid;
      const Record& r = handOn.Handed();
      if (handOn.IdsBegunAnew() != anew) {
        anew = handOn.IdsBegunAnew();
        values.clear();
      } else if (lastId && FsHandOn::IdAfter(*lastId, r.sample_id)) {
        faults.push_back(fmt::format("cycle {}: id {} after id {}", k, r.sample_id, *lastId));
      }
      if (const auto [it, added] = values.emplace(r.sample_id, r.m5_tt_cmd_tip); !added && it->second != r.m5_tt_cmd_tip) {
        faults.push_back(fmt::format("cycle {}: id {} again with {} after {}", k, r.sample_id, r.m5_tt_cmd_tip, it->second));
      }
      lastId = r.sample_id;
    }
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults: " << fmt::format("{}", fmt::join(faults, "; "));
    if (row.oldIds < 0) {
      EXPECT_GT(handOn.OldIdAnswers(), 0u) << "the answers crossed nowhere: the row shows nothing";
      EXPECT_GT(valid, row.cycles * 3 / 4) << "valid cycles";
    } else {
      EXPECT_EQ(handOn.OldIdAnswers(), static_cast<std::uint64_t>(row.oldIds));
    }
    EXPECT_EQ(handOn.IdsBegunAnew(), row.anew);
    if (row.lastId != 0) {
      EXPECT_EQ(handOn.Handed().sample_id, row.lastId) << "the id handed on in the last cycle";
    }
  }
}

// Answers left from the run before: a start of the units at kStart finds the controller's last
// answer (to a record made 5 s before) in the segment, or gets it late. It is dropped and counted,
// told once at INFO, and neither handed on nor taken for the ids: the answers of this start go on
// from their first, whatever its id, and none is refused as old or taken for a second controller's.
// Before, the leftover went on in the first cycle and its id held the controller's fresh answers
// (ids from 1) back as old for 100 cycles, and for 990 after a step of the clock a second back.
struct LeftoverRow {
  const char* name;
  std::vector<std::uint32_t> leftovers;  // their ids; the first waits at the start, the others come in cycle 1
  bool stepBack;  // the clock steps a second back just after the start: the records of this start
                  // are stamped a second before their instants, before the start's own reading
  const char* madeBefore;  // how long before the start the first leftover's record was made, as read
};

TEST(FsHandOn, AnAnswerToARecordMadeBeforeTheStartIsDroppedAndTheFirstOfTheStartGoesOnWhateverItsId) {
  const LeftoverRow rows[] = {
      {"a leftover waiting at the start", {50000}, false, "5.000"},
      {"a leftover waiting and a second one late", {50000, 50001}, false, "5.000"},
      // Read after the step, the leftover's stamp is of the scale before it: a second nearer.
      {"a leftover waiting, then the clock a second back", {50000}, true, "4.000"},
      {"a leftover waiting and a second one late, then the clock a second back", {50000, 50001}, true, "4.000"},
  };
  constexpr std::uint32_t kCycles = 30;
  const auto D = [](std::int64_t k) { return kStart + k * kMs; };
  for (const LeftoverRow& row : rows) {
    SCOPED_TRACE(row.name);
    vorn::common::LogCapture log;
    ScriptedController controller;
    const std::int64_t shift = row.stepBack ? kSecond : 0;
    if (row.stepBack) controller.StepBack(D(0) + 500'000, kSecond);
    for (std::size_t i = 0; i < row.leftovers.size(); ++i) {
      vorn::common::shmif::FieldStablizationTopicIn before{};
      before.sample_id = 9000 + static_cast<std::uint32_t>(i);
      before.timestamp = kStart - 5 * kSecond + static_cast<std::int64_t>(i) * kMs;
      Record r = bridgetest::FsAnswer(before, before.timestamp + 300'000);
      r.sample_id = row.leftovers[i];
      controller.Write(i == 0 ? D(-1) : D(1) + 100'000, r);
    }
    // This start's controller numbers its answers from 1, one per record, on time.
    for (std::uint32_t k = 1; k <= kCycles; ++k) {
      vorn::common::shmif::FieldStablizationTopicIn in{};
      in.sample_id = k;
      in.timestamp = D(k) - shift;
      controller.Write(D(k) + 300'000, bridgetest::FsAnswer(in, in.timestamp + 300'000));
    }
    FsHandOn handOn("FSOutput", 1ms);
    handOn.StartIds(kStart);
    std::vector<std::string> faults;
    std::optional<std::uint32_t> firstValid;
    for (std::uint32_t k = 1; k <= kCycles; ++k) {
      controller.AdvanceTo(D(k));
      const bool valid = handOn.Cycle(Tai(D(k)), controller, {});
      const Record& r = handOn.Handed();
      if (valid && !firstValid) firstValid = k;
      if (valid && r.sample_id != k) faults.push_back(fmt::format("cycle {} handed on id {}", k, r.sample_id));
      if (r.sample_id != 0 && r.m5_tt_cmd_tip != bridgetest::FsAnswerValue(r.sample_id, bridgetest::kM5Tip)) {
        faults.push_back(fmt::format("cycle {}: id {} with another answer's values", k, r.sample_id));
      }
    }
    EXPECT_TRUE(faults.empty()) << fmt::format("{}", fmt::join(faults, "; "));
    EXPECT_EQ(firstValid, std::optional<std::uint32_t>(1u)) << "the first answer of the start went on in another cycle";
    EXPECT_EQ(handOn.Handed().sample_id, kCycles);
    EXPECT_EQ(handOn.LeftoverAnswers(), row.leftovers.size());
    EXPECT_EQ(handOn.OldIdAnswers(), 0u);
    EXPECT_EQ(handOn.IdsBegunAnew(), 0u);
    EXPECT_EQ(log.Count(vorn::common::kInfoLevel,
                        fmt::format("FSOutput: answer sample_id = 50000 dropped: it answers a record made {} s before "
                                    "the units started, left from the run before (1 such answers so far); neither "
                                    "handed on nor taken for the ids of this start",
                                    row.madeBefore)),
              1u)
        << log.Dump();
    EXPECT_EQ(log.CountAtLevel(vorn::common::kInfoLevel), 1u) << "one INFO per start\n" << log.Dump();
    EXPECT_EQ(log.CountAtLevel(vorn::common::kWarnLevel), 0u) << log.Dump();
  }
  // A start again: its first leftover is told again.
  vorn::common::LogCapture log;
  ScriptedController controller;
  vorn::common::shmif::FieldStablizationTopicIn before{};
  before.timestamp = D(100);
  controller.Write(D(201), bridgetest::FsAnswer(before, D(100) + 300'000));
  controller.Write(D(301), bridgetest::FsAnswer(before, D(100) + 300'000));
  FsHandOn handOn("FSOutput", 1ms);
  handOn.StartIds(D(200));
  controller.AdvanceTo(D(201));
  EXPECT_FALSE(handOn.Cycle(Tai(D(201)), controller, {}));
  handOn.StartIds(D(300));
  controller.AdvanceTo(D(301));
  EXPECT_FALSE(handOn.Cycle(Tai(D(301)), controller, {}));
  EXPECT_EQ(handOn.LeftoverAnswers(), 2u);
  EXPECT_EQ(log.Count(vorn::common::kInfoLevel, "FSOutput: answer sample_id = 0 dropped: it answers a record made "), 2u)
      << log.Dump();
}

// The lag that a move leaves, cycle by cycle: an answer stamped 1.5 ms ahead, then answers on time
// (no jitter), each moved to the cell after the one before until kCatchUpAfter were moved; the next
// takes the cell of the last moved one, at its own time, and the lag is over. Then an answer stamped
// ahead followed by a cycle without answer: its repeat falls in the cell of that answer and goes on
// at that answer's time (the units hold it already), and the next answer is in its own cell again.
TEST(FsHandOn, ALagEndsAfterEightMovesInARowOrAtACycleWithoutAnswer) {
  ScriptedController controller;
  const auto D = [](std::int64_t k) { return kStart + k * kMs; };
  const auto in = [&](std::uint32_t id) {
    vorn::common::shmif::FieldStablizationTopicIn r{};
    r.sample_id = id;
    r.timestamp = D(id);
    return r;
  };
  constexpr std::uint32_t kCatchUp = FsHandOn::kCatchUpAfter + 2;  // the cycle that ends the lag
  constexpr std::uint32_t kAhead = kCatchUp + 2;                    // stamped ahead again
  for (std::uint32_t k = 1; k <= kAhead + 2; ++k) {
    if (k == kAhead + 1) continue;  // no answer
    const std::int64_t stamp = (k == 1 || k == kAhead) ? D(k) + 1'500'000 : D(k) + 300'000;
    controller.Write(D(k) + 300'000, bridgetest::FsAnswer(in(k), stamp));
  }
  FsHandOn handOn("FSOutput", 1ms);
  for (std::uint32_t k = 1; k <= kAhead + 2; ++k) {
    SCOPED_TRACE(fmt::format("cycle {}", k));
    controller.AdvanceTo(D(k));
    EXPECT_EQ(handOn.Cycle(Tai(D(k)), controller, {}), k != kAhead + 1);
    std::int64_t want = 0;
    bool repeats = false;
    if (k == 1 || k == kAhead) {
      want = D(k) + 1'500'000;  // as stamped: in the cell after its cycle's
    } else if (k < kCatchUp) {
      want = D(k + 1) + 1;  // moved to the cell after the one before, one cell behind its own
    } else if (k == kAhead + 1) {
      want = D(kAhead) + 1'500'000;  // the repeat: at the time of the answer it repeats
      repeats = true;
    } else {
      want = D(k) + 300'000;  // its own time: the lag is over
    }
    EXPECT_EQ(Ns(handOn.HandOnTime()) - kStart, want - kStart);
    EXPECT_EQ(handOn.Repeats(), repeats);
    EXPECT_EQ(handOn.Handed().sample_id, k == kAhead + 1 ? kAhead : k);
  }
  EXPECT_EQ(handOn.MovedTimes(), FsHandOn::kCatchUpAfter);
  EXPECT_EQ(handOn.CaughtUpTimes(), 1u);
  EXPECT_EQ(handOn.RepeatsHeld(), 1u);
}

// The schedule a unit sends from: a command lands on its instant, or after the last one sent; a
// newer one supersedes those waiting for its instant or later; a full schedule drops its oldest.
TEST(SendSchedule, OneCommandPerInstantTheNewestAndNoneBeforeOneSent) {
  SendSchedule<int, 4> s(1000us);
  const auto at = [](std::int64_t ms) { return Tai(kStart + ms * kMs); };
  // Waiting for instants 2, 3, 4 (ahead-stamped commands): all kept.
  for (int i = 2; i <= 4; ++i) EXPECT_EQ(s.Add({i, static_cast<std::uint32_t>(i), at(i), s.Place(at(i))}).superseded, 0u);
  EXPECT_EQ(s.Size(), 3u);
  // A newer command for instant 3 supersedes the ones for 3 and 4.
  const auto added = s.Add({30, 30, at(3), s.Place(at(3))});
  EXPECT_EQ(added.superseded, 2u);
  EXPECT_EQ(added.supersededId, 3u);
  EXPECT_EQ(s.Size(), 2u);
  s.Sent();  // instant 2
  s.Sent();  // instant 3, command 30
  // Instants 3 and earlier went out: a command for them lands on 4.
  EXPECT_EQ(s.Place(at(1)), at(4));
  EXPECT_EQ(s.Place(at(3)), at(4));
  EXPECT_EQ(s.Place(at(5)), at(5));
  // Full: the oldest goes.
  for (int i = 5; i <= 8; ++i) s.Add({i, static_cast<std::uint32_t>(i), at(i), s.Place(at(i))});
  const auto full = s.Add({9, 9, at(9), s.Place(at(9))});
  ASSERT_TRUE(full.dropped);
  EXPECT_EQ(*full.dropped, 5u);
  EXPECT_EQ(s.Front().id, 6u);
  // Without a grid every time is an instant of its own: the next after one sent is 1 ns later.
  SendSchedule<int> none(0us);
  none.Add({1, 1, at(1), none.Place(at(1))});
  none.Sent();
  EXPECT_EQ(none.Place(at(1)), at(1) + Hirlo::duration(1));
}

// A step of the TAI clock a second back or ahead: the commands waiting (instants and stamps) and the
// last instant sent move into the new scale. Without it, after a step back the next command would
// land behind the last one sent, a second ahead of its own instant, and the ones waiting would
// wait a second too long; after a step ahead they would go out at once, a burst.
TEST(SendSchedule, AStepOfTheClockMovesTheCommandsWaitingAndTheLastInstantSent) {
  const auto at = [](std::int64_t ms) { return Tai(kStart + ms * kMs); };
  for (const Hirlo::duration step : {Hirlo::duration(-kSecond), Hirlo::duration(kSecond)}) {
    SCOPED_TRACE(::testing::Message() << "a step of " << step.count() << " ns");
    SendSchedule<int, 4> s(1000us);
    for (int i = 1; i <= 3; ++i) s.Add({i, static_cast<std::uint32_t>(i), at(i), s.Place(at(i))});
    s.Sent();  // instant 1
    s.Shift(step);
    EXPECT_EQ(s.Size(), 2u);
    EXPECT_EQ(s.Front().instant, at(2) + step);
    EXPECT_EQ(s.Front().stamp, at(2) + step);
    EXPECT_EQ(s.Back().instant, at(3) + step);
    // Instant 1 of the new scale went out: a command for it lands on instant 2 of the new scale.
    EXPECT_EQ(s.Place(at(1) + step), at(2) + step);
    // A newer command for instant 3 of the new scale supersedes the one waiting there.
    const auto added = s.Add({30, 30, at(3) + step, s.Place(at(3) + step)});
    EXPECT_EQ(added.superseded, 1u);
    EXPECT_EQ(added.supersededId, 3u);
  }
  // Nothing sent yet: a step makes up no last instant.
  SendSchedule<int, 4> fresh(1000us);
  fresh.Shift(Hirlo::duration(-kSecond));
  EXPECT_EQ(fresh.Place(at(1)), at(1));
}

}  // namespace
}  // namespace vorn_fsHandOn_test
