/*
 * Decides for each copy of a logged or printed line whether it is written or just counted, and
 * reports the counted ones later. A copy passes its key's one-second window, then its client's
 * token bucket, then the bucket shared by the whole program; a refusal at any step leads to
 * Beyond, which keeps the key's spell and its summary lines. Sites link themselves into a
 * lock-free list, which FlushBoundedLines must walk from time to time so that spells gone quiet
 * get their closing line. RestartBoundedLines merely raises a counter, and each holder of state
 * compares it under its own mutex at the next use and starts afresh.
 */
#include "skolt/boundedLine.hpp"

#include "skolt/outputQueue.hpp"
#include "skolt/repeatingCondition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vorn::common {

namespace {

constexpr std::chrono::nanoseconds kWindow = std::chrono::seconds(1);

// Every call site that admitted a copy, newest first; sites are never unlisted.
constinit std::atomic<BoundedLineSite*> g_sites{nullptr};

// Calls of RestartBoundedLines; a site whose bounds belong to an earlier count starts afresh.
constinit std::atomic<std::uint64_t> g_restarts{0};

// Shared by all sites, with a mutex of its own that is taken while a site's mutex is held. The
// order is site first, then this or the clients' table; code under either of those must not call
// back into a site, or two threads could block each other.
constinit ProgramLineBound g_program;
constinit std::atomic<bool> g_programOn{true};

// The client whose work this thread runs.
constinit thread_local std::uint64_t t_client = 0;

// What the process keeps of each client whose requests caused lines: its last copy (its pace) and
// its bucket.
class ClientLines {
 public:
  // A copy of the client's at `now`: true when it comes at an operator's pace.
  bool Note(std::uint64_t client, std::chrono::nanoseconds now) noexcept {
    // Called once a copy, before any bound has judged it, so refused copies count for the pace
    // too. A client that keeps sending faster than kOperatorPause stays off the operator's pace
    // however few of its lines are written.
    std::lock_guard lock(m_mutex);
    Refresh();
    try {
      auto it = m_entries.find(client);
      if (it == m_entries.end()) {
        // Pruned before the insertion, so the table holds at most kClientsKept clients after it.
        if (m_entries.size() >= kClientsKept) Prune(now);
        m_entries.emplace(client, Entry{now, now, kClientLineBurst});
        return true;
      }
      Entry& e = it->second;
      // Must be read before `last` moves to `now`; afterwards the pause would come out as zero and
      // no known client would have an operator's pace.
      const bool pace = now - e.last >= kOperatorPause;
      // Gives a client that is still in the table the same full bucket as one that Prune had
      // dropped, so the outcome does not depend on how full the table is.
      if (now - e.last >= kClientForget) e = Entry{now, now, kClientLineBurst};  // as new
      e.last = now;
      return pace;
    } catch (...) {
      return false;  // no room to keep it: judged as a client that keeps sending
    }
  }
  // Takes a token of the client's bucket at `now`.
  bool Take(std::uint64_t client, std::chrono::nanoseconds now) noexcept {
    std::lock_guard lock(m_mutex);
    Refresh();
    const auto it = m_entries.find(client);
    // No entry: Note had no memory for it, or a restart or another thread's Prune removed it
    // since. The client's bound then lets the copy through, and the program's bound still applies.
    if (it == m_entries.end()) return true;
    Entry& e = it->second;
    // Threads read `now` before they get the lock, so a later holder can bring an earlier time.
    // Without this test the negative difference would take tokens away and move `refilled` back,
    // and the same time would be credited twice.
    if (now > e.refilled) {
      e.tokens = std::min(static_cast<double>(kClientLineBurst),
                          e.tokens + kClientLinesPerSecond * std::chrono::duration<double>(now - e.refilled).count());
      e.refilled = now;
    }
    // Fractions stay in the bucket: at a rate of 2 a second, 250 ms add 0.5, so an empty bucket
    // refuses a copy then and lets one through after 500 ms.
    if (e.tokens < 1.0) return false;
    e.tokens -= 1.0;
    return true;
  }

