// Log lines that a client can make a program write again and again (a command's "Got Ping Command",
// an unknown configuration key's ERROR, AddLog's text), bounded per key, so that one client cannot
// fill a disk however fast it sends.
//
// A key is one call site of VORN_LOG_BOUNDED_AT (its format string: the line's fixed text) and one
// level. The words a line carries from outside (a key, a name, AddLog's text) are arguments of the
// format, so varying them does not make a new key. A call site is taken to write to one logger, as
// every site of the project does; its summary lines go to the logger of its last copy.
//
// Per key, at most kLineBurst copies a second are written as they are: the same text, level and
// logger as VORN_LOG_AT writes them, so operator-scale use (a Ping now and then, an AddLog a second)
// writes every line. Copies beyond the burst are counted, not written, and summed up in the
// repeating-condition form (skolt/repeatingCondition.hpp), at the key's level, on its logger:
//  - started: the first copy beyond the burst is written with a note, "<text> (more than 20 lines
//    like this a second: the rest are counted, not written)";
//  - repeated: while copies beyond the burst go on, one of them a minute (kLineSummaryInterval after
//    the summary line before) is written with the count, "<text> (43372 lines like this not
//    written in the last 60 s)";
//  - ended: kLineQuiet after the last copy beyond the burst, "No more lines like "AddLog: {}"
//    (actionsVorn.cpp:160) beyond 20 a second (1234 not written in the last 42 s)".
// A flood that comes and goes starts its next spell silently within a minute of a summary line
// (counted; the count is written by the next summary line), so a key writes at most its burst and
// about two summary lines a minute. No count is lost: counted copies are written in a summary at
// the latest about a minute after the last of them.
//
// Standard output: a line a program prints outside its log (a switch's new value) is bounded the
// same way by VORN_PRINT_BOUNDED: one key per call site; the copies within the burst, their notes and
// the ended line are printed to std::cout as whole lines, flushed at once.
//
// Flush: the ended lines are written without a copy, by FlushBoundedLines, which walks every call
// site that ever admitted a copy. sek::Application's event loop calls it once a second and once
// with kFlushAll when the loop ends (both programs run on it); a program without that loop calls it
// itself, or its counts wait for the key's next summary line. The facility has no thread of its own.
//
// Threads: VORN_LOG_BOUNDED_AT and FlushBoundedLines from any thread (each key has a lock). LineBound
// itself is not thread-safe: its owner serialises the calls.
// Lifetime: a call site's state is a constant-initialised static that is never destroyed, so a
// flush at any time finds every key it lists. RestartBoundedLines, for tests, starts every call
// site afresh (a test that runs again in the same process meets the state its first run left).
// Hot path: a copy within the burst costs the level test, one uncontended lock and the line itself;
// a counted copy costs the lock and no allocation: its text is never formatted. Each copy also
// reads the restart count (one relaxed atomic load).
#pragma once

#include "skolt/logger.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

namespace vorn::common {

inline constexpr std::uint32_t kLineBurst = 20;  // copies of a key written a second
inline constexpr std::chrono::nanoseconds kLineSummaryInterval = std::chrono::minutes(1);
inline constexpr std::chrono::nanoseconds kLineQuiet = std::chrono::seconds(10);  // without copies beyond the burst: ended

// The bound of one key on a monotonic time the caller gives (the same scale on every call).
class LineBound {
 public:
  enum class Verdict : std::uint8_t {
    kWrite,     // within the burst: written as it is
    kStarted,   // the first copy beyond the burst of a spell: written with the started note
    kRepeated,  // a copy beyond the burst a summary interval after the last summary line: written with the count
    kCounted,   // beyond the burst: counted, not written
  };
  struct Admission {
    Verdict verdict = Verdict::kWrite;
    std::uint64_t notWritten = 0;       // kStarted, kRepeated: copies counted since the summary line before
    std::chrono::nanoseconds since{0};  // kStarted, kRepeated: time since the summary line before (0: none)
  };
  // An ended line that is due: the copies counted since the summary line before, and the time since it.
  struct Ended {
    bool due = false;
    std::uint64_t notWritten = 0;
    std::chrono::nanoseconds since{0};
  };

  constexpr LineBound() noexcept = default;

  // One copy of the line at `now`.
  Admission Admit(std::chrono::nanoseconds now) noexcept;
  // The ended line, when one is due at `now`: a spell that had its started line is over (no copy
  // beyond the burst for kLineQuiet), or copies counted in a silent spell have waited a summary
  // interval since the summary line before.
  Ended End(std::chrono::nanoseconds now) noexcept;
  // The ended line of whatever is counted or lasting, due or not (at the end of a program).
  Ended EndAll(std::chrono::nanoseconds now) noexcept;

