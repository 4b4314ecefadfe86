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
//  - ended: kLineQuiet after the last copy beyond the burst, "No more lines like "AddLog: pump 3
//    tripped" (actionsVorn.cpp:160) beyond 20 a second (1234 not written in the last 42 s)": the
//    text of the last copy written with a note (the started or repeated one), cut at
//    kLineLikeBytes, stands for the lines left out, and the call site names where they come from.
// A flood that comes and goes starts its next spell silently within a minute of a summary line
// (counted; the count is written by the next summary line), so a key writes at most its burst and
// about two summary lines a minute. No count is lost: counted copies are written in a summary at
// the latest about a minute after the last of them.
//
// The program's bound (ProgramLineBound): over every key of the process at INFO and above (and every
// printed one; DEBUG and TRACE, which an operator turns on to see more, keep each key's bound
// alone), the copies that their keys would write as they are take a token of one bucket, kProgramLineBurst at once and
// kProgramLinesPerSecond after, in the manner of a journal's rate limit per service, so that a
// command whose request writes several kinds of line, or several commands at once, cannot write
// many times the burst of one. A copy that finds the bucket empty is counted with its key as one
// beyond the key's burst (the key's started note then says that the bound of all keys was reached);
// only a key at an operator's pace (no copy for kOperatorPause) may still take a token of a small
// reserve (kOperatorLineBurst, kOperatorLinesPerSecond), so that an operator's own command gets its
// line during another client's flood. The program writes its own summary lines on the default
// logger in the same form: WARN "Lines that clients' requests cause: more than 40 at once or 8 a
// second over all kinds; the rest are left out, each kind's lines say how many of it", once a
// minute while it lasts "Lines that clients' requests cause: 1234 left out in the last 60 s", and
// INFO "Lines that clients' requests cause are written again (1234 left out in the last 42 s)" ten
// seconds after the last copy left out. The notes and ended lines of the keys and of the program
// take no token: they come at most twice a minute each.
//
// Clients: the lines one client's requests cause are bounded per client as well (at INFO and above,
// with the program's bound). The client is the request/reply connection whose work the calling thread
// runs (LineClientScope: the request/reply server sets it while a service's handler runs, the
// framework's ClientTurns while the loop runs a client's work); lines of no client (0: timers, the
// programs' own work) are judged per key as above. A client's copies within their keys' bursts take a
// token of the client's own bucket, kClientLineBurst at once and kClientLinesPerSecond after, so that
// one client cannot take the program's whole bound from the others; a copy that finds none is counted
// with its key as one beyond the key's burst (its started note names the client's bound). A client at
// an operator's pace (no copy of its own at INFO or above for kOperatorPause, or its first) takes no
// token of its own and keeps its lines whatever others send: its copy is written even beyond its
// key's burst (the burst that other clients' floods of the same line use up), taking a token of the
// program's bucket or, when that is empty, of the reserve. Clients that open a connection per request
// are each at an operator's pace; together they share that reserve. The client table keeps at most
// kClientsKept clients, forgetting first those silent longest (a client silent for kClientForget is
// as new: its bucket full, its pace an operator's).
//
// Standard output: a line a program prints outside its log (a switch's new value) is bounded the
// same way by VORN_PRINT_BOUNDED: one key per call site; the copies within the burst, their notes and
// the ended line are printed as whole lines through the process's output queue (PrintLine).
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
// Hot path: a copy within the burst costs the level test, two uncontended locks (its site's, the
// program bound's) and the line itself; a counted copy costs the locks and no allocation: its text
// is never formatted. Each copy also
// reads the restart count (one relaxed atomic load).
#pragma once

#include "skolt/logger.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorn::common {

inline constexpr std::uint32_t kLineBurst = 20;  // copies of a key written a second
inline constexpr std::chrono::nanoseconds kLineSummaryInterval = std::chrono::minutes(1);
inline constexpr std::chrono::nanoseconds kLineQuiet = std::chrono::seconds(10);  // without copies beyond the burst: ended
// The program's bound over every key, and its reserve for a key at an operator's pace.
inline constexpr std::uint32_t kProgramLineBurst = 40;
inline constexpr std::uint32_t kProgramLinesPerSecond = 8;
inline constexpr std::uint32_t kOperatorLineBurst = 20;
inline constexpr std::uint32_t kOperatorLinesPerSecond = 2;
inline constexpr std::chrono::nanoseconds kOperatorPause = std::chrono::milliseconds(500);
// One client's bound within the program's, and the clients the process keeps.
inline constexpr std::uint32_t kClientLineBurst = 20;
inline constexpr std::uint32_t kClientLinesPerSecond = 4;
inline constexpr std::size_t kClientsKept = 4096;
inline constexpr std::chrono::nanoseconds kClientForget = std::chrono::seconds(10);

// The client whose work the calling thread runs, for the bound of its lines: a request/reply
// connection's number (juv::wyv::rr::RequestOrigin), 0 for none. Set for a scope; scopes nest.
std::uint64_t LineClient() noexcept;
class LineClientScope {
 public:
  explicit LineClientScope(std::uint64_t client) noexcept;
  ~LineClientScope();
  LineClientScope(const LineClientScope&) = delete;
  LineClientScope& operator=(const LineClientScope&) = delete;