 private:
  struct Entry {
    std::chrono::nanoseconds last;
    std::chrono::nanoseconds refilled;
    double tokens;
  };
  // Under m_mutex: as new when RestartBoundedLines ran since the last use.
  void Refresh() noexcept {
    const std::uint64_t restarts = g_restarts.load(std::memory_order_relaxed);
    if (restarts == m_restarts) return;
    m_restarts = restarts;
    m_entries.clear();
  }
  // Under m_mutex, at the bound: the clients silent for kClientForget go (they are as new), or else
  // the one silent longest.
  void Prune(std::chrono::nanoseconds now) {
    // Scans the whole table under the lock, but just when a new client meets a full table. If
    // nobody has been silent long enough, the client with the oldest copy goes, so a place is free
    // in either case.
    std::erase_if(m_entries, [&](const auto& entry) { return now - entry.second.last >= kClientForget; });
    if (m_entries.size() < kClientsKept) return;
    m_entries.erase(std::min_element(m_entries.begin(), m_entries.end(), [](const auto& a, const auto& b) {
      return a.second.last < b.second.last;
    }));
  }

  std::mutex m_mutex;  // guards the members below
  std::uint64_t m_restarts = 0;
  std::unordered_map<std::uint64_t, Entry> m_entries;
};

// Made once, never destroyed: a line written while the process ends still finds it.
ClientLines& Clients() {
  static ClientLines* const clients = new ClientLines;
  return *clients;
}

// The copy's client, at INFO and above with the program's bound on; none for a copy of no client.
std::optional<ClientCopy> CopyOf(bool program, std::chrono::nanoseconds now) noexcept {
  // Client 0 stands for work done for no client; such a copy is judged by its key's pace instead.
  if (!program || t_client == 0) return std::nullopt;
  return ClientCopy(t_client, Clients().Note(t_client, now));
}

}  // namespace

std::uint64_t LineClient() noexcept { return t_client; }

// Keeps the client set before, so scopes nest: a scope for 7 inside one for 3 gives 3 back at its
// end. The variable belongs to the thread, so a scope must end on the thread that began it, inner
// ones first.
LineClientScope::LineClientScope(std::uint64_t client) noexcept : m_before(std::exchange(t_client, client)) {}
LineClientScope::~LineClientScope() { t_client = m_before; }

bool ClientCopy::Take(std::chrono::nanoseconds now) const noexcept { return Clients().Take(m_client, now); }

// Needs the owner's lock, as it changes the bound without one of its own. The order of the checks
// decides what a refusal costs: a copy stopped by the window spends no token, while one stopped by
// the program's bound has already spent its client's token, unless it came at an operator's pace.
LineBound::Admission LineBound::Admit(std::chrono::nanoseconds now, ProgramLineBound* program,
                                      const ClientCopy* client) noexcept {
  // Taken before m_lastCopy changes, for the same reason as in Note; a key's first copy counts as
  // paced.
  const bool keyPace = !m_anyCopy || now - m_lastCopy >= kOperatorPause;
  m_anyCopy = true;
  m_lastCopy = now;
  // The window opens with a copy, not on the clock's second: if one opens at 10.4 s, copies before
  // 11.4 s share it and the next one after that opens another.
  if (m_windowCount == 0 || now - m_windowStart >= kWindow) {
    m_windowStart = now;
    m_windowCount = 0;
  }
  // Saturates, so a flood cannot overflow the count. With a burst of 5, the sixth copy makes it 6,
  // which is beyond, and later ones leave it there until the window is replaced.
  if (m_windowCount <= kLineBurst) ++m_windowCount;  // stays at kLineBurst + 1 for the rest of the second
  if (program == nullptr) client = nullptr;  // a client's bound holds with the program's
  // A client at an operator's pace keeps its line beyond the burst others used up.
  const bool clientPace = client != nullptr && client->OperatorPace();
  // An operator's pace lifts the key's bound and the client's, not the program's: such a copy
  // still goes through program->Take below.
  if (m_windowCount > kLineBurst && !clientPace) return Beyond(now);
  if (client != nullptr && !clientPace && !client->Take(now)) {
    // Beyond its client's bound: a copy beyond this key's burst (its spell's note says why).
    m_byClient = true;
    Admission admission = Beyond(now);
    admission.byClient = true;
    return admission;
  }
  // With a client known, its own pace decides about the reserve, so one person's occasional
  // request can draw on it even when the same line is busy for others. Without a client, the key's
  // pace has to serve.
  if (program == nullptr || program->Take(now, client != nullptr ? clientPace : keyPace)) return {};
  // Beyond the program's bound: a copy beyond this key's burst (its spell's note says why).
  m_byProgram = true;
  // Beyond can still let this copy be written, as the line that carries the note. In that case the
  // program's count is left alone, since nothing was left out.
  Admission admission = Beyond(now);
  admission.byProgram = true;
  if (admission.verdict != Verdict::kCounted) return admission;  // written, with the note
  const Admission left = program->LeftOut(now);
  // kCounted from LeftOut means that no line about the whole program is due now. It becomes kWrite
  // here, which WriteProgramLine passes over.
  admission.programLine = left.verdict == Verdict::kCounted ? Verdict::kWrite : left.verdict;
  admission.programNotWritten = left.notWritten;
  admission.programSince = left.since;
  return admission;
}

