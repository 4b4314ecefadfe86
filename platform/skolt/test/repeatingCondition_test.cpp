#include "skolt/repeatingCondition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn_repeatingCondition_test {
namespace {

using namespace std::chrono_literals;
using vorn::common::EndNote;
using vorn::common::RepeatingCondition;
using vorn::common::RepeatNote;
using Line = RepeatingCondition::Line;

// One call: Seen (true) or Cleared (false) at a time in milliseconds, and the line it must ask for
// with its count and the time since the line before.
struct Step {
  bool seen;
  int atMs;
  Line line;
  std::uint64_t count;
  int sinceMs;
};

void Replay(const char* name, const std::vector<Step>& steps, std::uint64_t total) {
  SCOPED_TRACE(name);
  RepeatingCondition condition(std::chrono::milliseconds(60'000), std::chrono::milliseconds(10'000));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.atMs) + " ms");
    const auto r = s.seen ? condition.Seen(std::chrono::milliseconds(s.atMs)) : condition.Cleared(std::chrono::milliseconds(s.atMs));
    EXPECT_EQ(r.line, s.line);
    if (r.line != Line::kNone) {
      EXPECT_EQ(r.count, s.count);
      EXPECT_EQ(r.since, std::chrono::milliseconds(s.sinceMs));
    }
  }
  EXPECT_EQ(condition.Total(), total);
}

// A minute between lines, a spell ends ten seconds after it was last seen.
TEST(RepeatingCondition, StartsLastsAndEndsInFewLines) {
  // A peer absent for two and a half minutes, seen every 10 ms, then back.
  {
    std::vector<Step> steps{{true, 0, Line::kStarted, 1, 0}};
    for (int t = 10; t < 150'000; t += 10) {
      const bool due = t == 60'000 || t == 120'000;
      steps.push_back({true, t, due ? Line::kRepeated : Line::kNone, 6'000, 60'000});
    }
    steps.push_back({false, 150'000, Line::kNone, 0, 0});  // gone, but not for the hold yet
    steps.push_back({false, 159'989, Line::kNone, 0, 0});
    steps.push_back({false, 159'990, Line::kEnded, 2'999, 39'990});
    steps.push_back({false, 159'991, Line::kNone, 0, 0});
    Replay("lasting", steps, 15'000);
  }
  Replay("back within the hold: one spell",
         {{true, 0, Line::kStarted, 1, 0},
          {false, 5, Line::kNone, 0, 0},
          {true, 9'000, Line::kNone, 0, 0},
          {false, 18'999, Line::kNone, 0, 0},
          {true, 60'000, Line::kRepeated, 2, 60'000},
          {false, 70'000, Line::kEnded, 0, 10'000}},
         3);
  Replay("comes and goes: a start and an end a minute, the rest counted into the next start",
         {{true, 0, Line::kStarted, 1, 0},
          {false, 5, Line::kNone, 0, 0},
          {false, 10'000, Line::kEnded, 0, 10'000},
          {true, 11'000, Line::kNone, 0, 0},  // a spell begins silently within the minute
          {true, 11'001, Line::kNone, 0, 0},
          {false, 12'000, Line::kNone, 0, 0},
          {false, 21'001, Line::kNone, 0, 0},  // and ends silently
          {true, 30'000, Line::kNone, 0, 0},
          {true, 35'000, Line::kNone, 0, 0},
          {true, 70'000, Line::kStarted, 5, 60'000},
          {false, 80'000, Line::kEnded, 0, 10'000}},
         6);
  Replay("a silent spell that lasts is written once its minute is due",
         {{true, 0, Line::kStarted, 1, 0},
          {false, 10'000, Line::kEnded, 0, 10'000},
          {true, 20'000, Line::kNone, 0, 0},
          {true, 69'999, Line::kNone, 0, 0},
          {true, 70'000, Line::kStarted, 3, 60'000},
          {true, 70'001, Line::kNone, 0, 0},
          {false, 75'000, Line::kNone, 0, 0},
          {false, 80'001, Line::kEnded, 1, 10'001}},
         5);
  Replay("cleared before ever seen", {{false, 0, Line::kNone, 0, 0}, {true, 1, Line::kStarted, 1, 0}}, 1);
}

TEST(RepeatingCondition, IntervalAndHoldZeroWriteEveryTime) {
  RepeatingCondition condition(0ns, 0ns);
  EXPECT_EQ(condition.Seen(1ms).line, Line::kStarted);
  EXPECT_EQ(condition.Seen(1ms).line, Line::kRepeated);
  EXPECT_EQ(condition.Cleared(2ms).line, Line::kEnded);
  EXPECT_EQ(condition.Seen(2ms).line, Line::kStarted);
}

TEST(RepeatingCondition, TheSteadyClockFormsNeedNoTime) {
  RepeatingCondition condition(std::chrono::minutes(1), 0ns);
  EXPECT_FALSE(condition.Active());
  EXPECT_EQ(condition.Cleared().line, Line::kNone);
  EXPECT_EQ(condition.Seen().line, Line::kStarted);
  EXPECT_EQ(condition.Seen().line, Line::kNone);
  EXPECT_TRUE(condition.Active());
  const auto end = condition.Cleared();
  EXPECT_EQ(end.line, Line::kEnded);
  EXPECT_EQ(end.count, 1u);
  EXPECT_FALSE(condition.Active());
  EXPECT_EQ(condition.Total(), 2u);
}

TEST(RepeatingCondition, NotesSayHowOftenAndOverWhatTime) {
  struct Case {
    RepeatingCondition::Report report;
    const char* repeat;
    const char* end;
  };
  const Case cases[] = {
      {{Line::kStarted, 1, 0ns}, "", "seen once in the last 0.0 s"},
      {{Line::kRepeated, 59'999, 60'000'123us}, " (seen 59999 times in the last 60 s)", "seen 59999 times in the last 60 s"},
      {{Line::kStarted, 4, 3'456ms}, " (seen 4 times in the last 3.5 s)", "seen 4 times in the last 3.5 s"},
      {{Line::kStarted, 1, 61s}, " (seen once in the last 61 s)", "seen once in the last 61 s"},
      // A spell not seen after its line: no "seen 0 times", but what the 0 means.
      {{Line::kEnded, 0, 10'000ms}, " (seen no more since the line 10 s ago)",
       "seen no more since the line 10 s ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repeat);
    EXPECT_EQ(RepeatNote(c.report), c.repeat);
    EXPECT_EQ(EndNote(c.report), c.end);
  }
}

// The end of a spell seen only when its line was written (a late sample once, then none for the
// hold): its line says so, and no line of any spell says "seen 0 times".
TEST(RepeatingCondition, TheEndOfASpellNotSeenAfterItsLineSaysSo) {
  RepeatingCondition condition(std::chrono::milliseconds(60'000), std::chrono::milliseconds(10'000));
  ASSERT_EQ(condition.Seen(1'000ms).line, Line::kStarted);
  const auto end = condition.Cleared(11'000ms);
  ASSERT_EQ(end.line, Line::kEnded);
  EXPECT_EQ(end.count, 0u);
  EXPECT_EQ("late: " + EndNote(end), "late: seen no more since the line 10 s ago");
  EXPECT_EQ(EndNote(end).find("seen 0 times"), std::string::npos);
}

}  // namespace
}  // namespace vorn_repeatingCondition_test