 private:
  std::uint64_t m_before;
};

// One copy's client, as a key's bound sees it (LineBound::Admit): at an operator's pace, or beyond its
// own bound (Take gives the token). Made by the site for a copy of a client at INFO and above.
class ClientCopy {
 public:
  ClientCopy(std::uint64_t client, bool operatorPace) noexcept : m_client(client), m_operatorPace(operatorPace) {}
  bool OperatorPace() const noexcept { return m_operatorPace; }
  // Takes a token of the client's bucket at `now`; false when it has none.
  bool Take(std::chrono::nanoseconds now) const noexcept;

 private:
  std::uint64_t m_client;
  bool m_operatorPace;
};

class ProgramLineBound;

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
    bool byProgram = false;             // beyond the program's bound, within the key's burst
    bool byClient = false;              // beyond its client's bound, within the key's burst
    // The program's own summary line due with this copy (kStarted, kRepeated; kWrite: none), with
    // the copies it left out since its line before and the time since.
    Verdict programLine = Verdict::kWrite;
    std::uint64_t programNotWritten = 0;
    std::chrono::nanoseconds programSince{0};
  };
  // An ended line that is due: the copies counted since the summary line before, and the time since it.
  struct Ended {
    bool due = false;
    std::uint64_t notWritten = 0;
    std::chrono::nanoseconds since{0};
    bool byProgram = false;  // some of them were beyond the program's bound
    bool byClient = false;   // some of them were beyond their client's bound
  };

  constexpr LineBound() noexcept = default;

  // One copy of the line at `now`; within the key's burst it takes a token of the program's bound,
  // when one is given, and of its client's (a client at an operator's pace: none of its own, and its
  // copy passes the key's burst), when one is given with the program's.
  Admission Admit(std::chrono::nanoseconds now, ProgramLineBound* program = nullptr,
                  const ClientCopy* client = nullptr) noexcept;
  // One copy beyond a bound (the key's, or the program's for its own summary lines): the spell's
  // started, repeated or counted copy.
  Admission Beyond(std::chrono::nanoseconds now) noexcept;
  // One more copy counted, not written, for the next summary line (a copy whose spell's line is
  // written without it: the program's).
  void Count() noexcept {
    ++m_waiting;
    ++m_notWritten;
  }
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
  bool m_anyCopy = false;                     // a copy came, the last at m_lastCopy
  bool m_byProgram = false;                   // copies beyond the program's bound wait for their line
  bool m_byClient = false;                    // copies beyond their client's bound wait for their line
  std::chrono::nanoseconds m_lastCopy{0};
  bool m_active = false;                      // within a spell: copies beyond the burst came within kLineQuiet
  bool m_announced = false;                   // the spell had its started line
  bool m_anyLine = false;                     // a summary line was written, at m_lastLine
  std::chrono::nanoseconds m_lastLine{0};
  std::chrono::nanoseconds m_lastBeyond{0};   // the last copy beyond the burst
  std::uint64_t m_waiting = 0;                // counted since the last summary line
  std::uint64_t m_notWritten = 0;
};

// The program's bound over every key (see the top): a bucket of tokens for the copies their keys would
// write as they are, a reserve for keys at an operator's pace, and the spell of the copies it left
// out. Threads: any (a lock of its own, taken inside a key's lock, never the other way round).
class ProgramLineBound {
 public:
  constexpr ProgramLineBound() noexcept = default;

  // A copy within its key's burst at `now` (operatorPace: its key had no copy for kOperatorPause):
  // true when it takes a token (of the reserve too, at an operator's pace).
  bool Take(std::chrono::nanoseconds now, bool operatorPace) noexcept;
  // A copy that found no token and that its key does not write either: the started, repeated or
  // counted copy of the program's spell (its summary line due with it).
  LineBound::Admission LeftOut(std::chrono::nanoseconds now) noexcept;
  // The program's ended line due at `now`, or (all) whatever waits, as LineBound's.
  LineBound::Ended End(std::chrono::nanoseconds now, bool all) noexcept;
  // Copies left out since the start (or the last restart).
  std::uint64_t NotWritten() noexcept;

 private:
  // Under m_mutex: as new when RestartBoundedLines ran since the last use.
  void Refresh() noexcept;
  static void Refill(double& tokens, std::uint32_t burst, std::uint32_t perSecond, std::chrono::nanoseconds elapsed) noexcept;

  std::mutex m_mutex;  // guards the members below
  std::uint64_t m_restarts = 0;
  bool m_started = false;                 // the buckets were filled at m_last
  std::chrono::nanoseconds m_last{0};
  double m_tokens = 0;
  double m_reserve = 0;
  LineBound m_spell;                      // of the copies left out
};

// The process's program bound; RestartBoundedLines starts it afresh too.
ProgramLineBound& ProgramLines() noexcept;
// For tests of one key's bound alone: the call sites take no token of the program's bound while it
// is off (it is on from the start). Never in a program.
void BoundProgramLines(bool on) noexcept;