// Counts the copy or makes it a summary line, at most one an interval. Were the interval 60 s and
// the last summary at 0 s, copies at 5 s and 20 s would be counted, and one at 65 s would be
// written with 2 not written in the last 65 s.
LineBound::Admission LineBound::Beyond(std::chrono::nanoseconds now) noexcept {
  m_lastBeyond = now;
  if (!m_active) {
    m_active = true;
    m_announced = false;
  }
  // m_lastLine outlives the spell, so short spells in quick succession share one interval instead
  // of each announcing itself. A spell that begins inside it stays unannounced and its copies wait
  // in m_waiting.
  if (m_anyLine && now - m_lastLine < kLineSummaryInterval) {
    // m_waiting goes back to zero with each summary; m_notWritten keeps the running total, which
    // no summary clears.
    ++m_waiting;
    ++m_notWritten;
    return {Verdict::kCounted, 0, std::chrono::nanoseconds{0}};
  }
  // Built before the fields below are reset, as it reports their old values. This copy is written
  // itself, so it is not in the number.
  const Admission admission{m_announced ? Verdict::kRepeated : Verdict::kStarted, m_waiting,
                            m_anyLine ? now - m_lastLine : std::chrono::nanoseconds{0}};
  m_announced = true;
  m_waiting = 0;
  m_lastLine = now;
  m_anyLine = true;
  return admission;
}

// The causes are cleared here and not when a spell ends, so a spell that closes unannounced keeps
// them, with its waiting count, until a line reports both.
LineBound::Ended LineBound::Write(std::chrono::nanoseconds now) noexcept {
  const Ended ended{true, m_waiting, m_anyLine ? now - m_lastLine : std::chrono::nanoseconds{0}, m_byProgram,
                    m_byClient};
  m_byProgram = false;
  m_byClient = false;
  m_waiting = 0;
  m_lastLine = now;
  m_anyLine = true;
  return ended;
}

// Meant to be called repeatedly: nothing is due while the last copy beyond a bound is younger than
// kLineQuiet, and after that the spell closes once.
LineBound::Ended LineBound::End(std::chrono::nanoseconds now) noexcept {
  if (m_active) {
    if (now - m_lastBeyond < kLineQuiet) return {};
    m_active = false;
    if (m_announced) {
      m_announced = false;
      // A spell that was announced gets its closing line at once, even with nothing waiting and
      // inside the summary interval, so that readers learn it is over.
      return Write(now);
    }
  }
  // Copies of a silent spell: written once the summary line before is an interval old.
  if (m_waiting > 0 && (!m_anyLine || now - m_lastLine >= kLineSummaryInterval)) return Write(now);
  return {};
}

