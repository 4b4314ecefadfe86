#include "zarnlib/fsHandOn.hpp"

#include "skolt/logger.hpp"
#include "zarnlib/controllerBridge.hpp"
#include "zarnlib/timeBaseFollower.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vorn::zarn {
namespace {

// The span from `from` back to `to` (ns, to <= from) in seconds, without overflow for a corrupt stamp.
double Seconds(std::int64_t from, std::int64_t to) noexcept {
  return (static_cast<double>(from) - static_cast<double>(to)) / 1e9;
}

}  // namespace

bool FsHandOn::Sound(const Record& a, const TimePoint& now) const noexcept {
  const bool finite = AllFinite({a.gp1_cmd_ra, a.gp1_cmd_dec, a.gp2_cmd_ra, a.gp2_cmd_dec, a.gp3_cmd_ra, a.gp3_cmd_dec,
                                 a.m5_tt_cmd_tip, a.m5_tt_cmd_tilt, a.m4_tt_cmd_tip, a.m4_tt_cmd_tilt, a.ms_tt_cmd_alt,
                                 a.ms_tt_cmd_az, a.gp1_cent_err_x, a.gp1_cent_err_y, a.gp2_cent_err_x,
                                 a.gp2_cent_err_y, a.gp3_cent_err_x, a.gp3_cent_err_y, a.tt_err_tip, a.tt_err_tilt,
                                 a.spare_channel_1, a.spare_channel_2, a.spare_channel_3, a.spare_channel_4,
                                 a.spare_channel_5, a.spare_channel_6});
  // A time stamp more than two intervals ahead of the read is corrupt: it would set the time the
  // units send on (and, as the least time for the hand-ons after it, hold them).
  const std::int64_t latest = bridge::NsFromTai(now) + 2 * std::chrono::nanoseconds(m_interval).count();
  return finite && a.timestamp <= latest;
}

FsHandOn::IdVerdict FsHandOn::JudgeId(const Record& answer, std::int64_t madeAt) const noexcept {
  if (!m_handedOn || IdAfter(answer.sample_id, m_record.sample_id)) return IdVerdict::kNew;
  // At or before the id handed on: an old answer, unless the ids began anew (see "Sample ids").
  if (m_cyclesWithoutAnswer >= kIdsBeginAnewAfter && madeAt > m_recordMadeAt) return IdVerdict::kBeginsAnew;
  return IdVerdict::kOld;
}

bool FsHandOn::Take(const TimePoint& until, bool taken, Answers& answers, const SupersededHook& superseded) {
  // Every answer is read beside the record and looked at before it replaces it: a refused one must
  // leave the previous answer's values in place for a cycle without an answer.
  std::int64_t madeAt = 0;  // the record's time on the monotonic clock
  for (;;) {
    if (!answers.Receive(m_incoming, until)) return false;
    if (!Sound(m_incoming, answers.Now())) {
      if (m_refused.Count()) {
        VORN_LOG_WARN("{}: answer sample_id = {} refused: it holds inf or NaN, or its timestamp {} lies more than two "
                      "intervals ahead ({} refused so far)",
                      m_unit, m_incoming.sample_id, m_incoming.timestamp, m_refused.Total());
      }
      continue;
    }
    madeAt = answers.Monotonic(bridge::TaiFromNs(m_incoming.in_timestamp));
    if (madeAt < m_unitsStarted) {
      // Left from a run before this start: no id of this start, and no old answer of it either.
      m_leftovers.fetch_add(1, std::memory_order_relaxed);
      if (!std::exchange(m_leftoverTold, true)) {
        VORN_LOG_INFO("{}: answer sample_id = {} dropped: it answers a record made {:.3f} s before the units started, "
                      "left from the run before ({} such answers so far); neither handed on nor taken for the ids "
                      "of this start",
                      m_unit, m_incoming.sample_id, Seconds(m_unitsStarted, madeAt), m_leftovers.load());
      }
      continue;
    }
    const IdVerdict id = JudgeId(m_incoming, madeAt);
    if (id == IdVerdict::kOld) {
      // The units have that id, or a later one, already: handed on, it would make their ids go back
      // (a late or second answer to a record, another controller answering too).
      if (const auto r = m_oldIds.Seen(); r.line != common::RepeatingCondition::Line::kNone) {
        VORN_LOG_WARN("{}: answer sample_id = {} (to the record of {} ns) refused: sample id {} went on already, and "
                      "ids never go back on the units (a late or second answer, or a second controller; {} such "
                      "answers so far){}",
                      m_unit, m_incoming.sample_id, m_incoming.in_timestamp, m_record.sample_id, m_oldIds.Total(),
                      common::RepeatNote(r));
      }
      continue;
    }
    if (id == IdVerdict::kBeginsAnew) {
      if (const auto r = m_beganAnew.Seen(); r.line != common::RepeatingCondition::Line::kNone) {
        VORN_LOG_WARN("{}: answer ids begin anew at sample_id = {} after {} cycles without an answer (the last id "
                      "handed on was {}; a controller started again){}",
                      m_unit, m_incoming.sample_id, m_cyclesWithoutAnswer, m_record.sample_id, common::RepeatNote(r));
      }
    }
    if (const auto r = m_oldIds.Cleared(); r.line == common::RepeatingCondition::Line::kEnded) {
      VORN_LOG_INFO("{}: answers carry new sample ids again ({})", m_unit, common::EndNote(r));
    }
    m_cyclesWithoutAnswer = 0;
    break;
  }
  if (taken) {
    // The answer taken before in this cycle is replaced by a fresher one: it goes to the telemetry
    // but not to the units.
    if (superseded) superseded(m_record);
    m_superseded.fetch_add(1, std::memory_order_relaxed);
  }
  m_record = m_incoming;
  m_recordMadeAt = madeAt;
  return true;
}