// The program's summary lines: kStarted "Lines that clients' requests cause: more than 40 at once or
// 8 a second over all kinds; the rest are left out, each kind's lines say how many of it" (with
// "; 12 left out in the last 48 s" before the end when a silent spell's count waited), kRepeated
// "Lines that clients' requests cause: 1234 left out in the last 60 s"; the ended line "Lines that
// clients' requests cause are written again (1234 left out in the last 42 s)".
std::string ProgramLineText(const LineBound::Admission& admission);
std::string ProgramLineEnd(const LineBound::Ended& ended);
// Writes the program's summary line the admission carries, if any, on the default logger at WARN.
void WriteProgramLine(const LineBound::Admission& admission);

// The notes of the summary lines (the burst's figure in them is kLineBurst):
//   " (more than 20 lines like this a second: the rest are counted, not written)" for kStarted, with
//     "; 12 not written in the last 48 s" before the ")" when copies of a silent spell waited; by the
//     program's bound: " (more than 40 at once or 8 a second of all lines that clients' requests
//     cause: the rest like this are counted, not written)"; by a client's: " (more than 20 at once or
//     4 a second of the lines one client's requests cause: the rest like this are counted, not
//     written)";
//   " (43372 lines like this not written in the last 60 s)" for kRepeated;
//   nothing for kWrite and kCounted.
std::string BoundedLineNote(const LineBound::Admission& admission);
// The ended line: "No more lines like \"AddLog: pump 3 tripped\" (actionsVorn.cpp:160) beyond 20 a
// second (1234 not written in the last 42 s)", `like` being a line of the key (BoundedLineLike); with
// "beyond 20 a second or the bound of all such lines" when some were beyond the program's bound,
// "beyond 20 a second or the bound of one client's such lines" when some were beyond a client's, and
// "beyond 20 a second or the bounds of one client's and of all such lines" when both.
std::string BoundedLineEnd(std::string_view like, const char* file, int line, const LineBound::Ended& ended);

// What the ended line quotes of a copy's text: the text itself, or, when it is longer than
// kLineLikeBytes, its start cut before the first character (a UTF-8 sequence, or an escape of
// skolt/logText.hpp such as "\x1b", never split) that would pass kLineLikeBytes - 3, and "...".
inline constexpr std::size_t kLineLikeBytes = 100;
std::string BoundedLineLike(std::string_view text);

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
  // Keeps what the site's ended lines quote of the lines left out (BoundedLineLike of a copy written
  // with a note); the format string until a copy has been kept.
  void Keep(std::string_view text) noexcept;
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
  char m_like[kLineLikeBytes] = {};      // Keep's text, m_likeSize bytes (0: none kept)
  std::size_t m_likeSize = 0;
  std::atomic<bool> m_listed{false};
  BoundedLineSite* m_next = nullptr;  // in the list of FlushBoundedLines; set once, before listing
};

static_assert(std::is_trivially_destructible_v<BoundedLineSite>, "a call site's state outlives every flush");

// Writes the ended lines due at `now` of every call site that went beyond its burst, and the
// program's, or with `all` every count that waits (kFlushAll, at the end of a program); the number
// of lines written.
inline constexpr bool kFlushAll = true;
std::size_t FlushBoundedLines(std::chrono::nanoseconds now, bool all = false);
inline std::size_t FlushBoundedLines() { return FlushBoundedLines(BoundedLineSite::Now()); }

// For tests: every call site and the program's bound start afresh, as at the start of the process:
// their bursts, spells and counts are forgotten, not written (a site listed for the flush stays listed, with nothing due), so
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
  if (admission.programLine != LineBound::Verdict::kWrite) WriteProgramLine(admission);
  if (admission.verdict == LineBound::Verdict::kCounted) return;
  if (admission.verdict == LineBound::Verdict::kWrite) {
    logger.forcedLog(level, text(), file, line, function);
    return;
  }
  std::string written = text();
  site.Keep(written);
  logger.forcedLog(level, written + BoundedLineNote(admission), file, line, function);
}

// Prints the line and its newline to standard output, through the process's output queue
// (skolt/outputQueue.hpp): in order with the log's lines, never waiting on what reads them.
void PrintLine(const std::string& line);

// The body of VORN_PRINT_BOUNDED: admits the copy, formats the text only when it is printed and
// appends a summary line's note.
template <class Text>
void WritePrintedLine(BoundedLineSite& site, std::chrono::nanoseconds now, Text&& text) {
  const LineBound::Admission admission = site.AdmitPrinted(now);
  if (admission.programLine != LineBound::Verdict::kWrite) WriteProgramLine(admission);
  if (admission.verdict == LineBound::Verdict::kCounted) return;
  if (admission.verdict == LineBound::Verdict::kWrite) {
    PrintLine(text());
    return;
  }
  std::string printed = text();
  site.Keep(printed);
  PrintLine(printed + BoundedLineNote(admission));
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