// Waits neither for quiet nor for the interval. `announced` is read before the flags are cleared;
// a second call straight after finds no spell and nothing waiting, and gives no line.
LineBound::Ended LineBound::EndAll(std::chrono::nanoseconds now) noexcept {
  const bool announced = m_active && m_announced;
  m_active = false;
  m_announced = false;
  if (!announced && m_waiting == 0) return {};
  return Write(now);
}

std::string BoundedLineNote(const LineBound::Admission& admission) {
  switch (admission.verdict) {
    case LineBound::Verdict::kStarted:
      if (admission.byProgram) {
        // A first note can already have a count: copies of an earlier spell that closed
        // unannounced wait for the next line of the key, and this may be it.
        const std::string waited = admission.notWritten == 0 ? std::string()
                                                             : fmt::format("; {} not written in the last {}",
                                                                           admission.notWritten,
                                                                           SecondsText(admission.since));
        return fmt::format(" (more than {} at once or {} a second of all lines that clients' requests cause: the rest "
                           "like this are counted, not written{})",
                           kProgramLineBurst, kProgramLinesPerSecond, waited);
      }
      if (admission.byClient) {
        const std::string waited = admission.notWritten == 0 ? std::string()
                                                             : fmt::format("; {} not written in the last {}",
                                                                           admission.notWritten,
                                                                           SecondsText(admission.since));
        return fmt::format(" (more than {} at once or {} a second of the lines one client's requests cause: the rest "
                           "like this are counted, not written{})",
                           kClientLineBurst, kClientLinesPerSecond, waited);
      }
      if (admission.notWritten == 0) {
        return fmt::format(" (more than {} lines like this a second: the rest are counted, not written)", kLineBurst);
      }
      return fmt::format(" (more than {} lines like this a second: the rest are counted, not written; {} not written in "
                         "the last {})",
                         kLineBurst, admission.notWritten, SecondsText(admission.since));
    case LineBound::Verdict::kRepeated:
      return fmt::format(" ({} line{} like this not written in the last {})", admission.notWritten,
                         admission.notWritten == 1 ? "" : "s", SecondsText(admission.since));
    case LineBound::Verdict::kWrite:
    case LineBound::Verdict::kCounted: break;
  }
  return {};
}

// Shortens a long text without splitting a UTF-8 character or a backslash escape. The result, dots
// included, has at most kLineLikeBytes bytes, which Keep relies on when it copies into its fixed
// buffer.
std::string BoundedLineLike(std::string_view text) {
  if (text.size() <= kLineLikeBytes) return std::string(text);
  // The bytes of the character or escape that starts at i.
  const auto unit = [&](std::size_t i) -> std::size_t {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    if (c == '\\' && i + 1 < text.size()) {
      switch (text[i + 1]) {
        case 'x': n = 4; break;
        case 'u': n = 6; break;
        case 'U': n = 10; break;
        default: n = 2; break;
      }
    } else if (c >= 0xf0) {
      n = 4;
    } else if (c >= 0xe0) {
      n = 3;
    } else if (c >= 0xc0) {
      n = 2;
    }
    // A character or escape cut short by the end of the text is clipped to what is there, so the
    // loop cannot step past the end. A stray continuation byte counts as 1, so each step advances.
    return std::min(n, text.size() - i);
  };
  constexpr std::size_t kKept = kLineLikeBytes - 3;
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t n = unit(end);
    // If kKept were 61 and a two-byte character began at 60, 60 + 2 would exceed 61: the cut stays
    // at 60 and the result has 63 bytes.
    if (end + n > kKept) break;
    end += n;
  }
  return std::string(text.substr(0, end)) + "...";
}