  // A spell lasts, or counted copies wait for their line.
  bool Pending() const noexcept { return m_active || m_waiting > 0; }
  // Copies counted, not written, since construction.
  std::uint64_t NotWritten() const noexcept { return m_notWritten; }

 private:
  Ended Write(std::chrono::nanoseconds now) noexcept;

  std::chrono::nanoseconds m_windowStart{0};  // the second whose copies m_windowCount counts
  std::uint32_t m_windowCount = 0;
  bool m_active = false;                      // within a spell: copies beyond the burst came within kLineQuiet
  bool m_announced = false;                   // the spell had its started line
  bool m_anyLine = false;                     // a summary line was written, at m_lastLine
  std::chrono::nanoseconds m_lastLine{0};
  std::chrono::nanoseconds m_lastBeyond{0};   // the last copy beyond the burst
  std::uint64_t m_waiting = 0;                // counted since the last summary line
  std::uint64_t m_notWritten = 0;
};

// The notes of the summary lines (the burst's figure in them is kLineBurst):
//   " (more than 20 lines like this a second: the rest are counted, not written)" for kStarted, with
//     "; 12 not written in the last 48 s" before the ")" when copies of a silent spell waited;
//   " (43372 lines like this not written in the last 60 s)" for kRepeated;
//   nothing for kWrite and kCounted.
std::string BoundedLineNote(const LineBound::Admission& admission);
// The ended line: "No more lines like \"AddLog: {}\" (actionsVorn.cpp:160) beyond 20 a second
// (1234 not written in the last 42 s)".
std::string BoundedLineEnd(const char* format, const char* file, int line, const LineBound::Ended& ended);

// One call site's keys (one per level; one in all for standard output) and what its ended lines need.
class BoundedLineSite {
 public:
  using Clock = std::chrono::steady_clock;
  static std::chrono::nanoseconds Now() noexcept { return Clock::now().time_since_epoch(); }

  // Where the site's lines go: the log, through the logger of each copy, or standard output.
  enum class Sink : std::uint8_t { kLog, kStandardOutput };

  constexpr BoundedLineSite(const char* format, const char* file, int line, Sink sink = Sink::kLog) noexcept
      : m_format(format), m_file(file), m_line(line), m_sink(sink) {}
  BoundedLineSite(const BoundedLineSite&) = delete;
  BoundedLineSite& operator=(const BoundedLineSite&) = delete;

  // One copy at the level, to the logger; the site is listed for FlushBoundedLines with its first
  // copy.
  LineBound::Admission Admit(const log4cplus::Logger& logger, log4cplus::LogLevel level, std::chrono::nanoseconds now);
  // One copy of a standard-output site's line, listed likewise.
  LineBound::Admission AdmitPrinted(std::chrono::nanoseconds now);
  // Writes the ended lines due at `now` (all that wait, with `all`); the number written.
  std::size_t Flush(std::chrono::nanoseconds now, bool all);
  // Copies counted, not written, at every level since the start.
  std::uint64_t NotWritten();

 private:
  friend std::size_t FlushBoundedLines(std::chrono::nanoseconds now, bool all);
  static constexpr int kLevels = 6;  // TRACE, DEBUG, INFO, WARN, ERROR, FATAL
  static constexpr int kPrintedKey = 2;  // a standard-output site's one key, in the place of INFO
  static int LevelIndex(log4cplus::LogLevel level) noexcept;
  void List() noexcept;
  // Under m_mutex: the bounds as new when RestartBoundedLines ran since the site's last use.
  void Refresh() noexcept;

