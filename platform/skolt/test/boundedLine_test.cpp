#include "skolt/boundedLine.hpp"
#include "skolt/logCapture.hpp"
#include "skolt/outputQueue.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_boundedLine_test {
namespace {

using namespace std::chrono_literals;
using vorn::common::BoundedLineEnd;
using vorn::common::BoundedLineNote;
using vorn::common::LineBound;
using vorn::common::LogCapture;
using Verdict = LineBound::Verdict;

// One step of a key's life: `copies` copies admitted at one time (op 'A'), or the flush's End ('E')
// or EndAll ('X') at that time, and what it must give. For 'A': how many copies were written as they
// are, with the started note, with the repeated note, counted; the note's count and time since the
// summary line before. For 'E' and 'X': whether a line is due, its count and time.
struct Step {
  char op;
  int atMs;
  int copies;
  int written, started, repeated, counted;
  std::uint64_t count;
  int sinceMs;
  bool due;
};

Step Copies(int atMs, int copies, int written, int started, int repeated, int counted, std::uint64_t count = 0,
            int sinceMs = 0) {
  return {'A', atMs, copies, written, started, repeated, counted, count, sinceMs, false};
}
Step End(int atMs, bool due, std::uint64_t count = 0, int sinceMs = 0) {
  return {'E', atMs, 0, 0, 0, 0, 0, count, sinceMs, due};
}
Step EndAll(int atMs, bool due, std::uint64_t count = 0, int sinceMs = 0) {
  return {'X', atMs, 0, 0, 0, 0, 0, count, sinceMs, due};
}

void Replay(const char* name, const std::vector<Step>& steps, std::uint64_t notWritten) {
  SCOPED_TRACE(name);
  LineBound bound;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.atMs) + " ms");
    const std::chrono::nanoseconds now = std::chrono::milliseconds(s.atMs);
    if (s.op == 'A') {
      int seen[4] = {0, 0, 0, 0};
      for (int c = 0; c < s.copies; ++c) {
        const auto a = bound.Admit(now);
        ++seen[static_cast<int>(a.verdict)];
        if (a.verdict == Verdict::kStarted || a.verdict == Verdict::kRepeated) {
          EXPECT_EQ(a.notWritten, s.count);
          EXPECT_EQ(a.since, std::chrono::milliseconds(s.sinceMs));
        }
      }
      EXPECT_EQ(seen[0], s.written);
      EXPECT_EQ(seen[1], s.started);
      EXPECT_EQ(seen[2], s.repeated);
      EXPECT_EQ(seen[3], s.counted);
    } else {
      const auto e = s.op == 'E' ? bound.End(now) : bound.EndAll(now);
      EXPECT_EQ(e.due, s.due);
      if (e.due) {
        EXPECT_EQ(e.notWritten, s.count);
        EXPECT_EQ(e.since, std::chrono::milliseconds(s.sinceMs));
      }
    }
  }
  EXPECT_EQ(bound.NotWritten(), notWritten);
  EXPECT_FALSE(bound.Pending());
}