std::string BoundedLineEnd(std::string_view like, const char* file, int line, const LineBound::Ended& ended) {
  const char* wider = ended.byProgram && ended.byClient ? " or the bounds of one client's and of all such lines"
                      : ended.byProgram                  ? " or the bound of all such lines"
                      : ended.byClient                   ? " or the bound of one client's such lines"
                                                         : "";
  return fmt::format("No more lines like \"{}\" ({}:{}) beyond {} a second{} ({} not written in the last {})", like,
                     SourceFileName(file), line, kLineBurst, wider, ended.notWritten, SecondsText(ended.since));
}

void ProgramLineBound::Refresh() noexcept {
  const std::uint64_t restarts = g_restarts.load(std::memory_order_relaxed);
  if (restarts == m_restarts) return;
  m_restarts = restarts;
  // Makes the next Take fill both buckets, whatever was left in them.
  m_started = false;
  m_spell = LineBound{};
}

void ProgramLineBound::Refill(double& tokens, std::uint32_t burst, std::uint32_t perSecond,
                              std::chrono::nanoseconds elapsed) noexcept {
  // Capped at the burst, so a long idle time saves up no more than that. With 3 tokens, a rate of
  // 10 a second and 500 ms gone, the bucket holds 8, or the burst if that is less.
  tokens = std::min(static_cast<double>(burst),
                    tokens + static_cast<double>(perSecond) * std::chrono::duration<double>(elapsed).count());
}

// Two buckets refill side by side: the common one for all copies, and a reserve that a flood
// cannot drain, because copies without an operator's pace get no token from it.
bool ProgramLineBound::Take(std::chrono::nanoseconds now, bool operatorPace) noexcept {
  std::lock_guard lock(m_mutex);
  Refresh();
  if (!m_started) {
    m_started = true;
    m_tokens = kProgramLineBurst;
    m_reserve = kOperatorLineBurst;
    m_last = now;
  } else if (now > m_last) {
    Refill(m_tokens, kProgramLineBurst, kProgramLinesPerSecond, now - m_last);
    Refill(m_reserve, kOperatorLineBurst, kOperatorLinesPerSecond, now - m_last);
    m_last = now;
  }
  // The common bucket goes first even for a paced copy, which saves the reserve for when the rest
  // have emptied it.
  if (m_tokens >= 1.0) {
    m_tokens -= 1.0;
    return true;
  }
  if (operatorPace && m_reserve >= 1.0) {
    m_reserve -= 1.0;
    return true;
  }
  return false;
}

LineBound::Admission ProgramLineBound::LeftOut(std::chrono::nanoseconds now) noexcept {
  std::lock_guard lock(m_mutex);
  Refresh();
  // The spell is used without its Admit, as Take has already judged the copy. The number in this
  // admission leaves the present copy out, since it is fixed before Count runs.
  const LineBound::Admission admission = m_spell.Beyond(now);
  // The copy itself is left out whether or not the program's line comes with it.
  if (admission.verdict != LineBound::Verdict::kCounted) m_spell.Count();
  return admission;
}

LineBound::Ended ProgramLineBound::End(std::chrono::nanoseconds now, bool all) noexcept {
  std::lock_guard lock(m_mutex);
  Refresh();
  return all ? m_spell.EndAll(now) : m_spell.End(now);
}

std::uint64_t ProgramLineBound::NotWritten() noexcept {
  std::lock_guard lock(m_mutex);
  Refresh();
  return m_spell.NotWritten();
}

ProgramLineBound& ProgramLines() noexcept { return g_program; }

// Turning this off also lifts the clients' bounds, as CopyOf then gives no client; each key's own
// window stays in force.
void BoundProgramLines(bool on) noexcept { g_programOn.store(on, std::memory_order_relaxed); }

std::string ProgramLineText(const LineBound::Admission& admission) {
  if (admission.programLine == LineBound::Verdict::kRepeated) {
    return fmt::format("Lines that clients' requests cause: {} left out in the last {}", admission.programNotWritten,
                       SecondsText(admission.programSince));
  }
  const std::string waited = admission.programNotWritten == 0
                                 ? std::string()
                                 : fmt::format("; {} left out in the last {}", admission.programNotWritten,
                                               SecondsText(admission.programSince));
  return fmt::format("Lines that clients' requests cause: more than {} at once or {} a second over all kinds; the rest "
                     "are left out, each kind's lines say how many of it{}",
                     kProgramLineBurst, kProgramLinesPerSecond, waited);
}

