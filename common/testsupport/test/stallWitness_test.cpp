// The witness of the host's stalls: a process that does not run (stopped by a signal, as a host
// that runs nothing of it) is seen stalled over the span of the stop, and not before it; a check
// that failed is put on the host only as far as the witness's lateness in the check's own window
// goes. A stop that another process ends early (a SIGCONT, or a signal that cuts the stopping
// shell's sleep short) is seen by the shell and made again with a note.
#include "vorn/testing/stallWitness.hpp"

#include "vorn/testing/program.hpp"
#include "vorn/testing/testSupport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vorn_stallWitness_test {
namespace {

using namespace std::chrono_literals;
using vorn::testing::StallWitness;

// Stops this process from a shell for each of `stops` in turn, `gap` apart. Whether every stop
// lasted its time: the shell finds this process still stopped when it ends the stop and its sleep
// took the whole time (another process's SIGCONT, or a signal that cut the shell's sleep short,
// would end a stop early and leave nothing to see). The shell's report is in `said`.
struct Stops {
  bool lasted = true;
  std::string said;
};
Stops StopThisProcess(const std::vector<std::chrono::milliseconds>& stops, std::chrono::milliseconds gap) {
  const pid_t self = ::getpid();
  std::string script;
  for (std::size_t i = 0; i < stops.size(); ++i) {
    if (i > 0) script += fmt::format("sleep {:.3f}; ", gap.count() / 1000.0);
    script += fmt::format(
        "kill -STOP {0}; a=$(date +%s%N); sleep {1:.3f}; b=$(date +%s%N); s=$(sed 's/^.*) //' /proc/{0}/stat | cut -c1); "
        "kill -CONT {0}; echo \"$s $(( (b - a) / 1000000 ))\"; ",
        self, stops[i].count() / 1000.0);
  }
  vorn::testing::TempDir dir;
  vorn::testing::Program stopper("/bin/sh", {"-c", script}, dir.Path(), "stopper");
  Stops result;
  if (stopper.Wait() != 0) {
    ADD_FAILURE() << "the stopping shell failed: " << stopper.Err();
    result.lasted = false;
    return result;
  }
  std::istringstream report(stopper.Out());
  std::size_t i = 0;
  for (std::string state; i < stops.size(); ++i) {
    long long ms = 0;
    if (!(report >> state >> ms)) {
      result.lasted = false;
      break;
    }
    result.said += fmt::format("{}stop {}: state {} after {} ms of {} ms", i ? "; " : "", i + 1, state, ms,
                               stops[i].count());
    if (state != "T" || ms < stops[i].count()) result.lasted = false;
  }
  return result;
}

TEST(StallWitness, SeesTheProcessStoppedOverTheSpanOfTheStopOnly) {
  StallWitness witness;
  std::this_thread::sleep_for(50ms);  // the witness runs
  for (int attempt = 1;; ++attempt) {
    const auto before = StallWitness::Clock::now();
    const Stops stops = StopThisProcess({300ms}, 0ms);
    const auto after = StallWitness::Clock::now();
    if (!stops.lasted) {
      // Not the witness's fault: a stop that another process ended early shows it nothing to see.
      const std::string what = fmt::format("the stop was ended early by another process ({})", stops.said);
      if (attempt == 3) {
        vorn::testing::NoteHostStalled("left_out", "left out: " + what + ", three times");
        return;
      }
      vorn::testing::NoteHostStalled(fmt::format("made_again_{}", attempt), fmt::format("attempt {}: {}; made again", attempt, what));
      continue;
    }
    const auto stopped = witness.Within(before, after);
    EXPECT_GE(stopped.longest, 250ms) << stopped.Describe() << "; " << stops.said;
    EXPECT_TRUE(stopped.Covers(250ms)) << stopped.Describe() << "; " << stops.said;
    const auto earlier = witness.Within(before - 1s, before);
    EXPECT_LT(earlier.longest, 250ms) << "the stop was placed before it happened: " << earlier.Describe();
    return;
  }
}

// Two stops of 150 ms, 100 ms apart: a check that failed is put on the host when the witness's
// lateness in the check's window, in all, covers how far the check went past its bound; never for
// more than the window holds, nor for a stop outside its window.
TEST(StallWitness, JudgesAFailedCheckByTheLatenessWithinItsOwnWindow) {
  StallWitness witness;
  std::this_thread::sleep_for(50ms);  // the witness runs
  Stops stops;
  StallWitness::Clock::time_point before, after;
  for (int attempt = 1;; ++attempt) {
    before = StallWitness::Clock::now();
    stops = StopThisProcess({150ms, 150ms}, 100ms);
    after = StallWitness::Clock::now();
    if (stops.lasted) break;
    const std::string what = fmt::format("a stop was ended early by another process ({})", stops.said);
    if (attempt == 3) {
      vorn::testing::NoteHostStalled("left_out", "left out: " + what + ", three times");
      return;
    }
    vorn::testing::NoteHostStalled(fmt::format("made_again_{}", attempt), fmt::format("attempt {}: {}; made again", attempt, what));
  }
  struct Case {
    const char* what;
    StallWitness::Clock::time_point from, to;
    StallWitness::Clock::duration overrun;
    bool hostStalled;
  };
  const Case cases[] = {
      {"both stops, an overrun that neither covers alone", before, after, 250ms, true},
      {"both stops, an overrun longer than the window", before, after, after - before + 1ms, false},
      {"the second before the stops, the same overrun", before - 1s, before, 250ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto judged = witness.Judge({c.from, c.to, 1000ms + c.overrun, 1000ms});
    EXPECT_EQ(judged.hostStalled, c.hostStalled) << judged.text;
    EXPECT_NE(judged.text.find(fmt::format("{} ms past the bound of 1000 ms",
                                           std::chrono::duration_cast<std::chrono::milliseconds>(c.overrun).count())),
              std::string::npos)
        << judged.text;
  }
}

}  // namespace
}  // namespace vorn_stallWitness_test
