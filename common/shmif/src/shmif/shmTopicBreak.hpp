// The breaks of one endpoint's topic: its file cut short or damaged under it (made anew in place, its
// header wiped), found by a send or receive. A break lasts until the endpoint is attached to a
// segment or queue that works again: one its creator made anew, or, for the creator itself, the one
// it made anew. Meanwhile an attach is tried at most every `interval`, never waiting.
//
// Lines: a topic that is cut again and again (a loop that truncates the file) must not write lines
// at its pace. The breaks of an endpoint are counted, and the lines of a break (its report, what was
// refused meanwhile, its end) are written only for the 1st, 10th, 100th ... break (the decade rule,
// docs/logging.md), each after the first carrying the count (CountNote). Within a written break, each
// kind of refusal met under the name is written once (Note), whatever file or size it concerns.
//
// A topic that stays broken is a repeating condition (docs/logging.md), whatever the number of its
// break: once a break has lasted kUnusableAfter, each failed try to attach again is seen, and a line
// is written by that rule (one, then at most one a minute while the topic stays unusable, and one
// when it has worked again for the condition's hold). A break whose own report was written counts
// that report as the condition's first line.
//
// Threads: used by the one thread of its endpoint. Hot path: nothing; it is entered only once the
// topic was found broken, or at the endpoint's look at its file (UsableAgain).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorn::common {
class RepeatingCondition;
}

namespace vorn::common::shmif {

class ShmTopicBreak {
 public:
  // How long a break lasts before its topic counts as unusable (StillUnusable).
  static constexpr std::chrono::seconds kUnusableAfter{1};

  explicit ShmTopicBreak(std::chrono::milliseconds interval);
  ~ShmTopicBreak();
  ShmTopicBreak(const ShmTopicBreak&) = delete;
  ShmTopicBreak& operator=(const ShmTopicBreak&) = delete;

  bool Broken() const noexcept { return m_broken; }
  // Breaks met so far, the current one included.
  std::uint64_t Breaks() const noexcept { return m_breaks; }
  // True when the lines of the current (or last) break are written: its number is 1, 10, 100, ...
  bool Logged() const noexcept { return m_logged; }
  // "" for the first break, else " (<n> breaks of this endpoint so far)".
  std::string CountNote() const;

  // Called by a send or receive that found the topic broken: start() at the first call of a break,
  // attach() at once and then whenever the interval since the last try has passed. True when
  // attach() returned true, which ends the break. Exceptions of either are swallowed (a failed try).
  template <class Start, class Attach>
  bool Mend(Start&& start, Attach&& attach) noexcept {
    try {
      const auto now = std::chrono::steady_clock::now();
      if (!m_broken) {
        Begin(now);
        m_nextTry = now;
        start();
      }
      if (now < m_nextTry) return false;
      m_nextTry = now + m_interval;
      if (!attach()) return false;
      m_broken = false;
      return true;
    } catch (...) {
      return false;
    }
  }

  // True when a line of this kind is due in the current break: the break is written and no line of
  // the kind was written in it yet (the kind is noted now).
  bool Note(std::uint32_t kind) noexcept;
  // How long the current break has lasted.
  std::chrono::steady_clock::duration Lasted() const noexcept { return std::chrono::steady_clock::now() - m_started; }

  // The break's own report was written: it is the first line of the topic's staying unusable.
  void ReportWritten() noexcept;
  // A try to attach again failed. Once the break has lasted kUnusableAfter: the note of the line
  // that is due ("" or " (seen <n> times in the last <t> s)", counting the failed tries), else
  // nothing.
  std::optional<std::string> StillUnusable();
  // The topic works (called at most every interval): the note of the line that says so ("seen <n>
  // times in the last <t> s"), once the topic has worked for the condition's hold after a spell that
  // had a line of StillUnusable; else nothing.
  std::optional<std::string> UsableAgain();

 private:
  void Begin(std::chrono::steady_clock::time_point now) noexcept;

  std::chrono::milliseconds m_interval;
  bool m_broken = false;
  bool m_logged = false;
  std::uint64_t m_breaks = 0;
  std::uint32_t m_kindsNoted = 0;  // a bit per kind written in the current break
  std::chrono::steady_clock::time_point m_nextTry{};
  std::chrono::steady_clock::time_point m_started{};
  std::unique_ptr<common::RepeatingCondition> m_unusable;  // the topic stays broken
  bool m_unusableSaid = false;  // the spell had a line of its own (not only a break's report)
};

}  // namespace vorn::common::shmif