std::string ProgramLineEnd(const LineBound::Ended& ended) {
  return fmt::format("Lines that clients' requests cause are written again ({} left out in the last {})",
                     ended.notWritten, SecondsText(ended.since));
}

// Admit just records that this line is due; it is written when the caller passes the admission
// here.
void WriteProgramLine(const LineBound::Admission& admission) {
  if (admission.programLine != LineBound::Verdict::kStarted && admission.programLine != LineBound::Verdict::kRepeated) {
    return;
  }
  VORN_LOG_WARN("{}", ProgramLineText(admission));
}

int BoundedLineSite::LevelIndex(log4cplus::LogLevel level) noexcept {
  // The log4cplus levels are multiples of DEBUG, so TRACE gives 0, DEBUG 1 and INFO 2. A level in
  // between shares the lower one's bound, and levels off the scale are clamped into the array.
  return std::clamp(level / log4cplus::DEBUG_LOG_LEVEL, 0, kLevels - 1);
}

void BoundedLineSite::List() noexcept {
  // The exchange lets a single thread link the site; a second insertion would break the list or
  // close it into a ring.
  if (m_listed.exchange(true, std::memory_order_acq_rel)) return;
  BoundedLineSite* head = g_sites.load(std::memory_order_acquire);
  do {
    // Set again on each round, since a failed exchange loads the new head. The release on success
    // makes m_next visible to the flush that loads the head with acquire. A listed site must
    // outlive every later flush.
    m_next = head;
  } while (!g_sites.compare_exchange_weak(head, this, std::memory_order_release, std::memory_order_acquire));
}

void BoundedLineSite::Refresh() noexcept {
  const std::uint64_t restarts = g_restarts.load(std::memory_order_relaxed);
  if (restarts == m_restarts) return;
  m_restarts = restarts;
  for (auto& bound : m_bounds) bound = LineBound{};
  m_likeSize = 0;
}

LineBound::Admission BoundedLineSite::Admit(const log4cplus::Logger& logger, log4cplus::LogLevel level,
                                            std::chrono::nanoseconds now) {
  LineBound::Admission admission;
  // The program's bound holds at INFO and above: DEBUG and TRACE, which an operator turns on to see
  // more (the per-sample lines of the inputs among them), keep each key's own bound alone.
  const bool program = level >= log4cplus::INFO_LOG_LEVEL && g_programOn.load(std::memory_order_relaxed);
  // Done before the site's lock, so the copy is noted for its client even when the key's window
  // refuses it.
  const std::optional<ClientCopy> client = CopyOf(program, now);
  {
    std::lock_guard lock(m_mutex);
    Refresh();
    admission = m_bounds[LevelIndex(level)].Admit(now, program ? &g_program : nullptr, client ? &*client : nullptr);
    // A closing line can come due only after some copy got a verdict other than kWrite, so the
    // logger made here exists by the time Flush dereferences it. It is made for a counted copy
    // too, as a spell may begin with one.
    if (admission.verdict != LineBound::Verdict::kWrite) {
      // Beyond the burst (rare): the logger of the ended line, made once per site.
      if (m_logger == nullptr) {
        m_logger = new log4cplus::Logger(logger);
      } else if (admission.verdict != LineBound::Verdict::kCounted) {
        *m_logger = logger;
      }
    }
  }
  if (!m_listed.load(std::memory_order_acquire)) List();
  return admission;
}

LineBound::Admission BoundedLineSite::AdmitPrinted(std::chrono::nanoseconds now) {
  LineBound::Admission admission;
  const bool program = g_programOn.load(std::memory_order_relaxed);
  const std::optional<ClientCopy> client = CopyOf(program, now);
  {
    std::lock_guard lock(m_mutex);
    Refresh();
    // Printed lines have no level, so they share one slot, and the program's bound holds for them
    // whenever it is on. No logger is kept: Flush sends their closing line to PrintLine.
    admission = m_bounds[kPrintedKey].Admit(now, program ? &g_program : nullptr, client ? &*client : nullptr);
  }
  if (!m_listed.load(std::memory_order_acquire)) List();
  return admission;
}