// Burst 20 a second, a summary line at most once a minute, a spell over 10 s after its last copy
// beyond the burst.
TEST(LineBound, WritesTheBurstCountsTheRestAndSumsThemUp) {
  Replay("operator scale: a copy a second, ten a second, the whole burst each second: all written",
         {Copies(0, 1, 1, 0, 0, 0), Copies(1'000, 1, 1, 0, 0, 0), Copies(1'500, 10, 10, 0, 0, 0),
          Copies(5'000, 20, 20, 0, 0, 0), Copies(6'000, 20, 20, 0, 0, 0), Copies(7'000, 20, 20, 0, 0, 0),
          End(100'000, false)},
         0);
  Replay("beyond the burst: the first with the started note, the rest counted, the count written when it ends",
         {Copies(0, 20, 20, 0, 0, 0), Copies(999, 30, 0, 1, 0, 29), Copies(1'000, 25, 20, 0, 0, 5),
          End(10'999, false), End(11'000, true, 34, 10'001), End(200'000, false)},
         34);
  {
    // A flood of 1,000 copies a second for two and a half minutes: the burst each second, a line a
    // minute with the count, and the ended line 10 s after the last copy.
    std::vector<Step> steps;
    for (int s = 0; s < 150; ++s) {
      if (s == 0) {
        steps.push_back(Copies(0, 1'000, 20, 1, 0, 979));
      } else if (s == 60 || s == 120) {
        steps.push_back(Copies(s * 1'000, 1'000, 20, 0, 1, 979, 59 * 980 + 979, 60'000));
      } else {
        steps.push_back(Copies(s * 1'000, 1'000, 20, 0, 0, 980));
      }
      steps.push_back(End(s * 1'000 + 500, false));
    }
    steps.push_back(End(158'999, false));
    steps.push_back(End(159'000, true, 29 * 980 + 979, 39'000));
    Replay("a lasting flood", steps, 150 * 980 - 3);
  }
  Replay("comes and goes: a spell within a minute of a summary line starts silently, its count written a minute on",
         {Copies(0, 25, 20, 1, 0, 4), End(10'000, true, 4, 10'000),    // the started line, then the ended line
          Copies(15'000, 30, 20, 0, 0, 10), End(25'000, false),        // silent: counted
          Copies(40'000, 22, 20, 0, 0, 2), End(50'000, false),          // silent again
          End(69'999, false), End(70'000, true, 12, 60'000),            // a minute after the ended line
          Copies(75'000, 21, 20, 0, 0, 1), Copies(131'000, 21, 20, 1, 0, 0, 1, 61'000),  // the next started line
          End(141'000, true, 0, 10'000)},
         17);
  Replay("a silent spell that lasts has its started line once the minute is over, with the count",
         {Copies(0, 21, 20, 1, 0, 0), End(10'000, true, 0, 10'000), Copies(30'000, 40, 20, 0, 0, 20),
          Copies(35'000, 40, 20, 0, 0, 20), Copies(70'000, 40, 20, 1, 0, 19, 40, 60'000), End(80'000, true, 19, 10'000)},
         59);
  Replay("at the end of the program every waiting count is written, due or not",
         {Copies(0, 50, 20, 1, 0, 29), EndAll(1'000, true, 29, 1'000), EndAll(2'000, false), End(100'000, false)}, 29);
  Replay("a new second begins a whole second after the first copy of the last one",
         {Copies(0, 20, 20, 0, 0, 0), Copies(600, 1, 0, 1, 0, 0), Copies(1'000, 20, 20, 0, 0, 0),
          Copies(1'599, 1, 0, 0, 0, 1), Copies(2'000, 20, 20, 0, 0, 0), End(12'000, true, 1, 11'400)},
         1);
}

TEST(LineBound, NotesSayWhatWasNotWritten) {
  struct Case {
    LineBound::Admission admission;
    const char* want;
  };
  const Case cases[] = {
      {{Verdict::kWrite, 0, 0s}, ""},
      {{Verdict::kCounted, 0, 0s}, ""},
      {{Verdict::kStarted, 0, 0s}, " (more than 20 lines like this a second: the rest are counted, not written)"},
      {{Verdict::kStarted, 12, 48s},
       " (more than 20 lines like this a second: the rest are counted, not written; 12 not written in the last 48 s)"},
      {{Verdict::kRepeated, 43372, 60s}, " (43372 lines like this not written in the last 60 s)"},
      {{Verdict::kRepeated, 1, 61'400ms}, " (1 line like this not written in the last 61 s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(BoundedLineNote(c.admission), c.want);
  }
  EXPECT_EQ(BoundedLineEnd("AddLog: pump 3 tripped", "supervisor/src/vornsup/actionsVorn.cpp", 160,
                           {true, 1234, 3'500ms}),
            "No more lines like \"AddLog: pump 3 tripped\" (actionsVorn.cpp:160) beyond 20 a second (1234 not written in "
            "the last 3.5 s)");
  // Beyond the program's bound of all keys.
  LineBound::Admission byProgram{Verdict::kStarted, 0, 0s, true};
  EXPECT_EQ(BoundedLineNote(byProgram), " (more than 40 at once or 8 a second of all lines that clients' requests cause: "
                                        "the rest like this are counted, not written)");
  byProgram.notWritten = 3;
  byProgram.since = 70s;
  EXPECT_EQ(BoundedLineNote(byProgram), " (more than 40 at once or 8 a second of all lines that clients' requests cause: "
                                        "the rest like this are counted, not written; 3 not written in the last 70 s)");
  EXPECT_EQ(BoundedLineEnd("Got Ping Command", "actionsVorn.cpp", 80, {true, 12, 11s, true}),
            "No more lines like \"Got Ping Command\" (actionsVorn.cpp:80) beyond 20 a second or the bound of all such "
            "lines (12 not written in the last 11 s)");
  LineBound::Admission program{};
  program.programLine = Verdict::kStarted;
  EXPECT_EQ(vorn::common::ProgramLineText(program),
            "Lines that clients' requests cause: more than 40 at once or 8 a second over all kinds; the rest are left out, "
            "each kind's lines say how many of it");
  program.programNotWritten = 9;
  program.programSince = 65s;
  EXPECT_EQ(vorn::common::ProgramLineText(program),
            "Lines that clients' requests cause: more than 40 at once or 8 a second over all kinds; the rest are left out, "
            "each kind's lines say how many of it; 9 left out in the last 65 s");
  program.programLine = Verdict::kRepeated;
  program.programNotWritten = 1234;
  program.programSince = 60s;
  EXPECT_EQ(vorn::common::ProgramLineText(program), "Lines that clients' requests cause: 1234 left out in the last 60 s");
  EXPECT_EQ(vorn::common::ProgramLineEnd({true, 1234, 42s}),
            "Lines that clients' requests cause are written again (1234 left out in the last 42 s)");
}

// What the ended line quotes of a long line: its start, cut before the character or escape that
// would pass the bound, then "...".
TEST(LineBound, TheQuotedLineIsCutBeforeACharacterOrAnEscapeThatWouldPassTheBound) {
  using vorn::common::BoundedLineLike;
  using vorn::common::kLineLikeBytes;
  const std::string a97(kLineLikeBytes - 3, 'a');
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"short", "ImgProc_IMG_GP1: ERR: options must be in range 1..3", "ImgProc_IMG_GP1: ERR: options must be in range 1..3"},
      {"exactly the bound", std::string(kLineLikeBytes, 'b'), std::string(kLineLikeBytes, 'b')},
      {"one byte more", std::string(kLineLikeBytes + 1, 'b'), std::string(kLineLikeBytes - 3, 'b') + "..."},
      {"a two-byte character across the cut", std::string(kLineLikeBytes - 4, 'a') + "\xc3\xa9" + "tail",
       std::string(kLineLikeBytes - 4, 'a') + "..."},
      {"a four-byte character ending at the cut", std::string(kLineLikeBytes - 7, 'a') + "\xf0\x9f\x94\xad" + "tail",
       std::string(kLineLikeBytes - 7, 'a') + "\xf0\x9f\x94\xad" + "..."},
      {"an escape of a control byte across the cut", std::string(kLineLikeBytes - 5, 'a') + "\\x1b" + "tail",
       std::string(kLineLikeBytes - 5, 'a') + "..."},
      {"an escaped backslash across the cut", a97.substr(1) + "\\\\" + "tail", a97.substr(1) + "..."},
      {"a format character's escape across the cut", std::string(kLineLikeBytes - 6, 'a') + "\\u202e" + "tail",
       std::string(kLineLikeBytes - 6, 'a') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string like = BoundedLineLike(c.text);
    EXPECT_EQ(like, c.want);
    EXPECT_LE(like.size(), kLineLikeBytes);
  }
}

using Site = vorn::common::BoundedLineSite;

// The call sites' state lives as long as the process: every test starts them afresh and leaves
// nothing counted for the tests after it, so that the tests hold in any order and repeated. These
// tests look at each key's own bound: the program's bound over all keys is off (ProgramLines, below,
// has it on).
class BoundedLineSite : public ::testing::Test {
 protected:
  void SetUp() override {
    vorn::common::RestartBoundedLines();
    vorn::common::BoundProgramLines(false);
  }
  void TearDown() override {
    vorn::common::BoundProgramLines(true);
    vorn::common::RestartBoundedLines();
  }
};

TEST_F(BoundedLineSite, WritesTheLineAsVornLogAtDoesAndCountsByItsFixedText) {
  LogCapture capture;
  const auto logger = log4cplus::Logger::getInstance("bounded.site");
  constinit static Site addLog("AddLog: {}", __FILE__, 1);
  const std::chrono::nanoseconds t0 = 1'000s;
  // 10 copies at one a second with their own words: every one written, as it is.
  for (int i = 0; i < 10; ++i) {
    vorn::common::WriteBoundedLine(addLog, logger, log4cplus::INFO_LOG_LEVEL, t0 + std::chrono::seconds(i), "f.cpp", 7,
                                   "Fn", [&] { return fmt::format("AddLog: operator note {}", i); });
  }
  auto records = capture.Records();
  ASSERT_EQ(records.size(), 10u) << capture.Dump();
  for (int i = 0; i < 10; ++i) {
    const auto& r = records[static_cast<std::size_t>(i)];
    EXPECT_EQ(r.message, fmt::format("AddLog: operator note {}", i));
    EXPECT_EQ(r.level, vorn::common::kInfoLevel);
    EXPECT_EQ(r.logger, "bounded.site");
    EXPECT_EQ(r.file, "f.cpp");
    EXPECT_EQ(r.line, 7);
  }
  capture.Clear();
  // 1,000 copies in one second, each with other words: 20 written, one with the started note, the
  // rest counted and never formatted.
  int formatted = 0;
  const std::chrono::nanoseconds t1 = 2'000s;
  for (int i = 0; i < 1'000; ++i) {
    vorn::common::WriteBoundedLine(addLog, logger, log4cplus::INFO_LOG_LEVEL, t1 + std::chrono::microseconds(i), "f.cpp",
                                   7, "Fn", [&] {
                                     ++formatted;
                                     return fmt::format("AddLog: flood {}", i);
                                   });
  }
  EXPECT_EQ(formatted, 21);
  EXPECT_EQ(capture.CountAtLevel(vorn::common::kInfoLevel), 21u) << capture.Dump();
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel,
                          "AddLog: flood 20 (more than 20 lines like this a second: the rest are counted, not written)"),
            1u)
      << capture.Dump();
  EXPECT_EQ(addLog.NotWritten(), 979u);
  // The flood stops: nothing is due before the quiet time, then the ended line with the count, once.
  capture.Clear();
  EXPECT_EQ(addLog.Flush(t1 + 9s, false), 0u);
  EXPECT_EQ(addLog.Flush(t1 + 11s, false), 1u);
  EXPECT_EQ(addLog.Flush(t1 + 70s, false), 0u);
  records = capture.Records();
  ASSERT_EQ(records.size(), 1u) << capture.Dump();
  EXPECT_EQ(records[0].level, vorn::common::kInfoLevel);
  EXPECT_EQ(records[0].logger, "bounded.site");
  EXPECT_EQ(records[0].message,
            "No more lines like \"AddLog: flood 20\" (boundedLine_test.cpp:1) beyond 20 a second (979 not written in the "
            "last 11 s)");
}

// A call site whose format is words alone ("{}: {}", a unit's name and its refusal): its ended line
// quotes the last line written with a note, not the format; a long one, its start.
TEST_F(BoundedLineSite, TheEndedLineQuotesALineOfItsKeyNotItsFormat) {
  LogCapture capture;
  const auto logger = log4cplus::Logger::getInstance("bounded.like");
  constinit static Site refusal("{}: {}", __FILE__, 144);
  const auto flood = [&](std::chrono::nanoseconds at, int copies, const std::string& refused) {
    for (int i = 0; i < copies; ++i) {
      vorn::common::WriteBoundedLine(refusal, logger, log4cplus::ERROR_LOG_LEVEL, at + std::chrono::microseconds(i),
                                     "f.cpp", 1, "Fn", [&] { return fmt::format("ImgProc_IMG_GP1: {} {}", refused, i); });
    }
  };
  const std::chrono::nanoseconds t0 = 6'000s;
  flood(t0, 100, "ERR: refpos x 5000 outside of the image (1..240), copy");
  capture.Clear();
  EXPECT_EQ(refusal.Flush(t0 + 11s, false), 1u);
  EXPECT_EQ(capture.Count(vorn::common::kErrorLevel,
                          "No more lines like \"ImgProc_IMG_GP1: ERR: refpos x 5000 outside of the image (1..240), copy "
                          "20\" (boundedLine_test.cpp:144) beyond 20 a second (79 not written in the last 11 s)"),
            1u)
      << capture.Dump();
  // A line longer than the quote: its start.
  const std::string longWords(300, 'w');
  flood(t0 + 120s, 100, longWords);
  capture.Clear();
  EXPECT_EQ(refusal.Flush(t0 + 131s, false), 1u);
  const std::string quoted = ("ImgProc_IMG_GP1: " + longWords).substr(0, vorn::common::kLineLikeBytes - 3) + "...";
  EXPECT_EQ(capture.Count(vorn::common::kErrorLevel, "No more lines like \"" + quoted + "\" (boundedLine_test.cpp:144)"),
            1u)
      << capture.Dump();
}

// A line printed outside the log: standard output takes the same burst, notes and ended line, whole
// lines each, and the log none of them.
TEST_F(BoundedLineSite, APrintedLineGoesToStandardOutputWithTheSameBound) {
  LogCapture capture;
  // Standard output is written by the process's output queue: what it holds goes out first.
  ASSERT_TRUE(vorn::common::ProcessOutput().Flush(5s));
  ::testing::internal::CaptureStdout();
  constinit static Site update("Updating switch {} index {} to value {}", __FILE__, 3,
                                          Site::Sink::kStandardOutput);
  const std::chrono::nanoseconds t0 = 3'000s;
  std::string expected;
  // An operator's pace: every line printed as it is.
  for (int i = 0; i < 5; ++i) {
    vorn::common::WritePrintedLine(update, t0 + std::chrono::seconds(i),
                                   [&] { return fmt::format("Updating switch camera index 0 to value {}", i); });
    expected += fmt::format("Updating switch camera index 0 to value {}\n", i);
  }
  // A flood within one second: the burst, the first copy beyond it with the note, the rest counted.
  const std::chrono::nanoseconds t1 = 4'000s;
  int formatted = 0;
  for (int i = 0; i < 500; ++i) {
    vorn::common::WritePrintedLine(update, t1 + std::chrono::microseconds(i), [&] {
      ++formatted;
      return fmt::format("Updating switch camera index 0 to value {}", i % 8);
    });
    if (i < 20) expected += fmt::format("Updating switch camera index 0 to value {}\n", i % 8);
  }
  expected += "Updating switch camera index 0 to value 4 (more than 20 lines like this a second: the rest are counted, "
              "not written)\n";
  // The ended line, on standard output too, ten seconds after the last copy.
  EXPECT_EQ(update.Flush(t1 + 9s, false), 0u);
  EXPECT_EQ(update.Flush(t1 + 11s, false), 1u);
  expected += "No more lines like \"Updating switch camera index 0 to value 4\" (boundedLine_test.cpp:3) beyond 20 a "
              "second (479 not written in the last 11 s)\n";
  EXPECT_TRUE(vorn::common::ProcessOutput().Flush(5s)) << "the lines not written within 5 s";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(formatted, 21);
  EXPECT_EQ(update.NotWritten(), 479u);
  EXPECT_EQ(capture.Records().size(), 0u) << capture.Dump();
}

TEST_F(BoundedLineSite, SitesAndLevelsAreKeysOfTheirOwn) {
  LogCapture capture;
  const auto logger = log4cplus::Logger::getInstance("bounded.keys");
  constinit static Site ping("Got Ping Command", __FILE__, 1);
  constinit static Site config("Error while retrieving config: {}", __FILE__, 2);
  const std::chrono::nanoseconds t0 = 5'000s;
  struct Key {
    Site* site;
    log4cplus::LogLevel level;
    const char* text;
  };
  const Key keys[] = {{&ping, log4cplus::INFO_LOG_LEVEL, "Got Ping Command"},
                      {&ping, log4cplus::WARN_LOG_LEVEL, "Got Ping Command"},
                      {&config, log4cplus::ERROR_LOG_LEVEL, "Error while retrieving config: no key"}};
  // The keys interleaved, 50 copies each within one second: each writes its own burst.
  for (int i = 0; i < 50; ++i) {
    for (const auto& k : keys) {
      vorn::common::WriteBoundedLine(*k.site, logger, k.level, t0 + std::chrono::milliseconds(i), "f.cpp", 1, "Fn",
                                     [&] { return std::string(k.text); });
    }
  }
  EXPECT_EQ(capture.CountAtLevel(vorn::common::kInfoLevel), 21u) << capture.Dump();
  EXPECT_EQ(capture.CountAtLevel(vorn::common::kWarnLevel), 21u) << capture.Dump();
  EXPECT_EQ(capture.CountAtLevel(vorn::common::kErrorLevel), 21u) << capture.Dump();
  EXPECT_EQ(ping.NotWritten(), 58u);
  EXPECT_EQ(config.NotWritten(), 29u);
  // Every site's ended lines come with one flush of all of them, each at its key's level.
  capture.Clear();
  EXPECT_EQ(vorn::common::FlushBoundedLines(t0 + 20s), 3u);
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, "No more lines like \"Got Ping Command\""), 1u) << capture.Dump();
  EXPECT_EQ(capture.Count(vorn::common::kWarnLevel, "No more lines like \"Got Ping Command\""), 1u) << capture.Dump();
  EXPECT_EQ(capture.Count(vorn::common::kErrorLevel, "(29 not written in the last 20 s)"), 1u) << capture.Dump();
  EXPECT_EQ(vorn::common::FlushBoundedLines(t0 + 200s, vorn::common::kFlushAll), 0u);
}

// The macro, on the steady clock, from several threads at once: every copy is written or counted,
// and no more than the burst of each second that the run touched, and its notes, are written.
TEST_F(BoundedLineSite, TheMacroBoundsCopiesFromSeveralThreads) {
  LogCapture capture;
  const auto logger = log4cplus::Logger::getInstance("bounded.macro");
  constexpr int kThreads = 4;
  constexpr int kCopies = 5'000;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kCopies; ++i) {
        VORN_LOG_BOUNDED_AT(logger, log4cplus::WARN_LOG_LEVEL, "copy {} of thread {}", i, t);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  const std::size_t written = capture.Count(vorn::common::kWarnLevel, "copy ");
  EXPECT_GE(written, 21u) << capture.Dump();
  EXPECT_LE(written, static_cast<std::size_t>(21 * (seconds + 1))) << "in " << seconds << " s";
  EXPECT_EQ(capture.Count(vorn::common::kWarnLevel, "lines like this a second: the rest are counted"), 1u);
  // The count at the end: what was not written, in one line.
  capture.Clear();
  EXPECT_EQ(vorn::common::FlushBoundedLines(Site::Now(), vorn::common::kFlushAll), 1u);
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u) << capture.Dump();
  EXPECT_NE(records[0].message.find(fmt::format("({} not written in the last", kThreads * kCopies - written)),
            std::string::npos)
      << records[0].message;
  EXPECT_EQ(records[0].logger, "bounded.macro");
}

// A test's capture starts every site afresh: a site another test used to its burst this second
// writes its next copy as it is, and what it counted before is dropped without a line.
TEST_F(BoundedLineSite, ACaptureSeesTheBurstOfASiteWholeWhateverUsedItBefore) {
  const auto logger = log4cplus::Logger::getInstance("bounded.forget");
  const auto copies = [&](int n) {
    for (int i = 0; i < n; ++i) VORN_LOG_BOUNDED_AT(logger, log4cplus::INFO_LOG_LEVEL, "forgotten copy {}", i);
  };
  {
    LogCapture before;
    copies(100);
    EXPECT_LE(before.Count(vorn::common::kInfoLevel, "forgotten copy "), 42u);
  }
  LogCapture capture;
  copies(20);
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, "forgotten copy "), 20u) << capture.Dump();
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, "lines like this"), 0u) << capture.Dump();
  EXPECT_EQ(vorn::common::FlushBoundedLines(Site::Now(), vorn::common::kFlushAll), 0u);
}

TEST_F(BoundedLineSite, ADisabledLevelIsNeitherFormattedNorCounted) {
  const auto logger = log4cplus::Logger::getInstance("bounded.off");
  log4cplus::Logger(logger).setLogLevel(log4cplus::INFO_LOG_LEVEL);
  int formatted = 0;
  for (int i = 0; i < 100; ++i) {
    VORN_LOG_BOUNDED_AT(logger, log4cplus::DEBUG_LOG_LEVEL, "{}", [&] {
      ++formatted;
      return 0;
    }());
  }
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(vorn::common::FlushBoundedLines(Site::Now(), vorn::common::kFlushAll), 0u);
}

// A restart forgets what every site had: a site in a spell with counts waiting (listed for the
// flush) and one part way through its burst (not listed). Both write a whole burst again at once,
// then the started note, and nothing of their first life is ever written.
TEST_F(BoundedLineSite, ARestartStartsEverySiteAfresh) {
  LogCapture capture;
  const auto logger = log4cplus::Logger::getInstance("bounded.restart");
  constinit static Site flooded("flooded {}", __FILE__, 1);
  constinit static Site within("within {}", __FILE__, 2);
  struct Key {
    Site* site;
    const char* text;
    int copiesBefore;
    std::uint64_t notWrittenBefore;
  };
  const Key keys[] = {{&flooded, "flooded", 50, 29}, {&within, "within", 15, 0}};
  const std::chrono::nanoseconds t0 = 7'000s;
  auto copies = [&](const Key& k, int n) {
    for (int i = 0; i < n; ++i) {
      vorn::common::WriteBoundedLine(*k.site, logger, log4cplus::WARN_LOG_LEVEL, t0, "f.cpp", 1, "Fn",
                                     [&] { return fmt::format("{} {}", k.text, i); });
    }
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.text);
    copies(k, k.copiesBefore);
    EXPECT_EQ(k.site->NotWritten(), k.notWrittenBefore);
  }

  vorn::common::RestartBoundedLines();
  capture.Clear();
  EXPECT_EQ(vorn::common::FlushBoundedLines(t0 + 1'000s, vorn::common::kFlushAll), 0u) << capture.Dump();
  for (const auto& k : keys) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(k.site->NotWritten(), 0u);
    capture.Clear();
    copies(k, 22);
    EXPECT_EQ(capture.CountAtLevel(vorn::common::kWarnLevel), 21u) << capture.Dump();
    EXPECT_EQ(capture.Count(vorn::common::kWarnLevel, "the rest are counted, not written)"), 1u) << capture.Dump();
    EXPECT_EQ(k.site->NotWritten(), 1u);
  }
}

// The program's bound over every key: the call sites as the programs have them, the bound on.
class ProgramLines : public ::testing::Test {
 protected:
  void SetUp() override { vorn::common::RestartBoundedLines(); }
  void TearDown() override { vorn::common::RestartBoundedLines(); }
};

// Five kinds of line at 20 a second each (each within its own burst: a command with five line sites
// flooded) for 10 s write at most the program's 40 at once and 8 a second after, each kind's note
// saying why the rest is counted; an operator's own line a second, of another kind, is written every
// time; the program says once that it leaves lines out and, when the flood is over, how many.
TEST_F(ProgramLines, ManyKindsAtOnceWriteTheProgramsBoundAndAnOperatorsLineStillGetsThrough) {
  LogCapture capture;
  const auto logger = log4cplus::Logger::getInstance("bounded.program");
  constinit static Site kinds[] = {Site("kind 0 {}", __FILE__, 1), Site("kind 1 {}", __FILE__, 2),
                                   Site("kind 2 {}", __FILE__, 3), Site("kind 3 {}", __FILE__, 4),
                                   Site("kind 4 {}", __FILE__, 5)};
  constinit static Site operatorLine("operator {}", __FILE__, 6);
  const std::chrono::nanoseconds t0 = 9'000s;
  constexpr int kSeconds = 10;
  for (int second = 0; second < kSeconds; ++second) {
    for (int c = 0; c < 20; ++c) {
      const auto at = t0 + std::chrono::seconds(second) + std::chrono::milliseconds(50 * c);
      for (int k = 0; k < 5; ++k) {
        vorn::common::WriteBoundedLine(kinds[k], logger, log4cplus::INFO_LOG_LEVEL, at, "f.cpp", 1, "Fn",
                                       [&] { return fmt::format("kind {} copy {}", k, second * 20 + c); });
      }
      if (c == 10) {
        vorn::common::WriteBoundedLine(operatorLine, logger, log4cplus::INFO_LOG_LEVEL, at, "f.cpp", 2, "Fn",
                                       [&] { return fmt::format("operator note {}", second); });
      }
    }
  }
  const auto end = t0 + std::chrono::seconds(kSeconds);
  std::size_t written = 0, notes = 0;
  for (const auto& r : capture.Records()) {
    if (r.message.rfind("kind ", 0) != 0) continue;
    if (r.message.find("of all lines that clients' requests cause: the rest like this are counted") != std::string::npos) {
      ++notes;
    } else {
      ++written;
    }
  }
  EXPECT_LE(written, vorn::common::kProgramLineBurst + vorn::common::kProgramLinesPerSecond * kSeconds) << capture.Dump();
  // (the operator's copies may take a token of the bucket now and then, when it has one)
  EXPECT_GE(written, vorn::common::kProgramLineBurst + vorn::common::kProgramLinesPerSecond * (kSeconds - 2));
  EXPECT_EQ(notes, 5u) << "one note a kind, on its first copy left out";
  for (int second = 0; second < kSeconds; ++second) {
    EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, fmt::format("operator note {}", second)), 1u) << second;
  }
  EXPECT_EQ(capture.Count(vorn::common::kWarnLevel, "Lines that clients' requests cause: more than 40 at once or 8 a "
                                                    "second over all kinds; the rest are left out"),
            1u)
      << capture.Dump();
  const std::uint64_t leftOut = 5 * 20 * kSeconds - written - notes;
  EXPECT_EQ(vorn::common::ProgramLines().NotWritten(), leftOut);

  // Ten seconds after the flood: each kind's ended line with its count, and the program's with all.
  capture.Clear();
  EXPECT_EQ(vorn::common::FlushBoundedLines(end + 11s), 6u) << capture.Dump();
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel,
                          fmt::format("Lines that clients' requests cause are written again ({} left out in the last",
                                      leftOut)),
            1u)
      << capture.Dump();
  std::uint64_t counted = 0;
  for (auto& kind : kinds) counted += kind.NotWritten();
  EXPECT_EQ(counted, leftOut);
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, "beyond 20 a second or the bound of all such lines ("), 5u)
      << capture.Dump();
  EXPECT_EQ(operatorLine.NotWritten(), 0u);
}

// Five clients flood one line (AddLog's, 50 copies a second each) for 60 s; an operator, a client of
// its own, writes the same line once every 2 s: each of its 30 copies is written (its client is at an
// operator's pace, so the burst the flooders use up does not hold it), the flooders together within
// the program's bound, each within its own. A script of a sixth client at 3 lines a second (not an
// operator's pace) beside one client flooding ten kinds keeps its lines too: one client takes at most
// its own bound of the program's.
TEST_F(ProgramLines, AClientAtAnOperatorsPaceKeepsItsLinesWhateverOtherClientsSend) {
  LogCapture capture;
  const auto logger = log4cplus::Logger::getInstance("bounded.clients");
  constinit static Site addLog("AddLog: {}", __FILE__, 1);
  const std::chrono::nanoseconds t0 = 13'000s;
  constexpr int kSeconds = 60;
  auto copy = [&](Site& site, std::uint64_t client, std::chrono::nanoseconds at, const std::string& text) {
    const vorn::common::LineClientScope scope(client);
    vorn::common::WriteBoundedLine(site, logger, log4cplus::INFO_LOG_LEVEL, at, "f.cpp", 1, "Fn", [&] { return text; });
  };
  for (int ms = 0; ms < kSeconds * 1000; ms += 20) {
    const auto at = t0 + std::chrono::milliseconds(ms);
    for (std::uint64_t flooder = 1; flooder <= 5; ++flooder) copy(addLog, flooder, at, fmt::format("flood {}", flooder));
    if (ms % 2000 == 1000) copy(addLog, 6, at, fmt::format("operator note {}.", ms / 2000));
  }
  for (int note = 0; note < kSeconds / 2; ++note) {
    EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, fmt::format("operator note {}.", note)), 1u) << note;
  }
  std::size_t flooded = 0;
  for (std::uint64_t flooder = 1; flooder <= 5; ++flooder) {
    const auto own = capture.Count(vorn::common::kInfoLevel, fmt::format("flood {}", flooder));
    EXPECT_LE(own, vorn::common::kClientLineBurst + vorn::common::kClientLinesPerSecond * kSeconds + 1) << flooder;
    flooded += own;
  }
  EXPECT_LE(flooded, vorn::common::kProgramLineBurst + vorn::common::kProgramLinesPerSecond * kSeconds + 5)
      << "the flooders' copies, notes included";

  // One client flooding ten kinds, and a script's line three times a second.
  vorn::common::RestartBoundedLines();
  capture.Clear();
  constinit static Site kinds[] = {Site("kind 0 {}", __FILE__, 2), Site("kind 1 {}", __FILE__, 3),
                                   Site("kind 2 {}", __FILE__, 4), Site("kind 3 {}", __FILE__, 5),
                                   Site("kind 4 {}", __FILE__, 6), Site("kind 5 {}", __FILE__, 7),
                                   Site("kind 6 {}", __FILE__, 8), Site("kind 7 {}", __FILE__, 9),
                                   Site("kind 8 {}", __FILE__, 10), Site("kind 9 {}", __FILE__, 11)};
  constinit static Site script("script {}", __FILE__, 12);
  const std::chrono::nanoseconds t1 = 14'000s;
  int scripted = 0;
  for (int ms = 0; ms < 20'000; ms += 50) {
    const auto at = t1 + std::chrono::milliseconds(ms);
    for (auto& kind : kinds) copy(kind, 7, at, "flooding kind");
    if (ms % 350 == 0) copy(script, 8, at, fmt::format("script line {}", scripted++));
  }
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, "script line "), static_cast<std::size_t>(scripted))
      << capture.Dump();
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, "of the lines one client's requests cause: the rest like this are "
                                                    "counted, not written)"),
            10u)
      << "one note a kind of the flooding client";
  capture.Clear();
  EXPECT_GE(vorn::common::FlushBoundedLines(t1 + 40s), 10u);
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, "beyond 20 a second or the bound of one client's such lines ("), 10u)
      << capture.Dump();
}