  const char* m_format;
  const char* m_file;
  int m_line;
  Sink m_sink;
  std::mutex m_mutex;  // guards the members below
  LineBound m_bounds[kLevels];
  std::uint64_t m_restarts = 0;  // the restart count the bounds belong to
  log4cplus::Logger* m_logger = nullptr;  // of the last summary line; made with the first, never freed
  std::atomic<bool> m_listed{false};
  BoundedLineSite* m_next = nullptr;  // in the list of FlushBoundedLines; set once, before listing
};

static_assert(std::is_trivially_destructible_v<BoundedLineSite>, "a call site's state outlives every flush");

// Writes the ended lines due at `now` of every call site that went beyond its burst, or with `all`
// every count that waits (kFlushAll, at the end of a program); the number of lines written.
inline constexpr bool kFlushAll = true;
std::size_t FlushBoundedLines(std::chrono::nanoseconds now, bool all = false);
inline std::size_t FlushBoundedLines() { return FlushBoundedLines(BoundedLineSite::Now()); }

// For tests: every call site starts afresh, as at the start of the process: its bursts, spells and
// counts are forgotten, not written (a site listed for the flush stays listed, with nothing due), so
// that a test sees a site's burst whole whatever wrote through the site before it in the same
// process (LogCapture does it when it is made). Safe from any thread; a copy admitted at the same
// time counts in the old life or the new one. Never in a program: counts would be lost.
void RestartBoundedLines() noexcept;

// The body of VORN_LOG_BOUNDED_AT after the level test: admits the copy, formats the text only when
// it is written and appends a summary line's note.
template <class Text>
void WriteBoundedLine(BoundedLineSite& site, const log4cplus::Logger& logger, log4cplus::LogLevel level,
                      std::chrono::nanoseconds now, const char* file, int line, const char* function, Text&& text) {
  const LineBound::Admission admission = site.Admit(logger, level, now);
  if (admission.verdict == LineBound::Verdict::kCounted) return;
  if (admission.verdict == LineBound::Verdict::kWrite) {
    logger.forcedLog(level, text(), file, line, function);
    return;
  }
  logger.forcedLog(level, text() + BoundedLineNote(admission), file, line, function);
}

// Prints the line and its newline to std::cout in one write, and flushes it.
void PrintLine(const std::string& line);

// The body of VORN_PRINT_BOUNDED: admits the copy, formats the text only when it is printed and
// appends a summary line's note.
template <class Text>
void WritePrintedLine(BoundedLineSite& site, std::chrono::nanoseconds now, Text&& text) {
  const LineBound::Admission admission = site.AdmitPrinted(now);
  if (admission.verdict == LineBound::Verdict::kCounted) return;
  if (admission.verdict == LineBound::Verdict::kWrite) {
    PrintLine(text());
    return;
  }
  PrintLine(text() + BoundedLineNote(admission));
}

}  // namespace vorn::common

// VORN_LOG_AT with the bound: the first argument after the level is the format string (the key's
// fixed text), the arguments after it the words that vary.
#define VORN_LOG_BOUNDED_AT(logger, level, text, ...)                                                          \
  do {                                                                                                         \
    const ::log4cplus::Logger& vorn_log_l_ = (logger);                                                         \
    const ::log4cplus::LogLevel vorn_log_v_ = (level);                                                         \
    if (vorn_log_l_.isEnabledFor(vorn_log_v_)) {                                                               \
      constinit static ::vorn::common::BoundedLineSite vorn_log_site_(text, __FILE__, __LINE__);               \
      ::vorn::common::WriteBoundedLine(vorn_log_site_, vorn_log_l_, vorn_log_v_,                               \
                                       ::vorn::common::BoundedLineSite::Now(), __FILE__, __LINE__,             \
                                       LOG4CPLUS_MACRO_FUNCTION(),                                             \
                                       [&] { return ::fmt::format(text __VA_OPT__(, ) __VA_ARGS__); });       \
    }                                                                                                          \
  } while (false)

#define VORN_LOG_BOUNDED_DEBUG(...) \
  VORN_LOG_BOUNDED_AT(::vorn::common::GetLogger(), ::log4cplus::DEBUG_LOG_LEVEL, __VA_ARGS__)
#define VORN_LOG_BOUNDED_INFO(...) \
  VORN_LOG_BOUNDED_AT(::vorn::common::GetLogger(), ::log4cplus::INFO_LOG_LEVEL, __VA_ARGS__)
#define VORN_LOG_BOUNDED_WARN(...) \
  VORN_LOG_BOUNDED_AT(::vorn::common::GetLogger(), ::log4cplus::WARN_LOG_LEVEL, __VA_ARGS__)
#define VORN_LOG_BOUNDED_ERROR(...) \
  VORN_LOG_BOUNDED_AT(::vorn::common::GetLogger(), ::log4cplus::ERROR_LOG_LEVEL, __VA_ARGS__)

// A line printed to standard output with the bound: the format string (the key's fixed text), then
// the words that vary; the newline is added.
#define VORN_PRINT_BOUNDED(text, ...)                                                                          \
  do {                                                                                                         \
    constinit static ::vorn::common::BoundedLineSite vorn_print_site_(                                         \
        text, __FILE__, __LINE__, ::vorn::common::BoundedLineSite::Sink::kStandardOutput);                     \
    ::vorn::common::WritePrintedLine(vorn_print_site_, ::vorn::common::BoundedLineSite::Now(),                 \
                                     [&] { return ::fmt::format(text __VA_OPT__(, ) __VA_ARGS__); });         \
  } while (false)
