/*
 * Works out, from one look to the next, what share of the output cycles went out without a fresh
 * answer, and warns when that share stays too high while the controller is answering. The caller
 * passes running totals; Judge keeps the last ones and takes the difference. It returns that
 * share, or -1 when no cycle ran in between.
 */
#include "zarnlib/answerShareWatch.hpp"

#include "skolt/logger.hpp"

namespace vorn::zarn {

float AnswerShareWatch::Judge(std::uint32_t cycles, std::uint32_t answered, bool answering, Clock::time_point now) {
  using Line = common::RepeatingCondition::Line;
  // Counts below the last ones: the threads started again, and counted from 0.
  if (cycles < m_cycles || answered < m_answered) {
    m_cycles = 0;
    m_answered = 0;
  }
  const std::uint32_t ran = cycles - m_cycles;
  const std::uint32_t fresh = answered - m_answered;
  const auto window = m_lastLook ? now - *m_lastLook : Clock::duration::zero();
  m_cycles = cycles;
  m_answered = answered;
  m_lastLook = now;
  if (ran == 0) {
    m_aboveSince.reset();
    return -1.0f;
  }
  // 200 cycles with 150 fresh answers give 0.25. More answers than cycles count as 0, since the
  // unsigned difference would wrap around.
  const double share = fresh >= ran ? 0.0 : static_cast<double>(ran - fresh) / static_cast<double>(ran);
  if (answering && share > kBound) {
    // Dated back to the start of the window, whose cycles already belong to the spell.
    if (!m_aboveSince) m_aboveSince = now - window;
    if (now - *m_aboveSince >= kLasting) {
      if (const auto r = m_lines.Seen(now.time_since_epoch()); r.line != Line::kNone) {
        VORN_LOG_WARN("FSOutput: {:.1f} % of the cycles of the last {} handed the field-stabilization controller's "
                      "last answer on again ({} of {} with a fresh answer); above {:.0f} % for {}{}",
                      share * 100.0, common::SecondsText(window), fresh, ran, kBound * 100.0,
                      common::SecondsText(now - *m_aboveSince), common::RepeatNote(r));
      }
    }
    return static_cast<float>(share);
  }
  m_aboveSince.reset();
  // A controller that stopped answering is its stream's to name; its spell here ends only once it
  // answers its cycles again.
  if (!answering) return static_cast<float>(share);
  if (const auto r = m_lines.Cleared(now.time_since_epoch()); r.line == Line::kEnded) {
    VORN_LOG_INFO("FSOutput: the field-stabilization controller answers its cycles again: {:.1f} % without a fresh "
                  "answer in the last {} ({})",
                  share * 100.0, common::SecondsText(window), common::EndNote(r));
  }
  return static_cast<float>(share);
}

}  // namespace vorn::zarn