void BoundedLineSite::Keep(std::string_view text) noexcept {
  std::lock_guard lock(m_mutex);
  Refresh();
  if (text.size() <= kLineLikeBytes) {
    std::copy(text.begin(), text.end(), m_like);
    m_likeSize = text.size();
    return;
  }
  // Cut only when it is long (a copy and an allocation, as rare as the summary lines).
  try {
    const std::string like = BoundedLineLike(text);
    std::copy(like.begin(), like.end(), m_like);
    m_likeSize = like.size();
  } catch (...) {
    m_likeSize = 0;  // no room to cut it: the ended line names the format instead
  }
}

// Collects under the lock what is due and writes after releasing it. Writing inside would hold up
// threads at Admit for as long as the sink takes, and a line that came back to this site would
// deadlock on the mutex.
std::size_t BoundedLineSite::Flush(std::chrono::nanoseconds now, bool all) {
  std::array<LineBound::Ended, kLevels> ended;
  std::size_t due = 0;
  log4cplus::Logger logger;
  std::string like;
  {
    std::lock_guard lock(m_mutex);
    Refresh();
    for (int i = 0; i < kLevels; ++i) {
      ended[static_cast<std::size_t>(i)] = all ? m_bounds[i].EndAll(now) : m_bounds[i].End(now);
      if (ended[static_cast<std::size_t>(i)].due) ++due;
    }
    if (due == 0) return 0;
    if (m_sink == Sink::kLog) logger = *m_logger;
    // Copied, because Keep may overwrite m_like once the lock is gone. Without a kept text, after
    // a restart for instance, the format stands in for it.
    like = m_likeSize > 0 ? std::string(m_like, m_likeSize) : std::string(m_format);
  }
  for (int i = 0; i < kLevels; ++i) {
    const auto& e = ended[static_cast<std::size_t>(i)];
    if (!e.due) continue;
    if (m_sink == Sink::kStandardOutput) {
      PrintLine(BoundedLineEnd(like, m_file, m_line, e));
      continue;
    }
    // The inverse of LevelIndex: slot 2 gives INFO again.
    const log4cplus::LogLevel level = i * log4cplus::DEBUG_LOG_LEVEL;
    if (logger.isEnabledFor(level)) logger.forcedLog(level, BoundedLineEnd(like, m_file, m_line, e), m_file, m_line);
  }
  // Counts the spells reported as due, including those whose level the logger has since turned off
  // and which therefore wrote nothing.
  return due;
}

std::uint64_t BoundedLineSite::NotWritten() {
  std::lock_guard lock(m_mutex);
  Refresh();
  std::uint64_t total = 0;
  for (const auto& bound : m_bounds) total += bound.NotWritten();
  return total;
}

void PrintLine(const std::string& line) { ProcessOutput().Queue(OutputQueue::Stream::kOut, line + '\n'); }

std::size_t FlushBoundedLines(std::chrono::nanoseconds now, bool all) {
  std::size_t written = 0;
  // Needs no lock: sites stay listed and m_next does not change once a site is published. A site
  // added during the walk goes in at the head and is met by the next call.
  for (BoundedLineSite* site = g_sites.load(std::memory_order_acquire); site != nullptr; site = site->m_next) {
    written += site->Flush(now, all);
  }
  if (const auto ended = g_program.End(now, all); ended.due) {
    VORN_LOG_INFO("{}", ProgramLineEnd(ended));
    ++written;
  }
  return written;
}

// Counts still waiting at this moment are dropped without a summary, because Flush refreshes a
// site before it asks its bounds what is due.
void RestartBoundedLines() noexcept { g_restarts.fetch_add(1, std::memory_order_relaxed); }

}  // namespace vorn::common