// DEBUG lines (the inputs' per-sample lines, an Enable's topics) keep their key's bound alone: a
// flood of them takes no token, and the INFO lines after it have the program's whole burst.
TEST_F(ProgramLines, DebugLinesTakeNoTokenOfTheProgramsBound) {
  LogCapture capture;
  const auto logger = log4cplus::Logger::getInstance("bounded.debug");
  constinit static Site perSample("received sample {}", __FILE__, 1);
  constinit static Site kinds[] = {Site("info 0 {}", __FILE__, 2), Site("info 1 {}", __FILE__, 3)};
  const std::chrono::nanoseconds t0 = 11'000s;
  for (int i = 0; i < 1'000; ++i) {
    vorn::common::WriteBoundedLine(perSample, logger, log4cplus::DEBUG_LOG_LEVEL, t0 + std::chrono::milliseconds(i),
                                   "f.cpp", 1, "Fn", [&] { return fmt::format("received sample {}", i); });
  }
  EXPECT_EQ(capture.Count(vorn::common::kDebugLevel, "received sample "), 21u) << "the key's burst and its note";
  EXPECT_EQ(vorn::common::ProgramLines().NotWritten(), 0u);
  const auto t1 = t0 + 1'500ms;
  for (int i = 0; i < 20; ++i) {
    for (int k = 0; k < 2; ++k) {
      vorn::common::WriteBoundedLine(kinds[k], logger, log4cplus::INFO_LOG_LEVEL, t1 + std::chrono::milliseconds(i),
                                     "f.cpp", 2, "Fn", [&] { return fmt::format("info {} {}", k, i); });
    }
  }
  EXPECT_EQ(capture.Count(vorn::common::kInfoLevel, "info "), 40u) << capture.Dump();
}

}  // namespace
}  // namespace vorn_boundedLine_test