bool FsHandOn::TakeAnswers(const TimePoint& deadline, Answers& answers, const SupersededHook& superseded) {
  const std::int64_t cycle = bridge::NsFromTai(deadline);
  // The answer is waited for until the next cycle is due, not a whole interval from a late start:
  // otherwise every cycle without an answer would start later than the one before.
  const TimePoint next = deadline + m_interval;
  // An answer already waiting that answers a record older than this cycle: the controller is working
  // on (or about to get) the record of this cycle, whose answer is waited for within the cycle.
  // Otherwise the bridge would hand on the previous cycle's answer in every cycle from then on.
  // Answers replace m_record only once they are sound and no repeat (Take), so that a cycle without
  // one still holds the last command handed on.
  bool taken = Take(TimePoint{}, false, answers, superseded);
  bool catchingUp = taken && m_record.in_timestamp < cycle;
  while (!taken || catchingUp) {
    if (!Take(next, taken, answers, superseded)) break;  // the cycle's time is up
    taken = true;
    // An answer that arrives while the cycle waits, with no backlog before it, goes on at once,
    // however old (a slow controller).
    catchingUp = catchingUp && m_record.in_timestamp < cycle;
  }
  return taken;
}

bool FsHandOn::Cycle(const TimePoint& deadline, Answers& answers, const SupersededHook& superseded) {
  const bool valid = TakeAnswers(deadline, answers, superseded);
  // Without an answer the last command goes on again (its id, its values) with this cycle's instant.
  if (!valid) {
    m_record.timestamp = bridge::NsFromTai(deadline);
    if (m_cyclesWithoutAnswer < kIdsBeginAnewAfter) ++m_cyclesWithoutAnswer;
  }
  SetHandOnTime(deadline, valid);
  m_handedOn = true;
  return valid;
}

void FsHandOn::FollowStep(hirlo::Hirlo::duration step, const TimePoint& next) noexcept {
  if (m_lastHandOnTime != TimePoint{}) m_lastHandOnTime = TimeBaseFollower::Nearer(m_lastHandOnTime, step, next);
}

void FsHandOn::SetHandOnTime(const TimePoint& deadline, bool valid) {
  m_repeats = false;
  m_handOnTime = bridge::TaiFromNs(m_record.timestamp);
  if (m_record.timestamp == 0) return;
  // Not at or before the cycle's instant: the hand-on comes after it (a cycle without answer at its
  // end), and the units, rounding up, would send at an instant that may have passed.
  m_handOnTime = std::max(m_handOnTime, deadline + hirlo::Hirlo::duration(1));
  if (m_lastHandOnTime != TimePoint{}) {
    // The units round up to their grids: a time at or before the end of the previous hand-on's cell
    // would land on its instant.
    const TimePoint least = CeilToNextInterval(m_lastHandOnTime, m_interval, std::chrono::microseconds(0)) +
                            hirlo::Hirlo::duration(1);
    if (m_handOnTime >= least) {
      m_movedInARow = 0;
    } else if (!valid) {
      // The last command again, in the cell of the last hand-on or before it: the units that send
      // on the time hold it for that instant already. It goes on at that time, which they take as
      // no news, and the hand-on after it has the next cell free: a lag shrinks by one cell.
      m_handOnTime = m_lastHandOnTime;
      m_repeats = true;
      m_movedInARow = 0;
      m_repeatsHeld.fetch_add(1, std::memory_order_relaxed);
    } else if (m_movedInARow >= kCatchUpAfter) {
      // The lag has lasted kCatchUpAfter hand-ons: this one takes the cell of the one moved before it
      // (never an earlier one: the units hold that one for its instant), where the units put the
      // newer in place of the older.
      m_handOnTime = std::max(m_handOnTime, m_lastHandOnTime);
      m_movedInARow = 0;
      m_caughtUp.fetch_add(1, std::memory_order_relaxed);
    } else {
      m_handOnTime = least;
      ++m_movedInARow;
      m_moved.fetch_add(1, std::memory_order_relaxed);
    }
  }
  m_lastHandOnTime = m_handOnTime;
}

}  // namespace vorn::zarn
