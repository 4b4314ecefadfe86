#include "zarnlib/fsHandOn.hpp"

#include "skolt/logger.hpp"
#include "zarnlib/controllerBridge.hpp"
#include "zarnlib/zarnUtils.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace vorn::zarn {
namespace {

// The commands an answer gives the units, in record order.
std::array<float, 12> Commands(const FsHandOn::Record& a) noexcept {
  return {a.gp1_cmd_ra,    a.gp1_cmd_dec,    a.gp2_cmd_ra,    a.gp2_cmd_dec,   a.gp3_cmd_ra,    a.gp3_cmd_dec,
          a.m5_tt_cmd_tip, a.m5_tt_cmd_tilt, a.m4_tt_cmd_tip, a.m4_tt_cmd_tilt, a.ms_tt_cmd_alt, a.ms_tt_cmd_az};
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

bool FsHandOn::RepeatsLastId(const Record& answer) const noexcept {
  if (!m_handedOn || answer.sample_id != m_record.sample_id) return false;
  const auto a = Commands(answer);
  const auto b = Commands(m_record);
  // Bit for bit: the units compare nothing, they send what they get.
  return !std::equal(a.begin(), a.end(), b.begin(),
                     [](float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); });
}

bool FsHandOn::Take(const TimePoint& until, bool taken, Answers& answers, const SupersededHook& superseded) {
  // Every answer is read beside the record and looked at before it replaces it: a refused one must
  // leave the previous answer's values in place for a cycle without an answer.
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
    if (RepeatsLastId(m_incoming)) {
      // A second answer to the record whose answer went on: its id went out with other commands.
      if (m_repeatedIds.Count()) {
        VORN_LOG_WARN("{}: answer sample_id = {} not handed on: that sample id went on last with other commands (a "
                      "second answer to one record; {} such answers so far)",
                      m_unit, m_incoming.sample_id, m_repeatedIds.Total());
      }
      continue;
    }
    break;
  }
  if (taken) {
    // The answer taken before in this cycle is replaced by a fresher one: it goes to the telemetry
    // but not to the units.
    if (superseded) superseded(m_record);
    m_superseded.fetch_add(1, std::memory_order_relaxed);
  }
  m_record = m_incoming;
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
  if (!valid) m_record.timestamp = bridge::NsFromTai(deadline);
  SetHandOnTime(deadline, valid);
  m_handedOn = true;
  return valid;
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
